// Hashes, MACs and key derivation over OpenSSL. Results are raw bytes unless the name says hex.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length = 32);
// Compares secrets without leaking where they differ (the length may leak).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace pelorin
