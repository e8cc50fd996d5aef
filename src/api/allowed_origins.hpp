// The origins a gateway answers to, and the Host values derived from them: the allowed hosts
// (host[:port] of every origin) and the secure hosts (the same for https origins). Shared by all
// listeners of a gateway, read by every request, changed at run time one origin at a time.
// Thread-safe: a shared_mutex guards the three sets; readers take it shared.
#pragma once

#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::api {

class AllowedOrigins {
 public:
  explicit AllowedOrigins(const std::vector<std::string>& origins = {});

  void add(const std::string& origin);
  void remove(const std::string& origin);
  std::vector<std::string> origins() const;  // sorted

  struct HostStatus {
    bool allowed = false;
    bool secure = false;
  };
  // One look-up for both questions about a Host header value (compared case-insensitively).
  HostStatus host_status(std::string_view host) const;

  // "host[:port]" of an origin ("https://a.example:8443" → "a.example:8443"), lower case; empty
  // when the text is not an origin.
  static std::string host_of(std::string_view origin);

 private:
  void rebuild_hosts();  // caller holds the lock exclusively

  mutable std::shared_mutex mutex_;
  std::set<std::string> origins_;
  std::set<std::string, std::less<>> hosts_;
  std::set<std::string, std::less<>> secure_hosts_;
};

}  // namespace pelorin::api
