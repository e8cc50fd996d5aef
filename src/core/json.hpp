// The JSON value type used everywhere: key order is kept (stored files, queues and answers
// depend on it). Include this only where JSON values are built or read; headers that merely
// mention the type include json_fwd.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include "core/json_fwd.hpp"
