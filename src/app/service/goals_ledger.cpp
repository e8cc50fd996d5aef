/*
 * Keeps goal commands as one JSON object in memory and writes that whole object to the file
 * whenever a commit touched it. States come from next_goal_state: the constructor feeds it restart
 * for each loaded entry, while record and apply feed it their own events. Edits go through a
 * Change that works on the live entries, so commit copies them first and puts the copy back if the
 * callback or the save throws.
 */
#include "app/service/goals_ledger.hpp"

#include <stdexcept>

#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"

namespace pelorin::app {

namespace {

// parse_goal_command_state searches this list, so a new state has to be added here as well as to
// to_string, or its saved text reads back as no state.
constexpr GoalCommandState kStates[] = {GoalCommandState::pending, GoalCommandState::sent, GoalCommandState::confirmed,
                                        GoalCommandState::failed, GoalCommandState::unknown};

// Yields nullopt for a malformed entry or an unknown state word. next_goal_state then refuses
// everything but record, so the restart pass and apply leave such an entry as it is.
std::optional<GoalCommandState> state_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto found = entry.find("state");
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return parse_goal_command_state(found->get<std::string>());
}

}  // namespace

std::string_view to_string(GoalCommandState state) {
  switch (state) {
    case GoalCommandState::pending: return "pending";
    case GoalCommandState::sent: return "sent";
    case GoalCommandState::confirmed: return "confirmed";
    case GoalCommandState::failed: return "failed";
    case GoalCommandState::unknown: return "unknown";
  }
  return "";
}

std::optional<GoalCommandState> parse_goal_command_state(std::string_view text) {
  for (GoalCommandState state : kStates) {
    if (to_string(state) == text) return state;
  }
  return std::nullopt;
}

std::optional<GoalCommandState> next_goal_state(std::optional<GoalCommandState> current, GoalCommandEvent event) {
  using S = GoalCommandState;
  using E = GoalCommandEvent;
  if (!current) return event == E::record ? std::optional(S::pending) : std::nullopt;
  switch (event) {
    case E::record:
      return std::nullopt;
    case E::send:
      return *current == S::pending ? std::optional(S::sent) : std::nullopt;
    case E::confirm:
      // A closed command stays closed; an unknown one is closed by the read that proves it.
      if (*current == S::pending || *current == S::sent || *current == S::unknown) return S::confirmed;
      return std::nullopt;
    // An unknown command cannot fail: after sent and lose it is unknown, and a later fail returns
    // nullopt, so apply changes nothing.
    case E::fail:
      return *current == S::pending || *current == S::sent ? std::optional(S::failed) : std::nullopt;
    case E::lose:
    case E::restart:
      return *current == S::pending || *current == S::sent ? std::optional(S::unknown) : std::nullopt;
  }
  return std::nullopt;
}

GoalLedger::GoalLedger(std::filesystem::path file) : file_(std::move(file)) {
  Json loaded = read_json(file_, Json::object());
  // Valid JSON of another kind, such as an array, stops construction instead of being replaced by
  // an empty ledger.
  if (!loaded.is_object()) throw std::runtime_error("goal command ledger is not a JSON object: " + file_.string());
  MutexLock hold(lock);
  entries_ = std::move(loaded);
  bool changed = false;
  for (auto& [key, entry] : entries_.items()) {
    // With one entry pending and one confirmed, the first becomes unknown and the second gets
    // nullopt and stays. One save after the loop covers the whole pass.
    if (const auto next = next_goal_state(state_of(entry), GoalCommandEvent::restart)) {
      entry["state"] = std::string(to_string(*next));
      changed = true;
    }
  }
  if (changed) save();
}

Json GoalLedger::snapshot() const {
  MutexLock hold(lock);
  return entries_;
}

// The pointer leads into entries_, so don't keep it past the lock or across a commit, whose
// rollback replaces the whole object.
const Json* GoalLedger::find(const std::string& thread_id, const std::string& request_id) const {
  const auto found = entries_.find(key(thread_id, request_id));
  return found == entries_.end() ? nullptr : &*found;
}

Json GoalLedger::rows(const std::string& thread_id) const {
  Json rows = Json::array();
  const std::string prefix = thread_id + ":";
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Searching back from position 0 can match only at the start. The colon in the prefix keeps
    // thread "t1" from taking "t10:r7", while "t1:r7" gives ["r7", entry].
    if (it.key().rfind(prefix, 0) == 0) rows.push_back(Json::array({it.key().substr(prefix.size()), it.value()}));
  }
  return rows;
}

void GoalLedger::Change::record(const std::string& thread_id, const std::string& request_id, Json entry) {
  const std::string id = key(thread_id, request_id);
  if (entries_.contains(id)) throw std::logic_error("goal command recorded twice: " + id);
  // Dereferencing is sound because record with no current state yields pending. A state already in
  // the given entry is overwritten.
  entry["state"] = std::string(to_string(*next_goal_state(std::nullopt, GoalCommandEvent::record)));
  entries_[id] = std::move(entry);
  touched_ = true;
}

bool GoalLedger::Change::apply(const std::string& thread_id, const std::string& request_id, GoalCommandEvent event,
                               const Json& fields) {
  const auto found = entries_.find(key(thread_id, request_id));
  if (found == entries_.end()) return false;
  // The event is judged before any field is merged, so a refusal leaves the entry whole.
  const auto next = next_goal_state(state_of(*found), event);
  if (!next) return false;
  // The fields go in first, so a "state" among them is overwritten by the one from the table.
  for (auto it = fields.begin(); it != fields.end(); ++it) (*found)[it.key()] = it.value();
  (*found)["state"] = std::string(to_string(*next));
  touched_ = true;
  return true;
}

bool GoalLedger::Change::annotate(const std::string& thread_id, const std::string& request_id, const Json& fields) {
  const auto found = entries_.find(key(thread_id, request_id));
  if (found == entries_.end()) return false;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    // Fields already set when this throws are undone by commit's rollback.
    if (it.key() == "state") throw std::logic_error("a goal command's state moves only by its events");
    (*found)[it.key()] = it.value();
  }
  touched_ = true;
  return true;
}

void GoalLedger::commit(const std::function<void(Change&)>& change) {
  Json before = entries_;
  Change changing(entries_);
  try {
    change(changing);
    // A callback whose events were refused leaves touched_ false, and nothing is written.
    if (changing.touched_) save();
  } catch (...) {
    entries_ = std::move(before);
    throw;
  }
}

void GoalLedger::save() { write_file_atomic(file_, json_text(entries_), WriteOptions{.durable = true}); }

}  // namespace pelorin::app
