// The chat actions that change a chat through the submission ledger: message management (GET and
// POST), send, stop, history, respond and queue. Each handler validates the action's shape, calls
// the service and writes the answer; the chat dispatcher has selected and enabled the host.
// Stateless; thread-safe as the service is.
#pragma once

namespace pelorin::api {

class ChatActionTable;

// Registers the actions: POST send (traced), stop, history, respond and queue, each with the JSON
// body the dispatcher reads first; GET and POST message-management (traced; the POST reads its
// own body).
void add_submission_actions(ChatActionTable& actions);

}  // namespace pelorin::api
