// The network of this computer through the platform layer: normalized interface rows, the default
// route, and a change watcher whose callback wakes whoever follows the network.
//
// ChangeWatcher: one reader thread ("network-events") waits on the platform's change socket and a
// wake-up pipe, and calls the callback for each relevant message until close(). The callback runs
// on that thread; it must only wake its owner and never close the watcher. close() returns after
// the thread ended, so no callback runs afterwards. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "features/network/interfaces.hpp"

namespace pelorin::network {

std::vector<InterfaceRow> enumerate_interfaces();
// Whether a listening socket can be bound on (address, port) right now (address reuse set); the
// socket is closed again at once.
bool can_bind(const std::string& address, int port);
DefaultRoute default_route();

class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  virtual void close() = 0;
};

// A native watcher, or null when the platform has none or it cannot be created (polling only).
std::unique_ptr<ChangeWatcher> watch_changes(std::function<void()> callback);

}  // namespace pelorin::network
