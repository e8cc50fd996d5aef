// Gateway start-up: turns the command line and config.json into a serving gateway, serves until
// a stop signal or stop request, then shuts down in a fixed order. Returns the exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace pelorin::run {

// What the desktop controller's `serve` hands over besides the command line.
struct StartupExtras {
  std::optional<Json> connections;           // used instead of config.json's connections when given
  Json connection_secrets = Json::object();  // connection id → secrets; never logged
};

int run_gateway(const std::string& program, const std::vector<std::string>& args,
                const StartupExtras& extras = {});

}  // namespace pelorin::run
