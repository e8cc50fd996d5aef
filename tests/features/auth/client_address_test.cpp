/*
 * Feeds tables of inputs to the client address, IP parsing and user agent functions and compares
 * each result with an exact expected value. In the first table a row gives the socket peer, the
 * forwarding headers, the secure flag and the trusted proxies, and the result names the client,
 * the peer in canonical form and where the answer came from. The rows share no state, so one can
 * be added or moved freely, and a failing row is identified by its label or its input text.
 */
#include "features/auth/client_address.hpp"

#include <gtest/gtest.h>

#include "features/auth/ip_address.hpp"
#include "features/auth/login_settings.hpp"

namespace pelorin::auth {
namespace {

TEST(ClientAddress, AttributionTable) {
  struct Case {
    const char* name;
    const char* peer;
    bool secure;
    // An empty brace in one of these columns means the header is absent, the same as std::nullopt.
    // A header that is present but blank is a separate case, covered by the " " row.
    std::optional<std::string_view> host, xff, cf;
    std::vector<std::string> trusted;
    ClientAddress expected;
  };
  const Case cases[] = {
      {"plain LAN request", "192.168.1.20", false, "192.168.1.5:8787", "203.0.113.9", {}, {},
       {"192.168.1.20", "192.168.1.20", "direct"}},
      {"secure host, untrusted peer", "192.0.2.1", true, "phone.example", "203.0.113.9", {}, {},
       {"192.0.2.1", "192.0.2.1", "proxy"}},
      {"tunnel: client then trusted proxy", "127.0.0.1", true, "phone.example", "203.0.113.9, 10.0.0.2", {},
       {"10.0.0.2"}, {"203.0.113.9", "127.0.0.1", "forwarded"}},
      {"tunnel: an untrusted hop stops the walk", "127.0.0.1", true, "phone.example",
       "203.0.113.9, 198.51.100.1, 10.0.0.2", {}, {"10.0.0.2"}, {"198.51.100.1", "127.0.0.1", "forwarded"}},
      {"all trusted: the leftmost", "::1", true, "phone.example", "10.0.0.3, 10.0.0.2", {}, {"10.0.0.2", "10.0.0.3"},
       {"10.0.0.3", "::1", "forwarded"}},
      {"a non-address element", "127.0.0.1", true, "phone.example", "203.0.113.9, unknown", {}, {},
       {"127.0.0.1", "127.0.0.1", "proxy"}},
      {"no header", "127.0.0.1", true, "phone.example", std::nullopt, {}, {}, {"127.0.0.1", "127.0.0.1", "proxy"}},
      {"not secure: headers ignored", "127.0.0.1", false, "127.0.0.1:8787", "203.0.113.9", {}, {},
       {"127.0.0.1", "127.0.0.1", "direct"}},
      {"quick tunnel reads CF-Connecting-IP", "127.0.0.1", true, "abc-def.trycloudflare.com", "10.9.9.9",
       "2001:DB8::5", {}, {"2001:db8::5", "127.0.0.1", "forwarded"}},
      {"empty CF-Connecting-IP falls back", "127.0.0.1", true, "abc-def.trycloudflare.com", "203.0.113.9", " ", {},
       {"203.0.113.9", "127.0.0.1", "forwarded"}},
      {"CF-Connecting-IP elsewhere is ignored", "127.0.0.1", true, "phone.example", "203.0.113.9", "198.51.100.7",
       {}, {"203.0.113.9", "127.0.0.1", "forwarded"}},
      {"mapped peer", "::ffff:127.0.0.1", true, "phone.example", "203.0.113.9", {}, {},
       {"203.0.113.9", "127.0.0.1", "forwarded"}},
  };
  for (const auto& c : cases) {
    ForwardingHeaders headers{c.host, c.xff, c.cf};
    EXPECT_EQ(client_address(c.peer, headers, c.secure, c.trusted), c.expected) << c.name;
  }
}

TEST(IpAddress, CanonicalForms) {
  // An IPv4-mapped address is reduced to its dotted form, so both spellings compare equal. Leading
  // zeros, zone suffixes and host names give nullopt instead of being repaired.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"192.0.2.1", "192.0.2.1"},       {"::ffff:192.0.2.1", "192.0.2.1"}, {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::1", "::1"},                   {"192.0.2.01", std::nullopt},      {"192.0.2", std::nullopt},
      {"fe80::1%eth0", std::nullopt},   {"", std::nullopt},                {"localhost", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(canonical_ip(text), expected) << text;
}

TEST(CompanionApp, UserAgentRecognition) {
  // The app token must start the string or follow whitespace, and must end at whitespace or the
  // end of the string, which is why "iOSX" fails. The version may contain hyphens, as in
  // "2.3.1-beta_1", but may not be empty.
  const std::pair<const char*, bool> cases[] = {
      {"VantryMobile/1.0-iOS", true},
      {"Mozilla/5.0 VantryMobile/2.3.1-beta_1-Android okhttp", true},
      {"Mozilla/5.0 (Linux)\tVantryMobile/7-Android", true},
      {"xVantryMobile/1.0-iOS", false},
      {"VantryMobile/1.0-iOSX", false},
      {"VantryMobile/-iOS", false},
      {"VantryMobile/1.0-Windows", false},
      {"Mozilla/5.0 Safari", false},
  };
  for (const auto& [agent, expected] : cases) EXPECT_EQ(is_companion_user_agent(agent), expected) << agent;
}

}  // namespace
}  // namespace pelorin::auth
