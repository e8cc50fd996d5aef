/*
 * Checks how a thread's saved history is rebuilt from its rollout file, or taken from a stored
 * projection when that projection matches the file. The tests describe a Codex home as JSON, let
 * the `CodexHome` fixture write it to disk, and then inspect what `SessionStore::history` returns
 * or throws; the long-file test calls the tail reader and the line parser directly instead. A
 * thread row names its rollout by path, so the row and the `rollouts` entry of a spec must agree
 * on that path unless a case breaks the link on purpose.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "codex_home_fixture.hpp"
#include "features/sessions/rollout_history.hpp"
#include "features/sessions/session_store.hpp"

namespace pelorin::sessions {
namespace {

using namespace testing;

// Builds a complete unarchived desktop thread row. `update` replaces whole values key by key, so a
// null in `extra` overwrites the default or adds a null column value rather than removing the key.
Json row_for(int n, const std::string& rollout, const Json& extra = Json::object()) {
  Json row = {{"id", tid(n)},        {"title", "chat"},   {"cwd", "/w"},       {"updated_at", 100},
              {"archived", 0},       {"originator", "Codex Desktop"}, {"source", "vscode"},
              {"model_provider", "openai"}, {"rollout", rollout}};
  row.update(extra);
  return row;
}

// Flattens exactly one level: each part is an array of records, and their order becomes the line
// order of the rollout.
Json concat(std::initializer_list<Json> parts) {
  Json all = Json::array();
  for (const auto& part : parts) {
    for (const auto& record : part) all.push_back(record);
  }
  return all;
}

// Needs a state that has a `turns` array, because `operator[]` on a const Json must not be given a
// missing key. Order is kept, so comparisons also check that turns run oldest first.
std::vector<std::string> turn_ids(const Json& state) {
  std::vector<std::string> ids;
  for (const auto& turn : state["turns"]) ids.push_back(turn["turnId"].get<std::string>());
  return ids;
}

TEST(SavedHistory, TurnLimitedReadsMarkHistoryIncompleteOnlyWhenOlderTurnsExist) {
  const std::string big(100000, 'x');  // pushes the first turn into an earlier 64 KiB block
  struct Case {
    const char* name;
    Json records;
    std::optional<int> limit;
    std::vector<std::string> turns;
    bool complete;
  };
  // With a limit, `complete` depends on what precedes the oldest returned turn. Ten turns with
  // limit 2 leave t0 to t7 behind, so it is false; a session header alone does not count as older
  // content, but a user line before t0 does. Without a limit that same line comes back as a turn
  // called `history`.
  const Case cases[] = {
      {"ten turns, limit 2", turns_records(10), 2, {"t8", "t9"}, false},
      {"one turn, limit 2", turns_records(1), 2, {"t0"}, true},
      {"header then exactly the limit", concat({Json::array({session_meta(tid(1))}), turns_records(3)}), 3,
       {"t0", "t1", "t2"}, true},
      {"limit reached in an earlier block", concat({simple_turn("t0", big, "a"), simple_turn("t1", "q", big)}), 2,
       {"t0", "t1"}, true},
      {"older items before the first turn", concat({Json::array({user_line("early")}), turns_records(2)}), 2,
       {"t0", "t1"}, false},
      {"no limit keeps the pre-turn items", concat({Json::array({user_line("early")}), turns_records(2)}), std::nullopt,
       {"history", "t0", "t1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case keeps one case's rollout from being read by the next.
    CodexHome home;
    home.build({{"states", {{{"threads", {row_for(1, "sessions/r.jsonl")}}}}},
                {"rollouts", {{{"path", "sessions/r.jsonl"}, {"records", c.records}}}}});
    const Json state = SessionStore(home.path()).history(tid(1), c.limit);
    EXPECT_EQ(turn_ids(state), c.turns);
    EXPECT_EQ(state["turnsPagination"]["hasLoadedOldest"], c.complete);
    EXPECT_EQ(state["threadRuntimeStatus"]["type"], "notLoaded");
    EXPECT_EQ(state["requests"], Json::array());
  }
}

TEST(SavedHistory, LongRolloutTailReadStaysNearTheEnd) {
  CodexHome home;
  home.build(Json::object());
  // 50000 / 10 gives 5000 turns numbered from 0, so a limit of 2 must return turn-4998 and
  // turn-4999.
  home.long_rollout("sessions/long.jsonl", 50000, 10);
  const auto path = home / "sessions/long.jsonl";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto size = std::filesystem::file_size(path);
  const RolloutTail tail = read_rollout_tail(fd, size, 2);
  ::close(fd);
  EXPECT_FALSE(tail.complete);
  // The bound is a fixed number of blocks, independent of file size, so a reader that scans the
  // file from its start fails here.
  EXPECT_LE(tail.bytes_read, 2 * kRolloutBlockBytes);
  // The descriptor is already closed, so parsing has to work from the returned lines alone.
  const Json parsed = parse_rollout_lines(tail.lines, tid(1));
  ASSERT_EQ(parsed["turns"].size(), 2u);
  EXPECT_EQ(parsed["turns"][0]["turnId"], "turn-4998");
  EXPECT_EQ(parsed["turns"][0]["status"], "completed");
  EXPECT_EQ(parsed["turns"][1]["status"], "inProgress");  // the file ends mid-turn
}

TEST(SavedHistory, RolloutRecordFormsBecomeHistoryItems) {
  const std::string thread = tid(1);
  const std::string receipt = "6f1f3c1e-8a7e-4f55-9d53-1a2b3c4d5e6f";
  // Turn t1 nests its model settings under `collaboration_mode`, while t2 gives them directly;
  // both forms must be understood. The two completed `UserMessage` records add no items: the first
  // only supplies a client id for the open turn t1, and the second names a turn that is not open.
  // The trailing bare string must not disturb the result.
  Json records = Json::array({
      session_meta(thread),
      task_started("t1"),
      Json::parse(R"({"type":"turn_context","payload":{"collaboration_mode":{"settings":{"model":"m-collab","reasoning_effort":"high"}}}})"),
      user_line("hello"),
      item_completed(thread, "t1", {{"type", "UserMessage"}, {"id", "u1"}, {"client_id", receipt}}),
      item_completed(thread, "other-turn", {{"type", "UserMessage"}, {"client_id", "7f1f3c1e-8a7e-4f55-9d53-1a2b3c4d5e6f"}}),
      function_call_line("call-1"),
      function_output_line("call-1"),
      item_completed(thread, "t1", {{"type", "ImageView"}, {"path", "/tmp/a.png"}}),
      item_completed(thread, "t1",
                     {{"type", "FileChange"}, {"id", "fc1"}, {"changes", {{"src/a.txt", {{"type", "add"}, {"content", "x\ny\n"}}}}}}),
      Json::parse(R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":1234},"model_context_window":200000}}})"),
      Json::parse(R"({"type":"response_item","payload":{"type":"agent_message","text":"done"}})"),
      task_complete("t1"),
      task_started("t2"),
      Json::parse(R"({"type":"turn_context","payload":{"model":"m-2","effort":"low"}})"),
      turn_aborted("t2"),
      "not json at all",
  });
  CodexHome home;
  home.build({{"states", {{{"threads", {row_for(1, "sessions/r.jsonl", {{"model", nullptr}})}}}}},
              {"rollouts", {{{"path", "sessions/r.jsonl"}, {"records", records}}}}});
  const Json state = SessionStore(home.path()).history(thread);
  ASSERT_EQ(state["turns"].size(), 2u);
  const Json& t1 = state["turns"][0];
  EXPECT_EQ(t1["status"], "completed");
  EXPECT_EQ(t1["params"], (Json{{"model", "m-collab"}, {"effort", "high"}}));
  std::vector<std::string> types, ids;
  for (const auto& item : t1["items"]) {
    types.push_back(item["type"]);
    // An id may be a string or a number; `dump` turns the number 3 into "3", so both kinds compare
    // as text.
    ids.push_back(item["id"].is_string() ? item["id"].get<std::string>() : item["id"].dump());
  }
  EXPECT_EQ(types, (std::vector<std::string>{"userMessage", "function_call", "function_call_output", "ImageView",
                                             "fileChange", "agentMessage"}));
  // Items without an id of their own take their position in the turn: the user message is 0, the
  // image 3 and the agent message 5. A call and its output share the call id.
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "call-1", "call-1", "3", "fc1", "5"}));
  EXPECT_EQ(t1["items"][4]["status"], "completed");
  // The added content "x\ny\n" is two lines, hence `added` 2; the final newline yields no third,
  // empty line.
  EXPECT_EQ(t1["_nativeFileChanges"],
            (Json::array({{{"path", "src/a.txt"}, {"added", 2}, {"removed", 0}, {"diff", "+x\n+y"}}})));
  EXPECT_EQ(t1["_nativeFileChangesBasis"], "recorded");
  EXPECT_EQ(state["turns"][1]["status"], "interrupted");
  // Only the client id recorded for t1 is kept; the one tied to `other-turn` is dropped.
  EXPECT_EQ(state["persistedUserMessageIds"], Json::array({receipt}));
  EXPECT_EQ(state["latestTokenUsageInfo"], (Json{{"last", {{"totalTokens", 1234}}}, {"modelContextWindow", 200000}}));
  EXPECT_EQ(state["latestModel"], "m-2");  // the row has none: newest turn model
  EXPECT_EQ(state["latestReasoningEffort"], "low");
  EXPECT_EQ(state["tokenUsageFromHistory"], true);
  // The key is set when the projection served the read, so its absence shows that the rollout
  // itself was parsed.
  EXPECT_FALSE(state.contains("historyReadSource"));
}

TEST(SavedHistory, CachedHistoryFollowsTheFileAndTheRow) {
  CodexHome home;
  home.build({{"states", {{{"threads", {row_for(1, "sessions/r.jsonl")}}}}},
              {"rollouts", {{{"path", "sessions/r.jsonl"}, {"records", turns_records(2)}}}}});
  SessionStore store(home.path());
  Json first = store.history(tid(1), 5);
  first["turns"].clear();  // callers own their copies
  EXPECT_EQ(store.history(tid(1), 5)["turns"].size(), 2u);
  // The temporary stream closes at the end of this statement, so the new line is on disk before
  // the next read. The limit of 5 exceeds the three turns, so t9 must appear beside the old ones.
  std::ofstream(home / "sessions/r.jsonl", std::ios::app) << task_started("t9").dump() << "\n";
  EXPECT_EQ(turn_ids(store.history(tid(1), 5)), (std::vector<std::string>{"t0", "t1", "t9"}));
}

// `offset_delta` shifts the file position the projection claims to cover: 0 matches the rollout,
// and -1 or 1 puts it one byte behind or ahead.
Json projection_spec(int offset_delta, const Json& items) {
  return {{"threads",
           {{{"thread_id", tid(1)},
             {"rollout", "sessions/r.jsonl"},
             {"offset_delta", offset_delta},
             {"turns",
              {{{"turn_id", "p1"}, {"status", "completed"}, {"started_at", 111}, {"first_user_item_id", "i1"}},
               {{"turn_id", "p2"}, {"status", "inProgress"}, {"error_json", {{"message", "boom"}}}}}},
             {"items", items}}}}};
}

Json projection_items() {
  return Json::array({{{"turn_id", "p1"}, {"item", {{"type", "userMessage"}, {"id", "i1"}}}},
                      {{"turn_id", "p1"}, {"item", {{"type", "agentMessage"}, {"id", "i2"}, {"text", "a"}}}},
                      {{"turn_id", "p2"}, {"item", {{"type", "function_call"}, {"call_id", "c"}}}},
                      {{"turn_id", "p2"}, {"item", {{"type", "function_call_output"}, {"call_id", "c"}}}}});
}

TEST(SavedHistory, ProjectionIsUsedOnlyWhenCurrentAndConsistent) {
  struct Case {
    const char* name;
    int offset_delta;
    int item_limit;
    bool used;
  };
  // Turn names reveal the source: p1 and p2 exist only in the projection, t0 only in the rollout.
  // An item limit of 3 keeps i2, the call and its output; a limit of 1 keeps just the output,
  // whose call is missing, so the rollout is read instead.
  const Case cases[] = {
      {"current", 0, 3, true},
      {"one byte behind", -1, 3, false},
      {"one byte ahead", 1, 3, false},
      {"window cuts a call from its output", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodexHome home;
    home.build({{"states", {{{"threads", {row_for(1, "sessions/r.jsonl")}}}}},
                {"rollouts", {{{"path", "sessions/r.jsonl"}, {"records", turns_records(1)}}}},
                {"projection", projection_spec(c.offset_delta, projection_items())}});
    const Json state = SessionStore(home.path()).history(tid(1), 2, c.item_limit);
    EXPECT_EQ(state.value("historyReadSource", "") == "native-index", c.used);
    if (!c.used) {
      EXPECT_EQ(turn_ids(state), std::vector<std::string>{"t0"});
      continue;
    }
    EXPECT_EQ(turn_ids(state), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_FALSE(state["turnsPagination"]["hasLoadedOldest"].get<bool>());
    const Json& p1 = state["turns"][0];
    EXPECT_EQ(p1["items"].size(), 1u);  // the oldest item fell outside the window
    EXPECT_FALSE(p1["_itemsComplete"].get<bool>());
    EXPECT_EQ(p1["turnStartedAtMs"], 111);
    // This comes from the turn's own record, so it is known although item i1 itself was cut off.
    EXPECT_EQ(p1["_firstUserItemId"], "i1");
    EXPECT_TRUE(state["turns"][1]["_itemsComplete"].get<bool>());
    EXPECT_EQ(state["turns"][1]["error"], (Json{{"message", "boom"}}));
  }
}

TEST(SavedHistory, RolloutPathsMustStayInsideTheHome) {
  CodexHome home;
  home.build(Json::object());
  const auto outside = home.outside() / "elsewhere.jsonl";
  {
    std::ofstream out(outside);
    for (const auto& r : turns_records(1)) out << r.dump() << "\n";
  }
  Json spec = Json::object();
  spec["rollouts"] = Json::array({Json{{"path", "archived_sessions/real.jsonl"}, {"records", turns_records(1)}}});
  spec["symlinks"] = Json::array(
      {Json{{"path", "sessions/out.jsonl"}, {"target", outside.string()}},
       Json{{"path", "sessions/in.jsonl"}, {"target", (home / "archived_sessions/real.jsonl").string()}}});
  // Row 1 reaches an outside file through a symlink and row 4 through a relative path; both are
  // refused. Row 2 is also a symlink, but its target lies in the home, so the resolved location
  // decides, not the presence of a link. Row 3 names a file that does not exist.
  spec["states"] = Json::array({Json{
      {"threads", Json::array({row_for(1, "sessions/out.jsonl"), row_for(2, "sessions/in.jsonl"),
                               row_for(3, "sessions/gone.jsonl"), row_for(4, "../elsewhere.jsonl")})}}});
  home.build(spec);
  SessionStore store(home.path());
  for (const int n : {1, 4}) {
    try {
      store.history(tid(n), 2);
      FAIL() << n;
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), kRolloutOutsideMessage);
    }
    EXPECT_EQ(store.discovery_diagnostics(tid(n))["target"]["reason"], "rollout_outside_home");
  }
  EXPECT_EQ(turn_ids(store.history(tid(2), 2)), std::vector<std::string>{"t0"});
  EXPECT_EQ(store.discovery_diagnostics(tid(2))["target"]["read"], "ready");
  EXPECT_EQ(store.discovery_diagnostics(tid(3))["target"]["reason"], "rollout_missing");
  // A missing file is reported as unavailable storage, unlike a path that leaves the home, which
  // is invalid input.
  EXPECT_THROW(store.history(tid(3), 2), StoreUnavailable);
}

}  // namespace
}  // namespace pelorin::sessions
