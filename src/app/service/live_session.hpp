// LiveSession: the in-memory record of one chat that the gateway follows or has read — its live
// state from its owner (the desktop, or the CLI runtime), its saved history, connection flags, the phone's
// timeline and a change counter that every live-update stream waits on.
//
// Locks, in the order they are taken when more than one is needed: `action_lock` (state-changing
// operations of this chat) → `activation_lock` (one explicit activation at a time) → `attach_lock`
// (one attach or CLI resume at a time) → `mutex` (the condition lock: guards every field below;
// released while waiting, never held across a desktop request or a store read).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "features/sessions/chat_runtime.hpp"
#include "features/sessions/timeline.hpp"

namespace pelorin::app {

class LiveSession {
 public:
  using SteadyPoint = Clock::SteadyPoint;

  // `runtime` owns the chat until another delivers its state.
  LiveSession(std::string id, SteadyPoint now, sessions::ChatRuntime* runtime);
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const std::string id;

  mutable std::mutex mutex;
  std::condition_variable condition;
  std::mutex action_lock;
  std::mutex activation_lock;
  std::mutex attach_lock;

  // ---- guarded by `mutex` ----
  std::optional<std::string> owner;  // desktop client id, or "cli:<id>" in the CLI runtime
  std::string origin = "desktop";    // "desktop" or "cli", from the store
  bool origin_verified = false;
  sessions::ChatRuntime* runtime;    // the runtime that last delivered state (never null)
  std::optional<std::string> saved_cwd;
  std::optional<std::string> saved_provider;
  std::optional<std::string> desktop_owner_probe;  // CLI-origin chats: "found", "absent", "unknown"
  bool native_attaching = false;
  std::optional<bool> native_goal_supported;
  Json access;  // the access record; null until the origin is known

  bool discovering = false;
  Json state;          // the live state record (null: none)
  Json history_state;  // the saved history record (null: none)
  Json saved_view;     // its normalized form (null: none)
  // turn id -> (file change summaries, basis) of completed saved turns
  std::map<std::string, std::pair<Json, std::string>> saved_file_changes;
  int history_limit = 2;
  int timeline_limit = 40;
  std::optional<std::int64_t> revision;
  std::int64_t sequence = 0;

  bool connected = false;
  bool connecting = false;
  bool owner_probe_inflight = false;
  bool activating = false;
  std::optional<SteadyPoint> last_activation;
  SteadyPoint retry_at{};
  SteadyPoint history_retry_at{};
  bool history_refreshing = false;
  // Receipt refreshes of saved history: the situation they were made for (the unconfirmed
  // submission keys and the last finished turn) and the attempts made in it.
  std::string history_receipt_key;
  int history_receipt_attempts = 0;
  std::optional<std::string> error;
  bool rebuild_recommended = false;
  bool desktop_restart_recommended = false;

  int viewers = 0;
  bool watched = false;
  SteadyPoint notification_probe_until{};
  bool notification_connecting = false;
  bool activity_only = false;
  SteadyPoint touched;

  sessions::Timeline timeline;

  // Caches dropped by changed(): the whole-chat view of one sequence and draft identity (shared,
  // never modified, by every phone that follows the chat), and the normalized window source of
  // one item limit.
  std::shared_ptr<const Json> view_cache;
  std::string view_cache_identity;
  // That view as compact JSON text, written once for every stream that sends it.
  std::shared_ptr<const std::string> view_text_cache;
  std::weak_ptr<const Json> view_text_source;
  Json window_source;
  std::optional<int> window_source_limit;

  // ---- with `mutex` held ----

  // What the chat's runtime can do.
  const sessions::RuntimeCapabilities& runtime_can() const { return runtime->capabilities(); }
  bool owned_by(const sessions::ChatRuntime* candidate) const { return candidate == runtime; }
  // Connected and not running anything: the live state's runtime status is "idle", or absent
  // (no status, or one without a type), which the chat view shows as idle too.
  bool idle() const;

  // Counts a change, drops the caches and wakes every waiter.
  void changed();
  // Installs a saved history record: normalizes it (not connected, the session's item limit),
  // collects the file changes of completed turns, changed().
  void set_history(Json history);
  // The state the view and the timeline are built from: live when connected, else saved, else
  // live (null when there is none).
  const Json& source_state() const;
  // The normalized window for the timeline: the item limit grows so that the first row shown
  // stays inside the window; cached per limit until the next change.
  std::pair<Json, int> window(const std::function<Json(const Json& state, int limit)>& normalize);

  // Waits (taking `mutex`) until `sequence` passes `after`, `stop()` holds, or `timeout` passes;
  // returns the sequence then. For live-update streams; `stop` is checked under the lock, so
  // whoever makes it true must call wake() afterwards.
  std::int64_t wait_for_change(std::int64_t after, std::chrono::milliseconds timeout,
                               const std::function<bool()>& stop);
  // Wakes every waiter without counting a change (shutdown).
  void wake();
};

}  // namespace pelorin::app
