/*
 * Checks, builds and formats UUIDs as text. uuid5 hashes the namespace bytes followed by the name,
 * while uuid4 takes random bytes; both then pass 16 bytes through with_version, which stamps the
 * marker bits, and format_uuid, which adds the hyphens.
 */
#include "core/uuid.hpp"

#include <stdexcept>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"

namespace pelorin {
namespace {

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string format_uuid(std::string_view bytes) {
  const std::string hex = hex_encode(bytes.substr(0, 16));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

std::string with_version(std::string bytes, unsigned version) {
  // The version replaces the high four bits: 0xAB with version 5 becomes 0x5B. Byte 8 gets binary
  // 10 on top for the variant, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | version << 4);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return bytes;
}

}  // namespace

bool is_thread_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_hyphen_position(i)) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string uuid5(std::string_view namespace_uuid, std::string_view name) {
  std::string hex;
  bool valid = namespace_uuid.size() == 36;
  for (std::size_t i = 0; valid && i < namespace_uuid.size(); ++i) {
    if (is_hyphen_position(i)) {
      valid = namespace_uuid[i] == '-';
    } else {
      // Digits are not checked here; a throw from hex_decode is turned into the same error below.
      hex += namespace_uuid[i];
    }
  }
  if (!valid) throw std::invalid_argument("namespace is not a UUID");
  std::string namespace_bytes;
  try {
    namespace_bytes = hex_decode(hex);
  } catch (const std::exception&) {
    throw std::invalid_argument("namespace is not a UUID");
  }
  std::string input = namespace_bytes;
  input.append(name);
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  return format_uuid(with_version(sha1(input).substr(0, 16), 5));
}

std::string uuid4() { return format_uuid(with_version(random_bytes(16), 4)); }

}  // namespace pelorin
