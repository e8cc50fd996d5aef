// The named-pipe transport and the desktop IPC client over it, against fake_pipe_owner in a second
// process. Wine runs every process as one user, so a pipe served by another user is shown by
// expecting another user's SID instead (the test's name says so).
#include "platforms/windows/named_pipe_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>

#include "clients/codex/desktop_ipc.hpp"
#include "clients/codex/ipc_frame.hpp"
#include "core/json.hpp"
#include "pipe_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using pelorin::Json;
using pelorin::codex::DesktopIPC;
using pelorin::codex::IPCError;
using pelorin::testing::FakeOwner;
using pelorin::windows::NamedPipeStream;
using pelorin::windows::PipeOptions;
using Clock = std::chrono::steady_clock;

std::error_code connect_error(const std::filesystem::path& path, const PipeOptions& options = {}) {
  try {
    NamedPipeStream::connect(path, options);
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

TEST(NamedPipeNames, OnlyLocalPipesAreOpenedAndAnAbsentOneIsFileNotFound) {
  const struct {
    const char* path;
    bool local;
  } cases[] = {
      {R"(\\.\pipe\codex-ipc)", true},     {R"(\\.\PIPE\codex-ipc)", true},  {R"(\\server\pipe\codex-ipc)", false},
      {R"(C:\Users\me\.codex\ipc.sock)", false}, {"//./pipe/codex-ipc", false}, {R"(\\.\pipe)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pelorin::windows::is_local_pipe_name(c.path), c.local);
    if (!c.local) {
      EXPECT_EQ(connect_error(c.path), std::errc::invalid_argument);
    }
  }
  EXPECT_EQ(pelorin::codex::ipc_endpoint("C:\\Users\\me\\.codex").wstring(), L"\\\\.\\pipe\\codex-ipc");

  // The desktop idle check tells an absent App from other failures by this cause.
  const std::filesystem::path absent = R"(\\.\pipe\pelorin-test-nobody-listens)";
  EXPECT_EQ(connect_error(absent), std::errc::no_such_file_or_directory);
  DesktopIPC ipc(absent, [](const Json&) {}, [] {});
  try {
    ipc.connect();
    FAIL() << "connected to nothing";
  } catch (const IPCError& e) {
    EXPECT_EQ(e.message(), "桌面 App 未连接，请打开 Codex App。");
    EXPECT_EQ(e.cause, std::errc::no_such_file_or_directory);
  }
}

TEST(NamedPipeDesktopIpc, RequestsRoundTripThroughTheOwnerAndOversizedOnesAreNeverWritten) {
  FakeOwner owner("echo");
  DesktopIPC ipc(owner.pipe(), [](const Json&) {}, [] {});
  ipc.connect();
  EXPECT_EQ(ipc.client_id(), "fake-owner");

  const Json small = ipc.request("thread-follower-load-complete-history", {{"conversationId", "t-1"}});
  EXPECT_EQ(small["result"]["echo"], Json({{"conversationId", "t-1"}}));

  // Several megabytes each way cross the pipe's small buffers in many reads and writes.
  const std::string large(3 * 1024 * 1024 + 17, 'z');
  const Json echoed = ipc.request("thread-follower-steer-turn", {{"input", large}});
  EXPECT_EQ(echoed["result"]["echo"]["input"], large);

  // One byte over the outgoing limit is refused before anything is written, so the stream stays
  // in step and the next request is answered.
  const std::string over(pelorin::codex::MAX_REQUEST, 'o');
  try {
    ipc.request("thread-follower-steer-turn", {{"input", over}});
    FAIL() << "sent an oversized frame";
  } catch (const IPCError& e) {
    EXPECT_EQ(e.message(), "消息过大");
  }
  const Json after = ipc.request("thread-follower-interrupt-turn", {{"conversationId", "t-2"}});
  EXPECT_EQ(after["result"]["method"], "thread-follower-interrupt-turn");
}

TEST(NamedPipeDesktopIpc, RefusedFrameLengthsEndTheConnection) {
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{pelorin::codex::MAX_FRAME} + 1}) {
    SCOPED_TRACE(length);
    FakeOwner owner("length:" + std::to_string(length));
    std::atomic<int> disconnects{0};
    DesktopIPC ipc(owner.pipe(), [](const Json&) {}, [&] { ++disconnects; });
    ipc.connect();
    const auto started = Clock::now();
    try {
      ipc.request("thread-follower-load-complete-history", {{"conversationId", "t"}});
      FAIL() << "answered";
    } catch (const IPCError& e) {
      EXPECT_EQ(e.message(), "桌面连接已断开");
    }
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_FALSE(ipc.client_id().has_value());
    // The reader thread runs the disconnect callback after it has failed the waiting request.
    const auto deadline = Clock::now() + 3s;
    while (disconnects.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(disconnects.load(), 1);
  }
}

TEST(NamedPipeStream, ABusyPipeIsRetriedUntilTheDeadline) {
  FakeOwner owner("echo");  // one instance: while a client holds it, the pipe is busy
  auto first = NamedPipeStream::connect(owner.pipe(), {});

  PipeOptions brief;
  brief.timeout = 300ms;
  const auto started = Clock::now();
  EXPECT_EQ(connect_error(owner.pipe(), brief), std::error_code(ERROR_PIPE_BUSY, std::system_category()));
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);

  // Freed while a second client is still within its deadline: that client gets it.
  auto second = std::async(std::launch::async, [&] { return NamedPipeStream::connect(owner.pipe(), {}); });
  std::this_thread::sleep_for(300ms);
  first->close();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  auto stream = second.get();
  stream->sendall(pelorin::codex::frame_bytes(
      pelorin::codex::frame_body({{"type", "request"}, {"requestId", "r"}, {"method", "initialize"}})));
  const auto answer = pelorin::codex::read_frame(*stream);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Json::parse(*answer)["result"]["clientId"], "fake-owner");
}

TEST(NamedPipeStream, ReadsEndWhenTheStreamClosesOrTheOwnerExits) {
  FakeOwner owner("echo");
  auto stream = NamedPipeStream::connect(owner.pipe(), {});
  char buffer[64];
  auto blocked = std::async(std::launch::async, [&] { return stream->recv(buffer, sizeof buffer); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  stream->close();
  ASSERT_EQ(blocked.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0u);
  EXPECT_THROW(stream->sendall("x"), std::system_error);
  stream->close();  // idempotent

  auto other = NamedPipeStream::connect(owner.pipe(), {});
  auto reading = std::async(std::launch::async, [&] { return other->recv(buffer, sizeof buffer); });
  owner.stop();
  ASSERT_EQ(reading.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(reading.get(), 0u);
}

TEST(NamedPipeStream, AWriteTheOwnerNeverReadsTimesOut) {
  FakeOwner owner("hold");
  PipeOptions options;
  options.write_timeout = 300ms;
  auto stream = NamedPipeStream::connect(owner.pipe(), options);
  const auto started = Clock::now();
  try {
    stream->sendall(std::string(8 * 1024 * 1024, 'w'));
    FAIL() << "an 8 MiB write completed without a reader";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(ERROR_TIMEOUT, std::system_category()));
  }
  EXPECT_LT(Clock::now() - started, 5s);
}

// Wine runs every process as the same user, so a server of another user cannot be started here;
// the refusal is shown by expecting another user (LocalSystem) for a server of our own.
TEST(NamedPipePeer, ServerOfAnotherUserIsRefused_WineHasOneUserSoTheExpectedUserIsInjected) {
  FakeOwner owner("echo");
  const std::string own = pelorin::windows::current_user_sid();
  ASSERT_EQ(own.rfind("S-1-", 0), 0u) << own;

  PipeOptions someone_else;
  someone_else.expected_user = "S-1-5-18";
  EXPECT_EQ(connect_error(owner.pipe(), someone_else), std::errc::permission_denied);

  PipeOptions ourselves;
  ourselves.expected_user = own;
  EXPECT_NO_THROW(NamedPipeStream::connect(owner.pipe(), ourselves));
}

}  // namespace
