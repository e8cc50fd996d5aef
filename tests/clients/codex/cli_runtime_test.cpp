/*
 * Tests how a terminal chat is reached through the codex program and its app-server daemon:
 * choosing the program, building commands for a remote host, and joining, reading and steering a
 * thread. A wrapper installed as codex runs the scripted fake, whose log shows which starts and
 * requests were really made. The session fixture writes a thread and the scripted answers; a test
 * then starts the daemon, or lets attach do so, and makes its calls. States and losses arrive
 * through callbacks, in vectors that a mutex protects.
 */
#include "clients/codex/cli_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "../../fakes/fake_codex_harness.hpp"

namespace pelorin::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A `codex` program that runs the fake (which needs the proxy's socket named).
void write_cli(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // Only the exact two-argument call "app-server proxy" is rewritten; all others pass through
  // unchanged. The socket path is expanded when the wrapper runs, so CODEX_HOME has to be set in
  // its environment.
  std::ofstream(path) << "#!/bin/sh\n"
                         "if [ \"$1 $2\" = \"app-server proxy\" ] && [ $# -eq 2 ]; then\n"
                         "  set -- app-server proxy --sock \"$CODEX_HOME/app-server-control/app-server-control.sock\"\n"
                         "fi\n"
                         "exec '"
                      << fakes::python_interpreter() << "' '" << fakes::fake_codex_script().string() << "' \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(CliExecutableTest, PicksTheFirstExecutableInOrder) {
  fakes::TempHome temp;
  const fs::path home = temp.path() / "home";
  const fs::path codex_home = home / ".codex";
  const fs::path bin = temp.path() / "bin";
  const fs::path managed = codex_home / "packages" / "app-server-daemon" / "current" / "bin" / "codex";
  fs::create_directories(codex_home);
  // None of the places searched holds a program yet. Each step below adds one of higher rank and
  // leaves the lower ones in place, so a changed result proves the order: the managed package,
  // then PATH, then ~/.local/bin.
  CliSearch search{.codex_home = codex_home, .home = home, .path = "/nonexistent:" + bin.string(),
                   .configured = std::nullopt, .app_runtime = std::nullopt};

  EXPECT_THROW(select_cli_executable(search), AppServerUnavailable);
  write_cli(home / ".local" / "bin" / "codex");
  EXPECT_EQ(select_cli_executable(search), home / ".local" / "bin" / "codex");
  write_cli(bin / "codex");
  EXPECT_EQ(select_cli_executable(search), bin / "codex");
  write_cli(managed);
  EXPECT_EQ(select_cli_executable(search), managed);
  // The bare name does not pin a particular file: the managed package is still taken before the
  // codex on PATH.
  search.configured = "codex";
  EXPECT_EQ(select_cli_executable(search), managed);
  // A configured path is binding. Selection fails when it is missing, although three other
  // programs could be found at this point.
  search.configured = (temp.path() / "missing").string();
  try {
    select_cli_executable(search);
    FAIL();
  } catch (const AppServerUnavailable& e) {
    EXPECT_STREQ(e.what(), "Configured Codex CLI is unavailable");
  }

  // A standalone package is the root only when its own files are there and the daemon's are not.
  fs::remove_all(codex_home / "packages" / "app-server-daemon");
  fs::create_directories(codex_home / "packages" / "standalone");
  // The standalone directory exists but is empty, so the answer is still the daemon's directory,
  // even though that has just been removed.
  EXPECT_EQ(managed_package_root(codex_home), codex_home / "packages" / "app-server-daemon");
  std::ofstream(codex_home / "packages" / "standalone" / "app-server.pid") << "1";
  EXPECT_EQ(managed_package_root(codex_home), codex_home / "packages" / "standalone");
  // In this layout the program lies directly in current, without the bin directory that the
  // daemon's package has.
  write_cli(codex_home / "packages" / "standalone" / "current" / "codex");
  EXPECT_EQ(managed_executable(codex_home), codex_home / "packages" / "standalone" / "current" / "codex");
}

TEST(CliRemoteCommandTest, TheRemoteShellSeesTheScriptExactly) {
  fakes::TempHome temp;
  const char* root = std::getenv("PELORIN_SOURCE_ROOT");
  // Ends the test here when the variable is not set, because a path cannot be built from a null
  // pointer.
  ASSERT_NE(root, nullptr);
  // The directory of the fake ssh leads the list, so it is found before an ssh installed on the
  // machine.
  const std::string path = (fs::path(root) / "tests" / "fakes" / "ssh_bin").string() + ":/usr/bin:/bin";
  // The values hold what a shell would otherwise act on: blanks, both kinds of quotes,
  // substitutions, newlines and a backslash. If quoting ended early, the output would differ, and
  // with the last value the exit status could become 3.
  for (const std::string& value : {std::string("plain"), std::string("two words"), std::string("it's \"quoted\""),
                                  std::string("$HOME and `date` and $(id)"), std::string("line one\nline two\n"),
                                  std::string("back\\slash '' ; exit 3")}) {
    SCOPED_TRACE(value);
    // printf %s adds no newline of its own, so the comparison also notices a trailing newline that
    // was lost or added.
    ProcessOptions process{.argv = ssh_command("host-a", "printf %s " + shell_quote(value)),
                           .env = {{"PATH", path}, {"HOME", temp.path().string()}, {"SHELL", "/bin/sh"},
                                   {"ENV", std::nullopt}},
                           .timeout = 20s};
    const ProcessResult result = run_process(process);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, value);
  }
  const auto command = ssh_command("host-a", "true");
  // -T asks for no terminal, and BatchMode=yes makes ssh fail where it would otherwise prompt for
  // a password that nobody can type.
  EXPECT_EQ(std::vector<std::string>(command.begin(), command.begin() + 4),
            (std::vector<std::string>{"ssh", "-T", "-o", "BatchMode=yes"}));
  // ssh would read an alias that starts with a hyphen as an option. The exception comes while the
  // command is being built, so no process is started for these.
  for (const char* alias : {"", "-oProxyCommand=x", "a b", "a\tb", "a\nb"}) {
    EXPECT_THROW(ssh_command(alias, "true"), std::invalid_argument) << alias;
  }
}

TEST(CliRemoteCommandTest, ProxyScriptFallsBackToExitStatus73) {
  fakes::TempHome temp;
  // PATH leads nowhere and the home is empty, so there is no codex to find. The shell is named by
  // its full path and starts all the same.
  ProcessOptions process{.argv = {"/bin/sh", "-c", remote_proxy_script()},
                         .env = {{"PATH", "/nonexistent"}, {"HOME", temp.path().string()}, {"CODEX_HOME", std::nullopt}},
                         .timeout = 10s};
  EXPECT_EQ(run_process(process).exit_code, 73);
  process.argv = {"/bin/sh", "-c", remote_daemon_start_script()};
  EXPECT_EQ(run_process(process).exit_code, 73);
}

TEST(CliRefreshDelayTest, GrowsFourfoldUpToFifteenSeconds) {
  std::vector<std::chrono::milliseconds> delays{250ms};
  while (delays.size() < 6) delays.push_back(next_refresh_delay(delays.back()));
  // Four times 4000 ms would be 16000 ms, which is cut to the limit of 15000 ms; from there the
  // delay stays the same.
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{250ms, 1000ms, 4000ms, 15000ms, 15000ms, 15000ms}));
}

constexpr const char* kThread = "11111111-2222-3333-4444-555555555555";

class CliSessionsTest : public ::testing::Test {
 protected:
  // Prepares the thread and the answers but leaves the daemon stopped, because some tests check
  // who starts it and when.
  void SetUp() override {
    work_dir = fake.codex_home().parent_path() / "project";
    fs::create_directories(work_dir);
    // Selection prefers this managed location to PATH, so a codex installed on the test machine is
    // not picked up by mistake.
    write_cli(fake.codex_home() / "packages" / "app-server-daemon" / "current" / "bin" / "codex");
    const Json thread = {{"id", kThread},
                         {"cwd", work_dir.string()},
                         {"modelProvider", "openai"},
                         {"name", "From the terminal"},
                         {"status", {{"type", "idle"}}},
                         {"turns", {{{"id", "t1"}, {"status", "completed"}, {"items", Json::array()}}}}};
    // The braces make an object with the thread id as its key. The temporary stream closes at the
    // end of the statement, so the file is complete before a daemon can read it.
    std::ofstream(fake.codex_home() / "fake-threads.json") << Json{{kThread, thread}}.dump();
    // The directory and provider in the resume answer have to match those in options(), because
    // attach compares them. The answer also supplies the model and the permissions, which the
    // stored thread does not contain.
    scenario = {{"answers",
                 {{"thread/resume",
                   {{"result",
                     {{"thread", {{"id", kThread}, {"cwd", work_dir.string()}, {"modelProvider", "openai"}}},
                      {"cwd", work_dir.string()},
                      {"modelProvider", "openai"},
                      {"model", "gpt-test"},
                      {"approvalPolicy", "on-request"},
                      {"sandbox", {{"type", "workspaceWrite"}}}}}}},
                  {"thread/goal/get", {{"result", {{"goal", nullptr}}}}}}}};
    fake.set_scenario(scenario);
  }

  // The callbacks take the lock because states may still be delivered while a test reads the
  // vectors. A loss reported without a thread id is noted as "*". The returned object refers to
  // the fixture and has to be destroyed before it.
  std::unique_ptr<CliSessions> sessions(std::optional<SavedCliThread> saved = std::nullopt) {
    return std::make_unique<CliSessions>(
        options(std::move(saved)),
        [this](const std::string&, const Json& state) {
          std::lock_guard lock(mutex);
          states.push_back(state);
        },
        [this](const std::optional<std::string>& thread) {
          std::lock_guard lock(mutex);
          lost.push_back(thread.value_or("*"));
        });
  }

  CliSessions::Options options(std::optional<SavedCliThread> saved = std::nullopt) {
    // The default record agrees with the thread from SetUp in origin, directory and provider.
    // Tests of a mismatch pass their own, and the callback below returns the same record for
    // whatever id it is asked about.
    if (!saved) saved = SavedCliThread{"cli", work_dir.string(), "openai"};
    return CliSessions::Options{.codex_home = fake.codex_home(),
                                 .env = fake.environment(),
                                 .saved = [saved](const std::string&) { return saved; },
                                 .connect_timeout = 10s,
                                 .request_timeout = request_timeout,
                                 .refresh_retry = 20ms,
                                 .stop_grace = 500ms};
  }

  // Joins the chat; from then on the daemon lists it as loaded, as a real one does once resumed.
  std::unique_ptr<CliSessions> joined_sessions() {
    // The daemon is started directly here, so that attach finds it running and has no need to
    // start one through the program.
    fake.start_daemon(fake.environment());
    auto cli = sessions();
    cli->attach(kThread, true);
    scenario["loadedThreads"] = {kThread};
    fake.set_scenario(scenario);
    return cli;
  }

  // Replaces the answer for one method, keeps the others and hands the whole scenario to the fake
  // again. An array scripts successive calls, one entry for each.
  void answer(const std::string& method, const Json& answer) {
    scenario["answers"][method] = answer;
    fake.set_scenario(scenario);
  }

  // Counts runs of the program with "daemon start" as its arguments. A daemon brought up by
  // fake.start_daemon is not included, which the test of saved identities relies on.
  std::size_t daemon_starts() const {
    std::size_t count = 0;
    for (const Json& entry : fake.events("start")) {
      const Json& argv = entry["argv"];
      // The size is tested first, since indexing a constant JSON array beyond its end is undefined
      // behavior. The comparison yields a bool, which adds 0 or 1.
      count += argv.size() >= 3 && argv[1] == "daemon" && argv[2] == "start";
    }
    return count;
  }

  void TearDown() override {
    // The daemon that `daemon start` left behind.
    fake.stop_daemon();
  }

  fakes::FakeCodex fake;
  std::chrono::milliseconds request_timeout{10000};
  fs::path work_dir;
  Json scenario;
  // Protects states and lost, and in the chat runtime test the local snapshots too.
  std::mutex mutex;
  std::vector<Json> states;
  std::vector<std::string> lost;
};

TEST_F(CliSessionsTest, PassiveAttachStartsNothingAndExplicitAttachStartsTheDaemonOnce) {
  auto cli = sessions();
  EXPECT_TRUE(cli->available());
  // An empty result is a normal outcome here and no error: without a daemon there is nothing to
  // join, and a passive attach must not start one to find out.
  EXPECT_EQ(cli->attach(kThread, false), std::nullopt);
  EXPECT_EQ(daemon_starts(), 0u);
  EXPECT_TRUE(fake.events("request").empty());

  const auto state = cli->attach(kThread, true);
  ASSERT_TRUE(state);
  EXPECT_EQ(daemon_starts(), 1u);
  // The state is put together from two answers. The title and the turns can only come from the
  // stored thread, since the scripted resume answer has neither; the model and the sandbox policy
  // come from that resume answer.
  EXPECT_EQ((*state)["title"], "From the terminal");
  EXPECT_EQ((*state)["latestModel"], "gpt-test");
  EXPECT_EQ((*state)["currentPermissions"]["sandboxPolicy"]["type"], "workspaceWrite");
  ASSERT_EQ((*state)["turns"].size(), 1u);
  EXPECT_EQ((*state)["turns"][0]["turnId"], "t1");
  EXPECT_TRUE(cli->joined(kThread));
  const Json resume = fake.events("request")[0];
  EXPECT_EQ(fake.requests("thread/resume"), 1u);

  // Joined already: no second resume, no second start.
  cli->attach(kThread, true);
  EXPECT_EQ(fake.requests("thread/resume"), 1u);
  EXPECT_EQ(daemon_starts(), 1u);
}

TEST_F(CliSessionsTest, SavedIdentityMismatchIsRefusedBeforeResume) {
  fake.start_daemon(fake.environment());
  // One field is wrong in each case: the directory, the provider, or the origin. The two cases
  // that leave the directory open get the right one in the loop, so that it cannot be the reason
  // for the refusal.
  const std::vector<std::pair<SavedCliThread, const char*>> cases = {
      {{"cli", "/somewhere/else", "openai"}, "Saved CLI thread identity does not match this runtime"},
      {{"cli", "", "azure"}, "Saved CLI thread identity does not match this runtime"},
      {{"desktop", "", "openai"}, "Saved CLI thread identity does not match this runtime"},
  };
  for (auto [saved, message] : cases) {
    if (saved.cwd.empty()) saved.cwd = work_dir.string();
    SCOPED_TRACE(saved.origin + " " + saved.cwd + " " + saved.provider);
    auto cli = sessions(saved);
    try {
      cli->attach(kThread, true);
      ADD_FAILURE() << "attached";
    } catch (const AppServerFailure& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_FALSE(cli->joined(kThread));
  }
  // Counted after the loop, so the zeros cover all three cases.
  EXPECT_EQ(fake.requests("thread/resume"), 0u);
  EXPECT_EQ(daemon_starts(), 0u);

  // The runtime itself answering for another directory is refused too, after resuming.
  Json changed = scenario["answers"]["thread/resume"];
  // Only the outer cwd changes; the thread inside the answer still names the project. One
  // deviating field is enough for a refusal.
  changed["result"]["cwd"] = "/elsewhere";
  answer("thread/resume", changed);
  auto cli = sessions();
  EXPECT_THROW(cli->attach(kThread, true), AppServerError);
  EXPECT_FALSE(cli->joined(kThread));
}

TEST_F(CliSessionsTest, NotificationsFoldIntoTheStateAndAnEventDuringARefreshWins) {
  auto cli = joined_sessions();

  // The read still says in progress; the completion that arrived while it was read wins.
  const Json stale = {{"id", kThread},
                      {"cwd", work_dir.string()},
                      {"modelProvider", "openai"},
                      {"status", {{"type", "active"}}},
                      {"turns",
                       {{{"id", "t1"}, {"status", "completed"}, {"items", Json::array()}},
                        {{"id", "t2"}, {"status", "inProgress"}, {"items", Json::array()}}}}};
  answer("thread/read", {{"result", {{"thread", stale}}}});
  // This first refresh brings t2 into the state as a running turn, so that the events of the
  // second one have something to complete.
  EXPECT_EQ(cli->refresh(kThread)["turns"][1]["status"], "inProgress");
  // The fake sends these five notifications ahead of its result: two pieces of text, the
  // completion, a plan, and a method nobody knows, which must not upset the others.
  answer("thread/read",
         {{"notify",
           {{{"method", "item/agentMessage/delta"},
             {"params", {{"threadId", kThread}, {"turnId", "t2"}, {"itemId", "m1"}, {"delta", "Hel"}}}},
            {{"method", "item/agentMessage/delta"},
             {"params", {{"threadId", kThread}, {"turnId", "t2"}, {"itemId", "m1"}, {"delta", "lo"}}}},
            {{"method", "turn/completed"},
             {"params", {{"threadId", kThread}, {"turn", {{"id", "t2"}, {"status", "completed"}}}}}},
            {{"method", "turn/plan/updated"}, {"params", {{"threadId", kThread}, {"plan", {{{"step", "a"}}}}}}},
            {{"method", "thread/unknown"}, {"params", {{"threadId", kThread}}}}}},
          {"result", {{"thread", stale}}}});
  const Json state = cli->refresh(kThread);
  // The result read last lists t2 as in progress, without items, in an active thread. A refresh
  // that simply replaced the state would lose the completion, the text "Hello" put together from
  // "Hel" and "lo", and the idle status.
  ASSERT_EQ(state["turns"].size(), 2u);
  EXPECT_EQ(state["turns"][1]["status"], "completed");
  EXPECT_EQ(state["turns"][1]["items"][0]["text"], "Hello");
  EXPECT_EQ(state["threadRuntimeStatus"]["type"], "idle");
  EXPECT_EQ(state["turnPlan"][0]["step"], "a");

  std::lock_guard lock(mutex);
  // Looks for the state between the two deltas, where the item reads "Hel". It exists only if the
  // state was delivered after the first piece and not once at the end.
  bool saw_partial = false;
  for (const Json& delivered : states) {
    const Json& turns = delivered["turns"];
    saw_partial = saw_partial || (turns.size() == 2 && turns[1]["items"].size() == 1 && turns[1]["items"][0]["text"] == "Hel");
  }
  EXPECT_TRUE(saw_partial) << "every handled notification delivers the state";
}

TEST_F(CliSessionsTest, FollowerRequestsMapToTheRuntimeAndApprovalsAreAnsweredOnce) {
  auto cli = joined_sessions();
  const Json approval = {{"id", 41},
                         {"method", "item/commandExecution/requestApproval"},
                         {"params", {{"threadId", kThread}, {"turnId", "t9"}, {"command", "ls"}}}};
  answer("turn/start", {{"serverRequest", approval}, {"result", {{"turn", {{"id", "t9"}}}}}});
  // extra is not a field that is passed on: the input compared below contains type and text alone.
  const Json input = {{{"type", "text"}, {"text", "go on"}, {"extra", 1}}};
  cli->call(kThread, "thread-follower-start-turn",
            {{"turnStart", {{"request", {{"input", input}, {"clientUserMessageId", "s-1"}}}, {"context", Json::object()}}}});
  Json sent;
  for (const Json& entry : fake.events("request")) {
    if (entry["method"] == "turn/start") sent = entry["params"];
  }
  EXPECT_EQ(sent["threadId"], kThread);
  EXPECT_EQ(sent["clientUserMessageId"], "s-1");
  EXPECT_EQ(sent["input"], (Json{{{"type", "text"}, {"text", "go on"}}}));
  // The approval is a request sent by the runtime and may arrive after the call has returned,
  // hence the wait. The state is optional, so it is tested before it is dereferenced.
  ASSERT_TRUE(fakes::poll_until([&] { return cli->state(kThread) && !(*cli->state(kThread))["requests"].empty(); }, 5s));

  const Json decision = {{"requestId", 41}, {"decision", "accept"}};
  // Request 41 asks about a command, so a decision about a file does not fit it. The mismatch must
  // leave the request pending, because the right call that follows still has to find it.
  EXPECT_THROW(cli->call(kThread, "thread-follower-file-approval-decision", decision), AppServerError);
  EXPECT_EQ(cli->call(kThread, "thread-follower-command-approval-decision", decision), (Json{{"submitted", true}}));
  try {
    cli->call(kThread, "thread-follower-command-approval-decision", decision);
    FAIL() << "answered twice";
  } catch (const AppServerError& e) {
    EXPECT_STREQ(e.what(), "CLI approval is no longer pending");
  }
  EXPECT_TRUE((*cli->state(kThread))["requests"].empty());
}

TEST_F(CliSessionsTest, RefusalsSendNothing) {
  auto cli = joined_sessions();
  struct Case {
    const char* method;
    const char* params;
    const char* message;
  };
  // The two steering cases show the order of the checks. An attachment is refused first; without
  // one the call gets as far as looking for an active turn, and the thread's only turn, t1, is
  // completed.
  const Case cases[] = {
      {"thread-follower-steer-turn", R"({"input": [{"type": "text", "text": "x"}], "attachments": [{"path": "/tmp/a.txt"}]})",
       "CLI steering with files is unavailable"},
      {"thread-follower-steer-turn", R"({"input": [{"type": "text", "text": "x"}], "attachments": []})",
       "No active CLI turn to steer"},
      {"thread-follower-update-thread-settings",
       R"({"threadSettings": {"permissions": ":danger-full-access", "approvalPolicy": "on-request", "approvalsReviewer": "user"}})",
       "Invalid CLI permission settings"},
      {"thread-follower-update-thread-settings", R"({"threadSettings": {"approvalPolicy": "never"}})",
       "Invalid CLI permission settings"},
      {"thread-follower-update-thread-settings", R"({"threadSettings": {"cwd": "/"}})", "Unsupported CLI thread settings"},
      {"thread-follower-start-turn", R"({"turnStart": {"request": {"input": [{"type": "mention"}]}}})",
       "Unsupported CLI input type"},
      {"thread-follower-start-turn", R"({"turnStart": {"request": {"input": [], "collaborationMode": {"mode": "fast"}}}})",
       "Invalid CLI collaboration mode"},
      {"thread-follower-interrupt-turn", "{}", "Missing active turn id"},
      {"thread-follower-edit-last-user-turn", "{}", "CLI operation is not supported by this adapter"},
      {"thread-follower-load-complete-history", "{}", "CLI operation is not supported by this adapter"},
  };
  for (const auto& [method, params, message] : cases) {
    SCOPED_TRACE(std::string(method) + " " + params);
    try {
      cli->call(kThread, method, Json::parse(params));
      ADD_FAILURE() << "accepted";
    } catch (const AppServerFailure& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // These are the runtime methods that the refused calls would have led to; the zeros show that
  // each refusal came before anything was sent.
  for (const char* method : {"turn/start", "turn/steer", "turn/interrupt", "thread/settings/update"}) {
    EXPECT_EQ(fake.requests(method), 0u) << method;
  }
}

TEST_F(CliSessionsTest, AWriteRefreshesAgainWhileTheReadIsUnavailable) {
  // Has to precede joined_sessions(), which copies the value into the options. The read that hangs
  // then costs one second and not ten.
  request_timeout = 1s;
  auto cli = joined_sessions();
  const Json state = {{"id", kThread}, {"cwd", work_dir.string()}, {"modelProvider", "openai"},
                      {"name", "Renamed meanwhile"}, {"turns", Json::array()}};
  // The check before the write reads fine; the refresh after it times out once, then reads.
  answer("thread/read", {{{"result", {{"thread", state}}}}, {{"hang", true}}, {{"result", {{"thread", state}}}}});
  answer("thread/settings/update", {{"result", Json::object()}});
  EXPECT_EQ(cli->call(kThread, "thread-follower-update-thread-settings", {{"threadSettings", {{"model", "gpt-next"}}}}),
            (Json{{"applied", true}}));
  // Neither the scripted answer to the update nor the thread that is read names a model, so the
  // new one is taken over from the settings in the call.
  EXPECT_EQ((*cli->state(kThread))["latestModel"], "gpt-next");
  // Eight seconds leave room for the read that times out after one second and for the attempt
  // after it.
  ASSERT_TRUE(fakes::poll_until([&] { return (*cli->state(kThread))["title"] == "Renamed meanwhile"; }, 8s));
  EXPECT_TRUE(cli->joined(kThread));
  // Only the read is repeated; the write itself went out once.
  EXPECT_EQ(fake.requests("thread/settings/update"), 1u);
}

TEST_F(CliSessionsTest, AsAChatRuntimeItResumesSendsAndSteersWithoutFiles) {
  const Json thread = {{"id", kThread},
                       {"cwd", work_dir.string()},
                       {"modelProvider", "openai"},
                       {"turns", {{{"id", "t1"}, {"status", "inProgress"}, {"items", Json::array()}}}}};
  // Replaces the thread from SetUp, whose turn is completed, because steering needs one in
  // progress. This happens before the daemon starts, so the daemon finds the new content.
  std::ofstream(fake.codex_home() / "fake-threads.json") << Json{{kThread, thread}}.dump();
  fake.start_daemon(fake.environment());
  // Declared before runtime, so that it still exists while runtime is being destroyed and may yet
  // call back.
  std::vector<std::string> snapshots;
  sessions::RuntimeEvents events;
  // The event does not carry a finished state but a function from the state before to the state
  // after; an empty object serves as the state before.
  events.state = [&](const sessions::StateChange& change) {
    std::lock_guard lock(mutex);
    snapshots.push_back(change.thread_id + " " + change.next(Json::object())["turns"][0]["status"].get<std::string>());
  };
  CliRuntime runtime(options(), events);
  EXPECT_TRUE(runtime.capabilities().resumes_saved);
  EXPECT_EQ(runtime.resume(kThread)["turns"][0]["status"], "inProgress");
  scenario["loadedThreads"] = {kThread};
  answer("turn/steer", {{"result", {{"turnId", "t1"}}}});
  answer("turn/start", {{"result", {{"turn", {{"id", "t2"}}}}}});

  const sessions::ChatHandle chat{kThread, std::nullopt};
  // The picture is given twice, in images and in files with the flag true, but the input sent
  // contains it once, as a localImage. The file added below has the flag false and makes steering
  // fail.
  sessions::TurnRequest message{.submission_id = "s-3", .text = "and tests", .images = {"/tmp/shot.png"},
                                .files = {{"shot.png", "/tmp/shot.png", true}}, .skills = {}, .work = std::nullopt};
  runtime.steer_turn(chat, message);
  message.files.push_back({"notes.txt", "/tmp/notes.txt", false});
  try {
    runtime.steer_turn(chat, message);
    ADD_FAILURE() << "steered with a file";
  } catch (const AppServerError& e) {
    EXPECT_STREQ(e.what(), "CLI steering with files is unavailable");
  }
  EXPECT_THROW(runtime.load_full_history(chat), AppServerUnsupported);
  runtime.start_turn(chat, {.submission_id = "s-4", .text = "next", .images = {}, .files = {}, .skills = {},
                            .work = sessions::WorkSettings{"plan", "gpt-test", "high"}});

  std::vector<Json> sent;
  for (const Json& entry : fake.events("request")) {
    if (entry["method"] == "turn/steer" || entry["method"] == "turn/start") sent.push_back(entry["params"]);
  }
  // Three calls were made, but the steering with notes.txt was refused before sending, so two
  // requests are expected.
  ASSERT_EQ(sent.size(), 2u);
  // The message names no turn; the id comes from the state that the runtime holds for the chat.
  EXPECT_EQ(sent[0]["expectedTurnId"], "t1");
  EXPECT_EQ(sent[0]["input"], (Json{{{"type", "text"}, {"text", "and tests"}, {"text_elements", Json::array()}},
                                    {{"type", "localImage"}, {"path", "/tmp/shot.png"}}}));
  EXPECT_EQ(sent[1]["collaborationMode"]["mode"], "plan");
  EXPECT_EQ(sent[1]["clientUserMessageId"], "s-4");
  // Declared after runtime and therefore released before runtime is destroyed, so a late callback
  // that needs the same mutex cannot block for good.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(snapshots.empty());
  EXPECT_EQ(snapshots.front(), std::string(kThread) + " inProgress");
}

TEST_F(CliSessionsTest, JoinsThroughSshAndTheRemoteProxy) {
  // The "remote" host is this one: the fake ssh runs the command here, through a login shell,
  // which finds the installed daemon package of the home; the daemon is not running yet.
  const char* root = std::getenv("PELORIN_SOURCE_ROOT");
  ASSERT_NE(root, nullptr);
  // The saved record, the time limits and the fake's environment are those of a local session;
  // only what leads through ssh is changed.
  CliSessions::Options remote = options();
  remote.ssh_alias = "build-box";
  remote.env["PATH"] = (fs::path(root) / "tests" / "fakes" / "ssh_bin").string() + ":/usr/bin:/bin";
  remote.env["HOME"] = fake.codex_home().parent_path().string();
  remote.env["SHELL"] = "/bin/sh";
  remote.env["ENV"] = std::nullopt;
  const fs::path ssh_log = fake.codex_home().parent_path() / "ssh.jsonl";
  remote.env["FAKE_SSH_LOG"] = ssh_log.string();
  CliSessions cli(remote, {}, {});
  EXPECT_TRUE(cli.available());
  const auto state = cli.attach(kThread, true);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["title"], "From the terminal");
  EXPECT_EQ(daemon_starts(), 1u);
  EXPECT_EQ(fake.requests("thread/resume"), 1u);
  std::ifstream log(ssh_log);
  std::vector<std::string> commands;
  for (std::string line; std::getline(log, line);) commands.push_back(Json::parse(line)["command"]);
  ASSERT_GE(commands.size(), 2u);  // a proxy that found no daemon, the start, the proxy again
  // Index 0 is the proxy that found no daemon, so the start comes second: it is a reaction to the
  // failed attempt and not a first step.
  EXPECT_NE(commands[1].find("app-server daemon start"), std::string::npos);
}

TEST_F(CliSessionsTest, CreateMarksTheStartBeforeAskingAndJoinsOnlyAVerifiedThread) {
  fake.start_daemon(fake.environment());
  auto cli = sessions();
  std::vector<std::string> steps;
  // on_start notes how many thread/start requests the fake had logged at that moment, which tells
  // whether the mark was made before the request or after it.
  const CliSessions::CreateCallbacks callbacks{
      .on_start = [&] { steps.push_back("start after " + std::to_string(fake.requests("thread/start"))); },
      .on_created = [&](const std::string& id) { steps.push_back("created " + id); }};

  // A directory that is not there: nothing is asked.
  EXPECT_THROW(cli->create((work_dir / "missing").string(), "x", callbacks), InvalidInput);
  EXPECT_TRUE(steps.empty());

  // An answer for another directory is never taken for the new chat.
  answer("thread/start", {{"result", {{"thread", {{"id", kThread}, {"cwd", "/elsewhere"}, {"modelProvider", "openai"}}}}}});
  // The request did reach the runtime, so a thread may have been made there. The result is
  // therefore reported as unknown, and on_created is not called.
  EXPECT_THROW(cli->create(work_dir.string(), "x", callbacks), AppServerUnknownResult);
  EXPECT_EQ(steps, std::vector<std::string>{"start after 0"});
  EXPECT_FALSE(cli->joined(kThread));

  steps.clear();
  answer("thread/start", {{"result",
                           {{"thread", {{"id", kThread}, {"cwd", work_dir.string()}, {"modelProvider", "openai"}}},
                            {"model", "gpt-test"}}}});
  const Json state = cli->create(work_dir.string(), "From the phone", callbacks);
  // The 1 is the attempt rejected above, which the fake did log. The new request is not yet
  // counted when on_start runs.
  EXPECT_EQ(steps, (std::vector<std::string>{"start after 1", std::string("created ") + kThread}));
  EXPECT_TRUE(cli->joined(kThread));
  // This title is neither sent with thread/start, as the comparison of the parameters below shows,
  // nor part of the scripted answer; it is kept from the argument to create.
  EXPECT_EQ(state["title"], "From the phone");
  EXPECT_EQ(state["latestModel"], "gpt-test");
  for (const Json& entry : fake.events("request")) {
    if (entry["method"] != "thread/start") continue;
    EXPECT_EQ(entry["params"], (Json{{"cwd", work_dir.string()}, {"ephemeral", false}, {"threadSource", "cli"}}));
  }
  // A thread that create has made counts as joined by that alone, without a resume.
  EXPECT_EQ(fake.requests("thread/resume"), 0u);
}

TEST_F(CliSessionsTest, DaemonDyingMidTurnLeavesTheSubmissionUnknownAndUnsent) {
  auto cli = joined_sessions();
  // Makes the daemon end when the request arrives, in place of an answer.
  answer("turn/start", {{"exit", 1}});
  const Json params = {{"turnStart", {{"request", {{"input", {{{"type", "text"}, {"text", "hi"}}}}, {"clientUserMessageId", "s-2"}}}}}};
  // The message had been sent when the daemon went away, so it cannot be told whether the turn
  // began. Sending it again by itself could run it twice, which is why the result is reported as
  // unknown.
  EXPECT_THROW(cli->call(kThread, "thread-follower-start-turn", params), AppServerUnknownResult);
  // The loss concerns the whole connection and so arrives without a thread id. It may be noticed
  // later than the failed call, and the checks below hold only after it. The lock is taken anew in
  // each round, so the callback can get in between.
  ASSERT_TRUE(fakes::poll_until(
      [&] {
        std::lock_guard lock(mutex);
        return std::find(lost.begin(), lost.end(), "*") != lost.end();
      },
      5s));
  EXPECT_FALSE(cli->joined(kThread));
  // With the connection known to be gone, the same call fails before anything is sent, which is a
  // definite result. The request count at the end therefore stays at 1.
  EXPECT_THROW(cli->call(kThread, "thread-follower-start-turn", params), AppServerUnavailable);
  std::this_thread::sleep_for(200ms);  // room for a wrong retry or refresh to show up
  EXPECT_EQ(fake.requests("turn/start"), 1u);
}

}  // namespace
}  // namespace pelorin::codex
