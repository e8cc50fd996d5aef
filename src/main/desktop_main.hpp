// The desktop shell's private stdio interface: `pelorin-gateway ACTION --data-dir DIR
// [--plan PATH] [--connection-secrets-stdin]`. One-shot actions print one JSON answer line and
// exit 0 (ok) or 1 (failure); the two streams answer line by line; `serve` runs the gateway; a
// bad command line is a usage error (exit 2, no JSON).
#pragma once

#include <string>
#include <vector>

namespace pelorin::desktop {

// `args` excludes the program name; args[0] is the action.
int run_desktop(const std::string& program, const std::vector<std::string>& args);

}  // namespace pelorin::desktop
