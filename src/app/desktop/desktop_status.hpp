// The desktop controller's gateway status check: is our gateway serving on the preferred port,
// is the port taken by something else, and which control record belongs to it. It never fails:
// anything unreachable or malformed means "not running". Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace pelorin::app {

struct HttpAnswer {
  int status = 0;
  Json body;  // the parsed JSON body (null when it is not JSON)
};

// GET `target` from 127.0.0.1:`port` with a time limit for the whole exchange and a body of at
// most 65536 bytes. Nothing on any failure.
std::optional<HttpAnswer> loopback_get(int port, const std::string& target, std::chrono::milliseconds timeout);

struct GatewayStatus {
  bool running = false;
  bool port_occupied = false;
  bool supports_notifications = false;
  Json pid;          // from the control record while running, else null
  Json instance_id;  // likewise
  Json record;       // the control record read (null when none)

  // {running, portOccupied, supportsNotifications, pid, instanceId}
  Json to_json() const;
};

GatewayStatus gateway_status(const std::filesystem::path& data_dir, int port);

}  // namespace pelorin::app
