// The goal runtime's guards: only goal methods may be sent, error answers are told apart, and a
// runtime that cannot be found fails before anything starts.
#include <gtest/gtest.h>

#include "clients/codex/goal_runtime.hpp"

using namespace pelorin;
using namespace pelorin::codex;

TEST(GoalRuntime, SendsOnlyGoalMethods) {
  for (const char* allowed : {"thread/goal/get", "thread/goal/set", "thread/goal/clear"}) {
    EXPECT_TRUE(goal_method_allowed(allowed)) << allowed;
  }
  // With no executable configured nothing can start, so the refusals in the loop have to come from
  // the method check. If the executable were looked up first, the caller would get the different
  // text expected at the end of this test.
  GoalRPC runtime({.executable = std::nullopt});
  for (const char* refused : {"initialize", "thread/resume", "turn/start", "thread/goal/delete"}) {
    try {
      runtime.request(refused, Json::object());
      ADD_FAILURE() << refused << " was sent";
    } catch (const GoalError& e) {
      EXPECT_EQ(e.message(), "目标接口只允许读取、设置或取消目标") << refused;
    }
  }
  EXPECT_FALSE(runtime.running());
  try {
    runtime.get_goal("t");
    ADD_FAILURE() << "a runtime without an executable answered";
  } catch (const GoalUnavailable& e) {
    EXPECT_EQ(e.message(), "找不到桌面 App 的 Codex 运行时");
  }
}

TEST(GoalRuntime, TellsMissingMethodsFromOtherErrors) {
  // The codes -32601 and "method_not_found" are enough by themselves. Under the general code
  // -32000 the message decides: "Method Not Found: ..." counts as missing, "thread not loaded"
  // does not. An error that is a bare string is not a missing method.
  const std::pair<Json, bool> cases[] = {
      {{{"code", -32601}, {"message", "x"}}, true},
      {{{"code", "method_not_found"}}, true},
      {{{"code", -32000}, {"message", "Method Not Found: thread/goal/set"}}, true},
      {{{"code", -32000}, {"message", "thread not loaded"}}, false},
      {"boom", false},
  };
  for (const auto& [error, missing] : cases) EXPECT_EQ(goal_method_missing(error), missing) << error.dump();
}
