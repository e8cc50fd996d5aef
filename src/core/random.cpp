/*
 * Fills a string from OpenSSL's generator and offers the same kind of bytes as hexadecimal or
 * URL-safe Base64 text.
 */
#include "core/random.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <openssl/rand.h>

#include "core/encoding.hpp"

namespace pelorin {

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes its length as an int, so larger requests need several rounds; a zero count
    // skips the loop.
    const int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + done), chunk) != 1) {
      throw std::runtime_error("secure random generator failed");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return bytes;
}

std::string random_id(std::size_t byte_count) { return hex_encode(random_bytes(byte_count)); }

std::string random_urlsafe(std::size_t byte_count) { return base64url_encode(random_bytes(byte_count)); }

}  // namespace pelorin
