/*
 * Turns the "auth" object into typed settings and into hashes that tell whether the credentials
 * changed. Reading is lenient for text, where a wrong type counts as empty, and strict for
 * sessionHours, where a bad value throws out of the constructor. Both identity functions go
 * through one helper with a fixed key list, so edits to other keys leave the hash alone.
 */
#include "features/auth/login_settings.hpp"

#include <cctype>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/python_json.hpp"

namespace pelorin::auth {

namespace {

// An absent key and an explicit null give the same hash. Adding or renaming a key here changes the
// identities computed from it.
Json identity_object(const Json& auth, bool legacy) {
  Json object = Json::object();
  auto value = [&](const char* key) {
    if (!auth.is_object()) return Json();
    const auto it = auth.find(key);
    return it == auth.end() ? Json() : *it;
  };
  for (const char* key : {"hash", "iterations", "mode", "salt", "username"}) object[key] = value(key);
  if (legacy) object["sessionHours"] = value("sessionHours");
  return object;
}

std::string string_member(const Json& auth, const char* key) {
  const auto it = auth.find(key);
  return it != auth.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int session_hours(const Json& value) {
  if (value.is_null()) return kDefaultSessionHours;
  if (value.is_number_integer()) {
    // An unsigned value beyond the long long range turns negative here and fails the range check;
    // 12.0 is a float and is refused as well.
    const auto hours = value.get<long long>();
    if (hours >= 0 && hours <= kMaxSessionHours) return static_cast<int>(hours);
  }
  throw InvalidInput("登录有效期必须为 0–87600 的整数小时");
}

LoginSettings::LoginSettings(Json value) : auth(value.is_object() ? std::move(value) : Json::object()) {
  passwordless = string_member(auth, "mode") == "none";
  username = string_member(auth, "username");
  const auto hours = auth.find("sessionHours");
  // The qualifier is needed: in the constructor the plain name means the int member, which hides
  // the function.
  session_hours = auth::session_hours(hours == auth.end() ? Json() : *hours);
}

std::string credential_identity(const Json& auth) { return sha256_hex(python_json_dumps(identity_object(auth, false))); }

std::string legacy_credential_identity(const Json& auth) {
  return sha256_hex(python_json_dumps(identity_object(auth, true)));
}

bool is_companion_user_agent(std::string_view ua) {
  static constexpr std::string_view kProduct = "VantryMobile/";
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t at = ua.find(kProduct); at != std::string_view::npos; at = ua.find(kProduct, at + 1)) {
    if (at != 0 && !is_space(ua[at - 1])) continue;
    // The version may itself contain '-', so every '-' followed by a platform name is a candidate end.
    std::size_t pos = at + kProduct.size();
    std::size_t version_end = pos;
    while (version_end < ua.size()) {
      const char c = ua[version_end];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) break;
      ++version_end;
    }
    for (std::size_t dash = pos; dash < version_end; ++dash) {
      // With the version text "1.2-beta-iOS" the first '-' is followed by "beta" and passed over,
      // the second one matches. A '-' at pos would mean an empty version.
      if (ua[dash] != '-' || dash == pos) continue;
      for (std::string_view platform : {std::string_view("iOS"), std::string_view("Android")}) {
        if (ua.substr(dash + 1, platform.size()) != platform) continue;
        const std::size_t end = dash + 1 + platform.size();
        if (end == ua.size() || is_space(ua[end])) return true;
      }
    }
  }
  return false;
}

}  // namespace pelorin::auth
