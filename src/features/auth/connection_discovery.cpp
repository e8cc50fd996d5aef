/*
 * Derives discovery keys, their digests and identity proofs from two secrets: the relay's device
 * token and the stored session keys. A phone gets its discovery key from descriptor(), while
 * snapshot() lists the SHA-256 of the same value, so hashing the phone's key yields its grant.
 * prove() instead keys its HMAC with the session key. Each of the three calls relay() first and
 * goes no further when it returns nothing.
 */
#include "features/auth/connection_discovery.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"

namespace pelorin::auth {

namespace {

constexpr std::size_t kGrantDigests = 512;
constexpr std::size_t kEndpoints = 16;

// Uppercase digits are refused because the id is later compared as text with a lowercase digest.
bool lower_hex_64(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string keyed_digest(std::string_view key, std::string_view value) { return hex_encode(hmac_sha256(key, value)); }

ConnectionDiscovery::ConnectionDiscovery(std::filesystem::path data_dir, std::shared_ptr<Auth> auth,
                                         std::function<std::vector<std::string>()> origins)
    : data_dir_(std::move(data_dir)), auth_(std::move(auth)), origins_(std::move(origins)) {}

// A file that can't be read counts as discovery being off, not as an error. Only the boolean true
// enables it, and the url may be empty while the token and id may not.
std::optional<ConnectionDiscovery::Relay> ConnectionDiscovery::relay() const {
  Json config;
  try {
    config = read_json(data_dir_ / "shared-relay.json", Json::object());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!config.is_object() || config.value("enabled", Json()) != true) return std::nullopt;
  Relay relay{text_member(config, "deviceToken"), text_member(config, "deviceId"), text_member(config, "url")};
  if (relay.device_token.empty() || relay.device_id.empty()) return std::nullopt;
  return relay;
}

Json ConnectionDiscovery::descriptor(std::string_view token) const {
  const auto relay_config = relay();
  if (!relay_config || token.empty()) return nullptr;
  const std::string session_key = Auth::key(token);
  {
    // The lock covers the lookup and the validity check together, because the iterator points into
    // the shared session map.
    std::lock_guard lock(auth_->lock());
    const auto& sessions = auth_->sessions();
    const auto found = sessions.find(session_key);
    if (found == sessions.end() || !auth_->valid(found->second)) return nullptr;
  }
  return Json{{"deviceId", relay_config->device_id},
              {"relay", relay_config->url},
              {"discoveryKey", keyed_digest(relay_config->device_token, "discovery:" + session_key)}};
}

Json ConnectionDiscovery::snapshot() const {
  const auto relay_config = relay();
  if (!relay_config) return nullptr;
  std::vector<std::string> keys;
  {
    // Keys are copied out so that the hashing and the origins_ callback below run without holding
    // the Auth lock.
    std::lock_guard lock(auth_->lock());
    for (const auto& [key, session] : auth_->sessions())
      if (auth_->valid(session)) keys.push_back(key);
  }
  Json grants = Json::array();
  // With 600 keys first is 88 and the last 512 in map order are kept; the comparison prevents
  // unsigned wrap-around for shorter lists.
  const std::size_t first = keys.size() > kGrantDigests ? keys.size() - kGrantDigests : 0;
  for (std::size_t i = first; i < keys.size(); ++i)
    grants.push_back(sha256_hex(keyed_digest(relay_config->device_token, "discovery:" + keys[i])));
  std::vector<std::string> endpoints;
  for (const auto& origin : origins_()) {
    const auto sep = origin.find("://");
    std::string host = sep == std::string::npos ? origin : origin.substr(sep + 3);
    // A bracketed IPv6 host contains colons itself, so it is cut after the bracket; other hosts
    // are cut at the port colon, "pc.local:8443" becoming "pc.local".
    if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1") continue;
    endpoints.push_back(origin);
  }
  // Sorting before the cut makes the chosen 16 independent of the order in which origins_ returns
  // them.
  std::sort(endpoints.begin(), endpoints.end());
  if (endpoints.size() > kEndpoints) endpoints.resize(kEndpoints);
  return Json{{"type", "discovery"}, {"endpoints", endpoints}, {"grants", grants}};
}

Json ConnectionDiscovery::prove(const Json& id, const Json& challenge, const std::string& target) const {
  // Must come first: the get_ref and get calls below rely on both values being strings.
  if (!lower_hex_64(id) || !lower_hex_64(challenge)) throw InvalidInput(kInvalidChallenge);
  const auto relay_config = relay();
  const auto origins = origins_();
  if (!relay_config || std::find(origins.begin(), origins.end(), target) == origins.end())
    throw Refusal(kDiscoveryUnavailable);
  const std::string& wanted = id.get_ref<const std::string&>();
  std::lock_guard lock(auth_->lock());
  for (const auto& [key, session] : auth_->sessions()) {
    // The id is the SHA-256 of the session key, so a caller can name a session without sending the
    // key that signs the proof.
    if (!auth_->valid(session) || !constant_time_equal(sha256_hex(key), wanted)) continue;
    // Target and challenge are both signed, so a proof made for one origin or challenge doesn't
    // verify for another. The field order and newlines are part of what a verifier must reproduce.
    const std::string message = relay_config->device_id + "\n" + target + "\n" + challenge.get<std::string>();
    return Json{{"deviceId", relay_config->device_id}, {"proof", keyed_digest(key, message)}};
  }
  throw Refusal(kBindingExpired);
}

}  // namespace pelorin::auth
