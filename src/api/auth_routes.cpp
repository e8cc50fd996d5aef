/*
 * Connects the gateway's routes and request handling to auth::Auth. AuthSeam is the gateway's
 * side: it turns headers into a client address and a token into a login session. The routes use
 * the same Auth to describe the login state, to log in and to log out. add_login creates that Auth
 * in a startup step, and attach_auth then gives each server its seam and routes, so all attached
 * servers share one login state.
 */
#include "api/auth_routes.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/gateway_state.hpp"
#include "api/handler.hpp"
#include "api/route_table.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace pelorin::api {

namespace {

constexpr std::size_t kMaxUsername = 200;
constexpr std::size_t kMaxPassword = 1000;

// Auth needs a peer address; when the description has none, the client's own IP stands in for it.
auth::ClientAddress address_of(const ClientDescription& client) {
  return {client.ip, client.peer.empty() ? client.ip : client.peer, client.source};
}

std::string user_agent_of(const Handler& h) { return std::string(h.request().header("User-Agent").value_or("")); }

Json computer() {
  Json out = Json::object();
  char name[256] = {};
  // gethostname may leave a cut-off name unterminated; passing one byte less than the zeroed
  // buffer keeps a final NUL. The name is sanitized because JSON text cannot be written from
  // invalid UTF-8.
  out["name"] = ::gethostname(name, sizeof name - 1) == 0 ? sanitize_utf8(name) : std::string();
  utsname system{};
  out["platform"] = ::uname(&system) == 0 ? std::string(system.sysname) : std::string();
  return out;
}

// Gives null both for no session and for a session of another type, so callers need one test. The
// pointer borrows from the shared_ptr, which must stay alive while it is used.
const AuthLoginSession* full_session(const std::shared_ptr<const LoginSession>& session) {
  return dynamic_cast<const AuthLoginSession*>(session.get());
}

// GET /api/auth: what the page needs before and right after login. Answered even to a blocked IP.
void bootstrap(Handler& h, auth::Auth& auth) {
  const auto session = h.login_session();
  const AuthLoginSession* live = full_session(session);
  GatewayShared& gateway = h.gateway();
  Json out = Json::object();
  out["uiLanguage"] = gateway.ui_language();
  out["authenticated"] = live != nullptr;
  out["trustedDevice"] = live != nullptr && live->record().trusted_device;
  out["csrf"] = live ? Json(live->record().csrf) : Json();
  out["loginStatus"] = auth.login_status(h.client().ip);
  out["instanceId"] = gateway.instance_id;
  out["cookieName"] = auth.cookie_name();
  out["notifications"] = gateway.notifications_attached.load();
  out["passwordless"] = auth.passwordless();
  out["transport"] = auth::is_quick_tunnel_host(h.request().header("Host").value_or("")) ? "poll" : "sse";
  // These fields are added only for a logged-in caller; the ones above go to anyone, with `csrf`
  // null when there is no session.
  if (live) {
    out["draftIdentity"] = auth.draft_identity();
    const auto clients = gateway.enabled_clients();
    // Both the pointer and the function it points to may be empty; either way the list falls back
    // to codex alone.
    out["enabledClients"] = clients && *clients ? (*clients)() : Json::array({"codex"});
    // Changes whenever the instance or the session's CSRF token changes. The zero byte separates
    // the two parts, so "ab" + "c" and "a" + "bc" do not hash alike.
    out["listCacheIdentity"] = sha256_hex(gateway.instance_id + std::string(1, '\0') + live->record().csrf);
    out["computer"] = computer();
    if (const auto* seam = dynamic_cast<const AuthSeam*>(h.authenticator().get())) {
      if (auto connection = seam->connection(h.token())) out["connection"] = std::move(*connection);
    }
  }
  h.output(200, out);
}

// POST /api/login {username, password, remember?}
void login(Handler& h, auth::Auth& auth) {
  const Json body = h.read_json();
  const auto username = body.find("username");
  const auto password = body.find("password");
  // The order matters: get_ref throws on a value that is not a string, so the type tests come
  // first. Lengths count code points, so 200 four-byte characters still pass as a username.
  if (username == body.end() || password == body.end() || !username->is_string() || !password->is_string() ||
      code_point_count(username->get_ref<const std::string&>()) > kMaxUsername ||
      code_point_count(password->get_ref<const std::string&>()) > kMaxPassword) {
    throw InvalidInput("账号或密码格式不正确");
  }
  const auto remember = body.find("remember");
  const auth::ClientAddress client = address_of(h.client());
  const auth::IssuedSession issued =
      auth.login(username->get_ref<const std::string&>(), password->get_ref<const std::string&>(), client.ip,
                 user_agent_of(h), &client, remember == body.end() ? Json() : *remember);
  // The old session ends only after the new one is issued: if auth.login throws, the caller keeps
  // the session it had. The comparison keeps a token that was issued again from being revoked at
  // once.
  const std::string previous = h.token();
  if (!previous.empty() && previous != issued.token) auth.logout(previous);
  OutputOptions options;
  options.cookie = h.cookie(issued.token, false);
  h.output(200, Json{{"csrf", issued.session.csrf}}, options);
}

// POST /api/logout (after the login check, so with the CSRF token)
void logout(Handler& h, auth::Auth& auth) {
  h.read_json();
  auth.logout(h.token());
  OutputOptions options;
  options.cookie = h.cookie("", true);
  h.output(200, Json{{"ok", true}}, options);
}

}  // namespace

ClientDescription AuthSeam::client(std::string_view peer_ip, const RequestHead& head, bool secure) const {
  auth::ForwardingHeaders headers;
  headers.host = head.header("Host");
  headers.x_forwarded_for = head.header("X-Forwarded-For");
  headers.cf_connecting_ip = head.header("CF-Connecting-IP");
  auth::ClientAddress address = auth_->client(peer_ip, headers, secure);
  // ClientDescription takes source before peer, while ClientAddress in address_of takes peer
  // before source; keep the two orders apart.
  return {std::move(address.ip), std::move(address.source), std::move(address.peer)};
}

std::shared_ptr<const LoginSession> AuthSeam::login_session(std::string_view token, const ClientDescription& client,
                                                            std::string_view user_agent) {
  const auth::ClientAddress address = address_of(client);
  auto record = auth_->get(token, &address, user_agent);
  if (!record) return nullptr;
  const auto age = auth_->cookie_age_of(*record);
  return std::make_shared<AuthLoginSession>(std::move(*record), age);
}

void AuthSeam::set_connection(std::function<Json(std::string_view token)> descriptor) {
  std::lock_guard lock(connection_mutex_);
  connection_ = std::move(descriptor);
}

std::optional<Json> AuthSeam::connection(std::string_view token) const {
  std::function<Json(std::string_view)> descriptor;
  {
    // The descriptor is copied under the lock and called after it is released, so a slow call does
    // not hold up set_connection or other requests.
    std::lock_guard lock(connection_mutex_);
    descriptor = connection_;
  }
  if (!descriptor) return std::nullopt;
  return descriptor(token);
}

Json AuthSeam::login_status(std::string_view client_ip) const { return auth_->login_status(client_ip); }

// Each handler holds its own shared_ptr, which keeps Auth alive as long as the routes exist. The
// phase decides what runs before a handler; logout names none and so takes the default.
void add_auth_routes(RouteTable& routes, std::shared_ptr<auth::Auth> auth) {
  routes.add("GET", PathMatcher::exact("/api/auth"), [auth](Handler& h) {
    bootstrap(h, *auth);
    return true;
  }, {RoutePhase::open});
  routes.add("POST", PathMatcher::exact("/api/login"), [auth](Handler& h) {
    login(h, *auth);
    return true;
  }, {RoutePhase::public_routes});
  routes.add("POST", PathMatcher::exact("/api/logout"), [auth](Handler& h) {
    logout(h, *auth);
    return true;
  });
}

void attach_auth(GatewayServer& server, std::shared_ptr<auth::Auth> auth) {
  // The seam gets a copy of the pointer; only the last use may move it away.
  server.set_authenticator(std::make_shared<AuthSeam>(auth));
  add_auth_routes(server.routes(), std::move(auth));
}

void add_login(GatewayStartup& startup, Json settings) {
  // Auth is built when the step runs, not when it is registered. The step keeps a reference to
  // startup, which must still exist then, but owns the settings.
  startup.add_step("Login state", [&startup, settings = std::move(settings)] {
    auto login = std::make_shared<auth::Auth>(settings, startup.data_dir());
    startup.login = login;
    startup.attach([login](GatewayServer& server) { attach_auth(server, login); });
  });
}

}  // namespace pelorin::api
