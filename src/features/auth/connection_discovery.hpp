// ConnectionDiscovery: lets a phone recognise this computer under another address. For every
// signed-in phone it derives a discovery key from the shared relay's device token; the relay only
// ever sees one-way digests of those keys, and a challenge is answered with a proof that only the
// gateway holding that phone's login session can compute. It is off until the shared relay is
// configured (shared-relay.json enabled, with a device token and id).
//
// Keeps no state of its own: it reads the relay configuration on each call and the login sessions
// under the Auth lock. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "features/auth/auth.hpp"

namespace pelorin::auth {

inline constexpr const char* kDiscoveryUnavailable = "Connection discovery unavailable";
inline constexpr const char* kInvalidChallenge = "Invalid identity challenge";
inline constexpr const char* kBindingExpired = "Binding expired or revoked";

// HMAC-SHA256 of `value` under `key`, as lowercase hexadecimal.
std::string keyed_digest(std::string_view key, std::string_view value);

class ConnectionDiscovery {
 public:
  // `origins` answers the gateway's allowed origins at the moment of the call.
  ConnectionDiscovery(std::filesystem::path data_dir, std::shared_ptr<Auth> auth,
                      std::function<std::vector<std::string>()> origins);

  // {deviceId, relay, discoveryKey} for the session of `token`; null when discovery is off or the
  // token has no live session.
  Json descriptor(std::string_view token) const;
  // {type: "discovery", endpoints, grants} for the relay; null when discovery is off.
  Json snapshot() const;
  // {deviceId, proof}. Throws InvalidInput for malformed values, Refusal when discovery is off,
  // the target is not an allowed origin, or no live session matches `id`.
  Json prove(const Json& id, const Json& challenge, const std::string& target) const;

 private:
  struct Relay {
    std::string device_token;
    std::string device_id;
    std::string url;
  };
  std::optional<Relay> relay() const;

  std::filesystem::path data_dir_;
  std::shared_ptr<Auth> auth_;
  std::function<std::vector<std::string>()> origins_;
};

}  // namespace pelorin::auth
