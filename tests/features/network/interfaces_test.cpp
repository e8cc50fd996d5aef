/*
 * Feeds hand-built adapter rows through the steps that lead from a list of adapters to a list of
 * bind addresses: cleaning and merging rows, judging which addresses may be published on the LAN,
 * turning older address selections into adapter ids, validating saved selections, and computing
 * the final bindings and the network signature. The tests share no state. They build their rows
 * with one helper and pass them straight to free functions, so no real adapter is read and the
 * results do not depend on the machine.
 */
#include "features/network/interfaces.hpp"

#include <gtest/gtest.h>

#include "core/failure.hpp"

namespace pelorin::network {
namespace {

// Leaves is_virtual and if_type at their defaults, so a row is judged by id, name and addresses
// unless the test sets a mark itself.
InterfaceRow row(std::string id, std::string name, std::vector<std::string> addresses) {
  InterfaceRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.addresses = std::move(addresses);
  return r;
}

// Which adapters may publish a LAN address: physical ones with private addresses only.
TEST(LanEligibility, VirtualAdaptersAndNonPrivateAddressesNeverPublish) {
  struct Case {
    const char* id;
    const char* name;
    const char* address;
    bool eligible;
  } cases[] = {
      {"enp3s0", "enp3s0", "10.20.30.40", true},
      {"wlan0", "wlan0", "192.168.1.23", true},
      {"en0", "Wi-Fi", "172.16.0.1", true},
      {"eth1", "eth1", "172.31.255.1", true},
      {"eth1", "eth1", "172.32.0.1", false},        // just past 172.16/12
      {"eth2", "eth2", "100.64.0.5", false},        // carrier-grade NAT (tailscale-style)
      {"eth3", "eth3", "203.0.113.9", false},       // public
      {"docker0", "docker0", "192.168.1.5", false},
      {"veth4f2a1", "veth4f2a1", "10.0.0.3", false},
      {"wg0", "wg0", "10.8.0.2", false},
      {"utun3", "utun3", "192.168.2.1", false},
      {"bridge100", "bridge100", "192.168.64.1", false},  // macOS Internet Sharing / VM switch
      {"{6B1A}", "vEthernet (WSL)", "172.20.0.1", false},
      {"{6B1B}", "vEthernet (Default Switch)", "172.21.0.1", false},  // a GUID id hides no prefix of the name
      {"{77C2}", "ZeroTier One [abc]", "10.147.17.5", false},
      {"{1D0E}", "Hyper-V Adapter", "192.168.50.2", false},  // "hyper-v" is one word
      {"{2F11}", "VMware Network Adapter VMnet8", "192.168.80.1", false},
      {"{3A3A}", "MyVirtualBoxNet", "192.168.56.1", false},  // contained, not a word
      {"{4C4C}", "Local Area Connection", "192.168.0.7", true},
      {"{5D5D}", "Hyper Ethernet", "192.168.0.8", true},     // "hyper" alone is not "hyper-v"
      {"tap-office", "tap-office", "192.168.9.1", false},
  };
  for (const auto& c : cases) {
    const std::vector<InterfaceRow> rows = {row(c.id, c.name, {c.address})};
    EXPECT_EQ(!eligible_lan_addresses(rows).empty(), c.eligible) << c.name << " " << c.address;
  }
}

// Names and private addresses here look like ordinary adapters, so the rejection has to come from
// the mark or the type number.
TEST(LanEligibility, PlatformAndTypeMarksAreVirtual) {
  InterfaceRow marked = row("en5", "en5", {"192.168.1.9"});
  marked.is_virtual = true;
  InterfaceRow tunnel = row("{AA}", "Ethernet 3", {"192.168.1.10"});
  tunnel.if_type = 131;
  InterfaceRow loopback = row("{BB}", "Ethernet 4", {"192.168.1.11"});
  loopback.if_type = 24;
  // One call covers all three rows: a single row slipping through would make the result non-empty.
  EXPECT_TRUE(eligible_lan_addresses({marked, tunnel, loopback}).empty());
}

TEST(InterfaceRows, MergeFilterAndSort) {
  // Four rows become three: both eth0 rows merge into one, and the row with neither id nor name is
  // kept under a placeholder. Loopback, link-local, multicast, unspecified and broadcast addresses
  // are dropped on the way.
  const auto rows = normalize_rows({
      row("eth0", "eth0", {"192.168.1.10", "127.0.0.1", "169.254.3.4", "224.0.0.1", "0.0.0.0"}),
      row("Wlan", "", {"10.0.0.10"}),
      row("eth0", "eth0", {"192.168.1.9", "192.168.1.10", "255.255.255.255"}),
      row("", "", {"10.0.0.1"}),
  });
  // Stops the test here on a wrong count, because the lines below index up to rows[2].
  ASSERT_EQ(rows.size(), 3u);
  // Plain byte order would put "Wlan" first, since upper-case letters sort before lower-case ones.
  EXPECT_EQ(rows[0].name, "eth0");  // sorted by lower-case name
  EXPECT_EQ(rows[0].addresses, (std::vector<std::string>{"192.168.1.9", "192.168.1.10"}));
  EXPECT_EQ(rows[1].name, "unknown");
  EXPECT_EQ(rows[2].name, "Wlan");  // an empty name becomes the id
  // Duplicates collapse and the unparsable "x" is dropped without an error.
  EXPECT_EQ(sort_ipv4({"10.0.0.10", "10.0.0.9", "10.0.0.9", "x"}), (std::vector<std::string>{"10.0.0.9", "10.0.0.10"}));
}

TEST(LegacySelection, AddressesResolveToTheOneAdapterHoldingThem) {
  const InterfaceRow physical = row("en0", "Wi-Fi", {"192.168.1.5"});
  const InterfaceRow virtual_switch = row("bridge100", "bridge100", {"192.168.1.5"});
  const InterfaceRow other = row("en1", "Ethernet", {"192.168.1.5"});
  // Both rows hold the address, but the bridge is virtual and does not count as a holder, which
  // leaves en0 as the one answer.
  EXPECT_EQ(migrate_addresses_to_interfaces({physical, virtual_switch}, {"192.168.1.5"}),
            (std::vector<std::string>{"en0"}));
  // Two physical holders are ambiguous, so there is no result rather than a guess.
  EXPECT_EQ(migrate_addresses_to_interfaces({physical, other}, {"192.168.1.5"}), std::nullopt);
  // One address without a holder voids the whole migration; en0 is not returned as a partial
  // answer.
  EXPECT_EQ(migrate_addresses_to_interfaces({physical}, {"192.168.1.5", "10.9.9.9"}), std::nullopt);
}

TEST(Selection, BothFormsValidate) {
  // Null means that no selection was made, which is a different outcome from an invalid one.
  EXPECT_EQ(selected_interfaces(Json()), std::nullopt);
  // Trimming happens before duplicates are compared, so " en0 " and "en0" become one entry.
  EXPECT_EQ(selected_interfaces(Json::array({" en0 ", "en0", "wlan0"})), (std::vector<std::string>{"en0", "wlan0"}));
  EXPECT_EQ(selected_addresses(Json::array({"192.168.1.2", "192.168.1.2"})), (std::vector<std::string>{"192.168.1.2"}));
  // In turn: not an array, blank after trimming, not a string, and an id of 257 characters, which
  // is too long. They share one message.
  for (const Json& bad : {Json("en0"), Json::array({"  "}), Json::array({1}), Json::array({std::string(257, 'a')})}) {
    try {
      selected_interfaces(bad);
      // Without this a call that wrongly accepts the value would leave the test green.
      ADD_FAILURE() << bad.dump();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), kInvalidInterfaces);
    }
  }
  // Well-formed addresses that are no usable LAN choice (loopback, unspecified, multicast,
  // broadcast) are refused just like a three-part address and an IPv6 one.
  for (const Json& bad : {Json::array({"127.0.0.1"}), Json::array({"0.0.0.0"}), Json::array({"224.1.1.1"}),
                          Json::array({"255.255.255.255"}), Json::array({"192.168.1"}), Json::array({"::1"})}) {
    EXPECT_THROW(selected_addresses(bad), InvalidInput) << bad.dump();
  }
}

TEST(Bindings, LoopbackFirstThenTheWantedLanAddresses) {
  const std::vector<InterfaceRow> rows = {row("eth0", "eth0", {"192.168.1.10", "203.0.113.2"}),
                                          row("wlan0", "wlan0", {"10.0.0.2"}),
                                          row("docker0", "docker0", {"172.17.0.1"})};
  LanPreferences prefs;
  // With LAN access left at its default, the adapters add nothing and loopback alone is bound.
  EXPECT_EQ(bindings(prefs, rows), (std::vector<std::string>{"127.0.0.1"}));
  prefs.lan = true;
  EXPECT_EQ(bindings(prefs, rows), (std::vector<std::string>{"127.0.0.1", "10.0.0.2", "192.168.1.10"}));
  // A selection takes every address of the chosen adapters; a missing adapter adds nothing.
  prefs.lan_interfaces = std::vector<std::string>{"eth0", "gone0"};
  EXPECT_EQ(bindings(prefs, rows), (std::vector<std::string>{"127.0.0.1", "192.168.1.10", "203.0.113.2"}));
  // Cleared so that the address selection below is the only one in force.
  prefs.lan_interfaces.reset();
  prefs.lan_addresses = std::vector<std::string>{"10.0.0.2"};
  EXPECT_EQ(bindings(prefs, rows), (std::vector<std::string>{"127.0.0.1", "10.0.0.2"}));
}

TEST(NetworkSignature, OnlyTheDefaultRouteAdapterCounts) {
  const std::vector<InterfaceRow> rows = {row("eth0", "eth0", {"192.168.1.10"}), row("wlan0", "wlan0", {"10.0.0.2"})};
  DefaultRoute route;
  route.interface = "wlan0";
  route.gateway = "10.0.0.1";
  const Json signature = network_signature(rows, route);
  // eth0 is left out because the route leaves through wlan0, so a change on eth0 does not alter
  // the signature.
  ASSERT_EQ(signature["interfaces"].size(), 1u);
  EXPECT_EQ(signature["interfaces"][0]["id"], "wlan0");
  EXPECT_EQ(signature["route"], (Json{{"type", "default"}, {"interface", "wlan0"}, {"gateway", "10.0.0.1"}}));
  // No default route gives an empty object, not an object with empty fields.
  EXPECT_EQ(network_signature(rows, DefaultRoute{})["route"], Json::object());
}

}  // namespace
}  // namespace pelorin::network
