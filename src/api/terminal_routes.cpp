/*
 * Connects web requests to terminal managers, one for each host and SSH alias in use. A chat
 * action asks TerminalHosts for the manager, looks up the chat's directory and passes both to
 * serve_terminal_at(), which answers over plain HTTP or hands an upgrade request to the WebSocket
 * path. Terminals are tied to an owner, the hash of the login token, together with the chat and
 * its directory. add_terminals() wires this into start-up and closes the managers at shutdown,
 * after which for_host() refuses.
 */
#include "api/terminal_routes.hpp"

#include <algorithm>
#include <set>

#include "api/chat_actions.hpp"
#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "api/route_table.hpp"
#include "features/auth/auth.hpp"
#include "api/terminal_ws.hpp"
#include "app/service/service.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"

namespace pelorin::api {
namespace {

constexpr std::int64_t kMaxCursor = 1'000'000'000'000;

// The chat's working directory, from the chat store.
std::string chat_root(app::Vantry& service, const std::string& chat) {
  // A chat row without a text cwd gives an empty root.
  const Json row = service.store().get(chat);
  return text_field(row, "cwd").value_or("");
}

// The manager is given the token's SHA-256 as owner, so the login token itself is not passed to
// it.
std::string owner_of(Handler& h) { return sha256_hex(h.token()); }

std::int64_t query_integer(const QueryParams& q, const char* name, std::int64_t fallback) {
  const auto pairs = q.pairs();
  // The fallback for an absent name is settled here; a name that is present goes to integer(),
  // whatever its value.
  if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; })) return fallback;
  return q.integer(name, fallback);
}

// Validates the upgrade request, then packs everything the socket needs into callbacks. The
// manager is captured by reference and must outlive them; the chat actions hold a shared pointer
// to it while the handler runs.
void serve_socket(const ChatActionCall& c, terminals::TerminalManager& manager, const std::string& root,
                  const std::function<bool()>& still_allowed) {
  Handler& h = c.h;
  h.check_request(true);
  // Counts the occurrences, because a repeated id or after would leave it unclear which one is
  // meant. Exactly one of each is required, which also makes the dereference of value("id") below
  // valid.
  std::size_t ids = 0, afters = 0;
  for (const auto& [name, value] : c.query.pairs()) {
    ids += name == "id";
    afters += name == "after";
  }
  if (ids != 1 || afters != 1) throw InvalidInput("终端连接参数无效");
  const std::string id = *c.query.value("id");
  std::int64_t after = 0;
  try {
    // Whatever failure parsing reports is replaced by the cursor message, so bad text and a number
    // out of range read the same to the client.
    after = c.query.integer("after", -1);
  } catch (const Failure&) {
    throw InvalidInput("无效输出游标");
  }
  // Zero and the maximum itself are both accepted.
  if (after < 0 || after > kMaxCursor) throw InvalidInput("无效输出游标");

  const std::string owner = owner_of(h);
  const std::string chat = c.chat_id;
  const auto session = h.session();
  TerminalSocketOptions options;
  options.csrf = session ? session->csrf_token() : std::string();
  options.after = after;
  options.operate = [&manager, owner, chat, root, id](const std::string& action, Json params) {
    // Overwrites any id in the message, so a socket can act only on the terminal it was opened
    // for.
    params["id"] = id;
    return manager.action(owner, chat, root, action, params);
  };
  // Every step checks the login again: still live, from a permitted address, with the same CSRF
  // token, and the same login as the terminal's owner.
  auto auth = h.authenticator();
  const std::string token = h.token();
  const ClientDescription client = h.client();
  const std::string agent(h.request().header("User-Agent").value_or(""));
  const std::string csrf = options.csrf;
  // Captures copies, because the checks are repeated while the socket is in use. Cheap refusals
  // come first, then the caller's own condition if there is one, then the session lookup. A login
  // whose CSRF token has changed since the socket opened no longer passes.
  options.authorized = [auth, token, client, agent, csrf, owner, still_allowed] {
    if (!auth || token.empty() || !auth->ip_permitted(client.ip)) return false;
    if (still_allowed && !still_allowed()) return false;
    const auto live = auth->login_session(token, client, agent);
    return live && constant_time_equal(live->csrf_token(), csrf) && sha256_hex(token) == owner;
  };
  serve_terminal_socket(h, std::move(options));
}

}  // namespace

// Returns the manager for a host, creating it on first use. The local host is keyed by its name,
// others by name, newline and alias, so "a" with alias "bc" and "ab" with alias "c" stay apart.
std::shared_ptr<terminals::TerminalManager> TerminalHosts::for_host(const std::string& host) {
  std::optional<std::string> alias;
  if (host != "local") {
    // WSL environments and hosts without an SSH alias keep the plain refusal.
    if (!host.starts_with("wsl:") && ssh_alias_) alias = ssh_alias_(host);
    if (!alias) throw InvalidInput("此主机暂不支持终端");
    terminals::check_ssh_alias(*alias);
  }
  // Taken only after the alias lookup and check, so those callbacks do not hold up other requests.
  // The closed test and the insertion share this lock, so no manager can be added once close() has
  // emptied the map.
  std::lock_guard lock(mutex_);
  if (closed_) throw InvalidInput("网关已停止");
  // An alias the desktop changed gets a manager of its own; the old one's jobs run on.
  auto& manager = managers_[alias ? host + '\n' + *alias : host];
  // operator[] has just inserted an empty pointer for a new key. The shared options are copied so
  // that host and alias can be set for this manager alone.
  if (!manager) {
    auto options = options_;
    options.host = host;
    options.ssh_alias = alias;
    manager = std::make_shared<terminals::TerminalManager>(std::move(options));
  }
  return manager;
}

void TerminalHosts::close() {
  std::map<std::string, std::shared_ptr<terminals::TerminalManager>> managers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The managers are moved out and closed after the lock is released, so a slow close does not
    // block for_host(), which can already refuse. A second close() finds an empty map.
    managers.swap(managers_);
  }
  for (auto& [host, manager] : managers) manager->close();
}

// Serves both methods of the terminal action. GET upgrades to a socket, asks for "info" without an
// id, or fetches output after a cursor: "poll" with mode=pty, otherwise "read". POST performs one
// of a fixed set of operations. still_allowed is consulted only on the socket path.
void serve_terminal_at(const ChatActionCall& c, terminals::TerminalManager& manager, const std::string& root,
                       const std::function<bool()>& still_allowed) {
  if (c.h.request().method() == "GET") {
    if (c.h.request().header("Upgrade")) {
      serve_socket(c, manager, root, still_allowed);
      return;
    }
    const std::string owner = owner_of(c.h);
    const auto id = c.query.value("id");
    if (!id) {
      c.h.output(200, manager.action(owner, c.chat_id, root, "info", Json::object()));
      return;
    }
    Json params{{"id", *id}, {"after", query_integer(c.query, "after", 0)}};
    if (c.query.value_or("mode", "") == "pty") {
      // Only pty polling takes a wait time; when it is absent 0 is passed.
      params["waitMs"] = query_integer(c.query, "waitMs", 0);
      c.h.output(200, manager.action(owner, c.chat_id, root, "poll", params));
    } else {
      c.h.output(200, manager.action(owner, c.chat_id, root, "read", params));
    }
    return;
  }
  static const std::set<std::string> kKeys = {"command", "inputId", "action", "text", "rows",
                                              "cols",    "id",      "data",   "selectionStart"};
  static const std::set<std::string> kActions = {"start", "stop", "open", "input", "resize", "close", "complete"};
  const Json& body = *c.body;
  const Json action = body.value("action", Json());
  // The type test comes first so that get() is called on a string only. An action such as "read"
  // is refused here because reading belongs to GET, and one unknown key is enough to reject the
  // whole body.
  bool valid = action.is_string() && kActions.count(action.get<std::string>());
  for (const auto& [key, value] : body.items()) valid = valid && kKeys.count(key);
  if (!valid) throw InvalidInput("无效终端操作");
  c.h.output(200, manager.action(owner_of(c.h), c.chat_id, root, action.get<std::string>(), body));
}

void add_terminal_actions(ChatActionTable& actions, std::shared_ptr<TerminalHosts> hosts) {
  actions.add("GET", "terminal", [hosts](const ChatActionCall& c) {
    auto manager = hosts->for_host(c.service.host());
    // The empty function means the chat route adds no condition of its own to the login checks.
    serve_terminal_at(c, *manager, chat_root(c.service, c.chat_id), {});
  }, {.traced = true});
  actions.add("POST", "terminal", [hosts](const ChatActionCall& c) {
    auto manager = hosts->for_host(c.service.host());
    serve_terminal_at(c, *manager, chat_root(c.service, c.chat_id), {});
  }, {.traced = true});
}

void add_desktop_session_terminal_routes(RouteTable& routes, bool passwordless) {
  // The desktop integrations' conversations reach their terminals through the integration
  // manager, which this gateway does not have yet: every form of the route says so.
  for (const char* provider : {"claude", "deepseek"}) {
    const std::string path = std::string("/api/desktop-sessions/") + provider + "/terminal";
    routes.add("*", PathMatcher::exact(path), [passwordless](Handler& h) {
      const std::string_view method = h.request().method();
      // Returning false leaves other methods unhandled by this route.
      if (method != "GET" && method != "POST") return false;
      if (passwordless) throw Refusal("终端需要启用网关密码保护");
      h.output(503, Json{{"error", "桌面会话接入不可用"}});
      return true;
    });
  }
}

void add_terminals(GatewayStartup& startup, terminals::TerminalManagerOptions options, SshAliasLookup ssh_alias) {
  auto hosts = std::make_shared<TerminalHosts>(std::move(options), std::move(ssh_alias));
  add_terminal_actions(startup.chat_actions(), hosts);
  startup.attach([&startup](GatewayServer& server) {
    // Without a login object the gateway does not count as passwordless here. The expression is
    // evaluated when the attached function runs, so startup must still exist then.
    add_desktop_session_terminal_routes(server.routes(), startup.login && startup.login->passwordless());
  });
  // Nothing needs starting, as managers are created on demand; the step exists for its stop
  // function, which also shares ownership of hosts.
  startup.add_step("Terminals", [] {}, [hosts] { hosts->close(); });
}

}  // namespace pelorin::api
