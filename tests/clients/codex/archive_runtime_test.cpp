/*
 * Checks that stop_work ends the running turns and background terminals of a chat and its agent,
 * or says why it cannot. The fixture keeps threads and their activity as JSON files in the fake's
 * Codex home, and stop() starts a runtime on the fake and lends its request call to stop_work.
 * Tests write the activity first and then look at the outcome and at the requests the fake logged.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../../fakes/fake_codex_harness.hpp"
#include "clients/codex/thread_runtime.hpp"

namespace pelorin::codex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kChat = "00000000-0000-4000-8000-0000000000a1";
const std::string kAgent = "00000000-0000-4000-8000-0000000000a2";

// Stopping a chat's work before a disconnecting archive, against the fake stdio runtime.
class StopWorkTest : public ::testing::Test {
 protected:
  StopWorkTest() {
    const fs::path script = codex_.executable();
    options_.executable = script;
    options_.codex_home = codex_.codex_home();
    options_.cwd = codex_.codex_home();
    options_.timing.request = 3s;
    std::ofstream(codex_.codex_home() / "fake-threads.json")
        << Json{{kChat, {{"id", kChat}, {"turns", Json::array()}}}, {kAgent, {{"id", kAgent}, {"turns", Json::array()}}}}.dump();
  }

  // Opening the file truncates it, so each call replaces the previous activity instead of adding
  // to it.
  void set_activity(const Json& activity) {
    std::ofstream(codex_.codex_home() / "fake-thread-status.json") << activity.dump();
  }
  // Starts a new runtime per call and turns a refusal into its message, so both outcomes compare
  // as strings. Other exceptions pass through and fail the test.
  std::string stop(StopTiming timing = {}) {
    auto runtime = ThreadRuntime::start(options_);
    try {
      stop_work([&](const std::string& method, const Json& params) { return runtime->request(method, params); },
                {kChat, kAgent}, timing);
    } catch (const ArchiveNotSent& e) {
      return e.message();
    }
    return "stopped";
  }

  fakes::FakeCodex codex_;
  ThreadRuntime::Options options_;
};

TEST_F(StopWorkTest, InterruptsRunningTurnsAndCleansTerminalsThenWaitsForQuiet) {
  // The chat is idle but has a terminal, and the agent has a turn: one clean and one interrupt are
  // expected.
  set_activity({{kChat, {{"status", {{"type", "idle"}}}, {"terminals", {"bash-1"}}}},
                {kAgent, {{"status", {{"type", "active"}}}, {"turn", "turn-7"}}}});
  EXPECT_EQ(stop(), "stopped");
  const auto interrupts = codex_.events("request");
  std::size_t interrupted = 0;
  for (const auto& event : interrupts) {
    if (event["method"] == "turn/interrupt") {
      ++interrupted;
      EXPECT_EQ(event["params"], (Json{{"threadId", kAgent}, {"turnId", "turn-7"}}));
    }
  }
  EXPECT_EQ(interrupted, 1U);
  EXPECT_EQ(codex_.requests("thread/backgroundTerminals/clean"), 1U);
  // stop_work only prepares the archive; sending it is left to the caller.
  EXPECT_EQ(codex_.requests("thread/archive"), 0U);
}

TEST_F(StopWorkTest, RefusesWhatItCannotStop) {
  const struct {
    const char* name;
    Json activity;
    const char* message;
  } cases[] = {
      {"a turn that will not stop", {{kAgent, {{"status", {{"type", "active"}}}, {"turn", "t"}, {"stubborn", true}}}},
       archive_text::kStopPending},
      {"active without a turn in progress", {{kAgent, {{"status", {{"type", "active"}}}}}}, archive_text::kStopTurn},
      {"a request waiting", {{kChat, {{"status", {{"type", "idle"}}}, {"requests", {{{"id", 1}}}}}}},
       archive_text::kStopRequests},
      {"a status it does not know", {{kChat, {{"status", {{"type", "systemError"}}}}}}, archive_text::kStopStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_activity(c.activity);
    // The short limit, about four polls, keeps the turn that ignores its interrupt from holding up
    // the test.
    EXPECT_EQ(stop({.limit = 400ms, .poll = 100ms}), c.message);
  }
}

}  // namespace
}  // namespace pelorin::codex
