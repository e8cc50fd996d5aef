/*
 * Wraps OpenSSL's one-shot digest, MAC and key-derivation calls and returns their output as
 * strings that may contain zero bytes. A failure inside OpenSSL becomes std::runtime_error, and
 * arguments out of range become std::invalid_argument. No state is kept between calls.
 */
#include "core/crypto.hpp"

#include <climits>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/encoding.hpp"

namespace pelorin {
namespace {

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string digest(const EVP_MD* md, std::string_view data) {
  // The buffer fits the largest digest OpenSSL has; `length` reports the bytes really written, 20
  // for SHA-1 and 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) {
    throw std::runtime_error("message digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace

std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // An empty key is legal for HMAC; hand OpenSSL a valid pointer either way.
  static const unsigned char kNoKey = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kNoKey : bytes_of(key), key.size(),
                bytes_of(data), data.size(), out, sizeof out, &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
  if (iterations < 1) throw std::invalid_argument("PBKDF2 needs at least one iteration");
  // OpenSSL takes these sizes as int, so the check must come before the casts below, which could
  // otherwise turn a large size negative.
  if (length == 0 || length > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX) {
    throw std::invalid_argument("PBKDF2 size out of range");
  }
  // The derivation fills exactly `length` bytes in blocks of 32, each costing the full iteration
  // count: asking for 33 bytes doubles the work of 32.
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp reads all bytes wherever the first difference lies, unlike memcmp, which may
  // stop early.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pelorin
