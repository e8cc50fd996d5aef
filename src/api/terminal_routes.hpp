// The chat's terminal: the "terminal" action below /api/sessions/CHAT (GET: info, poll or read;
// POST: start, stop, open, input, resize, close, complete) and its WebSocket form, over one
// terminal manager per host. Jobs and terminals belong to the login that made them (the key of
// its token). A passwordless gateway refuses all of it before the action runs (chat_routes).
// Threading: the managers are thread-safe; the map of them has its own lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "features/terminals/terminal_manager.hpp"

namespace pelorin::api {

class ChatActionTable;
class GatewayStartup;

// The SSH alias of an execution host id, or nothing when the host is not an SSH host.
using SshAliasLookup = std::function<std::optional<std::string>(const std::string& host)>;

class TerminalHosts {
 public:
  explicit TerminalHosts(terminals::TerminalManagerOptions options = {}, SshAliasLookup ssh_alias = {})
      : options_(std::move(options)), ssh_alias_(std::move(ssh_alias)) {}
  // The manager of `host`: this computer, or an SSH host (its jobs and terminals run there
  // through the runner). Other hosts (WSL) are refused with "此主机暂不支持终端".
  std::shared_ptr<terminals::TerminalManager> for_host(const std::string& host);
  // Stops every job and terminal (the gateway stops).
  void close();

 private:
  terminals::TerminalManagerOptions options_;
  SshAliasLookup ssh_alias_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<terminals::TerminalManager>> managers_;
  bool closed_ = false;
};

void add_terminal_actions(ChatActionTable& actions, std::shared_ptr<TerminalHosts> hosts);

struct ChatActionCall;

// Serves one terminal request of `c` (GET: info, poll, read or the WebSocket; POST: an action)
// on `manager` in the directory `root`. `still_allowed`, when set, is asked again before every
// step of a WebSocket (an integration switched off ends it).
void serve_terminal_at(const ChatActionCall& c, terminals::TerminalManager& manager, const std::string& root,
                       const std::function<bool()>& still_allowed);

class RouteTable;

// GET and POST /api/desktop-sessions/{claude,deepseek}/terminal (plain or WebSocket) when no
// integration manager claimed them: refused on a passwordless gateway, else 503 "桌面会话接入不可用".
void add_desktop_session_terminal_routes(RouteTable& routes, bool passwordless);

// The terminal feature: its chat actions, the desktop-session terminal routes, and a shutdown
// step that ends every job and terminal. `ssh_alias` tells which hosts are SSH hosts.
void add_terminals(GatewayStartup& startup, terminals::TerminalManagerOptions options = {},
                   SshAliasLookup ssh_alias = {});

}  // namespace pelorin::api
