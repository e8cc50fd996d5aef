// A terminal read result cut into pieces of at most `max_characters` of output, for a transport
// whose messages are bounded: each piece is a copy of the result with its own output and the
// cursor at its end; only the first keeps `reset`, and only the last can say the terminal ended.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "core/json.hpp"

namespace pelorin::terminals {

std::vector<Json> split_read_result(const Json& value, std::size_t max_characters);

}  // namespace pelorin::terminals
