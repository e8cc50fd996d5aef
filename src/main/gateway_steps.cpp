/*
 * Registers the program's own start and stop actions; nothing here takes effect until the start-up
 * object runs its steps. A step pairs a start function with an optional stop function, and
 * shutdown runs the steps backwards. Two steps share one control object: the early one only closes
 * it, the late one starts it with handlers built from the listener, the login and `extras`.
 */
#include "main/gateway_steps.hpp"

#include <unistd.h>

#include <string>

#include "app/lifecycle/lifecycle_control.hpp"
#include "core/json_file.hpp"
#include "core/stop_signal.hpp"
#include "features/auth/auth.hpp"

namespace fs = std::filesystem;

namespace pelorin::run {

namespace {

// A missing or unreadable file reads as empty text, which equals no pid, so the caller then leaves
// the path alone.
std::string read_pid_file(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return {};
  }
}

// gateway.pid is removed only while it still names this process: another gateway that took the
// data directory over keeps its own file.
void remove_pid_file_if_ours(const fs::path& path) {
  if (read_pid_file(path) == std::to_string(::getpid())) {
    // With an error code, a failed removal does not throw in the middle of shutdown.
    std::error_code ec;
    fs::remove(path, ec);
  }
}

}  // namespace

void add_pid_file(api::GatewayStartup& startup) {
  const fs::path path = startup.data_dir() / "gateway.pid";
  startup.add_step(
      "gateway.pid", [path] { write_file_atomic(path, std::to_string(::getpid())); },
      [path] { remove_pid_file_if_ours(path); });
}

void add_stop_signal(api::GatewayStartup& startup) {
  startup.add_step("Stop signals", [] { StopSignal::install(); });
}

std::shared_ptr<app::GatewayControl> add_lifecycle_control(api::GatewayStartup& startup) {
  // Building the control touches no file; close() removes only what start() wrote.
  auto control = std::make_shared<app::GatewayControl>(startup.data_dir());
  startup.add_step("Lifecycle control", {}, [control] { control->close(); });
  return control;
}

void publish_lifecycle_control(api::GatewayStartup& startup, std::shared_ptr<app::GatewayControl> control,
                               ControlExtras extras) {
  startup.add_step("Lifecycle control record", [&startup, control, extras = std::move(extras)] {
    app::ControlHandlers handlers;
    // The listener is looked up when the step runs, and held weakly: the control does not keep it
    // alive, and a stop request that comes after it is gone does nothing.
    handlers.shutdown = [weak = std::weak_ptr<api::GatewayServer>(startup.listener())] {
      if (auto live = weak.lock()) live->shutdown();
    };
    handlers.instance_id = startup.listener()->instance_id();
    // Without a login the devices handler stays unset.
    if (auto login = startup.login) {
      handlers.devices = [login](const Json& request) { return login->manage(request); };
    }
    handlers.pairing = extras.pairing;
    handlers.network_adaptation = extras.network_adaptation;
    handlers.notifications = extras.notifications;
    control->start(std::move(handlers));
  });
}

}  // namespace pelorin::run
