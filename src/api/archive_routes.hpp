// The chat action that archives or unarchives a chat with its sub-agents (POST
// /api/sessions/CHAT/archive), and the read of where its archive requests stand (GET): the
// requests whose outcome the chat's flags do not prove yet, which the phone shows as such.
// Thread-safe: the handlers only call the host's service.
#pragma once

namespace pelorin::api {

class ChatActionTable;

void add_archive_actions(ChatActionTable& actions);

}  // namespace pelorin::api
