// How a request below /api/sessions/CHAT is matched against the chat action table: registered
// actions, reserved actions of features not built yet (and taking one over), unknown actions,
// method mismatches, and which writes have their JSON body read first.
#include "api/chat_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorin::api {
namespace {

enum class Outcome { handler, not_found, pass };

struct Case {
  std::string method;
  std::vector<std::string_view> segments;
  Outcome outcome;
  bool read_body;
  bool trace;
  std::string handler = {};  // the handler's tag for Outcome::handler
};

std::string tag_of(const ChatActionTable::Registered* action) {
  return action ? action->method + ":" + std::to_string(action->options.reads_own_body) : "";
}

TEST(ChatActionTable, MatchesRequestsByTheRules) {
  ChatActionTable table;
  const ChatAction nothing = [](const ChatActionCall&) {};
  table.add("GET", std::string(kChatItself), nothing);
  table.add("GET", "timeline", nothing);
  table.add("POST", "send", nothing, {.traced = true});
  table.add("GET", "message-management", nothing, {.traced = true});
  table.add("POST", "message-management", nothing, {.reads_own_body = true, .traced = true});
  table.add("*", "subagents", nothing, {.reads_own_body = true});
  table.add("GET", "permissions", nothing);  // a feature taking a reserved read over
  table.add("GET", "files", nothing, {.subpaths = true});

  const Case cases[] = {
      // Registered, by method.
      {"GET", {}, Outcome::handler, false, false, "GET:0"},
      {"GET", {"timeline"}, Outcome::handler, false, false, "GET:0"},
      {"POST", {"send"}, Outcome::handler, true, true, "POST:0"},
      {"POST", {"message-management"}, Outcome::handler, false, true, "POST:1"},
      {"GET", {"message-management"}, Outcome::handler, false, true, "GET:0"},
      {"GET", {"subagents"}, Outcome::handler, false, false, "*:1"},
      {"POST", {"subagents"}, Outcome::handler, false, false, "*:1"},
      // Method mismatch: not found, a write still has its body read, a traced name is traced.
      {"POST", {"timeline"}, Outcome::not_found, true, false},
      {"POST", {}, Outcome::not_found, true, false},
      {"GET", {"send"}, Outcome::not_found, false, true},
      // A lone empty segment is not the chat itself.
      {"GET", {""}, Outcome::not_found, false, false},
      {"POST", {""}, Outcome::not_found, true, false},
      // Unknown.
      {"GET", {"nope"}, Outcome::not_found, false, false},
      {"POST", {"nope"}, Outcome::not_found, true, false},
      // Reserved: passed on, with the body read first only for the writes that will read one.
      {"GET", {"organization"}, Outcome::pass, false, false},
      {"POST", {"organization"}, Outcome::pass, false, false},
      {"POST", {"uploads"}, Outcome::pass, false, false},
      {"GET", {"uploads"}, Outcome::not_found, false, false},
      {"GET", {"catalog"}, Outcome::pass, false, false},
      {"POST", {"catalog"}, Outcome::not_found, true, false},
      {"POST", {"archive"}, Outcome::pass, true, false},
      {"GET", {"archive"}, Outcome::not_found, false, false},
      {"POST", {"terminal"}, Outcome::pass, false, false},
      {"GET", {"workspace"}, Outcome::pass, false, false},
      // Taken over for GET only: the reserved write stays reserved.
      {"GET", {"permissions"}, Outcome::handler, false, false, "GET:0"},
      {"POST", {"permissions"}, Outcome::pass, true, false},
      // Deeper paths: reserved unless the action answers its subpaths.
      {"GET", {"timeline", "x"}, Outcome::pass, false, false},
      {"POST", {"send", "x"}, Outcome::pass, false, false},
      {"GET", {"files", "a", "b"}, Outcome::handler, false, false, "GET:0"},
      {"GET", {"files"}, Outcome::handler, false, false, "GET:0"},
  };
  for (const auto& c : cases) {
    std::string path;
    for (auto s : c.segments) path += "/" + std::string(s);
    SCOPED_TRACE(c.method + " CHAT" + path);
    const auto plan = table.plan(c.method, c.segments);
    const Outcome outcome = plan.pass ? Outcome::pass : plan.action ? Outcome::handler : Outcome::not_found;
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(plan.read_body, c.read_body);
    EXPECT_EQ(plan.trace, c.trace);
    EXPECT_EQ(tag_of(plan.action), c.handler);
    if (c.trace) {
      EXPECT_EQ(plan.name, c.segments.front());
    }
  }
}

}  // namespace
}  // namespace pelorin::api
