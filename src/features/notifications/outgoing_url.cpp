/*
 * Splits outgoing notification addresses into parts with libcurl's URL parser and rebuilds text
 * from them. Parsing yields an OutgoingUrl whose host carries no IPv6 brackets; the loopback test
 * expects that bare form, and the origin display puts the brackets back. Query editing works on
 * the raw text instead, so whatever it keeps stays byte for byte as written. No state is shared
 * between calls.
 */
#include "features/notifications/outgoing_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <memory>

namespace pelorin::notifications {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one component out and frees curl's buffer. Nullopt covers both an absent component and a
// failed read, so callers can't tell them apart.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::optional<OutgoingUrl> parse_outgoing_url(std::string_view text) {
  // The parser takes a C string and would stop at an embedded NUL, accepting only a prefix of the
  // text.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  // The flag also lets through schemes libcurl can't transfer, so a result says nothing about
  // whether the scheme is acceptable; callers must check it.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  OutgoingUrl out;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  // The parser accepts a missing scheme only with CURLU_DEFAULT_SCHEME, so the text named one.
  out.scheme = lower(*scheme);
  out.host = *host;
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // Without a default-port flag, this stays empty unless the text names a port.
  out.port = part(url.get(), CURLUPART_PORT);
  out.has_user = part(url.get(), CURLUPART_USER).has_value();
  out.has_password = part(url.get(), CURLUPART_PASSWORD).has_value();
  out.path = part(url.get(), CURLUPART_PATH);
  out.query = part(url.get(), CURLUPART_QUERY);
  out.fragment = part(url.get(), CURLUPART_FRAGMENT);
  return out;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(std::string(host));
  if (h == "localhost" || h == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string url_origin_display(const OutgoingUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.scheme + "://" + host + (url.port ? ":" + *url.port : "");
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the hex index within 0 to 15 for non-ASCII input: é in UTF-8 becomes
  // %C3%A9.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string replace_query_params(std::string_view url, const std::vector<std::string>& drop,
                                 const std::vector<std::pair<std::string, std::string>>& append) {
  std::string text(url);
  std::string fragment;
  // The fragment comes off first, so a '?' inside it isn't taken for the query.
  if (auto hash = text.find('#'); hash != std::string::npos) {
    fragment = text.substr(hash);
    text.resize(hash);
  }
  std::string base = text;
  std::string query;
  if (auto q = text.find('?'); q != std::string::npos) {
    base = text.substr(0, q);
    query = text.substr(q + 1);
  }
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    std::string name = item.substr(0, item.find('='));
    // Names are compared as written, without decoding; empty items from "&&" vanish.
    if (!item.empty() && std::find(drop.begin(), drop.end(), name) == drop.end()) kept.push_back(item);
    start = end + 1;
    if (end == query.size()) break;
  }
  for (const auto& [name, value] : append) kept.push_back(form_encode(name) + "=" + form_encode(value));
  std::string joined;
  for (const auto& item : kept) joined += (joined.empty() ? "" : "&") + item;
  return base + (joined.empty() ? "" : "?" + joined) + fragment;
}

}  // namespace pelorin::notifications
