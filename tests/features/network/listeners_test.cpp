// The LAN listener manager and the runtime monitor over fake listeners and a manual clock: which
// listeners and origins exist after each scan, when a change is applied, and what is published.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "features/network/listener_manager.hpp"
#include "features/network/network_monitor.hpp"
#include "../../core/test_support.hpp"

namespace pelorin::network {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The listeners' world: which binds fail, what was opened and closed, the root's origins.
struct FakeNet {
  // Guards the containers below, which the factory, the listeners and the origin callbacks all
  // reach; a listener blocks in serve(), so its calls may come from a thread other than the
  // test's.
  std::mutex mutex;
  std::set<std::string> refused;
  Strings opened;
  Strings closed;
  // None of these belongs to a LAN listener, so they have to survive every apply and the final
  // close.
  std::set<std::string> origins{"http://127.0.0.1:8787", "http://localhost:8787", "https://gw.example.com"};

  // Returns a copy in sorted order, as the origins live in a std::set; that lets a test compare
  // the whole list literally.
  Strings origin_list() {
    std::lock_guard lock(mutex);
    return {origins.begin(), origins.end()};
  }
  std::size_t opened_count() {
    std::lock_guard lock(mutex);
    return opened.size();
  }
};

// Stands in for a real socket: serve() blocks until shutdown(), and close() merely records the
// address. The FakeNet is held by reference and must outlive the listener.
class FakeListener final : public LanListener {
 public:
  FakeListener(FakeNet& net, std::string address) : net_(net), address_(std::move(address)) {}
  void serve() override {
    std::unique_lock lock(mutex_);
    // The predicate covers a shutdown() that arrives before serve(): stop_ is already true then,
    // and the wait returns at once instead of missing the notification.
    stopped_.wait(lock, [&] { return stop_; });
  }
  void shutdown() override {
    std::lock_guard lock(mutex_);
    stop_ = true;
    stopped_.notify_all();
  }
  // Does not release serve(); a thread blocked there returns after shutdown(), not after this.
  void close() override {
    std::lock_guard lock(net_.mutex);
    net_.closed.push_back(address_);
  }

 private:
  FakeNet& net_;
  std::string address_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
};

// Builds a manager whose binds and origins all land in `net`, which must therefore outlive it.
std::shared_ptr<DynamicListenerManager> manager_for(FakeNet& net, int port = 8787) {
  ListenerFactory factory = [&net](const std::string& address, int) -> std::unique_ptr<LanListener> {
    std::lock_guard lock(net.mutex);
    // Throws before the address is recorded, so `opened` lists successful binds and leaves refused
    // ones out.
    if (net.refused.count(address)) throw std::system_error(EADDRINUSE, std::generic_category(), "bind");
    net.opened.push_back(address);
    return std::make_unique<FakeListener>(net, address);
  };
  // List, add and remove, in that order. Each callback takes the lock for itself, since std::mutex
  // cannot be locked twice by one thread.
  OriginSet origins{[&net] { return net.origin_list(); },
                    [&net](const std::string& o) {
                      std::lock_guard lock(net.mutex);
                      net.origins.insert(o);
                    },
                    [&net](const std::string& o) {
                      std::lock_guard lock(net.mutex);
                      net.origins.erase(o);
                    }};
  return std::make_shared<DynamicListenerManager>(port, factory, origins);
}

bool has(const Strings& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

TEST(ListenerManager, OriginsFollowTheListeners) {
  FakeNet net;
  net.origins.insert("http://192.168.1.99:8787");  // left by an older start-up
  net.origins.insert("http://192.168.1.99:9000");  // another port: not ours
  auto manager = manager_for(net);
  // Checked before any apply: constructing the manager already clears LAN origins on its own port,
  // while loopback and other ports stay.
  EXPECT_FALSE(has(net.origin_list(), "http://192.168.1.99:8787"));
  EXPECT_TRUE(has(net.origin_list(), "http://192.168.1.99:9000"));

  // The repeated address is served once, and the active list comes back in numeric order rather
  // than in the order given.
  auto [active, error] = manager->apply({"192.168.1.5", "10.0.0.2", "192.168.1.5"});
  EXPECT_EQ(active, (Strings{"10.0.0.2", "192.168.1.5"}));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(has(net.origin_list(), "http://10.0.0.2:8787"));
  EXPECT_TRUE(has(net.origin_list(), "http://192.168.1.5:8787"));

  std::tie(active, error) = manager->apply({"10.0.0.2"});
  EXPECT_EQ(active, (Strings{"10.0.0.2"}));
  EXPECT_FALSE(has(net.origin_list(), "http://192.168.1.5:8787"));
  EXPECT_EQ(net.closed, (Strings{"192.168.1.5"}));

  manager->close();
  // Both LAN origins the manager added are gone; the entries it did not add are untouched,
  // including the one on port 9000.
  EXPECT_EQ(net.origin_list(), (Strings{"http://127.0.0.1:8787", "http://192.168.1.99:9000",
                                        "http://localhost:8787", "https://gw.example.com"}));
}

TEST(ListenerManager, AFailedBindKeepsWhatServedAndClosesWhatItStarted) {
  FakeNet net;
  auto manager = manager_for(net);
  manager->apply({"10.0.0.2"});
  net.refused.insert("192.168.1.5");
  // The new set is applied as a whole or not at all: one refused address undoes the other new
  // listener too.
  const auto [active, error] = manager->apply({"172.16.0.4", "192.168.1.5"});
  // 10.0.0.2 keeps serving; 172.16.0.4, started by the failed apply, is closed again.
  EXPECT_EQ(active, (Strings{"10.0.0.2"}));
  // The error names the address first, then the system's text for the code carried by the
  // exception.
  EXPECT_EQ(error, "192.168.1.5: " + std::generic_category().message(EADDRINUSE));
  EXPECT_EQ(net.closed, (Strings{"172.16.0.4"}));
  EXPECT_FALSE(has(net.origin_list(), "http://172.16.0.4:8787"));
  EXPECT_TRUE(has(net.origin_list(), "http://10.0.0.2:8787"));
  // The same set again is not answered from the cache while an error stands.
  net.refused.clear();
  EXPECT_EQ(manager->apply({"172.16.0.4", "192.168.1.5"}).first, (Strings{"172.16.0.4", "192.168.1.5"}));
  // A successful apply also clears the earlier error.
  EXPECT_EQ(manager->error_message(), "");
}

InterfaceRow lan_row(std::string id, std::vector<std::string> addresses) {
  InterfaceRow row;
  row.id = row.name = std::move(id);
  row.addresses = std::move(addresses);
  return row;
}

// A monitor whose network is `rows` (changed by the test) and whose route is `route`.
struct MonitorFixture {
  // Members are destroyed in reverse order, so the monitor, declared last, lets go first, while
  // the directory, the listeners' world and the clock its callbacks use still exist.
  test_support::TempDir dir;
  FakeNet net;
  ManualClock clock;
  std::mutex rows_mutex;
  std::vector<InterfaceRow> rows{lan_row("eth0", {"192.168.1.5"})};
  Json route = Json{{"route", "a"}};
  int route_reports = 0;
  std::shared_ptr<RuntimeNetworkMonitor> monitor;

  explicit MonitorFixture(bool adaptation) {
    MonitorOptions options;
    options.data_dir = dir.path();
    options.preferences.lan = true;
    options.instance_id = "0123";
    options.pid = 42;
    options.enabled = adaptation;  // the worker is not started: the test drives the scans
    // Returns a copy under the lock, so set_rows() can swap the rows without disturbing a scan in
    // progress.
    options.enumerate = [this] {
      std::lock_guard lock(rows_mutex);
      return rows;
    };
    options.route_signature = [this] { return route; };
    // Time moves only through advance(), which makes the delays in these tests exact and free of
    // real waiting.
    options.clock = &clock;
    // A null watcher: no change events arrive, so a change is noticed when the test calls scan().
    options.watcher = [](std::function<void()>) { return std::unique_ptr<ChangeWatcher>(); };
    monitor = std::make_shared<RuntimeNetworkMonitor>(options, manager_for(net));
    monitor->set_network_changed([this] { ++route_reports; });
  }
  void set_rows(std::vector<InterfaceRow> value) {
    std::lock_guard lock(rows_mutex);
    rows = std::move(value);
  }
  Json status_file() { return read_json(dir / "network-status.json", Json()); }
};

TEST(NetworkMonitor, AChangeIsAppliedOnlyOnceStableAndAFlapChangesNothing) {
  MonitorFixture f(true);
  // The start-up scan applies what it finds at once, with no stability wait.
  EXPECT_EQ(f.monitor->scan(true), (Strings{"192.168.1.5"}));

  // The address goes and comes back within 3 s: no listener is touched.
  f.set_rows({lan_row("eth0", {})});
  f.clock.advance(1s);
  f.monitor->scan();
  f.set_rows({lan_row("eth0", {"192.168.1.5"})});
  f.clock.advance(1s);
  f.monitor->scan();
  f.clock.advance(5s);
  f.monitor->scan();
  // Seen gone at 1 s and back at 2 s. By the scan at 7 s the wanted set equals the running one
  // again, so the start-up bind is still the only one.
  EXPECT_EQ(f.net.opened, (Strings{"192.168.1.5"}));
  EXPECT_TRUE(f.net.closed.empty());

  // A lasting change: pending (and published so) until it has held for 3 s, then applied.
  f.set_rows({lan_row("eth0", {"192.168.1.6"})});
  // This scan is where the new address is first seen, and the 3 s count from it; moving the clock
  // without it would not age the change.
  f.monitor->scan();
  f.clock.advance(2900ms);
  EXPECT_EQ(f.monitor->scan(), (Strings{"192.168.1.5"}));
  const Json pending = f.status_file();
  EXPECT_EQ(pending["pendingAddresses"], Json::array({"192.168.1.6"}));
  EXPECT_EQ(pending["stable"], false);
  f.clock.advance(200ms);
  // 2.9 s was too early, but 2.9 + 0.2 = 3.1 s passes the limit. The old listener and its origin
  // go in the same step.
  EXPECT_EQ(f.monitor->scan(), (Strings{"192.168.1.6"}));
  EXPECT_FALSE(has(f.net.origin_list(), "http://192.168.1.5:8787"));
  EXPECT_TRUE(has(f.net.origin_list(), "http://192.168.1.6:8787"));
  const Json settled = f.status_file();
  EXPECT_EQ(settled["addresses"], Json::array({"192.168.1.6"}));
  EXPECT_EQ(settled["stable"], true);
  // The preferences turn LAN access on without selecting adapters or addresses.
  EXPECT_EQ(settled["mode"], "all");
  EXPECT_EQ(settled["pid"], 42);
}

TEST(NetworkMonitor, WithoutAdaptationTheStartUpSetStays) {
  MonitorFixture f(false);
  f.monitor->scan(true);
  f.set_rows({});
  // Far beyond the 3 s a change needs, so the set stays because adaptation is off, not because the
  // change is still pending.
  f.clock.advance(10s);
  EXPECT_EQ(f.monitor->scan(), (Strings{"192.168.1.5"}));
  EXPECT_TRUE(f.net.closed.empty());
  EXPECT_EQ(f.status_file()["enabled"], false);
}

TEST(NetworkMonitor, AFailedBindIsPublishedAndRetriedWithGrowingDelay) {
  MonitorFixture f(true);
  f.set_rows({lan_row("eth0", {"192.168.1.5"}), lan_row("wlan0", {"10.0.0.7"})});
  f.net.refused.insert("10.0.0.7");
  EXPECT_EQ(f.monitor->scan(true), Strings{});  // a failed start keeps nothing it started
  Json status = f.status_file();
  EXPECT_EQ(status["stable"], false);
  EXPECT_EQ(status["error"], "10.0.0.7: " + std::generic_category().message(EADDRINUSE));

  // Each attempt opens 192.168.1.5 again (and closes it, as 10.0.0.7 still fails).
  const auto attempts = [&] { return f.net.opened_count(); };
  const std::size_t first = attempts();
  f.clock.advance(3100ms);
  f.monitor->scan();
  EXPECT_EQ(attempts(), first + 1);  // past the first delay (2 s); the next one is 4 s
  f.clock.advance(2900ms);
  f.monitor->scan();
  EXPECT_EQ(attempts(), first + 1);
  f.net.refused.clear();
  // The retry at 3.1 s set the next one for 3.1 + 4 = 7.1 s. The scan at 6.0 s came too early;
  // this one, at 7.2 s, is due.
  f.clock.advance(1200ms);
  EXPECT_EQ(f.monitor->scan(), (Strings{"10.0.0.7", "192.168.1.5"}));
  // One open from the failed retry plus two from this one, as both addresses bind now.
  EXPECT_EQ(attempts(), first + 3);
  EXPECT_EQ(f.status_file()["error"], "");
  EXPECT_EQ(f.status_file()["stable"], true);
}

TEST(NetworkMonitor, ARouteChangeIsReportedOnceStableAndNeverAtStart) {
  MonitorFixture f(true);
  f.monitor->scan(true);
  // The first scan takes route "a" as its baseline and reports nothing.
  EXPECT_EQ(f.route_reports, 0);
  f.route = Json{{"route", "b"}};
  f.monitor->scan();
  f.clock.advance(2s);
  f.monitor->scan();
  // The new route has held for 2 s of the required 3, so it shows as unstable but is not reported
  // yet.
  EXPECT_EQ(f.route_reports, 0);
  EXPECT_EQ(f.status_file()["stable"], false);
  f.clock.advance(1100ms);
  f.monitor->scan();
  // Reported at 2 + 1.1 = 3.1 s. Route "b" is the baseline from here on, so the scan 5 s later
  // adds no report.
  EXPECT_EQ(f.route_reports, 1);
  f.clock.advance(5s);
  f.monitor->scan();
  EXPECT_EQ(f.route_reports, 1);
}

TEST(NetworkMonitor, CloseRemovesListenersOriginsAndTheStatusFile) {
  MonitorFixture f(false);
  f.monitor->scan(true);
  // Proves that the file was there, without which its absence after close() would show nothing.
  ASSERT_TRUE(std::filesystem::exists(f.dir / "network-status.json"));
  f.monitor->close();
  EXPECT_FALSE(std::filesystem::exists(f.dir / "network-status.json"));
  EXPECT_EQ(f.net.closed, (Strings{"192.168.1.5"}));
  EXPECT_FALSE(has(f.net.origin_list(), "http://192.168.1.5:8787"));
}

TEST(NetworkAdaptation, ControlValidatesSavesAndSwitches) {
  MonitorFixture f(false);
  f.monitor->scan(true);
  NetworkAdaptation adaptation(f.dir.path(), f.monitor);
  // No action, "set" without a value, a number where a boolean is required, and "status" with an
  // extra key: the request has to match exactly.
  for (const Json& bad : {Json::object(), Json{{"action", "set"}}, Json{{"action", "set"}, {"enabled", 1}},
                          Json{{"action", "status"}, {"x", 1}}}) {
    try {
      adaptation.control(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), "网络变化自动恢复请求无效");
    }
  }
  // "running" is true although the fixture starts with adaptation off, so it does not mirror
  // "enabled".
  EXPECT_EQ(adaptation.control(Json{{"action", "status"}})["running"], true);
  const Json on = adaptation.control(Json{{"action", "set"}, {"enabled", true}});
  EXPECT_EQ(on["enabled"], true);
  // Read back from the data directory, which shows that the switch was saved and not just applied
  // to the monitor.
  EXPECT_TRUE(read_adaptation_setting(f.dir.path()));
  EXPECT_EQ(adaptation.control(Json{{"action", "set"}, {"enabled", false}})["enabled"], false);
  EXPECT_FALSE(read_adaptation_setting(f.dir.path()));
  // Writing the setting checks the type as well: the string "yes" is not taken as a boolean.
  EXPECT_THROW(write_adaptation_setting(f.dir.path(), Json{{"enabled", "yes"}}), InvalidInput);
}

}  // namespace
}  // namespace pelorin::network
