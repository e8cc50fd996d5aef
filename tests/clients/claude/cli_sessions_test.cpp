// Owned Claude Code processes against the fake `claude`: resume, send, approvals, modes,
// catalog, and the refusals that must leave nothing started or sent.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "clients/claude/claude_adapter.hpp"
#include "clients/claude/cli_sessions.hpp"
#include "clients/claude/live_writers.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "fake_claude_harness.hpp"

namespace pelorin::claude {
namespace {

// The CLI's own id for the saved session. It appears in the child's command line, while calls to
// `cli` take the chat id from the listing.
constexpr const char* kSession = "3c1e8f20-7a4b-4d2e-b1c3-9e8d7f6a5b40";

// Polls because the child answers asynchronously. It checks at once and then every 25 ms, 200
// times, so it gives up after about 5 seconds and returns false for the caller to assert on.
template <class Predicate>
bool eventually(Predicate ready) {
  for (int i = 0; i < 200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Returns the message of the expected failure type, so one comparison checks both type and text.
// Another exception type escapes and fails the test, and a call that succeeds yields a text that
// matches no expected message. `Failure` comes first so that it can be named while `Call` is
// deduced.
template <class Failure, class Call>
std::string refusal(Call call) {
  try {
    call();
  } catch (const Failure& failure) {
    return failure.message();
  }
  return "<no refusal>";
}

// Tests save a transcript, take its chat id from the listing and drive `cli.call`. What reached
// the child is then read back from the fake, as started command lines and received messages.
// `fake` must stay declared before `cli`, which is built from it.
class ClaudeCliTest : public ::testing::Test {
 protected:
  // Takes the first row of the listing, which is the right one only while the fake holds a single
  // transcript. The spec is a copy, so adding the session id does not touch the caller's object.
  std::string saved(Json spec = Json::object()) {
    spec["session"] = kSession;
    fake.transcript(spec);
    return cli.listing()["sessions"][0]["id"];
  }
  // Lists afresh on each call, which is what lets `eventually` see a state change. An id that is
  // not listed gives null.
  Json row(const std::string& sid) {
    const Json listing = cli.listing();
    for (const auto& r : listing["sessions"]) {
      if (r["id"] == sid) return r;
    }
    return nullptr;
  }

  fakes::FakeClaude fake;
  ClaudeCli cli{fake.uploads(), fake.resolver()};
};

TEST_F(ClaudeCliTest, ResumeStartsTheExactCommandAndSendsAMessage) {
  // Mode and model are given only in the transcript; the resume body is empty. Both must still
  // turn up in the command line, or the chat would continue with other permissions or another
  // model.
  const std::string sid = saved({{"mode", "acceptEdits"}, {"model", "claude-opus-4-1"}});
  EXPECT_EQ(cli.call("resume", sid, Json::object())["status"], "ready");
  EXPECT_EQ(cli.call("resume", sid, Json::object())["status"], "ready");  // already live: nothing new

  const auto started = fake.sessions_started();
  ASSERT_EQ(started.size(), 1u);
  // Joining with an empty component adds a trailing slash, so the prefix check further down cannot
  // match a sibling such as `uploads2`.
  const std::string uploads = (fake.uploads() / "").string();
  Json expected = {"-p", "--resume", kSession, "--input-format", "stream-json", "--output-format", "stream-json",
                   "--verbose", "--replay-user-messages", "--setting-sources", "user,project,local",
                   "--permission-mode", "acceptEdits", "--permission-prompt-tool", "stdio",
                   "--permission-prompts", "host", "--allow-dangerously-skip-permissions", "--add-dir"};
  // Only the fixed part is compared item by item. The value of `--add-dir` is known just by its
  // prefix, so it and the model arguments after it are checked separately.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(started[0][i], expected[i]) << i;
  EXPECT_EQ(started[0][expected.size()].get<std::string>().rfind(uploads, 0), 0u);
  EXPECT_EQ(started[0][expected.size() + 1], "--model");
  EXPECT_EQ(started[0][expected.size() + 2], "claude-opus-4-1");
  EXPECT_EQ(fake.received("control_request")[0]["request"], Json::parse(R"({"subtype":"initialize","hooks":null})"));

  EXPECT_EQ(row(sid)["connectionState"], "ready");
  EXPECT_EQ(cli.call("send", sid, {{"text", "继续"}})["status"], "accepted");
  // `ready` was already the state before sending, so on its own it could be seen before the turn
  // starts. Requiring the received message as well rules that out.
  ASSERT_TRUE(eventually([&] { return row(sid)["connectionState"] == "ready" && !fake.received("user").empty(); }));
  EXPECT_EQ(fake.received("user")[0]["message"], Json::parse(R"({"role":"user","content":"继续"})"));
  const Json detail = cli.call("detail", sid, Json::object());
  EXPECT_EQ(detail["messages"].back()["text"], "收到：继续");
  EXPECT_TRUE(detail["capabilities"]["send"].get<bool>());
  EXPECT_FALSE(detail["capabilities"]["resume"].get<bool>());
}

TEST_F(ClaudeCliTest, ResumeAgainstALiveTerminalWriterStartsNothing) {
  const std::string sid = saved();
  // This test process plays the terminal that still writes the session.
  const std::string stat = read_file("/proc/self/stat");
  // The process name in this file stands in parentheses and may itself contain spaces or a `)`, so
  // the search is for the last one. Skipping two characters, the `)` and the space, leaves the
  // text at field 3.
  std::string rest = stat.substr(stat.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string value;
  // Twenty reads, fields 3 to 22, each overwriting `value`, so it ends as field 22, the process
  // start time. Paired with the pid it tells a live writer from a later process that got the same
  // number.
  for (int i = 3; i <= 22; ++i) fields >> value;
  std::filesystem::create_directories(fake.config() / "sessions");
  std::ofstream(fake.config() / "sessions" / (std::to_string(::getpid()) + ".json"))
      << Json({{"pid", ::getpid()}, {"sessionId", kSession}, {"procStart", value}, {"pidDomain", *pid_domain()}})
             .dump();
  EXPECT_EQ(refusal<clients::ResumePreflightBlocked>([&] { cli.call("resume", sid, Json::object()); }),
            kLiveWriterRunning);
  EXPECT_TRUE(fake.sessions_started().empty());

  // An entry that cannot be verified (no start time) refuses too; a dead writer does not.
  std::ofstream(fake.config() / "sessions" / (std::to_string(::getpid()) + ".json"))
      << Json({{"pid", ::getpid()}, {"sessionId", kSession}}).dump();
  EXPECT_EQ(refusal<clients::ResumePreflightBlocked>([&] { cli.call("resume", sid, Json::object()); }),
            kLiveWriterUnknown);
  // Once the entry is gone the same resume succeeds, so the two refusals left no lasting block on
  // the session.
  std::filesystem::remove(fake.config() / "sessions" / (std::to_string(::getpid()) + ".json"));
  EXPECT_EQ(cli.call("resume", sid, Json::object())["status"], "ready");
}

TEST_F(ClaudeCliTest, BypassPermissionsNeedsConfirmationToResumeAndToSwitch) {
  const std::string sid = saved({{"mode", "bypassPermissions"}});
  // The caller named no mode; it comes from the transcript. Confirmation is needed all the same,
  // so a plain resume cannot quietly bring back full access.
  EXPECT_EQ(refusal<clients::ResumePreflightBlocked>([&] { cli.call("resume", sid, Json::object()); }),
            "完全访问需要明确确认");
  EXPECT_TRUE(fake.sessions_started().empty());
  EXPECT_EQ(cli.call("resume", sid, {{"confirmed", true}})["status"], "ready");
  const Json argv = fake.sessions_started().at(0);
  // `dump()` without an indent writes no spaces, so the flag and its value can be matched as
  // neighbours in one piece of text.
  EXPECT_NE(argv.dump().find(R"("--permission-mode","bypassPermissions")"), std::string::npos);

  // Leaving full access needs no confirmation; only the way back into it does, even though this
  // process was started with it.
  EXPECT_EQ(cli.call("access", sid, {{"mode", "plan"}})["mode"], "plan");
  EXPECT_EQ(refusal<InvalidInput>([&] { cli.call("access", sid, {{"mode", "bypassPermissions"}}); }),
            "完全访问需要明确确认");
  EXPECT_EQ(refusal<InvalidInput>([&] { cli.call("access", sid, {{"mode", "yolo"}}); }),
            "请选择 Claude Code 提供的权限模式");
  EXPECT_EQ(cli.call("access", sid, {{"mode", "bypassPermissions"}, {"confirmed", true}})["status"], "accepted");
  // With no `mode` in the body the same call changes nothing and reports the current mode and the
  // options.
  const Json access = cli.call("access", sid, Json::object());
  EXPECT_EQ(access["mode"], "bypassPermissions");
  EXPECT_EQ(access["options"].size(), 6u);
}

TEST_F(ClaudeCliTest, ResumeRefusalsBeforeAnythingStarts) {
  const std::string unknown_mode = saved({{"mode", nullptr}});
  EXPECT_EQ(refusal<clients::ResumePreflightBlocked>([&] { cli.call("resume", unknown_mode, Json::object()); }),
            "无法确认原会话权限模式，请在电脑端继续");
  // The detail view gives the same text as a notice, so a user can learn why resume will fail
  // before trying it.
  EXPECT_EQ(cli.call("detail", unknown_mode, Json::object())["notice"], "无法确认原会话权限模式，请在电脑端继续");
  fake.script({{"auth", {{"loggedIn", false}}}});
  // The session still has its unknown mode, but now the account message appears: the login is
  // checked before the mode.
  EXPECT_EQ(refusal<clients::ResumePreflightBlocked>([&] { cli.call("resume", unknown_mode, Json::object()); }),
            "原 Claude Code 账号配置已变化或不可用");
  // The login is still refused here, yet the message is about the missing session, so the lookup
  // comes before the account check.
  EXPECT_EQ(refusal<clients::ResumePreflightBlocked>(
                [&] { cli.call("resume", "00000000-0000-4000-8000-000000000000", Json::object()); }),
            "找不到 Claude Code 会话或原账号配置已切换");
  EXPECT_TRUE(fake.sessions_started().empty());
  // Sending does not resume a session on its own; the user has to continue it first.
  EXPECT_EQ(refusal<clients::VantryUnavailable>([&] { cli.call("send", unknown_mode, {{"text", "x"}}); }),
            "请先继续这条 Claude Code 会话");
}

TEST_F(ClaudeCliTest, ChildReportingAnotherSessionIsClosed) {
  const std::string sid = saved();
  // The child starts but reports another session id than the one asked for. It must be closed,
  // because later messages would otherwise go into a different conversation.
  fake.script({{"initSession", "99999999-9999-4999-8999-999999999999"}});
  EXPECT_EQ(refusal<clients::VantryUnavailable>([&] { cli.call("resume", sid, Json::object()); }),
            "Claude 会话身份或工作目录不一致");
  EXPECT_EQ(row(sid)["connectionState"], "closed");
}

TEST_F(ClaudeCliTest, SendRefusals) {
  const std::string sid = saved();
  // Makes the fake ask for permission to use Bash once a message arrives, which holds the turn
  // open for the last checks of this test.
  fake.script({{"askTool", "Bash"}});
  cli.call("resume", sid, Json::object());
  // Each body breaks one rule: two skills at once, a skill that is not offered, an unsupported
  // mode, and a path that is not absolute.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"text", "x"}, {"plugins", {"review", "deploy:prod"}}}, "Claude Code CLI 每条消息只能调用一个 Skill"},
      {{{"text", "x"}, {"plugins", {"gone"}}}, "技能已不可用，请刷新后选择"},
      {{{"text", "x"}, {"mode", "steer"}}, "Claude Code CLI 暂不支持此发送选项"},
      {{{"text", "x"}, {"resolvedReferences", {{{"path", "relative.txt"}}}}},
       "原生文件引用不支持此路径，请检查文件名后重新选择"},
  };
  for (const auto& [body, text] : refused) {
    EXPECT_EQ(refusal<clients::ResumePreflightBlocked>([&] { cli.call("send", sid, body); }), text) << body.dump();
  }
  EXPECT_EQ(refusal<InvalidInput>([&] {
              cli.call("send", sid, {{"text", "x"}, {"resolvedImages", {{{"url", "data:image/bmp;base64,AA=="}}}}});
            }),
            "图片附件格式无效");
  // Checked after all five refusals: each must come before anything is written to the child, since
  // a message once sent cannot be taken back.
  EXPECT_TRUE(fake.received("user").empty());

  // One skill, a mention and an image make one message of blocks.
  cli.call("send", sid,
           {{"text", "看看"}, {"plugins", {"review"}}, {"resolvedReferences", {{{"path", "/tmp/a b.txt"}}}},
            {"resolvedImages", {{{"url", "data:image/png;base64,iVBORw0KGgo="}}}}});
  ASSERT_TRUE(eventually([&] { return !row(sid)["requests"].empty(); }));
  const Json content = fake.received("user").at(0)["message"]["content"];
  // The skill becomes a slash command in front of the text. The reference follows after a blank
  // line as an `@` mention, with quotes around the path that contains a space.
  EXPECT_EQ(content[0], Json({{"type", "text"}, {"text", "/review 看看\n\n@\"/tmp/a b.txt\""}}));
  EXPECT_EQ(content[1]["source"]["media_type"], "image/png");

  // While the approval waits, nothing more is sent.
  EXPECT_EQ(row(sid)["connectionState"], "awaiting");
  EXPECT_EQ(refusal<clients::ResumePreflightBlocked>([&] { cli.call("send", sid, {{"text", "again"}}); }),
            "请等待当前 Claude Code 任务结束后再发送");
  // The count is still one, so the refused text was not queued for later either.
  EXPECT_EQ(fake.received("user").size(), 1u);
}

TEST_F(ClaudeCliTest, ApprovalIsAnsweredOnce) {
  const std::string sid = saved();
  fake.script({{"askTool", "Bash"}, {"askInput", {{"command", "rm -rf build"}}}});
  cli.call("resume", sid, Json::object());
  cli.call("send", sid, {{"text", "清理"}});
  ASSERT_TRUE(eventually([&] { return !row(sid)["requests"].empty(); }));
  const Json request = row(sid)["requests"][0];
  EXPECT_EQ(request["tool"], "Bash");
  EXPECT_EQ(request["needsInput"], false);

  // An invalid decision must not use up the request: the `accept` that follows it still goes
  // through.
  EXPECT_EQ(refusal<InvalidInput>([&] { cli.call("respond", sid, {{"requestId", request["id"]}, {"decision", "maybe"}}); }),
            "请选择本次允许或拒绝");
  EXPECT_EQ(cli.call("respond", sid, {{"requestId", request["id"]}, {"decision", "accept"}})["status"], "accepted");
  EXPECT_EQ(refusal<InvalidInput>([&] { cli.call("respond", sid, {{"requestId", request["id"]}, {"decision", "accept"}}); }),
            "请求已处理或过期");
  ASSERT_TRUE(eventually([&] { return row(sid)["connectionState"] == "ready"; }));
  const auto answers = fake.received("control_response");
  // The second `accept` was refused, and the child must also have received just one answer. That
  // answer hands back the tool input unchanged as `updatedInput`.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["response"]["response"],
            Json::parse(R"({"behavior":"allow","updatedInput":{"command":"rm -rf build"}})"));
}

TEST_F(ClaudeCliTest, AskUserQuestionNeedsEveryAnswer) {
  const std::string sid = saved();
  // The first question has an id and the second has none, so answers come in under `q1` for one
  // and under the question's own text for the other.
  fake.script({{"askTool", "AskUserQuestion"},
               {"askInput", Json::parse(R"({"questions":[{"id":"q1","question":"用哪个数据库？"},{"question":"要测试吗？"}]})")}});
  cli.call("resume", sid, Json::object());
  cli.call("send", sid, {{"text", "开始"}});
  ASSERT_TRUE(eventually([&] { return !row(sid)["requests"].empty(); }));
  const Json request = row(sid)["requests"][0];
  EXPECT_EQ(request["needsInput"], true);
  // Only one of the two questions is answered here. The refusal leaves the request open, so the
  // complete answer below is still accepted.
  EXPECT_EQ(refusal<InvalidInput>([&] {
              cli.call("respond", sid, {{"requestId", request["id"]}, {"decision", "accept"},
                                        {"answers", {{"q1", {{"answers", {"SQLite"}}}}}}});
            }),
            "请回答每一项问题");
  cli.call("respond", sid, {{"requestId", request["id"]}, {"decision", "accept"},
                            {"answers", {{"q1", {{"answers", {"SQLite", "Postgres"}}}},
                                         {"要测试吗？", {{"answers", {"要"}}}}}}});
  ASSERT_TRUE(eventually([&] { return !fake.received("control_response").empty(); }));
  // The child gets the answers keyed by question text, even where the client used the id. Several
  // choices are joined into one string, so `SQLite` and `Postgres` become `SQLite, Postgres`.
  EXPECT_EQ(fake.received("control_response")[0]["response"]["response"]["updatedInput"]["answers"],
            Json::parse(R"({"用哪个数据库？":"SQLite, Postgres","要测试吗？":"要"})"));
}

TEST_F(ClaudeCliTest, CatalogSettingsAndStop) {
  const std::string sid = saved();
  EXPECT_EQ(cli.call("catalog", sid, Json::object())["notice"], "请先继续这条 Claude Code 会话");
  // The fake does not support listing models. The catalog can still be read after the resume, and
  // only the explicit refresh is refused.
  fake.script({{"listModels", false}});
  cli.call("resume", sid, Json::object());
  const Json catalog = cli.call("catalog", sid, Json::object());
  EXPECT_EQ(catalog["models"][0]["id"], "default");
  EXPECT_EQ(catalog["models"][0]["efforts"], Json({"auto", "low", "medium", "high"}));
  EXPECT_EQ(catalog["models"][1]["name"], "Opus · claude-opus-4-1");
  EXPECT_EQ(catalog["skills"], Json::parse(R"([{"id":"deploy:prod","name":"deploy:prod","selectable":true},
                                               {"id":"review","name":"review","selectable":true}])"));
  EXPECT_TRUE(catalog["capabilities"]["effort"].get<bool>());
  EXPECT_EQ(refusal<clients::VantryUnavailable>([&] { cli.call("catalog", sid, {{"refresh", true}}); }),
            "当前 Claude Code 版本不支持刷新模型目录");

  EXPECT_EQ(cli.call("settings", sid, {{"model", "claude-opus-4-1"}})["status"], "accepted");
  EXPECT_EQ(cli.call("settings", sid, {{"model", "default"}, {"effort", "high"}})["status"], "accepted");
  // The effort is checked against the list of the chosen model: `high` is among those of
  // `default`, `max` is not.
  EXPECT_EQ(refusal<InvalidInput>([&] { cli.call("settings", sid, {{"model", "default"}, {"effort", "max"}}); }),
            "该模型不支持此思考强度");
  EXPECT_EQ(cli.call("stop", sid, Json::object())["status"], "accepted");
  EXPECT_EQ(refusal<InvalidInput>([&] { cli.call("rename", sid, Json::object()); }), "不支持的 Claude Code 操作");
}

TEST(ClaudeAdapter, StatusIsHonestAndCliChatsRoute) {
  fakes::FakeClaude fake;
  fake.transcript({{"session", kSession}});
  ClaudeAdapter adapter(fake.root() / "claude", fake.uploads(), fake.resolver());
  const Json status = adapter.status();
  // The two flags are independent: the adapter is not connected, but a usable CLI is reported all
  // the same.
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["cliAvailable"], true);
  const Json listing = adapter.call("list", "", Json::object());
  ASSERT_EQ(listing["sessions"].size(), 1u);
  // An id taken from the adapter's own listing must lead back to the CLI chat, while the unknown
  // id below is refused.
  const std::string sid = listing["sessions"][0]["id"];
  EXPECT_EQ(adapter.call("detail", sid, Json::object())["connected"], true);
  EXPECT_THROW(adapter.call("detail", "6b9ab66b-0000-4000-8000-000000000000", Json::object()),
               clients::VantryUnavailable);
  const Json environments = adapter.project_environments();
  ASSERT_EQ(environments.size(), 1u);
  EXPECT_EQ(environments[0]["origin"], fake.profile().origin);
  // 64 characters is the length of a SHA-256 digest in hex.
  EXPECT_EQ(environments[0]["accountFingerprint"].get<std::string>().size(), 64u);

  // A resolver that finds no profile is a normal state: status reports no CLI and the list of
  // environments is empty, with no exception.
  ClaudeAdapter missing(fake.root() / "claude2", fake.uploads(), [] { return std::optional<CliProfile>(); });
  EXPECT_EQ(missing.status()["cliAvailable"], false);
  EXPECT_TRUE(missing.project_environments().empty());
}

TEST(ClaudeAdapter, CreateStartsANewSessionWithItsFirstMessage) {
  fakes::FakeClaude fake;
  ClaudeAdapter adapter(fake.root() / "claude", fake.uploads(), fake.resolver());
  const std::string origin = fake.profile().origin;
  // Builds the project record with a chosen origin, so the refused case and the accepted one
  // differ in nothing else about the folder.
  const auto project = [&](const std::string& from) {
    return Json{{"surface", "cli"}, {"host", "local"}, {"cwd", fake.project().string()}, {"origin", from}};
  };
  // The folder comes only from a checked project: another profile's, a bare cwd from the phone or
  // an unknown project key start nothing.
  for (const Json& body : {Json{{"directoryProject", project("other")}, {"text", "hi"}},
                           Json{{"cwd", fake.project().string()}, {"origin", origin}, {"text", "hi"}},
                           Json{{"projectKey", "no-such-project"}, {"text", "hi"}}}) {
    EXPECT_THROW(adapter.call("create", "", body), clients::ResumePreflightBlocked) << body.dump();
  }
  EXPECT_TRUE(fake.sessions_started().empty());
  const Json created = adapter.call("create", "", {{"directoryProject", project(origin)}, {"firstMessage", "新任务"}});
  EXPECT_EQ(created["status"], "ready");
  const Json argv = fake.sessions_started().at(0);
  EXPECT_EQ(argv[1], "--session-id");
  const std::string sid = created["result"]["id"];
  // The session id is passed to the child with `--session-id`, and the returned chat id is derived
  // from that same id and the origin, so the new chat can be addressed at once.
  EXPECT_EQ(sid, cli_chat_id(origin, argv[2].get<std::string>()));
  EXPECT_EQ(adapter.call("detail", sid, Json::object())["session"]["title"], "新任务");
}

}  // namespace
}  // namespace pelorin::claude
