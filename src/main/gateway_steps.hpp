// The program's own start-up steps around the features: gateway.pid, the stop-signal handler and
// the lifecycle control. Each function adds its step(s) to `startup`; run.cpp calls them in
// start-up order. Threading: as GatewayStartup (the main thread).
#pragma once

#include <functional>
#include <memory>

#include "core/json.hpp"

#include "api/gateway_startup.hpp"

namespace pelorin::app {
class GatewayControl;
}

namespace pelorin::run {

// Writes gateway.pid (after the listener is bound, so a gateway that could not bind never
// overwrites another's) and removes it at shutdown while it still names this process.
void add_pid_file(api::GatewayStartup& startup);

// SIGTERM and SIGINT end the serving loop from here on.
void add_stop_signal(api::GatewayStartup& startup);

// The lifecycle control has two places in the order: add_lifecycle_control goes first, so that
// closing the control is the very last step of shutdown (its record disappearing is how a desktop
// controller learns that the stop is complete); publish_lifecycle_control goes last, writing the
// record and starting the watcher just before the gateway serves (stop requests end the serving
// loop; device management goes to the login state, pairing and network adaptation to `extras`).
std::shared_ptr<app::GatewayControl> add_lifecycle_control(api::GatewayStartup& startup);
// Handlers of features that the control channel reaches beyond device management.
struct ControlExtras {
  std::function<Json(const Json&)> pairing;             // QR sign-in grants
  std::function<Json(const Json&)> network_adaptation;  // the network-change opt-in
  std::function<Json(const Json&)> notifications;       // the notification watch list
};
void publish_lifecycle_control(api::GatewayStartup& startup, std::shared_ptr<app::GatewayControl> control,
                               ControlExtras extras = {});

}  // namespace pelorin::run
