// The phone's routes for the chats of other desktop agents, below /api/desktop-sessions/PROVIDER
// (PROVIDER "claude" or "deepseek"): the allowlisted reads (GET) and writes (POST) of the
// integration manager, message attachments (uploads, thumbnails, previews), the chat's workspace
// and terminal bound through the manager (served by the chat routes' own workspace and terminal
// handlers), and the user's settling of an unconfirmed write (POST …/ignore). It also gives the
// login bootstrap its `enabledClients`. Refusals of the manager answer 400 with its sentence;
// what a passwordless gateway refuses answers 403. Without a manager every route answers 503
// "桌面会话接入不可用".
// Threading: the routes run on connection threads; the manager is thread-safe and set once,
// before the gateway serves.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/json_fwd.hpp"

namespace pelorin::clients {
class DesktopSessions;
class IntegrationAdapter;
}  // namespace pelorin::clients
namespace pelorin::app {
class Vantry;
}

namespace pelorin::api {

class GatewayStartup;
class RouteTable;

// What the routes reach, set once by the start-up step: the manager (null: none) and the local
// chat service, whose data directory holds the download policy the workspace routes read.
struct DesktopSessionTargets {
  std::shared_ptr<clients::DesktopSessions> sessions;
  std::shared_ptr<app::Vantry> chats;
  // A chat's notification choices, set by the notification service's start-up step (empty: none).
  std::function<Json(const std::string& provider, const std::string& chat_id, const Json& value)> notification_policy;
};

// Registers the routes over `targets`.
void add_desktop_session_routes(RouteTable& routes, std::shared_ptr<DesktopSessionTargets> targets, bool passwordless);

// The adapters of the integrations ("claude", "deepseek"; an absent one answers that its
// integration is not available), made at start-up for the integration directory
// (`desktop-sessions/` in the data directory).
using IntegrationAdapters = std::map<std::string, std::shared_ptr<clients::IntegrationAdapter>>;
using MakeIntegrationAdapters = std::function<IntegrationAdapters(const std::filesystem::path& integration_dir)>;

// The feature: constructs the manager at start-up with the adapters `make_adapters` gives,
// registers the routes and the bootstrap's client list, and closes the manager at shutdown.
// Answers what the routes reach, for the features that build on the manager.
std::shared_ptr<DesktopSessionTargets> add_desktop_sessions(GatewayStartup& startup,
                                                            MakeIntegrationAdapters make_adapters = {});

}  // namespace pelorin::api
