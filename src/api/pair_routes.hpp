// The ways in that need no password: QR sign-in (POST /api/pair, before the login check), the
// connection proof (GET /api/connection/prove, before the IP policy), and the descriptor that
// GET /api/auth carries. The phone's own device list lives here too (GET /api/devices, POST
// /api/devices/revoke, after the login check).
// Threading: the routes run on connection threads; Pairing and ConnectionDiscovery lock
// themselves. add_pairing's step runs on the start-up thread.
#pragma once

#include <memory>

#include "features/auth/connection_discovery.hpp"
#include "features/auth/pairing.hpp"

namespace pelorin::api {

class GatewayStartup;
class RouteTable;

struct PairingFeature {
  std::shared_ptr<auth::Pairing> pairing;
  std::shared_ptr<auth::ConnectionDiscovery> discovery;
};

void add_pair_routes(RouteTable& routes, std::shared_ptr<auth::Auth> auth, std::shared_ptr<auth::Pairing> pairing,
                     std::shared_ptr<auth::ConnectionDiscovery> discovery);
void add_device_routes(RouteTable& routes, std::shared_ptr<auth::Auth> auth);

// A step (after the login state and the first listener) that builds the pairing grants and the
// connection discovery over the gateway's origins, registers the routes above and fills the
// returned holder, which the lifecycle control hands pairing requests to.
std::shared_ptr<PairingFeature> add_pairing(GatewayStartup& startup);

}  // namespace pelorin::api
