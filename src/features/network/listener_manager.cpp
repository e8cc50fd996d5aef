/*
 * Runs one serving thread per LAN address and moves the set of listeners to the addresses apply is
 * given. apply starts the new ones first and stops the surplus ones after, so a failed start can
 * be undone while the old ones still serve. apply, addresses and close take mutex_ and then call
 * helpers that do not lock. After a change update_origins brings the allowed origins in line with
 * the listeners.
 */
#include "features/network/listener_manager.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <system_error>

#include "core/log.hpp"
#include "features/network/interfaces.hpp"

namespace pelorin::network {

namespace {

constexpr auto kJoinWait = std::chrono::seconds(3);

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// A non-loopback IPv4 http origin on `port`.
bool lan_origin(const std::string& origin, int port) {
  if (origin.rfind("http://", 0) != 0) return false;
  const std::string authority = origin.substr(7);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos || authority.substr(colon + 1) != std::to_string(port)) return false;
  const auto value = parse_ipv4(authority.substr(0, colon));
  return value && (*value >> 24) != 127;
}

}  // namespace

DynamicListenerManager::DynamicListenerManager(int port, ListenerFactory factory, OriginSet origins)
    : port_(port), factory_(std::move(factory)), origins_(std::move(origins)) {
  for (const auto& origin : origins_.list())
    if (lan_origin(origin, port_)) origins_.remove(origin);
}

DynamicListenerManager::~DynamicListenerManager() { close(); }

void DynamicListenerManager::set_configure_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  // The hook runs inside apply with mutex_ held, which is not recursive, so it must not call the
  // manager.
  configure_ = std::move(hook);
}

std::string DynamicListenerManager::stop(Running& running) {
  try {
    running.listener->shutdown();
    // The loop notices the shutdown at once; a loop that does not is left to end by itself.
    const auto deadline = std::chrono::steady_clock::now() + kJoinWait;
    // std::thread has no timed join, so the done flag is polled; joining straight away could block
    // without limit.
    while (!running.done->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool ended = running.done->load();
    if (running.thread.joinable()) {
      if (ended) running.thread.join();
      else running.thread.detach();
    }
    running.listener->close();
    // A loop still running keeps its listener: it is left to it rather than freed under it.
    if (!ended) (void)running.listener.release();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::vector<std::string> DynamicListenerManager::active_locked() const {
  std::vector<std::string> out;
  for (const auto& [address, running] : listeners_) out.push_back(address);
  return out;  // std::map: sorted as text
}

void DynamicListenerManager::update_origins() {
  std::set<std::string> wanted;
  for (const auto& address : active_locked()) wanted.insert("http://" + address + ":" + std::to_string(port_));
  // Only origins recorded as owned are removed, so others in the root's set stay. Owned {B, C} and
  // wanted {A, B} removes C and adds A.
  for (const auto& origin : owned_origins_)
    if (!wanted.count(origin)) origins_.remove(origin);
  for (const auto& origin : wanted)
    if (!owned_origins_.count(origin)) origins_.add(origin);
  owned_origins_ = std::move(wanted);
}

std::pair<std::vector<std::string>, std::string> DynamicListenerManager::apply(std::vector<std::string> addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::lock_guard lock(mutex_);
  // With an old error pending, even a set that already matches runs through, which clears the
  // error: after B failed in {A, B}, asking for {A} does so.
  if (addresses == active_locked() && error_.empty()) return {addresses, error_};

  std::vector<std::string> failures;
  std::vector<std::string> started;
  for (const auto& address : addresses) {
    if (listeners_.count(address)) continue;
    try {
      Running running;
      running.listener = factory_(address, port_);
      running.done = std::make_shared<std::atomic<bool>>(false);
      // The thread gets the raw pointer and its own share of done because running is moved into
      // the map. The listener object itself stays put, and the flag outlives the entry if the
      // thread is detached.
      LanListener* listener = running.listener.get();
      auto done = running.done;
      const std::string thread_name = ("gateway-lan-" + address).substr(0, 15);
      running.thread = std::thread([listener, done, thread_name] {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        try {
          listener->serve();
        } catch (const std::exception&) {
          log_warning("LAN listener stopped after a failure");
        }
        done->store(true);
      });
      listeners_.emplace(address, std::move(running));
      started.push_back(address);
      // Runs after started is filled, so a hook that throws also gets its listener rolled back.
      if (configure_) configure_(address);
    } catch (const std::system_error& e) {
      failures.push_back(address + ": " + e.code().message());
    } catch (const std::exception& e) {
      failures.push_back(address + ": " + e.what());
    }
  }

  if (!failures.empty()) {
    // A half-applied change never leaves listeners that were not there before.
    for (const auto& address : started) {
      auto found = listeners_.find(address);
      stop(found->second);
      listeners_.erase(found);
    }
    error_ = join(failures, "; ");
    update_origins();
    return {active_locked(), error_};
  }

  std::vector<std::string> close_failures;
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (std::binary_search(addresses.begin(), addresses.end(), it->first)) {
      ++it;
      continue;
    }
    // A listener that fails to stop stays in the map, so it is still reported as active and its
    // origin stays allowed.
    const std::string failed = stop(it->second);
    if (!failed.empty()) {
      close_failures.push_back(it->first + ": " + failed);
      ++it;
      continue;
    }
    it = listeners_.erase(it);
  }
  error_ = join(close_failures, "; ");
  update_origins();
  return {active_locked(), error_};
}

std::vector<std::string> DynamicListenerManager::addresses() const {
  std::lock_guard lock(mutex_);
  return active_locked();
}

std::string DynamicListenerManager::error_message() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// Once the map is empty, update_origins removes the origins still owned. A second call, such as
// the destructor's after an explicit close, finds nothing to stop.
void DynamicListenerManager::close() {
  std::lock_guard lock(mutex_);
  for (auto& [address, running] : listeners_) stop(running);
  listeners_.clear();
  update_origins();
}

}  // namespace pelorin::network
