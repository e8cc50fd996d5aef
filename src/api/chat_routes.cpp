/*
 * Answers the chat list, diagnostics and activity requests, and dispatches requests on a single
 * chat to the handlers in a ChatActionTable. One immutable ChatRoutes is shared by the registered
 * routes; its methods return true once they have answered and false to leave the request to the
 * pipeline, while bad input leaves as an exception. For a single chat, the path is split, the
 * table's plan decides on passing, tracing and reading the body, and then the host's service is
 * found and its integration enabled before the action runs.
 */
#include "api/chat_routes.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "api/gateway_server.hpp"
#include "api/gzip.hpp"
#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "api/route_table.hpp"
#include "api/submission_routes.hpp"
#include "app/service/host_directory.hpp"
#include "app/service/service.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/sessions/text_cut.hpp"

namespace pelorin::api {

namespace {

constexpr std::string_view kSessionsPrefix = "/api/sessions/";
constexpr const char* kNoSuchAction = "接口不存在";
constexpr const char* kSideChatPasswordless = "侧边聊天需要启用网关密码保护";
constexpr const char* kTerminalPasswordless = "终端需要启用网关密码保护";
constexpr std::size_t kQueryChars = 200;
constexpr std::size_t kActivityHosts = 20;
constexpr std::int64_t kHostPageExtra = 101;
constexpr std::size_t kKeptListAnswer = 1 << 20;

// Answers a chat list: `sessions` (rows already written as JSON) and then `rest`'s fields in
// order, written into a buffer this thread keeps, so a list of ~100 KB takes no fresh memory.
void answer_list(Handler& h, const app::ChatListResult& result, const Json& rest) {
  thread_local std::string body;
  body.clear();
  body.reserve(result.rows_text_size() + 512);
  body += R"({"sessions":)";
  result.append_rows_text(body);
  // `sessions` comes first, so each further field brings its own leading comma. The replace
  // handler writes invalid UTF-8 as U+FFFD, where the default handler would throw.
  for (const auto& [key, value] : rest.items()) {
    body += ',';
    body += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
    body += ':';
    body += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  body += '}';
  // Between changes every phone gets the same bytes: they are compressed once.
  static GzipMemo memo;
  OutputOptions options;
  options.gzip_memo = &memo;
  h.output_bytes(200, body, options);
  // clear() keeps the capacity, so a buffer that grew past 1 MiB is swapped with an empty string
  // to give its memory back instead of staying with the thread.
  if (body.capacity() > kKeptListAnswer) std::string().swap(body);
}

// A WSL host is its own integration ("wsl:Ubuntu" stays as it is); other ids, such as "local" or
// an SSH host, share "codex".
std::string integration_of(const std::string& host) { return host.starts_with("wsl:") ? host : "codex"; }

class ChatRoutes {
 public:
  // Without a prepared table the routes build the standard one, which holds the chat and
  // submission actions but not those that other features register.
  explicit ChatRoutes(ChatRoutesOptions options) : o_(std::move(options)), actions_(o_.actions) {
    if (!actions_) actions_ = standard_chat_actions(o_.live);
  }

  // With no callback set nothing is checked; a callback that throws ends the request at this
  // point.
  void enable(const std::string& integration) const {
    if (o_.enable_check) o_.enable_check(integration);
  }
  bool native_codex() const { return !o_.native_codex_enabled || o_.native_codex_enabled(); }

  bool list(Handler& h) const;
  bool diagnostics(Handler& h) const;
  bool activity(Handler& h) const;
  bool codex_entries(Handler& h) const;
  bool chat(Handler& h) const;

 private:
  // Must stay declared before `actions_`, whose initialiser reads `o_.actions`: members are
  // initialised in declaration order.
  const ChatRoutesOptions o_;
  std::shared_ptr<const ChatActionTable> actions_;
};

// ---- lists -----------------------------------------------------------------------------------

bool ChatRoutes::list(Handler& h) const {
  // Has two forms: without scope=host a single call to the main service covers the list, and with
  // it the answer is about one named host.
  const QueryParams q(h.request().query());
  const auto entry_given = q.value("entry");
  const bool host_scope = q.value("scope") == "host";
  std::string entry = entry_given.value_or("desktop");
  // In host scope "desktop", given or defaulted, is replaced by the `host` parameter, so that the
  // check below concerns the host really asked for: scope=host&host=wsl:Ubuntu checks
  // "wsl:Ubuntu".
  if (host_scope && entry == "desktop") entry = q.value_or("host", "local");

  std::vector<app::HostDirectory::Host> wsl_hosts;
  if (o_.hosts) wsl_hosts = o_.hosts->wsl_hosts();
  bool wsl_inventory_only = false;
  // With no `entry` given, "local" can come only from the host scope, so the flag is false
  // whenever the branch for the unscoped list is taken.
  if (o_.enable_check) {
    // Native Codex switched off but WSL entries registered: the list shows only those entries.
    wsl_inventory_only = entry == "local" && !entry_given && !native_codex() && !wsl_hosts.empty();
    if (!wsl_inventory_only) enable(integration_of(entry));
  }

  const std::string source = q.value_or("source", "all");
  if (source != "all" && source != "desktop" && source != "cli" && source != "wsl") {
    throw InvalidInput("不支持的会话来源");
  }
  // The companion inbox is not built, so there is no checkpoint to report.
  const Json notification_read = nullptr;
  const std::string query = sessions::cut_code_points(q.value_or("q", ""), kQueryChars);
  // A negative offset is treated as 0 rather than refused.
  const std::int64_t offset = std::max<std::int64_t>(0, q.integer("offset", 0));
  const bool archived = q.value("archived") == "true";

  if (!host_scope) {
    app::ChatListRequest request;
    request.query = query;
    request.offset = offset;
    request.archived = archived;
    request.source = source;
    request.include_sources = true;
    request.entry = entry_given;
    app::ChatListResult result = o_.service->list(request);
    Json rest = Json::object();
    rest["availableSources"] = std::move(result.sources);
    rest["unavailableHosts"] = std::move(result.host_errors);
    rest["notificationRead"] = notification_read;
    answer_list(h, result, rest);
    return true;
  }

  // Past this line `entry` is either absent or "desktop".
  if (entry_given && *entry_given != "desktop") throw InvalidInput("Codex 入口与主机范围不能同时指定");
  const std::string host = q.value_or("host", "local");
  std::vector<app::HostDirectory::Host> known;
  if (o_.hosts && native_codex()) known = o_.hosts->ssh_hosts(true);
  // An explicit entry=desktop leaves the WSL hosts out, so together with host=wsl:Ubuntu it ends
  // in the unknown host error below.
  if (entry_given.value_or("") != "desktop") known.insert(known.end(), wsl_hosts.begin(), wsl_hosts.end());
  // `found` points into `known`, which must not change from here on. Only "local" may go on
  // without a match, which is why the WSL branch can use `found` unchecked.
  const auto found = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.id == host; });
  if (host != "local" && found == known.end()) throw InvalidInput("未知 Codex 主机");

  app::ChatListRequest request;
  request.query = query;
  // Host scope asks for everything from row 0 up to 101 rows past the offset, instead of skipping
  // rows: offset 100 gives limit 201 and offset 0.
  request.limit = offset + kHostPageExtra;
  request.offset = 0;
  request.archived = archived;
  request.source = source;
  request.include_sources = true;
  request.local_only = true;
  request.pin_order = q.value("order") == "recent";
  app::ChatListResult result;
  if (wsl_inventory_only) {
    // nothing: no rows, no sources, no errors
  } else if (host.starts_with("wsl:")) {
    // For a WSL host, "all" and "wsl" both become "wsl", while "desktop" and "cli" become
    // "desktop".
    request.source = source == "all" || source == "wsl" ? "wsl" : "desktop";
    request.host_label = found->label;
    // A Failure from a WSL host still gives a 200 answer, with no rows and the host named in
    // `unavailableHosts`. For other hosts it propagates to the pipeline.
    try {
      auto service = found->service ? found->service : o_.service->for_host(host);
      result = service->list(request);
    } catch (const Failure& e) {
      result = app::ChatListResult{};
      result.host_errors.push_back({{"host", host}, {"label", found->label}, {"error", e.message()}});
    }
  } else {
    auto service = o_.service->for_host(host);
    if (found != known.end()) request.host_label = found->label;
    result = service->list(request);
  }
  Json remote = Json::array();
  // Only the answer for "local" names the other hosts. With native Codex off and one WSL entry
  // registered, `sessions` is empty and `remoteHosts` holds that entry's id.
  if (host == "local") {
    for (const auto& k : known) remote.push_back(k.id);
  }
  Json rest = Json::object();
  rest["availableSources"] = std::move(result.sources);
  // Read before the next statement moves the errors out; a moved-from value could look empty and
  // report an incomplete list as complete.
  const bool complete = result.host_errors.empty();
  rest["unavailableHosts"] = std::move(result.host_errors);
  rest["remoteHosts"] = std::move(remote);
  rest["complete"] = complete;
  rest["notificationRead"] = notification_read;
  answer_list(h, result, rest);
  return true;
}

bool ChatRoutes::diagnostics(Handler& h) const {
  const QueryParams q(h.request().query());
  // Unknown parameters are refused before the integration check and before any report is made.
  for (const auto& [key, value] : q.pairs()) {
    if (key != "thread") throw InvalidInput("诊断请求包含不支持的字段");
  }
  enable("codex");
  Json report = o_.service->discovery_diagnostics(q.value("thread"));
  OutputOptions options;
  // The attachment disposition makes a browser save the report under this name instead of showing
  // it.
  options.disposition = "attachment; filename=\"codex-session-diagnostics.json\"";
  h.output(200, report, options);
  return true;
}

bool ChatRoutes::activity(Handler& h) const {
  const Json body = h.read_json();
  const auto hosts = body.find("hosts");
  // `hosts` maps a host id to the ids asked about there. An empty object is accepted and gives no
  // rows; 21 hosts are refused.
  if (hosts == body.end() || !hosts->is_object() || hosts->size() > kActivityHosts) {
    throw InvalidInput("会话状态请求无效");
  }
  Json rows = Json::array();
  for (const auto& [host, ids] : hosts->items()) {
    // Each host is checked and queried in turn, and output comes after the loop, so one host's
    // failure fails the whole request rather than sending part of the rows.
    enable(integration_of(host));
    for (auto& row : o_.service->for_host(host)->activity(ids)) rows.push_back(std::move(row));
  }
  h.output(200, Json{{"sessions", std::move(rows)}});
  return true;
}

bool ChatRoutes::codex_entries(Handler& h) const {
  // No WSL entry registry exists in this gateway.
  h.output(200, Json{{"entries", Json::array()}});
  return true;
}

// ---- one chat ----------------------------------------------------------------------------------

bool reconnect(Handler& h, app::Vantry& service, const std::string& id, const Json& body) {
  // contains() has to come first, because operator[] on a const Json requires the key to exist.
  // Only the boolean true activates; 1 or "true" does not.
  const bool activate = body.contains("activate") && body["activate"] == true;
  if (body.contains("rebuild")) {
    // A rebuild is accepted only as exactly {"activate":true,"rebuild":true}. A lone `rebuild`, a
    // false one or a third field is refused, so past this check the key's presence is enough to
    // choose rebuild_connection().
    const bool exact = body.size() == 2 && activate && body["rebuild"] == true;
    if (!exact) throw InvalidInput("重建连接请求无效");
  }
  if (activate) {
    const auto session = body.contains("rebuild") ? service.rebuild_connection(id) : service.activate(id);
    h.output(200, Json{{"ok", true}, {"connected", service.connected(*session)}});
    return true;
  }
  app::ViewRequest request;
  request.attach = true;
  request.background = true;
  request.force = true;
  // The progressive form requests the session with the same flags but answers with a bare
  // acknowledgement; otherwise the whole view is sent.
  if (body.contains("progressive") && body["progressive"] == true) {
    service.session(id, request.attach, request.background, request.force);
    h.output(200, Json{{"ok", true}});
    return true;
  }
  h.output(200, *service.shared_view(id, request));
  return true;
}

bool ChatRoutes::chat(Handler& h) const {
  const std::string_view path = h.request().path();
  const std::string_view rest = path.substr(kSessionsPrefix.size());
  const auto slash = rest.find('/');
  const std::string_view chat = rest.substr(0, slash);
  // Anything that does not look like a chat id is left to the pipeline, so a POST to
  // /api/sessions/diagnostics is not mistaken for a chat.
  if (!is_chat_path_id(chat)) return false;
  std::vector<std::string_view> segments;
  if (slash != std::string_view::npos) {
    std::string_view tail = rest.substr(slash + 1);
    // Empty segments are kept: ".../CHAT" gives none, ".../CHAT/" gives one empty segment and
    // ".../CHAT/goals/x" gives "goals" and "x". The pieces are views into the request path, not
    // copies.
    for (;;) {
      const auto next = tail.find('/');
      segments.push_back(tail.substr(0, next));
      if (next == std::string_view::npos) break;
      tail = tail.substr(next + 1);
    }
  }
  const QueryParams q(h.request().query());
  const std::string_view action = segments.empty() ? std::string_view() : segments[0];

  // Comes before the plan because side-chat and terminal are reserved names, which would otherwise
  // end as not found instead of with this explanation. A `side` parameter is refused whatever its
  // value or the action.
  if (o_.passwordless) {
    const auto& pairs = q.pairs();
    if (std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "side"; }) ||
        (segments.size() == 1 && action == "side-chat")) {
      throw Refusal(kSideChatPasswordless);
    }
    if (segments.size() == 1 && action == "terminal") throw Refusal(kTerminalPasswordless);
  }

  const ChatActionTable::Plan plan = actions_->plan(h.request().method(), segments);
  // The order of these steps decides which error wins. A reserved write such as an unregistered
  // "rename" has its body read and only then passes, so malformed JSON is reported first; for a
  // registered action the body likewise comes before the host lookup.
  if (plan.pass && !plan.read_body) return false;
  if (plan.trace) h.trace(plan.name);
  std::optional<Json> body;
  if (plan.read_body) body = h.read_json();
  if (plan.pass) return false;

  const std::string id(chat);
  auto service = o_.service->for_host(q.value_or("host", "local"));
  enable(integration_of(service->host()));
  // Reached after the body, host and integration checks, so a failure in one of those is answered
  // instead of this 404.
  if (!plan.action) {
    h.output(404, Json{{"error", kNoSuchAction}});
    return true;
  }
  // The size test also covers the chat itself, where `segments` is empty and begin() + 1 would be
  // invalid. For "goals/x/y" the handler gets "x" and "y".
  const std::vector<std::string_view> below(segments.size() > 1 ? segments.begin() + 1 : segments.end(),
                                            segments.end());
  // The call holds references to locals of this function, and `service` keeps the chat service
  // alive meanwhile; a handler must not keep any of them after it returns.
  plan.action->handler(ChatActionCall{h, *service, id, body ? &*body : nullptr, q, below});
  return true;
}

}  // namespace

bool is_chat_path_id(std::string_view text) {
  // Checks length and alphabet, not where the hyphens stand. Upper-case hex does not match.
  if (text.size() != 36) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

void add_chat_actions(ChatActionTable& actions, const LiveTiming& live) {
  actions.add("GET", std::string(kChatItself), [](const ChatActionCall& c) {
    // Unlike a reconnect, opening the chat leaves `force` at its default.
    app::ViewRequest request;
    request.attach = true;
    request.background = true;
    c.h.output(200, *c.service.shared_view(c.chat_id, request));
  });
  actions.add("GET", "timeline", [](const ChatActionCall& c) {
    Json options = {{"limit", c.query.integer("limit", 20)}};
    if (auto before = c.query.value("before")) options["before"] = *before;
    c.h.output(200, c.service.timeline_read(c.chat_id, "page", options));
  });
  actions.add("GET", "detail", [](const ChatActionCall& c) {
    // The query's `key` is handed on under the name `cursor`.
    Json options = {{"cursor", c.query.value_or("key", "")}, {"offset", c.query.integer("offset", 0)}};
    if (auto version = c.query.value("version")) options["version"] = *version;
    c.h.output(200, c.service.timeline_read(c.chat_id, "detail", options));
  });
  // `live` is captured by value here and below, since the handlers outlive the reference passed
  // in.
  actions.add("GET", "changes", [live](const ChatActionCall& c) { serve_changes(c.h, c.service, c.chat_id, c.query, live); });
  actions.add("GET", "poll", [live](const ChatActionCall& c) { serve_poll(c.h, c.service, c.chat_id, c.query, live); });
  actions.add("GET", "events", [live](const ChatActionCall& c) { serve_events(c.h, c.service, c.chat_id, live); });
  // The subagent panel only reads: a write is refused here, without reading its body.
  actions.add("*", "subagents", [](const ChatActionCall& c) {
    if (c.h.request().method() != "GET") {
      c.h.output(405, Json{{"error", "子智能体面板仅查看现有任务"}});
      return;
    }
    c.h.output(200, c.service.subagents(c.chat_id, c.query.value("id")));
  }, {.reads_own_body = true});
  // Dereferencing the body relies on `reads_own_body` staying off: the dispatcher then reads the
  // JSON for every POST, while with it on the pointer would be null.
  actions.add("POST", "reconnect", [](const ChatActionCall& c) { reconnect(c.h, c.service, c.chat_id, *c.body); },
              {.traced = true});
}

std::shared_ptr<const ChatActionTable> standard_chat_actions(const LiveTiming& live) {
  auto actions = std::make_shared<ChatActionTable>();
  add_chat_actions(*actions, live);
  add_submission_actions(*actions);
  return actions;
}

void add_chat_routes(RouteTable& routes, ChatRoutesOptions options) {
  // The route lambdas share ownership of this object, so it lives as long as any of them.
  auto r = std::make_shared<const ChatRoutes>(std::move(options));
  routes.add("GET", PathMatcher::exact("/api/sessions"), [r](Handler& h) { return r->list(h); });
  routes.add("GET", PathMatcher::exact("/api/sessions/diagnostics"), [r](Handler& h) { return r->diagnostics(h); });
  routes.add("POST", PathMatcher::exact("/api/activity"), [r](Handler& h) { return r->activity(h); });
  routes.add("GET", PathMatcher::exact("/api/codex/entries"), [r](Handler& h) { return r->codex_entries(h); });
  // Registered for every method because the action table itself tells reads from writes. The
  // prefix also covers the diagnostics path, which chat() declines.
  routes.add("*", PathMatcher::prefix(std::string(kSessionsPrefix)), [r](Handler& h) { return r->chat(h); });
}

void attach_chat_routes(GatewayServer& server, ChatRoutesOptions options) {
  add_chat_routes(server.routes(), std::move(options));
}

}  // namespace pelorin::api
