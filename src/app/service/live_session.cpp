/*
 * Keeps one chat's in-memory record consistent for the streams that follow it. A new history or
 * any other change ends in changed(), which drops the derived views and moves the counter that
 * waiters compare. Live state is preferred while connected, saved history otherwise, and the
 * timeline window is normalized from whichever was chosen.
 */
#include "app/service/live_session.hpp"

#include "features/sessions/chat_normalization.hpp"
#include "features/sessions/native_history.hpp"

namespace pelorin::app {

LiveSession::LiveSession(std::string thread_id, SteadyPoint now, sessions::ChatRuntime* owner_runtime)
    : id(std::move(thread_id)), runtime(owner_runtime), touched(now) {}

void LiveSession::changed() {
  ++sequence;
  view_cache.reset();
  view_text_cache.reset();
  // Null is the mark window() tests, so the next call normalizes again.
  window_source = Json();
  window_source_limit.reset();
  condition.notify_all();
}

// Summaries taken from the native turns win; the normalized view only fills in completed turns
// that have none.
void LiveSession::set_history(Json history) {
  sessions::NormalizeOptions options;
  options.connected = false;
  options.item_limit = timeline_limit;
  options.extract_images = tool_image_extractor();
  saved_view = sessions::normalize_state(history, options);
  saved_file_changes.clear();
  const Json turns = sessions::ordered_turns(history);
  for (const auto& turn : turns) {
    if (!turn.is_object() || turn.value("status", "") != "completed") continue;
    const auto turn_id = turn.find("turnId");
    if (turn_id == turn.end() || !turn_id->is_string()) continue;
    Json changes = sessions::native_turn_file_changes(turn);
    if (!changes.is_array() || changes.empty()) continue;
    const Json basis = turn.value("_nativeFileChangesBasis", Json("recorded"));
    saved_file_changes[turn_id->get<std::string>()] = {std::move(changes),
                                                       basis.is_string() ? basis.get<std::string>() : "recorded"};
  }
  // Turns the native summaries did not cover take what normalization worked out.
  for (const auto& turn : saved_view.value("turns", Json::array())) {
    if (turn.value("status", "") != "completed") continue;
    const Json id_value = turn.value("id", Json());
    if (!id_value.is_string() || saved_file_changes.count(id_value.get<std::string>())) continue;
    const Json changes = turn.value("fileChanges", Json::array());
    if (!changes.is_array() || changes.empty()) continue;
    saved_file_changes[id_value.get<std::string>()] = {changes, turn.value("fileChangesBasis", "recorded")};
  }
  // Moved last, because normalization and the turn loop above still read `history`.
  history_state = std::move(history);
  changed();
}

// A disconnected chat is never idle here, whatever its last state said. Once connected, a status
// of {"type": "active"} gives false, while {} or no status gives true.
bool LiveSession::idle() const {
  if (!connected) return false;
  const auto status = state.is_object() ? state.find("threadRuntimeStatus") : state.end();
  if (!state.is_object() || status == state.end() || !status->is_object()) return true;
  const auto type = status->find("type");
  return type == status->end() || !type->is_string() || type->get<std::string>() == "idle";
}

const Json& LiveSession::source_state() const {
  if (connected && !state.is_null()) return state;
  if (!history_state.is_null()) return history_state;
  return state;
}

std::pair<Json, int> LiveSession::window(const std::function<Json(const Json&, int)>& normalize) {
  const Json& source = source_state();
  int limit = timeline_limit;
  if (!timeline.source_anchor().is_null() && !source.is_null()) {
    limit = sessions::anchored_item_limit(source, timeline.source_anchor(), limit);
  }
  // Stored back, so a limit raised for the anchor, say from 40 to 60, is where the next call
  // starts. The new limit no longer matches the cached one and forces one more normalization.
  timeline_limit = limit;
  if (window_source.is_null() || window_source_limit != limit) {
    window_source = normalize(source, limit);
    window_source_limit = limit;
  }
  return {window_source, limit};
}

std::int64_t LiveSession::wait_for_change(std::int64_t after, std::chrono::milliseconds timeout,
                                          const std::function<bool()>& stop) {
  MutexLock lock(mutex);
  // With `after` 7 and the sequence already 8 this returns without sleeping. After a timeout the
  // sequence comes back unchanged.
  lock.wait_for(condition, timeout, [&]() REQUIRES(mutex) { return sequence > after || (stop && stop()); });
  return sequence;
}

// The empty locked block matters: a waiter that has just found `stop` false still holds the mutex
// until it sleeps. Passing through the mutex first keeps the notification from falling into that
// gap and being lost.
void LiveSession::wake() {
  { MutexLock lock(mutex); }
  condition.notify_all();
}

}  // namespace pelorin::app
