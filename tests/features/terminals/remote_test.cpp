/*
 * Runs jobs and terminals over ssh against a fake ssh program, then checks that the completion
 * rules sent to the host agree with the gateway's own. The fixture changes PATH, HOME and the
 * FAKE_SSH variables of the whole test process and puts PATH and HOME back afterwards, so a
 * variable must be set before the call that spawns ssh. A manager built from on_host() goes
 * through the fake, and the log it writes shows how ssh was called. Where possible, a local run of
 * the same command or rule supplies the expected answer.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/process.hpp"
#include "features/terminals/path_completion.hpp"
#include "features/terminals/remote_link.hpp"
#include "features/terminals/terminal_manager.hpp"
#include "terminal_fixture.hpp"

namespace pelorin::terminals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_fixture;

// The fake ssh comes first on PATH, and everything it runs sees a private HOME (login shells read
// no profile of this machine's user) and logs its arguments.
class RemoteHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are copied into strings because the pointers from getenv may not survive the
    // setenv calls that follow.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("PATH", (std::string(PELORIN_FAKE_SSH_DIR) + ":" + saved_path_).c_str(), 1);
    setenv("HOME", home_.path.c_str(), 1);
    setenv("FAKE_SSH_LOG", log_path().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    setenv("HOME", saved_home_.c_str(), 1);
    for (const char* name : {"FAKE_SSH_LOG", "FAKE_SSH_PATH", "FAKE_SSH_UNREACHABLE"}) unsetenv(name);
  }
  std::string log_path() const { return home_.path + "/ssh.log"; }
  // The log holds one JSON object per line in the order of the calls. If ssh was not run there is
  // no file, the stream fails to open, and the result is empty, which the alias test relies on.
  std::vector<Json> ssh_calls() const {
    std::vector<Json> calls;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) calls.push_back(Json::parse(line));
    return calls;
  }
  // Only the alias varies between tests. An empty alias still means a remote host and is refused;
  // it does not fall back to running locally.
  static TerminalManagerOptions on_host(const std::string& alias) {
    TerminalManagerOptions o;
    o.host = "build-host";
    o.ssh_alias = alias;
    return o;
  }

  TempDir home_;
  std::string saved_path_, saved_home_;
};

Json finished(TerminalManager& m, const std::string& id) {
  auto job = m.get("me", "chat", id);
  EXPECT_TRUE(job->wait(20s));
  return job->read(0);
}

TEST_F(RemoteHost, PathsAndCommandsReachTheRemoteShellExactly) {
  TempDir base;
  // These directory names hold quotes, substitutions, a newline, a backslash and characters
  // outside ASCII. A quoting step that misses one of them would change the directory, break the
  // command or create a PWNED file.
  const std::string names[] = {
      "it's here", "$(touch PWNED)", "`touch PWNED`", "a\"b; touch PWNED", "'; touch PWNED; '",
      "new\nline",  "back\\slash $HOME", "日本語 😀",     "-rf",
  };
  const std::string commands[] = {
      "printf '[%s]' \"$PWD\"",
      "echo \"it's\" '$HOME' \"$(echo sub)\" `echo tick`; printf '%s\\n' 'x'\"'\"'y' \\$0",
  };
  // The same command run by this computer's own shell in the same directory is the reference.
  TerminalManager local;
  // The alias carries substitutions of its own. It writes ${IFS} where a space would be, because
  // an alias with whitespace is refused before ssh is started.
  TerminalManager remote(on_host("h'o\"st$(touch${IFS}PWNED)`id`"));
  int n = 0;
  for (const auto& name : names) {
    const std::string root = base.path + "/" + name;
    fs::create_directory(root);
    for (const auto& command : commands) {
      ++n;
      // Both managers use the same id without conflict, since each keeps its own jobs.
      remote.start("me", "chat", uuid(n), root, command);
      local.start("me", "chat", uuid(n), root, command);
      const Json there = finished(remote, uuid(n));
      const Json here = finished(local, uuid(n));
      EXPECT_EQ(there["output"], here["output"]) << name << " / " << command;
      EXPECT_EQ(there["exitCode"], 0) << name;
    }
  }
  // The first job is also compared with a literal path, so a mistake shared by the remote and the
  // local run would still show.
  EXPECT_EQ(finished(remote, uuid(1))["output"], "[" + base.path + "/" + names[0] + "]");
  // A substitution that ran could have left its file in the parent directory, in the working
  // directory of this test or in a project directory, so all three places are checked.
  EXPECT_FALSE(fs::exists(base.path + "/PWNED"));
  EXPECT_FALSE(fs::exists("PWNED"));
  for (const auto& name : names) EXPECT_FALSE(fs::exists(base.path + "/" + name + "/PWNED")) << name;

  // ssh itself gets the alias as one argument after the fixed options.
  const auto calls = ssh_calls();
  // Nine names times two commands give 18 calls, one per job. The check also has to hold before
  // calls[0] is read.
  ASSERT_EQ(calls.size(), std::size(names) * std::size(commands));
  const Json options = Json::parse(R"([["-T"],["-o","BatchMode=yes"],["-o","ClearAllForwardings=yes"],
      ["-o","ConnectTimeout=8"],["-o","StrictHostKeyChecking=yes"],["-o","UpdateHostKeys=no"]])");
  EXPECT_EQ(calls[0]["options"], options);
  EXPECT_EQ(calls[0]["destination"], "h'o\"st$(touch${IFS}PWNED)`id`");
  EXPECT_TRUE(calls[0]["command"].get<std::string>().starts_with("python3 -u -c '"));
}

TEST_F(RemoteHost, BadAliasesAreRefusedBeforeAnythingRuns) {
  TempDir root;
  // An empty name, a leading dash that ssh would take for an option, and a space, tab or newline
  // are refused, for jobs and terminals alike.
  for (const std::string alias : {"", "-oProxyCommand=touch PWNED", "-p", "two words", "tab\there", "line\nbreak"}) {
    TerminalManager m(on_host(alias));
    EXPECT_EQ(message_of([&] { m.start("me", "chat", uuid(1), root.path, "true"); }), kBadSshAlias) << alias;
    EXPECT_EQ(message_of([&] { m.open_session("me", "chat", uuid(2), root.path, 80, 24); }), kBadSshAlias) << alias;
  }
  EXPECT_TRUE(ssh_calls().empty());
}

TEST_F(RemoteHost, JobEndsOnStopAndOnALostLink) {
  TempDir root;
  TerminalManager m(on_host("build-host"));
  m.start("me", "chat", uuid(1), root.path, "echo started; sleep 30");
  auto job = m.get("me", "chat", uuid(1));
  // Waits up to 100 x 50 ms = 5 seconds for the first output, so that the stop below hits a
  // command that is really running.
  for (int i = 0; i < 100 && job->read(0)["output"] != "started\n"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(job->read(0)["output"], "started\n");
  const auto stop_at = std::chrono::steady_clock::now();
  m.action("me", "chat", root.path, "stop", Json{{"id", uuid(1)}});
  EXPECT_TRUE(job->wait(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 3s);
  EXPECT_EQ(job->read(0)["message"], kJobStopped);
  EXPECT_NE(job->read(0)["exitCode"], 0);

  // The runner dies before its final report: the command may have run, so the user is told to
  // look on the host instead of running it again.
  m.start("me", "chat", uuid(2), root.path, "echo partial; sleep 1; kill -9 $PPID; sleep 5");
  // The command kills its parent, the runner, one second after printing. The pause lets the output
  // arrive first, so it is kept, while the exit code stays null because no final report came.
  const Json lost = finished(m, uuid(2));
  EXPECT_EQ(lost["message"], kRemoteJobLost);
  EXPECT_EQ(lost["output"], "partial\n");
  EXPECT_TRUE(lost["exitCode"].is_null());

  // The fake ssh inherits the environment when it is spawned, so this has to come before start().
  // A host that cannot be reached gives the same message as a runner that died.
  setenv("FAKE_SSH_UNREACHABLE", "1", 1);
  m.start("me", "chat", uuid(3), root.path, "echo never");
  EXPECT_EQ(finished(m, uuid(3))["message"], kRemoteJobLost);
  unsetenv("FAKE_SSH_UNREACHABLE");

  // A directory missing on the host is reported from there.
  m.start("me", "chat", uuid(4), root.path + "/gone", "true");
  // For a local job a missing directory makes start() itself fail. Here start() succeeds and the
  // same words arrive as the message of the finished job.
  EXPECT_EQ(finished(m, uuid(4))["message"], "聊天项目目录不可用");
}

TEST_F(RemoteHost, TerminalTypesOnceResizesCompletesAndCloses) {
  TempDir root;
  fs::create_directory(root.path + "/alpha one");
  std::ofstream(root.path + "/alpha2") << "";
  TerminalManager m(on_host("build-host"));
  const Json first = m.open_session("me", "chat", uuid(1), root.path, 80, 24);
  EXPECT_TRUE(first["running"].get<bool>());
  EXPECT_EQ(first["cwd"], root.path);
  EXPECT_TRUE(m.action("me", "chat", root.path, "info", Json::object())["shell"].is_null());
  auto t = m.session("me", "chat", uuid(1));

  // The terminal echoes what is typed, and the echo shows the unevaluated expression. Only the
  // shell's answer reads remote-42, so counting that text counts how often the input ran.
  const Json input{{"id", uuid(1)}, {"inputId", uuid(10)}, {"data", "echo remote-$((6*7))\n"}};
  EXPECT_EQ(m.action("me", "chat", root.path, "input", input), Json({{"accepted", true}}));
  EXPECT_EQ(m.action("me", "chat", root.path, "input", input), Json({{"accepted", true}}));
  Json other = input;
  other["data"] = "echo other\n";
  EXPECT_EQ(message_of([&] { m.action("me", "chat", root.path, "input", other); }), "输入编号已用于其他内容");

  EXPECT_EQ(m.action("me", "chat", root.path, "resize", Json{{"id", uuid(1)}, {"cols", 100}, {"rows", 30}}),
            Json({{"resized", true}}));
  EXPECT_EQ(message_of([&] { m.action("me", "chat", root.path, "resize", Json{{"id", uuid(1)}, {"cols", 1}, {"rows", 30}}); }),
            "无效终端尺寸");
  // The empty quotes serve the same purpose: the echoed line has them and the printed one does
  // not, so the read below stops at the output.
  t->write(uuid(11), "stty size; echo size-''done\n");
  const std::string out = read_until(*t, "size-done\r\n");
  std::size_t answers = 0;
  for (auto at = out.find("remote-42\r\n"); at != std::string::npos; at = out.find("remote-42\r\n", at + 1)) ++answers;
  EXPECT_EQ(answers, 1u) << out;
  // stty prints rows before columns, so 100 columns by 30 rows reads 30 100.
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;

  const Json done = m.action("me", "chat", root.path, "complete", Json{{"id", uuid(1)}, {"text", "ls al"}, {"selectionStart", 5}});
  EXPECT_EQ(done["cwd"], root.path);
  EXPECT_EQ(done["candidates"].size(), 2u);
  EXPECT_EQ(done["candidates"][0]["insertText"], "'alpha one/'");
  // Both names begin with alpha, which is longer than the typed al and can be inserted before a
  // choice is made.
  EXPECT_EQ(done["commonPrefixInsertText"], "alpha");
  EXPECT_EQ(message_of([&] { m.action("me", "chat", root.path, "complete", Json{{"id", uuid(1)}, {"text", "ls $X"}, {"selectionStart", 5}}); }),
            "此命令包含暂不支持的 shell 展开或操作符");

  EXPECT_EQ(m.action("me", "chat", root.path, "close", Json{{"id", uuid(1)}}), Json({{"closed", true}}));
  EXPECT_TRUE(t->wait_done(5s));
  const Json last = t->read(0);
  EXPECT_FALSE(last["running"].get<bool>());
  EXPECT_EQ(last["message"], kTerminalClosed);
  EXPECT_EQ(message_of([&] { t->write(uuid(12), "x"); }), kTerminalEnded);
}

TEST_F(RemoteHost, TerminalThatCannotStartSaysSo) {
  TempDir root;
  TerminalManagerOptions o = on_host("build-host");
  // Shortened so that the host that does not answer fails quickly. The stall lasts 30 seconds, so
  // ending in under 10 shows that the limit stopped it.
  o.remote.start_limit = 2s;
  TerminalManager m(o);
  const struct {
    const char* knob;
    const char* value;
  } hosts[] = {
      {"FAKE_SSH_PATH", "/nonexistent"},  // no python3 there
      {"FAKE_SSH_UNREACHABLE", "1"},
      {"FAKE_SSH_STALL", "30"},  // never answers: the start limit ends it
  };
  int n = 0;
  for (const auto& host : hosts) {
    setenv(host.knob, host.value, 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([&] { m.open_session("me", "chat", uuid(++n), root.path, 80, 24); }),
              "SSH 终端未能启动，请检查连接和远程 Python")
        << host.knob;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << host.knob;  // well before the stall ends
    unsetenv(host.knob);
  }
  // A terminal whose directory is gone on the host ends at once with the host's reason. It gets
  // the usual start limit: on a loaded machine the runner may take more than 2 s to start.
  TerminalManager usual(on_host("build-host"));
  usual.open_session("me", "chat", uuid(10), root.path + "/gone", 80, 24);
  auto t = usual.session("me", "chat", uuid(10));
  EXPECT_TRUE(t->wait_done(10s));
  EXPECT_EQ(t->read(0)["message"], "聊天项目目录不可用");
}

// The host completes with its own copy of the completion rules: both must answer alike.
TEST(RemoteCompletion, AgreesWithTheGatewaysOwn) {
  TempDir dir;
  fs::create_directories(dir.path + "/src dir");
  fs::create_directories(dir.path + "/srcs");
  std::ofstream(dir.path + "/src.txt") << "";
  std::ofstream(dir.path + "/it's") << "";
  std::ofstream(dir.path + "/emoji😀.md") << "";
  // The same directory serves as current directory and as home, so the cases with a tilde find the
  // same entries.
  const CompletionContext context{dir.path, "/bin/sh", dir.path};
  const Json cases = Json::parse(R"([
    ["ls sr", 5], ["ls src", 6], ["cat it", 6], ["cat 'src d", 10], ["cat src\\ d", 10], ["ls emoji😀", 10],
    ["ls zz", 5], ["ls ~", 4], ["ls ~/srcs", 9], ["ls '~/", 6], ["cd src dir", 3], ["a b", 1], ["", 0],
    ["echo $HOME/sr", 13], ["ls *.txt", 8], ["ls a\\", 5], ["ls 😀", 4], ["ls", 3], ["ls", -1], ["ls", "1"],
    ["a\nb", 1], [7, 1], ["ls src/../sr", 12], ["ls \"it", 6]
  ])");
  // Refusals are recorded next to results, so the two sides must agree on the error text as well.
  // Some cases pass a wrong type on purpose, such as a number for the text.
  Json expected = Json::array();
  for (const auto& c : cases) {
    try {
      expected.push_back(Json{{"value", complete_path(context, c[0], c[1])}});
    } catch (const Failure& e) {
      expected.push_back(Json{{"error", e.message()}});
    }
  }
  const std::string driver = R"(
import json, sys
out = []
for text, cursor in json.loads(sys.stdin.read()):
    try:
        out.append({"value": complete_path(BASE, BASE, text, cursor)})
    except Refused as e:
        out.append({"error": str(e)})
print(json.dumps(out))
)";
  // The driver is appended to the runner's source and so can use its complete_path and Refused
  // directly. Dumping the path as JSON gives a quoted string that Python also accepts as a
  // literal.
  const std::string program =
      std::string(remote_runner_script()) + "\nBASE = " + Json(dir.path).dump() + "\n" + driver;
  const ProcessResult r = run_process({.argv = {"python3", "-c", program}, .stdin_data = cases.dump(),
                                       .timeout = 20s});
  ASSERT_TRUE(r.ok()) << r.err;
  const Json answers = Json::parse(r.out);
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << cases[i].dump();
}

}  // namespace
}  // namespace pelorin::terminals
