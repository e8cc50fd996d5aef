/*
 * Drives a SharedServer against a fake Codex daemon over its socket and checks what callers see
 * when requests succeed, are refused, time out or lose their channel. Each test scripts the
 * daemon, opens a server and starts it before sending requests. Messages the server passes on are
 * collected in the fixture under a mutex, while failures are compared by their exact text. The
 * daemon's own records show which requests really reached it.
 */
#include "clients/codex/shared_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "../../fakes/fake_codex_harness.hpp"
#include "clients/codex/app_server_error.hpp"

namespace pelorin::codex {
namespace {

using namespace std::chrono_literals;

class SharedServerTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, so the returned server must not outlive it; the tests keep
  // it in a local variable.
  std::unique_ptr<SharedServer> open() {
    return std::make_unique<SharedServer>(connect_stream(fake.socket_path()), [this](const Json& message) {
      std::lock_guard lock(mutex);
      events.push_back(message);
    });
  }
  std::vector<Json> received() {
    std::lock_guard lock(mutex);
    return events;
  }
  static std::string failure_text(const std::function<void()>& action) {
    try {
      action();
    } catch (const IPCError& error) {
      return error.message();
    }
    return "no failure";
  }

  fakes::FakeCodex fake;
  std::mutex mutex;
  std::vector<Json> events;
};

TEST_F(SharedServerTest, AllowlistedRequestsAndTheirFailures) {
  fake.set_scenario(
      {{"answers",
        {{"thread/read",
          {{"notify", {{{"method", "thread/started"}, {"params", {{"id", "t1"}}}}}}, {"result", {{"id", "t1"}}}}},
         {"thread/name/set", {{"error", {{"code", -32000}, {"message", "bad name"}}}}},
         {"thread/unarchive", {{"error", {{"code", -32601}, {"message", "unknown"}}}}},
         {"turn/start", {{"hang", true}}}}}});
  fake.start_daemon();
  auto server = open();
  server->start();
  EXPECT_EQ(server->request("thread/read", {{"threadId", "t1"}}), Json({{"id", "t1"}}));
  // There is no wait here: the notification has to be delivered before the request it precedes
  // returns.
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0]["method"], "thread/started");

  EXPECT_EQ(failure_text([&] { server->request("thread/delete", Json::object()); }), "不支持的 WSL 会话操作");
  // The refusal happens on this side, before anything is sent.
  EXPECT_EQ(fake.requests("thread/delete"), 0u);
  try {
    server->request("thread/name/set", Json::object());
    ADD_FAILURE() << "answered";
  } catch (const SharedServerRejected& error) {
    // The caller gets a fixed text as the message, while the daemon's own error object stays
    // available in the error field.
    EXPECT_EQ(error.message(), "WSL Codex 拒绝此操作，请检查原会话状态和版本");
    EXPECT_EQ(error.error["message"], "bad name");
  }
  try {
    server->request("thread/unarchive", Json::object());
    ADD_FAILURE() << "answered";
  } catch (const ArchiveRejected& error) {
    EXPECT_EQ(error.reason, "unsupported");
  }
  EXPECT_EQ(failure_text([&] { server->request("turn/start", Json::object(), 300ms); }),
            "WSL 操作超时，写入结果未确认；请检查原会话");
  // The daemon did receive the request, so a timeout leaves its outcome unknown. The count of one
  // shows that it was not sent again.
  EXPECT_EQ(fake.requests("turn/start"), 1u);

  const auto sent = fake.events("request");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0]["params"]["clientInfo"], Json({{"name", "vantry_wsl"}, {"version", "0.2"}}));
  EXPECT_EQ(sent[1]["method"], "initialized");
}

TEST_F(SharedServerTest, ALostChannelFailsWaitingRequestsAndSaysSoOnce) {
  fake.set_scenario({{"answers", {{"thread/list", {{"hang", true}}}, {"turn/interrupt", {{"drop", true}}}}}});
  fake.start_daemon();
  auto server = open();
  server->start();
  auto waiting = std::async(std::launch::async, [&] {
    return failure_text([&] { server->request("thread/list", Json::object(), 10s); });
  });
  // The first request must be pending before the channel drops. If it came later, it would fail
  // with the shorter text used for an already closed channel.
  ASSERT_TRUE(fakes::poll_until([&] { return fake.requests("thread/list") == 1; }, 5s));
  EXPECT_EQ(failure_text([&] { server->request("turn/interrupt", Json::object(), 10s); }),
            "WSL 控制通道已断开，操作结果待核对");
  EXPECT_EQ(waiting.get(), "WSL 控制通道已断开，操作结果待核对");
  // Nothing was sent this time, so the text does not mention an outcome that still has to be
  // checked.
  EXPECT_EQ(failure_text([&] { server->request("thread/list", Json::object()); }), "WSL 控制通道已断开");
  // Closing after the loss must not add a second notice, so the events are counted only after it.
  server->close();
  const auto all = received();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], Json({{"method", "vantry/disconnected"}}));
}

TEST_F(SharedServerTest, StrictHandshakeAndFrames) {
  struct Case {
    fakes::FakeCodex::Env knobs;
    const char* text;
  };
  // The first two daemons fail the handshake itself. The third gets past it and breaks the frame
  // rules by masking its frames, so start() reports a lost channel instead.
  for (const Case& c : {Case{{{"FAKE_CODEX_HANDSHAKE", "bad-accept"}}, "WSL 控制通道身份握手失败"},
                        Case{{{"FAKE_CODEX_HANDSHAKE", "reject"}}, "WSL 控制通道身份握手失败"},
                        Case{{{"FAKE_CODEX_MASK_FRAMES", "1"}}, "WSL 控制通道已断开，操作结果待核对"}}) {
    SCOPED_TRACE(c.text);
    fake.start_daemon(c.knobs);
    auto server = open();
    EXPECT_EQ(failure_text([&] { server->start(); }), c.text);
    // The daemon is stopped so that the next case can start one with its own settings.
    fake.stop_daemon();
  }
}

}  // namespace
}  // namespace pelorin::codex
