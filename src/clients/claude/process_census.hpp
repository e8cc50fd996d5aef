// Before a transcript is moved: no Claude Code process of this user may run at all (a terminal
// session could write any transcript of the profile).
#pragma once

#include <functional>

#include "clients/claude/cli_profile.hpp"

namespace pelorin::claude {

// Throws Refusal naming what still runs, or that the process list cannot be trusted.
void assert_no_cli_running(const CliProfile& profile);

using CensusCheck = std::function<void(const CliProfile&)>;

}  // namespace pelorin::claude
