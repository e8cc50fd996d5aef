// The chat-watch notification service: which chats the phone wants to hear about (global
// defaults, per-chat overrides and the explicit watch list), what happened in them (pending
// approval requests, finished runs, runs that failed and need the user), and the delivery of each
// event once per channel target with a durable ledger and retries.
//
// Chats are reached through a ChatSource (the chat services of every host) that follows them
// passively and lets idle ones go. The other desktops' chats come through DesktopChats
// (desktop_watches.hpp), polled at the end of a pass. Two worker threads: the scan worker (a pass, then a wait for
// the source's wake-up) and the delivery worker (drains the queue, then runs `after_drain`).
//
// Locks, in the order taken: `delivery_mutex_` (one queue drainer) → `mutex_` (the service lock:
// policies, watches, baselines, attention records, ledger, queue) → a chat's condition lock
// (taken only inside ChatSource::follow, which the scan calls with `mutex_` held). No path takes
// them the other way round; `mutex_` is never held while sending.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/thread_annotations.hpp"
#include "features/notifications/desktop_watches.hpp"

namespace pelorin::notifications {

// What one pass needs of a followed chat, read under the chat's own lock.
struct ChatLook {
  bool connected = false;
  bool probing = false;  // not connected yet, but still within its time to connect
  std::string title{};
  std::string cwd{};
  Json turns = Json::array();     // [{turnId, status, willRetry, endReason?}] in display order
  Json requests = Json::array();  // ids of pending approval requests
  bool active = false;            // the runtime says it runs
};

class ChatSource {
 public:
  virtual ~ChatSource() = default;
  // Chats that changed and are active or watched: [{id, host}].
  virtual Json updates() = 0;
  // Chats changed since the last call, from all hosts: [{id, host}].
  virtual Json candidates() = 0;
  // Follows the chat for notifications and reads it; nullopt when its host cannot be reached.
  virtual std::optional<ChatLook> follow(const std::string& host, const std::string& id) = 0;
  // Lets an idle chat go; false when that is not possible right now.
  virtual bool release(const std::string& host, const std::string& id) = 0;
  // Whether the host's chat store knows the chat.
  virtual bool exists(const std::string& host, const std::string& id) = 0;
  // Waits up to `ms` for a followed chat to change (or wake()); clears the signal.
  virtual void wait(std::chrono::milliseconds ms) = 0;
  virtual void wake() = 0;
};

// One message for one channel.
struct Outgoing {
  std::string title{};
  std::string body{};
  std::string click{};
  std::string event{};     // webhook event name
  std::string event_id{};
  std::string session_name{};
  std::string client{};
  std::string host{};
  std::int64_t count = 1;
};

// Sends one message on one channel ("ntfy", "bark", "pushplus", "webhook", "webhook:<id>") with
// the channel publishers; throws DeliveryError.
void send_on_channel(const Json& settings, const std::string& channel, const Outgoing& message);

struct NotificationOptions {
  std::filesystem::path data_dir{};
  ChatSource* source = nullptr;
  // The other desktops' chats (the integration manager); null when there is none.
  DesktopChats* desktop = nullptr;
  // Unix seconds; tests pass their own.
  std::function<double()> now{};
  // Sends one message on one channel of the settings; the channel publishers by default.
  std::function<void(const Json& settings, const std::string& channel, const Outgoing& message)> send{};
  // The address notifications open when clickBase is not set ("" for none).
  std::function<std::string()> fallback_click_base{};
  // Runs after every queue drain (the security alerts).
  std::function<void()> after_drain{};
};

class Notifications {
 public:
  explicit Notifications(NotificationOptions options);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Brings entries of older state files forward to the ntfy target (when a topic is set), then
  // starts the scan and delivery workers.
  void start() EXCLUDES(mutex_);
  void close() EXCLUDES(mutex_);

  // Reads, or with {requests, completion} (each "inherit", "on", "off") sets, a chat's choices.
  Json policy(const std::string& chat_id, const std::string& host, const Json& value = Json()) EXCLUDES(mutex_);
  // Reads, or with exactly {requests, completion} (booleans) sets, the global defaults.
  Json defaults(const Json& value = Json()) EXCLUDES(mutex_);
  Json watch(const std::string& chat_id, const std::string& host, const Json& enabled, const Json& notify_on_completion,
             bool existing_only = false) EXCLUDES(mutex_);
  Json control(const Json& request) EXCLUDES(mutex_);
  Json watches() const EXCLUDES(mutex_);
  Json policies() const EXCLUDES(mutex_);
  // Per-channel delivery status (target, lastSent, error) and the worker's error.
  Json status() const EXCLUDES(mutex_);

  void scan(bool deliver = false) EXCLUDES(mutex_, delivery_mutex_);
  void deliver_pending() EXCLUDES(mutex_, delivery_mutex_);

  // The address a notification about this chat opens ("" when there is none).
  std::string click_url(const Json& settings, const std::string& chat_id, const std::string& host) const;

 private:
  struct Job {
    std::string host, chat, channel, target, kind, title;
    std::vector<std::string> keys;
    double detected = 0;
  };
  struct Wants {
    bool requests = false;
    bool completion = false;
  };

  double now() const;
  void bring_forward_older_entries() EXCLUDES(mutex_);
  Wants effective(const std::string& host, const std::string& chat) const REQUIRES(mutex_);
  Json policy_answer(const std::string& host, const std::string& chat, const Json& settings) const REQUIRES(mutex_);
  bool delivered(const std::string& key) const REQUIRES(mutex_);
  bool due(const std::string& key) const REQUIRES(mutex_);
  std::vector<std::string> completion_keys(const std::string& host, const std::string& chat, const std::string& target,
                                           const ChatLook& look) REQUIRES(mutex_);
  std::optional<std::string> attention_key(const std::string& host, const std::string& chat, const std::string& target,
                                           const ChatLook& look) REQUIRES(mutex_);
  std::vector<std::string> request_keys(const std::string& host, const std::string& chat, const std::string& target,
                                        const ChatLook& look) const;
  void dispatch(const std::string& host, const std::string& chat, const std::string& channel, const std::string& target,
                const std::string& kind, const std::vector<std::string>& keys, const std::string& title) REQUIRES(mutex_);
  void drop_chat_baselines(const std::string& host, const std::string& chat) REQUIRES(mutex_);
  void save_policies() REQUIRES(mutex_);
  void save_state() REQUIRES(mutex_);
  void write_status() REQUIRES(mutex_);
  bool send_one() EXCLUDES(mutex_) REQUIRES(delivery_mutex_);
  // One poll of the desktop integrations' chats (desktop_watches.cpp).
  void poll_desktop(const std::vector<std::pair<std::string, std::string>>& targets,
                    const std::map<std::string, bool>& enablement) EXCLUDES(mutex_);
  std::map<std::string, bool> desktop_enablement() const;
  void scan_worker(std::stop_token stop);
  void delivery_worker(std::stop_token stop);

  NotificationOptions options_;

  Mutex delivery_mutex_ ACQUIRED_BEFORE(mutex_);
  mutable Mutex mutex_;
  Json policies_ GUARDED_BY(mutex_);
  Json watches_ GUARDED_BY(mutex_);
  Json ledger_ GUARDED_BY(mutex_);
  Json completions_ GUARDED_BY(mutex_);
  Json attention_ GUARDED_BY(mutex_);
  Json status_ GUARDED_BY(mutex_);
  std::set<std::pair<std::string, std::string>> candidates_ GUARDED_BY(mutex_);
  std::set<std::pair<std::string, std::string>> dormant_ GUARDED_BY(mutex_);
  std::set<std::pair<std::string, std::string>> attached_ GUARDED_BY(mutex_);
  std::string target_signature_ GUARDED_BY(mutex_);
  double next_discovery_ GUARDED_BY(mutex_) = 0;
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  // Desktop chats: the next poll, where the rotation starts, and per chat the row signature its
  // cached turns were read at.
  struct DesktopCache {
    Json signature;
    Json turns;
    bool read = false;
  };
  double next_desktop_poll_ GUARDED_BY(mutex_) = 0;
  std::size_t desktop_rotation_ GUARDED_BY(mutex_) = 0;
  std::map<std::pair<std::string, std::string>, DesktopCache> desktop_cache_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;

  std::mutex delivery_wake_mutex_;
  std::condition_variable_any delivery_wake_;
  bool delivery_signal_ = false;
  std::jthread scan_thread_;
  std::jthread delivery_thread_;
};

}  // namespace pelorin::notifications
