/*
 * Registers the POST and GET handlers of the `archive` chat action. POST checks which keys the
 * JSON body holds and leaves their values to the service; GET passes on only the chat id. Both
 * answer 200 with what the service returns.
 */
#include "api/archive_routes.hpp"

#include "api/chat_actions.hpp"
#include "api/handler.hpp"
#include "app/service/service.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace pelorin::api {

namespace {

// The body holds `archived` and `id`, and at most `disconnect` besides.
bool archive_body(const Json& body) {
  if (!body.is_object() || !body.contains("archived") || !body.contains("id")) return false;
  for (const auto& [key, value] : body.items()) {
    if (key != "archived" && key != "id" && key != "disconnect") return false;
  }
  return true;
}

}  // namespace

void add_archive_actions(ChatActionTable& actions) {
  actions.add("POST", "archive", [](const ChatActionCall& c) {
    const Json& body = *c.body;
    if (!archive_body(body)) throw InvalidInput(app::archive_messages::kBadSetting);
    const auto disconnect = body.find("disconnect");
    // archive_body has proved both keys present, which operator[] on a const Json needs. An absent
    // `disconnect` is passed on as null.
    c.h.output(200, c.service.archive(c.chat_id, body["archived"], body["id"],
                                      disconnect == body.end() ? Json() : *disconnect));
  }, {.traced = true});
  actions.add("GET", "archive", [](const ChatActionCall& c) { c.h.output(200, c.service.archive_state(c.chat_id)); });
}

}  // namespace pelorin::api
