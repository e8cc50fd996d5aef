// Native goals of the chats: goal commands (create, pause, resume, edit, cancel) recorded in the
// goal command ledger before they are sent and never sent twice, reconciled by later reads of the
// goal; the activation message that starts work after a goal is created or resumed (sent once
// through the ordinary submission path); and what views show of goals.
//
// Lock order: the operation gate → a chat's action lock → the goal lock (re-entrant, per
// service) → the submission ledger's lock or the goal ledger's lock (leaves). The goal lock is
// held across goal requests (it serialises the commands of the service); neither ledger lock is.
#include <algorithm>
#include <cctype>

#include "app/service/goals_ledger.hpp"
#include "app/service/goals_model.hpp"
#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "clients/codex/catalog_runtime.hpp"
#include "clients/codex/cli_runtime.hpp"
#include "clients/codex/goal_runtime.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/python_json.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "features/sessions/chat_normalization.hpp"

namespace pelorin::app {

using codex::GoalError;
using codex::GoalUnavailable;
using codex::GoalUnsupported;
using codex::IPCError;

namespace {

constexpr const char* kInvalidThreadId = "会话标识无效";
constexpr const char* kInvalidRequestId = "目标操作标识无效";
constexpr const char* kNoObjective = "当前聊天没有目标";
constexpr const char* kObjectiveTooLong = "目标内容不能超过 4000 字";
constexpr const char* kEditObjective = "请输入 1–4000 字的目标内容";
constexpr const char* kInvalidStatus = "目标状态无效";
constexpr const char* kOtherContent = "同一目标操作标识不能用于不同内容";
constexpr const char* kChanged = "目标已发生变化，请刷新后重试";
constexpr const char* kFailedDefault = "目标操作失败";
constexpr const char* kPendingDefault = "目标操作结果尚未确认";
constexpr const char* kUnconfirmed = "目标操作已发送，但状态尚未确认";
constexpr const char* kUnsupportedHere = "当前 Codex 版本不支持原生目标模式";
constexpr const char* kStateUnknown = "无法确认原生目标状态，请稍后刷新";
constexpr const char* kSshChat = "目标模式暂不支持 SSH 桌面会话";
constexpr const char* kSshHost = "目标模式暂不支持 SSH 主机";
constexpr const char* kConnectFirst = "请先继续此会话，再操作目标";
constexpr const char* kCliUnsupported = "当前 Codex 会话暂不支持目标模式";
constexpr const char* kActivationFailed = "目标状态已确认，但启动消息发送失败：";
constexpr const char* kActivationUnknown = "目标状态已确认，但启动消息结果尚未确认；请不要自动重发";
constexpr std::size_t kObjectiveLimit = 4000;
// How often a viewed chat in the CLI runtime re-reads its goal there.
constexpr std::chrono::seconds kCliGoalReread{2};

// Gives a shared null for a missing key or a non-object, so lookups can be chained without checks.
// The result is a reference into `value`, which has to outlive it.
const Json& member(const Json& value, const char* key) {
  static const Json none;
  if (!value.is_object()) return none;
  const auto found = value.find(key);
  return found == value.end() ? none : *found;
}

// The id is lowercased before it is checked, so a repeat that differs in letter case finds the
// same ledger row instead of starting a second command.
std::string canonical_request_id(const Json& value) {
  if (!value.is_string()) throw InvalidInput(kInvalidRequestId);
  std::string id = value.get<std::string>();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!is_thread_id(id)) throw InvalidInput(kInvalidRequestId);
  return id;
}

// Two requests under one id count as the same command when these strings match. Sorted keys and
// the trimmed objective make " ship it " and "ship it" equal; the status part is empty for create,
// edit and cancel, so the action tells those apart.
std::string fingerprint(GoalAction action, const std::string& objective, const std::string& status) {
  return python_json_dumps(Json{{"action", to_string(action)}, {"objective", trimmed(objective)}, {"status", status}},
                           {.sort_keys = true, .ensure_ascii = false});
}

// The status word a pause or resume command carries.
std::string command_status(GoalAction action) {
  if (action == GoalAction::pause) return "paused";
  if (action == GoalAction::resume) return "active";
  return "";
}

// Only `text` is lowercased, so `needle` has to be given in lowercase.
bool contains_ci(std::string text, const std::string& needle) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find(needle) != std::string::npos;
}

}  // namespace

// ---- runtime and native state --------------------------------------------------------------------

std::optional<std::filesystem::path> Vantry::goal_executable() const {
  if (host_ != "local") return std::nullopt;
  MutexLock lock(goal_exec_mutex_);
  const auto now = clock_->steady();
  // A negative answer is cached as well: goal_exec_at_ is set even when no executable was found,
  // so a runtime installed just now can go unnoticed for up to 10 seconds.
  if (goal_exec_at_ && now - *goal_exec_at_ < std::chrono::seconds(10)) return goal_exec_;
  auto executable = codex_bin_ ? codex_bin_ : codex::find_runtime();
  std::error_code error;
  // The error_code overload does not throw; a path that cannot be examined counts as no
  // executable.
  if (executable && !std::filesystem::is_regular_file(*executable, error)) executable.reset();
  goal_exec_ = executable;
  goal_exec_at_ = now;
  return executable;
}

bool Vantry::goal_runtime_available() const { return goal_executable().has_value(); }

codex::GoalRPC& Vantry::goal_runtime() {
  // A closing service starts no runtime again.
  if (closed_) throw GoalUnavailable(codex::goal_text::kDisconnected);
  // The lock covers creation only, and callers keep using the reference after it is released. The
  // object therefore has to stay in place once made, which is why goal_call closes it on a lost
  // connection and does not reset the pointer. The executable is looked up at creation.
  MutexLock lock(goal_runtime_mutex_);
  if (!goal_runtime_) {
    goal_runtime_ = std::make_unique<codex::GoalRPC>(
        codex::GoalRPC::Options{.executable = goal_executable(), .codex_home = codex_home_,
                                .request_limit = timing_.goal_request});
  }
  return *goal_runtime_;
}

// Tells that the runtime object was created, not that it is connected: goal_call may have closed
// it since. From the first strict use on, lenient reads go through the runtime too.
bool Vantry::goal_runtime_started() {
  MutexLock lock(goal_runtime_mutex_);
  return goal_runtime_ != nullptr;
}

// Takes session.mutex itself. Code that already holds that mutex evaluates the same two flags
// inline, as check_goal_support and add_goal_fields_locked do.
bool Vantry::in_cli_runtime(LiveSession& session) {
  MutexLock lock(session.mutex);
  return session.connected && session.runtime_can().carries_goals;
}

// Sends a call to the runtime that carries the chat. For the service's own goal runtime, a read
// that loses the connection is tried once more after a pause. A command is not repeated, because
// the first attempt may have taken effect before the connection was lost; its exception goes to
// goal_command, which records the outcome as unknown. Calls to the CLI runtime get no second try.
Json Vantry::goal_call(LiveSession& session, const std::function<Json(codex::GoalCalls&)>& call, bool read) {
  if (in_cli_runtime(session)) {
    auto* calls = dynamic_cast<codex::GoalCalls*>(cli_.get());
    if (calls == nullptr) throw GoalUnsupported(kCliUnsupported);
    return call(*calls);
  }
  codex::GoalRPC& runtime = goal_runtime();
  try {
    return call(runtime);
  } catch (const GoalUnsupported&) {
    throw;
  } catch (const GoalUnavailable&) {
    runtime.close();
    if (!read || closed_) throw;
  }
  std::this_thread::sleep_for(timing_.goal_retry);
  // The service may have begun closing during the sleep, and a second call would then use the
  // runtime again.
  if (closed_) throw GoalUnavailable(codex::goal_text::kDisconnected);
  try {
    return call(runtime);
  } catch (const GoalUnavailable&) {
    runtime.close();
    throw;
  }
}

// Reads the goal from the runtime where possible and otherwise from the Codex home directory. A
// strict read must end in certainty, so it passes runtime errors on; a lenient one falls back to
// the stored state. A chat in the CLI runtime has no such fallback: its errors are rethrown in
// both modes.
NativeGoalRead Vantry::native_goal_state(LiveSession& session, bool strict) {
  const bool cli = in_cli_runtime(session);
  if (host_ != "local" && !cli) throw GoalUnsupported(kSshChat);
  // A strict read starts the goal runtime (a command is about to use it anyway); other reads ask
  // it only once it runs.
  if (cli || (strict && goal_runtime_available()) || goal_runtime_started()) {
    try {
      const Json goal = normalize_goal(
          goal_call(session, [&](codex::GoalCalls& calls) { return calls.get_goal(session.id); }, true));
      // An answer from the runtime settles the matter, so a null goal here means that the chat has
      // none. The stored read below needs its own `absent` flag to tell "no goal" from "could not
      // tell".
      return {goal, goal.is_null()};
    } catch (const GoalUnsupported&) {
      if (cli) throw;
      if (strict) throw;
    } catch (const GoalError&) {
      if (strict || cli) throw;
    }
  }
  NativeGoalRead read = read_native_goal(codex_home_, session.id);
  // A command must not be planned on a guess: a null goal without `absent` leaves open whether a
  // goal exists, and a strict caller gets an exception instead.
  if (strict && read.goal.is_null() && !read.absent) throw GoalUnavailable(kStateUnknown);
  return read;
}

// ---- the ledger --------------------------------------------------------------------------------

namespace {

// Closes an open command with its confirmed answer.
void confirm_command(GoalLedger::Change& change, const std::string& thread_id, const std::string& request_id,
                     Json answer, bool duplicate, std::int64_t now) {
  // A duplicate loses its transitionId, and send_goal_activation sends nothing for a duplicate
  // without one. So a command that found the goal already as wanted does not start work again,
  // while a command that changed the goal keeps its request id as the transition and may send its
  // start message.
  answer["confirmed"] = true;
  if (duplicate) {
    answer["duplicate"] = true;
    answer.erase("transitionId");
  } else {
    answer["transitionId"] = request_id;
  }
  change.apply(thread_id, request_id, GoalCommandEvent::confirm,
               {{"sent", true}, {"confirmedAt", now}, {"response", answer}});
}

// Marks the creates of `objective` in the chat as cancelled.
// `rows`: the chat's commands as GoalLedger::rows gave them before the change.
void mark_creates_cancelled(const Json& rows, GoalLedger::Change& change, const std::string& thread_id,
                            const std::string& objective) {
  // Each row is a pair of request id and entry. Objectives are compared trimmed, and an empty one
  // matches nothing, so a cancel recorded without an objective leaves the creates unmarked. The
  // views read goalCancelled to stop showing a create whose goal was cancelled later.
  for (const auto& row : rows) {
    const Json& entry = row[1];
    if (text_of(entry, "action") == "create" && trimmed(text_of(entry, "objective")) == trimmed(objective) &&
        !trimmed(objective).empty() && member(entry, "goalCancelled") != true) {
      change.annotate(thread_id, row[0].get<std::string>(), {{"goalCancelled", true}});
    }
  }
}

}  // namespace

void Vantry::goal_changed(LiveSession& session) {
  MutexLock lock(session.mutex);
  session.changed();
}

void Vantry::fail_goal_command(LiveSession& session, const std::string& request_id, GoalCommandEvent event,
                               const std::string& error, GoalAction action) {
  {
    MutexLock lock(goal_commands_->lock);
    // A definite failure stores the status the action aimed at together with confirmed=false, so
    // readers of the response have to check `confirmed` and not the status alone.
    const std::string status = event == GoalCommandEvent::fail ? expected_goal_status(action) : "unknown";
    goal_commands_->commit([&](GoalLedger::Change& change) {
      change.apply(session.id, request_id, event,
                   {{"error", error}, {"response", {{"status", status}, {"confirmed", false}, {"error", error}}}});
    });
  }
  // Called after the ledger lock's scope has ended. goal_changed takes session.mutex, and view
  // code takes the ledger lock while working on a locked session; nesting them the other way round
  // here could deadlock.
  goal_changed(session);
}

// Settles commands whose outcome is open by comparing them with the goal as it is now, without
// sending anything. A command that the goal does not confirm stays open for a later pass, and a
// failed read is logged and leaves the ledger untouched.
void Vantry::reconcile_goal_commands(LiveSession& session) {
  std::lock_guard goals(goal_lock_);
  bool open = false;
  {
    MutexLock lock(goal_commands_->lock);
    for (const auto& row : goal_commands_->rows(session.id)) {
      const std::string state = text_of(row[1], "state");
      open = open || state == "unknown" || state == "sent" || state == "pending";
    }
  }
  // The strict read below may start the goal runtime, so a chat with no open command leaves before
  // it.
  if (!open) return;
  NativeGoalRead native;
  try {
    native = native_goal_state(session, true);
  } catch (const std::exception& e) {
    log_info(std::string("Goal commands not reconciled yet: ") + e.what());
    return;
  }
  bool changed = false;
  {
    MutexLock lock(goal_commands_->lock);
    // The rows are fetched again because the ledger lock was released during the goal request.
    // They are a snapshot for the loop, while the changes go through `change` in one commit.
    const Json rows = goal_commands_->rows(session.id);
    goal_commands_->commit([&](GoalLedger::Change& change) {
      for (const auto& row : rows) {
        const std::string request_id = row[0].get<std::string>();
        const Json& entry = row[1];
        const std::string state = text_of(entry, "state");
        if (state != "unknown" && state != "sent" && state != "pending") continue;
        if (!goal_state_confirms(entry, native.goal)) continue;
        const auto action = parse_goal_action(text_of(entry, "action"));
        if (!action) continue;
        // The request id is kept as transitionId so that a client repeating the request after a
        // lost reply still gets its start message: goal_command answers the repeat from this
        // response, and send_goal_activation finds a confirmed answer with a transition.
        Json answer = {{"status", expected_goal_status(*action)}, {"confirmed", true}, {"reconciled", true},
                       {"result", native.goal}, {"transitionId", request_id},
                       {"uiLocale", member(entry, "uiLocale")}};
        change.apply(session.id, request_id, GoalCommandEvent::confirm,
                     {{"sent", true}, {"confirmedAt", clock_->now()}, {"response", answer}});
        if (*action == GoalAction::cancel) {
          mark_creates_cancelled(rows, change, session.id, text_of(entry, "objective"));
        }
        changed = true;
      }
    });
  }
  if (changed) goal_changed(session);
}

// Takes one command from validation to a recorded outcome. It returns a confirmed answer, or an
// "unknown" one when a repeated request is still open. A new command that is refused or cannot be
// confirmed throws, after its row has been updated. The goal lock is re-entrant, so callers that
// hold it already may call this.
Json Vantry::goal_command(LiveSession& session, GoalAction action, const std::string& objective_in,
                          const Json& request, const std::string& locale, const Json& expected) {
  std::lock_guard goals(goal_lock_);
  // 1. validation
  const std::string request_id = canonical_request_id(request);
  const std::string objective = trimmed(objective_in);
  // A cancel may come without an objective, since it clears whatever goal the chat has.
  if (action != GoalAction::cancel && objective.empty()) throw InvalidInput(kNoObjective);
  // The limit counts code points, not bytes: 4000 common Chinese characters take 12000 bytes in
  // UTF-8 and still pass.
  if (code_point_count(objective) > kObjectiveLimit) throw InvalidInput(kObjectiveTooLong);
  const std::string expected_status = expected_goal_status(action);
  const std::string status = command_status(action);
  const std::string print = fingerprint(action, objective, status);

  // 2. reconcile, then the goal as it stands
  reconcile_goal_commands(session);
  // A strict read that fails throws here, before anything is recorded for a new request, so the
  // same request id can be used again later.
  const Json current = native_goal_state(session, true).goal;

  // 3. a recorded command answers its outcome; a new one is recorded
  {
    MutexLock lock(goal_commands_->lock);
    if (const Json* entry = goal_commands_->find(session.id, request_id)) {
      // The id alone does not make a repeat: with another action or objective the stored outcome
      // would answer a question that was not asked.
      if (text_of(*entry, "fingerprint") != print) throw InvalidInput(kOtherContent);
      const std::string state = text_of(*entry, "state");
      if (state == "confirmed") {
        Json answer = member(*entry, "response").is_object() ? (*entry)["response"] : Json::object();
        if (!answer.contains("status")) answer["status"] = expected_status;
        answer["confirmed"] = true;
        // The stored transitionId stays in this answer, unlike in one recorded as a duplicate, so
        // a repeat can complete a start message that the first attempt did not get to.
        answer["duplicate"] = true;
        return answer;
      }
      // A failure is final for its request id: repeating it gives the recorded error again, and
      // another attempt needs a new id.
      if (state == "failed") {
        const std::string error = text_of(*entry, "error");
        throw IPCError(error.empty() ? kFailedDefault : error);
      }
      const std::string error = text_of(*entry, "error");
      // The outcome is still open even after the reconciling above. The caller is told so, and the
      // request is not sent a second time.
      return {{"status", "unknown"}, {"confirmed", false}, {"duplicate", true},
              {"error", error.empty() ? kPendingDefault : error}};
    }
    // This check comes after the lookup of recorded commands, because a repeat sees the change
    // made by its own first run. A pause that expected "active" would find "paused" on its repeat
    // and be refused, although it had succeeded. For a new command the presence, identity and
    // status of the goal must match what the caller saw.
    if (!expected.is_null()) {
      const Json seen = normalize_goal(expected);
      if (seen.is_null() != current.is_null() ||
          (!seen.is_null() && (goal_identity(seen) != goal_identity(current) ||
                               text_of(seen, "status") != text_of(current, "status")))) {
        throw InvalidInput(kChanged);
      }
    }
    Json entry = {{"before", current},         {"action", to_string(action)}, {"objective", objective},
                  {"workMode", "goal"},        {"uiLocale", locale},          {"sent", false},
                  {"at", clock_->now()},       {"fingerprint", print}};
    if (!status.empty()) entry["status"] = status;
    // Recorded with sent=false before the plan is made or a request goes out. If the commit
    // throws, nothing has been sent. The stored objective also lets goal_control rebuild the same
    // command on a repeat.
    goal_commands_->commit([&](GoalLedger::Change& change) { change.record(session.id, request_id, entry); });
  }

  // 4. plan
  const GoalPlan plan = plan_goal_command(action, objective, current);
  // The goal is already as the command wants it, so the row is confirmed without a request to the
  // runtime.
  if (plan.decision == GoalPlan::Decision::duplicate) {
    Json answer = {{"status", expected_status}, {"result", current}, {"uiLocale", locale}};
    {
      MutexLock lock(goal_commands_->lock);
      goal_commands_->commit([&](GoalLedger::Change& change) {
        confirm_command(change, session.id, request_id, answer, true, clock_->now());
      });
      // Read back from the ledger because confirm_command works on its own copy of the answer; the
      // local one lacks the `confirmed` and `duplicate` fields.
      answer = (*goal_commands_->find(session.id, request_id))["response"];
    }
    goal_changed(session);
    return answer;
  }
  if (plan.decision == GoalPlan::Decision::invalid) {
    fail_goal_command(session, request_id, GoalCommandEvent::fail, plan.message, action);
    throw InvalidInput(plan.message);
  }

  // 5. send
  {
    MutexLock lock(goal_commands_->lock);
    // Marked as sent before the request leaves. Should the process stop in between, the row still
    // counts as possibly sent and is settled by reading the goal, not by sending again.
    goal_commands_->commit([&](GoalLedger::Change& change) {
      change.apply(session.id, request_id, GoalCommandEvent::send, {{"sent", true}, {"attemptedAt", clock_->now()}});
    });
  }
  goal_changed(session);
  Json result;
  try {
    result = goal_call(session, [&](codex::GoalCalls& calls) -> Json {
      switch (action) {
        case GoalAction::create: return calls.set_goal(session.id, objective);
        case GoalAction::pause: return calls.set_goal_status(session.id, "paused");
        case GoalAction::resume: return calls.set_goal_status(session.id, "active");
        case GoalAction::cancel: return calls.clear_goal(session.id);
        // The edit passes on the token budget of the goal read in step 2, or null when it has
        // none, since the caller supplies only the new text.
        case GoalAction::edit: return calls.edit_goal(session.id, objective, member(current, "tokenBudget"));
      }
      return Json();
    }, false);
  } catch (const GoalUnsupported&) {
    // 6. failures of the call
    fail_goal_command(session, request_id, GoalCommandEvent::fail, kUnsupportedHere, action);
    throw IPCError(kUnsupportedHere);
  } catch (const GoalError& e) {
    const std::string text = e.what();
    // A lost connection or a timeout does not show whether the command took effect, so it is
    // recorded as lost and can be settled later. Other goal errors count as a definite refusal.
    // The text is tested because a timeout may arrive as a plain GoalError: "Request Timeout"
    // matches after lowercasing.
    const bool uncertain = dynamic_cast<const GoalUnavailable*>(&e) != nullptr || contains_ci(text, "timeout") ||
                           text.find("超时") != std::string::npos;
    fail_goal_command(session, request_id, uncertain ? GoalCommandEvent::lose : GoalCommandEvent::fail, text, action);
    throw IPCError(text);
  }

  // 7. read again
  Json after;
  try {
    // The reply to the command is not taken as proof; a fresh read decides. If that read fails,
    // the command has already gone out, so it is recorded as lost and not as failed.
    after = native_goal_state(session, true).goal;
  } catch (const GoalError&) {
    fail_goal_command(session, request_id, GoalCommandEvent::lose, kUnconfirmed, action);
    throw IPCError(kUnconfirmed);
  }
  if (in_cli_runtime(session)) {
    MutexLock lock(session.mutex);
    // Puts the new goal into the chat's state at once. The background re-read in reread_cli_goal
    // is limited by an interval, and views would show the old goal until then.
    if (session.state.is_object()) session.state["threadGoal"] = after;
    session.changed();
  }

  // 8. confirmed by the new state
  Json recorded;
  {
    MutexLock lock(goal_commands_->lock);
    const Json entry = *goal_commands_->find(session.id, request_id);
    if (goal_state_confirms(entry, after)) {
      // After a cancel there is no goal left to report, so `result` is the runtime's reply. For
      // the other actions it is the goal just read, from which send_goal_activation takes the
      // identity and objective.
      const Json answer = action == GoalAction::cancel
                              ? Json{{"status", "cancelled"}, {"result", result}}
                              : Json{{"status", expected_status}, {"result", after}, {"uiLocale", locale}};
      const Json rows = goal_commands_->rows(session.id);
      goal_commands_->commit([&](GoalLedger::Change& change) {
        // Marking the creates and confirming the cancel share one commit, so a view that takes the
        // ledger lock does not see the cancel confirmed while the create still counts.
        if (action == GoalAction::cancel) mark_creates_cancelled(rows, change, session.id, objective);
        confirm_command(change, session.id, request_id, answer, false, clock_->now());
      });
      recorded = (*goal_commands_->find(session.id, request_id))["response"];
    }
  }
  if (!recorded.is_null()) {
    if (action == GoalAction::cancel) {
      MutexLock lock(session.mutex);
      if (session.state.is_object() && session.state.contains("threadGoal")) session.state["threadGoal"] = nullptr;
    }
    // Replaces the cached read that views use, so they show the new goal without waiting for the
    // next settle_goals.
    remember_native_goal(session.id, {after, after.is_null()});
    goal_changed(session);
    return recorded;
  }
  // 9. sent, but the goal does not show it
  fail_goal_command(session, request_id, GoalCommandEvent::lose, kUnconfirmed, action);
  throw IPCError(kUnconfirmed);
}

// ---- goal control ------------------------------------------------------------------------------

void Vantry::check_goal_support(LiveSession& session) {
  std::string origin;
  bool connected = false, cli_runtime = false;
  std::optional<bool> supported;
  {
    // The flags are copied under the lock and used after it is released, because the support
    // question below is a request to the runtime and should not hold up the session's other users.
    MutexLock lock(session.mutex);
    origin = session.origin;
    connected = session.connected;
    cli_runtime = session.connected && session.runtime_can().carries_goals;
    supported = session.native_goal_supported;
  }
  if (origin == "cli") {
    if (!connected) throw InvalidInput(kConnectFirst);
    // An earlier "not supported" is asked again here, since value_or(false) treats false like
    // unset. A chat refused once can therefore recover on the next command, whereas settle_goals
    // asks only while the flag is unset. A standard exception from the probe counts as no support.
    if (cli_runtime && !supported.value_or(false)) {
      bool now_supported = false;
      if (auto* calls = dynamic_cast<codex::GoalCalls*>(cli_.get())) {
        try {
          calls->get_goal(session.id);
          now_supported = true;
        } catch (const GoalUnsupported&) {
        } catch (const std::exception&) {
        }
      }
      MutexLock lock(session.mutex);
      session.native_goal_supported = now_supported;
      refresh_access_locked(session);
      if (!now_supported) throw InvalidInput(kCliUnsupported);
    }
    // A chat that began in the CLI but is not carried by its runtime now depends on the local goal
    // runtime, which leaves out other hosts and machines without an executable.
    if (host_ != "local" && !cli_runtime) throw GoalUnsupported(kSshHost);
    if (!cli_runtime && !goal_runtime_available()) throw InvalidInput(kCliUnsupported);
    return;
  }
  if (host_ != "local") throw GoalUnsupported(kSshHost);
  if (!goal_runtime_available()) throw GoalUnavailable(codex::goal_text::kNoRuntime);
}

void Vantry::cancel_goal_activations(const std::string& thread_id) {
  MutexLock lock(submissions_->submit_lock);
  const Json rows = submissions_->rows(thread_id);
  submissions_->commit([&](SubmissionLedger::Change& change) {
    for (const auto& row : rows) {
      const Json& entry = row[1];
      // Only start messages still queued are withdrawn; one in another state keeps its record.
      // Ordinary queued messages lack goalActivation and stay in the queue.
      if (entry.is_object() && entry.contains("goalActivation") && status_of(entry) == SubmissionStatus::queued) {
        change.apply(thread_id, row[0].get<std::string>(), SubmissionEvent::withdraw);
      }
    }
  });
}

Json Vantry::goal_control(const std::string& thread_id, GoalAction action, const std::string& objective_in,
                          const Json& request_id, const std::string& locale, const Json& expected) {
  if (!is_thread_id(thread_id)) throw InvalidInput(kInvalidThreadId);
  return gated([&]() -> Json {
    const auto session = this->session(thread_id, true, true);
    check_goal_support(*session);
    // The action lock comes before the goal lock, and the support check, which may ask the
    // runtime, runs before both. Holding them across the whole block keeps the command and its
    // start message together.
    std::lock_guard acting(session->action_lock);
    std::lock_guard goals(goal_lock_);
    std::string objective = objective_in;
    if (objective.empty()) {
      // A repeat must rebuild the objective of the first attempt. Suppose a cancel of "ship v2"
      // succeeded and its reply was lost: the repeat brings no objective and the goal is gone, so
      // without this lookup the fingerprint would be made from empty text and the repeat refused
      // as different content. The id is lowercased here because goal_command checks it later.
      if (request_id.is_string()) {
        MutexLock lock(goal_commands_->lock);
        std::string id = request_id.get<std::string>();
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (const Json* entry = goal_commands_->find(thread_id, id)) objective = text_of(*entry, "objective");
      }
      if (objective.empty()) {
        try {
          // A failed read leaves the objective empty. goal_command then refuses the action unless
          // it is a cancel, and makes its own strict read in either case.
          objective = text_of(native_goal_state(*session, false).goal, "objective");
        } catch (const GoalError&) {
        }
      }
    }
    Json answer = goal_command(*session, action, objective, request_id, locale, expected);
    const bool confirmed = member(answer, "confirmed") == true;
    // A queued start message belongs to the goal as it was. Once a pause, cancel or edit is
    // confirmed, delivering it would start work that the user has just stopped or changed. With an
    // unconfirmed outcome the queue is left alone.
    if (confirmed && (action == GoalAction::pause || action == GoalAction::cancel || action == GoalAction::edit)) {
      cancel_goal_activations(thread_id);
    }
    if (action == GoalAction::resume) {
      // An answer that is unconfirmed or not active yields null here, so no check is needed before
      // the call, and the answer then has no activation field.
      if (Json activation = send_goal_activation(session, answer, action, locale); !activation.is_null()) {
        answer["activation"] = std::move(activation);
      }
    }
    goal_changed(*session);
    return answer;
  });
}

Json Vantry::set_goal_status(const std::string& thread_id, const Json& status, const Json& request_id,
                             const Json& ui_locale, const Json& expected) {
  if (!status.is_string() || (status != "active" && status != "paused")) throw InvalidInput(kInvalidStatus);
  if (!expected.is_null() && !expected.is_object()) throw InvalidInput(kInvalidStatus);
  // "active" maps to resume and "paused" to pause. The empty objective makes goal_control find it
  // in the ledger or in the current goal.
  return goal_control(thread_id, status == "active" ? GoalAction::resume : GoalAction::pause, "", request_id,
                      normalize_locale(ui_locale), expected);
}

Json Vantry::cancel_goal(const std::string& thread_id, const Json& request_id, const Json& expected) {
  if (!expected.is_null() && !expected.is_object()) throw InvalidInput(kInvalidStatus);
  // The fixed locale is merely recorded with the command: goal_control sends no start message for
  // a cancel or an edit, so no text is chosen by it.
  return goal_control(thread_id, GoalAction::cancel, "", request_id, "zh-CN", expected);
}

Json Vantry::edit_goal(const std::string& thread_id, const Json& objective, const Json& request_id,
                       const Json& expected) {
  // The type test has to come first, because get_ref throws on a value that is not a string. The
  // length is taken from the untrimmed text, so surrounding blanks count towards the limit here.
  if (!objective.is_string() || trimmed(objective.get_ref<const std::string&>()).empty() ||
      code_point_count(objective.get_ref<const std::string&>()) > kObjectiveLimit) {
    throw InvalidInput(kEditObjective);
  }
  if (!expected.is_null() && !expected.is_object()) throw InvalidInput(kInvalidStatus);
  return goal_control(thread_id, GoalAction::edit, objective.get<std::string>(), request_id, "zh-CN", expected);
}

// ---- creating by message and activation ------------------------------------------------------

Json Vantry::send_goal_message(const std::shared_ptr<LiveSession>& session, const std::string& text,
                               const std::string& submission_id, const std::string& locale) {
  check_goal_support(*session);
  std::lock_guard acting(session->action_lock);
  std::lock_guard goals(goal_lock_);
  // The submission id doubles as the goal command's request id. A resent message thus meets its
  // recorded command, and goal_submission_locked can join the two ledgers' rows by id. The null
  // `expected` skips the comparison with what the caller last saw.
  Json answer = goal_command(*session, GoalAction::create, text, submission_id, locale, Json());
  const bool unknown = text_of(answer, "status") == "unknown";
  Json reply = {{"status", unknown ? "unknown" : "accepted"},
                {"confirmed", member(answer, "confirmed") == true},
                {"duplicate", member(answer, "duplicate") == true},
                {"id", submission_id},
                {"result", member(answer, "result")}};
  if (Json activation = send_goal_activation(session, answer, GoalAction::create, locale); !activation.is_null()) {
    reply["activation"] = std::move(activation);
  }
  goal_changed(*session);
  return reply;
}

Json Vantry::send_goal_activation(const std::shared_ptr<LiveSession>& session, const Json& answer, GoalAction action,
                                  const std::string& locale) {
  // Sends the message that starts work, or returns null when none is due. The answer must be
  // confirmed, active and carry a goal. Both callers hold the chat's action lock, which
  // send_activation_locked relies on.
  const Json goal = normalize_goal(member(answer, "result"));
  if (member(answer, "confirmed") != true || text_of(answer, "status") != "active" || goal.is_null()) return nullptr;
  const std::string transition = text_of(answer, "transitionId");
  if (member(answer, "duplicate") == true && transition.empty()) return nullptr;
  // The goal is read once more just before sending, since it may have been paused, cleared or
  // replaced outside this service after the command was confirmed. A start message would then be
  // for the wrong goal.
  const Json native = native_goal_state(*session, true).goal;
  if (native.is_null() || text_of(native, "status") != "active" || goal_identity(native) != goal_identity(goal)) {
    return nullptr;
  }
  // The id is built from the chat, action, transition and goal. A repeat of the same confirmed
  // request brings the same four values and so the same id, by which the submission path
  // recognises a message it already has.
  const std::string id = activation_id(session->id, action, transition, goal);
  const Json record = {{"action", to_string(action)},
                       {"objective", text_of(goal, "objective")},
                       {"uiLocale", locale},
                       {"goal", goal_identity(goal)}};
  Json result;
  try {
    result = send_activation_locked(session, activation_text(locale, action), id, record);
  } catch (const std::exception& e) {
    // The goal command stays confirmed in the ledger when the message fails, and the error text
    // says so. Repeating the request does not send the goal command again; it goes straight to
    // this step.
    throw IPCError(std::string(kActivationFailed) + e.what());
  }
  const std::string status = text_of(result, "status");
  if (status != "accepted" && status != "queued") throw IPCError(kActivationUnknown);
  return {{"id", id}, {"status", status}};
}

// ---- what views show ---------------------------------------------------------------------------

void Vantry::remember_native_goal(const std::string& thread_id, NativeGoalRead read) {
  MutexLock lock(goal_view_mutex_);
  native_goals_[thread_id] = std::move(read);
}

// Brings a chat's goal data up to date for a view: it finds out support, starts a re-read in the
// CLI runtime, reconciles open commands and refreshes the cached stored goal. Failures in
// reconciling are logged so that the view can still be built.
void Vantry::settle_goals(const std::shared_ptr<LiveSession>& session) {
  bool local_view = false;
  bool ask_support = false;
  {
    MutexLock lock(session->mutex);
    const bool cli_runtime = session->connected && session->runtime_can().carries_goals;
    local_view = host_ == "local" && !cli_runtime;
    ask_support = cli_runtime && !session->native_goal_supported;
  }
  // A chat in the CLI runtime asks it once whether goals are supported there.
  if (ask_support) {
    bool supported = false;
    if (auto* calls = dynamic_cast<codex::CliRuntime*>(cli_.get())) supported = calls->supports_goal(session->id);
    MutexLock lock(session->mutex);
    session->native_goal_supported = supported;
    refresh_access_locked(*session);
    session->changed();
  }
  reread_cli_goal(session);
  // A command in flight holds the goal lock; views do not wait for it.
  std::unique_lock goals(goal_lock_, std::try_to_lock);
  if (goals.owns_lock()) {
    try {
      reconcile_goal_commands(*session);
    } catch (const std::exception& e) {
      log_info(std::string("Goal commands not reconciled: ") + e.what());
    }
  }
  if (!local_view) return;
  NativeGoalRead read = read_native_goal(codex_home_, session->id);
  bool differs = false;
  {
    MutexLock lock(goal_view_mutex_);
    auto found = native_goals_.find(session->id);
    // Compared before the new read is moved into the map. The chat is marked as changed only for a
    // real difference, and after goal_view_mutex_ is released, because add_goal_fields_locked
    // takes that mutex on a session already locked.
    differs = found == native_goals_.end() || found->second.goal != read.goal || found->second.absent != read.absent;
    native_goals_[session->id] = std::move(read);
  }
  if (differs) goal_changed(*session);
}

void Vantry::reread_cli_goal(const std::shared_ptr<LiveSession>& session) {
  {
    MutexLock lock(session->mutex);
    const bool cli_runtime = session->connected && session->runtime_can().carries_goals;
    // Comparing the optional with true also turns away an unset flag, so no goal is requested
    // before support is known.
    if (!cli_runtime || session->native_goal_supported != true) return;
  }
  auto* calls = dynamic_cast<codex::CliRuntime*>(cli_.get());
  if (calls == nullptr || closed_) return;
  {
    // One re-read at a time per chat, and none sooner than the interval after the last began,
    // however many phones look.
    MutexLock lock(goal_view_mutex_);
    const auto now = clock_->steady();
    const auto last = cli_goal_reads_.find(session->id);
    // The set matters when a read outlasts the interval: one begun at 10 s and still running at 13
    // s blocks another, although more than 2 s have passed. The start time is stored before the
    // result is known, so a failed read waits out the interval too.
    if (cli_goal_reading_.count(session->id) || (last != cli_goal_reads_.end() && now - last->second < kCliGoalReread)) {
      return;
    }
    cli_goal_reads_[session->id] = now;
    cli_goal_reading_.insert(session->id);
  }
  // Runs as a background task so that a slow runtime does not delay the view. The captured shared
  // pointer keeps the chat alive until the task ends.
  const bool started = tasks_.start([this, session, calls] {
    Json goal;
    bool read = false;
    try {
      goal = normalize_goal(calls->get_goal(session->id));
      read = true;
    } catch (const std::exception& e) {
      log_info(std::string("CLI goal not re-read: ") + e.what());
    }
    {
      MutexLock lock(goal_view_mutex_);
      // Cleared after success and failure alike, and before session.mutex is taken, so the two
      // mutexes are not nested in the reverse of the order used by the view code.
      cli_goal_reading_.erase(session->id);
    }
    if (!read) return;
    MutexLock lock(session->mutex);
    // Only for the chat still in the CLI runtime: a state it has since left behind is not touched.
    if (!session->connected || !session->runtime_can().carries_goals || !session->state.is_object()) return;
    // An unchanged goal does not mark the chat as changed, so periodic re-reads cause no needless
    // updates.
    if (member(session->state, "threadGoal") == goal) return;
    session->state["threadGoal"] = goal;
    session->changed();
  });
  if (!started) {
    MutexLock lock(goal_view_mutex_);
    // The task that would clear the mark will not run; without this the chat would count as being
    // read for good and would not be re-read again.
    cli_goal_reading_.erase(session->id);
  }
}

Json Vantry::goal_activation_ids(const std::string& thread_id) {
  // Gathers ids from both ledgers, one lock after the other and not nested. The set drops an id
  // found in both and gives the result a stable order.
  std::set<std::string> ids;
  {
    MutexLock lock(goal_commands_->lock);
    for (const auto& row : goal_commands_->rows(thread_id)) {
      const Json& entry = row[1];
      const auto action = parse_goal_action(text_of(entry, "action"));
      if (!action || (*action != GoalAction::create && *action != GoalAction::resume)) continue;
      const Json& response = member(entry, "response");
      const Json goal = normalize_goal(member(response, "result"));
      if (member(response, "confirmed") != true || goal.is_null()) continue;
      // Computed from the same four inputs as in send_goal_activation, so the id of a start
      // message is known from the confirmed command even before the message has a submission row.
      ids.insert(activation_id(thread_id, *action, text_of(response, "transitionId"), goal));
    }
  }
  {
    MutexLock lock(submissions_->submit_lock);
    for (const auto& row : submissions_->rows(thread_id)) {
      if (row[1].is_object() && row[1].contains("goalActivation")) ids.insert(row[0].get<std::string>());
    }
  }
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// Reads the session without locking, so the caller holds session.mutex. The stored goal comes from
// the cache filled by settle_goals and remember_native_goal. A cached goal replaces the view's, a
// certain absence clears it, and in doubt the command ledger decides.
void Vantry::add_goal_fields_locked(LiveSession& session, Json& view) {
  const bool cli_runtime = session.connected && session.runtime_can().carries_goals;
  view["goalRuntimeAvailable"] = cli_runtime ? session.native_goal_supported.value_or(false) : goal_runtime_available();
  view["goalActivationIds"] = goal_activation_ids(session.id);
  if (host_ != "local" || cli_runtime) return;
  std::optional<NativeGoalRead> native;
  {
    MutexLock lock(goal_view_mutex_);
    if (auto found = native_goals_.find(session.id); found != native_goals_.end()) native = found->second;
  }
  if (native && !native->goal.is_null()) {
    view["goal"] = native->goal;
    return;
  }
  if (native && native->absent) {
    view["goal"] = nullptr;
    return;
  }
  // Otherwise the view's goal stands unless its objective's newest command was a cancel.
  const std::string objective = trimmed(text_of(member(view, "goal"), "objective"));
  if (objective.empty()) return;
  std::string newest_action;
  bool newest_cancelled = false;
  double newest_at = -1;
  MutexLock lock(goal_commands_->lock);
  for (const auto& row : goal_commands_->rows(session.id)) {
    const Json& entry = row[1];
    if (trimmed(text_of(entry, "objective")) != objective) continue;
    const double at = member(entry, "at").is_number() ? entry["at"].get<double>() : 0;
    // Starting from -1 lets rows without a time, counted as 0, take part; on equal times the later
    // row wins. With a create at 100 and a confirmed cancel at 160 the goal is hidden, and a new
    // create of the same objective at 200 shows it again.
    if (at < newest_at) continue;
    newest_at = at;
    newest_action = text_of(entry, "action");
    newest_cancelled = (newest_action == "cancel" && text_of(entry, "state") == "confirmed") ||
                       member(entry, "goalCancelled") == true;
  }
  if (newest_cancelled) view["goal"] = nullptr;
}

// Describes the goal request that the view's goal does not show yet, as id, objective and a status
// of "pending", "unknown" or "unconfirmed"; null means there is nothing to show. It may also clear
// view["goal"]. The caller holds session.mutex.
Json Vantry::goal_submission_locked(LiveSession& session, Json& view) {
  // Goal-mode messages and create commands of the chat, newest last.
  struct Entry {
    std::string id, objective, status, state, source;
    bool confirmed = false, cancelled = false;
    double at = 0, confirmed_at = 0;
  };
  std::vector<Entry> entries;
  std::string newest_command_action;
  Entry newest_command;
  double newest_command_at = -1;
  {
    MutexLock lock(submissions_->submit_lock);
    for (const auto& row : submissions_->rows(session.id)) {
      const Json& entry = row[1];
      if (text_of(entry, "workMode") != "goal") continue;
      entries.push_back({row[0].get<std::string>(), text_of(entry, "text"), text_of(entry, "status"), "", "submission",
                         member(entry, "goalConfirmed") == true, false,
                         member(entry, "at").is_number() ? entry["at"].get<double>() : 0, 0});
    }
  }
  {
    MutexLock lock(goal_commands_->lock);
    for (const auto& row : goal_commands_->rows(session.id)) {
      const Json& entry = row[1];
      const std::string action = text_of(entry, "action");
      const double at = member(entry, "at").is_number() ? entry["at"].get<double>() : 0;
      Entry command{row[0].get<std::string>(), text_of(entry, "objective"), "accepted", text_of(entry, "state"),
                    "command", text_of(entry, "state") == "confirmed", member(entry, "goalCancelled") == true, at,
                    member(entry, "confirmedAt").is_number() ? entry["confirmedAt"].get<double>() : 0};
      // Tracked apart from `entries`, which takes in no cancels. With equal times the later row
      // counts as the newest.
      if ((action == "create" || action == "cancel") && at >= newest_command_at) {
        newest_command_at = at;
        newest_command_action = action;
        newest_command = command;
      }
      if (action != "create") continue;
      // A goal sent as a message can have a row in both ledgers under one id. The command's row
      // replaces the submission's unless it is older, so the goal is not counted twice and its
      // confirmed state is used.
      auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == command.id; });
      if (same == entries.end()) entries.push_back(command);
      else if (command.at >= same->at) *same = command;
    }
  }
  // A newest cancel ends the wait whether or not it is confirmed, so an earlier create is no
  // longer presented as pending.
  if (newest_command_action == "cancel") return nullptr;
  // A confirmed create whose goal is now absent has since been removed, so it is dropped from the
  // view. The margin allows for a cached read made before the confirmation: confirmed at 100, an
  // absence seen at 100.5 is ignored and one at 101.5 counts.
  if (newest_command_action == "create" && newest_command.confirmed && host_ == "local" &&
      clock_->now() - newest_command.confirmed_at > 1) {
    MutexLock lock(goal_view_mutex_);
    auto found = native_goals_.find(session.id);
    if (found != native_goals_.end() && found->second.absent) {
      view["goal"] = nullptr;
      return nullptr;
    }
  }
  if (entries.empty()) return nullptr;
  const Entry newest = *std::max_element(entries.begin(), entries.end(),
                                         [](const Entry& a, const Entry& b) { return a.at < b.at; });
  if (newest.cancelled || newest.status == "cancelled") return nullptr;
  const Json& goal = member(view, "goal");
  // The goal counts as shown only with the same trimmed objective and a status that goal_status
  // recognises; an older goal with another text leaves the newest request visible.
  const bool shown = trimmed(text_of(goal, "objective")) == trimmed(newest.objective) &&
                     goal_status(member(goal, "status")).has_value();
  if (shown) return nullptr;
  if (newest.confirmed) return {{"id", newest.id}, {"objective", newest.objective}, {"status", "unconfirmed"}};
  std::string status = newest.status == "unknown" || newest.state == "unknown" ? "unknown" : "pending";
  if (status == "pending") {
    for (const auto& turn : sessions::ordered_turns(session.source_state())) {
      if (text_of(member(turn, "params"), "clientUserMessageId") != newest.id) continue;
      const std::string turn_status = text_of(turn, "status");
      // The turn that carried the message has ended and the goal still does not appear, so waiting
      // longer is pointless and the request stops being "pending".
      if (turn_status == "completed" || turn_status == "failed" || turn_status == "interrupted") status = "unconfirmed";
    }
  }
  return {{"id", newest.id}, {"objective", newest.objective}, {"status", status}};
}

}  // namespace pelorin::app
