/*
 * Maps the goal subpaths onto service calls and writes each result as a 200 answer. The operation
 * is chosen by the single path part after "goal", and the body's fields pass through unvalidated,
 * leaving their checks to the service.
 */
#include "api/goal_routes.hpp"

#include "api/chat_actions.hpp"
#include "api/handler.hpp"
#include "app/service/service.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace pelorin::api {

namespace {

// The fallback covers an absent key only; a key present with null yields that null.
Json body_value(const Json& body, const char* key, Json fallback = Json()) {
  const auto found = body.find(key);
  return found == body.end() ? std::move(fallback) : *found;
}

}  // namespace

void add_goal_actions(ChatActionTable& actions) {
  actions.add("POST", "goal", [](const ChatActionCall& c) {
    const Json& body = *c.body;
    // Exactly one part counts: "goal/cancel" selects cancel, while "goal" or "goal/cancel/x"
    // leaves the operation empty and ends in the 404.
    const std::string_view operation = c.rest.size() == 1 ? c.rest.front() : std::string_view();
    if (operation == "cancel") {
      // A missing id becomes an empty string here, whereas edit and status pass null.
      c.h.output(200, c.service.cancel_goal(c.chat_id, body_value(body, "id", ""), body_value(body, "expected")));
    } else if (operation == "edit") {
      c.h.output(200, c.service.edit_goal(c.chat_id, body_value(body, "objective"), body_value(body, "id"),
                                          body_value(body, "expected")));
    } else if (operation == "status") {
      c.h.output(200, c.service.set_goal_status(c.chat_id, body_value(body, "status"), body_value(body, "id"),
                                                body_value(body, "uiLocale"), body_value(body, "expected")));
    } else {
      c.h.output(404, Json{{"error", "页面不存在"}});
    }
  }, {.traced = true, .subpaths = true});
  // Goals are changed only by POST; reading one is part of the chat's view.
  actions.add("GET", "goal", [](const ChatActionCall& c) { c.h.output(404, Json{{"error", "页面不存在"}}); }, {.subpaths = true});
}

}  // namespace pelorin::api
