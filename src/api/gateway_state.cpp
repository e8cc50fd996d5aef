/*
 * Implements the state that connection threads share: replaceable seams, the language setting, and
 * the bookkeeping of idle and open sockets. Seam getters copy a shared_ptr under the lock, so a
 * caller keeps its object alive even if a setter swaps it meanwhile. An idle connection pairs
 * enter() with leave(), whose answer tells it whether evict_oldest() took its slot in between.
 */
#include "api/gateway_state.hpp"

#include <system_error>

#include <sys/socket.h>
#include <unistd.h>

#include "api/authenticator.hpp"
#include "api/static_files.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"

namespace pelorin::api {

GatewayShared::GatewayShared(std::string id, const std::vector<std::string>& origin_list,
                             std::filesystem::path web, std::optional<std::filesystem::path> data_dir)
    : instance_id(std::move(id)),
      origins(origin_list),
      web_dir(std::move(web)),
      ui_language_file(data_dir ? std::optional(*data_dir / "ui-language.json") : std::nullopt) {}

std::shared_ptr<Authenticator> GatewayShared::authenticator() const {
  std::lock_guard lock(seams_mutex_);
  return authenticator_;
}

void GatewayShared::set_authenticator(std::shared_ptr<Authenticator> value) {
  std::lock_guard lock(seams_mutex_);
  authenticator_ = std::move(value);
}

std::shared_ptr<StaticFiles> GatewayShared::static_files() const {
  std::lock_guard lock(seams_mutex_);
  return static_files_;
}

void GatewayShared::set_static_files(std::shared_ptr<StaticFiles> value) {
  std::lock_guard lock(seams_mutex_);
  static_files_ = std::move(value);
}

std::shared_ptr<const GatewayShared::ClientList> GatewayShared::enabled_clients() const {
  std::lock_guard lock(seams_mutex_);
  return enabled_clients_;
}

void GatewayShared::set_enabled_clients(ClientList value) {
  std::lock_guard lock(seams_mutex_);
  // Kept behind a shared_ptr so that a caller can run the function after the lock is released.
  enabled_clients_ = std::make_shared<const ClientList>(std::move(value));
}

std::string GatewayShared::ui_language() const {
  if (!ui_language_file) return "zh";
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(*ui_language_file);
  } catch (const std::system_error&) {
  }
  if (!text) return "zh";
  // Parsing without exceptions: malformed text yields a value that is not an object and falls
  // through to "zh".
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_object()) {
    auto it = value.find("language");
    if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "en") return "en";
  }
  return "zh";
}

std::uint64_t IdleConnections::enter(int fd) {
  std::lock_guard lock(mutex_);
  // Identified by a growing number, not the descriptor, which the system reuses. Growth also makes
  // the map's first entry the oldest.
  const std::uint64_t id = next_++;
  idle_.emplace(id, fd);
  return id;
}

bool IdleConnections::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Say periods 0 and 1 are idle and 0 is evicted: leave(0) finds nothing here, clears its
  // eviction mark and returns false, while leave(1) returns true.
  if (idle_.erase(id) != 0) return true;
  evicted_.erase(id);
  return false;
}

bool IdleConnections::evict_oldest() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return false;
  const auto oldest = idle_.begin();
  // The descriptor is still open: its connection leaves (under this mutex) before closing it.
  ::shutdown(oldest->second, SHUT_RDWR);
  evicted_.insert(oldest->first);
  idle_.erase(oldest);
  return true;
}

void ConnectionRegistry::add(int fd) {
  std::lock_guard lock(mutex_);
  fds_.insert(fd);
}

void ConnectionRegistry::remove_and_close(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Erased before closing, both under the lock: once closed, the number can come back from
    // accept, and its add() must not be undone by this erase.
    fds_.erase(fd);
    ::close(fd);
  }
  idle_.notify_all();
}

void ConnectionRegistry::shutdown_reads() {
  std::lock_guard lock(mutex_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RD);
}

bool ConnectionRegistry::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so an empty registry returns true without waiting.
  return idle_.wait_for(lock, timeout, [&] { return fds_.empty(); });
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return fds_.size();
}

}  // namespace pelorin::api
