/*
 * Tests archiving a chat together with its sub-agents, from the rules of a single receipt up to
 * the service run locally and over ssh. A request writes a receipt under its request id, sends the
 * change, and then takes the archive flags of the whole scope as proof of the outcome. The first
 * tests play flags and change by hand through ArchiveCommands; the later ones build on the
 * ArchiveService fixture, where a fake runtime carries out the change. Running through them is one
 * rule: a change whose outcome is unknown is not sent again, and its receipt blocks the chat until
 * the flags settle it.
 */
#include "app/service/archive.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../../core/test_support.hpp"
#include "../../fakes/fake_codex_harness.hpp"
#include "clients/codex/thread_runtime.hpp"
#include "core/json_file.hpp"
#include "core/sqlite.hpp"
#include "service_fixture.hpp"

namespace pelorin::app {
namespace {

using namespace archive_messages;
using testing::ServiceRig;
using testing::tid;
namespace fs = std::filesystem;

// ---- the receipt status table ------------------------------------------------------------------

TEST(ArchiveStatusTable, OnlyUnknownEntriesMove) {
  using S = ArchiveStatus;
  using E = ArchiveEvent;
  // Covers the nine pairs of three states and three events. An empty result means the event is not
  // allowed in that state, so a confirmed receipt accepts none, and an unknown one can either be
  // proven or withdrawn.
  const struct {
    S from;
    E event;
    std::optional<S> to;
  } cases[] = {
      {S::absent, E::dispatch, S::unknown},  {S::absent, E::prove, std::nullopt},
      {S::absent, E::withdraw, std::nullopt}, {S::unknown, E::dispatch, std::nullopt},
      {S::unknown, E::prove, S::confirmed},  {S::unknown, E::withdraw, S::absent},
      {S::confirmed, E::dispatch, std::nullopt}, {S::confirmed, E::prove, std::nullopt},
      {S::confirmed, E::withdraw, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.from)) + " event " + std::to_string(static_cast<int>(c.event)));
    EXPECT_EQ(next_archive_status(c.from, c.event), c.to);
  }
}

// ---- the receipt procedure, with the flags and the change played by the test ---------------------

class ReceiptProcedure : public ::testing::Test {
 protected:
  ReceiptProcedure() : commands_(dir_.path()) {}

  // The flags of a chat (tid 1) with two sub-agents (tid 2, tid 3).
  Json flags_ = {{tid(1), false}, {tid(2), false}, {tid(3), false}};
  // Built anew from flags_ on each call, so the procedure sees whatever the change did to the
  // flags between two reads.
  Json record() const { return {{"id", tid(1)}, {"_archiveFlags", flags_}}; }
  void archive_all(bool value) {
    for (auto& [id, flag] : flags_.items()) flag = value;
  }

  // Hands the procedure a reader for the flags and a step that prepares the change. The two
  // counters separate the stages: prepared_ rises when the change is built, dispatched_ when it is
  // actually run. A test can so tell that nothing was sent, or that not even the preparation
  // began.
  Json perform(const std::string& request, bool archived, const std::function<void()>& change) {
    return commands_.perform(tid(1), archived, request, [this] { return record(); }, [&, change] {
      ++prepared_;
      return ArchiveCommands::Change([&, change] {
        ++dispatched_;
        change();
      });
    });
  }
  // A missing file reads as an empty object, so an empty ledger in a test covers both no file and
  // no entries.
  Json ledger() const { return read_json(dir_.path() / "session-archives.json", Json::object()); }

  test_support::TempDir dir_;
  ArchiveCommands commands_;
  int prepared_ = 0;
  int dispatched_ = 0;
};

TEST_F(ReceiptProcedure, AnAlreadyArchivedChatIsConfirmedWithNothingRecorded) {
  // With the flags already showing the wanted state, the answer comes before the prepare step, so
  // there is no change for a receipt to record.
  archive_all(true);
  const Json result = perform(tid(50), true, [] {});
  EXPECT_EQ(result, (Json{{"id", tid(1)}, {"archived", true}, {"status", "confirmed"}}));
  EXPECT_EQ(prepared_, 0);
  EXPECT_TRUE(ledger().empty());
}

TEST_F(ReceiptProcedure, ARepeatedRequestIdAnswersTheRecordWithoutDispatching) {
  EXPECT_EQ(perform(tid(50), true, [&] { archive_all(true); })["status"], "confirmed");
  EXPECT_EQ(ledger()[tid(50)]["scope"], (Json{tid(1), tid(2), tid(3)}));
  archive_all(false);  // unarchived elsewhere meanwhile: the receipt still answers as recorded
  EXPECT_EQ(perform(tid(50), true, [] { FAIL() << "dispatched twice"; })["status"], "confirmed");
  EXPECT_EQ(dispatched_, 1);
  try {
    // The receipt holds the request id together with its archived flag. The same id with the other
    // flag is a different request and must not be answered from that record.
    perform(tid(50), false, [] {});
    FAIL() << "a reused id for another flag must be refused";
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), kReused);
  }
}

TEST_F(ReceiptProcedure, ALostReplyBlocksTheChatUntilItsWholeScopeShowsArchived) {
  try {
    perform(tid(50), true, [&] {
      // The chat's own flag is not enough as proof. The scope also holds tid 2 and tid 3, whose
      // flags are still false, so the receipt stays unknown.
      flags_[tid(1)] = true;  // the chat changed, one sub-agent not yet
      throw std::runtime_error("connection lost");
    });
    FAIL();
  } catch (const DesktopUnavailable& e) {
    EXPECT_EQ(e.message(), kUncertain);
  }
  EXPECT_EQ(ledger()[tid(50)]["status"], "unknown");
  // While the outcome is open, the chat is blocked in both directions, because an unarchive could
  // cross with an archive still under way.
  for (bool archived : {true, false}) {
    try {
      perform(tid(51), archived, [] { FAIL() << "replayed"; });
      FAIL();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), kEarlierPending);
    }
  }
  EXPECT_EQ(commands_.pending(tid(1), [this] { return record(); }),
            (Json{{{"requestId", tid(50)}, {"archived", true}}}));
  // Now the flags cover the whole scope. The next request first settles receipt 50 as confirmed,
  // then finds the chat already archived, so it gets its answer without a receipt 51 or a second
  // dispatch.
  archive_all(true);
  EXPECT_EQ(perform(tid(51), true, [] { FAIL() << "replayed"; })["status"], "confirmed");
  EXPECT_EQ(ledger()[tid(50)]["status"], "confirmed");
  EXPECT_FALSE(ledger().contains(tid(51)));
  EXPECT_EQ(dispatched_, 1);
}

TEST_F(ReceiptProcedure, OnlyAChangeProvenNotToHaveHappenedLeavesNoReceipt) {
  const struct {
    const char* name;
    std::function<void(Json&)> change;  // the flags, before it fails
    bool reject;                        // an explicit rejection (else: not sent)
    bool kept;                          // the receipt stays unknown
  } cases[] = {
      {"rejected, nothing changed", [](Json&) {}, true, false},
      {"rejected, yet a sub-agent changed", [](Json& f) { f[tid(3)] = true; }, true, true},
      {"not sent", [](Json&) {}, false, false},
  };
  // Every case gets its own request id (60, 61, 62), because a repeated id would be answered from
  // its receipt.
  int n = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    archive_all(false);
    const std::string id = tid(n++);
    EXPECT_ANY_THROW(perform(id, true, [&] {
      c.change(flags_);
      // An explicit rejection does not prove by itself that nothing happened. The receipt goes
      // away when the flags are unchanged, but in the second case tid 3 has become archived and
      // the receipt stays.
      if (c.reject) throw codex::ArchiveRejected(Json{{"code", -32000}, {"message", "thread already has an active writer"}});
      throw codex::ArchiveNotSent(codex::archive_text::kBusy);
    }));
    EXPECT_EQ(ledger().contains(id), c.kept);
    if (c.kept) {
      // Settled once the whole scope shows archived, so the next case starts clean.
      archive_all(true);
      // Asking for the pending requests reads the flags as well, and so settles the receipt
      // without a new archive request.
      EXPECT_EQ(commands_.pending(tid(1), [this] { return record(); }), Json::array());
    }
  }
}

TEST_F(ReceiptProcedure, AChangeTheFlagsDoNotShowStaysUnknown) {
  try {
    // The change returns normally here, yet the flags still say false. A reply without an error is
    // no proof either, and the message differs from that of a lost reply.
    perform(tid(70), true, [] {});
    FAIL();
  } catch (const DesktopUnavailable& e) {
    EXPECT_EQ(e.message(), kUnproven);
  }
  EXPECT_EQ(ledger()[tid(70)]["status"], "unknown");
}

TEST_F(ReceiptProcedure, InputIsCheckedBeforeAnythingIsRead) {
  const struct {
    Json request;
    Json archived;
    const char* message;
  } cases[] = {
      {42, true, kBadRequestId}, {"not-a-uuid", true, kBadRequestId}, {tid(80), "yes", kBadSetting},
  };
  for (const auto& c : cases) {
    try {
      // The reader throws another exception type and the prepare step is null, so reaching either
      // one would not end in the InvalidInput expected here.
      commands_.perform(tid(1), c.archived, c.request, [] () -> Json { throw std::runtime_error("read"); }, nullptr);
      FAIL();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// ---- the service against the fake desktop and the fake runtime ----------------------------------

Json subagent_row(int n, int parent) {
  Json row = testing::saved_chat(tid(n), 1700000000000 + n, "sessions/s" + std::to_string(n) + ".jsonl");
  // The parent link is stored as JSON text inside the "source" column, hence the dump. For
  // subagent_row(3, 2), that text names tid 2 as the parent.
  row["source"] = Json{{"subagent", {{"thread_spawn", {{"parent_thread_id", tid(parent)}}}}}}.dump();
  row["originator"] = nullptr;
  return row;
}

Json rollout(int n) {
  // The path must match the one in the chat's database row: n = 2 gives "sessions/s2.jsonl" in
  // both places.
  return {{"path", "sessions/s" + std::to_string(n) + ".jsonl"},
          {"records", {{{"type", "session_meta"}, {"payload", {{"id", tid(n)}, {"cwd", "/work"}}}}}}};
}

// A chat (tid 1) with a sub-agent (tid 2) that has one of its own (tid 3).
Json archive_home() {
  // The parents form a chain, 3 under 2 under 1, so finding the whole subtree takes more than the
  // direct children of the chat.
  return {{"states", {{{"file", "state_5.sqlite"},
                       {"threads", {testing::saved_chat(tid(1), 1700000000001, "sessions/s1.jsonl"),
                                    subagent_row(2, 1), subagent_row(3, 2)}}}}},
          {"rollouts", {rollout(1), rollout(2), rollout(3)}}};
}

class ArchiveService : public ::testing::Test {
 protected:
  // `submissions`: the submission ledger the service starts with.
  // `own_goals`: the service reads its own goal command ledger instead of the test's entries.
  // `host`: further settings of the service (another host's).
  explicit ArchiveService(const Json& submissions = Json::object(), bool own_goals = false,
                          const std::function<void(VantryOptions&)>& host = {})
      : rig_(Json::object(), archive_home(), [this, submissions, own_goals, host](VantryOptions& options) {
          options.codex_bin = runtime_script();
          // The snapshot reads goals_ anew on every call, so a test can change the entries after
          // the service has been built.
          if (!own_goals) options.goal_ledger_snapshot = [this] { return goals_; };
          fs::create_directories(options.data_dir);
          write_json(options.data_dir / "submissions.json", submissions);
          // Runs last, so a derived fixture can override what was set above, codex_bin included.
          if (host) host(options);
        }) {}

  // The fake runtime as the `codex` the service starts, logging to the harness.
  fs::path runtime_script() {
    return codex_.executable();
  }

  void set_activity(const Json& activity) {
    // Opening the stream truncates the file, so each call replaces the whole activity and an entry
    // left out is no longer there.
    std::ofstream(rig_.desktop().codex_home() / "fake-thread-status.json") << activity.dump();
  }
  Json flags() { return rig_.service->store().archive_flags(tid(1)); }
  Json ledger() { return read_json(rig_.desktop().codex_home() / "gateway-data" / "session-archives.json", Json::object()); }
  std::string refusal(const std::function<void()>& action) {
    try {
      action();
    } catch (const Failure& e) {
      return e.message();
    }
    return "(no failure)";
  }

  // codex_ and goals_ must stay declared before rig_, whose options callback uses both. That order
  // also destroys the rig first, while what it refers to still exists.
  fakes::FakeCodex codex_;
  Json goals_ = Json::object();
  ServiceRig rig_;
};

TEST_F(ArchiveService, ArchivesAndUnarchivesTheWholeSubtreeThroughTheRuntime) {
  const Json done = rig_.service->archive(tid(1), true, tid(90));
  EXPECT_EQ(done, (Json{{"id", tid(1)}, {"archived", true}, {"status", "confirmed"}, {"host", "local"}}));
  EXPECT_EQ(flags(), (Json{{tid(1), true}, {tid(2), true}, {tid(3), true}}));
  EXPECT_EQ(codex_.requests("thread/archive"), 1U);
  EXPECT_EQ(codex_.requests("thread/read"), 3U);  // every thread of the subtree checked first
  EXPECT_EQ(rig_.service->archive(tid(1), false, tid(91))["status"], "confirmed");
  // The unarchive is checked on the chat's own flag alone; what becomes of the sub-agents' flags
  // is left open here.
  EXPECT_FALSE(flags()[tid(1)].get<bool>());
  EXPECT_EQ(codex_.requests("thread/unarchive"), 1U);
  EXPECT_EQ(rig_.service->archive_state(tid(1))["pending"], Json::array());
}

TEST_F(ArchiveService, ARunningSubAgentFailsBeforeTheArchiveIsSentAndLeavesNoReceipt) {
  // The active thread is the grandchild, so the idle check has to reach the bottom of the subtree
  // before anything is sent.
  set_activity({{tid(3), {{"status", {{"type", "active"}}}, {"turn", "t1"}}}});
  EXPECT_EQ(refusal([&] { rig_.service->archive(tid(1), true, tid(92)); }), codex::archive_text::kBusy);
  EXPECT_EQ(codex_.requests("thread/archive"), 0U);
  EXPECT_TRUE(ledger().empty());
}

TEST_F(ArchiveService, OpenWorkInAnyLedgerOfTheSubtreeBlocksTheArchive) {
  // Ledger keys have the form thread id, colon, request id. This pending entry belongs to tid 2,
  // which is inside the subtree, so it blocks.
  goals_ = {{tid(2) + ":" + tid(40), {{"status", "pending"}}}};
  EXPECT_EQ(refusal([&] { rig_.service->archive(tid(1), true, tid(93)); }), kBlocked);
  // Neither entry blocks now: the pending one belongs to tid 7 outside the subtree, and the one of
  // tid 2 is already confirmed.
  goals_ = {{tid(7) + ":" + tid(40), {{"status", "pending"}}}, {tid(2) + ":" + tid(41), {{"status", "confirmed"}}}};
  set_activity({{tid(1), {{"status", {{"type", "idle"}}}}}});
  EXPECT_EQ(rig_.service->archive(tid(1), true, tid(94))["status"], "confirmed");
  EXPECT_EQ(codex_.requests("thread/archive"), 1U);
}

class ArchiveServiceWithAQueuedMessage : public ArchiveService {
 protected:
  ArchiveServiceWithAQueuedMessage()
      : ArchiveService({{tid(3) + ":" + tid(30), {{"text", "later"}, {"mode", "queue"}, {"status", "queued"}}}}) {}
};

TEST_F(ArchiveServiceWithAQueuedMessage, AQueuedMessageOfASubAgentBlocksTheArchive) {
  EXPECT_EQ(refusal([&] { rig_.service->archive(tid(1), true, tid(98)); }), kBlocked);
  // The ledgers are consulted before the runtime: a blocked archive does not even read a thread.
  EXPECT_EQ(codex_.requests("thread/read"), 0U);
  EXPECT_TRUE(ledger().empty());
}

TEST_F(ArchiveService, RejectionsSayWhyAndAnUnchangedChatMayBeTriedAgain) {
  // The first and third errors share the code -32000 and differ in their message, so the reason
  // cannot come from the code alone. The second is JSON-RPC's code for an unknown method.
  const struct {
    Json error;
    const char* reason;
  } cases[] = {
      {{{"code", -32000}, {"message", "thread already has an active writer"}}, "active_writer"},
      {{{"code", -32601}, {"message", "method not found"}}, "unsupported"},
      {{{"code", -32000}, {"message", "no"}}, "native_rejected"},
  };
  for (const auto& c : cases) {
    codex_.set_scenario({{"answers", {{"thread/archive", {{"error", c.error}}}}}});
    try {
      // All three rounds use request id 95. That works because a rejection with unchanged flags
      // leaves no receipt; a kept one would stand in the way of the next round.
      rig_.service->archive(tid(1), true, tid(95));
      FAIL();
    } catch (const ArchiveRefused& e) {
      EXPECT_EQ(e.reason, c.reason);
    }
    EXPECT_TRUE(ledger().empty());
  }
}

TEST_F(ArchiveService, AfterALostReplyNothingIsReplayedAndTheFlagsSettleIt) {
  codex_.set_scenario({{"answers", {{"thread/archive", {{"lost", true}}}}}});
  EXPECT_EQ(refusal([&] { rig_.service->archive(tid(1), true, tid(96)); }), kUncertain);
  EXPECT_EQ(ledger()[tid(96)]["status"], "unknown");
  // The runtime made the change: the flags prove it, and the next request only confirms.
  codex_.set_scenario(Json::object());
  EXPECT_EQ(rig_.service->archive(tid(1), true, tid(97))["status"], "confirmed");
  EXPECT_EQ(ledger()[tid(96)]["status"], "confirmed");
  EXPECT_EQ(codex_.requests("thread/archive"), 1U);
}

// Archive and goal commands on one chat at once, each from its own thread: the archive reads the
// goal ledger without its lock under the submission lock, so neither waits on the other in the
// wrong order; whatever order they run in, the pause is sent once and the archive either runs or
// is refused for the open goal command, never both half-done. Runs under ThreadSanitizer too.
class ArchiveBesideGoals : public ArchiveService {
 protected:
  // Passing true keeps the service on its own goal ledger, so that the two commands really meet
  // there and not in the test's entries.
  ArchiveBesideGoals() : ArchiveService(Json::object(), true) {}
  void SetUp() override {
    // The goal must exist in the Codex home before the test pauses it. The insert fills five of
    // the nine columns and leaves the others null.
    auto db = sqlite::Database::open(rig_.desktop().codex_home() / "goals_1.sqlite");
    db.exec("CREATE TABLE thread_goals (thread_id, goal_id, objective, status, token_budget, tokens_used, "
            "time_used_seconds, created_at_ms, updated_at_ms)");
    auto insert = db.prepare("INSERT INTO thread_goals (thread_id, goal_id, objective, status, created_at_ms) "
                             "VALUES (?, 'g-1', 'Ship it', 'active', 1700000000000)");
    insert.bind(1, tid(1));
    insert.step();
    set_activity({{tid(1), {{"status", {{"type", "idle"}}}}}});
  }
};

TEST_F(ArchiveBesideGoals, ArchiveAndAGoalPauseOnOneChatAtOnce) {
  // Each string is written by one thread and read after both joins, so no lock is needed.
  std::string paused, archived;
  std::thread pause([&] {
    paused = refusal([&] { rig_.service->set_goal_status(tid(1), "paused", tid(80), "zh-CN", nullptr); });
  });
  std::thread archive([&] { archived = refusal([&] { rig_.service->archive(tid(1), true, tid(81)); }); });
  pause.join();
  archive.join();
  // The pause has to succeed in either order. The archive has two valid outcomes: sent exactly
  // once, or refused as blocked with nothing sent and no receipt left.
  EXPECT_EQ(paused, "(no failure)");
  EXPECT_EQ(codex_.requests("thread/goal/set"), 1U);
  if (archived == "(no failure)") {
    EXPECT_EQ(codex_.requests("thread/archive"), 1U);
  } else {
    EXPECT_EQ(archived, kBlocked);
    EXPECT_EQ(codex_.requests("thread/archive"), 0U);
    EXPECT_TRUE(ledger().empty());
  }
}

// ---- a chat of an SSH host: the same runtime archive, run on the host through ssh ---------------

// The "host" is this machine reached through the fake ssh: its login shell finds the fake runtime
// as ~/.local/bin/codex of a private home and works in the rig's Codex home.
class SshHostArchive : public ArchiveService {
 protected:
  // The callback captures this while the base is still being built. It may do so because it uses
  // just codex_, which the base constructs before rig_; a member added to this class would not
  // exist yet at that point.
  SshHostArchive()
      : ArchiveService(Json::object(), false, [this](VantryOptions& options) {
          const fs::path home = remote_home();
          fs::create_directories(home / ".local" / "bin");
          fs::create_symlink(codex_.executable(), home / ".local" / "bin" / "codex");
          // PELORIN_SOURCE_ROOT must be set and name the source tree, because the fake ssh is
          // looked up below it. Its directory comes first in PATH, ahead of a real ssh in
          // /usr/bin.
          const char* root = std::getenv("PELORIN_SOURCE_ROOT");
          options.host = "box-1";
          options.ssh_alias = "build-box";
          options.codex_bin = std::nullopt;  // nothing of this computer's runtime is used
          options.ssh_env = {{"PATH", (fs::path(root) / "tests/fakes/ssh_bin").string() + ":/usr/bin:/bin"},
                             {"HOME", home.string()},
                             {"SHELL", "/bin/sh"},
                             {"ENV", std::nullopt},
                             {"CODEX_HOME", options.codex_home.string()},
                             {"FAKE_SSH_LOG", (home / "ssh.jsonl").string()}};
        }) {}

  // Placed beside the harness's Codex home and not inside it, so the host's login home and the
  // Codex home stay separate directories.
  fs::path remote_home() const { return codex_.codex_home().parent_path() / "remote-home"; }
  // The log holds one JSON object per line. If no ssh call was made, the file is absent and the
  // result is empty.
  std::vector<Json> ssh_calls() const {
    std::vector<Json> calls;
    std::ifstream in(remote_home() / "ssh.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(Json::parse(line));
    return calls;
  }
};

TEST_F(SshHostArchive, ArchivesAndUnarchivesOnTheHostAfterEveryThreadReadsIdle) {
  // A running sub-agent refuses before anything is archived, and leaves no receipt.
  set_activity({{tid(3), {{"status", {{"type", "active"}}}, {"turn", "t1"}}}});
  EXPECT_EQ(refusal([&] { rig_.service->archive(tid(1), true, tid(92)); }), codex::archive_text::kBusy);
  EXPECT_EQ(codex_.requests("thread/archive"), 0U);
  EXPECT_TRUE(ledger().empty());

  // Clears the running turn of tid 3, without which the next archive would be refused in the same
  // way.
  set_activity(Json::object());
  const Json done = rig_.service->archive(tid(1), true, tid(90));
  EXPECT_EQ(done, (Json{{"id", tid(1)}, {"archived", true}, {"status", "confirmed"}, {"host", "box-1"}}));
  EXPECT_EQ(flags(), (Json{{tid(1), true}, {tid(2), true}, {tid(3), true}}));
  EXPECT_EQ(codex_.requests("thread/archive"), 1U);
  EXPECT_EQ(rig_.service->archive(tid(1), false, tid(91))["status"], "confirmed");
  EXPECT_FALSE(flags()[tid(1)].get<bool>());
  EXPECT_EQ(codex_.requests("thread/unarchive"), 1U);

  // Each runtime ran through the host's ssh command line, its script one quoted word.
  const auto calls = ssh_calls();
  // Three calls for three requests: the refused archive, which had to start a runtime to read the
  // threads, then the archive and the unarchive.
  ASSERT_EQ(calls.size(), 3U);
  for (const Json& call : calls) {
    EXPECT_EQ(call["destination"], "build-box");
    const std::string command = call["command"];
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    // Together with the closing quote as the last character, it shows that nothing follows the
    // script on the command line.
    EXPECT_EQ(command.rfind("exec \"$SHELL\" -lc '", 0), 0U) << command;
    EXPECT_EQ(command.back(), '\'');
    EXPECT_NE(command.find("app-server --listen stdio://"), std::string::npos);
  }
}

TEST_F(SshHostArchive, ALostReplyOnTheHostIsNeverReplayedAndTheFlagsSettleIt) {
  codex_.set_scenario({{"answers", {{"thread/archive", {{"lost", true}}}}}});
  EXPECT_EQ(refusal([&] { rig_.service->archive(tid(1), true, tid(96)); }), kUncertain);
  EXPECT_EQ(ledger()[tid(96)]["status"], "unknown");
  // The fake answers normally again, so a replay would succeed and raise the count to 2. The count
  // of 1 at the end is what shows that request 97 was settled from the flags.
  codex_.set_scenario(Json::object());
  EXPECT_EQ(rig_.service->archive(tid(1), true, tid(97))["status"], "confirmed");
  EXPECT_EQ(ledger()[tid(96)]["status"], "confirmed");
  EXPECT_EQ(codex_.requests("thread/archive"), 1U);
}

}  // namespace
}  // namespace pelorin::app
