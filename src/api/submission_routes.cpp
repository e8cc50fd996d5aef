/*
 * Maps chat actions onto service calls, turning query values or JSON fields into arguments and
 * answering 200 with what the service returns. Most fields are passed on unchecked, with a default
 * where one is absent, so judging them is left to the service. Nothing is kept between calls.
 */
#include "api/submission_routes.hpp"

#include "api/chat_actions.hpp"
#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "app/service/service.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace pelorin::api {

namespace {

constexpr const char* kResponseNotObject = "请求回应格式不正确";

// The body's value under `key`, or `fallback` when absent.
Json body_value(const Json& body, const char* key, Json fallback = Json()) {
  const auto found = body.find(key);
  return found == body.end() ? std::move(fallback) : *found;
}

}  // namespace

void add_submission_actions(ChatActionTable& actions) {
  actions.add("GET", "message-management", [](const ChatActionCall& c) {
    Json ids = Json::array();
    // Repeated id parameters are gathered into one array; with none the service receives an empty
    // array.
    for (auto& id : c.query.values("id")) ids.push_back(std::move(id));
    c.h.output(200, c.service.message_management(c.chat_id, ids));
  }, {.traced = true});
  actions.add("POST", "message-management", [](const ChatActionCall& c) {
    // This action is registered with reads_own_body, so it reads the request through the handler
    // instead of using c.body.
    const Json request = c.h.read_json();
    c.h.output(200, c.service.manage_messages(c.chat_id, request));
  }, {.reads_own_body = true, .traced = true});
  actions.add("POST", "send", [](const ChatActionCall& c) {
    const Json& body = *c.body;
    app::SendOptions options;
    // Absent fields get a default of the type shown: mode becomes "send" and skills an empty
    // array, while those without a fallback become null.
    options.mode = body_value(body, "mode", "send");
    options.skills = body_value(body, "skills", Json::array());
    options.work_mode = body_value(body, "workMode");
    options.attachments = body_value(body, "attachments");
    options.references = body_value(body, "references");
    options.ui_locale = body_value(body, "uiLocale");
    c.h.output(200, c.service.send(c.chat_id, body_value(body, "text"), body_value(body, "id", ""), options));
  }, {.traced = true});
  actions.add("POST", "stop", [](const ChatActionCall& c) { c.h.output(200, c.service.interrupt(c.chat_id)); });
  actions.add("POST", "history", [](const ChatActionCall& c) { c.h.output(200, c.service.full_history(c.chat_id)); });
  actions.add("POST", "respond", [](const ChatActionCall& c) {
    const Json response = body_value(*c.body, "response");
    // A missing response is null and so fails this check too; the service is called only with an
    // object.
    if (!response.is_object()) throw InvalidInput(kResponseNotObject);
    c.h.output(200, c.service.respond(c.chat_id, body_value(*c.body, "requestId"), response));
  });
  actions.add("POST", "queue", [](const ChatActionCall& c) {
    // Cancels a queued item by id; a body without one passes an empty string.
    c.h.output(200, c.service.cancel_queued(c.chat_id, body_value(*c.body, "id", "")));
  });
  actions.add("POST", "queue-release", [](const ChatActionCall& c) { c.h.output(200, c.service.release_queue(c.chat_id)); });
}

}  // namespace pelorin::api
