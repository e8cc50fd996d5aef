// Network interfaces as the gateway sees them, and the rules that decide which LAN addresses it
// may listen on: rows normalized from the platform layer, the virtual-adapter rule (VPN, container,
// tunnel and virtual-machine adapters are never published), the private ranges, the two forms of
// the user's adapter selection, and the address set that start-up binds. Pure functions; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace pelorin::network {

inline constexpr std::size_t kSelectionLimit = 256;
inline constexpr const char* kInvalidInterfaces = "请选择有效的局域网网卡";
inline constexpr const char* kInvalidAddresses = "请选择有效的局域网 IPv4 地址";
// Every device on the network reaches a LAN listener, so a gateway without a password never opens one.
inline constexpr const char* kLanNeedsPassword =
    "免密登录时不能开启局域网访问：同一网络中的任何设备都能直接控制这台电脑。请先设置登录密码，再开启局域网。";

struct InterfaceRow {
  std::string id;
  std::string name;
  std::vector<std::string> addresses;  // dotted IPv4, unique, numeric order
  std::optional<long long> index;      // OS interface index (Windows)
  std::optional<long long> if_type;    // OS interface type (Windows)
  bool is_virtual = false;             // marked virtual by the platform

  bool operator==(const InterfaceRow&) const = default;
};

struct DefaultRoute {
  std::optional<std::string> interface;
  std::optional<long long> index;
  std::optional<std::string> gateway;

  bool empty() const { return !interface && !index && !gateway; }
  bool operator==(const DefaultRoute&) const = default;
};

// The value of a dotted IPv4 address, or nothing when it is not one (four decimal parts 0–255).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// Sorted by numeric value, duplicates dropped; entries that are not IPv4 are dropped.
std::vector<std::string> sort_ipv4(std::vector<std::string> addresses);
// An address a row may carry: not loopback, unspecified, multicast, link-local or broadcast.
bool usable_address(std::uint32_t address);
bool is_private_lan(std::uint32_t address);  // 10/8, 172.16/12, 192.168/16

// Merges rows with the same (id, name), fills empty names, keeps only usable addresses, sorts.
std::vector<InterfaceRow> normalize_rows(std::vector<InterfaceRow> rows);

bool is_virtual_interface(const InterfaceRow& row);
std::vector<std::string> eligible_lan_addresses(const std::vector<InterfaceRow>& rows);

// The two forms of the selection; null stays null. Throw InvalidInput with the texts above.
std::optional<std::vector<std::string>> selected_interfaces(const Json& value);
std::optional<std::vector<std::string>> selected_addresses(const Json& value);

// The one adapter id holding each address; nothing when any address cannot be resolved that way.
std::optional<std::vector<std::string>> migrate_addresses_to_interfaces(const std::vector<InterfaceRow>& rows,
                                                                        const std::vector<std::string>& addresses);
std::vector<std::string> addresses_for_interfaces(const std::vector<InterfaceRow>& rows,
                                                  const std::vector<std::string>& ids);

// {interfaces: [{id, name, addresses, if_type, index}], route} of the default route's adapter.
Json network_signature(const std::vector<InterfaceRow>& rows, const DefaultRoute& route);

struct LanPreferences {
  bool lan = false;
  std::optional<std::vector<std::string>> lan_interfaces;  // nothing = every eligible adapter
  std::optional<std::vector<std::string>> lan_addresses;   // older form
  int port = 8787;
};

// The LAN addresses wanted for `prefs` on `rows`, sorted as text; none when LAN is off.
std::vector<std::string> desired_addresses(const LanPreferences& prefs, const std::vector<InterfaceRow>& rows);
// "127.0.0.1" followed by the desired LAN addresses.
std::vector<std::string> bindings(const LanPreferences& prefs, const std::vector<InterfaceRow>& rows);

Json row_json(const InterfaceRow& row);
Json route_json(const DefaultRoute& route);

}  // namespace pelorin::network
