// UUIDs: validation of thread ids and name-based (version 5, SHA-1) ids.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// A thread id is a UUID in canonical lowercase text: 8-4-4-4-12 lowercase hex digits.
bool is_thread_id(std::string_view text);
// Version-5 UUID of `name` (UTF-8 bytes) in `namespace_uuid` (canonical text; any case). A
// malformed namespace throws std::invalid_argument.
std::string uuid5(std::string_view namespace_uuid, std::string_view name);
// Random version-4 UUID in canonical lowercase text.
std::string uuid4();

}  // namespace pelorin
