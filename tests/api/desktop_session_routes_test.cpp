// The desktop-session routes over real sockets, with a scripted adapter behind a real manager:
// path and method rules, the bodies the routes build, the status of refusals, the passwordless
// refusals of full access, and a bound workspace.
#include "api/desktop_session_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../clients/manager/scripted_adapter.hpp"
#include "app/service/service.hpp"
#include "clients/manager/desktop_sessions.hpp"
#include "core/json_file.hpp"
#include "gateway_fixture.hpp"

namespace pelorin::api::testing {
namespace {

using clients::testing::ScriptedAdapter;

// Sends real HTTP requests through the desktop-session routes into a real manager, whose adapter
// answers from callbacks set with `on` and records what reached it. Tests therefore check both the
// response and the recorded calls, above all that a refused request never got as far as the
// adapter. Each test calls start_gateway itself, with or without a manager and with or without a
// password. The routes and the tests share targets_, so a test can still change it while the
// gateway runs.
constexpr const char* kRequest = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr const char* kToken = "tok-live";
// add_routes registers this token together with kToken, and post_in sends it with each write.
constexpr const char* kCsrf = "csrf-1";

// The fixture's own start_gateway replaces the usual set-up. add_routes hands targets_ and
// passwordless_ to the routes, so both are set before start().
class DesktopSessionRoutesTest : public GatewayTest {
 protected:
  // Left empty so that nothing starts before the test has chosen its options.
  void SetUp() override {}
  void TearDown() override {
    // The server stops first, so no request is still using the manager or the chats when they
    // close. The null checks cover a gateway started without a manager.
    stop();
    if (targets_ && targets_->sessions) targets_->sessions->close();
    if (targets_ && targets_->chats) targets_->chats->close();
  }

  // A gateway whose manager has the scripted Claude adapter (or no manager at all).
  void start_gateway(bool with_manager, bool passwordless = false) {
    passwordless_ = passwordless;
    // Created even without a manager. Its sessions pointer then stays null, and the routes answer
    // 503.
    targets_ = std::make_shared<DesktopSessionTargets>();
    if (with_manager) {
      std::filesystem::create_directories(data_ / "desktop-sessions");
      // Written before the manager is built. Only claude is switched on, and several tests rely on
      // deepseek being off.
      write_json(data_ / "desktop-sessions" / "settings.json", Json{{"enabled", {{"claude", true}}}});
      std::filesystem::create_directories(data_ / "project");
      // The five bytes are the size the workspace test expects. The temporary stream closes at the
      // end of the statement, so the content is on disk before anything reads it.
      std::ofstream(data_ / "project" / "notes.md") << "notes";
      adapter_ = std::make_shared<ScriptedAdapter>(data_ / "desktop-sessions" / "claude");
      const std::string project = (data_ / "project").string();
      // project is captured by value because the callback outlives this block. Both chats name the
      // same local folder and differ only in host, which lets the workspace test show that the
      // host decides.
      adapter_->on("list", [project](const std::string&, const Json&) {
        return Json{{"sessions", Json::array({{{"id", "chat-1"}, {"cwd", project}},
                                              {{"id", "ssh-chat"}, {"cwd", project}, {"host", "build-box"}}})}};
      });
      // Only bypass-chat reports full access. The passwordless test uses it for a resume whose
      // body names no mode.
      adapter_->on("detail", [](const std::string& sid, const Json&) {
        return Json{{"session", {{"id", sid}, {"permissionMode", sid == "bypass-chat" ? "bypassPermissions" : "default"}}}};
      });
      clients::DesktopSessionsOptions options;
      options.data_dir = data_.path();
      options.adapters = {{"claude", adapter_}};
      targets_->sessions = std::make_shared<clients::DesktopSessions>(options);
      app::VantryOptions chat_options;
      // Kept inside the temporary directory so that the tests do not touch the user's own data.
      chat_options.codex_home = data_ / "codex";
      chat_options.data_dir = data_.path();
      chat_options.maintenance_thread = false;
      // Opens nothing and reports failure, so a test run cannot start a browser.
      chat_options.open_url = [](const std::string&) { return false; };
      targets_->chats = app::Vantry::create(std::move(chat_options));
    }
    start();
  }

  void add_routes(RouteTable& routes) override {
    auth_ = std::make_shared<FakeAuth>();
    auth_->add(kToken, kCsrf, std::nullopt);
    server_->set_authenticator(auth_);
    add_desktop_session_routes(routes, targets_, passwordless_);
  }

  Headers login() const { return {{"Cookie", std::string(FakeAuth::kCookie) + "=" + kToken}}; }
  Response get_in(const std::string& target) { return get(target, login()); }
  // GET requests go out with the cookie alone, while writes add the CSRF header too.
  Response post_in(const std::string& target, const Json& body) {
    Headers headers = login();
    headers.push_back({"X-CSRF-Token", kCsrf});
    return post_json(target, body.dump(), headers);
  }

  TempDir data_;
  bool passwordless_ = false;
  std::shared_ptr<DesktopSessionTargets> targets_;
  std::shared_ptr<FakeAuth> auth_;
  std::shared_ptr<ScriptedAdapter> adapter_;
};

TEST_F(DesktopSessionRoutesTest, WithoutAManagerEveryRouteIsUnavailable) {
  start_gateway(false);
  // deepseek is included because a missing manager must win over a provider that is off: the
  // answer is 503 here, but 400 once a manager exists.
  for (const char* path : {"/api/desktop-sessions/claude/list", "/api/desktop-sessions/deepseek/workspace?sessionId=x"}) {
    const Response r = get_in(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(error_of(r), "桌面会话接入不可用") << path;
  }
}

TEST_F(DesktopSessionRoutesTest, NotificationChoicesNeedTheWorkerAndAnEnabledProvider) {
  start_gateway(true);
  const std::string path = "/api/desktop-sessions/claude/notifications?sessionId=chat-1";
  // A manager alone is not enough. Until notification_policy is set, the route still answers 503.
  Response r = get_in(path);
  EXPECT_EQ((std::pair{r.status, error_of(r)}), (std::pair{503, std::string("桌面会话接入不可用")}));

  std::vector<Json> asked;
  // Set after the gateway has started, which works because the routes hold the same targets_
  // object. The callback keeps a reference to asked, so asked must outlive the last request.
  targets_->notification_policy = [&asked](const std::string& provider, const std::string& chat, const Json& value) {
    asked.push_back({provider, chat, value});
    return Json{{"watching", true}};
  };
  ASSERT_EQ(get_in(path).status, 200);
  r = post_in(path, {{"requests", "on"}, {"completion", "off"}});
  EXPECT_EQ((std::pair{r.status, json_of(r)}), (std::pair{200, Json{{"watching", true}}}));
  r = get_in("/api/desktop-sessions/deepseek/notifications?sessionId=chat-1");
  EXPECT_EQ((std::pair{r.status, error_of(r)}), (std::pair{400, std::string("此应用已关闭，请在应用管理中开启")}));
  // A read reaches the callback with null and a write with its body. The deepseek request was
  // refused earlier, so there are two entries and not three.
  EXPECT_EQ(Json(asked), (Json{{"claude", "chat-1", nullptr}, {"claude", "chat-1", {{"requests", "on"}, {"completion", "off"}}}}));
}

TEST_F(DesktopSessionRoutesTest, PathsMethodsAndBodies) {
  start_gateway(true);
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string error;
  };
  // deepseek/send asked with GET gives 404 although deepseek is off, so the path and method are
  // judged before the provider; deepseek/list passes that step and gets 400. The cursor has 16385
  // characters, one more than 16 * 1024. A client may not supply resolvedImages itself.
  const std::vector<Case> cases = {
      {"GET", "/api/desktop-sessions/claude/list/extra", nullptr, 404, "接口不存在"},
      {"GET", "/api/desktop-sessions/deepseek/send", nullptr, 404, "接口不存在"},
      {"POST", "/api/desktop-sessions/claude/detail", Json::object(), 404, "接口不存在"},
      {"POST", "/api/desktop-sessions/claude/send",
       {{"sessionId", "chat-1"}, {"id", kRequest}, {"text", "hi"}, {"resolvedImages", Json::array()}}, 400, "附件格式无效"},
      {"GET", "/api/desktop-sessions/claude/detail?sessionId=chat-1&historyBefore=" + std::string(16385, 'a'), nullptr,
       400, "历史游标过长"},
      {"GET", "/api/desktop-sessions/deepseek/list", nullptr, 400, "此应用已关闭，请在应用管理中开启"},
      {"GET", "/api/desktop-sessions/claude/projects/browse", nullptr, 405, "请通过目录选择器浏览"},
      {"GET", "/api/desktop-sessions/claude/uploads", nullptr, 405, "请求方式无效"},
  };
  for (const Case& c : cases) {
    const Response r = c.method == "GET" ? get_in(c.path) : post_in(c.path, c.body);
    // The path is cut to 60 characters so that the oversized cursor does not flood a failure
    // message.
    EXPECT_EQ(r.status, c.status) << c.path.substr(0, 60) << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.path.substr(0, 60);
  }

  // The limit is clamped, not refused: 500 becomes 100, 0 becomes 1, and a missing one becomes 40.
  // The check reads the body the adapter received, since the response does not show the limit.
  for (const auto& [asked, served] : std::vector<std::pair<std::string, int>>{{"500", 100}, {"0", 1}, {"", 40}}) {
    const std::string query = asked.empty() ? "" : "&historyLimit=" + asked;
    ASSERT_EQ(get_in("/api/desktop-sessions/claude/detail?sessionId=chat-1" + query).status, 200);
    EXPECT_EQ(adapter_->calls("detail").back().body["historyLimit"], served) << asked;
  }
}

TEST_F(DesktopSessionRoutesTest, WritesAnswerTheirOutcomeAndAnUnknownOneCanBeIgnored) {
  start_gateway(true);
  // The adapter cannot say whether the message arrived. The route reports that as status "unknown"
  // with a 200, not as an error.
  adapter_->on("send", [](const std::string&, const Json&) -> Json { throw clients::VantryUnavailable("桌面未确认"); });
  const Json send = {{"sessionId", "chat-1"}, {"id", kRequest}, {"text", "hi"}};
  const Response first = post_in("/api/desktop-sessions/claude/send", send);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(json_of(first), (Json{{"status", "unknown"}, {"id", kRequest}, {"message", "桌面未确认"}}));
  // sessionId is taken out of the body and passed to the adapter as its own argument.
  EXPECT_EQ(adapter_->calls("send").at(0).sid, "chat-1");
  EXPECT_FALSE(adapter_->calls("send").at(0).body.contains("sessionId"));

  const Response ignored = post_in("/api/desktop-sessions/claude/ignore", {{"sessionId", "chat-1"}, {"id", kRequest}});
  ASSERT_EQ(ignored.status, 200) << ignored.body;
  EXPECT_EQ(json_of(ignored)["status"], "ignored");
  // The same request id again returns the recorded outcome instead of sending. The adapter's count
  // stays at 1, so a retry cannot post the message twice.
  EXPECT_EQ(json_of(post_in("/api/desktop-sessions/claude/send", send))["status"], "ignored");
  EXPECT_EQ(adapter_->calls("send").size(), 1u);
}

TEST_F(DesktopSessionRoutesTest, PasswordlessGatewayRefusesFullAccess) {
  start_gateway(true, true);
  // Even a confirmed change is refused while the gateway has no password.
  const Response to_bypass = post_in("/api/desktop-sessions/claude/access",
                                     {{"sessionId", "chat-1"}, {"id", kRequest}, {"mode", "bypassPermissions"}, {"confirmed", true}});
  EXPECT_EQ(to_bypass.status, 403);
  EXPECT_EQ(error_of(to_bypass), "请启用密码保护后再使用完全访问权限");
  // Nothing in this body asks for full access. The refusal has to come from the chat's own
  // permission mode, which the scripted detail reports.
  const Response resume = post_in("/api/desktop-sessions/claude/resume", {{"sessionId", "bypass-chat"}, {"id", kRequest}});
  EXPECT_EQ(resume.status, 403);
  // The refusals must come before the adapter is asked to act. A 403 sent after the change would
  // be too late.
  EXPECT_TRUE(adapter_->calls("access").empty());
  EXPECT_TRUE(adapter_->calls("resume").empty());
  // Another chat resumes as usual.
  EXPECT_EQ(post_in("/api/desktop-sessions/claude/resume", {{"sessionId", "chat-1"}, {"id", kRequest}}).status, 200);
  EXPECT_EQ(error_of(get_in("/api/desktop-sessions/claude/terminal?sessionId=chat-1")), "终端需要启用网关密码保护");
}

TEST_F(DesktopSessionRoutesTest, WorkspaceOfALocalChatOnly) {
  start_gateway(true);
  const Response listing = get_in("/api/desktop-sessions/claude/workspace?sessionId=chat-1");
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(json_of(listing)["entries"][0]["name"], "notes.md");
  const Response info = get_in("/api/desktop-sessions/claude/workspace/info?sessionId=chat-1&path=notes.md");
  EXPECT_EQ(json_of(info)["size"], 5);
  // The folder exists on this computer, but the chat runs on build-box. Serving it would show
  // local files as if they were the remote ones.
  const Response remote = get_in("/api/desktop-sessions/claude/workspace?sessionId=ssh-chat");
  EXPECT_EQ(remote.status, 400);
  EXPECT_EQ(error_of(remote), "此主机的工作区暂不可用");
}

TEST_F(DesktopSessionRoutesTest, ProjectRoutesTakeExactBodiesAndAnswerTheManager) {
  start_gateway(true);
  // Must come before the project list is read, because the environment key used below is taken
  // from that list.
  adapter_->set_environments(Json::array({{{"surface", "cli"}, {"host", "local"}, {"hostLabel", "此电脑"},
                                           {"scope", "default:/c|acct"}, {"createRequiresMessage", true}}}));
  const Json projects = json_of(get_in("/api/desktop-sessions/claude/projects"));
  const std::string env = projects["environments"][0]["key"];
  const std::string folder = (data_ / "project").string();
  // Each body is wrong by one member: browse lacks identity, register has one too many, and trust
  // lacks confirmed. Unknown and missing members are refused alike, and a null value does not
  // count as missing.
  for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
           {"browse", {{"environment", env}, {"path", folder}, {"hidden", false}, {"name", nullptr}}},
           {"register", {{"environment", env}, {"path", folder}, {"createDirectory", false}, {"extra", 1}}},
           {"trust", {{"projectKey", "k"}}}}) {
    const Response r = post_in("/api/desktop-sessions/claude/projects/" + path, body);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(error_of(r), "项目目录请求无效") << path;
  }
  const Response listing = post_in("/api/desktop-sessions/claude/projects/browse",
                                   {{"environment", env}, {"path", folder}, {"hidden", false}, {"name", nullptr},
                                    {"identity", nullptr}});
  ASSERT_EQ(listing.status, 200) << listing.body;
  // The listing answers with the resolved path, which differs from folder when the temporary
  // directory is reached through a symbolic link.
  EXPECT_EQ(json_of(listing)["path"], std::filesystem::canonical(folder).string());
  const Response saved = post_in("/api/desktop-sessions/claude/projects/register",
                                 {{"environment", env}, {"path", folder}, {"createDirectory", false}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json_of(saved)["project"]["name"], "project");
  // An environment key that no longer matches gets its own message, so the user knows to choose
  // the project again.
  const Response stale = post_in("/api/desktop-sessions/claude/projects/register",
                                 {{"environment", "cli|local|gone"}, {"path", folder}, {"createDirectory", false}});
  EXPECT_EQ(error_of(stale), "运行环境或账号已变化，请重新选择项目");
  // Trusting needs the key that registering returned, so the order of these two requests matters.
  const Response trust = post_in("/api/desktop-sessions/claude/projects/trust",
                                 {{"projectKey", json_of(saved)["project"]["key"]}, {"confirmed", true}});
  ASSERT_EQ(trust.status, 200) << trust.body;
  EXPECT_EQ(adapter_->calls("project-trust").size(), 1u);
}

TEST_F(DesktopSessionRoutesTest, HistoryImagesOfAChatAreServedPrivately) {
  start_gateway(true);
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
  // Replaces the detail answer set in start_gateway. The attachment carries only a native
  // reference, which the manager turns into the desktopId read below.
  adapter_->on("detail", [](const std::string& sid, const Json&) {
    const Json image = {{"type", "image"}, {"_nativeImage", {{"event", "e1"}, {"part", 0}}}};
    return Json{{"session", {{"id", sid}}},
                {"messages", Json::array({{{"id", "m1"}, {"role", "user"}, {"attachments", Json::array({image})}}})}};
  });
  adapter_->on("image", [png](const std::string&, const Json&) { return Json{{"mediaType", "image/png"}, {"data", png}}; });
  // The detail has to be requested first, as the image's id comes from its answer.
  const Json detail = json_of(get_in("/api/desktop-sessions/claude/detail?sessionId=chat-1"));
  const std::string id = detail["messages"][0]["attachments"][0]["desktopId"];
  const std::string path = "/api/desktop-sessions/claude/images/" + id;

  const Response image = get_in(path + "?sessionId=chat-1");
  ASSERT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(image.header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(image.header("Cache-Control").value_or(""), "private, no-store");
  // A PNG file starts with one non-text byte followed by these three letters, so this shows that
  // the base64 data was decoded before it was served.
  EXPECT_EQ(image.body.substr(1, 3), "PNG");
  Headers again = login();
  again.push_back({"If-None-Match", image.header("ETag").value_or("")});
  // Sending the ETag back gives 304, so the browser can reuse a copy it still holds.
  EXPECT_EQ(get(path + "?sessionId=chat-1", again).status, 304);

  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // The id alone is not enough: with chat-2 it finds nothing. The 64 letters Z are not accepted as
  // an image id and get the answer of an unknown route.
  for (const Case& c : std::vector<Case>{
           {"POST", path + "?sessionId=chat-1", 405, "请求方式无效"},
           {"GET", path + "?sessionId=chat-2", 404, "找不到这个会话"},  // another chat's image
           {"GET", "/api/desktop-sessions/claude/images/" + std::string(64, 'Z') + "?sessionId=chat-1", 404, "接口不存在"},
           {"GET", "/api/desktop-sessions/deepseek/images/" + id + "?sessionId=chat-1", 400,
            "此应用已关闭，请在应用管理中开启"}}) {
    const Response r = c.method == "GET" ? get_in(c.path) : post_in(c.path, Json::object());
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(error_of(r), c.error) << c.path;
  }
}

}  // namespace
}  // namespace pelorin::api::testing
