// What the operating system says about its network, as raw listings for the network feature's
// readers (features/network/interface_parsers.hpp), and the socket on which it announces
// changes. Each platform folder defines these; a platform without a source answers none.
// Stateless; callable from any thread.
#pragma once

#include <string>

namespace pelorin::platforms {

enum class ListingFormat {
  none,       // no listing (tool missing, failed or timed out, or an unknown platform)
  ip_json,    // `ip -j -4 address show up`
  ip_route,   // `ip -4 route show default`
  ifconfig,   // `/sbin/ifconfig`
  route_get,  // `/sbin/route -n get default`
};

struct NetworkListing {
  ListingFormat format = ListingFormat::none;
  std::string text;
};

// The interfaces that are up, with their IPv4 addresses (3-second limit).
NetworkListing interface_listing();
// The default IPv4 route (3-second limit).
NetworkListing default_route_listing();

enum class ChangeFormat { none, netlink, routing_socket };

struct ChangeSocket {
  int fd = -1;  // owned by the caller; -1 when the platform offers no change events
  ChangeFormat format = ChangeFormat::none;
};

// A socket that becomes readable when links, addresses or routes change; the caller reads each
// message (up to 65536 bytes) and closes it. fd -1 when it cannot be created.
ChangeSocket open_change_socket();

}  // namespace pelorin::platforms
