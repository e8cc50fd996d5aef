// Gateway start-up: turns the command line and config.json into a serving gateway, serves until
// a stop signal or stop request, then shuts down in a fixed order. Returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace pelorin::run {

int run_gateway(const std::string& program, const std::vector<std::string>& args);

}  // namespace pelorin::run
