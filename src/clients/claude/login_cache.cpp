/*
 * Answers login checks from a per-origin map under one mutex, with one background refresh at a
 * time. A stale or missing entry makes cached() start a thread that calls fresh(), while the
 * caller gets the last known answer, or false if there is none. fresh() runs the check outside the
 * lock and takes it just to store the result.
 */
#include "clients/claude/login_cache.hpp"

#include <pthread.h>

namespace pelorin::claude {

namespace {
constexpr auto kFreshFor = std::chrono::seconds(15);
}

LoginCache::~LoginCache() { close(); }

void LoginCache::close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
  }
  // Joined without the lock, because the refresher needs mutex_ to store its result and finish.
  if (refresher_.joinable()) refresher_.join();
}

std::optional<Json> LoginCache::fresh(const CliProfile& profile) {
  auto status = auth_status(profile);
  MutexLock lock(mutex_);
  entries_[profile.origin] = {.ready = logged_in(status), .at = std::chrono::steady_clock::now()};
  return status;
}

bool LoginCache::cached(const CliProfile& profile) {
  bool start = false;
  bool ready = false;
  {
    MutexLock lock(mutex_);
    auto it = entries_.find(profile.origin);
    const bool stale = it == entries_.end() || std::chrono::steady_clock::now() - it->second.at >= kFreshFor;
    ready = it != entries_.end() && it->second.ready;
    if (stale && !refreshing_ && !closed_) {
      refreshing_ = true;
      start = true;
    }
  }
  if (start) {
    // Assigning to a thread object that is still joinable would terminate the program. The earlier
    // thread has already cleared refreshing_, so this wait is short.
    if (refresher_.joinable()) refresher_.join();
    refresher_ = std::thread([this, profile] {
      pthread_setname_np(pthread_self(), "claude-cli-auth");
      fresh(profile);
      MutexLock lock(mutex_);
      refreshing_ = false;
    });
  }
  return ready;
}

}  // namespace pelorin::claude
