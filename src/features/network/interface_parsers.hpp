// Readers of what each operating system says about its network: the Linux `ip` listings, the
// macOS `ifconfig` and `route -n get default` listings, the Windows adapter records, and the
// change messages of the Linux netlink and macOS routing sockets. Pure functions over captured
// bytes, so every platform's reader is tested on any machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/network/interfaces.hpp"

namespace pelorin::network {

// `ip -j -4 address show up`: id = name = ifname (else the first altname); addresses = the
// `local` of each inet entry. Malformed text gives no rows.
std::vector<InterfaceRow> parse_ip_addresses(std::string_view json_text);
// `ip -4 route show default`: the first line's words after "dev" and "via".
DefaultRoute parse_ip_route(std::string_view text);

// `/sbin/ifconfig`: "name: flags…" starts a row; an indented "inet a.b.c.d" line adds an address.
std::vector<InterfaceRow> parse_ifconfig(std::string_view text);
// `/sbin/route -n get default`: the `interface:` and `gateway:` lines.
DefaultRoute parse_route_get(std::string_view text);

// One adapter as the Windows IP Helper reports it.
struct WindowsAdapter {
  std::string adapter_name;  // a GUID text
  std::string friendly_name;
  std::string description;
  long long if_index = 0;
  long long if_type = 0;
  std::vector<std::string> unicast;  // IPv4 unicast addresses
};
std::vector<InterfaceRow> windows_rows(const std::vector<WindowsAdapter>& adapters);

// Whether a netlink route-socket read holds a link, address or route change (types 16, 17, 20,
// 21, 24, 25). Messages are walked by their 32-bit length (at least 16), padded to 4 bytes.
bool netlink_change_relevant(std::string_view bytes);
// Whether a macOS routing-socket message (version 5) is an address or interface change, or a
// route change that is not a link-layer entry.
bool routing_message_relevant(std::string_view bytes);

}  // namespace pelorin::network
