/*
 * Parses text with inet_pton and prints it back with inet_ntop, so different spellings of one
 * address compare equal as strings.
 */
#include "features/auth/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace pelorin::auth {

std::optional<std::string> canonical_ip(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view doesn't guarantee.
  const std::string copy(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    if (::inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  // The IPv4 address sits in the last 4 of the 16 bytes; unwrapping it lets a dual-stack peer
  // match an IPv4 entry.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    if (::inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  if (::inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

std::string canonical_or_raw(std::string_view text) {
  auto canonical = canonical_ip(text);
  return canonical ? *canonical : std::string(text);
}

}  // namespace pelorin::auth
