// DynamicListenerManager: owns the gateway's LAN listeners beyond the loopback one, and exactly the
// allowed origins (http://ADDRESS:PORT) of the addresses it serves. apply() moves the listener set
// to the wanted addresses; a failed bind keeps the listeners that served before and reports the
// error, and a listener started by a failed apply is closed again.
//
// Locking: one mutex guards the listeners, the error and the owned origins (and is held while
// the root's origin set is changed, so the two never disagree). Listener start and close run
// under it; they never call back into the manager. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelorin::network {

// One extra listening socket sharing the gateway's state.
class LanListener {
 public:
  virtual ~LanListener() = default;
  virtual void serve() = 0;      // the serving loop; returns after shutdown()
  virtual void shutdown() = 0;   // ends serve(); does not wait
  virtual void close() = 0;      // closes the socket and its connections
};

// Binds a listener on (address, port); throws std::system_error when it cannot.
using ListenerFactory = std::function<std::unique_ptr<LanListener>(const std::string& address, int port)>;

// The root listener's allowed origins, which the manager changes.
struct OriginSet {
  std::function<std::vector<std::string>()> list;
  std::function<void(const std::string&)> add;
  std::function<void(const std::string&)> remove;
};

class DynamicListenerManager {
 public:
  // Removes from `origins` every http origin on `port` whose host is a non-loopback IPv4 address
  // (left by an older start-up); from then on it owns those that its listeners serve.
  DynamicListenerManager(int port, ListenerFactory factory, OriginSet origins);
  ~DynamicListenerManager();
  DynamicListenerManager(const DynamicListenerManager&) = delete;
  DynamicListenerManager& operator=(const DynamicListenerManager&) = delete;

  // Called with each new listener's address once it serves.
  void set_configure_hook(std::function<void(const std::string& address)> hook);

  // Returns (active addresses sorted as text, error text).
  std::pair<std::vector<std::string>, std::string> apply(std::vector<std::string> addresses);
  std::vector<std::string> addresses() const;
  std::string error_message() const;
  void close();

 private:
  struct Running {
    std::unique_ptr<LanListener> listener;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Shuts the listener down and waits up to 3 s for its loop; returns an error text or "".
  static std::string stop(Running& running);
  void update_origins();  // mutex_ held
  std::vector<std::string> active_locked() const;

  const int port_;
  ListenerFactory factory_;
  OriginSet origins_;
  std::function<void(const std::string&)> configure_;
  mutable std::mutex mutex_;
  std::map<std::string, Running> listeners_;
  std::string error_;
  std::set<std::string> owned_origins_;
};

}  // namespace pelorin::network
