/*
 * Checks the parsers that turn Linux, macOS and Windows interface listings into a common row form,
 * and the filter that picks LAN addresses from those rows. Captured command output is parsed
 * first, and the resulting rows then go to eligible_lan_addresses, so a parser error can also
 * surface in the filter's result. Default route parsing is checked on its own text. The last tests
 * build binary kernel messages by hand and ask whether they signal a relevant network change.
 */
#include "features/network/interface_parsers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace pelorin::network {
namespace {

// `ip -j -4 address show up` on a laptop with Docker and WireGuard (trimmed).
constexpr const char* kIpJson = R"([
 {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"mtu":65536,"addr_info":[
   {"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host","label":"lo"}]},
 {"ifindex":2,"ifname":"enp0s31f6","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"addr_info":[
   {"family":"inet","local":"192.168.1.23","prefixlen":24,"broadcast":"192.168.1.255","scope":"global"},
   {"family":"inet","local":"192.168.1.7","prefixlen":24,"scope":"global","secondary":true}]},
 {"ifindex":3,"ifname":"docker0","flags":["NO-CARRIER","BROADCAST","MULTICAST","UP"],"addr_info":[
   {"family":"inet","local":"172.17.0.1","prefixlen":16,"scope":"global"}]},
 {"ifindex":5,"altnames":["wlx00c0ca"],"flags":["UP"],"addr_info":[
   {"family":"inet6","local":"fe80::1","prefixlen":64},
   {"family":"inet","local":"10.0.0.9","prefixlen":24}]},
 {"ifindex":7,"ifname":"wg0","flags":["POINTOPOINT","NOARP","UP","LOWER_UP"],"addr_info":[
   {"family":"inet","local":"10.8.0.2","prefixlen":24,"scope":"global"}]}
])";

// `/sbin/ifconfig` on macOS (trimmed).
constexpr const char* kIfconfig =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet6 ::1 prefixlen 128\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 3c:22:fb:00:11:22\n"
    "\tinet6 fe80::1c2b:aa%en0 prefixlen 64 secured scopeid 0x6\n"
    "\tinet 192.168.31.120 netmask 0xffffff00 broadcast 192.168.31.255\n"
    "\tstatus: active\n"
    "bridge100: flags=8a63<UP,BROADCAST,SMART,RUNNING,ALLMULTI,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 192.168.64.1 netmask 0xffffff00 broadcast 192.168.64.255\n"
    "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
    "\tinet 100.101.102.103 --> 100.101.102.103 netmask 0xffffffff\n";

// Each line is a right-aligned key, a colon and a value; the test uses only gateway and interface.
constexpr const char* kRouteGet =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.31.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n";

TEST(LinuxListing, RowsAndAddresses) {
  // Rows come back ordered by id, not in listing order: docker0, enp0s31f6, lo, wg0, wlx00c0ca.
  // The indexes below depend on that.
  const auto rows = parse_ip_addresses(kIpJson);
  ASSERT_EQ(rows.size(), 5u);  // lo keeps no usable address but stays a row
  EXPECT_EQ(rows[0].id, "docker0");
  EXPECT_EQ(rows[1].id, "enp0s31f6");
  EXPECT_EQ(rows[1].addresses, (std::vector<std::string>{"192.168.1.7", "192.168.1.23"}));
  EXPECT_TRUE(rows[2].addresses.empty());
  EXPECT_EQ(rows[4].id, "wlx00c0ca");  // no ifname: the alternative name
  // The fe80::1 entry of this interface is left out because rows keep IPv4 addresses only.
  EXPECT_EQ(rows[4].addresses, (std::vector<std::string>{"10.0.0.9"}));
  EXPECT_EQ(eligible_lan_addresses(rows), (std::vector<std::string>{"10.0.0.9", "192.168.1.7", "192.168.1.23"}));
  // Bad JSON and JSON of the wrong shape both give an empty list, so callers need not handle an
  // exception for them.
  EXPECT_TRUE(parse_ip_addresses("not json").empty());
  EXPECT_TRUE(parse_ip_addresses("{}").empty());
}

TEST(LinuxListing, DefaultRoute) {
  const auto route = parse_ip_route("default via 192.168.1.1 dev enp0s31f6 proto dhcp src 192.168.1.23 metric 100\n"
                                    "default via 10.0.0.1 dev wlx00c0ca proto dhcp metric 600\n");
  // The expected route is the first line, which also has the lower metric, 100 against 600.
  EXPECT_EQ(route.interface, "enp0s31f6");
  EXPECT_EQ(route.gateway, "192.168.1.1");
  EXPECT_TRUE(parse_ip_route("").empty());
  // A default route without "via" has no next hop, so the gateway is nullopt rather than an empty
  // string.
  EXPECT_EQ(parse_ip_route("default dev wg0 scope link\n").gateway, std::nullopt);
}

TEST(MacListing, RowsAndRoute) {
  const auto rows = parse_ifconfig(kIfconfig);
  ASSERT_EQ(rows.size(), 4u);
  // en0 is at index 1 both in listing order and in id order.
  EXPECT_EQ(rows[1].id, "en0");
  EXPECT_EQ(rows[1].addresses, (std::vector<std::string>{"192.168.31.120"}));
  // The bridge100 and utun3 rows carry IPv4 addresses too, but the filter leaves them out.
  EXPECT_EQ(eligible_lan_addresses(rows), (std::vector<std::string>{"192.168.31.120"}));
  const auto route = parse_route_get(kRouteGet);
  EXPECT_EQ(route.interface, "en0");
  EXPECT_EQ(route.gateway, "192.168.31.1");
}

TEST(WindowsListing, NamesIndexesAndTypes) {
  // Each entry gives id, friendly name, description, index, type and addresses. The rows return as
  // {1B3D}, {8F2C}, {9A9A}, so the indexes below do not follow the input.
  const auto rows = windows_rows({
      {"{8F2C}", "Wi-Fi", "Intel(R) Wi-Fi 6 AX201", 12, 71, {"192.168.0.104"}},
      {"{1B3D}", "", "Hyper-V Virtual Ethernet Adapter", 27, 6, {"172.22.64.1"}},
      {"{9A9A}", "", "", 30, 131, {"10.6.0.2"}},
  });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Hyper-V Virtual Ethernet Adapter");  // no friendly name: the description
  EXPECT_EQ(rows[1].index, 12);
  EXPECT_EQ(rows[1].if_type, 71);
  EXPECT_EQ(rows[2].name, "{9A9A}");  // neither: the id
  // Only the Wi-Fi address remains; those of the virtual adapter and of the unnamed entry are
  // filtered out.
  EXPECT_EQ(eligible_lan_addresses(rows), (std::vector<std::string>{"192.168.0.104"}));
}

// Builds a zeroed netlink message with just the length and type filled in, in host byte order as
// the kernel writes them.
std::string netlink_message(std::uint16_t type, std::uint32_t length = 16) {
  // Messages start on 4-byte boundaries, so the buffer is rounded up while the length field keeps
  // the exact value: 18 is stored as 18 but takes 20 bytes. Without the padding, a message
  // appended after it would be misplaced.
  std::string bytes((length + 3) & ~3u, '\0');
  std::memcpy(bytes.data(), &length, 4);
  std::memcpy(bytes.data() + 4, &type, 2);
  return bytes;
}

TEST(ChangeMessages, NetlinkRelevance) {
  EXPECT_TRUE(netlink_change_relevant(netlink_message(20, 24)));                        // new address
  // The relevant message is second, at byte 16, so the check must walk on past the first one.
  EXPECT_TRUE(netlink_change_relevant(netlink_message(3) + netlink_message(25, 18)));  // done, then route
  EXPECT_FALSE(netlink_change_relevant(netlink_message(2) + netlink_message(3)));      // error, done
  // A length of 12 is less than the 16-byte netlink header, so it cannot be used to find the next
  // message.
  EXPECT_FALSE(netlink_change_relevant(netlink_message(16, 12)));                       // too short to walk
  // The header claims 64 bytes but only 32 are present.
  EXPECT_FALSE(netlink_change_relevant(netlink_message(16, 64).substr(0, 32)));         // truncated
}

// Builds a routing socket message: length in bytes 0 and 1, version in byte 2, type in byte 3,
// flags from byte 8. The length must be at least 4 for these writes to fit.
std::string routing_message(std::uint8_t version, std::uint8_t type, std::uint32_t flags, std::uint16_t length = 16) {
  std::string bytes(length, '\0');
  std::memcpy(bytes.data(), &length, 2);
  bytes[2] = static_cast<char>(version);
  bytes[3] = static_cast<char>(type);
  // The flags end at byte 12, so a shorter message has no room for them and writing would run past
  // the buffer.
  if (length >= 12) std::memcpy(bytes.data() + 8, &flags, 4);
  return bytes;
}

TEST(ChangeMessages, RoutingSocketRelevance) {
  EXPECT_TRUE(routing_message_relevant(routing_message(5, 12, 0)));        // address added
  EXPECT_TRUE(routing_message_relevant(routing_message(5, 1, 0x3)));       // route added
  // Same type as the line above; the flag alone makes the message irrelevant.
  EXPECT_FALSE(routing_message_relevant(routing_message(5, 1, 1024)));     // link-layer entry
  EXPECT_FALSE(routing_message_relevant(routing_message(5, 2, 0, 8)));     // too short for flags
  // Type and flags match the first check, so the version alone causes the rejection.
  EXPECT_FALSE(routing_message_relevant(routing_message(4, 12, 0)));       // other version
  // Two 16-byte messages arrive in one buffer, the second starting at byte 16.
  EXPECT_TRUE(routing_message_relevant(routing_message(5, 7, 0) + routing_message(5, 18, 0)));
}

}  // namespace
}  // namespace pelorin::network
