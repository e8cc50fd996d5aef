/*
 * Holds a set of origins and derives from it two host sets that answer look-ups of a Host value.
 * Adding or removing an origin rebuilds both host sets under the exclusive lock, and only when the
 * origin set changed, so a reader never sees hosts that disagree with the origins. Look-ups use a
 * lower-case host, the form host_of stores.
 */
#include "api/allowed_origins.hpp"

#include <mutex>

namespace pelorin::api {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

bool has_upper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

AllowedOrigins::AllowedOrigins(const std::vector<std::string>& origins) : origins_(origins.begin(), origins.end()) {
  rebuild_hosts();
}

std::string AllowedOrigins::host_of(std::string_view origin) {
  auto sep = origin.find("://");
  // Text with no scheme gives an empty host; rebuild_hosts skips it, so such an entry is listed
  // but allows no host.
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string_view rest = origin.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  return lower(rest);
}

void AllowedOrigins::rebuild_hosts() {
  // Hosts are recomputed from the origins (a handful) so that removing one of two origins that
  // share a host keeps the host allowed.
  hosts_.clear();
  secure_hosts_.clear();
  for (const auto& origin : origins_) {
    std::string host = host_of(origin);
    if (host.empty()) continue;
    hosts_.insert(host);
    if (origin.rfind("https://", 0) == 0) secure_hosts_.insert(host);
  }
}

void AllowedOrigins::add(const std::string& origin) {
  std::unique_lock lock(mutex_);
  if (origins_.insert(origin).second) rebuild_hosts();
}

void AllowedOrigins::remove(const std::string& origin) {
  std::unique_lock lock(mutex_);
  if (origins_.erase(origin) != 0) rebuild_hosts();
}

std::vector<std::string> AllowedOrigins::origins() const {
  std::shared_lock lock(mutex_);
  return {origins_.begin(), origins_.end()};
}

AllowedOrigins::HostStatus AllowedOrigins::host_status(std::string_view host) const {
  std::string folded;
  if (has_upper(host)) {
    folded = lower(host);
    // host now views folded, which is declared outside the block so that it outlives the look-ups
    // below.
    host = folded;
  }
  std::shared_lock lock(mutex_);
  HostStatus status;
  status.allowed = hosts_.find(host) != hosts_.end();
  status.secure = status.allowed && secure_hosts_.find(host) != secure_hosts_.end();
  return status;
}

}  // namespace pelorin::api
