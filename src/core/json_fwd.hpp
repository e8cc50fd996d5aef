// Forward declaration of the JSON value type, for headers that only pass it around.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace pelorin {
using Json = nlohmann::ordered_json;
}  // namespace pelorin
