// The chat's terminal: the "terminal" action below /api/sessions/CHAT (GET: info, poll or read;
// POST: start, stop, open, input, resize, close, complete) and its WebSocket form, over one
// terminal manager per host. Jobs and terminals belong to the login that made them (the key of
// its token). A passwordless gateway refuses all of it before the action runs (chat_routes).
// Threading: the managers are thread-safe; the map of them has its own lock.
#pragma once

#include <memory>

#include "features/terminals/terminal_manager.hpp"

namespace pelorin::api {

class ChatActionTable;
class GatewayStartup;

class TerminalHosts {
 public:
  explicit TerminalHosts(terminals::TerminalManagerOptions options = {}) : options_(std::move(options)) {}
  // The manager of `host`; terminals are offered on this computer only.
  std::shared_ptr<terminals::TerminalManager> for_host(const std::string& host);
  // Stops every job and terminal (the gateway stops).
  void close();

 private:
  terminals::TerminalManagerOptions options_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<terminals::TerminalManager>> managers_;
  bool closed_ = false;
};

void add_terminal_actions(ChatActionTable& actions, std::shared_ptr<TerminalHosts> hosts);

// The terminal feature: its chat actions, and a shutdown step that ends every job and terminal.
void add_terminals(GatewayStartup& startup, terminals::TerminalManagerOptions options = {});

}  // namespace pelorin::api
