// The actions of one chat, below /api/sessions/CHAT: what each feature registers (an action name
// and a method, with its handler) and the rules by which the chat dispatcher matches a request
// against them. The actions of features this gateway does not have yet are listed once, in
// chat_actions.cpp, as reserved: such a request is passed on to the pipeline's not-found answer,
// and a feature that registers one of those names simply takes it over.
// Threading: actions are registered during start-up, before the gateway serves; from then on the
// table is only read, by any number of connection threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace pelorin::app {
class Vantry;
}

namespace pelorin::api {

class Handler;
class QueryParams;

// What an action's handler receives. The host is selected and its integration enabled already.
struct ChatActionCall {
  Handler& h;
  app::Vantry& service;  // the selected host's chat service
  const std::string& chat_id;
  // The JSON object body the dispatcher read: null for GET and for actions that read their own.
  const Json* body;
  const QueryParams& query;
  // The path segments after the action's own (only for actions registered with `subpaths`).
  const std::vector<std::string_view>& rest;
};

// Answers the request; failures propagate to the pipeline's failure mapping.
using ChatAction = std::function<void(const ChatActionCall&)>;

struct ChatActionOptions {
  // POST: the action reads (or refuses) its body itself instead of the dispatcher reading the
  // JSON body first.
  bool reads_own_body = false;
  // Requests for this action name (any method) are traced under it.
  bool traced = false;
  // The action also answers the paths below it (/api/sessions/CHAT/ACTION/...).
  bool subpaths = false;
};

// The chat itself (/api/sessions/CHAT, no action segment) is registered under this name.
inline constexpr std::string_view kChatItself = "";

class ChatActionTable {
 public:
  struct Registered {
    std::string method;  // "GET", "POST" or "*"
    ChatAction handler;
    ChatActionOptions options;
  };

  // How the dispatcher treats one request.
  struct Plan {
    // The request is not this table's: the pipeline's not-found answer follows (after reading
    // the body when `read_body` is set).
    bool pass = false;
    // Read the JSON body before anything else is checked (a malformed body is answered first).
    bool read_body = false;
    // Trace the request under `name`.
    bool trace = false;
    std::string_view name;
    // The handler; null (and not `pass`) for an action nobody registered: "接口不存在".
    const Registered* action = nullptr;
  };

  ChatActionTable() = default;
  ChatActionTable(const ChatActionTable&) = delete;
  ChatActionTable& operator=(const ChatActionTable&) = delete;

  // Registers `handler` for `action` (kChatItself for the chat itself) and `method` ("GET",
  // "POST" or "*" for both). A later registration of the same name and method replaces the
  // earlier one.
  void add(std::string method, std::string action, ChatAction handler, ChatActionOptions options = {});

  // The plan for `method` and the path segments after the chat id. Only "GET" is a read: every
  // other method that reaches the routes is a write.
  Plan plan(std::string_view method, const std::vector<std::string_view>& segments) const;

 private:
  struct Entry {
    bool traced = false;
    std::vector<Registered> methods;
    const Registered* find(std::string_view method) const;
  };
  std::map<std::string, Entry, std::less<>> actions_;
};

}  // namespace pelorin::api
