// The submission ledger on its own: every status against every event, files written by earlier
// builds kept byte for byte, and commits that fail half-way leaving nothing lost or doubled.
#include "app/service/submission_ledger.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "../../core/test_support.hpp"
#include "core/json_file.hpp"

using namespace pelorin;
using namespace pelorin::app;

namespace {

using Event = SubmissionEvent;
using Change = SubmissionLedger::Change;

constexpr std::array kEvents = {Event::queue,   Event::send,   Event::dispatch, Event::reject, Event::deliver,
                                Event::receipt, Event::ignore, Event::withdraw, Event::edit,   Event::reorder};

// Each row: a stored status ("" for a message not recorded yet, "sending" for a name this build
// does not know), then the status after each event of kEvents in order ("-" when refused).
struct Row {
  const char* from;
  std::array<const char*, kEvents.size()> to;
};
// clang-format off
constexpr Row kTable[] = {
    //             queue     send       dispatch   reject       deliver     receipt     ignore     withdraw     edit      reorder
    {"",          {"queued", "unknown", "-",       "-",         "-",        "-",        "-",       "-",         "-",      "-"}},
    {"queued",    {"-",      "-",       "unknown", "cancelled", "-",        "-",        "-",       "cancelled", "queued", "queued"}},
    {"unknown",   {"-",      "-",       "-",       "-",         "accepted", "accepted", "ignored", "-",         "-",      "-"}},
    {"accepted",  {"-",      "-",       "-",       "-",         "accepted", "-",        "-",       "-",         "-",      "-"}},
    {"ignored",   {"-",      "-",       "-",       "-",         "-",        "-",        "ignored", "-",         "-",      "-"}},
    {"cancelled", {"-",      "-",       "-",       "-",         "-",        "-",        "-",       "-",         "-",      "-"}},
    {"sending",   {"-",      "-",       "-",       "-",         "-",        "-",        "-",       "-",         "-",      "-"}},
};
// clang-format on

std::string cell_id(const Row& row, Event event) {
  return std::string(*row.from ? row.from : "new") + "." + std::string(to_string(event));
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The statuses of a ledger file, by key, in file order.
std::vector<std::pair<std::string, std::string>> statuses_in(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json entries = read_json(file, Json::object());
  for (auto it = entries.begin(); it != entries.end(); ++it) out.emplace_back(it.key(), it.value()["status"]);
  return out;
}

}  // namespace

TEST(SubmissionLedger, EveryStatusAgainstEveryEvent) {
  test_support::TempDir dir;
  const auto file = dir / "submissions.json";
  // One stored entry per recorded cell, with a field that must survive every move.
  Json stored = Json::object();
  for (const auto& row : kTable) {
    if (!*row.from) continue;
    for (const Event event : kEvents) {
      stored[SubmissionLedger::key("chat", cell_id(row, event))] = {{"text", "hi"}, {"status", row.from}, {"at", 7}};
    }
  }
  write_json(file, stored);

  SubmissionLedger ledger(file);
  MutexLock lock(ledger.submit_lock);
  for (const auto& row : kTable) {
    for (std::size_t e = 0; e < kEvents.size(); ++e) {
      const Event event = kEvents[e];
      const std::string expected = row.to[e];
      const std::string id = cell_id(row, event);
      SCOPED_TRACE(id);
      const auto from = parse_submission_status(row.from);
      if (from || !*row.from) {
        const auto next = next_status(from, event);
        EXPECT_EQ(next ? std::string(to_string(*next)) : "-", expected);
      }
      if (!*row.from) {
        // Recording: only queue and send, each once.
        if (expected == "-") {
          EXPECT_THROW(ledger.commit([&](Change& c) { c.record("chat", id, event, {{"text", "hi"}}); }),
                       std::logic_error);
          EXPECT_EQ(ledger.find("chat", id), nullptr);
        } else {
          ledger.commit([&](Change& c) { c.record("chat", id, event, {{"text", "hi"}}); });
          EXPECT_EQ(ledger.find("chat", id)->at("status"), expected);
          EXPECT_THROW(ledger.commit([&](Change& c) { c.record("chat", id, Event::queue, {{"text", "again"}}); }),
                       std::logic_error);
          EXPECT_EQ(ledger.find("chat", id)->at("text"), "hi");
        }
        bool applied = true;
        ledger.commit([&](Change& c) { applied = c.apply("chat", "absent." + id, event); });
        EXPECT_FALSE(applied);
        continue;
      }
      bool applied = false;
      ledger.commit([&](Change& c) { applied = c.apply("chat", id, event); });
      EXPECT_EQ(applied, expected != "-");
      const Json want = {{"text", "hi"}, {"status", expected == "-" ? row.from : expected}, {"at", 7}};
      EXPECT_EQ(*ledger.find("chat", id), want);
    }
  }
  // What the file holds is what memory holds.
  const Json saved = read_json(file, Json());
  for (auto it = saved.begin(); it != saved.end(); ++it) {
    const auto colon = it.key().find(':');
    EXPECT_EQ(*ledger.find("chat", it.key().substr(colon + 1)), it.value()) << it.key();
  }
}

TEST(SubmissionLedger, FileFromEarlierBuildsIsKeptByteForByte) {
  test_support::TempDir dir;
  const auto file = dir / "submissions.json";
  // As earlier builds wrote it: extra fields, an unknown status name, two chats interleaved.
  const std::string before = R"({
  "aaaa:s1": {
    "text": "first",
    "mode": "queue",
    "skills": [],
    "status": "queued",
    "at": 1700000000,
    "_editId": "e1",
    "_managementRevision": 3
  },
  "bbbb:s2": {
    "text": "其他",
    "mode": "send",
    "skills": [],
    "status": "unknown",
    "at": 1700000001.5,
    "attachmentNames": [
      "a.png"
    ]
  },
  "aaaa:s3": {
    "text": "goal",
    "mode": "queue",
    "skills": [],
    "status": "queued",
    "at": 1700000002,
    "goalActivation": {
      "objective": "x"
    }
  },
  "aaaa:s4": {
    "status": "sending"
  },
  "bbbb:s5": {
    "text": "done",
    "mode": "send",
    "skills": [],
    "status": "accepted",
    "at": 1700000003
  }
}
)";
  write_text(file, before);
  SubmissionLedger ledger(file);
  MutexLock lock(ledger.submit_lock);
  EXPECT_EQ(ledger.ids_in_status("aaaa", SubmissionStatus::queued), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(ledger.threads_with(SubmissionStatus::unknown), std::vector<std::string>{"bbbb"});
  EXPECT_FALSE(ledger.blocks(std::vector<std::string>{"cccc"}));
  EXPECT_TRUE(ledger.blocks(std::vector<std::string>{"bbbb"}));

  // A commit that moves nothing writes nothing; one that moves an entry changes just its status.
  ledger.commit([](Change& c) { EXPECT_FALSE(c.apply("aaaa", "s4", Event::dispatch)); });
  EXPECT_EQ(read_file(file), before);
  ledger.commit([](Change& c) { EXPECT_TRUE(c.apply("bbbb", "s2", Event::receipt)); });
  std::string expected = before;
  expected.replace(expected.find(R"("status": "unknown")"), 19, R"("status": "accepted")");
  EXPECT_EQ(read_file(file), expected);

  // New entries are stored with their fields where earlier builds put them.
  ledger.commit([](Change& c) {
    c.record("cccc", "s6", Event::send, {{"text", "new"}, {"mode", "send"}, {"status", nullptr}, {"at", 5}});
  });
  EXPECT_EQ(json_text(read_json(file, Json())["cccc:s6"]),
            "{\n  \"text\": \"new\",\n  \"mode\": \"send\",\n  \"status\": \"unknown\",\n  \"at\": 5\n}\n");
}

TEST(SubmissionLedger, FailedCommitsLoseAndDoubleNothing) {
  test_support::TempDir dir;
  const auto data = dir / "data";
  const auto file = data / "submissions.json";
  SubmissionLedger ledger(file);
  MutexLock lock(ledger.submit_lock);
  ledger.commit([](Change& c) {
    c.record("chat", "q1", Event::queue, {{"text", "one"}});
    c.record("chat", "s1", Event::send, {{"text", "two"}});
  });
  // The data directory moves aside and a plain file takes its place: no save can succeed, and
  // what the earlier save wrote is kept aside untouched.
  std::filesystem::rename(data, dir / "aside");
  write_text(data, "in the way");

  EXPECT_THROW(ledger.commit([](Change& c) { c.record("chat", "q2", Event::queue, {{"text", "three"}}); }),
               std::exception);
  EXPECT_EQ(ledger.find("chat", "q2"), nullptr);
  EXPECT_THROW(ledger.commit([](Change& c) { c.apply("chat", "q1", Event::withdraw); }), std::exception);
  EXPECT_EQ(ledger.find("chat", "q1")->at("status"), "queued");
  // A refused move has nothing to save, so it does not fail.
  ledger.commit([](Change& c) { EXPECT_FALSE(c.apply("chat", "q1", Event::receipt)); });
  // A delivery the desktop already has stays in memory when its save fails.
  ledger.commit([](Change& c) { c.apply("chat", "s1", Event::deliver); }, SubmissionLedger::IfSaveFails::keep);
  EXPECT_EQ(ledger.find("chat", "s1")->at("status"), "accepted");

  std::filesystem::remove(data);
  std::filesystem::rename(dir / "aside", data);
  using Statuses = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(statuses_in(file), (Statuses{{"chat:q1", "queued"}, {"chat:s1", "unknown"}}));

  // A change that fails half-way leaves nothing of itself behind, in memory or on disk.
  EXPECT_THROW(ledger.commit([](Change& c) {
    c.apply("chat", "q1", Event::withdraw);
    c.record("chat", "q3", Event::queue, {{"text", "four"}});
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_EQ(ledger.find("chat", "q1")->at("status"), "queued");
  EXPECT_EQ(ledger.find("chat", "q3"), nullptr);
  EXPECT_EQ(statuses_in(file), (Statuses{{"chat:q1", "queued"}, {"chat:s1", "unknown"}}));

  // The record that failed can be made now, once; the kept delivery is saved with it.
  ledger.commit([](Change& c) { c.record("chat", "q2", Event::queue, {{"text", "three"}}); });
  EXPECT_THROW(ledger.commit([](Change& c) { c.record("chat", "q2", Event::queue, {{"text", "three"}}); }),
               std::logic_error);
  const Statuses settled = {{"chat:q1", "queued"}, {"chat:s1", "accepted"}, {"chat:q2", "queued"}};
  EXPECT_EQ(statuses_in(file), settled);
  SubmissionLedger reloaded(file);
  MutexLock reloaded_lock(reloaded.submit_lock);
  EXPECT_EQ(reloaded.rows("chat"), ledger.rows("chat"));
}

TEST(SubmissionLedger, RowsWrittenBackKeepEachEntryOnceAndMoveOnlyAsTheTableSays) {
  test_support::TempDir dir;
  const auto file = dir / "submissions.json";
  SubmissionLedger ledger(file);
  MutexLock lock(ledger.submit_lock);
  ledger.commit([](Change& c) {
    c.record("chat", "q1", Event::queue, {{"text", "one"}});
    c.record("other", "q9", Event::queue, {{"text", "elsewhere"}});
    c.record("chat", "q2", Event::queue, {{"text", "two"}});
    c.record("chat", "s1", Event::send, {{"text", "three"}});
  });
  const Json original = ledger.rows("chat");
  const std::string saved = read_file(file);

  const auto edited = [&](const std::function<void(Json&)>& edit) {
    Json rows = original;
    edit(rows);
    return rows;
  };
  struct Case {
    const char* name;
    Json rows;
  };
  const std::vector<Case> refused = {
      {"status set by hand", edited([](Json& r) { r[2][1]["status"] = "queued"; })},
      {"status unknown to this build", edited([](Json& r) { r[0][1]["status"] = "sending"; })},
      {"entry doubled", edited([](Json& r) { r[1] = r[0]; })},
      {"entry of another id", edited([](Json& r) { r[1][0] = "q7"; })},
      {"entry dropped", edited([](Json& r) { r.erase(2); })},
  };
  for (const auto& c : refused) {
    EXPECT_THROW(ledger.commit([&](Change& change) { change.replace_rows("chat", c.rows); }), std::logic_error)
        << c.name;
    EXPECT_EQ(ledger.rows("chat"), original) << c.name;
  }
  EXPECT_EQ(read_file(file), saved);

  // Reordered, one withdrawn by the table, one edited: written back in the chat's places only.
  Json rows = edited([](Json& r) {
    std::swap(r[0], r[1]);
    EXPECT_TRUE(advance(r[0][1], Event::withdraw));
    r[1][1]["text"] = "one, edited";
  });
  ledger.commit([&](Change& change) { change.replace_rows("chat", rows); });
  using Statuses = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(statuses_in(file), (Statuses{{"chat:q2", "cancelled"}, {"other:q9", "queued"}, {"chat:q1", "queued"},
                                         {"chat:s1", "unknown"}}));
  EXPECT_EQ(ledger.find("chat", "q1")->at("text"), "one, edited");
}
