// The chat actions that change a chat through the submission ledger: message management (GET and
// POST), send, stop, history, respond and queue. The chat route dispatcher hands each such action
// here after host selection and the enable check; this file validates the action's shape, calls
// the service and writes the answer. Stateless; thread-safe as the service is.
#pragma once

#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace pelorin::app {
class Vantry;
}

namespace pelorin::api {

class Handler;

// Serves `action` for chat `thread_id` on `service` and returns true, or returns false (nothing
// written) when `action` is not one of this file's actions for `method`. For a POST, `body` is the
// JSON object body the dispatcher has already read — except for "message-management", which reads
// its own (`body` is null then, as it is for every GET).
bool submission_action(Handler& h, app::Vantry& service, const std::string& thread_id, std::string_view method,
                       std::string_view action, const Json* body);

}  // namespace pelorin::api
