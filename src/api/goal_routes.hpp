// The chat actions that change a chat's native goal: POST goal/cancel, goal/edit and
// goal/status. Each takes the JSON body the dispatcher read, calls the service and writes its
// command answer. Stateless; thread-safe as the service is.
#pragma once

namespace pelorin::api {

class ChatActionTable;

// Registers POST "goal" with its subpaths; GET and any other subpath answer the page-not-found.
void add_goal_actions(ChatActionTable& actions);

}  // namespace pelorin::api
