// The permission modes a Claude Code chat can run in, with the labels the phone shows.
#pragma once

#include "core/json.hpp"

namespace pelorin::claude {

// [{value, label, description}] in the order the phone lists them.
Json permission_mode_options();

}  // namespace pelorin::claude
