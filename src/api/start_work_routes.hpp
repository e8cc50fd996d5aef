// The phone's routes for starting work: creating a chat (POST /api/sessions), the project picker
// (/api/projects, its directory browser and the trust confirmation), and the chat actions that
// fork or edit from a message, move a chat in the desktop's sidebar, pin and rename. Browsing and creating directories hand over the
// computer's file system, so a passwordless gateway refuses them, as it refuses terminals.
// Thread-safe: the routes keep only immutable options and call thread-safe services.
#pragma once

#include <memory>

namespace pelorin::app {
class Vantry;
}

namespace pelorin::api {

class ChatActionTable;
class RouteTable;

struct StartWorkRoutesOptions {
  std::shared_ptr<app::Vantry> service;  // the local host's
  bool passwordless = false;
};

void add_start_work_routes(RouteTable& routes, StartWorkRoutesOptions options);
// message-action, organization, pin and rename below /api/sessions/CHAT.
void add_start_work_actions(ChatActionTable& actions);

}  // namespace pelorin::api
