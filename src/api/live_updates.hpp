// Live updates of one chat for the phone: the server-sent event stream (the whole view on every
// change, heartbeats while idle, logout when the login ends), the long poll and the timeline change
// feed. Each request counts as a viewer of the chat while it runs, which keeps the chat followed.
// Waits go through the chat service (LiveWatch), in slices, so that a client that goes away is
// noticed within one slice and its connection (and admission slot) is released.
// Event streams are capped per login session (LiveStreams): each holds a connection and its
// admission slot for as long as it lasts, so one login's forgotten streams must not starve the rest.
// Threading: called on the request's connection thread; shares only the service, whose waits take
// a chat's condition lock only inside the service and never across a write to the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/thread_annotations.hpp"

namespace pelorin::app {
class Vantry;
}

namespace pelorin::api {

class Handler;
class QueryParams;

struct LiveTiming {
  std::chrono::milliseconds wait{12000};  // longest wait for a change
  std::chrono::milliseconds pace{200};    // pause of a stream after each write
  std::chrono::milliseconds slice{500};   // how often a waiting request looks at its socket
};

// The open event streams of each login session, at most `per_login` per login: opening one more
// ends the login's oldest (it sees ended() and closes within one wait slice; the phone that held it
// reconnects with a new one). Logins are told apart by a key the caller derives from the login
// (never the secret itself); streams without a login are not counted. Thread-safe.
class LiveStreams {
 public:
  static constexpr std::size_t kPerLogin = 8;

  // One stream's place; gives it back when destroyed.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // A newer stream of the same login took this place: the stream should end.
    bool ended() const { return ended_->load(); }
    // Set together with ended(), for waits that watch it.
    const std::atomic<bool>& ended_flag() const { return *ended_; }

   private:
    friend class LiveStreams;
    Place(LiveStreams& owner, std::string login, std::uint64_t serial, std::shared_ptr<std::atomic<bool>> ended)
        : owner_(owner), login_(std::move(login)), serial_(serial), ended_(std::move(ended)) {}
    LiveStreams& owner_;
    const std::string login_;
    const std::uint64_t serial_;
    const std::shared_ptr<std::atomic<bool>> ended_;
  };

  explicit LiveStreams(std::size_t per_login = kPerLogin) : per_login_(per_login) {}
  LiveStreams(const LiveStreams&) = delete;
  LiveStreams& operator=(const LiveStreams&) = delete;

  // Registers a new stream of `login`, ending the login's oldest ones beyond the cap (and calling
  // their `wake`, outside the lock, so that a waiting stream sees it at once). Every Place must be
  // destroyed before this registry.
  std::unique_ptr<Place> open(const std::string& login, std::function<void()> wake = {}) EXCLUDES(mutex_);
  // Streams of `login` that are open and not ended.
  std::size_t open_count(const std::string& login) const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::uint64_t serial;
    std::shared_ptr<std::atomic<bool>> ended;
    std::function<void()> wake;
  };
  void release(const std::string& login, std::uint64_t serial) EXCLUDES(mutex_);

  const std::size_t per_login_;
  mutable Mutex mutex_;
  // Per login, its streams oldest first.
  std::map<std::string, std::deque<Entry>> open_ GUARDED_BY(mutex_);
  std::uint64_t next_serial_ GUARDED_BY(mutex_) = 0;
};

// The process's registry, shared by every event stream.
LiveStreams& live_streams();

// The product's timing; PELORIN_LIVE_WAIT_MS (read once, for tests) shortens the wait.
LiveTiming live_timing_from_environment();

// Each serves one request for chat `thread_id` on `service`, the host already selected and
// enabled. Failures before the stream starts propagate to the pipeline's failure mapping.
void serve_events(Handler& h, app::Vantry& service, const std::string& thread_id, const LiveTiming& timing);
void serve_poll(Handler& h, app::Vantry& service, const std::string& thread_id, const QueryParams& query,
                const LiveTiming& timing);
void serve_changes(Handler& h, app::Vantry& service, const std::string& thread_id, const QueryParams& query,
                   const LiveTiming& timing);

}  // namespace pelorin::api
