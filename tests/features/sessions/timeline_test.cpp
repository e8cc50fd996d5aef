/*
 * Feeds hand-built chat views to Timeline and checks what comes back: numbered rows, pages, change
 * lists and slices of long text. The builders nest, messages inside a turn and turns inside a
 * view, and update() takes the view under a rising sequence number. Later reads are tied to
 * earlier ones by the epoch, which survives appends, edits and prepends but not a removal, and by
 * the sequence last seen. A test therefore saves an epoch or cursor, updates, and then reads with
 * the old value.
 */
#include "features/sessions/timeline.hpp"

#include <gtest/gtest.h>

#include "core/failure.hpp"

namespace pelorin::sessions {
namespace {

// The kind follows from the role: user and assistant have their own, and any other role, such as
// the activity used below, becomes commandExecution. Fields in extra are merged last, so they can
// replace a default as well as add a key.
Json message(const std::string& id, const std::string& role, const std::string& text, const Json& extra = Json::object()) {
  Json m = {{"id", id}, {"kind", role == "user" ? "userMessage" : (role == "assistant" ? "agentMessage" : "commandExecution")},
            {"status", "completed"}, {"role", role}, {"text", text}};
  m.update(extra);
  return m;
}

Json turn(const std::string& id, Json messages, const Json& extra = Json::object()) {
  Json t = {{"id", id}, {"status", "completed"}, {"actionable", true}, {"messages", std::move(messages)},
            {"model", "m"}, {"effort", "low"}, {"fileChanges", Json::array()}};
  t.update(extra);
  return t;
}

Json view(std::int64_t sequence, Json turns, const Json& extra = Json::object()) {
  Json v = {{"id", "chat"}, {"sequence", sequence}, {"turns", std::move(turns)}};
  v.update(extra);
  return v;
}

std::vector<std::int64_t> orders(const Json& rows) {
  std::vector<std::int64_t> out;
  for (const auto& row : rows) out.push_back(row["order"].get<std::int64_t>());
  return out;
}

TEST(Timeline, AppendsAndPrependsKeepTheEpoch) {
  Timeline timeline;
  const Json t1 = turn("t1", {message("u1", "user", "hi"), message("a1", "assistant", "yo")});
  timeline.update(view(1, {t1}), std::nullopt);
  const std::string epoch = timeline.epoch();
  const Json first = timeline.page();
  EXPECT_EQ(orders(first["rows"]), (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(first["rows"][0]["editable"].get<bool>());
  EXPECT_TRUE(first["rows"][1]["forkable"].get<bool>());
  EXPECT_EQ(first["rows"][1]["model"], "m");

  // Append: same epoch, old orders kept, the new row gets the next one; changes name only it.
  const Json t2 = turn("t2", {message("u2", "user", "more")});
  timeline.update(view(2, {t1, t2}), std::nullopt);
  EXPECT_EQ(timeline.epoch(), epoch);
  EXPECT_EQ(orders(timeline.rows()), (std::vector<std::int64_t>{0, 1, 2}));
  // Asks for what came after sequence 1. View 2 added one row to the two known ones, so one row
  // comes back, and an incremental answer carries no reset key at all.
  const Json changed = timeline.changes(1, epoch);
  ASSERT_EQ(changed["rows"].size(), 1u);
  EXPECT_EQ(changed["rows"][0]["text"], "more");
  EXPECT_FALSE(changed.contains("reset"));

  // Editing a row's text keeps the epoch and reports that row.
  Json edited = t2;
  edited["messages"][0]["text"] = "more!";
  timeline.update(view(3, {t1, edited}), std::nullopt);
  EXPECT_EQ(timeline.epoch(), epoch);
  EXPECT_EQ(timeline.changes(2, epoch)["rows"].size(), 1u);

  // Prepend older rows: same epoch, smaller orders in front.
  const Json t0 = turn("t0", {message("u0", "user", "old")});
  timeline.update(view(4, {t0, t1, edited}), std::nullopt);
  EXPECT_EQ(timeline.epoch(), epoch);
  // The prepended row counts down from the lowest order, 0 to -1, so rows a reader already holds
  // keep their numbers.
  EXPECT_EQ(orders(timeline.rows()), (std::vector<std::int64_t>{-1, 0, 1, 2}));
  EXPECT_EQ(timeline.meta()["latestUserTurnId"], "t2");
  EXPECT_FALSE(timeline.meta().contains("turns"));
}

TEST(Timeline, RemovalStartsANewEpochAndStaleReadsReset) {
  Timeline timeline;
  const Json full = turn("t1", {message("u1", "user", "a"), message("x", "activity", "ls"), message("a1", "assistant", "b")});
  timeline.update(view(1, {full}), std::nullopt);
  const std::string old_epoch = timeline.epoch();
  // This cursor names the reply a1, which outlives the removal below. The refusals that follow
  // therefore come from the new epoch and not from a deleted row.
  const std::string old_cursor = timeline.cursor(timeline.rows()[2]["key"].get<std::string>());
  Json removed = full;
  removed["messages"].erase(1);
  timeline.update(view(2, {removed}), std::nullopt);
  EXPECT_NE(timeline.epoch(), old_epoch);
  EXPECT_EQ(orders(timeline.rows()), (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(timeline.changes(1, old_epoch)["reset"].get<bool>());
  EXPECT_TRUE(timeline.page(20, old_cursor)["reset"].get<bool>());
  EXPECT_THROW(timeline.detail(old_cursor), InvalidInput);
  // A sequence older than the sixteen recorded ones resets too.
  for (int s = 3; s < 3 + 16; ++s) timeline.update(view(s, {removed}), std::nullopt);
  // The sixteen updates used sequences 3 to 18, which pushed out 2. Sequence 3 is now the oldest
  // that still gets a change list, so these two checks sit on both sides of the boundary.
  EXPECT_TRUE(timeline.changes(2, timeline.epoch())["reset"].get<bool>());
  EXPECT_FALSE(timeline.changes(3, timeline.epoch()).contains("reset"));
}

TEST(Timeline, PagesRespectByteAndRowCaps) {
  Timeline timeline;
  Json messages = Json::array();
  messages.push_back(message("huge", "assistant", std::string(kPageBytes, 'h')));  // a preview still fits
  for (int i = 0; i < 30; ++i) messages.push_back(message("m" + std::to_string(i), "assistant", std::string(7000, 'x')));
  timeline.update(view(1, {turn("t", messages)}), std::nullopt);
  const Json page = timeline.page(100);
  std::size_t bytes = 0;
  for (const auto& row : page["rows"]) bytes += row.dump().size();
  EXPECT_LE(bytes, kPageBytes);
  EXPECT_LT(page["rows"].size(), 31u);
  EXPECT_TRUE(page["hasMore"].get<bool>());
  const Json older = timeline.page(100, page["before"].get<std::string>());
  // Pages go from new to old while the rows inside a page ascend. The last row of the older page
  // must sit one order below the first row of the newer one, without a gap or an overlap.
  EXPECT_EQ(older["rows"].back()["order"].get<std::int64_t>() + 1, page["rows"][0]["order"].get<std::int64_t>());

  // One row larger than a page on its own still comes back, alone.
  Timeline single;
  // A message gets 20 paths of 4,096 characters, 81,920 in total, plus a title of 120,000 and a
  // text of 8,000. The assertion further down confirms that the stored row still exceeds a page;
  // otherwise the rest would prove nothing.
  Json attachments = Json::array();
  for (int i = 0; i < 20; ++i) attachments.push_back(Json{{"type", "file"}, {"path", std::string(4096, 'p')}});
  Json wide = Json::array();
  for (int i = 0; i < 3; ++i) {
    wide.push_back(message("w" + std::to_string(i), "assistant", std::string(8000, 'w'), {{"attachments", attachments}}));
  }
  for (int i = 0; i < 3; ++i) wide[i]["title"] = std::string(120000, 't');
  single.update(view(1, {turn("t", wide)}), std::nullopt);
  ASSERT_GT(single.rows()[2].dump().size(), kPageBytes);
  const Json alone = single.page(20);
  EXPECT_EQ(alone["rows"].size(), 1u);
  EXPECT_TRUE(alone["hasMore"].get<bool>());
}

TEST(Timeline, RowTextsPreviewsAndDetailSlices) {
  Timeline timeline;
  const std::string exact(kTextPreview, 'e');
  const std::string over = std::string(kTextPreview, 'o') + "字";
  const std::string long_text(40000, 'l');
  const Json t = turn("t", {message("u", "user", "go", {{"requestId", "goal-1"}}), message("a", "assistant", exact),
                            message("b", "assistant", over), message("c", "activity", "cmd", {{"output", long_text}})},
                      {{"fileChanges", {{{"path", "x"}, {"added", 2}, {"removed", 1}}}}, {"error", {{"message", "失败"}}}});
  // The user message carries the request id listed here, so it is hidden and latestUserTurnId has
  // no turn to name. Messages a, b and c, the file changes and the error make the five rows.
  timeline.update(view(1, {t}, {{"goalActivationIds", {"goal-1"}}}), std::nullopt);
  const Json& rows = timeline.rows();
  ASSERT_EQ(rows.size(), 5u);  // the goal activation message has no row
  EXPECT_TRUE(timeline.meta()["latestUserTurnId"].is_null());
  EXPECT_FALSE(rows[0]["truncated"].get<bool>());
  EXPECT_TRUE(rows[1]["truncated"].get<bool>());
  EXPECT_EQ(rows[1]["text"].get<std::string>().size(), kTextPreview);
  EXPECT_TRUE(rows[2]["truncated"].get<bool>());
  // The command and its output are joined by a blank line and cut as one text: 3 + 2 + 175 = 180.
  EXPECT_EQ(rows[2]["text"], "cmd\n\n" + std::string(175, 'l'));  // 180 characters for activity rows
  EXPECT_EQ(rows[3]["role"], "fileChanges");
  EXPECT_EQ(rows[3]["text"], "");
  EXPECT_FALSE(rows[3]["truncated"].get<bool>());
  EXPECT_EQ(rows[3]["fileSummary"], (Json{{"count", 1}, {"added", 2}, {"removed", 1}, {"basis", "recorded"},
                                          {"files", {{{"path", "x"}, {"added", 2}, {"removed", 1}}}}}));
  EXPECT_EQ(rows[4]["role"], "error");
  EXPECT_EQ(rows[4]["key"].get<std::string>().substr(25), "error");

  const std::string cursor = timeline.cursor(rows[2]["key"].get<std::string>());
  const std::string version = rows[2]["version"];
  const Json first = timeline.detail(cursor);
  EXPECT_EQ(first["text"].get<std::string>().size(), kDetailChars);
  EXPECT_EQ(first["next"], kDetailChars);
  const Json second = timeline.detail(cursor, kDetailChars, version);
  EXPECT_EQ(second["offset"], kDetailChars);
  // A version that does not match sends the reader back to offset 0, so slices of two different
  // texts are not joined.
  const Json stale = timeline.detail(cursor, kDetailChars, "old-version");
  EXPECT_EQ(stale["offset"], 0);
  // The full text has 5 + 40,000 = 40,005 characters. Offset 40,000 leaves five, so there is no
  // next slice.
  const Json last = timeline.detail(cursor, 40000, version);
  EXPECT_TRUE(last["next"].is_null());
  // Offsets count characters, not bytes.
  const Json tail = timeline.detail(timeline.cursor(rows[1]["key"].get<std::string>()), kTextPreview, rows[1]["version"].get<std::string>());
  EXPECT_EQ(tail["text"], "字");
}

TEST(Timeline, WindowKeepsItsFirstRowAsRowsArrive) {
  Timeline timeline;
  Json messages = Json::array();
  for (int i = 0; i < 5; ++i) messages.push_back(message("m" + std::to_string(i), "assistant", "x"));
  timeline.update(view(1, {turn("t", messages)}), 3);
  EXPECT_EQ(timeline.rows().size(), 3u);
  EXPECT_TRUE(timeline.window_more());
  EXPECT_EQ(timeline.window_anchor(), (Json::array({"t", "m2", "agentMessage", 0})));
  messages.push_back(message("m5", "assistant", "y"));
  const std::string epoch = timeline.epoch();
  // The limit is still 3, yet m2 stays and the window becomes m2 to m5. Dropping m2 would be a
  // removal, and a removal starts a new epoch.
  timeline.update(view(2, {turn("t", messages)}), 3);
  EXPECT_EQ(timeline.rows().size(), 4u);  // grew instead of dropping m2
  EXPECT_EQ(timeline.epoch(), epoch);

  // The raw state's item limit grows to keep the anchor inside the window.
  Json raw = {{"turns", {{{"turnId", "t"}, {"items", Json::array()}}}}};
  for (int i = 0; i < 8; ++i) raw["turns"][0]["items"].push_back(Json{{"type", "agentMessage"}, {"id", "m" + std::to_string(i)}});
  // The anchor m2 is the third of m0 to m7, so 8 - 2 = 6 items are needed to reach back to it. An
  // anchor that is not found leaves the limit at 3.
  EXPECT_EQ(anchored_item_limit(raw, timeline.source_anchor(), 3), 6);
  EXPECT_EQ(anchored_item_limit(raw, Json::array({"t", "gone", "agentMessage", 0}), 3), 3);
}

}  // namespace
}  // namespace pelorin::sessions
