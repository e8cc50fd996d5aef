/*
 * Brings goal JSON from different sources into one form and decides from that form what a command
 * should do. normalize_goal gives either a usable goal or null, and plan_goal_command compares its
 * status and trimmed objective with the command. goal_state_confirms runs the same planner against
 * a later goal, where a duplicate means the effect is already there. read_native_goal passes a
 * saved row through normalize_goal, and keeps "no row" apart from "could not tell".
 */
#include "app/service/goals_model.hpp"

#include <chrono>
#include <thread>

#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/uuid.hpp"

namespace pelorin::app {

namespace {

constexpr const char* kOtherGoal = "目标已发生变化，请刷新后重试";

// A missing key or a non-object gives a shared null, so callers can test the type without checking
// first. Otherwise the reference points into value, which must outlive it.
const Json& member(const Json& value, const char* key) {
  static const Json none;
  if (!value.is_object()) return none;
  const auto found = value.find(key);
  return found == value.end() ? none : *found;
}

// Fractions are cut off, so 1700.9 gives "1700". An empty result means no usable value, which
// goal_identity_text takes as a cue to try the next field.
std::string number_text(const Json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return std::to_string(static_cast<std::int64_t>(value.get<double>()));
  if (value.is_string()) return value.get<std::string>();
  return {};
}

}  // namespace

std::string_view to_string(GoalAction action) {
  switch (action) {
    case GoalAction::create: return "create";
    case GoalAction::pause: return "pause";
    case GoalAction::resume: return "resume";
    case GoalAction::edit: return "edit";
    case GoalAction::cancel: return "cancel";
  }
  return "";
}

std::optional<GoalAction> parse_goal_action(std::string_view text) {
  // A new action must join this list too, or its text will not parse.
  for (GoalAction action : {GoalAction::create, GoalAction::pause, GoalAction::resume, GoalAction::edit,
                            GoalAction::cancel}) {
    if (to_string(action) == text) return action;
  }
  return std::nullopt;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  // Blank text has no first character to keep, so it returns before the length is computed. For "
  // a b " first is 2 and the last is 4, giving length 3 and "a b".
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::optional<std::string> goal_status(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  const std::string& status = text.get_ref<const std::string&>();
  if (status == "usage_limited") return "usageLimited";
  if (status == "budget_limited") return "budgetLimited";
  for (const char* known : {"active", "budgetLimited", "blocked", "paused", "complete", "usageLimited"}) {
    if (status == known) return status;
  }
  return std::nullopt;
}

Json normalize_goal(const Json& value) {
  if (!value.is_object()) return nullptr;
  // The presence of the key decides, so {"goal": null} yields null whatever else the envelope
  // holds.
  if (value.contains("goal")) return normalize_goal(value["goal"]);
  Json goal = value;
  static const std::pair<const char*, const char*> kAliases[] = {
      {"thread_id", "threadId"},     {"goal_id", "goalId"},
      {"token_budget", "tokenBudget"}, {"tokens_used", "tokensUsed"},
      {"time_used_seconds", "timeUsedSeconds"}, {"created_at_ms", "createdAtMs"},
      {"updated_at_ms", "updatedAtMs"}};
  for (const auto& [column, alias] : kAliases) {
    // When both spellings are present the camel-case value wins. The column's own name stays in
    // the goal beside the alias.
    if (goal.contains(column) && !goal.contains(alias)) goal[alias] = goal[column];
  }
  const Json& objective = member(goal, "objective");
  // The objective is only tested here and keeps its outer spaces, so the comparisons below trim it
  // themselves.
  if (!objective.is_string() || trimmed(objective.get_ref<const std::string&>()).empty()) return nullptr;
  const auto status = goal_status(member(goal, "status"));
  if (!status) return nullptr;
  goal["status"] = *status;
  return goal;
}

Json goal_identity(const Json& goal) {
  Json created = member(goal, "createdAt");
  if (created.is_null()) {
    const Json& ms = member(goal, "createdAtMs");
    // 1700000001999 becomes 1700000001, so a goal carrying only milliseconds equals the same goal
    // carrying createdAt in whole seconds. With neither field the time stays null and the
    // objective alone decides.
    if (ms.is_number_integer()) created = ms.get<std::int64_t>() / 1000;
    else if (ms.is_number()) created = static_cast<std::int64_t>(ms.get<double>() / 1000);
  }
  return Json::array({trimmed(text_of(goal, "objective")), created});
}

std::string goal_identity_text(const Json& goal) {
  const std::string goal_id = number_text(member(goal, "goalId"));
  if (!goal_id.empty()) return goal_id;
  // Milliseconds are tried first here, the reverse of goal_identity: createdAtMs 5000 gives
  // "created:5000" even when createdAt is 5.
  std::string created = number_text(member(goal, "createdAtMs"));
  if (created.empty()) created = number_text(member(goal, "createdAt"));
  if (!created.empty()) return "created:" + created;
  return "objective:" + text_of(goal, "objective");
}

GoalPlan plan_goal_command(GoalAction action, const std::string& objective, const Json& current) {
  using D = GoalPlan::Decision;
  const bool none = current.is_null();
  const std::string status = none ? "" : text_of(current, "status");
  const std::string mine = trimmed(objective);
  const std::string theirs = none ? "" : trimmed(text_of(current, "objective"));
  // A blank objective never matches, so pause, resume and cancel without one are refused while a
  // goal exists.
  const bool same = !mine.empty() && mine == theirs;
  switch (action) {
    case GoalAction::create:
      // A completed goal may be replaced, even by the same text. Otherwise only the same
      // objective, already active, counts as a repeat; the same text on a paused goal is refused.
      if (none || status == "complete") return {D::execute, {}};
      if (same && status == "active") return {D::duplicate, {}};
      return {D::invalid, "此聊天已有未完成目标，请先处理当前目标"};
    case GoalAction::cancel:
      // With no goal left, the cancel has nothing to do and counts as already done.
      if (none) return {D::duplicate, {}};
      if (!same) return {D::invalid, kOtherGoal};
      return {D::execute, {}};
    case GoalAction::edit:
      // Here the objective is the new text, so a difference is expected and is what makes the edit
      // execute. The goal must be paused first.
      if (none || status != "paused") return {D::invalid, "请先暂停目标，再修改目标内容"};
      return {same ? D::duplicate : D::execute, {}};
    case GoalAction::pause:
    case GoalAction::resume: {
      if (none) return {D::invalid, "当前聊天没有可操作的目标"};
      if (!same) return {D::invalid, kOtherGoal};
      const bool pause = action == GoalAction::pause;
      if (status == (pause ? "paused" : "active")) return {D::duplicate, {}};
      // Pause is accepted from four states, resume from paused alone. A complete goal refuses
      // both, and a blocked one can be paused but not resumed directly.
      if (pause && (status == "active" || status == "blocked" || status == "usageLimited" || status == "budgetLimited")) {
        return {D::execute, {}};
      }
      if (!pause && status == "paused") return {D::execute, {}};
      return {D::invalid, pause ? "目标当前状态不支持暂停" : "目标当前状态不支持恢复"};
    }
  }
  return {D::invalid, "目标操作无效"};
}

std::string expected_goal_status(GoalAction action) {
  switch (action) {
    case GoalAction::create:
    case GoalAction::resume: return "active";
    case GoalAction::pause:
    // An edit is planned only on a paused goal, hence paused and not active.
    case GoalAction::edit: return "paused";
    // goal_status does not accept this word, so no normalized goal carries it; a cancel is
    // confirmed by a null goal instead.
    case GoalAction::cancel: return "cancelled";
  }
  return "unknown";
}

bool goal_state_confirms(const Json& entry, const Json& current) {
  const auto action = parse_goal_action(text_of(entry, "action"));
  if (!action) return false;
  if (*action == GoalAction::cancel) return current.is_null();
  // For a pause of "ship", a goal "ship" now paused plans as duplicate and confirms; one still
  // active plans as execute and does not.
  const GoalPlan plan = plan_goal_command(*action, text_of(entry, "objective"), current);
  const bool duplicate = plan.decision == GoalPlan::Decision::duplicate;
  const Json& before = member(entry, "before");
  // The same objective may belong to a goal created later, so a recorded earlier goal must also
  // match in creation time. Without one, the planner's answer stands alone.
  if ((*action == GoalAction::pause || *action == GoalAction::resume) && before.is_object()) {
    return duplicate && goal_identity(before) == goal_identity(current);
  }
  return duplicate;
}

std::string normalize_locale(const Json& locale) {
  if (!locale.is_string()) return "zh-CN";
  const std::string text = trimmed(locale.get_ref<const std::string&>());
  if (text == "zh-CN" || text == "en-US") return text;
  // Any text starting with "en" in either case counts as English, so "EN_gb" gives "en-US"; the
  // rest falls back to Chinese.
  if (text.size() >= 2 && (text[0] == 'e' || text[0] == 'E') && (text[1] == 'n' || text[1] == 'N')) return "en-US";
  return "zh-CN";
}

std::string activation_text(const std::string& locale, GoalAction action) {
  // The match is exact, so pass a locale that went through normalize_locale; "en" would give the
  // Chinese text.
  const bool english = locale == "en-US";
  if (action == GoalAction::resume) {
    return english ? "Goal resumed. Continue working on it." : "目标已恢复。请继续执行当前目标。";
  }
  return english ? "Goal created. Start working on it now. Do not create it again."
                 : "目标已创建。请立即开始执行当前目标，不要重复创建目标。";
}

std::string activation_id(const std::string& thread_id, GoalAction action, const std::string& transition_id,
                          const Json& goal) {
  // A version 5 UUID depends only on its inputs, so repeating a transition gives the same id.
  // Without a transition id, creating goal "g1" hashes "goal-activation:v1:create:g1".
  const std::string basis = transition_id.empty() ? goal_identity_text(goal) : transition_id;
  return uuid5(thread_id, "goal-activation:v1:" + std::string(to_string(action)) + ":" + basis);
}

NativeGoalRead read_native_goal(const std::filesystem::path& codex_home, const std::string& thread_id) {
  const auto path = codex_home / "goals_1.sqlite";
  std::error_code error;
  // A missing database proves nothing about the goal, so absent stays false. The error_code form
  // reports a failed check as false instead of throwing.
  if (!std::filesystem::is_regular_file(path, error)) return {};
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    try {
      auto db = sqlite::Database::open_read_only(std::filesystem::absolute(path), std::chrono::milliseconds(50));
      auto statement = db.prepare("SELECT * FROM thread_goals WHERE thread_id = ?");
      statement.bind(1, thread_id);
      if (!statement.step()) return {nullptr, true};
      Json row = Json::object();
      for (int column = 0; column < statement.column_count(); ++column) {
        const std::string name = statement.column_name(column);
        switch (statement.column_type(column)) {
          case sqlite::ColumnType::integer: row[name] = statement.column_int64(column); break;
          case sqlite::ColumnType::real: row[name] = statement.column_double(column); break;
          case sqlite::ColumnType::text: row[name] = statement.column_string(column); break;
          // Remaining column types, such as blobs and SQL nulls, become JSON null under the
          // column's name.
          default: row[name] = nullptr; break;
        }
      }
      // A row that does not normalize gives a null goal with absent false, since a row does exist.
      return {normalize_goal(row), false};
    } catch (const sqlite::Error& e) {
      // Only SQLite errors are retried, each time with a fresh open: five attempts with four 20 ms
      // pauses between them. Other exceptions give up at once.
      if (attempt == kAttempts) {
        log_warning(std::string("Saved goal unreadable: ") + e.what());
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const std::exception& e) {
      log_warning(std::string("Saved goal unreadable: ") + e.what());
      return {};
    }
  }
  return {};
}

}  // namespace pelorin::app
