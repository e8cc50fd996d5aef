// GoalLedger: the durable record of the phone's goal commands — `goal-commands.json` in the
// service's data directory, one entry per "<thread id>:<request id>". A command is recorded (and
// fsync'd) before its request leaves the gateway and is never sent again: one whose outcome was
// lost stays `unknown` until a later read of the goal proves it. States move only as
// `next_goal_state` allows, inside `commit`, which saves the change or undoes it.
//
// Locking: `lock` guards the entries and the file. It is a leaf lock: taken after the service's
// goal lock when both are held, never held across a goal request, and nothing else is taken while
// it is held. snapshot() takes it briefly and may be called from anywhere (also with the
// submission ledger's lock held).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin::app {

enum class GoalCommandState {
  pending,    // recorded; nothing sent yet
  sent,       // the request was started
  confirmed,  // the goal shows the command took effect
  failed,     // refused, or failed without reaching the goal
  unknown,    // may have been applied: never sent again, closed only by a later read
};

enum class GoalCommandEvent {
  record,   // a new command
  send,     // its request starts
  confirm,  // a read of the goal proves it (also a duplicate that needs no request)
  fail,     // refused or failed for certain
  lose,     // its outcome is not known
  restart,  // the gateway started again while it was pending or sent
};

std::string_view to_string(GoalCommandState state);
std::optional<GoalCommandState> parse_goal_command_state(std::string_view text);
// The state after `event`, or nullopt when the event is refused in `current` (nullopt for a
// command not recorded yet, which only `record` applies to).
std::optional<GoalCommandState> next_goal_state(std::optional<GoalCommandState> current, GoalCommandEvent event);

class GoalLedger {
 public:
  // Loads the file (missing: empty; unreadable: a failure, since starting without it could send
  // a command again) and turns pending and sent commands into unknown ones.
  explicit GoalLedger(std::filesystem::path file);
  GoalLedger(const GoalLedger&) = delete;
  GoalLedger& operator=(const GoalLedger&) = delete;

  mutable Mutex lock;

  static std::string key(const std::string& thread_id, const std::string& request_id) {
    return thread_id + ":" + request_id;
  }

  // A copy of every entry, keyed "<thread id>:<request id>", taken under `lock`. Cheap enough
  // for every read of another ledger; the caller must not hold `lock`.
  Json snapshot() const EXCLUDES(lock);

  const Json* find(const std::string& thread_id, const std::string& request_id) const REQUIRES(lock);
  // The chat's commands in ledger order, as [request id, entry] pairs.
  Json rows(const std::string& thread_id) const REQUIRES(lock);

  class Change {
   public:
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    // Records a new command (state pending); std::logic_error when the key exists.
    void record(const std::string& thread_id, const std::string& request_id, Json entry);
    // Moves the command by `event` and merges `fields` into it; false (untouched) when there is no
    // such command or the table refuses.
    bool apply(const std::string& thread_id, const std::string& request_id, GoalCommandEvent event,
               const Json& fields = Json::object());
    // Sets fields that are not its state (such as goalCancelled); false when there is no such command.
    bool annotate(const std::string& thread_id, const std::string& request_id, const Json& fields);

   private:
    friend class GoalLedger;
    explicit Change(Json& entries) : entries_(entries) {}
    Json& entries_;
    bool touched_ = false;
  };

  // Runs `change`, then writes the whole ledger durably when it changed anything. If `change` or
  // the save throws, the entries are restored and the exception rethrown.
  void commit(const std::function<void(Change&)>& change) REQUIRES(lock);

 private:
  void save() REQUIRES(lock);

  const std::filesystem::path file_;
  Json entries_ GUARDED_BY(lock) = Json::object();
};

}  // namespace pelorin::app
