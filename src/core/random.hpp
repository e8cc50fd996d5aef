// Secure random values from the operating system's generator (through OpenSSL). A generator
// failure throws std::runtime_error; there is no weaker fallback.
#pragma once

#include <cstddef>
#include <string>

namespace pelorin {

std::string random_bytes(std::size_t count);
// Lowercase hexadecimal text of `byte_count` random bytes (16 bytes → 32 digits by default).
std::string random_id(std::size_t byte_count = 16);
// URL-safe Base64 (no padding) of `byte_count` random bytes; 32 bytes give a 43-character
// bearer secret.
std::string random_urlsafe(std::size_t byte_count);
inline std::string bearer_secret() { return random_urlsafe(32); }

}  // namespace pelorin
