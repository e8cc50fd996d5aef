// The authenticated chat routes of the phone: the chat list, diagnostics, activity and the Codex
// entries below /api, and everything below /api/sessions/CHAT — the refusals of a passwordless
// gateway, then the chat action table (chat_actions.hpp): the action's JSON body when it reads
// one first, host selection and the enable check, then the action's handler. The chat's own
// actions (the view, timeline reads, reconnect, live updates) are registered by add_chat_actions,
// those that go through the submission ledger by add_submission_actions.
// Thread-safe: the routes keep only immutable options and call thread-safe services.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/chat_actions.hpp"
#include "api/live_updates.hpp"

namespace pelorin::app {
class Vantry;
class HostDirectory;
}  // namespace pelorin::app

namespace pelorin::api {

class GatewayServer;
class RouteTable;

struct ChatRoutesOptions {
  // The local host's service; other hosts are reached through its for_host.
  std::shared_ptr<app::Vantry> service;
  // The login is switched off (auth.mode "none"): side chats and terminals are refused.
  bool passwordless = false;
  // SSH hosts and WSL entries for the host-scoped list; none: only this computer.
  std::shared_ptr<app::HostDirectory> hosts;
  // The integration enable check for "codex" or a "wsl:" entry id: throws InvalidInput when that
  // integration is switched off. None (no integration manager): everything is enabled.
  std::function<void(const std::string& integration)> enable_check;
  // Whether native Codex is enabled; none: it is.
  std::function<bool()> native_codex_enabled;
  LiveTiming live = live_timing_from_environment();
  // The actions below /api/sessions/CHAT; none: standard_chat_actions(live).
  std::shared_ptr<const ChatActionTable> actions;
};

void add_chat_routes(RouteTable& routes, ChatRoutesOptions options);

// Registers the chat's own actions: the view, timeline pages and details, the live updates
// (changes, poll, events, timed by `live`), subagents and reconnect.
void add_chat_actions(ChatActionTable& actions, const LiveTiming& live);

// The chat's own actions and the submission actions.
std::shared_ptr<const ChatActionTable> standard_chat_actions(const LiveTiming& live);

// Attaches the chat routes to the gateway of `server`.
void attach_chat_routes(GatewayServer& server, ChatRoutesOptions options);

// A chat (or upload) id as a path carries it: exactly 36 characters of 0-9, a-f and '-'.
bool is_chat_path_id(std::string_view text);

}  // namespace pelorin::api
