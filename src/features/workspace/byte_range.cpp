/*
 * Turns a Range header into the offset, length and status of a download. Syntax is judged first,
 * then If-Range, then whether the bytes exist, so a malformed or outdated request gets the whole
 * entity rather than a 416.
 */
#include "features/workspace/byte_range.hpp"

#include "core/json.hpp"

namespace pelorin::workspace {

namespace {

enum class Number { absent, value, overflow };

// Expects digits only. The limit is tested before multiplying: after 1844674407370955161 a further
// 5 just fits, while a 6 overflows.
Number parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return Number::absent;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return Number::overflow;
    value = value * 10 + digit;
  }
  out = value;
  return Number::value;
}

// Empty text passes, which lets the open forms "5-" and "-5" through.
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Json RangeResult::to_json() const {
  Json out = {{"status", status}, {"offset", offset}, {"length", length}, {"size", size}, {"etag", etag}};
  out["contentRange"] = content_range ? Json(*content_range) : Json();
  out["name"] = name;
  return out;
}

RangeResult download_range(std::uint64_t size, std::string_view etag, std::string_view range,
                           std::string_view if_range) {
  RangeResult whole;
  whole.status = 200;
  whole.length = size;
  whole.size = size;
  whole.etag = std::string(etag);

  constexpr std::string_view kPrefix = "bytes=";
  if (range.substr(0, kPrefix.size()) != kPrefix) return whole;
  const std::string_view bounds = range.substr(kPrefix.size());
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = bounds.substr(0, dash);
  const std::string_view last_text = bounds.substr(dash + 1);
  // This also turns down lists: "0-1,5-6" splits at the first dash and leaves "1,5-6", which is
  // not a number.
  if (!all_digits(first_text) || !all_digits(last_text)) return whole;
  if (first_text.empty() && last_text.empty()) return whole;
  if (!if_range.empty() && if_range != etag) return whole;

  RangeResult unsatisfiable;
  unsatisfiable.status = 416;
  unsatisfiable.size = size;
  unsatisfiable.etag = std::string(etag);
  unsatisfiable.content_range = "bytes */" + std::to_string(size);

  std::uint64_t first = 0;
  std::uint64_t last = 0;
  const Number first_kind = parse_number(first_text, first);
  const Number last_kind = parse_number(last_text, last);
  if (first_kind == Number::overflow || last_kind == Number::overflow) return unsatisfiable;

  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (first_kind == Number::value) {
    if (size == 0 || first >= size) return unsatisfiable;
    start = first;
    // An end past the last byte is cut back: "900-5000" of 1000 bytes gives 900 to 999, length
    // 100.
    end = last_kind == Number::value ? std::min(last, size - 1) : size - 1;
    if (end < start) return unsatisfiable;
  } else {
    if (last == 0 || size == 0) return unsatisfiable;
    // A suffix counts from the end: 200 of 1000 bytes starts at 800. One longer than the entity
    // starts at 0 and is still answered with 206.
    start = last >= size ? 0 : size - last;
    end = size - 1;
  }
  RangeResult partial;
  partial.status = 206;
  partial.offset = start;
  partial.length = end - start + 1;
  partial.size = size;
  partial.etag = std::string(etag);
  partial.content_range = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
  return partial;
}

}  // namespace pelorin::workspace
