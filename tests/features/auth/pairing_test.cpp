// QR sign-in grants: one live code per address, five minutes, one use, bound to its address,
// and an attempt limit per client address; plus the origin a phone may be sent to.
#include "features/auth/pairing.hpp"

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"

namespace pelorin::auth {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLan = "http://192.168.1.20:8787";
constexpr const char* kTunnel = "https://gw.example.com";

// Auth and pairing share one manual clock, so advancing it ages sessions and grants together
// without real waiting.
struct PairingFixture {
  ManualClock clock;
  std::shared_ptr<Auth> auth =
      std::make_shared<Auth>(testing::password_settings("admin", "correct horse battery"), std::nullopt, clock);
  // The callback decides which origins may receive a code; these two are the only ones it accepts.
  Pairing pairing{auth, [](const std::string& origin) { return origin == kLan || origin == kTunnel; }, clock};

  // A new grant for `origin`: {id, token}.
  std::pair<std::string, std::string> create(const std::string& origin = kLan) {
    const Json grant = pairing.control(Json{{"action", "create"}, {"url", origin + "/"}});
    const std::string url = grant["url"].get<std::string>();
    // "/#pair=" is 7 characters long, hence the offset here and in the return below. The token
    // sits in the URL fragment, which browsers do not send to the server when they load the page.
    EXPECT_EQ(url.substr(0, origin.size() + 7), origin + "/#pair=");
    return {grant["id"].get<std::string>(), url.substr(origin.size() + 7)};
  }
  std::string state(const std::string& id) {
    return pairing.control(Json{{"action", "status"}, {"id", id}})["state"].get<std::string>();
  }
  // The default ip matters: failed attempts are counted per client address, so calls that leave it
  // out share one count.
  IssuedSession exchange(const std::string& token, const std::string& origin = kLan,
                         const std::string& ip = "192.168.1.50") {
    return pairing.exchange(Json(token), origin, ip, testing::kBrowserAgent, nullptr);
  }
};

// Returns the message of a Refusal, or a marker when the action completes, so a missing refusal
// shows up as a failed comparison.
std::string refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Refusal& e) {
    return e.message();
  }
  return "(no refusal)";
}

TEST(Pairing, AGrantSignsInOnceAtItsOwnAddressWithinFiveMinutes) {
  PairingFixture f;
  const auto [id, token] = f.create();
  // The attempt limit test relies on this length: 43-character guesses are counted there, while
  // 42-character ones are not.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(f.state(id), "active");

  // Another address refuses it, and that refusal does not use it up.
  EXPECT_EQ(refusal_of([&] { f.exchange(token, kTunnel); }), kGrantInvalid);
  // The token still works after the refusal at the wrong address, and this successful exchange is
  // what uses it up.
  const IssuedSession issued = f.exchange(token);
  EXPECT_TRUE(f.auth->is_live(issued.token));
  EXPECT_EQ(f.state(id), "used");
  EXPECT_EQ(refusal_of([&] { f.exchange(token); }), kGrantInvalid);

  const auto [late_id, late_token] = f.create(kTunnel);
  // Exactly 300 seconds is already too late: the lifetime excludes its end point.
  f.clock.advance(300s);
  EXPECT_EQ(f.state(late_id), "expired");
  EXPECT_EQ(refusal_of([&] { f.exchange(late_token, kTunnel); }), kGrantInvalid);
  // Past another five minutes the grant is forgotten; an unknown id reads as expired too.
  f.clock.advance(301s);
  // By now 601 seconds have passed since both grants were made, so even the used one reads as
  // expired. The number 7 is not a string and is dropped from the answer without an error.
  EXPECT_EQ(f.pairing.control(Json{{"action", "status"}, {"ids", {late_id, id, 7}}})["states"],
            (Json{{late_id, "expired"}, {id, "expired"}}));
}

TEST(Pairing, ASecondCodeForTheSameAddressEndsTheFirst) {
  PairingFixture f;
  // The order matters: the tunnel code is created between the two LAN codes, which shows that a
  // new code replaces only the one for its own origin.
  const auto [first, first_token] = f.create();
  const auto [tunnel, tunnel_token] = f.create(kTunnel);
  const auto [second, second_token] = f.create();
  EXPECT_EQ(f.state(first), "expired");
  EXPECT_EQ(f.state(tunnel), "active");
  EXPECT_EQ(refusal_of([&] { f.exchange(first_token); }), kGrantInvalid);
  f.exchange(second_token);
  EXPECT_EQ(f.pairing.control(Json{{"action", "revoke"}, {"id", tunnel}}), (Json{{"state", "revoked"}}));
  // "revoked" is only the reply to the revoke request; a later status query reports the grant as
  // expired.
  EXPECT_EQ(f.state(tunnel), "expired");
  EXPECT_EQ(f.pairing.control(Json{{"action", "status"}, {"ids", Json::array()}}), (Json{{"states", Json::object()}}));
}

TEST(Pairing, EightFailedExchangesBlockTheNinthEvenWithAValidToken) {
  PairingFixture f;
  const auto [id, token] = f.create();
  // Tokens of the wrong length are not attempts.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(refusal_of([&] { f.exchange(std::string(42, 'a')); }), kGrantInvalid);
  // Eight guesses of the right length fill the limit. The twenty short ones before them left it
  // untouched, otherwise these would already report too many attempts.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(refusal_of([&] { f.exchange(std::string(43, 'a')); }), kGrantInvalid);
  EXPECT_EQ(refusal_of([&] { f.exchange(token); }), kTooManyAttempts);
  // The blocked exchange did not consume the grant, even though it carried the right token.
  EXPECT_EQ(f.state(id), "active");
  // Another address is not affected; after five minutes the first may try again.
  f.exchange(f.create(kTunnel).second, kTunnel, "10.0.0.9");
  f.clock.advance(299s);
  // One second before the window ends the block still holds. This refused try does not prolong it,
  // as the exchange at 300 seconds shows.
  EXPECT_EQ(refusal_of([&] { f.exchange(token); }), kTooManyAttempts);
  f.clock.advance(1s);
  // A new code is needed because the first was created at the same clock reading as the failures,
  // so it expires at the moment the block lifts.
  const auto [fresh_id, fresh_token] = f.create();
  EXPECT_TRUE(f.auth->is_live(f.exchange(fresh_token).token));
}

TEST(Pairing, ControlRefusesWhatItDoesNotKnow) {
  PairingFixture f;
  // Returns the error text, or "(accepted)" when the request goes through, so each check below is
  // a plain comparison.
  const auto invalid = [&](const Json& request) {
    try {
      f.pairing.control(request);
    } catch (const InvalidInput& e) {
      return e.message();
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(invalid(Json{{"action", "create"}, {"url", "http://192.168.1.21:8787/"}}), kOriginUnavailable);
  // A create request without a url gets the same answer as an unknown action, and so does a
  // request that is not an object.
  EXPECT_EQ(invalid(Json{{"action", "create"}}), "未知操作");
  EXPECT_EQ(invalid(Json{{"action", "renew"}}), "未知操作");
  EXPECT_EQ(invalid(Json::array()), "未知操作");
}

TEST(PhoneOrigin, Table) {
  struct Case {
    // Held as Json so that a row can pass a value that is not a string, such as the number 8787.
    Json url;
    const char* expected;  // the origin, or the refusal
  } cases[] = {
      {"http://192.168.1.20:8787/", "http://192.168.1.20:8787"},
      {"http://192.168.1.20:8787", "http://192.168.1.20:8787"},
      {"https://Gw.Example.com", "https://Gw.Example.com"},
      {"https://[fd00::5]:8443/", "https://[fd00::5]:8443"},
      {"http://127.0.0.1:8787/", kLoopbackOrigin},
      {"http://127.9.0.1:8787/", kLoopbackOrigin},
      {"http://LOCALHOST:8787", kLoopbackOrigin},
      {"http://gw.localhost", kLoopbackOrigin},
      {"http://[::1]:8787", kLoopbackOrigin},
      {"http://192.168.1.20:8787/?x=1", kOriginUnavailable},
      {"http://192.168.1.20:8787/#pair", kOriginUnavailable},
      {"http://192.168.1.20:8787/app", kOriginUnavailable},
      {"http://me:pw@192.168.1.20:8787", kOriginUnavailable},
      {"ftp://192.168.1.20", kOriginUnavailable},
      {"http://", kOriginUnavailable},
      {"http://192.168.1.20:99999", kOriginUnavailable},
      {"http://192.168.1.20:", kOriginUnavailable},
      {"192.168.1.20:8787", kOriginUnavailable},
      {Json(8787), kOriginUnavailable},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = phone_origin(c.url);
    } catch (const InvalidInput& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.url.dump();
  }
}

}  // namespace
}  // namespace pelorin::auth
