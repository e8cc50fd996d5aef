// The workspace routes of a chat (/api/sessions/CHAT/workspace[/OP]): the chat's project
// directory (its cwd as the chat service knows it) browsed, previewed, downloaded (files and
// folders as ZIP, with byte ranges), uploaded into, and its git repository read and changed.
// The feature also runs the transfer cache's idle timer and empties the cache at shutdown.
// Threading: as GatewayStartup for registration; the routes run on connection threads and share
// nothing but the process-wide transfer cache.
#pragma once

#include <string>

namespace pelorin::api {

class GatewayStartup;
class ChatActionTable;

// Registers the "workspace" chat action (with its subpaths).
void add_workspace_actions(ChatActionTable& actions);

struct ChatActionCall;

// Serves one workspace request of `c` in the directory `root` instead of the chat's own (the
// chats of other desktops, bound by the integration manager).
void serve_workspace_at(const ChatActionCall& c, const std::string& root);

// The feature: its chat action and the transfer cache's timer as a start-up step.
void add_workspace(GatewayStartup& startup);

}  // namespace pelorin::api
