// Entry-address messages: tell the phone at which addresses the gateway can be reached, once when
// it has started and again whenever the set of addresses changes, on every enabled channel, with
// retry; remembered in address-notifications.json (a state of another gateway instance is
// discarded, so every start announces again). A worker thread checks every 3 s.
// Locking: `mutex_` guards the worker's handle only; passes run on the worker thread (or the
// caller's, in tests) and are not run concurrently.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"
#include "features/notifications/notifications.hpp"

namespace pelorin::notifications {

// (title, body) of an entry message.
std::pair<std::string, std::string> address_message(const Json& settings, const std::vector<std::string>& urls,
                                                    bool first, bool test);

class AddressNotifications {
 public:
  using Send = std::function<void(const Json& settings, const std::string& channel, const Outgoing& message)>;
  // `current` answers the entry addresses now (empty while the gateway does not answer its own
  // health check).
  AddressNotifications(std::filesystem::path data_dir, std::function<std::vector<std::string>()> current,
                       std::string instance_id, std::function<double()> now = {}, Send send = {});
  ~AddressNotifications();
  void start();
  void scan();
  void close();

 private:
  double now() const;
  std::filesystem::path data_dir_;
  std::function<std::vector<std::string>()> current_;
  std::string instance_id_;
  std::function<double()> now_;
  Send send_;
  std::mutex wake_mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace pelorin::notifications
