// Connection discovery: off until the shared relay is configured; then the relay's snapshot, the
// phone's descriptor and the proof. The proof's value is checked independently (HMAC computed by
// Python) in the integration tests; here its inputs and refusals are.
#include "features/auth/connection_discovery.hpp"

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"

namespace pelorin::auth {
namespace {

// This origin must stay in the fixture's origins list, because the proof tests use it as an
// accepted target.
constexpr const char* kLan = "http://192.168.1.20:8787";

// Members are built in declaration order, so discovery comes last: it needs the directory and
// auth. Its callback captures this, so a fixture must not be copied or moved.
struct DiscoveryFixture {
  testing::TempDir dir;
  ManualClock clock;
  std::shared_ptr<Auth> auth =
      std::make_shared<Auth>(testing::password_settings("admin", "correct horse battery"), std::nullopt, clock);
  std::vector<std::string> origins{"http://127.0.0.1:8787", "http://localhost:8787", kLan, "https://gw.example.com"};
  ConnectionDiscovery discovery{dir.path(), auth, [this] { return origins; }};

  // The file is written after discovery has been constructed, so the tests depend on the settings
  // being read when a call is made.
  void relay(Json config) { write_json(dir / "shared-relay.json", config); }
  void relay_on() {
    relay(Json{{"enabled", true}, {"deviceToken", "device-token"}, {"deviceId", "dev-1"}, {"url", "https://relay.example"}});
  }
};

std::string hex64(char c) { return std::string(64, c); }

TEST(ConnectionDiscovery, OffUntilTheRelayIsConfigured) {
  DiscoveryFixture f;
  const IssuedSession phone = f.auth->new_session(std::nullopt, testing::kBrowserAgent, nullptr, std::nullopt);
  // This is the id of a live session, so the refusals below come from the relay settings and not
  // from an unknown phone.
  const std::string id = sha256_hex(Auth::key(phone.token));
  // The null entry stands for no settings file at all. It has to come first, since later rounds
  // leave their file in the directory. The others are switched off, have an empty token, or lack
  // the device id.
  for (const Json& config : {Json(), Json{{"enabled", false}, {"deviceToken", "t"}, {"deviceId", "d"}},
                             Json{{"enabled", true}, {"deviceToken", ""}, {"deviceId", "d"}},
                             Json{{"enabled", true}, {"deviceToken", "t"}}}) {
    if (!config.is_null()) f.relay(config);
    EXPECT_TRUE(f.discovery.descriptor(phone.token).is_null()) << config.dump();
    EXPECT_TRUE(f.discovery.snapshot().is_null());
    try {
      f.discovery.prove(id, hex64('a'), kLan);
      ADD_FAILURE() << config.dump();
    } catch (const Refusal& e) {
      EXPECT_EQ(e.message(), kDiscoveryUnavailable);
    }
  }
}

TEST(ConnectionDiscovery, SnapshotDescriptorAndProofRefusals) {
  DiscoveryFixture f;
  f.relay_on();
  const IssuedSession phone = f.auth->new_session(std::nullopt, testing::kBrowserAgent, nullptr, std::nullopt);
  const std::string key = Auth::key(phone.token);
  // The values form a chain: session token to session key, then to a discovery key made with the
  // device token, then to its SHA-256. The phone gets the discovery key, while the snapshot lists
  // only the hash.
  const std::string discovery_key = keyed_digest("device-token", "discovery:" + key);

  EXPECT_EQ(f.discovery.descriptor(phone.token),
            (Json{{"deviceId", "dev-1"}, {"relay", "https://relay.example"}, {"discoveryKey", discovery_key}}));
  EXPECT_TRUE(f.discovery.descriptor("not-a-token").is_null());
  const Json snapshot = f.discovery.snapshot();
  EXPECT_EQ(snapshot["type"], "discovery");
  // The two loopback origins are left out because a phone cannot reach them; the others keep their
  // order.
  EXPECT_EQ(snapshot["endpoints"], Json::array({kLan, "https://gw.example.com"}));
  EXPECT_EQ(snapshot["grants"], Json::array({sha256_hex(discovery_key)}));

  const Json proof = f.discovery.prove(sha256_hex(key), hex64('b'), kLan);
  EXPECT_EQ(proof["deviceId"], "dev-1");
  // The digest is keyed with the session key and covers device id, target and challenge joined by
  // newlines, so a proof for one address or challenge does not match another.
  EXPECT_EQ(proof["proof"], keyed_digest(key, std::string("dev-1\n") + kLan + "\n" + hex64('b')));

  // Catching Failure covers malformed input as well as refusals. The "(proved)" marker turns an
  // unexpected success into a readable mismatch.
  const auto refused = [&](const Json& id, const Json& challenge, const std::string& target) -> std::string {
    try {
      f.discovery.prove(id, challenge, target);
    } catch (const Failure& e) {
      return e.message();
    }
    return "(proved)";
  };
  EXPECT_EQ(refused(hex64('A'), hex64('b'), kLan), kInvalidChallenge);  // upper case
  // One character is dropped, leaving 63 of the required 64.
  EXPECT_EQ(refused(sha256_hex(key), hex64('b').substr(1), kLan), kInvalidChallenge);
  EXPECT_EQ(refused(Json(), hex64('b'), kLan), kInvalidChallenge);
  // Id and challenge are both good here, so only the target, which is not among the origins, can
  // cause the refusal.
  EXPECT_EQ(refused(sha256_hex(key), hex64('b'), "http://192.168.1.99:8787"), kDiscoveryUnavailable);
  EXPECT_EQ(refused(sha256_hex(Auth::key("other")), hex64('b'), kLan), kBindingExpired);
  // A signed-out phone's proofs fail and its digest leaves the snapshot.
  f.auth->logout(phone.token);
  // The same id and target were proved above, so the logout accounts for the changed answer.
  EXPECT_EQ(refused(sha256_hex(key), hex64('b'), kLan), kBindingExpired);
  EXPECT_EQ(f.discovery.snapshot()["grants"], Json::array());
}

}  // namespace
}  // namespace pelorin::auth
