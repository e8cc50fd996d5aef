// Shared pieces of the login tests: a private temporary directory and login settings with a
// small PBKDF2 iteration count (verification uses the stored count, so tests stay fast).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "../../core/test_support.hpp"

namespace pelorin::auth::testing {

using test_support::TempDir;

inline Json password_settings(const std::string& username, const std::string& password, int iterations = 1000) {
  const std::string salt = "0123456789abcdef";
  Json auth = Json::object();
  auth["mode"] = "password";
  auth["username"] = username;
  auth["algorithm"] = "pbkdf2-sha256";
  auth["iterations"] = iterations;
  auth["salt"] = hex_encode(salt);
  auth["hash"] = hex_encode(pbkdf2_sha256(password, salt, iterations, 32));
  return auth;
}

inline constexpr const char* kCompanionAgent = "Mozilla/5.0 VantryMobile/2.3.1-iOS";
inline constexpr const char* kBrowserAgent = "Mozilla/5.0 (iPhone) Safari/605.1";

}  // namespace pelorin::auth::testing
