/*
 * Registers HTTP handlers that check a request's shape, pick the service of the host concerned and
 * send its result as JSON. A route handler parses the query and body, refuses what does not fit by
 * throwing, then calls the service from for_host(); creating a chat and trusting a directory first
 * derive that host from the project key. The chat actions skip the host choice, because their call
 * already carries the service and chat id. Handlers share one constant copy of the options and
 * keep no state between requests.
 */
#include "api/start_work_routes.hpp"

#include <set>
#include <string>

#include "api/chat_actions.hpp"
#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "api/route_table.hpp"
#include "app/service/service.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace pelorin::api {

namespace {

constexpr const char* kDirectoriesPasswordless = "浏览和新建目录需要启用网关密码保护";

// An absent key becomes a null value, so optional fields reach the service as null and it decides
// what their absence means.
Json value_of(const Json& body, const char* key) {
  const auto found = body.find(key);
  return found == body.end() ? Json() : *found;
}

// The body's keys are exactly `required` plus any of `optional`.
bool exact_keys(const Json& body, const std::set<std::string>& required, const std::set<std::string>& optional = {}) {
  // Checked first because the key lookups below are meant for objects; an array or a plain string
  // is refused here.
  if (!body.is_object()) return false;
  for (const auto& key : required) {
    if (!body.contains(key)) return false;
  }
  for (const auto& [key, value] : body.items()) {
    if (required.count(key) == 0 && optional.count(key) == 0) return false;
  }
  return true;
}

// A query without "entry" counts as desktop, so only an explicit other value is refused.
void require_desktop_entry(const QueryParams& q, const char* message) {
  if (q.value_or("entry", "desktop") != "desktop") throw InvalidInput(message);
}

}  // namespace

void add_start_work_routes(RouteTable& routes, StartWorkRoutesOptions options) {
  // Each handler captures this pointer, which keeps the options alive after this function has
  // returned.
  auto o = std::make_shared<const StartWorkRoutesOptions>(std::move(options));

  routes.add("POST", PathMatcher::exact("/api/sessions"), [o](Handler& h) {
    const QueryParams q(h.request().query());
    const Json body = h.read_json();
    require_desktop_entry(q, "此 Codex 入口暂不能新建聊天");
    const Json key = value_of(body, "project");
    auto service = o->service->for_host(o->service->project_host(key));
    h.output(200, service->create_chat(key, value_of(body, "title"), value_of(body, "id"), value_of(body, "kind")));
    return true;
  });

  routes.add("GET", PathMatcher::exact("/api/projects"), [o](Handler& h) {
    const QueryParams q(h.request().query());
    require_desktop_entry(q, "项目环境请求无效");
    auto service = o->service;
    // Without a host parameter the request stays with the service from the options.
    if (auto host = q.value("host")) service = o->service->for_host(*host);
    h.output(200, Json{{"projects", service->projects()}, {"environments", service->project_environments()}});
    return true;
  });

  routes.add("POST", PathMatcher::exact("/api/projects"), [o](Handler& h) {
    const Json body = h.read_json();
    if (!exact_keys(body, {"host", "path", "createDirectory"}, {"kind"})) throw InvalidInput("项目目录请求无效");
    // Only creating a directory is refused without a password; registering an existing one goes
    // on. The key check above has already made sure that createDirectory is present.
    if (o->passwordless && body["createDirectory"] == true) throw Refusal(kDirectoriesPasswordless);
    const Json host = body["host"];
    // A host that is not a string is passed on as an empty name, so get() is called on strings
    // only.
    auto service = o->service->for_host(host.is_string() ? host.get<std::string>() : "");
    h.output(200, Json{{"project", service->register_project(body["path"], body["createDirectory"],
                                                             value_of(body, "kind"))}});
    return true;
  });

  // Registered for every method so that a method other than POST gets this 405 with its
  // explanation. The trust route below does the same.
  routes.add("*", PathMatcher::exact("/api/projects/browse"), [o](Handler& h) {
    if (h.request().method() != "POST") {
      h.output(405, Json{{"error", "请通过目录选择器浏览"}});
      return true;
    }
    // Refused before the body is read, since browsing has no form that is allowed without a
    // password.
    if (o->passwordless) throw Refusal(kDirectoriesPasswordless);
    const Json body = h.read_json();
    if (!exact_keys(body, {"host", "name", "hidden", "identity", "path"})) throw InvalidInput("目录浏览请求无效");
    const Json host = body["host"];
    auto service = o->service->for_host(host.is_string() ? host.get<std::string>() : "");
    h.output(200, service->project_directories(body["path"], body["hidden"], body["name"], body["identity"]));
    return true;
  });

  routes.add("*", PathMatcher::exact("/api/projects/trust"), [o](Handler& h) {
    if (h.request().method() != "POST") {
      h.output(405, Json{{"error", "请通过项目确认操作信任"}});
      return true;
    }
    const QueryParams q(h.request().query());
    const Json body = h.read_json();
    require_desktop_entry(q, "目录信任请求无效");
    // Must come before body["key"] and body["confirmed"] are read: it proves both exist. The
    // optional confirmation goes through value_of() and may be null.
    if (!exact_keys(body, {"key", "confirmed"}, {"confirmation"})) throw InvalidInput("目录信任请求无效");
    auto service = o->service->for_host(o->service->project_host(body["key"]));
    h.output(200, service->project_trust(body["key"], body["confirmed"], value_of(body, "confirmation")));
    return true;
  });
}

void add_start_work_actions(ChatActionTable& actions) {
  actions.add("POST", "message-action", [](const ChatActionCall& c) {
    c.h.output(200, c.service.message_action(c.chat_id, *c.body));
  }, {.traced = true});
  actions.add("POST", "pin", [](const ChatActionCall& c) {
    const Json& body = *c.body;
    // Two exact shapes are accepted: pinned alone, or pinned with both clientId and revision. A
    // body with pinned and revision but no clientId matches neither and is refused.
    if (!exact_keys(body, {"pinned"}) && !exact_keys(body, {"pinned", "clientId", "revision"})) {
      throw InvalidInput("聊天置顶设置无效");
    }
    c.h.output(200, c.service.pin(c.chat_id, body["pinned"], value_of(body, "clientId"), value_of(body, "revision")));
  });
  actions.add("GET", "organization", [](const ChatActionCall& c) {
    // Reading passes null where the POST form passes its body; both go through the same service
    // method.
    c.h.output(200, c.service.organization(c.chat_id, nullptr));
  });
  actions.add("POST", "organization", [](const ChatActionCall& c) {
    c.h.output(200, c.service.organization(c.chat_id, *c.body));
  }, {.traced = true});
  actions.add("POST", "rename", [](const ChatActionCall& c) {
    // Missing fields are not refused here; they arrive at the service as null.
    c.h.output(200, c.service.rename(c.chat_id, value_of(*c.body, "title"), value_of(*c.body, "id")));
  }, {.traced = true});
}

}  // namespace pelorin::api
