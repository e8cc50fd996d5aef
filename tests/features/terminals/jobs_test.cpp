/*
 * Runs real shell commands through TerminalManager and checks the text decoder for their output. A
 * job starts under an owner, a chat and an id; the same three fetch it back, after which a test
 * waits for the end and reads from a cursor. Covered are the limits on output, running jobs and
 * run time, the refusal to run an id twice, stopping, and the environment a command sees. Managers
 * are declared after their temporary directory and so are destroyed before it is removed.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "core/failure.hpp"
#include "features/terminals/child_process.hpp"
#include "features/terminals/command_job.hpp"
#include "features/terminals/output_text.hpp"
#include "features/terminals/terminal_manager.hpp"
#include "terminal_fixture.hpp"

namespace pelorin::terminals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_fixture;

// A timeout after 20 seconds is recorded without ending the test. Reading from 0 asks for the
// whole output; if its start is no longer kept, the result says so with reset.
Json wait_job(TerminalManager& m, const std::string& owner, const std::string& id) {
  auto job = m.get(owner, "chat", id);
  EXPECT_TRUE(job->wait(20s));
  return job->read(0);
}

TEST(OutputText, DecodesSplitSequencesAndCountsCharacters) {
  Utf8Decoder decoder;
  std::u32string out;
  const std::string text = "a€😀";
  // One byte at a time splits the 3-byte and the 4-byte character across calls, so the decoder has
  // to hold unfinished bytes between them.
  for (char c : text) decoder.feed(std::string(1, c), out);
  EXPECT_EQ(out, U"a€😀");
  out.clear();
  decoder.feed("x\xE2\x82", out);
  // Two of three bytes are pending here, and flush turns them into a single replacement character.
  decoder.flush(out);
  EXPECT_EQ(out, U"x\uFFFD");
  out.clear();
  // The literal is in two parts because b is a hex digit and would otherwise be read as part of
  // the escape.
  decoder.feed("\xFF" "b", out);
  EXPECT_EQ(out, U"\uFFFDb");
}

TEST(CommandJobs, MultibyteOutputKeepsTheLastCharactersAndResetsOldCursors) {
  TempDir dir;
  TerminalManager m;
  // 300,000 characters of three bytes each.
  m.start("me", "chat", uuid(1), dir.path,
          "python3 -c \"import sys; sys.stdout.write('界' * 300000)\"");
  const Json done = wait_job(m, "me", uuid(1));
  EXPECT_EQ(done["exitCode"], 0);
  // Cursors count characters: 900,000 bytes were written but the cursor ends at 300,000. Reading
  // from 299,990 below gives the last ten, and a cursor past the end resets just like one that
  // lies before the kept text.
  EXPECT_EQ(done["cursor"], 300000);
  EXPECT_TRUE(done["truncated"].get<bool>());
  EXPECT_TRUE(done["reset"].get<bool>());
  EXPECT_EQ(from_utf8(done["output"].get<std::string>()).size(), kJobKeptCharacters);
  const Json tail = m.get("me", "chat", uuid(1))->read(299990);
  EXPECT_FALSE(tail["reset"].get<bool>());
  EXPECT_EQ(tail["output"], "界界界界界界界界界界");
  EXPECT_TRUE(m.get("me", "chat", uuid(1))->read(300001)["reset"].get<bool>());
}

TEST(CommandJobs, StartIsIdempotentPerIdAndRememberedAfterPruning) {
  TempDir dir;
  TerminalManagerOptions options;
  options.limits.kept_jobs = 1;
  TerminalManager m(options);
  m.start("me", "chat", uuid(1), dir.path, "echo once >> runs");
  wait_job(m, "me", uuid(1));
  // The same start again re-reads the job; the command does not run twice.
  const Json again = m.start("me", "chat", uuid(1), dir.path, "echo once >> runs");
  EXPECT_FALSE(again["running"].get<bool>());
  std::ifstream runs(dir.path + "/runs");
  std::string content((std::istreambuf_iterator<char>(runs)), {});
  // The command appends to the file, so a second run would show as a second line.
  EXPECT_EQ(content, "once\n");
  EXPECT_EQ(message_of([&] { m.start("me", "chat", uuid(1), dir.path, "echo other"); }), "执行编号已用于另一条命令");
  // A second job prunes the first (only one is kept): its id is still never run again.
  m.start("me", "chat", uuid(2), dir.path, "true");
  wait_job(m, "me", uuid(2));
  m.start("me", "chat", uuid(3), dir.path, "true");
  // The same id with the same command was answered from its record above. With that record pruned,
  // the identical call is refused instead.
  EXPECT_EQ(message_of([&] { m.start("me", "chat", uuid(1), dir.path, "echo once >> runs"); }),
            "此命令记录已过期，不会重复执行");
  // Another login's job looks absent.
  EXPECT_EQ(message_of([&] { m.get("other", "chat", uuid(3)); }), "命令不存在或不属于当前登录；网关重启后记录会清除");
}

TEST(CommandJobs, LimitsAndInputChecks) {
  TempDir dir;
  TerminalManager m;
  // The command is Json so that a number can be passed too. The case with a zero byte gives its
  // length, since a plain literal would end there.
  const struct {
    Json command;
    std::string root;
    std::string message;
  } cases[] = {
      {"  ", dir.path, "请输入有效命令（最多 16,000 字符）"},
      {std::string("a\0b", 3), dir.path, "请输入有效命令（最多 16,000 字符）"},
      {std::string(16001, 'x'), dir.path, "请输入有效命令（最多 16,000 字符）"},
      {42, dir.path, "请输入有效命令（最多 16,000 字符）"},
      {"true", dir.path + "/missing", "聊天项目目录不可用"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { m.start("c", "chat", uuid(40), c.root, c.command); }), c.message) << c.command;
  }
  // 16,000 characters of multibyte text are within the limit (the check counts characters).
  std::string long_command = "true #";
  // The prefix has 6 characters, and 6 + 15,994 is exactly 16,000. Everything after the # is a
  // comment to the shell.
  for (int i = 0; i < 15994; ++i) long_command += "界";
  EXPECT_TRUE(m.start("c", "chat", uuid(41), dir.path, long_command).is_object());
  ASSERT_TRUE(m.get("c", "chat", uuid(41))->wait(10s));

  for (int i = 0; i < 4; ++i) m.start("a", "chat", uuid(i), dir.path, "sleep 30");
  EXPECT_EQ(message_of([&] { m.start("a", "chat", uuid(4), dir.path, "sleep 30"); }), "请先停止或等待正在运行的命令");
  // i / 4 spreads twelve jobs over three logins, four each, so none of them passes its own limit.
  // With the first four that makes 16 running, and b is refused without having a job of its own.
  for (int i = 0; i < 12; ++i) m.start("o" + std::to_string(i / 4), "chat", uuid(10 + i), dir.path, "sleep 30");
  EXPECT_EQ(message_of([&] { m.start("b", "chat", uuid(30), dir.path, "sleep 30"); }), "请先停止或等待正在运行的命令");

  m.close();
}

TEST(CommandJobs, StopKillsGrandchildrenWithTermThenKill) {
  TempDir dir;
  TerminalManager m;
  // The grandchild ignores SIGTERM, so only the SIGKILL one second later ends it.
  m.start("me", "chat", uuid(1), dir.path,
          "sh -c 'trap \"\" TERM; echo $$ > grandchild; while :; do sleep 0.1; done' & wait");
  const std::string pid_file = dir.path + "/grandchild";
  for (int i = 0; i < 100 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  const auto started = std::chrono::steady_clock::now();
  const Json stopped = m.action("me", "chat", dir.path, "stop", Json{{"id", uuid(1)}});
  EXPECT_EQ(stopped["message"], "已停止");
  EXPECT_TRUE(m.get("me", "chat", uuid(1))->wait(10s));
  // The job cannot end before the SIGKILL, so the time since the stop shows that the grace period
  // was kept; 900 ms leaves some slack below the full second.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // Gone, or a zombie waiting for its new parent to reap it. SIGKILL has been sent by now; the
  // kernel finishes the process a moment later on a busy machine.
  std::string state;
  for (int i = 0; i < 60; ++i) {
    // The file starts with the pid, the name in parentheses and the state. For a process that is
    // gone it cannot be opened, which leaves state empty.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid_text, name;
    state.clear();
    stat >> pid_text >> name >> state;
    if (!stat || state == "Z") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST(CommandJobs, RunLimitEndsTheJob) {
  TempDir dir;
  TerminalManagerOptions options;
  options.job_timing.run_limit = 300ms;
  TerminalManager m(options);
  m.start("me", "chat", uuid(1), dir.path, "sleep 30");
  const Json done = wait_job(m, "me", uuid(1));
  // The text is fixed: it says 30 minutes although the limit set here is 300 ms.
  EXPECT_EQ(done["message"], "命令已达到 30 分钟运行上限");
  EXPECT_FALSE(done["running"].get<bool>());
}

TEST(ChildEnvironment, WithholdsSecretsAndGatewaySettings) {
  setenv("OPENAI_API_KEY", "sk-1", 1);
  setenv("DEEPSEEK_API_KEY", "sk-2", 1);
  setenv("PELORIN_SOMETHING", "x", 1);
  setenv("USER_THING", "kept", 1);
  TempDir dir;
  TerminalManager m;
  m.start("me", "chat", uuid(1), dir.path, "env");
  const std::string out = wait_job(m, "me", uuid(1))["output"];
  EXPECT_EQ(out.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_EQ(out.find("DEEPSEEK_API_KEY"), std::string::npos);
  EXPECT_EQ(out.find("PELORIN_"), std::string::npos);
  EXPECT_NE(out.find("USER_THING=kept"), std::string::npos);
  EXPECT_NE(out.find("TERM=dumb"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::terminals
