/*
 * Checks how raw thread state is turned into the chat record shown to users. State passes through
 * turn ordering and the item limit, then item by item into display messages, while pending
 * requests, permission mode and context usage are derived from the same state separately. A last
 * group covers the native history helpers that count patch lines, merge file changes and collect
 * submission ids. Inputs are inline JSON and the tests share no state. Display strings, including
 * the Chinese ones, are compared exactly, so changing a label means changing it here.
 */
#include "features/sessions/chat_normalization.hpp"

#include <gtest/gtest.h>

#include "features/sessions/native_history.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pelorin::sessions {
namespace {

// Parsing text keeps arrays and objects distinct, where nested initializer lists can turn a list
// of string-led pairs into an object.
Json J(const char* text) { return Json::parse(text); }

// Keeps message order, so comparisons check sequence as well as membership. An id that is not a
// string is dumped as JSON text instead of failing the conversion.
std::vector<std::string> message_ids(const Json& turn) {
  std::vector<std::string> ids;
  for (const auto& m : turn["messages"]) ids.push_back(m["id"].is_string() ? m["id"].get<std::string>() : m["id"].dump());
  return ids;
}

TEST(ChatNormalization, CanonicalTurnHistoryNamesEachTurnOnce) {
  // The islands list the keys a, b, a, zz. The second "a" is a repeat and "zz" has no entity, so
  // two turns remain, in order of first appearance.
  const Json state = J(R"({"turnHistory": {"kind": "canonical", "history": {
      "entitiesByKey": {"a": {"turnId": "a"}, "b": {"turnId": "b"}},
      "islands": [{"entries": [{"value": "a"}, {"value": "b"}]}, {"entries": [{"value": "a"}, {"value": "zz"}]}],
      "isComplete": false}}})");
  const Json turns = ordered_turns(state);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1]["turnId"], "b");
  // Completeness comes from the history's own isComplete flag.
  EXPECT_FALSE(normalize_state(state)["historyComplete"].get<bool>());
}

TEST(ChatNormalization, ItemLimitCutsOlderItemsAndCarriesToolCalls) {
  // Turn two has four raw items, but its call and output share call_id "c1" and become one
  // message.
  const Json state = J(R"({"id": "t", "turns": [
      {"turnId": "one", "status": "completed", "items": [{"type": "userMessage", "id": "u0", "content": "hi"},
                                                          {"type": "agentMessage", "id": "a0", "text": "yo"}]},
      {"turnId": "two", "status": "completed", "items": [
          {"type": "userMessage", "id": "u1", "content": "go"},
          {"type": "function_call", "call_id": "c1", "name": "shell", "arguments": "ls"},
          {"type": "function_call_output", "call_id": "c1", "output": "file.txt"},
          {"type": "fileChange", "id": "f1", "changes": [{"path": "x", "diff": "+a"}]}]}]})");
  // A limit of 2 keeps the last two raw items, the output of c1 and f1. Turn one falls away
  // entirely, which leaves one turn and sets historyWindowMore.
  const Json chat = normalize_state(state, {.connected = false, .item_limit = 2});
  EXPECT_TRUE(chat["historyWindowMore"].get<bool>());
  EXPECT_FALSE(chat["connected"].get<bool>());
  ASSERT_EQ(chat["turns"].size(), 1u);
  const Json& turn = chat["turns"][0];
  EXPECT_EQ(message_ids(turn), (std::vector<std::string>{"c1", "f1"}));
  // The call itself was cut but its output was kept. Name and arguments are therefore carried over
  // from the older item, so the output does not appear without its command, and _historyCarry
  // marks the message as such.
  const Json& call = turn["messages"][0];
  EXPECT_EQ(call["kind"], "storedToolEvent");
  EXPECT_EQ(call["title"], "shell");
  EXPECT_EQ(call["text"], "ls");
  EXPECT_EQ(call["output"], "file.txt");
  EXPECT_TRUE(call["_historyCarry"].get<bool>());
  EXPECT_EQ(call["_timelineOrdinal"], 0);
  // The item that opened the turn, u1, lies outside the window, so no remaining message may claim
  // to be the first user message.
  EXPECT_FALSE(turn["messages"][1]["_firstUser"].get<bool>());
  // Items were cut from this turn: its file changes are not known to be whole.
  EXPECT_EQ(turn["fileChanges"], Json::array());

  Json precomputed = state;
  // File changes computed beforehand over the whole turn remain valid after a cut. The limit of 3
  // still drops u1, yet the supplied entry is reported.
  precomputed["turns"][1]["_nativeFileChanges"] = J(R"([{"path": "x", "added": 1, "removed": 0, "diff": "+a"}])");
  EXPECT_EQ(normalize_state(precomputed, {.item_limit = 3})["turns"][0]["fileChanges"].size(), 1u);
  // Without a limit every item stays, the first user item opens the turn.
  const Json whole = normalize_state(state);
  EXPECT_FALSE(whole["historyWindowMore"].get<bool>());
  // Four raw items give three messages, since the output is folded into its call.
  EXPECT_EQ(message_ids(whole["turns"][1]), (std::vector<std::string>{"u1", "c1", "f1"}));
  // With nothing cut, file changes can be derived from the items themselves.
  EXPECT_EQ(whole["turns"][1]["fileChanges"][0]["path"], "x");
}

TEST(ChatNormalization, UserTextWrappersAndAttachments) {
  // One user text, the part that should be displayed, and the file attachments read out of its
  // wrapper.
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
    Json attachments;
  };
  // The pasted form names a file by the last part of its path, also with backslashes, so label "a"
  // becomes "report.pdf"; the mentioned form keeps the label. An entry marked as an image is left
  // out of the files. Leading blank lines and CRLF endings are accepted. A wrapper needs its
  // header at the start and a request heading, otherwise the text is shown unchanged.
  const Case cases[] = {
      {"pasted files named by their last component",
       "\n# Files pasted by the user:\n\n## a: C:\\tmp\\report.pdf\n\n## shot: /tmp/s.png\nImage attachment: true\n\n## My request:\nPlease read",
       "Please read", J(R"([{"type": "file", "name": "report.pdf", "path": "C:\\tmp\\report.pdf"}])")},
      {"mentioned files keep their labels",
       "# Files mentioned by the user:\r\n## Notes: /w/notes.md\r\n## My request:\r\nsummarise\r\n",
       "summarise", J(R"([{"type": "file", "name": "Notes", "path": "/w/notes.md"}])")},
      {"text before the header is no wrapper", "see\n# Files mentioned by the user:\n## a: /x\n## My request:\nq",
       "see\n# Files mentioned by the user:\n## a: /x\n## My request:\nq", Json::array()},
      {"no request heading", "# Files mentioned by the user:\n## a: /x\n", "# Files mentioned by the user:\n## a: /x\n",
       Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json message = normalize_item({{"type", "userMessage"}, {"id", "u"}, {"content", c.text}});
    EXPECT_EQ(message["text"], c.shown);
    // A message without attachments may omit the key, so absence is compared as an empty array.
    EXPECT_EQ(message.value("attachments", Json::array()), c.attachments);
  }
  // The gateway's own wrapper reads back as the user's text and files.
  const std::string prompt = attachment_prompt(
      "do it", J(R"([{"name": "a.txt", "path": "/w/a.txt"}, {"name": "i.png", "path": "/w/i.png", "isImage": true}])"));
  EXPECT_EQ(user_display_text(prompt), "do it");
  // The image passed in with the text file is missing here, because this function returns just the
  // ordinary files.
  EXPECT_EQ(desktop_file_attachments(prompt), J(R"([{"type": "file", "name": "a.txt", "path": "/w/a.txt"}])"));
  // With nothing but images there is no file to list, so the text stays unwrapped.
  EXPECT_EQ(attachment_prompt("plain", J(R"([{"name": "i.png", "path": "/i.png", "isImage": true}])")), "plain");
}

TEST(ChatNormalization, ItemKindsBecomeDisplayMessages) {
  // Expected fields are a subset: keys a row does not list are not checked.
  struct Case {
    Json item;
    Json expected;  // fields that must match
  };
  // Text parts are joined by newlines even when an image stands between them. A file URI on
  // localhost is decoded to a local path, "%20" becoming a space, while one naming another host is
  // kept as written. Tool arguments and results are printed with two-space indentation and
  // unescaped non-ASCII text. An item without a type still yields a message of kind "unknown".
  // Question replies show each question over its answer, with a blank line between pairs.
  const Case cases[] = {
      {J(R"({"type": "userMessage", "id": "u", "clientId": "c-1", "content": [{"type": "input_text", "text": "a"},
            {"type": "text", "text": "b"}, {"type": "localImage", "path": "/p.png"}, {"type": "inputText", "text": "c"}]})"),
       J(R"({"role": "user", "text": "a\nb\nc", "requestId": "c-1", "attachments": [{"type": "localImage", "path": "/p.png"}]})")},
      {J(R"({"type": "agentMessage", "id": "m", "text": "hi", "phase": "final_answer"})"),
       J(R"({"role": "assistant", "text": "hi", "phase": "final_answer"})")},
      {J(R"({"type": "imageView", "id": "i", "path": "file://localhost/C:/img%20s/a.png"})"),
       J(R"({"role": "activity", "title": "图片预览", "text": "", "phase": "commentary",
             "attachments": [{"type": "localImage", "path": "C:/img s/a.png", "name": "a.png"}]})")},
      {J(R"({"type": "imageView", "id": "i", "path": "file://server/a.png"})"),
       J(R"({"attachments": [{"type": "localImage", "path": "file://server/a.png", "name": "a.png"}]})")},
      {J(R"({"type": "reasoning", "id": "r", "summary": ["one", "two"]})"), J(R"({"title": "思考摘要", "text": "one\ntwo"})")},
      {J(R"({"type": "commandExecution", "id": "x", "command": "ls", "aggregatedOutput": "a", "exitCode": 0})"),
       J(R"({"title": "执行命令", "text": "ls", "output": "a", "exitCode": 0})")},
      {J(R"({"type": "mcpToolCall", "id": "t", "server": "fs", "tool": "read", "arguments": {"p": "文"}, "result": {"ok": 1}})"),
       J(R"({"title": "fs · read", "text": "{\n  \"p\": \"文\"\n}", "output": "{\n  \"ok\": 1\n}"})")},
      {J(R"({"type": "error", "id": "e"})"), J(R"({"role": "error", "text": "执行失败"})")},
      {J(R"({"type": "planImplementation", "id": "p", "planContent": "plan"})"),
       J(R"({"role": "assistant", "title": "计划", "text": "plan"})")},
      {J(R"({"id": "z"})"), J(R"({"kind": "unknown", "role": "activity", "title": "unknown"})")},
      {J(R"({"type": "userMessage", "id": "q", "content": "<send_user_message_question_reply>[{\"questionItemId\": \"k\", \"question\": \"Q?\", \"answer\": \"A\"}, {\"question\": \"R?\", \"answer\": \"B\"}]</send_user_message_question_reply>"})"),
       J(R"({"role": "user", "text": "Q?\nA\n\nR?\nB"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.dump());
    const Json message = normalize_item(c.item);
    // A missing key reads as null, so it fails against the expected value and the key is printed.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(message.value(key, Json()), value) << key;
  }
}

TEST(ChatNormalization, RequestsAreWhitelistedAndAnsweredQuestionsDrop) {
  // Message m1 asks two questions, numbered 0 and 1. The reply in turn t2 names m1 and index 1, so
  // "Other" is answered and "Pick" stays open. The requests refer to items fc and ce by itemId.
  const Json state = J(R"({"turns": [
      {"turnId": "t1", "status": "completed", "items": [
          {"type": "agentMessage", "id": "m1", "questions": [{"title": "Pick", "options": ["a", {"label": "b"}]}, {"title": "Other"}]},
          {"type": "fileChange", "id": "fc", "changes": [{"path": "x"}]},
          {"type": "commandExecution", "id": "ce", "command": "make"}]},
      {"turnId": "t2", "status": "inProgress", "items": [
          {"type": "userMessage", "id": "u", "content": "<send_user_message_question_reply>[{\"questionItemId\": \"[\\\"request_user_input_async\\\",\\\"m1\\\",1]\", \"question\": \"Other\", \"answer\": \"x\"}]</send_user_message_question_reply>"}]}],
    "requests": [
      {"id": 1, "method": "item/commandExecution/requestApproval", "params": {"itemId": "ce", "command": "", "cwd": "/w", "secret": "s"}},
      {"id": 2, "method": "item/fileChange/requestApproval", "params": {"itemId": "fc", "reason": "r"}},
      {"id": 3, "method": "item/permissions/requestApproval", "params": {"_meta": {"k": "openai/userVerification"}}},
      {"id": 4, "method": "something/else", "params": {}},
      {"id": 5, "method": "mcpServer/elicitation/request", "params": {"mode": "form", "message": "ok?",
         "requestedSchema": {"type": "object", "properties": {"n": {"type": "integer", "minimum": 1}}}}},
      {"id": 6, "method": "mcpServer/elicitation/request", "params": {"requestedSchema": {"type": "object", "properties": {"n": {"type": "array"}}}}},
      {"id": 7, "method": "mcpServer/elicitation/request", "params": {"mode": "form", "requestedSchema": {"type": "object"},
         "_meta": {"codex_approval_kind": "mcp_tool_call", "connector_id": "Computer Use!", "tool_params": {"app": "Finder"}, "persist": "always"}}}]})");
  const Json requests = pending_requests(state);
  // Seven requests from the state, plus one built from the open question and placed last.
  ASSERT_EQ(requests.size(), 8u);
  // The request's empty command is filled in from item ce. Keys outside the allowed set, such as
  // "secret", are dropped.
  EXPECT_EQ(requests[0]["params"], J(R"({"command": "make", "cwd": "/w"})"));
  // The request carries no changes of its own; they come from item fc.
  EXPECT_EQ(requests[1]["params"], J(R"({"reason": "r", "changes": [{"path": "x"}]})"));
  // Indexes 2, 3 and 5 are ids 3, 4 and 6: a user verification, an unknown method and a form with
  // an array property. They stay in the list, but their parameters are replaced by a fixed message
  // so that none of the original content is passed on.
  for (const int i : {2, 3, 5}) {
    EXPECT_FALSE(requests[i]["supported"].get<bool>()) << i;
    EXPECT_EQ(requests[i]["params"], (Json{{"message", kUnsupportedRequestMessage}})) << i;
  }
  EXPECT_TRUE(requests[4]["supported"].get<bool>());
  // A single persist value is turned into a one-element list.
  EXPECT_EQ(requests[6]["params"]["computerUse"], J(R"({"app": "Finder", "persistModes": ["always"]})"));
  const Json& async = requests[7];
  // The id joins turn and message, so it can be rebuilt from the state and stays the same between
  // calls.
  EXPECT_EQ(async["id"], "async:t1:m1");
  EXPECT_EQ(async["method"], "vantry/requestUserInputAsync");
  // The remaining question keeps its original index 0 in its id, which is what a reply is matched
  // by. The plain option "a" is brought to the same object form as "b".
  EXPECT_EQ(async["params"]["questions"],
            J(R"([{"id": "[\"request_user_input_async\",\"m1\",0]", "question": "Pick", "options": [{"label": "a"}, {"label": "b"}]}])"));
}

TEST(ChatNormalization, PermissionModeAndContextUsage) {
  struct ModeCase {
    const char* settings;
    const char* mode;
  };
  // A named mode needs the whole combination to fit. Workspace access with "never", or full access
  // with "on-request", matches none and gives "custom", as do empty settings. Access can be given
  // as permissions, an active profile or a sandbox policy. A missing reviewer counts as the user.
  const ModeCase modes[] = {
      {R"({"permissions": ":workspace", "approvalPolicy": "on-request", "approvalsReviewer": "user"})", "ask"},
      {R"({"permissions": ":workspace", "approvalPolicy": "never"})", "custom"},
      {R"({"permissions": ":workspace", "approvalPolicy": "on-request", "approvalsReviewer": "auto_review"})", "auto-review"},
      {R"({"permissions": ":workspace", "approvalPolicy": "on-request", "approvalsReviewer": "guardian_subagent"})", "ask"},
      {R"({"sandboxPolicy": {"type": "dangerFullAccess"}, "approvalPolicy": "never"})", "full-access"},
      {R"({"activePermissionProfile": {"id": ":danger-full-access"}, "approvalPolicy": "on-request"})", "custom"},
      {R"({"sandboxPolicy": {"type": "workspaceWrite"}, "approvalPolicy": "on-request"})", "ask"},
      {R"({})", "custom"},
  };
  for (const auto& c : modes) {
    EXPECT_EQ(permission_mode(Json{{"latestThreadSettings", J(c.settings)}}), c.mode) << c.settings;
  }
  // Later sources win: thread settings over the last turn over current permissions.
  const Json layered = J(R"({"currentPermissions": {"permissions": ":danger-full-access", "approvalPolicy": "never"},
                              "turns": [{"params": {"permissions": ":workspace"}}],
                              "latestThreadSettings": {"approvalPolicy": "on-request"}})");
  // The turn supplies ":workspace" and the thread settings supply "on-request", so neither value
  // of currentPermissions survives. Merging is done key by key, not by taking one source whole.
  EXPECT_EQ(permission_mode(layered), "ask");
  // The same settings gave "ask" in the table; the second argument makes guardian_subagent count
  // as an automatic reviewer.
  EXPECT_EQ(permission_mode(J(R"({"latestThreadSettings": {"permissions": ":workspace", "approvalPolicy": "on-request",
                                   "approvalsReviewer": "guardian_subagent"}})"), true), "auto-review");

  EXPECT_EQ(context_usage(J(R"({"latestTokenUsageInfo": {"last": {"totalTokens": 500}, "modelContextWindow": 1000},
                                 "tokenUsageFromHistory": true})")),
            J(R"({"usedTokens": 500, "contextWindow": 1000, "cached": true})"));
  // A window of 0 is reported as null, meaning unknown, while the used tokens are kept.
  EXPECT_EQ(context_usage(J(R"({"latestTokenUsageInfo": {"last": {"totalTokens": 5}, "modelContextWindow": 0}})")),
            J(R"({"usedTokens": 5, "contextWindow": null, "cached": false})"));
  // A boolean, a negative count and a missing record each give null for the whole result, not a
  // partial one.
  for (const char* bad : {R"({"latestTokenUsageInfo": {"last": {"totalTokens": true}}})",
                          R"({"latestTokenUsageInfo": {"last": {"totalTokens": -1}}})", R"({})"}) {
    EXPECT_TRUE(context_usage(J(bad)).is_null()) << bad;
  }
}

TEST(ChatNormalization, ChatRecordFields) {
  // Leaves out the usual id, title, turn id and items, so each assertion below shows which
  // fallback fills the gap.
  const Json chat = normalize_state(J(R"({"sessionId": "s", "latestThreadSettings": {"effort": "high"},
      "threadGoal": {"objective": "o"}, "turns": [{"params": {"input": [{"type": "text", "text": "opening words"}],
      "serviceTier": "flex", "collaborationMode": {"settings": {"model": "m", "reasoning_effort": "low"}}}, "items": []}],
      "turnsPagination": {"hasLoadedOldest": false}})"));
  EXPECT_EQ(chat["id"], "s");
  EXPECT_EQ(chat["title"], "未命名聊天");
  // The thread's own effort wins at chat level, while the turn below keeps its "low".
  EXPECT_EQ(chat["effort"], "high");
  EXPECT_EQ(chat["status"], "idle");
  // No thread setting names a tier, so the turn's value is used.
  EXPECT_EQ(chat["serviceTier"], "flex");
  EXPECT_EQ(chat["goal"], J(R"({"objective": "o"})"));
  // Here completeness follows the pagination record: the oldest page has not been loaded.
  EXPECT_FALSE(chat["historyComplete"].get<bool>());
  const Json& turn = chat["turns"][0];
  // A turn without an id is named by its position and is not actionable.
  EXPECT_EQ(turn["id"], "0");
  EXPECT_FALSE(turn["actionable"].get<bool>());
  EXPECT_EQ(turn["model"], "m");
  EXPECT_EQ(turn["effort"], "low");
  // With no items at all, the opening message is rebuilt from the turn's input, so the user's
  // words are still shown.
  EXPECT_EQ(turn["messages"][0]["id"], "opening-0");
  EXPECT_EQ(turn["messages"][0]["text"], "opening words");
}

TEST(NativeHistory, PatchCountsAndTurnFileChanges) {
  // Without file headers or hunks, each line starting with plus counts.
  EXPECT_EQ(native_patch_counts("+a\n-b\n+c").added, 2);
  const auto unified = native_patch_counts("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n+++ counted\n");
  // The "+++ b/x" header is not counted, but "+++ counted" lies inside the hunk and is content, so
  // it adds to "+new".
  EXPECT_EQ(unified.added, 2);
  EXPECT_EQ(unified.removed, 1);
  // Three files in one diff: an edit, a deletion and a quoted name with a space.
  const Json turn = {{"diff",
                      "diff --git a/x.txt b/x.txt\n--- a/x.txt\n+++ b/x.txt\n@@ -1 +1 @@\n-a\n+b\n"
                      "diff --git a/gone b/gone\n--- a/gone\n+++ /dev/null\n@@ -1 +0,0 @@\n-z\n"
                      "diff --git \"a/sp ace\" \"b/sp ace\"\n--- \"a/sp ace\"\n+++ \"b/sp ace\"\n@@ -0,0 +1 @@\n+q\n"}};
  const Json changes = native_turn_file_changes(turn);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0]["path"], "x.txt");
  // The new side of a deletion is /dev/null, so the path must come from the old side.
  EXPECT_EQ(changes[1]["path"], "gone");
  EXPECT_EQ(changes[1]["removed"], 1);
  EXPECT_EQ(changes[2]["path"], "sp ace");
  // Failed and duplicate items do not count; changes to one path merge.
  const Json items = J(R"([{"type": "fileChange", "id": "1", "changes": {"p": {"diff": "+a"}}},
                           {"type": "fileChange", "id": "1", "changes": {"p": {"diff": "+b"}}},
                           {"type": "FileChange", "id": "2", "status": "failed", "changes": [{"path": "p", "diff": "+c"}]},
                           {"type": "fileChange", "id": "3", "changes": [{"path": "p", "type": "delete", "content": "x\ny"}]}])");
  // From id 1 just the first item counts, giving "+a"; the failed item is skipped. The deleted
  // content "x\ny" becomes two removed lines, so path p ends with 1 added and 2 removed. Changes
  // may be an object keyed by path or a list.
  EXPECT_EQ(native_file_changes(items), J(R"([{"path": "p", "added": 1, "removed": 2, "diff": "+a\n-x\n-y"}])"));

  // The first two ids differ just in letter case. The items spell the key as client_id and
  // clientId, and "nope" is not a UUID.
  const Json state = J(R"({"id": "t", "persistedUserMessageIds": ["6F1F3C1E-8A7E-4F55-9D53-1A2B3C4D5E6F",
      "6f1f3c1e-8a7e-4f55-9d53-1a2b3c4d5e6f"], "turns": [{"turnId": "x", "items": [
      {"type": "userMessage", "client_id": "7f1f3c1e-8a7e-4f55-9d53-1a2b3c4d5e6f"}, {"type": "userMessage", "clientId": "nope"}]}]})");
  // Ids are lowercased before duplicates are dropped, so two remain: the persisted one, then the
  // one from the items.
  EXPECT_EQ(persisted_submission_ids(state, "t"),
            (std::vector<std::string>{"6f1f3c1e-8a7e-4f55-9d53-1a2b3c4d5e6f", "7f1f3c1e-8a7e-4f55-9d53-1a2b3c4d5e6f"}));
  // The state belongs to thread "t", so asking for another thread must return nothing.
  EXPECT_TRUE(persisted_submission_ids(state, "other").empty());
}

}  // namespace
}  // namespace pelorin::sessions
