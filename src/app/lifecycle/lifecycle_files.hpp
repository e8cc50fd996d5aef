// The private files through which a desktop controller reaches a running gateway: the control
// record the gateway publishes, the stop request and the exchange directory of management
// requests. Both sides use these helpers; they keep no state and are safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::app {

inline constexpr const char* kControlRecordFile = "gateway-control.json";
inline constexpr const char* kStopRequestFile = "gateway.stop";
inline constexpr const char* kExchangePrefix = ".pairing-";

// The parsed JSON of a file, or null when it cannot be read or parsed.
Json read_record(const std::filesystem::path& path);

// Two control records are the same when both are objects with the same members (in any order);
// the tokens are compared in constant time.
bool same_record(const Json& a, const Json& b);

// `.pairing-` followed by at least one letter, digit, `_` or `-`.
bool valid_exchange_name(std::string_view name);

// Writes `bytes` to `dir/<id>.tmp` (created exclusively, mode 0600) and renames it over
// `dir/<id><suffix>`. The temporary file is removed when anything fails (std::system_error).
void write_exchange_file(const std::filesystem::path& dir, const std::string& id, std::string_view suffix,
                         std::string_view bytes);

// Removes `path` only while it still holds `record` (best effort: errors are ignored).
void remove_if_record(const std::filesystem::path& path, const Json& record);

}  // namespace pelorin::app
