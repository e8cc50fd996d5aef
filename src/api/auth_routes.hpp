// The login state attached to the gateway: the pipeline's Authenticator over an auth::Auth, and
// the login routes that come before the login check (GET /api/auth, POST /api/login) or just
// after it (POST /api/logout). Thread-safe: Auth locks itself; the seam holds no state of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/authenticator.hpp"
#include "features/auth/auth.hpp"

namespace pelorin::api {

class GatewayServer;
class GatewayStartup;
class RouteTable;

// A login session as the pipeline sees it, keeping the whole record for the login routes.
class AuthLoginSession final : public LoginSession {
 public:
  AuthLoginSession(auth::SessionRecord record, std::optional<long long> cookie_age)
      : record_(std::move(record)), cookie_age_(cookie_age) {}
  std::string csrf_token() const override { return record_.csrf; }
  std::optional<long long> cookie_age() const override { return cookie_age_; }
  const auth::SessionRecord& record() const { return record_; }

 private:
  auth::SessionRecord record_;
  std::optional<long long> cookie_age_;
};

class AuthSeam final : public Authenticator {
 public:
  explicit AuthSeam(std::shared_ptr<auth::Auth> auth) : auth_(std::move(auth)) {}

  std::string cookie_name() const override { return auth_->cookie_name(); }
  bool is_live(std::string_view token) const override { return auth_->is_live(token); }
  bool ip_permitted(std::string_view client_ip) const override { return auth_->permitted(client_ip); }
  ClientDescription client(std::string_view peer_ip, const RequestHead& head, bool secure) const override;
  std::shared_ptr<const LoginSession> login_session(std::string_view token, const ClientDescription& client,
                                                    std::string_view user_agent) override;
  Json login_status(std::string_view client_ip) const override;
  std::optional<long long> cookie_age(std::string_view token) const override { return auth_->cookie_age(token); }

  auth::Auth& auth() const { return *auth_; }

  // The connection descriptor that GET /api/auth carries for a live session, once a discovery
  // source is attached (nothing before: the answer then has no `connection` at all).
  void set_connection(std::function<Json(std::string_view token)> descriptor);
  std::optional<Json> connection(std::string_view token) const;

 private:
  std::shared_ptr<auth::Auth> auth_;
  mutable std::mutex connection_mutex_;
  std::function<Json(std::string_view)> connection_;
};

// Registers /api/auth (open phase), /api/login (public phase) and /api/logout (after the login
// check) for `auth`.
void add_auth_routes(RouteTable& routes, std::shared_ptr<auth::Auth> auth);

// Attaches `auth` to the gateway of `server`: the seam and the routes.
void attach_auth(GatewayServer& server, std::shared_ptr<auth::Auth> auth);

// The login feature: a step that builds the login state from `settings` (config.json's auth
// object with this run's mode) before the listener is bound, so that a bad setting stops start-up
// with its own message; it is attached to the gateway and published as `startup.login`.
void add_login(GatewayStartup& startup, Json settings);

}  // namespace pelorin::api
