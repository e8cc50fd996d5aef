// What the request pipeline needs from the login state: the cookie name, token and session
// look-ups, the IP policy and the login status. The login feature implements it; with none
// attached the gateway has no live sessions and permits every IP. Implementations must be
// thread-safe: every connection thread calls them concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace pelorin::api {

class RequestHead;

// Who sent a request, as far as the gateway can tell.
struct ClientDescription {
  std::string ip;
  std::string source;  // "direct", "proxy" or "forwarded"
  std::string peer;    // the TCP peer address
};

// An opaque login session as the pipeline sees it.
class LoginSession {
 public:
  virtual ~LoginSession() = default;
  virtual std::string csrf_token() const = 0;
  // Max-Age of the login cookie in seconds; nothing for a cookie that lasts as long as the browser.
  virtual std::optional<long long> cookie_age() const = 0;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;

  // The installation's login cookie name.
  virtual std::string cookie_name() const = 0;
  // Whether `token` names a live (stored, unexpired) login session. No side effects.
  virtual bool is_live(std::string_view token) const = 0;
  // The IP access policy.
  virtual bool ip_permitted(std::string_view client_ip) const = 0;
  // The client a request comes from, given its peer address, its head and whether its Host is a
  // secure (HTTPS) host. The default attributes everything to the peer.
  virtual ClientDescription client(std::string_view peer_ip, const RequestHead& head, bool secure) const {
    (void)head;
    return {std::string(peer_ip), secure ? "proxy" : "direct", std::string(peer_ip)};
  }
  // The live session for `token`, or null. Looking it up records the client and user agent.
  virtual std::shared_ptr<const LoginSession> login_session(std::string_view token, const ClientDescription& client,
                                                            std::string_view user_agent) = 0;
  // The login status answered to `client_ip` (attempts remaining, limit, blocked).
  virtual Json login_status(std::string_view client_ip) const = 0;
  // The Max-Age of the cookie of a live `token`, whoever presents it (nothing for a cookie that
  // lasts as long as the browser). No side effects.
  virtual std::optional<long long> cookie_age(std::string_view token) const {
    (void)token;
    return std::nullopt;
  }
};

// The legacy login cookie, still honoured when it names a live session.
inline constexpr std::string_view kLegacyCookieName = "vantry_session";

}  // namespace pelorin::api
