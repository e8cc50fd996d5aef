/*
 * Splits a URL query into decoded name and value pairs, kept in their order, and looks them up by
 * name. Lookups pass over empty values, so "a=&a=2" gives "2" and "a=" counts as absent.
 */
#include "api/query_params.hpp"

#include <charconv>

#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/utf8.hpp"

namespace pelorin::api {

std::string decode_query_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // Form encoding writes a space as a plus sign; a literal plus arrives as %2B.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. An incomplete or non-hex escape is kept as
      // written.
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return is_valid_utf8(out) ? out : sanitize_utf8(out);
}

QueryParams::QueryParams(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Split before decoding, so an escaped & or = stays part of its name or value.
    auto eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    pairs_.emplace_back(decode_query_component(name), decode_query_component(value));
  }
}

std::optional<std::string> QueryParams::value(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name && !value.empty()) return value;
  }
  return std::nullopt;
}

std::string QueryParams::value_or(std::string_view name, std::string fallback) const {
  auto found = value(name);
  return found ? *found : std::move(fallback);
}

std::vector<std::string> QueryParams::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : pairs_) {
    if (key == name && !value.empty()) out.push_back(value);
  }
  return out;
}

std::int64_t QueryParams::integer(std::string_view name, std::int64_t fallback) const {
  auto text = value(name);
  if (!text) return fallback;
  std::string_view s = *text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // from_chars takes a minus sign but no plus, so one plus is removed first. The check below then
  // refuses "+-5", which would otherwise read as -5, along with "12x", blank text and values
  // beyond 64 bits.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || (plus && s.front() == '-') || error != std::errc() || end != s.data() + s.size()) {
    throw InvalidInput("查询参数 " + std::string(name) + " 必须为整数");
  }
  return out;
}

}  // namespace pelorin::api
