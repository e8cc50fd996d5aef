// The login routes and the pipeline's login and CSRF checks with the real login state attached.
#include <gtest/gtest.h>

#include "api/auth_routes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "gateway_fixture.hpp"

namespace pelorin::api::testing {
namespace {

// Runs the login, logout and bootstrap routes over HTTP against a real auth::Auth built from these
// settings, with two small routes behind the login to show what the pipeline lets through.
// Requests go out through the fixture's helpers, and the cookie and CSRF token a login returns are
// fed into later requests by hand. The server and the tests share auth_, so a test can change the
// policy or inspect sessions directly. Failed logins count per address, so the order of requests
// within a test matters.
Json settings(const std::string& mode = "password") {
  const std::string salt = "0123456789abcdef";
  // The salt is stored as hex, but the raw bytes go into the derivation. The iteration count
  // appears twice and must stay equal, or the right password would stop matching.
  return Json{{"mode", mode},
              {"username", "admin"},
              {"algorithm", "pbkdf2-sha256"},
              {"iterations", 1000},
              {"salt", hex_encode(salt)},
              {"hash", hex_encode(pbkdf2_sha256("correct horse", salt, 1000, 32))}};
}

class AuthRoutesTest : public GatewayTest {
 protected:
  // Needs server_ to exist already, because attach_auth dereferences it.
  void add_routes(RouteTable& routes) override {
    auth_ = std::make_shared<auth::Auth>(settings(), data_.path());
    attach_auth(*server_, auth_);
    routes.add("GET", PathMatcher::exact("/api/private"), [](Handler& h) {
      h.output(200, Json{{"ok", true}});
      return true;
    });
    routes.add("POST", PathMatcher::exact("/api/write"), [](Handler& h) {
      h.read_json();
      h.output(200, Json{{"ok", true}});
      return true;
    });
  }

  // Both password and extra are pasted into the JSON unescaped, so a password must not contain a
  // quote, and extra must bring its own leading comma: `, "remember": true` becomes one more
  // member before the closing brace.
  Response login(const std::string& password, Headers headers = {}, const std::string& extra = "") {
    return post_json("/api/login",
                     R"({"username": "admin", "password": ")" + password + "\"" + extra + "}", std::move(headers));
  }
  // "name=value" of a Set-Cookie header.
  static std::string cookie_pair(const Response& r) {
    const std::string set = r.header("Set-Cookie").value_or("");
    // "a=b; Path=/" gives "a=b". Without the header, find returns npos and the result is an empty
    // string, so a failed login shows up only in later checks.
    return set.substr(0, set.find(';'));
  }

  TempDir data_;
  std::shared_ptr<auth::Auth> auth_;
};

// A visitor without a session still gets 200, with a null token and no cookie. draftIdentity is
// left out altogether rather than sent as null.
TEST_F(AuthRoutesTest, BootstrapBeforeLogin) {
  const Response r = get("/api/auth");
  ASSERT_EQ(r.status, 200);
  const Json j = json_of(r);
  EXPECT_EQ(j["authenticated"], false);
  EXPECT_EQ(j["trustedDevice"], false);
  EXPECT_TRUE(j["csrf"].is_null());
  EXPECT_EQ(j["loginStatus"], (Json{{"attemptsRemaining", 5}, {"attemptLimit", 5}, {"blocked", false}}));
  EXPECT_EQ(j["instanceId"], server_->instance_id());
  EXPECT_EQ(j["cookieName"], auth_->cookie_name());
  EXPECT_EQ(j["passwordless"], false);
  EXPECT_EQ(j["transport"], "sse");
  EXPECT_EQ(j["uiLanguage"], "zh");
  EXPECT_FALSE(j.contains("draftIdentity"));
  EXPECT_FALSE(r.header("Set-Cookie"));

  // Cloudflare's quick tunnels do not carry server-sent events, so a page loaded through one is
  // told to poll.
  server_->add_origin("https://quiet-river.trycloudflare.com");
  EXPECT_EQ(json_of(get("/api/auth", {{"Host", "quiet-river.trycloudflare.com"}}))["transport"], "poll");
}

TEST_F(AuthRoutesTest, LoginSessionCookieAndCsrfThroughThePipeline) {
  // One wrong password takes the allowance from 5 to 4. The status is 403, while a request without
  // a session gets 401.
  const Response wrong = login("nope");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(error_of(wrong), "账号或密码不正确");
  EXPECT_EQ(json_of(wrong)["loginStatus"]["attemptsRemaining"], 4);

  const Response ok = login("correct horse", {{"User-Agent", "Test browser"}}, R"(, "remember": true)");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string csrf = json_of(ok)["csrf"];
  const std::string set = ok.header("Set-Cookie").value_or("");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(set.rfind(auth_->cookie_name() + "=", 0), 0u);
  // 604800 seconds is 7 * 24 * 3600, seven days. This request came over plain HTTP, so Secure must
  // be absent, or the browser might not send the cookie back.
  EXPECT_NE(set.find("; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800"), std::string::npos) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos);
  const std::string cookie = cookie_pair(ok);

  // The bootstrap now knows the session and refreshes the cookie.
  const Response boot = get("/api/auth", {{"Cookie", cookie}});
  const Json j = json_of(boot);
  EXPECT_EQ(j["authenticated"], true);
  EXPECT_EQ(j["csrf"], csrf);
  EXPECT_EQ(j["draftIdentity"], auth_->draft_identity());
  EXPECT_EQ(j["enabledClients"], Json::array({"codex"}));
  // The zero byte separates the two parts. It is built with a count because appending the literal
  // "\0" would add nothing. A new session has a new token and so gets another identity.
  EXPECT_EQ(j["listCacheIdentity"], sha256_hex(server_->instance_id() + std::string(1, '\0') + csrf));
  EXPECT_TRUE(j["computer"]["name"].is_string());
  EXPECT_EQ(j["computer"]["platform"], "Linux");
  EXPECT_EQ(cookie_pair(boot), cookie);

  EXPECT_EQ(get("/api/private", {{"Cookie", cookie}}).status, 200);

  // Writes need the session's CSRF token.
  const Headers refused[] = {{{"Cookie", cookie}}, {{"Cookie", cookie}, {"X-CSRF-Token", csrf + "x"}}};
  // One request has no token and the other has one character too many. The session is valid in
  // both, so the answer is 403 and not 401.
  for (const auto& headers : refused) {
    const Response r = post_json("/api/write", "{}", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error_of(r), "登录验证已失效，请刷新页面");
  }
  EXPECT_EQ(post_json("/api/write", "{}", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}).status, 200);

  const Response out = post_json("/api/logout", "{}", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(json_of(out), Json({{"ok", true}}));
  // An empty value with Max-Age=0 makes the browser delete the cookie. The request after it sends
  // the old cookie again, to show that the session is gone on the server too.
  EXPECT_NE(out.header("Set-Cookie").value_or("").find(auth_->cookie_name() + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"),
            std::string::npos);
  const Response after = get("/api/private", {{"Cookie", cookie}});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(json_of(after), (Json{{"error", "请登录"}, {"code", "unauthenticated"}}));
}

TEST_F(AuthRoutesTest, LoginReplacesThePreviousSessionAndBrowserCookiesHaveNoMaxAge) {
  const std::string first = cookie_pair(login("correct horse"));
  // Sending the first cookie along with the new login is what ends the first session. Without
  // Max-Age the browser keeps the second cookie only for its own session.
  const Response second = login("correct horse", {{"Cookie", first}}, R"(, "remember": false)");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.header("Set-Cookie").value_or("").find("Max-Age"), std::string::npos);
  EXPECT_EQ(get("/api/private", {{"Cookie", first}}).status, 401);
  EXPECT_EQ(get("/api/private", {{"Cookie", cookie_pair(second)}}).status, 200);
}

TEST_F(AuthRoutesTest, MalformedLoginBodies) {
  const std::pair<std::string, const char*> cases[] = {
      {R"({"username": "admin"})", "账号或密码格式不正确"},
      {R"({"username": 1, "password": "x"})", "账号或密码格式不正确"},
      {R"({"username": ")" + std::string(201, 'a') + R"(", "password": "x"})", "账号或密码格式不正确"},
      {R"({"username": "admin", "password": ")" + std::string(1001, 'a') + "\"}", "账号或密码格式不正确"},
      {R"({"username": "admin", "password": "x", "remember": "yes"})", "记住密码选项格式不正确"},
      {"[]", "请求内容必须为对象"},
  };
  // Malformed input gets 400, unlike the 403 of a wrong password, and each kind of mistake has its
  // own message.
  for (const auto& [body, message] : cases) {
    const Response r = post_json("/api/login", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(error_of(r), message) << body;
  }
  EXPECT_EQ(auth_->login_status("127.0.0.1")["attemptsRemaining"], 5);  // none of them counted
}

TEST_F(AuthRoutesTest, BlockedAddressKeepsOnlyTheBootstrapAndTheLoginRefusal) {
  // Logs in first so that there is a session for the block to drop.
  const std::string cookie = cookie_pair(login("correct horse"));
  // Four failures leave one attempt of five. The fifth is still a 403, so only the message and
  // loginStatus show that the address is now blocked.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(error_of(login("wrong")), "账号或密码不正确");
  const Response fifth = login("wrong");
  EXPECT_EQ(fifth.status, 403);
  EXPECT_EQ(error_of(fifth), auth::kBlockedMessage);
  EXPECT_EQ(json_of(fifth)["loginStatus"], (Json{{"attemptsRemaining", 0}, {"attemptLimit", 5}, {"blocked", true}}));

  const Response boot = get("/api/auth", {{"Cookie", cookie}});
  EXPECT_EQ(boot.status, 200);
  EXPECT_EQ(json_of(boot)["authenticated"], false);  // the address's sessions were dropped
  EXPECT_EQ(json_of(boot)["loginStatus"]["blocked"], true);
  // The second path has no route, yet it gets 403 and not 404: the block is applied before the
  // route lookup.
  for (const char* path : {"/api/private", "/api/anything"}) {
    const Response r = get(path, {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error_of(r), "此 IP 已被访问规则禁止");
  }
  EXPECT_EQ(error_of(login("correct horse")), auth::kBlockedMessage);
}

TEST_F(AuthRoutesTest, CookieRefreshedForABlockedAddressKeepsItsAge) {
  const Response ok = login("correct horse", {}, R"(, "remember": true)");
  ASSERT_EQ(ok.status, 200);
  auth_->manage(Json{{"action", "save"}, {"policy", {{"blocklist", {"203.0.113.9"}}}}});
  // The same cookie presented through the tunnel from the blocked address.
  const Response boot = get("/api/auth", {{"Host", "tunnel.example"}, {"X-Forwarded-For", "203.0.113.9"},
                                          {"Cookie", cookie_pair(ok)}});
  ASSERT_EQ(boot.status, 200);
  EXPECT_EQ(json_of(boot)["loginStatus"]["blocked"], true);
  EXPECT_EQ(cookie_pair(boot), cookie_pair(ok));
  // The remembered age must survive the refresh. Without Max-Age the browser would turn the cookie
  // into one that ends with its session.
  EXPECT_NE(boot.header("Set-Cookie").value_or("").find("; Max-Age=604800"), std::string::npos)
      << boot.header("Set-Cookie").value_or("");
}

TEST_F(AuthRoutesTest, TunnelRequestsAreAttributedToTheForwardedClient) {
  const std::string body = R"({"username": "admin", "password": "correct horse"})";
  // Built by hand because the tunnel's Host, Origin and forwarded address all have to be set.
  const Response ok = exchange(request("POST", "/api/login",
                                       {{"Host", "tunnel.example"},
                                        {"Origin", "https://tunnel.example"},
                                        {"X-Forwarded-For", "203.0.113.50"},
                                        {"Content-Type", "application/json"},
                                        {"Content-Length", std::to_string(body.size())}},
                                       body));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.header("Set-Cookie").value_or("").find("; Secure"), std::string::npos);
  // Held to the end of the test, because session below is a reference into the map that the lock
  // guards.
  std::lock_guard lock(auth_->lock());
  ASSERT_EQ(auth_->sessions().size(), 1u);
  const auto& session = auth_->sessions().begin()->second;
  // The forwarded address becomes the client's ip, while peer keeps the address of the actual
  // connection.
  EXPECT_EQ(session.ip, "203.0.113.50");
  EXPECT_EQ(session.peer, "127.0.0.1");
  EXPECT_EQ(session.source, "forwarded");
}

}  // namespace
}  // namespace pelorin::api::testing
