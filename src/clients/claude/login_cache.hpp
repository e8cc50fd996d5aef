// The login state of Claude Code profiles, cached per origin for 15 seconds. `cached` never
// waits: it answers what is known and refreshes a stale entry on the "claude-cli-auth-status"
// thread; `fresh` runs the check now (for operations that start a process).
// Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "clients/claude/cli_profile.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin::claude {

class LoginCache {
 public:
  LoginCache() = default;
  ~LoginCache();
  LoginCache(const LoginCache&) = delete;
  LoginCache& operator=(const LoginCache&) = delete;

  bool cached(const CliProfile& profile);
  // The auth status answer (nullopt when the check failed); refreshes the cache too.
  std::optional<Json> fresh(const CliProfile& profile);
  void close();

 private:
  struct Entry {
    bool ready = false;
    std::chrono::steady_clock::time_point at{};
  };

  Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  bool refreshing_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::thread refresher_;  // joined before the next one starts and at close
};

}  // namespace pelorin::claude
