// Saved transcripts: rows, translation, history pages and the context reading.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "clients/claude/cli_sessions.hpp"
#include "clients/claude/history_pages.hpp"
#include "clients/claude/transcript_row.hpp"
#include "clients/claude/transcript_translation.hpp"
#include "core/failure.hpp"
#include "fake_claude_harness.hpp"

namespace pelorin::claude {
namespace {

// The name has to be a UUID: read_transcript_row gives no row for a transcript whose file name is
// not one. Tests that need a second chat change only the first digit.
constexpr const char* kSession = "0b6f7a2e-5d1c-4c38-9a51-6f0d2e8b7c11";

// The stream is a temporary, so the file is flushed and closed when the statement ends. A read
// right after append() therefore sees the whole line.
void append(const std::filesystem::path& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

TEST(ClaudeTranscript, RowCarriesTitleModeModelAndId) {
  fakes::FakeClaude fake;
  // The spec leaves out cwd, so the harness fills in its project folder, which the last
  // expectation on this row relies on.
  const auto path = fake.transcript({{"session", kSession}, {"mode", "acceptEdits"}, {"sidechain", true},
                                     {"title", "修复登录页\n第二行"}, {"model", "claude-opus-4-1"}});
  const auto row = read_transcript_row(path, "origin-a");
  ASSERT_TRUE(row);
  // The id depends on both origin and session: the same session read under another origin must be
  // a different chat.
  EXPECT_EQ(row->row["id"], cli_chat_id("origin-a", kSession));
  EXPECT_NE(row->row["id"], cli_chat_id("origin-b", kSession));
  EXPECT_EQ(row->row["title"], "修复登录页");  // first line of the first non-sidechain prompt
  EXPECT_EQ(row->row["permissionMode"], "acceptEdits");
  EXPECT_EQ(row->row["permissionKnown"], true);
  EXPECT_EQ(row->row["model"], "claude-opus-4-1");
  EXPECT_EQ(row->row["cwd"], fake.project().string());

  // A later mode event wins over the prompts' modes; a name that is not a UUID gives no row.
  append(path, R"({"type":"mode","mode":"plan"})");
  EXPECT_EQ(read_transcript_row(path, "origin-a")->row["permissionMode"], "plan");
  // The copy has the content of a transcript that was just read successfully, so only its name can
  // be the reason for the missing row.
  std::filesystem::copy_file(path, path.parent_path() / "notes.jsonl");
  EXPECT_FALSE(read_transcript_row(path.parent_path() / "notes.jsonl", "origin-a"));

  // With no recorded mode the row still says "default", and permissionKnown is what tells this
  // fallback from a mode that was really read.
  const auto unknown = fake.transcript({{"session", "1b6f7a2e-5d1c-4c38-9a51-6f0d2e8b7c11"}, {"mode", nullptr}});
  EXPECT_EQ(read_transcript_row(unknown, "o")->row["permissionKnown"], false);
  EXPECT_EQ(read_transcript_row(unknown, "o")->row["permissionMode"], "default");
}

TEST(ClaudeTranscript, FileBeingWrittenIsSkippedThenListed) {
  fakes::FakeClaude fake;
  // Many turns make the file long, so that an append is likely to land while a read is under way.
  const auto path = fake.transcript({{"session", kSession}, {"turns", 2000}});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) append(path, R"({"type":"system","subtype":"heartbeat"})");
  });
  // An empty result means the reader noticed the file changing. One such result is enough, so the
  // loop ends at the first and gives up after 200 tries.
  bool skipped = false;
  for (int i = 0; i < 200 && !skipped; ++i) skipped = !read_transcript_row(path, "o");
  // The writer runs until the flag is set, so this must come before join(), which would otherwise
  // never return. No ASSERT may return from the test before the join either, because destroying a
  // joinable std::thread ends the program.
  stop = true;
  writer.join();
  EXPECT_TRUE(skipped);

  // The writer has finished, so the same file now holds still and must be listed.
  ClaudeCli cli(fake.uploads(), fake.resolver());
  const Json listing = cli.listing();
  ASSERT_EQ(listing["sessions"].size(), 1u);
  EXPECT_EQ(listing["sessions"][0]["nativeId"], kSession);
  EXPECT_FALSE(listing["sessions"][0].contains("events"));
  EXPECT_EQ(listing["sessions"][0]["connectionState"], "closed");
}

TEST(ClaudeTranscript, TranslationMessagesActivitiesTasksAndTurns) {
  const Json events = Json::parse(R"([
    {"type":"user","uuid":"u1","message":{"role":"user","content":"做一个计划"}},
    {"type":"user","uuid":"meta","isMeta":true,"message":{"role":"user","content":"hidden"}},
    {"type":"assistant","uuid":"a1","message":{"id":"m1","role":"assistant","model":"claude-x","content":[
      {"type":"text","text":"先列任务"},{"type":"text","text":"然后修改"},
      {"type":"tool_use","id":"t1","name":"TodoWrite","input":{"todos":[
        {"content":"读代码","status":"completed"},{"content":"改代码"}]}},
      {"type":"tool_use","id":"t2","name":"Edit","input":{"file_path":"/p/a.txt","old_string":"x\ny","new_string":"z"}},
      {"type":"text","text":"完成"}]}},
    {"type":"user","uuid":"u2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"ok"}]}]}},
    {"type":"result","uuid":"r1","subtype":"success","is_error":false,"num_turns":2},
    {"type":"result","uuid":"r2","subtype":"error_max_turns","is_error":true},
    {"type":"result","uuid":"r3","subtype":"success","is_error":false,"num_turns":0}
  ])");
  const Json messages = translate_transcript(events);
  // One prompt, five messages from a1 and one tool result make seven. The isMeta prompt and the
  // result events add none. The five are the joined first two texts, the task list, the Edit call,
  // its diff and the closing text.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[0]["text"], "做一个计划");
  EXPECT_EQ(messages[1]["id"], "a1:text:0");
  EXPECT_EQ(messages[1]["text"], "先列任务\n然后修改");
  EXPECT_EQ(messages[1]["model"], "claude-x");
  EXPECT_EQ(messages[2]["text"], "✓ 读代码\n◌ 改代码");
  EXPECT_EQ(messages[2]["tasks"][1], Json({{"content", "改代码"}, {"status", "pending"}}));
  // Tool ids use the index of the content block (Edit is block 3), while text ids count runs of
  // adjacent text: blocks 0 and 1 form run 0, and block 4 is run 1.
  EXPECT_EQ(messages[3]["id"], "a1:tool:3");
  EXPECT_EQ(messages[4]["kind"], "code");
  EXPECT_EQ(messages[4]["text"], "-x\n-y\n+z");
  EXPECT_EQ(messages[5]["id"], "a1:text:1");
  EXPECT_EQ(messages[6]["title"], "执行结果");
  EXPECT_EQ(messages[6]["text"], "ok");
  // r3 reports num_turns 0 and gives no turn. r2 has no num_turns at all but still counts, as
  // failed because of is_error.
  EXPECT_EQ(transcript_turns(events),
            Json::parse(R"([{"turnId":"r1","status":"completed"},{"turnId":"r2","status":"failed"}])"));
}

TEST(ClaudeTranscript, ContextReadingFollowsCompactionAndResultWindow) {
  const Json events = Json::parse(R"([
    {"type":"assistant","message":{"model":"m","usage":{"input_tokens":50}}},
    {"type":"system","subtype":"compact_boundary"},
    {"type":"assistant","isSidechain":true,"message":{"model":"m","usage":{"input_tokens":999}}},
    {"type":"assistant","message":{"model":"m","usage":{"input_tokens":100,"cache_creation_input_tokens":20,"cache_read_input_tokens":5}}},
    {"type":"result","modelUsage":{"m":{"contextWindow":200000}}}
  ])");
  // The used tokens are 100 + 20 + 5 = 125, cached input included. The 50 came before the
  // compaction and the 999 belongs to a sidechain, so neither counts. The window is looked up in
  // the result's modelUsage under the same model.
  EXPECT_EQ(context_reading(events)["lastPromptContextUsage"],
            Json::parse(R"({"usedTokens":125,"contextWindow":200000,"measurement":"lastPrompt","model":"m","compacted":true})"));
  EXPECT_EQ(context_reading(Json::array())["contextUsageStatus"], "unavailable");
}

TEST(ClaudeTranscript, HistoryImageFromSavedEvent) {
  fakes::FakeClaude fake;
  const auto path = fake.transcript({{"session", kSession}, {"image", true}});
  ClaudeCli cli(fake.uploads(), fake.resolver());
  const std::string sid = cli.listing()["sessions"][0]["id"];
  const Json detail = cli.call("detail", sid, Json::object());
  Json source;
  for (const auto& message : detail["messages"]) {
    if (message.contains("attachments")) source = message["attachments"][0]["_nativeImage"];
  }
  ASSERT_TRUE(source.is_object());
  // The source goes back exactly as detail delivered it; it names the saved event and the part
  // within it.
  const Json image = cli.call("image", sid, {{"source", source}});
  EXPECT_EQ(image["mediaType"], "image/png");
  EXPECT_FALSE(image["data"].get<std::string>().empty());
  try {
    // Same event, but part 0 holds text, so the lookup finds the event and must still refuse the
    // part.
    cli.call("image", sid, {{"source", {{"event", source["event"]}, {"part", 0}}}});
    FAIL() << "a text block is not an image";
  } catch (const NotFound& missing) {
    EXPECT_EQ(missing.message(), "原生历史中未找到可预览图片");
  }
}

TEST(ClaudeTranscript, HistoryPagesWalkBackAndRefuseStaleCursors) {
  fakes::FakeClaude fake;
  const auto path = fake.transcript({{"session", kSession}, {"turns", 3}});
  ClaudeCli cli(fake.uploads(), fake.resolver());
  const std::string sid = cli.listing()["sessions"][0]["id"];

  // 6 counted events (3 prompts, 3 answers): pages of 4 and 2, together the whole chat.
  const Json first = cli.call("detail", sid, {{"historyLimit", 4}});
  // Pages run from the newest back: the first holds the last four events, and its "before" cursor
  // leads to the two oldest, so the opening prompt heads the second page.
  ASSERT_TRUE(first["history"]["hasMore"].get<bool>());
  const Json second = cli.call("detail", sid, {{"historyLimit", 4}, {"historyBefore", first["history"]["before"]}});
  EXPECT_FALSE(second["history"]["hasMore"].get<bool>());
  EXPECT_EQ(second["messages"][0]["text"], "修复登录页的样式问题");
  EXPECT_EQ(first["messages"].size() + second["messages"].size(), 6u);
  EXPECT_EQ(first["turns"].size() + second["turns"].size(), 3u);

  // The cursor is taken before the append below, which changes the transcript and so makes it
  // stale.
  const std::string stale = first["history"]["before"];
  append(path, R"({"type":"user","uuid":"late","cwd":"/x","message":{"role":"user","content":"再来"}})");
  // Each body must fail with its own text: a cursor from before the change, one that is not valid,
  // and page sizes below and above what is accepted.
  for (const auto& [body, text] : std::vector<std::pair<Json, std::string>>{
           {{{"historyBefore", stale}}, "Claude 历史已变化，请重新加载最近记录"},
           {{{"historyBefore", "bm90LWEtY3Vyc29y"}}, "Claude 历史游标无效"},
           {{{"historyLimit", 0}}, "Claude 历史分页大小无效"},
           {{{"historyLimit", 101}}, "Claude 历史分页大小无效"},
       }) {
    try {
      cli.call("detail", sid, body);
      ADD_FAILURE() << body.dump();
    } catch (const InvalidInput& refused) {
      EXPECT_EQ(refused.message(), text) << body.dump();
    }
  }
  // A cursor of another chat is refused too.
  const auto other = fake.transcript({{"session", "2b6f7a2e-5d1c-4c38-9a51-6f0d2e8b7c11"}});
  // The id is computed instead of taken from listing(), which now holds two chats whose order this
  // test does not assume.
  const std::string other_sid = cli_chat_id(fake.profile().origin, "2b6f7a2e-5d1c-4c38-9a51-6f0d2e8b7c11");
  // A new cursor is needed because the earlier one is stale already; with a current one, only the
  // wrong chat can cause the refusal. A limit of 1 leaves older events, so a cursor exists.
  const Json fresh = cli.call("detail", sid, {{"historyLimit", 1}});
  EXPECT_THROW(cli.call("detail", other_sid, {{"historyBefore", fresh["history"]["before"]}}), InvalidInput);
}

}  // namespace
}  // namespace pelorin::claude
