// The request pipeline over real sockets: request checks, health check, login check and CSRF,
// the JSON body reader, and the failure mapping.
#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "gateway_fixture.hpp"

namespace pelorin::api::testing {
namespace {

// Sends requests over real sockets and checks which stage of the pipeline answers each one. The
// stages seen here are the health check, the Host, Origin and fetch checks, open routes, public
// routes, the IP rule, and the login and CSRF checks before the remaining routes. Status and
// message together identify the stage, so a 401 often means that a request passed all earlier
// checks and found no open route. Most tests run a table of cases, each on its own connection,
// because error answers close it.
constexpr const char* kHostRefused = "此访问地址未在网关配置中允许";
// One message covers both a wrong Origin and a refused Sec-Fetch combination, so the case name has
// to tell which was meant.
constexpr const char* kCrossSite = "不允许跨站请求";
constexpr const char* kLocalOff = "本机网页访问已关闭";

using RequestChecks = GatewayTest;

// An empty error means that /t/echo answered. The paths expected to give 401 have no route here,
// so reaching the login check proves that the request checks let them through.
TEST_F(RequestChecks, Table) {
  const std::string o = origin();
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    bool add_host;
    int status;
    std::string error;
  };
  // What a browser sends for a script element on another site; it is accepted for two renderer
  // files and refused for other scripts.
  const Headers xsite_script = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "script"}};
  // What a browser sends when a link on another site is followed; it is accepted for the home page
  // and refused for other paths.
  const Headers xsite_nav = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                             {"Sec-Fetch-Dest", "document"}};
  // Two Host or Origin headers are refused even when both are right. The port belongs to the Host
  // comparison, letter case does not. A write needs an Origin while a read may omit it, and an
  // https host accepts only its https Origin. The opaque Origin "null" passes only together with a
  // script request for a renderer file.
  const std::vector<Case> cases = {
      {"no Host", "GET", "/t/echo", {}, false, 403, kHostRefused},
      {"two Host headers", "GET", "/t/echo", {{"Host", host()}, {"Host", host()}}, false, 403, kHostRefused},
      {"Host not allowed", "GET", "/t/echo", {{"Host", "evil.example:1"}}, false, 403, kHostRefused},
      {"allowed host, other port", "GET", "/t/echo", {{"Host", "127.0.0.1:1"}}, false, 403, kHostRefused},
      {"Host compared case-insensitively", "GET", "/t/echo", {{"Host", "LOCALHOST:" + std::to_string(port_)}}, false,
       200, ""},
      {"GET without Origin", "GET", "/t/echo", {}, true, 200, ""},
      {"GET with own Origin", "GET", "/t/echo", {{"Origin", o}}, true, 200, ""},
      {"foreign Origin", "GET", "/t/echo", {{"Origin", "http://evil.example"}}, true, 403, kCrossSite},
      {"two Origins", "GET", "/t/echo", {{"Origin", o}, {"Origin", o}}, true, 403, kCrossSite},
      {"POST without Origin", "POST", "/t/echo", {{"Content-Length", "0"}}, true, 403, kCrossSite},
      {"POST with own Origin", "POST", "/t/echo", {{"Origin", o}, {"Content-Length", "0"}}, true, 200, ""},
      {"https host wants https Origin", "GET", "/t/echo",
       {{"Host", "tunnel.example"}, {"Origin", "https://tunnel.example"}}, false, 200, ""},
      {"https host refuses http Origin", "GET", "/t/echo",
       {{"Host", "tunnel.example"}, {"Origin", "http://tunnel.example"}}, false, 403, kCrossSite},
      {"cross-site fetch", "GET", "/t/echo", {{"Sec-Fetch-Site", "cross-site"}}, true, 403, kCrossSite},
      {"same-site fetch", "GET", "/t/echo", {{"Sec-Fetch-Site", "same-site"}}, true, 200, ""},
      {"cross-site navigation home", "GET", "/", xsite_nav, true, 401, "请登录"},
      {"cross-site navigation elsewhere", "GET", "/t/echo", xsite_nav, true, 403, kCrossSite},
      {"cross-site frame of home", "GET", "/",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, true, 403,
       kCrossSite},
      {"cross-site renderer script", "GET", "/mermaid-render-frame.js", xsite_script, true, 401, "请登录"},
      {"cross-site diagram library", "GET", "/vendor/mermaid/mermaid.min.js", xsite_script, true, 401, "请登录"},
      {"cross-site other script", "GET", "/app.js", xsite_script, true, 403, kCrossSite},
      {"renderer script from the sandboxed frame", "GET", "/mermaid-render-frame.js",
       {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "script"}}, true, 401, "请登录"},
      {"other script from an opaque origin", "GET", "/app.js",
       {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "script"}}, true, 403, kCrossSite},
      {"opaque origin, renderer path, not a script", "GET", "/mermaid-render-frame.js", {{"Origin", "null"}}, true,
       403, kCrossSite},
      {"cross-site renderer script as a write", "POST", "/mermaid-render-frame.js",
       {{"Origin", o}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "script"}}, true, 403, kCrossSite},
  };
  for (const auto& c : cases) {
    // add_host matters only for a case without a Host header of its own; there, false sends none
    // at all.
    Response r = exchange(request(c.method, c.target, c.headers, "", c.add_host));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.name;
    // Refusals end the connection, so nothing sent after a refused request is processed.
    if (c.status >= 400) {
      EXPECT_EQ(r.header("Connection"), "close") << c.name;
    }
  }
}

TEST_F(RequestChecks, LocalAccessOff) {
  // The first server must be stopped before start() runs again: assigning to a thread that is
  // still joinable ends the program.
  stop();
  ListenerOptions options;
  options.local_access = false;
  start(options);
  // Read after the restart, since the new listener has a port of its own.
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
    std::string error;
  };
  // All these connections arrive over loopback, so the decision rests on the Host header. A host
  // registered as https still gets through, while the plain-http ones do not, even the one that is
  // not a loopback name.
  const Case cases[] = {
      {"127.0.0.1:" + port, 403, kLocalOff},
      {"localhost:" + port, 403, kLocalOff},
      {"192.0.2.7:" + port, 403, kLocalOff},  // a plain-http host arriving on loopback
      {"tunnel.example", 200, ""},            // tunnel traffic: loopback with an https host
  };
  for (const auto& c : cases) {
    Response r = exchange(request("GET", "/t/echo", {{"Host", c.host}}));
    EXPECT_EQ(r.status, c.status) << c.host;
    EXPECT_EQ(error_of(r), c.error) << c.host;
  }
}

TEST_F(RequestChecks, HostSetsFollowOriginChangesAtRunTime) {
  EXPECT_EQ(get("/t/echo", {{"Host", "new.example"}}).status, 403);
  // The server is already running: these changes must apply to the next request without a restart.
  server_->add_origin("https://new.example");
  server_->add_origin("http://new.example");
  // While both origins exist the host counts as https, so the https Origin is the one that
  // matches.
  EXPECT_EQ(get("/t/echo", {{"Host", "new.example"}, {"Origin", "https://new.example"}}).status, 200);
  // One of two origins with the same host goes: the host stays allowed, but is no longer secure.
  server_->remove_origin("https://new.example");
  EXPECT_EQ(get("/t/echo", {{"Host", "new.example"}, {"Origin", "http://new.example"}}).status, 200);
  // With its last origin gone, the host itself is no longer allowed.
  server_->remove_origin("http://new.example");
  EXPECT_EQ(get("/t/echo", {{"Host", "new.example"}}).status, 403);
  auto origins = server_->allowed_origins();
  EXPECT_TRUE(std::is_sorted(origins.begin(), origins.end()));
  // The four origins that start() registered; both temporary ones must be gone.
  EXPECT_EQ(origins.size(), 4u);
}

using HealthCheck = GatewayTest;

TEST_F(HealthCheck, AnswersOnlyPlainLocalStatusRequests) {
  Response ok = get("/api/health");
  ASSERT_EQ(ok.status, 200);
  // Compared as text, so the order of the keys and the absence of spaces are part of the check.
  EXPECT_EQ(ok.body, R"({"service":"vantry","instanceId":")" + server_->instance_id() + R"(","notifications":false})");
  EXPECT_EQ(server_->instance_id().size(), 32u);
  EXPECT_EQ(get("/api/health", {{"Host", "localhost:" + std::to_string(port_)}}).status, 200);

  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    bool add_host;
    int status;
    std::string error;
  };
  const std::string local = "仅允许本机状态检查";
  // The health path has its own refusal message, which shows that it is judged before the general
  // request checks: a doubled Host gives this message and not the one about hosts. Even an allowed
  // public host is refused, as only local names with the listener's own port count.
  const std::vector<Case> cases = {
      {"with Origin", "/api/health", {{"Origin", origin()}}, true, 403, local},
      {"cross-site", "/api/health", {{"Sec-Fetch-Site", "cross-site"}}, true, 403, local},
      {"two Hosts", "/api/health", {{"Host", host()}, {"Host", host()}}, false, 403, local},
      {"allowed but not local Host", "/api/health", {{"Host", "tunnel.example"}}, false, 403, local},
      {"other port", "/api/health", {{"Host", "127.0.0.1:1"}}, false, 403, local},
      // Any query makes it an ordinary request, which needs a login.
      {"query", "/api/health?x=1", {}, true, 401, "请登录"},
      {"empty query", "/api/health?", {}, true, 401, "请登录"},
  };
  for (const auto& c : cases) {
    Response r = exchange(request("GET", c.target, c.headers, "", c.add_host));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
  // The flag is read for each request, so the next answer shows the change.
  server_->set_notifications_attached(true);
  EXPECT_EQ(json_of(get("/api/health"))["notifications"], true);
}

// Adds logins to the shared fixture. The base SetUp() has to run first, because the authenticator
// is set on the server it creates.
class LoginCheck : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    auth_ = std::make_shared<FakeAuth>();
    // Each token has its own CSRF value, and the ages differ so that the cookie tests can tell a
    // fixed lifetime from none.
    auth_->add("tok-live", "csrf-1", 3600);
    auth_->add("tok-browser", "csrf-2", std::nullopt);
    auth_->add("tok-legacy", "csrf-3", 60);
    server_->set_authenticator(auth_);
  }
  static std::pair<std::string, std::string> cookie(const std::string& value) { return {"Cookie", value}; }
  std::shared_ptr<FakeAuth> auth_;
};

TEST_F(LoginCheck, SessionsCookiesAndCsrf) {
  const std::string own = std::string(FakeAuth::kCookie) + "=";
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    int status;
    std::string error;
  };
  const std::string o = origin();
  // The gateway's own cookie decides alone: if its token is dead, vantry_session is not tried. One
  // pair without "=" spoils the whole Cookie header, even after a good token. The wrong CSRF value
  // belongs to another live login, so a value must match its own session and not merely exist.
  const std::vector<Case> cases = {
      {"no cookie", "GET", {}, 401, "请登录"},
      {"unknown token", "GET", {cookie(own + "nope")}, 401, "请登录"},
      {"live token", "GET", {cookie("a=b; " + own + "tok-live")}, 200, ""},
      {"quoted value", "GET", {cookie(own + "\"tok-live\"")}, 200, ""},
      {"own cookie wins even when dead", "GET", {cookie(own + "dead; vantry_session=tok-legacy")}, 401, "请登录"},
      {"legacy cookie when live", "GET", {cookie("vantry_session=tok-legacy")}, 200, ""},
      {"malformed cookie header", "GET", {cookie(own + "tok-live; broken")}, 401, "请登录"},
      {"write without CSRF", "POST", {{"Origin", o}, cookie(own + "tok-live"), {"Content-Length", "0"}}, 403,
       "登录验证已失效，请刷新页面"},
      {"write with wrong CSRF", "POST",
       {{"Origin", o}, cookie(own + "tok-live"), {"X-CSRF-Token", "csrf-2"}, {"Content-Length", "0"}}, 403,
       "登录验证已失效，请刷新页面"},
      {"write with CSRF", "POST",
       {{"Origin", o}, cookie(own + "tok-live"), {"X-CSRF-Token", "csrf-1"}, {"Content-Length", "0"}}, 200, ""},
  };
  for (const auto& c : cases) {
    // The route accepts any method, so the CSRF check alone separates the GET cases from the POST
    // cases.
    Response r = exchange(request(c.method, "/t/private", c.headers));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(json_of(r)["code"], "unauthenticated") << c.name;
      EXPECT_EQ(r.header("Connection"), "close") << c.name;
    }
  }
  // The address comes from the socket, which is loopback for all these requests.
  EXPECT_EQ(auth_->last_client_ip, "127.0.0.1");
}

TEST_F(LoginCheck, AnswersUnderApiRefreshTheCookie) {
  const std::string own = std::string(FakeAuth::kCookie) + "=";
  Response r = get("/api/private", {cookie(own + "tok-live")});
  ASSERT_EQ(r.status, 200);
  // Max-Age repeats the session's age of 3600. Secure is missing because the request came in on a
  // plain-http host.
  EXPECT_EQ(r.header("Set-Cookie"), own + "tok-live; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600");
  // This session has no age, so Max-Age is left out and the browser drops the cookie when it
  // closes. The https host adds Secure.
  r = get("/api/private", {{"Host", "tunnel.example"}, cookie(own + "tok-browser")});
  EXPECT_EQ(r.header("Set-Cookie"), own + "tok-browser; Path=/; HttpOnly; SameSite=Strict; Secure");
  // Not under /api/: no refresh.
  EXPECT_FALSE(get("/t/private", {cookie(own + "tok-live")}).header("Set-Cookie"));
}

TEST_F(LoginCheck, BlockedIpIsRefusedExceptForLogin) {
  // Set while the server runs. The live token below is still refused, so a valid login does not
  // override the IP rule.
  auth_->blocked = true;
  const std::string own = std::string(FakeAuth::kCookie) + "=";
  Response r = get("/t/private", {cookie(own + "tok-live")});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "此 IP 已被访问规则禁止");
  // The login route is in the public phase, which a blocked address can still reach.
  EXPECT_EQ(post_json("/api/login", "{}").status, 200);
  // Routes before the IP policy still answer.
  EXPECT_EQ(get("/t/echo").status, 200);
}

using JsonBody = GatewayTest;

TEST_F(JsonBody, ReaderMessages) {
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    int status;
    std::string error;
  };
  // Builds the headers of one case; an empty argument leaves that header out, unlike a header with
  // an empty value.
  auto with = [&](const std::string& type, const std::string& length) {
    Headers h = {{"Origin", origin()}};
    if (!type.empty()) h.emplace_back("Content-Type", type);
    if (!length.empty()) h.emplace_back("Content-Length", length);
    return h;
  };
  // The first case counts bytes and not characters: "é" takes two, which makes the length 10. The
  // limit of /t/json is 100, so 101 is refused by its length before the content matters. The NUL
  // cases pass an explicit size, as a plain literal would end at the NUL and hide the bytes after
  // it. Anything after the closing brace makes the body invalid, even a second object.
  const std::vector<Case> cases = {
      {"object", with("application/json; charset=utf-8", "10"), R"({"a":"é"})", 200, ""},
      {"chunked", {{"Origin", origin()}, {"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
       "2\r\n{}\r\n0\r\n\r\n", 400, "不支持分块请求体"},
      {"no content type", with("", "2"), "{}", 400, "需要 JSON 请求"},
      {"form", with("application/x-www-form-urlencoded", "2"), "{}", 400, "需要 JSON 请求"},
      {"no length", with("application/json", ""), "", 400, "请求长度无效"},
      {"signed length", with("application/json", "+2"), "{}", 400, "请求长度无效"},
      {"empty", with("application/json", "0"), "", 400, "请求过大或为空"},
      {"over the limit", with("application/json", "101"), std::string(101, ' '), 400, "请求过大或为空"},
      {"array", with("application/json", "2"), "[]", 400, "请求内容必须为对象"},
      {"not JSON", with("application/json", "3"), "{x}", 400, "请求内容不是有效的 JSON"},
      {"bad UTF-8", with("application/json", "8"), "{\"a\":\"\xff\"}", 400, "请求内容不是有效的 JSON"},
      {"NUL and more after the value", with("application/json", "10"), std::string("{}\0garbage", 10), 400,
       "请求内容不是有效的 JSON"},
      {"NUL right after the value", with("application/json", "3"), std::string("{}\0", 3), 400,
       "请求内容不是有效的 JSON"},
      {"bytes after the value", with("application/json", "4"), "{}{}", 400, "请求内容不是有效的 JSON"},
  };
  for (const auto& c : cases) {
    Response r = exchange(request("POST", "/t/json", c.headers, c.body));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
  EXPECT_EQ(json_of(post_json("/t/json", R"({"a":"é"})"))["a"], "é");
  // Counting the outer object this is 1002 levels deep. It goes to /t/json-deep because its 2008
  // bytes would exceed the limit of /t/json.
  std::string deep = R"({"a":)" + std::string(1001, '[') + std::string(1001, ']') + "}";
  EXPECT_EQ(error_of(post_json("/t/json-deep", deep)), "请求内容嵌套过深");
  // 901 levels are accepted, so the limit lies between this and the case above.
  std::string nested = R"({"a":)" + std::string(900, '[') + std::string(900, ']') + "}";
  EXPECT_EQ(post_json("/t/json-deep", nested).status, 200);
}

// One route throws a different exception for each path, so the table can check how each type
// becomes a status and a body.
class FailureMapping : public GatewayTest {
 protected:
  void add_routes(RouteTable& routes) override {
    GatewayTest::add_routes(routes);
    routes.add("GET", PathMatcher::prefix("/t/fail/"), [](Handler& h) -> bool {
      // "/t/fail/" has 8 characters, so the rest of the path names the failure.
      std::string_view kind = h.request().path().substr(8);
      if (kind == "invalid") throw InvalidInput("输入无效");
      // The field name does not appear in the answer, only the message.
      if (kind == "field") throw FieldError("port", "端口无效");
      if (kind == "refusal") throw Refusal("不允许");
      // The second argument is JSON text; the answer carries it as an object under loginStatus,
      // not as a quoted string.
      if (kind == "login") throw LoginRefused("登录失败", R"({"blocked":true})");
      // This text must not reach the client, which gets a fixed message for a missing session.
      if (kind == "missing") throw NotFound("任何文字");
      if (kind == "terminal") throw TerminalMissing("终端不存在");
      if (kind == "submission") throw SubmissionRefused("操作未发送");
      if (kind == "archive") throw ArchiveRefused("尚未发送归档请求", "busy");
      if (kind == "desktop") throw DesktopUnavailable("桌面不可用", "ipc");
      // The details of an unexpected exception stay out of the answer, which is a general 500
      // message.
      if (kind == "other") throw std::runtime_error("disk on fire");
      if (kind == "silent") return true;  // claims without answering
      // Any other kind is declined, so the request goes on to the login check and ends as 401.
      return false;
    }, {RoutePhase::open});
  }
};

TEST_F(FailureMapping, Table) {
  struct Case {
    std::string kind;
    int status;
    std::string body;
  };
  // Whole bodies are compared, so an extra key or a changed order fails too. Some types add a code
  // that a client can test without reading the message; "archive" also passes its second argument
  // on as the reason, while "desktop" keeps its own out.
  const std::vector<Case> cases = {
      {"invalid", 400, R"({"error":"输入无效"})"},
      {"field", 400, R"({"error":"端口无效"})"},
      {"refusal", 403, R"({"error":"不允许"})"},
      {"login", 403, R"({"error":"登录失败","loginStatus":{"blocked":true}})"},
      {"missing", 404, R"({"error":"找不到这个会话"})"},
      {"terminal", 404, R"({"error":"终端不存在","code":"terminal_missing"})"},
      {"submission", 400, R"({"error":"操作未发送","code":"send_not_submitted"})"},
      {"archive", 409, R"({"error":"尚未发送归档请求","code":"archive_rejected","reason":"busy"})"},
      {"desktop", 409, R"({"error":"桌面不可用","code":"desktop_unavailable"})"},
      {"other", 500, R"({"error":"网关操作失败，请查看本机日志"})"},
      {"silent", 500, R"({"error":"网关操作失败，请查看本机日志"})"},
      {"unclaimed", 401, R"({"error":"请登录","code":"unauthenticated"})"},
  };
  for (const auto& c : cases) {
    Response r = get("/t/fail/" + c.kind);
    EXPECT_EQ(r.status, c.status) << c.kind;
    EXPECT_EQ(r.body, c.body) << c.kind;
    // Holds for each row: after a failure the connection is not reused, whatever the status.
    EXPECT_EQ(r.header("Connection"), "close") << c.kind;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.kind;
  }
}

TEST_F(FailureMapping, UnclaimedPathsAfterLoginAreNotFound) {
  auto auth = std::make_shared<FakeAuth>();
  auth->add("t", "c", 10);
  // With a live login the same kind of unclaimed path gives 404 and not 401, so a client without a
  // login cannot tell which paths exist.
  server_->set_authenticator(auth);
  Response r = get("/t/nothing-here", {{"Cookie", std::string(FakeAuth::kCookie) + "=t"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"页面不存在"})");
}

}  // namespace
}  // namespace pelorin::api::testing
