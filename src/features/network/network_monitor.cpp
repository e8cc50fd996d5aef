/*
 * Each scan compares the addresses the preferences ask for with those the listener manager serves,
 * and applies a difference once it has held long enough. scan() holds mutex_ to note the
 * generation, releases it for the look-ups, then retakes it to judge the result and publish. The
 * worker thread repeats this, paced by the deadlines left in fast_until_ and retry_at_.
 * set_enabled() starts and stops that thread, and close() goes through it before closing the
 * manager. Locks nest in the order lifecycle_mutex_, mutex_, wake_mutex_.
 */
#include "features/network/network_monitor.hpp"

#include <pthread.h>

#include <algorithm>

#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/session_file_lock.hpp"

namespace fs = std::filesystem;

namespace pelorin::network {

namespace {

using Seconds = std::chrono::duration<double>;
constexpr Seconds kFastWindow{12};
constexpr Seconds kFastSpacing{2};
constexpr Seconds kFirstRetry{2};
constexpr Seconds kLongestRetry{60};
constexpr auto kWorkerJoin = std::chrono::seconds(5);

// The same value with every object's keys in sorted order.
Json sorted_keys(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& key : keys) out[key] = sorted_keys(value[key]);
    return out;
  }
  // Arrays keep their order, but objects inside them, such as the interface rows of the status,
  // are sorted as well.
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  return value;
}

// The limit turns the step after 32 s into 60 s instead of 64 and holds it there.
Seconds doubled(Seconds delay) { return std::min(delay * 2, kLongestRetry); }

}  // namespace

RuntimeNetworkMonitor::RuntimeNetworkMonitor(MonitorOptions options, std::shared_ptr<DynamicListenerManager> manager)
    : options_(std::move(options)), manager_(std::move(manager)), enabled_(options_.enabled) {}

RuntimeNetworkMonitor::~RuntimeNetworkMonitor() { close(); }

void RuntimeNetworkMonitor::set_network_changed(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  network_changed_ = std::move(hook);
}

void RuntimeNetworkMonitor::set_network_cancelled(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  network_cancelled_ = std::move(hook);
}

// No deadline counts as closed. The worker treats that differently from a deadline that has
// passed, which slows its scans down.
bool RuntimeNetworkMonitor::fast_window_open(Steady now) const { return fast_until_ && now < *fast_until_; }

std::vector<std::string> RuntimeNetworkMonitor::scan(bool initial) {
  std::uint64_t generation = 0;
  bool follow_route = false;
  {
    std::lock_guard lock(mutex_);
    // With adaptation off, one initial scan may still run so that the listeners get their
    // addresses; other calls answer the cached list without looking at the network.
    if (closed_ || (!enabled_ && (!initial || initial_done_))) return active_;
    generation = generation_;
    follow_route = enabled_;
    last_scan_ = options_.clock->steady();
  }
  // Both look-ups run unlocked so that status() and set_enabled() need not wait for them. If one
  // throws, only last_scan_ has changed.
  std::vector<InterfaceRow> rows = options_.enumerate();
  const Json signature = follow_route ? options_.route_signature() : Json();

  bool route_changed = false;
  std::function<void()> changed_hook;
  {
    std::lock_guard lock(mutex_);
    // set_enabled() moves the generation when it switches the state. Rows gathered before the
    // switch are dropped here, so they cannot disturb the state it has just reset.
    if (closed_ || generation != generation_) return active_;
    const Steady now = options_.clock->steady();
    rows_ = std::move(rows);
    scan_error_.clear();
    const std::vector<std::string> desired = desired_addresses(options_.preferences, rows_);
    // The window opens only when none is open, so repeated differences inside it do not push its
    // end further away.
    if (desired != active_ && !fast_window_open(now)) fast_until_ = now + std::chrono::duration_cast<Clock::SteadyPoint::duration>(kFastWindow);
    // A different wish restarts the stability clock and clears the back-off. With scans at 0, 2
    // and 4 s and a stability of 3 s, an address first seen at 0 is too young at 2 and is applied
    // at 4; if the list changes again at 2, counting restarts there.
    if (!pending_ || desired != *pending_) {
      pending_ = desired;
      pending_since_ = now;
      retry_delay_ = kFirstRetry;
      retry_at_.reset();
    }
    const bool ready = initial || now - pending_since_ >= options_.stability;
    // A listener error keeps the apply wanted even when the addresses already match, so a failed
    // start is tried again once retry_at_ has passed.
    const bool wanted = !initialized_ || desired != active_ || !manager_->error_message().empty();
    if (ready && wanted && (!retry_at_ || now >= *retry_at_)) {
      const auto [active, error] = manager_->apply(desired);
      if (!error.empty()) {
        // The current delay is used before it is doubled, so the first failure waits 2 s and the
        // second 4 s.
        retry_at_ = now + std::chrono::duration_cast<Clock::SteadyPoint::duration>(retry_delay_);
        retry_delay_ = doubled(retry_delay_);
        log_warning("LAN listener could not start: " + error);
      } else {
        retry_at_.reset();
        retry_delay_ = kFirstRetry;
      }
    }
    // The manager is asked what it serves, because after a failed apply that may differ from the
    // desired list.
    active_ = manager_->addresses();

    if (follow_route) {
      if (pending_route_.is_null() || signature != pending_route_) {
        pending_route_ = signature;
        pending_route_since_ = now;
        if (!fast_window_open(now)) fast_until_ = now + std::chrono::duration_cast<Clock::SteadyPoint::duration>(kFastWindow);
      }
      // The first route seen becomes the baseline without a report, as there is nothing to compare
      // it with.
      if (initial || accepted_route_.is_null()) {
        accepted_route_ = pending_route_;
      } else if (pending_route_ != accepted_route_ && now - pending_route_since_ >= options_.stability) {
        accepted_route_ = pending_route_;
        route_changed = true;
      }
    }
    initialized_ = true;
    if (initial) initial_done_ = true;
    // Once addresses and route both match, the fast window is closed early and the worker returns
    // to its normal interval.
    const bool settled = (!pending_ || *pending_ == active_) && pending_route_ == accepted_route_;
    if (settled) fast_until_.reset();
    publish_locked();
    // The hook is copied under the lock and called after its release, so it can be replaced
    // meanwhile and does not hold up other callers.
    if (route_changed) changed_hook = network_changed_;
  }
  if (changed_hook) {
    try {
      changed_hook();
    } catch (const std::exception&) {
      log_warning("Network change hook failed");
    }
  }
  // The lock was released for the hook, so the list is read again under it instead of being kept
  // from before.
  std::lock_guard lock(mutex_);
  return active_;
}

Json RuntimeNetworkMonitor::status_locked() const {
  const auto& prefs = options_.preferences;
  Json out = Json::object();
  out["pid"] = options_.pid;
  out["instanceId"] = options_.instance_id;
  out["enabled"] = enabled_;
  out["mode"] = !prefs.lan ? "off" : prefs.lan_interfaces ? "selected" : "all";
  out["selectedInterfaces"] = prefs.lan && prefs.lan_interfaces ? Json(*prefs.lan_interfaces) : Json::array();
  Json rows = Json::array();
  for (const auto& row : rows_) rows.push_back(row_json(row));
  out["interfaces"] = rows;
  out["addresses"] = active_;
  // Before the first scan pending_ is empty, which counts as nothing pending; initialized_ keeps
  // the status from being called stable then.
  const bool pending = pending_ && *pending_ != active_;
  out["pendingAddresses"] = enabled_ && pending ? Json(*pending_) : Json::array();
  const std::string listener_error = manager_->error_message();
  // A listener error hides a scan error, since only one text is reported.
  const std::string error = !listener_error.empty() ? listener_error : scan_error_;
  out["error"] = error;
  out["stable"] = initialized_ && !pending && pending_route_ == accepted_route_ && error.empty();
  return out;
}

Json RuntimeNetworkMonitor::status() const {
  std::lock_guard lock(mutex_);
  Json out = status_locked();
  out["updatedAt"] = static_cast<long long>(options_.clock->now());
  return out;
}

void RuntimeNetworkMonitor::publish_locked() {
  // After close() has set the flag, a late caller must not create the status file again.
  if (closed_) return;
  const Json status = status_locked();
  const std::string text = status.dump();
  // The comparison leaves out updatedAt; with it the text would differ whenever the time moved,
  // and unchanged scans would rewrite the file.
  if (text == published_) return;
  Json document = status;
  document["updatedAt"] = static_cast<long long>(options_.clock->now());
  try {
    write_file_atomic(options_.data_dir / "network-status.json", sorted_keys(document).dump() + "\n");
    // Remembered only after a successful write, so a failed one is tried again at the next
    // publish.
    published_ = text;
  } catch (const std::exception&) {
    log_warning("Could not write network adaptation status");
  }
}

bool RuntimeNetworkMonitor::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::vector<std::string> RuntimeNetworkMonitor::addresses() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void RuntimeNetworkMonitor::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::lock_guard lock(mutex_);
  // A joinable worker is already in place, so a second start() does nothing.
  if (closed_ || !enabled_ || worker_.joinable()) return;
  start_worker_locked();
}

// Needs both lifecycle_mutex_ and mutex_ held by the caller, as it replaces the thread handle and
// reads the generation.
void RuntimeNetworkMonitor::start_worker_locked() {
  {
    std::lock_guard wake(wake_mutex_);
    // The last stop left stop_flag_ set; without this reset the new worker would end at its first
    // check.
    stop_flag_ = false;
    wake_flag_ = false;
  }
  // Each worker gets its own flag and shares ownership of it, so a detached older thread can only
  // mark itself as done, not its successor.
  worker_done_ = std::make_shared<std::atomic<bool>>(false);
  auto done = worker_done_;
  const std::uint64_t generation = generation_;
  worker_ = std::thread([this, done, generation] {
    pthread_setname_np(pthread_self(), "network-adaptat");
    worker_loop(generation);
    done->store(true);
  });
  // The callback touches only the wake-up state, so the event thread does not wait for a scan that
  // holds mutex_.
  watcher_ = options_.watcher([this] {
    std::lock_guard wake(wake_mutex_);
    wake_flag_ = true;
    wake_.notify_all();
  });
  if (!watcher_) log_warning("Network event watcher unavailable; using fallback checks");
}

void RuntimeNetworkMonitor::worker_loop(std::uint64_t) {
  const auto wait_for = [this](Seconds span) {
    std::unique_lock wake(wake_mutex_);
    wake_.wait_for(wake, std::chrono::duration_cast<std::chrono::milliseconds>(span),
                   [this] { return wake_flag_ || stop_flag_; });
    // Clearing the flag here uses up all events so far in one go; the result tells the loop
    // whether to continue.
    wake_flag_ = false;
    return !stop_flag_;
  };
  const auto stopped = [this] {
    std::lock_guard wake(wake_mutex_);
    return stop_flag_;
  };
  while (!stopped()) {
    // Scans are spaced: 2 s, or 30 s once a fast window ran out without the network settling.
    Seconds rest{0};
    {
      std::lock_guard lock(mutex_);
      const Steady now = options_.clock->steady();
      const Seconds spacing = fast_until_ && now >= *fast_until_ ? Seconds(options_.interval) : kFastSpacing;
      if (last_scan_ && now - *last_scan_ < spacing) rest = spacing - (now - *last_scan_);
    }
    if (rest > Seconds(0)) {
      std::unique_lock wake(wake_mutex_);
      // Only a stop cuts this rest short. An event arriving now leaves wake_flag_ set, so the wait
      // after the scan returns at once and a burst of events leads to one further scan.
      wake_.wait_for(wake, std::chrono::duration_cast<std::chrono::milliseconds>(rest), [this] { return stop_flag_; });
      if (stop_flag_) return;
    }
    try {
      scan(false);
    } catch (const std::exception& e) {
      // A failed look-up shares its back-off with failed applies, and publishing here makes the
      // error visible without waiting for a scan that succeeds.
      std::lock_guard lock(mutex_);
      scan_error_ = e.what();
      const Steady now = options_.clock->steady();
      retry_at_ = now + std::chrono::duration_cast<Clock::SteadyPoint::duration>(retry_delay_);
      retry_delay_ = doubled(retry_delay_);
      publish_locked();
      log_warning(std::string("Network scan failed: ") + e.what());
    }
    Seconds next = options_.interval;
    {
      std::lock_guard lock(mutex_);
      const Steady now = options_.clock->steady();
      const bool pending = pending_ && *pending_ != active_;
      // The 50 ms floor keeps an overdue retry from giving a negative wait.
      if (retry_at_) next = std::max(Seconds(0.05), Seconds(*retry_at_ - now));
      else if ((pending || pending_route_ != accepted_route_) && fast_window_open(now)) next = kFastSpacing;
    }
    if (!wait_for(next)) return;
  }
}

// The caller holds the lifecycle lock but not mutex_: the worker needs mutex_ to finish its scan,
// and holding it would use up the whole join time.
void RuntimeNetworkMonitor::stop_worker(std::unique_lock<std::mutex>&) {
  {
    std::lock_guard wake(wake_mutex_);
    stop_flag_ = true;
    wake_.notify_all();
  }
  if (watcher_) {
    watcher_->close();
    watcher_.reset();
  }
  if (!worker_.joinable()) return;
  // A hook that disables the monitor runs on the worker itself, and a thread cannot join itself.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
    return;
  }
  // std::thread has no timed join, so the done flag is polled every 10 ms for up to 5 s.
  const auto deadline = std::chrono::steady_clock::now() + kWorkerJoin;
  while (!worker_done_->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (worker_done_->load()) worker_.join();
  else worker_.detach();  // still stopping: enabling again is refused until it ends
}

Json RuntimeNetworkMonitor::set_enabled(bool enabled) {
  std::unique_lock lifecycle(lifecycle_mutex_);
  std::function<void()> cancelled;
  {
    std::lock_guard lock(mutex_);
    // An unfinished worker without a joinable handle was detached earlier. Starting another would
    // reset the stop flag that the old one still has to see.
    if (enabled && worker_done_ && !worker_done_->load() && !worker_.joinable())
      throw Refusal(kPreviousMonitorStopping);
    if (closed_) return status_locked();
    if (enabled != enabled_) {
      enabled_ = enabled;
      // Moving the generation makes a scan that is still looking things up discard its result.
      ++generation_;
      pending_.reset();
      // Going back to the accepted route forgets an unconfirmed one but keeps the baseline, so a
      // route that moved while adaptation was off is still reported after enabling, once stable.
      pending_route_ = accepted_route_;
      retry_at_.reset();
      retry_delay_ = kFirstRetry;
      fast_until_.reset();
      if (initialized_) publish_locked();
    }
    if (enabled && !worker_.joinable()) start_worker_locked();
    // The cancel hook is called on each disable, even if adaptation was already off, and therefore
    // also by close().
    if (!enabled) cancelled = network_cancelled_;
  }
  if (!enabled) {
    stop_worker(lifecycle);
    if (cancelled) {
      try {
        cancelled();
      } catch (const std::exception&) {
        log_warning("Network cancel hook failed");
      }
    }
  }
  std::lock_guard lock(mutex_);
  return status_locked();
}

void RuntimeNetworkMonitor::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  try {
    // This must come before closed_ is set, because set_enabled() returns early on a closed
    // monitor and would leave the worker running.
    set_enabled(false);
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  manager_->close();
  std::error_code ec;
  // The error code form keeps a missing file from throwing, which matters because the destructor
  // calls close().
  fs::remove(options_.data_dir / "network-status.json", ec);
}

bool read_adaptation_setting(const fs::path& data_dir) {
  try {
    const Json value = read_json(data_dir / "network-adaptation.json", Json::object());
    // Only a real boolean true enables; a string or a number reads as off.
    return value.is_object() && value.value("enabled", Json()) == true;
  } catch (const std::exception&) {
    return false;
  }
}

void write_adaptation_setting(const fs::path& data_dir, const Json& value) {
  if (!value.is_object() || value.size() != 1 || !value.contains("enabled") || !value["enabled"].is_boolean())
    throw InvalidInput("网络变化自动恢复开关无效");
  const fs::path path = data_dir / "network-adaptation.json";
  SessionFileLock lock(path);
  write_json(path, value);
}

Json NetworkAdaptation::public_status() const {
  Json out = monitor_->status();
  out["running"] = true;
  return out;
}

// The exact member count rejects requests with extra keys, so a status request that also carries
// "enabled" is invalid.
Json NetworkAdaptation::control(const Json& value) {
  const bool status_request = value.is_object() && value.size() == 1 && value.value("action", Json()) == "status";
  const bool set_request = value.is_object() && value.size() == 2 && value.value("action", Json()) == "set" &&
                           value.contains("enabled") && value["enabled"].is_boolean();
  if (!status_request && !set_request) throw InvalidInput("网络变化自动恢复请求无效");
  if (status_request) return public_status();
  // Held from reading the old setting to a possible rollback, so two requests cannot restore each
  // other's values.
  std::lock_guard lock(mutex_);
  const bool previous = read_adaptation_setting(data_dir_);
  const bool enabled = value["enabled"].get<bool>();
  // The file is written before the monitor switches. If switching throws, for instance because the
  // previous worker is still stopping, the old value is put back and the caller gets the
  // exception.
  write_adaptation_setting(data_dir_, Json{{"enabled", enabled}});
  try {
    monitor_->set_enabled(enabled);
  } catch (...) {
    write_adaptation_setting(data_dir_, Json{{"enabled", previous}});
    throw;
  }
  return public_status();
}

}  // namespace pelorin::network
