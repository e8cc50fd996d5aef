// The LAN side of the gateway: extra listeners on this computer's LAN addresses, sharing the first
// listener's state, kept in step with the network by the runtime monitor, and the opt-in that
// lets the monitor follow changes. add_lan adds one step (after the first listener): it builds the
// listener manager and the monitor, runs the initial scan (which opens the LAN listeners) and
// starts the monitor, and registers GET/POST /api/network-adaptation for signed-in phones (changes
// only on a gateway with a password); shutdown closes the monitor and with it every LAN listener.
// Threading: the step runs on the start-up thread; the parts lock themselves.
#pragma once

#include <memory>

#include "features/network/network_monitor.hpp"

namespace pelorin::api {

class GatewayStartup;

struct LanFeature {
  std::shared_ptr<network::DynamicListenerManager> manager;
  std::shared_ptr<network::RuntimeNetworkMonitor> monitor;
  std::shared_ptr<network::NetworkAdaptation> adaptation;
};

struct LanOptions {
  network::LanPreferences preferences;
  bool local_access = true;
  std::filesystem::path web_dir;
  // Replaces the system's interface enumeration (tests, and a gateway started without LAN).
  std::function<std::vector<network::InterfaceRow>()> enumerate;
};

std::shared_ptr<LanFeature> add_lan(GatewayStartup& startup, LanOptions options);

}  // namespace pelorin::api
