// The desktop idle check on its own IPC connection: every outcome the callers act on.
#include <gtest/gtest.h>

#include "service_fixture.hpp"

using namespace pelorin;
using namespace pelorin::app;
using namespace pelorin::app::testing;
using namespace std::chrono_literals;

namespace {

// The three texts tell apart where a refusal came from: the chat's live state, a state that could
// not be read, or the idle_blockers callback. Tests compare them exactly because busy and blocked
// share one exception type.
constexpr const char* kBusy = "Codex 有任务运行或等待确认，请先结束任务再关闭";
constexpr const char* kUnknown = "无法确认 Codex 桌面任务状态，请检查桌面后重试";
constexpr const char* kBlocked = "Codex 有任务或待确认操作，请先处理后再关闭";

enum class Outcome { idle, busy, unknown, blocked, timeout };

}  // namespace

TEST(DesktopIdleCheck, OutcomesOfTheOwnersState) {
  struct Case {
    const char* name;
    Json state_status;  // null: no runtime status at all
    Json extra;         // merged into the state
    Outcome expected;
  };
  // The reported status alone does not decide. Two rows say "idle" but carry an open request or an
  // unfinished turn, and both count as busy. A missing status is unknown, never idle.
  const Case cases[] = {
      {"idle", "idle", Json::object(), Outcome::idle},
      {"waiting", "waiting", Json::object(), Outcome::busy},
      {"pending request", "idle", {{"requests", {{{"id", "r1"}, {"method", "item/commandExecution/requestApproval"}}}}}, Outcome::busy},
      {"turn in progress", "idle", {{"turns", {live_turn("t1", "inProgress")}}}, Outcome::busy},
      {"no runtime status", nullptr, Json::object(), Outcome::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = tid(20);
    Json state = live_state(id);
    // A null removes the whole status object, so the check meets an absent field and not one with
    // an odd value.
    if (c.state_status.is_null()) {
      state.erase("threadRuntimeStatus");
    } else {
      state["threadRuntimeStatus"]["type"] = c.state_status;
    }
    // Merged last, and update replaces top-level keys, so a row's "turns" or "requests" takes the
    // place of the default list.
    state.update(c.extra);
    // A new rig for each row keeps one chat's state from reaching the next case.
    ServiceRig rig(Json{{id, {{"state", state}, {"owner", "owner-1"}}}});
    const IdleCheckRequest request{.timeout = 5s, .ids = std::vector<std::string>{id}};
    switch (c.expected) {
      case Outcome::idle:
        EXPECT_NO_THROW(rig.service->assert_desktop_idle(request));
        break;
      // The exception type is part of the contract: busy is InvalidInput, unknown is
      // TaskStateUnavailable. A wrong type escapes the catch and fails the test.
      case Outcome::busy:
        try {
          rig.service->assert_desktop_idle(request);
          ADD_FAILURE() << "expected busy";
        } catch (const InvalidInput& e) {
          EXPECT_EQ(e.message(), kBusy);
        }
        break;
      default:
        try {
          rig.service->assert_desktop_idle(request);
          ADD_FAILURE() << "expected unknown";
        } catch (const TaskStateUnavailable& e) {
          EXPECT_EQ(e.message(), kUnknown);
        }
    }
  }
}

TEST(DesktopIdleCheck, ChatsWithoutOwnerAreIdleAndTheServiceFollowsAreUntouched) {
  const std::string owned = tid(21), ownerless = tid(22);
  ServiceRig rig(Json{{owned, {{"state", live_state(owned)}, {"owner", "owner-1"}}}});
  auto session = rig.service->session(owned);
  // Waits for the follow to be up first, so the client id and connected flag compared below are
  // settled before the check runs.
  ASSERT_TRUE(rig.wait(session, [](const LiveSession& s) { return s.connected; }));
  const auto client = rig.service->ipc().client_id();
  // The desktop is given no conversation for the second id. A throw would fail the test, so
  // returning at all shows that a chat without an owner does not block.
  rig.service->assert_desktop_idle({.timeout = 5s, .ids = std::vector<std::string>{owned, ownerless}});
  // The check used a connection of its own.
  EXPECT_EQ(rig.service->ipc().client_id(), client);
  std::lock_guard lock(session->mutex);
  EXPECT_TRUE(session->connected);
}

TEST(DesktopIdleCheck, MissingDesktopBlockersAndTimeouts) {
  const std::string id = tid(23);
  {
    // No desktop endpoint at all.
    ServiceRig rig({}, Json::object(), [](VantryOptions& o) { o.ipc_path = o.codex_home / "ipc" / "absent.sock"; });
    // The same missing socket gives opposite results: the flag accepts it as idle, and without the
    // flag it is an unknown state.
    EXPECT_NO_THROW(rig.service->assert_desktop_idle({.ids = std::vector<std::string>{id}, .allow_missing_ipc = true}));
    EXPECT_THROW(rig.service->assert_desktop_idle({.ids = std::vector<std::string>{id}}), TaskStateUnavailable);
  }
  {
    // A ledger blocker fails before any connection is opened.
    ServiceRig rig({}, Json::object(), [](VantryOptions& o) {
      // Returns true whatever ids it is given, so the refusal cannot depend on a chat's state.
      o.idle_blockers = [](const std::optional<std::vector<std::string>>&) { return true; };
    });
    try {
      rig.service->assert_desktop_idle({.ids = std::vector<std::string>{id}});
      FAIL();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), kBlocked);
    }
    EXPECT_EQ(rig.desktop().count("initialize"), 0);
  }
  {
    // An owner that never answers: running out of time proves nothing, so it is not "busy".
    ServiceRig rig(Json{{id, {{"state", live_state(id)}, {"owner", "owner-1"}}}});
    // Set after the rig is built, so the desktop is reachable and just the owner question stays
    // unanswered.
    rig.desktop().command({{"do", "set-answer"}, {"method", "thread-owner-discovery"}, {"answer", {{"silence", true}}}});
    try {
      rig.service->assert_desktop_idle({.timeout = 400ms, .ids = std::vector<std::string>{id}});
      FAIL();
    } catch (const TaskStateUnavailable& e) {
      // Time may run out at different points of the check, so either text is accepted. A "busy"
      // verdict would be InvalidInput and would not be caught here.
      EXPECT_TRUE(e.message() == kUnknown || e.message() == "Codex 任务核验超时，仍有会话未检查，请稍后重试") << e.message();
    }
  }
}
