// The rules of native goals, free of any service state: what counts as a goal, a goal's
// identity, how a goal command is planned against the goal as it stands, when a state proves a
// sent command, the activation message (its id and text by locale), and the read-only reader of
// Codex's saved goals. Pure functions, except read_native_goal (a read-only SQLite open).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::app {

enum class GoalAction { create, pause, resume, edit, cancel };

std::string_view to_string(GoalAction action);
std::optional<GoalAction> parse_goal_action(std::string_view text);

std::string trimmed(std::string_view text);

// The goal status `text` names (`usage_limited` and `budget_limited` read as their camel-case
// forms), or nullopt for an unknown one.
std::optional<std::string> goal_status(const Json& text);
// The goal in `value` (unwrapping a {goal: ...} envelope, applying the saved row's aliases and
// the status aliases), or null when it has no non-blank objective and known status.
Json normalize_goal(const Json& value);
// [objective, createdAt] — createdAt from `createdAt`, else `createdAtMs` / 1000 rounded down.
Json goal_identity(const Json& goal);
// What names a goal in an activation id: its goalId, else "created:<time>", else "objective:<text>".
std::string goal_identity_text(const Json& goal);

// What planning a command against the current (normalized, possibly null) goal decided.
struct GoalPlan {
  enum class Decision { execute, duplicate, invalid } decision;
  std::string message;  // the refusal, for invalid
};
GoalPlan plan_goal_command(GoalAction action, const std::string& objective, const Json& current);
// The status a command leaves the goal in: active, paused or cancelled.
std::string expected_goal_status(GoalAction action);
// True when `current` shows the recorded command `entry` took effect.
bool goal_state_confirms(const Json& entry, const Json& current);

// "zh-CN" or "en-US".
std::string normalize_locale(const Json& locale);
// The message that starts work after a goal is created or resumed.
std::string activation_text(const std::string& locale, GoalAction action);
std::string activation_id(const std::string& thread_id, GoalAction action, const std::string& transition_id,
                          const Json& goal);

// A read of Codex's saved goal of a thread: the normalized goal (or null), and whether the
// absence is proven (the database exists, opens, and has no row for the thread).
struct NativeGoalRead {
  Json goal;
  bool absent = false;
};
NativeGoalRead read_native_goal(const std::filesystem::path& codex_home, const std::string& thread_id);

}  // namespace pelorin::app
