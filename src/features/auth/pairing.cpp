/*
 * Issues one-time grants for a validated origin and trades their tokens for login sessions.
 * control() creates, revokes and reports grants; exchange() looks a grant up by the digest of the
 * presented token, has Auth make the session, and marks the grant used. Both work on the same
 * grant map under one mutex and drop stale entries as they run, so no timer is needed. Attempts
 * are counted per client address, apart from the grants.
 */
#include "features/auth/pairing.hpp"

#include <algorithm>
#include <cctype>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/random.hpp"
#include "features/auth/ip_address.hpp"

namespace pelorin::auth {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool loopback_host(const std::string& host) {
  const std::string name = lower(host);
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  // Brackets are stripped because canonical_ip is given the bare address: "[::1]" becomes "::1".
  const std::string bare = name.size() > 1 && name.front() == '[' ? name.substr(1, name.size() - 2) : name;
  const auto ip = canonical_ip(bare);
  if (!ip) return false;
  return *ip == "::1" || ip->rfind("127.", 0) == 0;
}

}  // namespace

std::string phone_origin(const Json& url) {
  if (!url.is_string()) throw InvalidInput(kOriginUnavailable);
  const std::string& text = url.get_ref<const std::string&>();
  const auto sep = text.find("://");
  if (sep == std::string::npos) throw InvalidInput(kOriginUnavailable);
  const std::string scheme = lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") throw InvalidInput(kOriginUnavailable);
  const std::string rest = text.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  const std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
  if (!(tail.empty() || tail == "/")) throw InvalidInput(kOriginUnavailable);
  if (authority.empty() || authority.find('@') != std::string::npos ||
      authority.find_first_of(" \t\r\n\\") != std::string::npos)
    throw InvalidInput(kOriginUnavailable);

  std::string host;
  std::string port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw InvalidInput(kOriginUnavailable);
    host = authority.substr(0, close + 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw InvalidInput(kOriginUnavailable);
      port = after.substr(1);
    }
    if (!canonical_ip(host.substr(1, host.size() - 2))) throw InvalidInput(kOriginUnavailable);
  } else {
    // The first colon splits host and port, so an IPv6 address without brackets fails: "fe80::1"
    // gives port ":1", which the digit check below refuses.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) throw InvalidInput(kOriginUnavailable);
  if (authority.find(':') != std::string::npos && authority.front() != '[' && port.empty())
    throw InvalidInput(kOriginUnavailable);
  if (!port.empty()) {
    // The order matters: length and digits are checked first, so std::stoi sees at most 99999 and
    // cannot throw.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) > 65535)
      throw InvalidInput(kOriginUnavailable);
  }
  if (loopback_host(host)) throw InvalidInput(kLoopbackOrigin);
  return text.substr(0, sep) + "://" + authority;
}

Pairing::Pairing(std::shared_ptr<Auth> auth, std::function<bool(const std::string&)> origin_allowed,
                 const Clock& clock)
    : auth_(std::move(auth)), origin_allowed_(std::move(origin_allowed)), clock_(clock) {}

// An unknown or revoked id also answers "expired". Expiry is tested before use, so a used grant
// changes from "used" to "expired" when its lifetime ends.
std::string Pairing::state_of(const std::string& id, double now) const {
  const auto found = grants_.find(id);
  if (found == grants_.end() || found->second.expires <= now) return "expired";
  return found->second.used ? "used" : "active";
}

Json Pairing::control(const Json& request) {
  const std::string action = request.is_object() && request.contains("action") && request["action"].is_string()
                                 ? request["action"].get<std::string>()
                                 : std::string();
  std::lock_guard lock(mutex_);
  const double now = clock_.now();
  // A used or expired grant stays answerable for a while, then is forgotten.
  std::erase_if(grants_, [&](const auto& entry) { return entry.second.expires + kGrantLifetime < now; });

  if (action == "create" && request.contains("url")) {
    const std::string origin = phone_origin(request["url"]);
    // The callback runs with mutex_ held, so it must not call back into this Pairing.
    if (!origin_allowed_(origin)) throw InvalidInput(kOriginUnavailable);
    // One live QR code per address.
    std::erase_if(grants_, [&](const auto& entry) { return entry.second.origin == origin; });
    const std::string token = bearer_secret();
    const std::string id = random_id();
    // Only the digest is kept. The token itself leaves once, in the URL fragment, which browsers
    // do not send to the server.
    grants_[id] = Grant{origin, sha256(token), now + kGrantLifetime, false};
    return Json{{"id", id}, {"url", origin + "/#pair=" + token}, {"expires", now + kGrantLifetime}, {"state", "active"}};
  }
  if (action == "revoke" && request.contains("id")) {
    // Revoking is idempotent: an id that is unknown or not a string still gets the answer
    // "revoked".
    if (request["id"].is_string()) grants_.erase(request["id"].get<std::string>());
    return Json{{"state", "revoked"}};
  }
  if (action == "status" && request.contains("ids") && request["ids"].is_array()) {
    Json states = Json::object();
    std::size_t seen = 0;
    for (const auto& id : request["ids"]) {
      // Entries that are not strings count towards the limit too; ids past the 64th are left out
      // of the answer without an error.
      if (seen++ >= kStatusIdsLimit) break;
      if (id.is_string()) states[id.get<std::string>()] = state_of(id.get<std::string>(), now);
    }
    return Json{{"states", states}};
  }
  if (action == "status" && request.contains("id") && request["id"].is_string()) {
    return Json{{"state", state_of(request["id"].get<std::string>(), now)}};
  }
  throw InvalidInput("未知操作");
}

IssuedSession Pairing::exchange(const Json& token, const std::string& origin, std::string_view ip,
                                std::string_view user_agent, const ClientAddress* client) {
  // A token of the wrong shape cannot be a grant; it is not counted against the address.
  if (!token.is_string() || token.get_ref<const std::string&>().size() != 43) throw Refusal(kGrantInvalid);
  const std::string digest = sha256(token.get_ref<const std::string&>());
  const std::string address = canonical_or_raw(ip);

  // Held until the return, across new_session, so two phones with the same token cannot both find
  // the grant unused.
  std::lock_guard lock(mutex_);
  const double now = clock_.now();
  // Drops addresses whose newest attempt has left the window, which keeps the map from growing
  // with each address ever seen.
  std::erase_if(attempts_, [&](const auto& entry) {
    return entry.second.empty() || now - entry.second.back() >= kAttemptWindow;
  });
  std::vector<double>& recent = attempts_[address];
  std::erase_if(recent, [&](double at) { return now - at >= kAttemptWindow; });
  // A refused call is not recorded, so retrying does not prolong the wait. After eight attempts at
  // seconds 0 to 7, one at 8 is refused; at 300 the first has aged out and one more is let
  // through.
  if (recent.size() >= kMaxExchangeAttempts) throw Refusal(kTooManyAttempts);
  // Recorded before the lookup, so a wrong token counts, and so does an attempt that new_session
  // refuses by throwing.
  recent.push_back(now);

  for (auto& [id, grant] : grants_) {
    if (!constant_time_equal(grant.digest, digest)) continue;
    // A matching but unusable grant ends in the same refusal as an unknown token, so the caller
    // cannot tell the two apart.
    if (grant.origin != origin || grant.expires <= now || grant.used) break;
    // The session is made first: a refused address (IP policy) keeps the grant usable.
    IssuedSession issued = auth_->new_session(address, user_agent, client, std::nullopt);
    grant.used = true;
    attempts_.erase(address);
    return issued;
  }
  throw Refusal(kGrantInvalid);
}

}  // namespace pelorin::auth
