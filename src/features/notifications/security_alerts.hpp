// Alerts for the login protection's automatic IP blocks: each block is announced once on every
// enabled channel, with retry, and remembered in security-notifications.json. A block that happens
// while the alerts are off is muted for good. The blocks are read from auth-sessions.json.
// Not thread-safe: the notification delivery worker runs scan() after each queue drain.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/json_fwd.hpp"
#include "features/notifications/notifications.hpp"

namespace pelorin::notifications {

class SecurityNotifications {
 public:
  using Send = std::function<void(const Json& settings, const std::string& channel, const Outgoing& message)>;
  SecurityNotifications(std::filesystem::path data_dir, std::function<double()> now = {}, Send send = {});
  void scan();

 private:
  double now() const;
  std::filesystem::path data_dir_;
  std::function<double()> now_;
  Send send_;
};

}  // namespace pelorin::notifications
