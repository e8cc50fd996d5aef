// The stored password record: PBKDF2-HMAC-SHA256 with 600000 iterations and a 16-byte salt,
// kept as lowercase hexadecimal inside the configuration's "auth" object. The record is always
// replaced as a whole.
#pragma once

#include <string_view>

#include "core/json_fwd.hpp"

namespace pelorin::auth {

inline constexpr int kPasswordIterations = 600000;

// {"algorithm": "pbkdf2-sha256", "iterations": 600000, "salt": <32 hex>, "hash": <64 hex>}
Json make_password_record(std::string_view password);

// Copies the four record fields of `record` into `auth` (other keys of `auth` stay).
void apply_password_record(Json& auth, const Json& record);

// True when `password` matches the record's salt, iteration count and hash (constant-time).
// A record with missing or malformed fields never matches.
bool verify_password(const Json& record, std::string_view password);

}  // namespace pelorin::auth
