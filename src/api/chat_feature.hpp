// The chats feature: the local host's chat service as a start-up step (created once the listener
// is bound, closed before the listener at shutdown, which ends the chats' waits before the
// connections are drained), the chat routes, the chat's own actions and the submission actions.
// Threading: as GatewayStartup (start-up thread only).
#pragma once

#include <functional>
#include <memory>

namespace pelorin::app {
class Vantry;
}

namespace pelorin::api {

class GatewayStartup;

// `create` makes the service; it runs inside the step, so its failure stops start-up. The routes
// refuse side chats and terminals when the login state is passwordless.
void add_chats(GatewayStartup& startup, std::function<std::shared_ptr<app::Vantry>()> create);

}  // namespace pelorin::api
