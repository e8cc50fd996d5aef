#include "core/process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json_file.hpp"
#include "core/random.hpp"
#include "test_support.hpp"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::TempDir;

ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.argv = {"sh", "-c", script};
  return options;
}

// Gone, or a zombie waiting for an init that may never reap it.
bool is_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    const ProcessResult result = run_process(shell(c.script));
    EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(result.signal, c.signal) << c.script;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.ok(), c.exit_code == 0);
  }
}

TEST(Process, FeedsStdinAndReadsBothStreamsAtOnce) {
  // 3 MB each way, more than any pipe holds: a child writing to stderr while we only read
  // stdout, or blocked on stdout while we only write stdin, would hang.
  const std::string input = random_bytes(3 * 1024 * 1024);
  ProcessOptions options = shell("cat; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero");
  options.stdin_data = input;
  ProcessResult result = run_process(options);
  ASSERT_TRUE(result.ok()) << result.err.substr(0, 200);
  EXPECT_EQ(result.out.size(), input.size() + 1000000);
  EXPECT_EQ(result.out.substr(0, input.size()), input);
  EXPECT_EQ(result.err, std::string(2000000, '\0'));

  // Beyond the limit output is read and dropped; the child still runs to the end.
  options = shell("head -c 1000000 /dev/zero; head -c 500000 /dev/zero >&2; echo done >&2");
  options.output_limit = 1000;
  result = run_process(options);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.out.size(), 1000u);
  EXPECT_EQ(result.err.size(), 1000u);

  // A child that never reads its input neither blocks nor kills us with SIGPIPE.
  options = shell("exec 0<&-; echo closed");
  options.stdin_data = std::string(1 << 20, 'x');
  result = run_process(options);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.out, "closed\n");
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  ::setenv("PELORIN_TEST_INHERITED", "inherited", 1);
  ::setenv("PELORIN_TEST_REMOVED", "present", 1);
  ProcessOptions options = shell(
      "echo \"$PELORIN_TEST_INHERITED|${PELORIN_TEST_REMOVED-unset}|$PELORIN_TEST_SET\"; pwd");
  options.env = {{"PELORIN_TEST_REMOVED", std::nullopt}, {"PELORIN_TEST_SET", "a b=c 中"}};
  TempDir dir;
  options.cwd = dir.path();
  const ProcessResult result = run_process(options);
  EXPECT_EQ(result.out, "inherited|unset|a b=c 中\n" + std::filesystem::canonical(dir.path()).string() + "\n");

  // From an empty environment the program is still found on the default search path.
  ProcessOptions bare;
  bare.argv = {"env"};
  bare.clear_env = true;
  bare.env = {{"ONLY", "this"}};
  EXPECT_EQ(run_process(bare).out, "ONLY=this\n");
  ::unsetenv("PELORIN_TEST_INHERITED");
  ::unsetenv("PELORIN_TEST_REMOVED");
}

TEST(Process, ProgramsThatCannotStartThrow) {
  TempDir dir;
  write_file_atomic(dir / "not-executable", "#!/bin/sh\necho hi\n");
  const struct {
    ProcessOptions options;
    const char* why;
  } cases[] = {
      {{.argv = {"pelorin-no-such-program"}}, "not on PATH"},
      {{.argv = {(dir / "missing").string()}}, "missing path"},
      {{.argv = {(dir / "not-executable").string()}}, "not executable"},
      {{.argv = {dir.path().string()}}, "a directory"},
      {{.argv = {"true"}, .cwd = dir / "no-such-dir"}, "missing working directory"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(run_process(c.options), std::system_error) << c.why;
    EXPECT_THROW(spawn_detached(c.options, std::nullopt), std::system_error) << c.why;
  }
  EXPECT_THROW(run_process({}), std::invalid_argument);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  struct Case {
    const char* script;
    int signal;  // what ended the child
  };
  const Case cases[] = {
      // The grandchild shares the group: it must die with the child and release the pipe.
      {"sleep 30 & echo $!; wait", SIGTERM},
      // Ignoring SIGTERM only buys the grace period.
      {"trap '' TERM; sleep 30 & echo $!; wait; wait", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessOptions options = shell(c.script);
    options.timeout = 300ms;
    options.kill_grace = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = run_process(options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.signal, c.signal);
    const pid_t grandchild = std::stoi(result.out);
    EXPECT_TRUE(eventually([&] { return is_gone(grandchild); })) << "grandchild " << grandchild << " survived";
  }
}

TEST(Process, SessionOfTheChild) {
  const std::string own_session = std::to_string(::getsid(0));
  // Field 6 of /proc/<pid>/stat is the session id.
  ProcessOptions options = shell("cut -d' ' -f6 /proc/$$/stat");
  const std::string in_new = run_process(options).out;
  EXPECT_NE(in_new, own_session + "\n");
  options.new_session = false;
  EXPECT_EQ(run_process(options).out, own_session + "\n");
}

TEST(Process, DetachedChildRunsOnItsOwnAndReadsItsInput) {
  TempDir dir;
  const auto log = dir / "child.log";
  write_file_atomic(log, "earlier\n");
  ProcessOptions options = shell("read line; echo \"got $line from $PELORIN_TEST_DETACHED\"; exec sleep 30");
  options.stdin_data = "hello\n";
  options.env = {{"PELORIN_TEST_DETACHED", "env"}};
  const pid_t pid = spawn_detached(options, log);
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(eventually([&] { return read_file(log) == "earlier\ngot hello from env\n"; })) << read_file(log);
  EXPECT_EQ(::kill(pid, 0), 0) << "not running";
  // Not our child (nothing of it to reap) and not in our session.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return is_gone(pid); }));

  // A new log file is private; without one the output goes nowhere.
  const auto fresh = dir / "fresh.log";
  const pid_t quiet = spawn_detached(shell("echo to-log"), fresh);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(fresh) && read_file(fresh) == "to-log\n"; }));
  EXPECT_EQ(test_support::mode_of(fresh), 0600u);
  EXPECT_TRUE(eventually([&] { return is_gone(quiet); }));
  EXPECT_GT(spawn_detached(shell("echo nowhere"), std::nullopt), 0);
}

}  // namespace
}  // namespace pelorin
