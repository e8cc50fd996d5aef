// LiveSession: the in-memory record of one chat that the gateway follows or has read — its live
// state from its owner (the desktop, or the CLI runtime), its saved history, connection flags, the phone's
// timeline and a change counter that every live-update stream waits on.
//
// Locks, in the order they are taken when more than one is needed: `action_lock` (state-changing
// operations of this chat) → `activation_lock` (one explicit activation at a time) → `attach_lock`
// (one attach or CLI resume at a time) → `mutex` (the condition lock: guards every field below,
// checked by clang's thread-safety analysis; released while waiting, never held across a desktop
// request or a store read). The first three guard no data of their own and stay plain mutexes.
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
#include "core/thread_annotations.hpp"
#include "features/sessions/chat_normalization.hpp"
#include "features/sessions/chat_runtime.hpp"
#include "features/sessions/timeline.hpp"

namespace pelorin::app {

// The extractor of inline tool images every normalization of the service uses (the process's
// shared tool image cache).
sessions::ImageExtractor tool_image_extractor();

class LiveSession {
 public:
  using SteadyPoint = Clock::SteadyPoint;

  // `runtime` owns the chat until another delivers its state.
  LiveSession(std::string id, SteadyPoint now, sessions::ChatRuntime* runtime);
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const std::string id;

  mutable Mutex mutex;
  // Waited on with `mutex` (MutexLock::wait_for).
  std::condition_variable_any condition;
  std::mutex action_lock;
  std::mutex activation_lock;
  std::mutex attach_lock;

  // ---- guarded by `mutex` ----
  std::optional<std::string> owner GUARDED_BY(mutex);  // desktop client id, or "cli:<id>" in the CLI runtime
  std::string origin GUARDED_BY(mutex) = "desktop";    // "desktop" or "cli", from the store
  bool origin_verified GUARDED_BY(mutex) = false;
  sessions::ChatRuntime* runtime GUARDED_BY(mutex);    // the runtime that last delivered state (never null)
  std::optional<std::string> saved_cwd GUARDED_BY(mutex);
  std::optional<std::string> saved_provider GUARDED_BY(mutex);
  std::optional<std::string> desktop_owner_probe GUARDED_BY(mutex);  // CLI-origin chats: "found", "absent", "unknown"
  bool native_attaching GUARDED_BY(mutex) = false;
  std::optional<bool> native_goal_supported GUARDED_BY(mutex);
  Json access GUARDED_BY(mutex);  // the access record; null until the origin is known

  bool discovering GUARDED_BY(mutex) = false;
  Json state GUARDED_BY(mutex);          // the live state record (null: none)
  Json history_state GUARDED_BY(mutex);  // the saved history record (null: none)
  Json saved_view GUARDED_BY(mutex);     // its normalized form (null: none)
  // The tool images of the last view built, by id, with their data (for previews).
  std::map<std::string, Json> tool_images GUARDED_BY(mutex);
  // turn id -> (file change summaries, basis) of completed saved turns
  std::map<std::string, std::pair<Json, std::string>> saved_file_changes GUARDED_BY(mutex);
  int history_limit GUARDED_BY(mutex) = 2;
  int timeline_limit GUARDED_BY(mutex) = 40;
  std::optional<std::int64_t> revision GUARDED_BY(mutex);
  std::int64_t sequence GUARDED_BY(mutex) = 0;

  bool connected GUARDED_BY(mutex) = false;
  bool connecting GUARDED_BY(mutex) = false;
  bool owner_probe_inflight GUARDED_BY(mutex) = false;
  bool activating GUARDED_BY(mutex) = false;
  std::optional<SteadyPoint> last_activation GUARDED_BY(mutex);
  SteadyPoint retry_at GUARDED_BY(mutex){};
  SteadyPoint history_retry_at GUARDED_BY(mutex){};
  bool history_refreshing GUARDED_BY(mutex) = false;
  // Receipt refreshes of saved history: the situation they were made for (the unconfirmed
  // submission keys and the last finished turn) and the attempts made in it.
  std::string history_receipt_key GUARDED_BY(mutex);
  int history_receipt_attempts GUARDED_BY(mutex) = 0;
  std::optional<std::string> error GUARDED_BY(mutex);
  bool rebuild_recommended GUARDED_BY(mutex) = false;
  bool desktop_restart_recommended GUARDED_BY(mutex) = false;

  int viewers GUARDED_BY(mutex) = 0;
  bool watched GUARDED_BY(mutex) = false;
  SteadyPoint notification_probe_until GUARDED_BY(mutex){};
  bool notification_connecting GUARDED_BY(mutex) = false;
  bool activity_only GUARDED_BY(mutex) = false;
  SteadyPoint touched GUARDED_BY(mutex);

  sessions::Timeline timeline GUARDED_BY(mutex);

  // Caches dropped by changed(): the whole-chat view of one sequence and draft identity (shared,
  // never modified, by every phone that follows the chat), and the normalized window source of
  // one item limit.
  std::shared_ptr<const Json> view_cache GUARDED_BY(mutex);
  std::string view_cache_identity GUARDED_BY(mutex);
  // That view as compact JSON text, written once for every stream that sends it.
  std::shared_ptr<const std::string> view_text_cache GUARDED_BY(mutex);
  std::weak_ptr<const Json> view_text_source GUARDED_BY(mutex);
  Json window_source GUARDED_BY(mutex);
  std::optional<int> window_source_limit GUARDED_BY(mutex);

  // ---- with `mutex` held ----

  // What the chat's runtime can do.
  const sessions::RuntimeCapabilities& runtime_can() const REQUIRES(mutex) { return runtime->capabilities(); }
  bool owned_by(const sessions::ChatRuntime* candidate) const REQUIRES(mutex) { return candidate == runtime; }
  // Connected and not running anything: the live state's runtime status is "idle", or absent
  // (no status, or one without a type), which the chat view shows as idle too.
  bool idle() const REQUIRES(mutex);

  // Counts a change, drops the caches and wakes every waiter.
  void changed() REQUIRES(mutex);
  // Installs a saved history record: normalizes it (not connected, the session's item limit),
  // collects the file changes of completed turns, changed().
  void set_history(Json history) REQUIRES(mutex);
  // The state the view and the timeline are built from: live when connected, else saved, else
  // live (null when there is none).
  const Json& source_state() const REQUIRES(mutex);
  // The normalized window for the timeline: the item limit grows so that the first row shown
  // stays inside the window; cached per limit until the next change.
  std::pair<Json, int> window(const std::function<Json(const Json& state, int limit)>& normalize) REQUIRES(mutex);

  // Waits (taking `mutex`) until `sequence` passes `after`, `stop()` holds, or `timeout` passes;
  // returns the sequence then. For live-update streams; `stop` is checked under the lock, so
  // whoever makes it true must call wake() afterwards.
  std::int64_t wait_for_change(std::int64_t after, std::chrono::milliseconds timeout,
                               const std::function<bool()>& stop) EXCLUDES(mutex);
  // Wakes every waiter without counting a change (shutdown).
  void wake() EXCLUDES(mutex);
};

}  // namespace pelorin::app
