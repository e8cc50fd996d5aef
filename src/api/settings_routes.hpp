// A chat's settings routes: GET /api/sessions/CHAT/permissions (the presets it may switch to,
// with reasons), POST .../permissions (apply a preset) and POST .../settings (model, effort,
// Fast mode). A passwordless gateway never grants full access.
// Threading: as GatewayStartup for registration; the routes run on connection threads.
#pragma once

#include <functional>

namespace pelorin::api {

class GatewayStartup;
class ChatActionTable;

// Registers the "permissions" (GET and POST) and "settings" (POST) chat actions.
void add_settings_actions(ChatActionTable& actions, std::function<bool()> passwordless);

void add_thread_settings(GatewayStartup& startup);

}  // namespace pelorin::api
