// The catalog route of a chat (GET /api/sessions/CHAT/catalog): the models, efforts, Fast mode
// and skills the phone may pick for the chat, from the chat's Codex home. The feature also stops
// the catalogs' background refreshes at shutdown.
// Threading: as GatewayStartup for registration; the route runs on connection threads.
#pragma once

namespace pelorin::api {

class GatewayStartup;
class ChatActionTable;

// Registers the "catalog" chat action.
void add_catalog_actions(ChatActionTable& actions);

// The feature: its chat action and the shutdown of background refreshes as a start-up step.
void add_catalog(GatewayStartup& startup);

}  // namespace pelorin::api
