// IP address texts as the login policy keeps them: parsed as IPv4 or IPv6 and printed in their
// standard short form, an IPv4-mapped IPv6 address becoming the IPv4 address. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::auth {

// The canonical text of `text`, or nothing when it is not an IP address (zone ids such as
// "fe80::1%eth0" are not addresses here).
std::optional<std::string> canonical_ip(std::string_view text);

// The canonical text when `text` is an address, else `text` itself.
std::string canonical_or_raw(std::string_view text);

}  // namespace pelorin::auth
