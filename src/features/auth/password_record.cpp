/*
 * Creates and checks salted password hashes. The iteration count is stored beside the salt and
 * verification uses the stored one, so records made with another count still verify after the
 * constant changes.
 */
#include "features/auth/password_record.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/random.hpp"

namespace pelorin::auth {

Json make_password_record(std::string_view password) {
  const std::string salt = random_bytes(16);
  Json record = Json::object();
  record["algorithm"] = "pbkdf2-sha256";
  record["iterations"] = kPasswordIterations;
  record["salt"] = hex_encode(salt);
  record["hash"] = hex_encode(pbkdf2_sha256(password, salt, kPasswordIterations, 32));
  return record;
}

void apply_password_record(Json& auth, const Json& record) {
  // at() throws when a field is missing, so the record must hold all four.
  for (const char* key : {"algorithm", "iterations", "salt", "hash"}) auth[key] = record.at(key);
}

bool verify_password(const Json& record, std::string_view password) {
  if (!record.is_object()) return false;
  const auto salt = record.find("salt");
  const auto hash = record.find("hash");
  const auto iterations = record.find("iterations");
  if (salt == record.end() || hash == record.end() || iterations == record.end()) return false;
  if (!salt->is_string() || !hash->is_string() || !iterations->is_number_integer()) return false;
  const auto count = iterations->get<long long>();
  // The upper bound keeps the cast to int below in range and limits the time one check can take.
  if (count < 1 || count > 100'000'000) return false;
  std::string salt_bytes;
  try {
    salt_bytes = hex_decode(salt->get<std::string>());
  } catch (const std::exception&) {
    return false;
  }
  // The hash is compared as hexadecimal text, not decoded, so its letter case matters.
  const std::string derived = hex_encode(pbkdf2_sha256(password, salt_bytes, static_cast<int>(count), 32));
  return constant_time_equal(derived, hash->get<std::string>());
}

}  // namespace pelorin::auth
