// RuntimeNetworkMonitor: keeps the LAN listeners in step with the computer's network. The initial
// scan applies the wanted addresses once; with adaptation on (the user's opt-in), a worker thread
// ("network-adaptation") rescans on change events (at most every 2 s) or every 30 s, applies a
// change only after it has been stable for 3 s, scans every 2 s for 12 s after a change, retries a
// failed apply with a delay doubling from 2 s to 60 s, and reports a default-route change (once
// stable, never on the initial scan) through the network-changed hook. The state is published to
// network-status.json whenever it changes.
//
// Locking: a re-entrant mutex guards the state; enumeration and route look-ups run outside it and
// their result is dropped when an enable or disable happened meanwhile (the generation moved).
// Enabling and disabling are serialized by a second (lifecycle) mutex taken first. Hooks are
// called without the state mutex. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "features/network/interfaces.hpp"
#include "features/network/listener_manager.hpp"
#include "features/network/system_network.hpp"

namespace pelorin::network {

inline constexpr const char* kPreviousMonitorStopping = "Previous network monitor is still stopping";

struct MonitorOptions {
  std::filesystem::path data_dir;
  LanPreferences preferences;
  std::string instance_id;
  long long pid = 0;
  bool enabled = false;
  std::function<std::vector<InterfaceRow>()> enumerate = enumerate_interfaces;
  // The identity of the default route; Json() when routes are not followed.
  std::function<Json()> route_signature = [] { return Json(); };
  std::function<std::unique_ptr<ChangeWatcher>(std::function<void()>)> watcher = watch_changes;
  const Clock* clock = &Clock::system();
  std::chrono::duration<double> interval{30};
  std::chrono::duration<double> stability{3};
};

class RuntimeNetworkMonitor {
 public:
  RuntimeNetworkMonitor(MonitorOptions options, std::shared_ptr<DynamicListenerManager> manager);
  ~RuntimeNetworkMonitor();
  RuntimeNetworkMonitor(const RuntimeNetworkMonitor&) = delete;
  RuntimeNetworkMonitor& operator=(const RuntimeNetworkMonitor&) = delete;

  // One scan; answers the active LAN addresses. Throws what the listener manager or the
  // enumeration throws (the worker records it as the scan error).
  std::vector<std::string> scan(bool initial = false);
  // Starts the worker when adaptation is on (after the initial scan).
  void start();
  // Throws Refusal(kPreviousMonitorStopping) when enabling while the last worker still stops.
  Json set_enabled(bool enabled);
  Json status() const;
  bool enabled() const;
  std::vector<std::string> addresses() const;
  void close();

  void set_network_changed(std::function<void()> hook);
  void set_network_cancelled(std::function<void()> hook);

 private:
  using Steady = Clock::SteadyPoint;
  Json status_locked() const;
  void publish_locked();
  void worker_loop(std::uint64_t generation);
  void start_worker_locked();
  void stop_worker(std::unique_lock<std::mutex>& lifecycle);
  bool fast_window_open(Steady now) const;

  MonitorOptions options_;
  std::shared_ptr<DynamicListenerManager> manager_;

  mutable std::recursive_mutex mutex_;
  bool closed_ = false;
  bool initialized_ = false;
  bool initial_done_ = false;
  bool enabled_ = false;
  std::uint64_t generation_ = 0;
  std::vector<InterfaceRow> rows_;
  std::string scan_error_;
  std::optional<std::vector<std::string>> pending_;
  Steady pending_since_{};
  Json pending_route_;
  Steady pending_route_since_{};
  Json accepted_route_;  // null until one was accepted
  std::optional<Steady> fast_until_;
  std::optional<Steady> retry_at_;
  std::chrono::duration<double> retry_delay_{2};
  std::vector<std::string> active_;
  std::optional<Steady> last_scan_;
  std::string published_;  // the last status written, without updatedAt
  std::function<void()> network_changed_;
  std::function<void()> network_cancelled_;

  // The worker and its watcher (guarded by lifecycle_mutex_, except the wake-up state).
  std::mutex lifecycle_mutex_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> worker_done_;
  std::unique_ptr<ChangeWatcher> watcher_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool wake_flag_ = false;
  bool stop_flag_ = false;
};

// The saved opt-in, network-adaptation.json ({"enabled": bool}); missing or malformed is false.
bool read_adaptation_setting(const std::filesystem::path& data_dir);
// Written under the shared configuration-file lock. Throws InvalidInput for anything but
// {enabled: boolean}.
void write_adaptation_setting(const std::filesystem::path& data_dir, const Json& value);

// The opt-in as local control and signed-in phones see it.
class NetworkAdaptation {
 public:
  NetworkAdaptation(std::filesystem::path data_dir, std::shared_ptr<RuntimeNetworkMonitor> monitor)
      : data_dir_(std::move(data_dir)), monitor_(std::move(monitor)) {}
  Json public_status() const;
  // {action: "status"} or {action: "set", enabled: bool}; else InvalidInput.
  Json control(const Json& value);

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<RuntimeNetworkMonitor> monitor_;
  std::mutex mutex_;
};

}  // namespace pelorin::network
