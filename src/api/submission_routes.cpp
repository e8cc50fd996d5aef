#include "api/submission_routes.hpp"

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

bool submission_action(Handler& h, app::Vantry& service, const std::string& thread_id, std::string_view method,
                       std::string_view action, const Json* body) {
  if (action == "message-management") {
    if (method == "GET") {
      Json ids = Json::array();
      for (auto& id : QueryParams(h.request().query()).values("id")) ids.push_back(std::move(id));
      h.output(200, service.message_management(thread_id, ids));
    } else {
      const Json request = h.read_json();
      h.output(200, service.manage_messages(thread_id, request));
    }
    return true;
  }
  if (method != "POST" || body == nullptr) return false;
  if (action == "send") {
    app::SendOptions options;
    options.mode = body_value(*body, "mode", "send");
    options.skills = body_value(*body, "skills", Json::array());
    options.work_mode = body_value(*body, "workMode");
    options.attachments = body_value(*body, "attachments");
    options.references = body_value(*body, "references");
    options.ui_locale = body_value(*body, "uiLocale");
    h.output(200, service.send(thread_id, body_value(*body, "text"), body_value(*body, "id", ""), options));
    return true;
  }
  if (action == "stop") {
    h.output(200, service.interrupt(thread_id));
    return true;
  }
  if (action == "history") {
    h.output(200, service.full_history(thread_id));
    return true;
  }
  if (action == "respond") {
    const Json response = body_value(*body, "response");
    if (!response.is_object()) throw InvalidInput(kResponseNotObject);
    h.output(200, service.respond(thread_id, body_value(*body, "requestId"), response));
    return true;
  }
  if (action == "queue") {
    h.output(200, service.cancel_queued(thread_id, body_value(*body, "id", "")));
    return true;
  }
  return false;
}

}  // namespace pelorin::api
