// The login settings read from the configuration's "auth" object, and the identities derived
// from them: the credential identity that login sessions belong to (any change of password, user
// name, mode or iteration count signs every device out) and the companion app's user agent.
// Stateless.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::auth {

inline constexpr int kDefaultSessionHours = 12;
inline constexpr int kMaxSessionHours = 87600;

// `sessionHours`: an integer 0–87600 (absent or null gives 12); anything else throws InvalidInput
// "登录有效期必须为 0–87600 的整数小时".
int session_hours(const Json& value);

struct LoginSettings {
  explicit LoginSettings(Json auth);  // validates sessionHours

  Json auth;             // the configuration's "auth" object (an object, possibly empty)
  bool passwordless;     // mode "none"
  std::string username;  // empty when none
  int session_hours;
};

// SHA-256 (hex) of the Python-style JSON text of {hash, iterations, mode, salt, username}
// (sorted keys, ", " and ": ", ASCII escapes; null for missing values). The legacy identity adds
// sessionHours.
std::string credential_identity(const Json& auth);
std::string legacy_credential_identity(const Json& auth);

// A User-Agent of the companion mobile app: "VantryMobile/<version>-iOS" or "-Android", at the
// start or after white space, followed by white space or the end.
bool is_companion_user_agent(std::string_view user_agent);

}  // namespace pelorin::auth
