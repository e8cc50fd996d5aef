/*
 * Signs phones in by pairing token, proves the gateway's identity to them and lets a signed-in
 * phone list and revoke devices. add_pairing hands back an empty holder at once; its start-up step
 * later builds the pairing and discovery objects and registers the routes, provided a login and a
 * listener exist. Pairing swaps a one-time grant for a session cookie, while the device routes
 * work through the login's manage() call and show digests in place of session keys.
 */
#include "api/pair_routes.hpp"

#include <algorithm>

#include "api/auth_routes.hpp"
#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/gateway_state.hpp"
#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "api/route_table.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"

namespace pelorin::api {

namespace {

// POST /api/pair {token}
void pair(Handler& h, auth::Auth& auth, auth::Pairing& pairing) {
  const std::string origin = h.origin();
  // Exactly one Origin header is required, and it must equal the gateway's own. The count is
  // tested first, so the header has a value when it is dereferenced.
  if (h.request().count("Origin") != 1 || *h.request().header("Origin") != origin) throw Refusal("不允许的请求来源");
  const Json body = h.read_json();
  const ClientDescription& client = h.client();
  // When no separate peer address is known, the client's IP stands in for it.
  const auth::ClientAddress address{client.ip, client.peer.empty() ? client.ip : client.peer, client.source};
  const auth::IssuedSession issued =
      pairing.exchange(body.value("token", Json()), origin, client.ip,
                       std::string(h.request().header("User-Agent").value_or("")), &address);
  const std::string previous = h.token();
  // The phone's earlier session ends only after the exchange has returned a new one, so an
  // exchange that throws leaves the old login in place. The comparison keeps the session just
  // issued from being logged out.
  if (!previous.empty() && previous != issued.token) auth.logout(previous);
  OutputOptions options;
  options.cookie = h.cookie(issued.token, false);
  h.output(200, Json{{"csrf", issued.session.csrf}}, options);
}

// GET /api/connection/prove?id=&challenge=
void prove(Handler& h, const auth::ConnectionDiscovery* discovery) {
  const auto authenticator = h.authenticator();
  // Missing discovery and a blocked IP give the same refusal, so the caller can't tell them apart.
  // Without an authenticator there is no IP rule to apply.
  if (!discovery || (authenticator && !authenticator->ip_permitted(h.client().ip)))
    throw Refusal(auth::kDiscoveryUnavailable);
  const QueryParams query(h.request().query());
  // A parameter that is absent or empty is passed on as null, leaving prove() to judge it.
  const auto text = [&](const char* name) { return query.value(name) ? Json(*query.value(name)) : Json(); };
  h.output(200, discovery->prove(text("id"), text("challenge"), h.origin()));
}

// A device's id on the phone is a digest of its session key: the key itself signs connection
// proofs, so one phone must never learn another's.
std::string device_id(const std::string& session_key) { return sha256_hex("device\n" + session_key); }

void list_devices(Handler& h, auth::Auth& auth) {
  const std::string current = auth::Auth::key(h.token());
  const Json managed = auth.manage(Json{{"action", "list"}});
  Json devices = Json::array();
  for (const auto& session : managed.value("sessions", Json::array())) {
    const std::string key = session.value("id", std::string());
    Json device = Json::object();
    device["id"] = device_id(key);
    // Compared by session key, before hashing. The flag also drives the reordering below: if the
    // second of three devices is current, the order 1, 2, 3 becomes 2, 1, 3.
    device["current"] = key == current;
    // Fields are copied by name, so the session key and anything else manage() returns stay out of
    // the answer. A missing field is sent as null.
    for (const char* field : {"trustedDevice", "userAgent", "ip", "created", "lastSeen", "expires"})
      device[field] = session.value(field, Json());
    devices.push_back(std::move(device));
  }
  // This phone first, then the rest as the login state orders them (most recent first).
  std::stable_partition(devices.begin(), devices.end(), [](const Json& d) { return d["current"] == true; });
  h.output(200, Json{{"devices", devices}});
}

void revoke_device(Handler& h, auth::Auth& auth) {
  const Json body = h.read_json();
  const Json id = body.value("id", Json());
  // A SHA-256 digest is 32 bytes, so its hex form has 64 characters; other lengths are refused
  // before the sessions are read.
  if (!id.is_string() || id.get_ref<const std::string&>().size() != 64) throw InvalidInput("设备标识不正确");
  const Json managed = auth.manage(Json{{"action", "list"}});
  // The digest can't be turned back into a key, so each session's key is hashed and compared until
  // one matches. The revoke call then needs the real key. The requesting phone's own session is
  // not excluded.
  for (const auto& session : managed.value("sessions", Json::array())) {
    const std::string key = session.value("id", std::string());
    if (!constant_time_equal(device_id(key), id.get_ref<const std::string&>())) continue;
    auth.manage(Json{{"action", "revoke"}, {"id", key}});
    h.output(200, Json{{"ok", true}});
    return;
  }
  throw NotFound("找不到这个设备，它可能已经退出登录");
}

}  // namespace

// The pair handler dereferences auth and pairing, so neither may be null; discovery may be, and
// prove() then refuses.
void add_pair_routes(RouteTable& routes, std::shared_ptr<auth::Auth> auth, std::shared_ptr<auth::Pairing> pairing,
                     std::shared_ptr<auth::ConnectionDiscovery> discovery) {
  routes.add("POST", PathMatcher::exact("/api/pair"), [auth, pairing](Handler& h) {
    pair(h, *auth, *pairing);
    return true;
  }, {RoutePhase::public_routes});
  routes.add("GET", PathMatcher::exact("/api/connection/prove"), [discovery](Handler& h) {
    prove(h, discovery.get());
    return true;
  }, {RoutePhase::open});
}

void add_device_routes(RouteTable& routes, std::shared_ptr<auth::Auth> auth) {
  routes.add("GET", PathMatcher::exact("/api/devices"), [auth](Handler& h) {
    list_devices(h, *auth);
    return true;
  });
  routes.add("POST", PathMatcher::exact("/api/devices/revoke"), [auth](Handler& h) {
    revoke_device(h, *auth);
    return true;
  });
}

std::shared_ptr<PairingFeature> add_pairing(GatewayStartup& startup) {
  auto feature = std::make_shared<PairingFeature>();
  startup.add_step("Pairing and connection discovery", [&startup, feature] {
    auto login = startup.login;
    auto server = startup.listener();
    // Without a login or listener the step ends here, the holder's members stay null and no routes
    // are added.
    if (!login || !server) return;
    // The routes live in the gateway's shared state; they reach back to it only weakly.
    std::weak_ptr<GatewayShared> shared = server->shared_state();
    auto origins = [shared] {
      auto live = shared.lock();
      return live ? live->origins.origins() : std::vector<std::string>();
    };
    // Origins are looked up at each check, so changes to them count immediately. Once the shared
    // state is gone the list is empty and no origin is accepted.
    feature->pairing = std::make_shared<auth::Pairing>(login, [origins](const std::string& origin) {
      const auto all = origins();
      return std::find(all.begin(), all.end(), origin) != all.end();
    });
    feature->discovery = std::make_shared<auth::ConnectionDiscovery>(startup.data_dir(), login, origins);
    add_pair_routes(server->routes(), login, feature->pairing, feature->discovery);
    add_device_routes(server->routes(), login);
    // Only an AuthSeam can carry the connection descriptor; with another authenticator this part
    // is skipped.
    if (auto* seam = dynamic_cast<AuthSeam*>(server->shared_state()->authenticator().get())) {
      std::weak_ptr<auth::ConnectionDiscovery> discovery = feature->discovery;
      seam->set_connection([discovery](std::string_view token) {
        auto live = discovery.lock();
        return live ? live->descriptor(token) : Json();
      });
    }
  });
  return feature;
}

}  // namespace pelorin::api
