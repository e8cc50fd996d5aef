/*
 * Answers the phone's requests about the chats of the desktop integrations and ties these routes
 * to gateway startup. Startup shares a targets object with the routes that stays empty until a
 * startup step fills in the manager, so registering the routes does not depend on the manager
 * existing. A request path is split into segments and goes by its kind to a special handler or, if
 * its name is in the read or write set, to one generic manager call. Manager refusals become 400
 * answers; the passwordless checks throw their own refusals.
 */
#include "api/desktop_session_routes.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "api/attachment_routes.hpp"
#include "api/chat_actions.hpp"
#include "api/chat_routes.hpp"
#include "api/desktop_notifications.hpp"
#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/gateway_state.hpp"
#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "api/route_table.hpp"
#include "api/socket_stream.hpp"
#include "api/terminal_routes.hpp"
#include "api/workspace_routes.hpp"
#include "app/service/service.hpp"
#include "clients/manager/desktop_sessions.hpp"
#include "clients/manager/history_images.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "features/auth/auth.hpp"

namespace pelorin::api {

namespace {

// serve cuts this many characters off the path without looking, so it may only be registered for
// paths that begin with it.
constexpr std::string_view kPrefix = "/api/desktop-sessions/";
constexpr const char* kUnavailable = "桌面会话接入不可用";
constexpr const char* kNoSuchRoute = "接口不存在";
constexpr const char* kBadMethod = "请求方式无效";
constexpr const char* kBadSession = "会话标识无效";
constexpr const char* kCursorTooLong = "历史游标过长";
constexpr const char* kGatewayOnly = "附件格式无效";
constexpr const char* kUploadSize = "附件大小无效";
constexpr const char* kUploadInterrupted = "附件上传中断，请重试";
constexpr const char* kBrowseByPicker = "请通过目录选择器浏览";
constexpr const char* kBadProjectRequest = "项目目录请求无效";
constexpr const char* kAccountsOnComputer = "添加、修改与删除账号请在电脑端完成。";
constexpr const char* kBadSwitch = "账号切换请求包含不支持的字段";
constexpr const char* kSwitchPasswordless = "请启用密码保护后再切换账号";
constexpr const char* kNoAccounts = "此应用的账号信息暂不可用";
constexpr const char* kTerminalPasswordless = "终端需要启用网关密码保护";
constexpr const char* kBypassPasswordless = "请启用密码保护后再使用完全访问权限";
constexpr const char* kBadIgnore = "忽略请求无效";
constexpr const char* kBypass = "bypassPermissions";
// Compared with the cursor's length in bytes; a cursor of exactly 16384 still passes.
constexpr std::size_t kMaxCursor = 16384;
// 1 MiB for a thumbnail and, below, 20 MiB (20 * 1048576) for an upload; raw_body accepts a body
// of exactly the limit.
constexpr std::uint64_t kThumbLimit = 1048576;
constexpr std::uint64_t kUploadLimit = 20971520;

// Names a GET may pass to the generic manager call. The name goes to the manager unchanged, so
// adding one here opens that operation to the phone.
const std::set<std::string, std::less<>> kReads = {"access", "account", "detail", "catalog",
                                                   "list",   "organization", "projects"};
// The same for POST. "access" and "organization" stand in both sets, so there the method alone
// decides between reading and changing.
const std::set<std::string, std::less<>> kWrites = {"access", "archive", "resume",  "pin",  "send",         "stop",
                                                    "settings", "rename", "respond", "fork", "organization", "create"};

// Runs a manager operation: its refusals answer 400 with their own sentence.
template <class F>
decltype(auto) as_request_failure(F&& work) {
  // Only Refusal is translated; other exceptions pass through untouched. The decltype(auto) result
  // lets one wrapper serve work that returns a value and work that returns nothing.
  try {
    return std::forward<F>(work)();
  } catch (const Refusal& e) {
    throw InvalidInput(e.message());
  }
}

// Empty segments are kept: "claude/terminal" gives two parts, "claude/" gives "claude" and "", and
// an empty path gives one empty part. There is therefore always a parts[0]. The views point into
// the path and must not outlive it.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return out;
}

std::string raw_body(Handler& h, std::uint64_t max) {
  const RequestHead& head = h.request();
  const auto length = head.header("Content-Length");
  // Exactly one Content-Length of plain digits is accepted, and no Transfer-Encoding, so the body
  // size is known before a byte is read. At most 12 digits also keeps stoull from overflowing:
  // 999999999999 fits easily in 64 bits.
  if (head.count("Transfer-Encoding") != 0 || head.count("Content-Length") != 1 || !length || length->empty() ||
      length->size() > 12 || length->find_first_not_of("0123456789") != std::string_view::npos) {
    h.close_connection();
    throw InvalidInput(kUploadSize);
  }
  const auto size = std::stoull(std::string(*length));
  if (size < 1 || size > max) {
    // The refused body is still unread, so the connection cannot be reused: its bytes would be
    // taken for the next request. An empty body (size 0) is refused here too.
    h.close_connection();
    throw InvalidInput(kUploadSize);
  }
  try {
    return h.read_body(static_cast<std::size_t>(size));
  } catch (const ConnectionError&) {
    h.close_connection();
    throw InvalidInput(kUploadInterrupted);
  }
}

bool exact_keys(const Json& body, std::initializer_list<const char*> keys) {
  // Equal size plus every listed key present means there are no extra keys, provided the list
  // names no key twice. Values are not looked at, so null counts as present.
  if (!body.is_object() || body.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return body.contains(key); });
}

class DesktopSessionRoutes {
 public:
  DesktopSessionRoutes(std::shared_ptr<DesktopSessionTargets> targets, bool passwordless)
      : targets_(std::move(targets)), passwordless_(passwordless) {}

  // Returns false when the request is not for these routes, leaving it to another route; true
  // means an answer was written. Refusals leave as exceptions.
  bool serve(Handler& h) const;

 private:
  void uploads(Handler& h, clients::DesktopSessions& s, const std::string& provider,
               const std::vector<std::string_view>& rest, const QueryParams& q) const;
  void history_image(Handler& h, clients::DesktopSessions& s, const std::string& provider, std::string_view image,
                     const QueryParams& q) const;
  void workspace(Handler& h, clients::DesktopSessions& s, const std::string& provider,
                 const std::vector<std::string_view>& rest, const QueryParams& q, bool terminal) const;
  void accounts(Handler& h, clients::DesktopSessions& s, const std::string& provider) const;
  void projects(Handler& h, clients::DesktopSessions& s, const std::string& provider, std::string_view op) const;
  void ignore(Handler& h, clients::DesktopSessions& s, const std::string& provider) const;
  void generic(Handler& h, clients::DesktopSessions& s, const std::string& provider, const std::string& op,
               const QueryParams& q) const;
  void refuse_bypass(clients::DesktopSessions& s, const std::string& provider, const std::string& op,
                     const std::optional<std::string>& sid, const Json& body) const;

  // Shared with startup, which fills it in later; its sessions pointer is null until then, and
  // serve has to check it for each request.
  std::shared_ptr<DesktopSessionTargets> targets_;
  bool passwordless_;
};

bool DesktopSessionRoutes::serve(Handler& h) const {
  const std::string_view path = h.request().path();
  const auto parts = segments_of(path.substr(kPrefix.size()));
  const std::string provider(parts[0]);
  if (provider != "claude" && provider != "deepseek") return false;
  const std::string_view method = h.request().method();
  const std::string_view kind = parts.size() > 1 ? parts[1] : std::string_view();
  const bool terminal = kind == "terminal" && parts.size() == 2;
  // Comes before the manager lookup, so a passwordless gateway refuses the terminal whether or not
  // a manager exists.
  if (terminal && passwordless_ && (method == "GET" || method == "POST")) throw Refusal(kTerminalPasswordless);
  // This copy keeps the manager alive until the request is done, so the reference taken from it
  // below stays valid.
  auto sessions = targets_->sessions;
  if (!sessions) {
    if (terminal) return false;  // the terminal feature answers for a gateway without a manager
    h.output(503, Json{{"error", kUnavailable}});
    return true;
  }
  clients::DesktopSessions& s = *sessions;
  const QueryParams q(h.request().query());
  // The segments after the kind: "claude/uploads/ID/preview" leaves ID and "preview". The size
  // test avoids stepping past the end when the path names only a provider.
  const std::vector<std::string_view> rest(parts.size() > 2 ? parts.begin() + 2 : parts.end(), parts.end());
  if (kind == "images" && parts.size() == 3) {
    if (method != "GET") {
      h.output(405, Json{{"error", kBadMethod}});
      return true;
    }
    history_image(h, s, provider, rest[0], q);
    return true;
  }
  // Taken at any depth; the handler itself judges the remaining segments and the method.
  if (kind == "uploads") {
    uploads(h, s, provider, rest, q);
    return true;
  }
  if (kind == "workspace" || terminal) {
    workspace(h, s, provider, rest, q, terminal);
    return true;
  }
  if (kind == "accounts" && parts.size() == 2) {
    accounts(h, s, provider);
    return true;
  }
  if (kind == "notifications" && parts.size() == 2) {
    serve_desktop_notifications(h, s, provider, q, targets_->notification_policy);
    return true;
  }
  // Only these three names with a third segment; a plain GET of "projects" has two segments and
  // goes on to the generic call.
  if (kind == "projects" && parts.size() == 3 &&
      (parts[2] == "browse" || parts[2] == "trust" || parts[2] == "register")) {
    projects(h, s, provider, parts[2]);
    return true;
  }
  if (kind == "ignore" && parts.size() == 2 && method == "POST") {
    ignore(h, s, provider);
    return true;
  }
  // Kinds matched above never get here, except with a method or depth their branch did not take. A
  // GET of "ignore", for example, is in neither set and ends as 404.
  const bool known = parts.size() == 2 && ((method == "GET" && kReads.count(kind)) ||
                                           (method == "POST" && kWrites.count(kind)));
  if (!known) {
    // The body is read and dropped before the 404, so that it is not left unread ahead of the next
    // request on this connection.
    if (method == "POST") h.read_json();
    h.output(404, Json{{"error", kNoSuchRoute}});
    return true;
  }
  generic(h, s, provider, std::string(kind), q);
  return true;
}

void DesktopSessionRoutes::uploads(Handler& h, clients::DesktopSessions& s, const std::string& provider,
                                   const std::vector<std::string_view>& rest, const QueryParams& q) const {
  const bool post = h.request().method() == "POST";
  const bool put = rest.empty();
  const bool preview = rest.size() == 2 && is_chat_path_id(rest[0]) && rest[1] == "preview";
  const bool thumb = rest.size() == 2 && is_chat_path_id(rest[0]) && rest[1] == "thumb";
  // Three shapes pass: a POST without further segments (a new upload), a POST to ID/thumb, and
  // ID/preview without POST. A POST to ID/preview is neither of the first two and gets 405.
  if ((!post && !preview) || (post && !put && !thumb)) {
    h.output(405, Json{{"error", kBadMethod}});
    return;
  }
  const std::string sid = q.value_or("sessionId", "");
  // Built from provider and chat, and passed to each store call below, so an upload is addressed
  // within its chat and not by its id alone.
  const std::string scope = attachments::DesktopUploads::scope(provider, sid);
  as_request_failure([&] {
    s.require_enabled(provider);
    // The detail is fetched only to prove that the chat exists and can be read; it is then thrown
    // away. This happens before the store is touched or a body is read.
    const Json detail = s.call(provider, "detail", sid, Json::object());
    if (!detail.is_object() || !detail.contains("session") || !detail["session"].is_object()) {
      throw InvalidInput(kBadSession);
    }
  });
  attachments::Uploads& store = s.uploads().store();
  if (preview) {
    const auto image = store.preview(scope, std::string(rest[0]), q.value_or("variant", "thumb"));
    // Images may be cached for 31536000 seconds, which is 365 days, except a "fallback-original"
    // variant, which the phone must fetch again each time.
    preview_output(h, image.bytes, image.mime, image.sha256, image.name, image.variant,
                   image.variant == "fallback-original" ? "no-store" : "max-age=31536000, immutable");
    return;
  }
  if (thumb) {
    // A missing width or height reaches set_thumb as 0; judging the numbers is left to the store.
    const std::int64_t width = q.integer("width", 0), height = q.integer("height", 0);
    const std::string body = raw_body(h, kThumbLimit);
    h.output(200, store.set_thumb(scope, std::string(rest[0]), body, width, height));
    return;
  }
  const std::string body = raw_body(h, kUploadLimit);
  h.output(200, store.put(scope, q.value_or("id", ""), q.value_or("name", ""), body));
}

void DesktopSessionRoutes::history_image(Handler& h, clients::DesktopSessions& s, const std::string& provider,
                                         std::string_view image, const QueryParams& q) const {
  if (!clients::is_history_image_id(image)) {
    h.output(404, Json{{"error", kNoSuchRoute}});
    return;
  }
  const std::string sid = q.value_or("sessionId", "");
  // A preview the phone must not keep: the image belongs to one chat's history and may be gone later.
  const Json record = as_request_failure([&] { return s.image_preview(provider, sid, std::string(image)); });
  // The bytes are passed by reference into the record to avoid copying the image, so the record
  // has to live until the output call returns. All four fields must be there as strings.
  preview_output(h, record["previewBytes"].get_ref<const std::string&>(), record["previewMime"].get<std::string>(),
                 record["previewSha256"].get<std::string>(), record["name"].get<std::string>(), "original",
                 "private, no-store");
}

void DesktopSessionRoutes::workspace(Handler& h, clients::DesktopSessions& s, const std::string& provider,
                                     const std::vector<std::string_view>& rest, const QueryParams& q,
                                     bool terminal) const {
  auto chats = targets_->chats;
  if (!chats) {
    h.output(503, Json{{"error", kUnavailable}});
    return;
  }
  // One further segment at most is allowed for a workspace path. A terminal request has none by
  // the time it gets here, since serve demands exactly two parts.
  if (!terminal && rest.size() > 1) {
    h.output(404, Json{{"error", kNoSuchRoute}});
    return;
  }
  const std::string sid = q.value_or("sessionId", "");
  const auto binding = as_request_failure([&] { return s.workspace_vantry(provider, sid); });
  const std::string id = binding->identifier();
  const bool write = h.request().method() != "GET";
  if (terminal) {
    std::optional<Json> body;
    if (write) body = h.read_json();
    // An empty job, run only so that a refusal by the binding surfaces before the terminal is
    // touched. The terminal is then served outside run, whereas the workspace request further down
    // is served inside it.
    as_request_failure([&] { binding->run([] {}); });
    // The call holds a pointer to the local body, null for a GET, and references to other locals,
    // so it must not be kept beyond this method.
    const ChatActionCall call{h, *chats, id, body ? &*body : nullptr, q, rest};
    auto manager = as_request_failure([&] { return s.terminal_manager(); });
    // The check handed to the terminal holds the manager weakly, so it cannot keep it alive. Once
    // the manager is gone or the provider is switched off, the check answers false.
    std::weak_ptr<clients::DesktopSessions> weak = targets_->sessions;
    serve_terminal_at(call, *manager, binding->root(), [weak, provider] {
      const auto live = weak.lock();
      return live && live->enabled(provider);
    });
    return;
  }
  const ChatActionCall call{h, *chats, id, nullptr, q, rest};
  as_request_failure([&] { binding->run([&] { serve_workspace_at(call, binding->root()); }); });
}

void DesktopSessionRoutes::accounts(Handler& h, clients::DesktopSessions& s, const std::string& provider) const {
  if (h.request().method() == "POST") {
    const Json body = h.read_json();
    const Json action = body.value("action", Json());
    // A missing action reads as null, differs from both names and is refused here like an unknown
    // one.
    if (action != "details" && action != "switch") throw Refusal(kAccountsOnComputer);
    if (action == "switch") {
      // A switch may carry only these three keys. {"action":"switch","id":"a"} passes; a missing
      // id reads as null, is not a string and is refused, while syncLocalCli may be left out but
      // must otherwise be a boolean.
      for (const auto& [key, value] : body.items()) {
        if (key != "action" && key != "id" && key != "syncLocalCli") throw InvalidInput(kBadSwitch);
      }
      if (!body.value("id", Json()).is_string() ||
          (body.contains("syncLocalCli") && !body["syncLocalCli"].is_boolean())) {
        throw InvalidInput(kBadSwitch);
      }
      if (passwordless_) throw Refusal(kSwitchPasswordless);
    }
  }
  // Reached by a GET and by requests that passed the checks above; a switched-off provider is
  // reported ahead of the answer that no account data is available.
  as_request_failure([&] { s.require_enabled(provider); });
  throw InvalidInput(kNoAccounts);
}

void DesktopSessionRoutes::projects(Handler& h, clients::DesktopSessions& s, const std::string& provider,
                                    std::string_view op) const {
  if (h.request().method() != "POST") {
    h.output(405, Json{{"error", kBrowseByPicker}});
    return;
  }
  as_request_failure([&] { s.require_enabled(provider); });
  const Json body = h.read_json();
  // Each operation needs its full set of keys and no others, which guarantees that the lookups
  // below find them. Their types are left to the manager. The last case is "register", as serve
  // lets only three names through.
  const bool shape = op == "browse"   ? exact_keys(body, {"name", "hidden", "identity", "environment", "path"})
                     : op == "trust"  ? exact_keys(body, {"projectKey", "confirmed"})
                                      : exact_keys(body, {"environment", "path", "createDirectory"});
  if (!shape) throw InvalidInput(kBadProjectRequest);
  h.output(200, as_request_failure([&]() -> Json {
    if (op == "browse") {
      return s.project_directories(provider, body["environment"], body["path"], body["hidden"], body["name"],
                                   body["identity"]);
    }
    if (op == "trust") return s.project_trust(provider, body["projectKey"], body["confirmed"]);
    return Json{{"project", s.register_project(provider, body["environment"], body["path"], body["createDirectory"])}};
  }));
}

void DesktopSessionRoutes::ignore(Handler& h, clients::DesktopSessions& s, const std::string& provider) const {
  const Json body = h.read_json();
  // Only sessionId is checked for its type; the id goes to the manager as it came.
  if (!exact_keys(body, {"sessionId", "id"}) || !body["sessionId"].is_string()) throw InvalidInput(kBadIgnore);
  h.output(200, as_request_failure([&] {
             return s.ignore(provider, body["sessionId"].get<std::string>(), body["id"]);
           }));
}

// Must run before the operation reaches the manager. It does nothing on a gateway with a password,
// and there costs no extra manager call.
void DesktopSessionRoutes::refuse_bypass(clients::DesktopSessions& s, const std::string& provider,
                                         const std::string& op, const std::optional<std::string>& sid,
                                         const Json& body) const {
  if (!passwordless_) return;
  // A passwordless gateway never lets the phone run an agent without permission checks: not by
  // switching into full access, nor by resuming a chat that was left in it.
  if ((op == "access" || op == "settings") &&
      (body.value("mode", Json()) == kBypass || body.value("permissionMode", Json()) == kBypass)) {
    throw Refusal(kBypassPasswordless);
  }
  if (op == "resume") {
    // The mode here is taken from the chat's own detail, not from the request body, which is why
    // resuming costs an additional manager call.
    const Json detail = as_request_failure([&] { return s.call(provider, "detail", sid, Json::object()); });
    const Json session = detail.is_object() ? detail.value("session", Json::object()) : Json::object();
    if (session.is_object() && session.value("permissionMode", Json()) == kBypass) throw Refusal(kBypassPasswordless);
  }
}

void DesktopSessionRoutes::generic(Handler& h, clients::DesktopSessions& s, const std::string& provider,
                                   const std::string& op, const QueryParams& q) const {
  const bool post = h.request().method() == "POST";
  // A POST forwards its own JSON; a GET starts from an empty object that is filled from selected
  // query parameters below.
  Json body = post ? h.read_json() : Json::object();
  as_request_failure([&] { s.require_enabled(provider); });
  std::optional<std::string> sid;
  if (post) {
    if (!body.is_object()) throw InvalidInput(kNoSuchRoute);
    // The chat id travels as a separate argument, so it is taken out of the body. A value that is
    // not a string is removed too and leaves no chat id.
    if (body.contains("sessionId")) {
      if (body["sessionId"].is_string()) sid = body["sessionId"].get<std::string>();
      body.erase("sessionId");
    }
    // The gateway fills in resolved images and files itself after looking up the attachments.
    // Accepting these keys from the phone would let a request skip that lookup.
    for (const char* key : {"resolvedImages", "resolvedFiles", "resolvedReferences"}) {
      if (body.contains(key)) throw InvalidInput(kGatewayOnly);
    }
  } else {
    sid = q.value("sessionId");
    if (op == "catalog") {
      body["section"] = q.value_or("section", "all");
      // Only the exact text "true" asks for a refresh; "1" or a missing parameter gives false.
      body["refresh"] = q.value("refresh") == "true";
    } else if (op == "account") {
      body["refresh"] = q.value("refresh") == "true";
    } else if (op == "detail") {
      // Without the parameter 40 entries are requested; 0 is raised to 1 and 500 is lowered to
      // 100.
      body["historyLimit"] = std::clamp<std::int64_t>(q.integer("historyLimit", 40), 1, 100);
      if (const auto before = q.value("historyBefore")) {
        if (before->size() > kMaxCursor) throw InvalidInput(kCursorTooLong);
        body["historyBefore"] = *before;
      }
    }
  }
  // Placed ahead of the attachment work and the manager call, so a refused request changes nothing
  // through either.
  if (post) refuse_bypass(s, provider, op, sid, body);
  if (post && op == "send" && body.contains("attachments")) {
    as_request_failure([&] {
      const Json detail = s.call(provider, "detail", sid, Json::object());
      const Json session = detail.is_object() ? detail.value("session", Json::object()) : Json::object();
      // True only for a claude chat whose detail names the "cli" backend; the resolver is told, as
      // it may have to prepare the attachments differently.
      const bool cli = provider == "claude" && session.is_object() && session.value("backend", Json()) == "cli";
      // The upload references must be resolved before the key is erased. Afterwards resolvedImages
      // is set even when empty, but resolvedFiles only when there are files.
      auto resolved = s.uploads().resolve(provider, sid.value_or(""), body["attachments"], cli);
      body.erase("attachments");
      body["resolvedImages"] = std::move(resolved.images);
      if (!resolved.files.empty()) body["resolvedFiles"] = std::move(resolved.files);
    });
  }
  if (!post && op == "list") {
    // No companion inbox exists yet, so there is no notification checkpoint to add.
    h.output(200, as_request_failure([&] { return s.list_with_activity(provider); }));
    return;
  }
  h.output(200, as_request_failure([&] { return s.call(provider, op, sid, std::move(body)); }));
}

}  // namespace

void add_desktop_session_routes(RouteTable& routes, std::shared_ptr<DesktopSessionTargets> targets, bool passwordless) {
  // One immutable object is shared by the three handlers, which keep it alive as long as they are
  // registered. It holds nothing belonging to a single request.
  auto r = std::make_shared<const DesktopSessionRoutes>(std::move(targets), passwordless);
  routes.add("*", PathMatcher::prefix(std::string(kPrefix)), [r](Handler& h) { return r->serve(h); });
  // The terminal paths are also exact routes of the terminal feature (its answer for a gateway
  // without a manager); registered earlier, these are tried first.
  for (const char* provider : {"claude", "deepseek"}) {
    routes.add("*", PathMatcher::exact(std::string(kPrefix) + provider + "/terminal"),
               [r](Handler& h) { return r->serve(h); });
  }
}

// The callbacks below keep a reference to startup, so it must outlive them. The returned targets
// are the same object the routes use, still without a manager at this point.
std::shared_ptr<DesktopSessionTargets> add_desktop_sessions(GatewayStartup& startup, MakeIntegrationAdapters make_adapters) {
  auto targets = std::make_shared<DesktopSessionTargets>();
  startup.attach([&startup, targets](GatewayServer& server) {
    // Whether the gateway is passwordless is settled here, once, when the server is attached;
    // without a login object it counts as not passwordless.
    add_desktop_session_routes(server.routes(), targets, startup.login && startup.login->passwordless());
    // Weak, so that the gateway state does not keep the targets alive. While there is no manager,
    // the enabled clients are just "codex".
    std::weak_ptr<DesktopSessionTargets> weak = targets;
    server.shared_state()->set_enabled_clients([weak]() -> Json {
      const auto live = weak.lock();
      if (!live || !live->sessions) return Json::array({"codex"});
      return live->sessions->navigation_clients();
    });
  });
  startup.add_step(
      "Desktop sessions",
      [&startup, targets, make_adapters = std::move(make_adapters)] {
        clients::DesktopSessionsOptions options;
        options.data_dir = startup.data_dir();
        if (make_adapters) options.adapters = make_adapters(startup.data_dir() / "desktop-sessions");
        options.gateway_running = true;
        // Set ahead of sessions because serve lets requests through once sessions is there. If
        // building the manager throws, sessions stays null and requests are answered as
        // unavailable.
        targets->chats = startup.chats;
        targets->sessions = std::make_shared<clients::DesktopSessions>(std::move(options));
      },
      [targets] {
        // The manager is closed but the pointer stays, so a request still running keeps a valid
        // object. It is null if the start step never got that far.
        if (targets->sessions) targets->sessions->close();
      });
  return targets;
}

}  // namespace pelorin::api
