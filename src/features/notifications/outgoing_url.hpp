// Addresses of outgoing notification channels: parsing (with the same URL parser that sends the
// request), the loopback test, and the query edits that signed and Discord webhooks need.
// Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::notifications {

struct OutgoingUrl {
  std::string scheme;  // lowercase
  std::string host;    // as written, IPv6 without brackets
  std::optional<std::string> port;
  bool has_user = false;
  bool has_password = false;
  std::optional<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nullopt when the text is no absolute http(s)-like URL with a host.
std::optional<OutgoingUrl> parse_outgoing_url(std::string_view text);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// "scheme://host[:port]" for showing where a secret address points without showing it.
std::string url_origin_display(const OutgoingUrl& url);

// The same address with the named query parameters removed and `append` added (form-encoded).
std::string replace_query_params(std::string_view url, const std::vector<std::string>& drop,
                                 const std::vector<std::pair<std::string, std::string>>& append);

// application/x-www-form-urlencoded encoding of one value.
std::string form_encode(std::string_view value);

}  // namespace pelorin::notifications
