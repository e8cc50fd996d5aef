/*
 * Checks how `SessionStore` finds, filters, orders and labels chats from a Codex home's state
 * database, and how it ties subagents to their parent chats. Small helpers build thread rows and
 * wrap them in a one-database spec, `CodexHome::build` turns the spec into files, and a store is
 * then pointed at that directory. `tid(n)` gives a thread's id and the default `updated_at` grows
 * with n, so a higher number is newer unless a case overrides it. Several failures share an
 * exception type and are told apart by message.
 */
#include "features/sessions/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>
#include <set>

#include "../../core/test_support.hpp"
#include "codex_home_fixture.hpp"
#include "core/sqlite.hpp"

// Designated initializers name only the options a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pelorin::sessions {
namespace {

using testing::CodexHome;
using testing::tid;

// A set ignores order and merges repeated ids, so checks of order or row count have to look at the
// rows themselves.
std::set<std::string> ids_of(const Json& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row["id"].get<std::string>());
  return ids;
}

// The defaults describe a visible desktop chat. Number and text are linked: thread 2 gets the
// title "chat 2", the folder "/work/p2" and `updated_at` 1002, which the search and ordering tests
// rely on.
Json thread(int n, const Json& extra = Json::object()) {
  Json row = {{"id", tid(n)},         {"title", "chat " + std::to_string(n)}, {"cwd", "/work/p" + std::to_string(n)},
              {"updated_at", 1000 + n}, {"archived", 0},                        {"originator", "Codex Desktop"},
              {"source", "vscode"}};
  row.update(extra);
  return row;
}

// `extra` lands beside `threads` inside the single state entry, which suits keys such as
// `columns`, `wal` or `projects`. Top-level keys such as `history` and `rollouts` must be added to
// the returned spec by the caller.
Json one_state(const Json& threads, const Json& extra = Json::object()) {
  Json state = {{"threads", threads}};
  state.update(extra);
  return Json{{"states", Json::array({state})}};
}

// One case table decides origin, list visibility per store, list source filters and `get`.
TEST(SessionStore, OriginAndVisibilityFollowTheCaseTable) {
  const Json table = testing::read_case_table("thread_origin.json")["cases"];
  Json threads = Json::array();
  // Case i becomes thread i + 1; the checks below use the same mapping to get from a case back to
  // its id.
  for (std::size_t i = 0; i < table.size(); ++i) {
    Json row = thread(static_cast<int>(i) + 1);
    row["originator"] = table[i]["originator"];
    row["source"] = table[i]["source"];
    row["thread_source"] = table[i].value("thread_source", Json());
    threads.push_back(row);
  }
  CodexHome home;
  home.build(one_state(threads));
  for (const auto* store_source : {"all", "desktop", "cli"}) {
    SessionStore store(home.path(), store_source);
    const auto listed = ids_of(store.list({.limit = 1000}));
    for (std::size_t i = 0; i < table.size(); ++i) {
      const Json& c = table[i];
      SCOPED_TRACE(std::string(store_source) + " case " + c.dump());
      const std::string id = tid(static_cast<int>(i) + 1);
      const bool visible = c["stores"][store_source].get<bool>();
      EXPECT_EQ(listed.count(id) == 1, visible);
      // Calls the classifier directly with the same three fields, turning null or absent ones into
      // `nullopt`, so a wrong rule can be told from a wrong query.
      EXPECT_EQ(thread_origin({c["originator"].is_null() ? std::nullopt : std::optional(c["originator"].get<std::string>()),
                               c["source"].is_null() ? std::nullopt : std::optional(c["source"].get<std::string>()),
                               c.contains("thread_source") ? std::optional(c["thread_source"].get<std::string>())
                                                           : std::nullopt}),
                c["origin"].get<std::string>());
      if (visible) {
        const Json row = store.get(id);
        // A CLI store reports every chat it shows as `cli`, even where the classifier gives
        // another origin.
        EXPECT_EQ(row["origin"], std::string(store_source) == "cli" ? Json("cli") : c["origin"]);
      } else {
        // `get` must agree with `list`: an id hidden from the list cannot be fetched directly
        // either.
        EXPECT_THROW(store.get(id), ThreadNotFound);
      }
    }
  }
  // The filter narrows a store that sees all sources, and has its own expected column because it
  // need not match what a store opened for that source shows.
  SessionStore all(home.path());
  for (const auto* filter : {"desktop", "cli"}) {
    const auto listed = ids_of(all.list({.limit = 1000, .source = filter}));
    for (std::size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE(std::string(filter) + " filter " + table[i].dump());
      EXPECT_EQ(listed.count(tid(static_cast<int>(i) + 1)) == 1, table[i]["filters"][filter].get<bool>());
    }
  }
  EXPECT_EQ(all.available_sources(), Json::array({"cli", "desktop"}));
}

TEST(SessionStore, ArgumentsAndAccessFailures) {
  CodexHome home;
  home.build(one_state(Json::array({thread(1), thread(2, {{"originator", "other_tool"}})})));
  // An unknown source is refused both here, when the store is built, and below, as a list filter.
  EXPECT_THROW(SessionStore(home.path(), "web"), InvalidInput);
  SessionStore store(home.path());
  try {
    store.list({.source = "web"});
    FAIL();
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), "不支持的会话来源");
  }
  try {
    store.get(tid(9));
    FAIL();
  } catch (const ThreadNotFound& e) {
    EXPECT_EQ(e.message(), kThreadMissingMessage);
  }
  // Thread 2 is in the table, but its originator is not one the store shows. The exception type
  // equals that of an unknown id; only the message separates the two.
  try {
    store.get(tid(2));
    FAIL();
  } catch (const ThreadNotFound& e) {
    EXPECT_EQ(e.message(), kThreadInaccessibleMessage);
  }
}

TEST(SessionStore, QueriesAdaptToTheColumnsPresent) {
  CodexHome home;
  // No originator column: `source` alone decides; no recency columns: updated_at orders.
  home.build(one_state(Json::array({thread(1, {{"source", "vscode"}}), thread(2, {{"source", "cli"}}),
                                    thread(3, {{"source", "exec"}})}),
                       {{"columns", {"id", "title", "updated_at", "source", "archived", "rollout_path"}}}));
  SessionStore store(home.path());
  // Thread 3 is left out because of its `exec` source, which leaves 1001 and 1002 as the times to
  // sort.
  const Json rows = store.list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], tid(2));  // newer first
  EXPECT_FALSE(rows[0].contains("name"));
  EXPECT_EQ(store.discovery_diagnostics()["schema"],
            (Json{{"originator", false}, {"source", true}, {"threadSource", false}, {"rolloutPath", true}}));

  CodexHome bare;
  // With only an id column nothing can show that a chat belongs in the list, so the result is
  // empty rather than an error.
  bare.build(one_state(Json::array({{{"id", tid(1)}}}), {{"columns", {"id"}}}));
  EXPECT_TRUE(SessionStore(bare.path()).list().empty());
}

TEST(SessionStore, ReadsOnlyTheNewestStateDatabase) {
  CodexHome home;
  // The modification time decides, not the number in the name: state_4 is the later file here, and
  // the threads of state_5 are not merged in.
  Json spec = {{"states",
                {{{"file", "state_4.sqlite"}, {"threads", {thread(1)}}, {"mtime", 1700000000}},
                 {{"file", "state_5.sqlite"}, {"threads", {thread(2)}}, {"mtime", 1600000000}}}}};
  home.build(spec);
  EXPECT_EQ(ids_of(SessionStore(home.path()).list()), std::set<std::string>{tid(1)});
}

TEST(SessionStore, MissingOrUnreadableDatabase) {
  CodexHome home;
  home.build(Json::object());
  try {
    SessionStore(home.path()).list();
    FAIL();
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(e.message(), kStoreMissingMessage);
  }
  // 4096 bytes of 'x' lack the SQLite header, so the file exists but cannot be read as a database.
  // The temporary stream closes at the end of the statement, before the store looks.
  std::ofstream(home / "state_5.sqlite") << std::string(4096, 'x');
  try {
    SessionStore(home.path()).list();
    FAIL();
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(e.message(), kStoreUnreadableMessage);
  }
  // Recency look-ups of nothing never touch the database.
  EXPECT_EQ(SessionStore(home.path()).recencies({}), Json::object());
}

TEST(SessionStore, WalDatabaseWithoutLogIsReadThroughAPrivateCopy) {
  CodexHome home;
  home.build(one_state(Json::array({thread(1)}), {{"wal", "no-wal-file"}}));
  const auto wal = home / "state_5.sqlite-wal";
  ASSERT_FALSE(std::filesystem::exists(wal));
  // The hook records where the copy was made, so its path can still be checked after the read has
  // removed it.
  std::filesystem::path copy;
  SessionStore store(home.path(), "all", {.after_private_copy = [&](const std::filesystem::path& p) { copy = p; }});
  EXPECT_EQ(ids_of(store.list()), std::set<std::string>{tid(1)});
  EXPECT_EQ(copy.filename(), "history.sqlite");
  // `rfind` from position 0 can match only at the start, so a result of 0 means the name has this
  // prefix.
  EXPECT_EQ(copy.parent_path().filename().string().rfind("vantry-history-", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));  // removed when the read ended
  EXPECT_FALSE(std::filesystem::exists(wal));                 // the Codex home was not written

  // The desktop starts writing while the copy is taken.
  SessionStore racing(home.path(), "all",
                      {.after_private_copy = [&](const std::filesystem::path&) { std::ofstream(wal) << ""; }});
  // Opening the stream is enough to create the log, even though nothing is written to it. Its
  // appearance means the copy may already be out of date, so the read must fail instead of
  // returning rows.
  try {
    racing.list();
    FAIL();
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(e.message(), kStoreUpdatingMessage);
  }
}

TEST(SessionStore, WalDatabaseWithLogIsOpenedInPlace) {
  CodexHome home;
  home.build(one_state(Json::array({thread(1)}), {{"wal", "with-wal-file"}}));
  // The hook runs only when a copy is taken, so the flag staying false shows the database was read
  // directly.
  bool copied = false;
  SessionStore store(home.path(), "all", {.after_private_copy = [&](const std::filesystem::path&) { copied = true; }});
  EXPECT_EQ(ids_of(store.list()), std::set<std::string>{tid(1)});
  EXPECT_FALSE(copied);
}

// Lists are kept per state of the index; each write must show in the very next list, even
// back-to-back commits of the same size within one file-time tick, in both journal modes.
// Reading the index never opens and closes the database file itself: that would drop the locks
// of every other connection of this process to it, and a writer could change pages under a read.
TEST(SessionStore, ReadsKeepTheLocksOfOtherConnections) {
  CodexHome home;
  home.build(one_state(Json::array({thread(1), thread(2)})));
  const auto database = home / "state_5.sqlite";
  // Another connection of this process in the middle of a read (rollback journal: a shared lock).
  auto reader = sqlite::Database::open(database, false);
  // `BEGIN` takes no lock by itself; the first `step` does. Stopping after one of two rows keeps
  // the read, and with it the shared lock, open.
  reader.exec("BEGIN");
  auto statement = reader.prepare("SELECT id FROM threads");
  ASSERT_TRUE(statement.step());
  // Without this precondition the same check after the store's reads would prove nothing.
  ASSERT_TRUE(test_support::locked_for_other_processes(database));

  SessionStore store(home.path());
  EXPECT_EQ(store.list().size(), 2u);
  EXPECT_EQ(store.get(tid(1))["id"], tid(1));
  EXPECT_TRUE(test_support::locked_for_other_processes(database));
  // The unfinished read has to end before `COMMIT` can let go of the shared lock.
  statement.reset();
  reader.exec("COMMIT");
}

TEST(SessionStore, KeptListsFollowEveryWriteAtOnce) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    CodexHome home;
    // Starts as a CLI chat so that both sources are present and the prompt history supplies its
    // label.
    const Json cli_thread = {{"originator", "codex-tui"}, {"source", "cli"}, {"title", "raw"}};
    Json spec = one_state(Json::array({thread(1, {{"name", "A"}}), thread(2), thread(3, cli_thread)}),
                          wal ? Json{{"wal", "with-wal-file"}} : Json::object());
    spec["history"] = {{{"session_id", tid(3)}, {"text", "old label"}}};
    home.build(spec);
    SessionStore store(home.path());
    SessionStore cli(home.path(), "cli");
    // Held open: in WAL mode the log and its index stay, and commits go to the log.
    auto writer = sqlite::Database::open(home / "state_5.sqlite", false);
    // Runs one statement outside any transaction, so each call is its own commit. The SQL must
    // take the new value as ?1, text or integer, and the thread id as ?2.
    const auto write = [&](const std::string& sql, const Json& value, int n) {
      auto statement = writer.prepare(sql);
      if (value.is_string()) statement.bind(1, value.get<std::string>());
      else statement.bind(1, value.get<std::int64_t>());
      statement.bind(2, tid(n));
      statement.step();
    };
    // Returns "absent" when the thread is not listed, which differs from the values expected
    // below. The key itself must exist in a row that is found.
    const auto field_of = [&](const Json& rows, int n, const char* key) {
      for (const auto& row : rows) {
        if (row["id"] == tid(n)) return row[key];
      }
      return Json("absent");
    };

    // This first call fills the kept list; without it the later calls would have nothing stale to
    // return.
    EXPECT_EQ(field_of(store.list(), 1, "name"), "A");
    EXPECT_EQ(store.available_sources(), Json::array({"cli", "desktop"}));
    // One-letter names keep the row size unchanged and the commits follow each other at once, so
    // neither file size nor time is enough to notice them.
    for (const char* name : {"B", "C", "D"}) {
      write("UPDATE threads SET name = ?1 WHERE id = ?2", name, 1);
      EXPECT_EQ(field_of(store.list(), 1, "name"), name);
    }
    // The `source` column still says `cli`, yet that source disappears: a known originator
    // outweighs it.
    write("UPDATE threads SET originator = ?1 WHERE id = ?2", "Codex Desktop", 3);
    EXPECT_EQ(store.available_sources(), Json::array({"desktop"}));
    write("UPDATE threads SET archived = ?1 WHERE id = ?2", 1, 1);
    // Archiving moves thread 1 from the default list to the archived one, so both kept lists have
    // to be renewed.
    EXPECT_EQ(ids_of(store.list()), (std::set<std::string>{tid(2), tid(3)}));
    EXPECT_EQ(ids_of(store.list({.archived = true})), std::set<std::string>{tid(1)});

    // The CLI store's labels follow the prompt history, not only the index.
    write("UPDATE threads SET originator = ?1 WHERE id = ?2", "codex-tui", 3);
    EXPECT_EQ(field_of(cli.list(), 3, "display_title"), "old label");
    std::ofstream(home / "history.jsonl", std::ios::app)
        << Json{{"session_id", tid(3)}, {"text", "new label"}}.dump() << "\n";
    // Only the history file changed since the previous call, so a list kept by database state
    // alone would still show the old label.
    EXPECT_EQ(field_of(cli.list(), 3, "display_title"), "new label");

    // A newer state database replaces the one the kept lists came from.
    std::filesystem::copy_file(home / "state_5.sqlite", home / "state_6.sqlite");
    {
      // Emptying the newer database makes the switch visible: any row listed afterwards must come
      // from the old one.
      auto newer = sqlite::Database::open(home / "state_6.sqlite", false);
      newer.exec("DELETE FROM threads");
    }
    // Set after the connection has closed, because its writes would change the time again. The ten
    // seconds make state_6 clearly the later file.
    std::filesystem::last_write_time(home / "state_6.sqlite",
                                     std::filesystem::last_write_time(home / "state_5.sqlite") +
                                         std::chrono::seconds(10));
    EXPECT_TRUE(store.list().empty());
  }
}

TEST(SessionStore, SearchBindsTheQueryAndKeepsLikeWildcards) {
  CodexHome home;
  home.build(one_state(Json::array({thread(1, {{"title", "50% done"}}), thread(2, {{"title", "5 items"}}),
                                    thread(3, {{"title", "a_b"}, {"cwd", "/x"}}), thread(4, {{"title", "axb"}}),
                                    thread(5, {{"name", "O'Brien"}, {"title", "t"}})})));
  SessionStore store(home.path());
  // Expected matches follow from the wildcards: "5%d" finds "50% done" but not "5 items", which
  // has no d after the 5.
  const auto search = [&](const std::string& q) { return ids_of(store.list({.query = q})); };
  // `%` and `_` act as LIKE wildcards.
  EXPECT_EQ(search("5%d"), std::set<std::string>{tid(1)});
  EXPECT_EQ(search("a_b"), (std::set<std::string>{tid(3), tid(4)}));
  EXPECT_EQ(search("/p2"), std::set<std::string>{tid(2)});  // cwd
  // The apostrophe is harmless in a bound value but would end a string literal in SQL text.
  EXPECT_EQ(search("O'Brien"), std::set<std::string>{tid(5)});
  // As plain text these match no chat; had they become part of the statement, the OR conditions
  // could have matched every row.
  EXPECT_TRUE(search("') OR 1=1 --").empty());
  EXPECT_TRUE(search("\" OR \"\"=\"").empty());
}

TEST(SessionStore, CliStoreSearchesAndLabelsFromPromptHistory) {
  CodexHome home;
  Json spec = one_state(Json::array({thread(1, {{"originator", "codex-tui"}, {"source", "cli"}, {"title", "raw"}}),
                                     thread(2, {{"originator", "codex-tui"}, {"source", "cli"}, {"name", "Named"}}),
                                     thread(3, {{"originator", "vantry"}, {"title", "gw"}})}));
  // Thread 1 has two prompts, the first with line breaks and tabs, and thread 2 has one made only
  // of spaces, which gives no label.
  spec["history"] = {{{"session_id", tid(1)}, {"text", "first   prompt\n\tabout  Rust"}},
                     {{"session_id", tid(1)}, {"text", "Deploy   the SERVICE"}},
                     {{"session_id", tid(2)}, {"text", "   "}}};
  home.build(spec);
  SessionStore cli(home.path(), "cli");
  const Json rows = cli.list();
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, Json> by_id;
  for (const auto& row : rows) by_id[row["id"]] = row;
  EXPECT_EQ(by_id[tid(1)]["display_title"], "Deploy the SERVICE");  // later lines win, whitespace collapsed
  EXPECT_EQ(by_id[tid(2)]["display_title"], "Named");
  EXPECT_EQ(by_id[tid(3)]["origin"], "cli");
  // Query and prompt are compared without regard to letter case or runs of whitespace.
  EXPECT_EQ(ids_of(cli.list({.query = "deploy   THE service"})), std::set<std::string>{tid(1)});
  // The word occurs only in the older prompt, so the search covers more than the text used as
  // label.
  EXPECT_EQ(ids_of(cli.list({.query = "rust"})), std::set<std::string>{tid(1)});
  // Outside a CLI store prompt history matches nothing.
  EXPECT_TRUE(SessionStore(home.path()).list({.query = "rust"}).empty());
}

TEST(SessionStore, OrderPagingArchiveAndProjects) {
  CodexHome home;
  // The time fields use different units: `recency_at_ms` is in milliseconds, `recency_at` and
  // `updated_at` in seconds. On one scale the threads stand at 5000000, 6000000, 7000000, 9000000
  // and 10000.
  Json spec = one_state(
      Json::array({thread(1, {{"recency_at_ms", 5000000}, {"project_id", "p1"}}), thread(2, {{"recency_at", 6000}}),
                   thread(3, {{"updated_at", 7000}}), thread(4, {{"archived", 1}, {"updated_at", 9000}}),
                   thread(5, {{"updated_at", 10}})}),
      {{"projects", {{{"id", "p1"}, {"name", "Pelorin"}}}}});
  home.build(spec);
  SessionStore store(home.path());
  const Json rows = store.list();
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row["id"]);
  // Thread 4 is archived and therefore missing, although it has the latest time.
  EXPECT_EQ(order, (std::vector<std::string>{tid(3), tid(2), tid(1), tid(5)}));
  EXPECT_EQ(rows[2]["_nativeProject"], (Json{{"id", "p1"}, {"name", "Pelorin"}}));
  EXPECT_TRUE(rows[0]["_nativeProject"].is_null());
  // Thread 5 is the oldest, yet pinning puts it first. It counts towards the limit, leaving one
  // place for the others.
  const Json pinned = store.list({.limit = 2, .pinned_ids = {tid(5)}});
  EXPECT_EQ(pinned[0]["id"], tid(5));
  EXPECT_EQ(pinned.size(), 2u);
  EXPECT_EQ(store.list({.limit = 1, .offset = 1})[0]["id"], tid(2));
  EXPECT_EQ(ids_of(store.list({.archived = true})), std::set<std::string>{tid(4)});

  const Json recency = store.recencies({tid(1), tid(2), tid(3), tid(9)});
  // Recency falls back from `recency_at_ms` to `recency_at` to `updated_at`; an id that is not in
  // the table yields 0 instead of an exception.
  EXPECT_EQ(recency, (Json{{tid(1), 5000000}, {tid(2), 6000000}, {tid(3), 7000000}, {tid(9), 0}}));
  const Json changes = store.notification_changes(6000000);
  // The bound is inclusive, as thread 2 sits exactly on 6000000, and archived chats such as thread
  // 4 are reported too.
  EXPECT_EQ(ids_of(changes), (std::set<std::string>{tid(2), tid(3), tid(4)}));
}

// The spawn data is stored as JSON text inside the `source` column, so it is dumped to a string.
// The null title makes readers fall back to a default one, and the originator stays `Codex
// Desktop` whatever the parent is.
Json subagent(int n, int parent, const Json& extra = Json::object()) {
  Json source = {{"subagent", {{"thread_spawn", {{"parent_thread_id", tid(parent)}, {"agent_nickname", "nick"},
                                                 {"agent_role", "worker"}, {"agent_path", "a/b"}}}}}};
  Json row = thread(n, {{"source", source.dump()}, {"title", nullptr}});
  row.update(extra);
  return row;
}

TEST(SessionStore, SubagentsBelongToTheirParentsLifecycle) {
  CodexHome home;
  home.build(one_state(Json::array({thread(1), subagent(2, 1), subagent(3, 2, {{"archived", 1}}),
                                    thread(4, {{"originator", "codex-tui"}, {"source", "cli"}}), subagent(5, 4),
                                    thread(6, {{"originator", nullptr}, {"source", "exec"}})})));
  SessionStore store(home.path());
  EXPECT_EQ(ids_of(store.list()), (std::set<std::string>{tid(1), tid(4)}));
  // Without an argument this store returns the desktop chat and its descendants, including the
  // archived grandchild 3, but not the CLI family 4 and 5 that `list` also covers.
  EXPECT_EQ(ids_of(store.lifecycle_threads()), (std::set<std::string>{tid(1), tid(2), tid(3)}));
  EXPECT_EQ(ids_of(store.lifecycle_threads(tid(4))), (std::set<std::string>{tid(4), tid(5)}));
  // Thread 5 has a desktop originator of its own, yet it belongs here because its parent is a CLI
  // chat.
  EXPECT_EQ(ids_of(SessionStore(home.path(), "cli").lifecycle_threads()), (std::set<std::string>{tid(4), tid(5)}));
  EXPECT_THROW(store.lifecycle_threads(tid(99)), ThreadNotFound);
  EXPECT_EQ(store.archive_flags(tid(1)), (Json{{tid(1), false}, {tid(2), false}, {tid(3), true}}));

  // Descendants at any depth are returned, archived ones included; `parentId` names the direct
  // parent, so the second agent points to thread 2 and not to the chat asked about.
  const Json agents = store.subagents(tid(1));
  ASSERT_EQ(agents["agents"].size(), 2u);
  EXPECT_EQ(agents["agents"][0]["parentId"], tid(1));
  EXPECT_EQ(agents["agents"][0]["title"], "子智能体");
  EXPECT_EQ(agents["agents"][0]["nickname"], "nick");
  EXPECT_EQ(agents["agents"][1]["parentId"], tid(2));
  EXPECT_EQ(agents["agents"][1]["archived"], true);
  EXPECT_FALSE(agents["limited"].get<bool>());

  const Json diagnostics = store.discovery_diagnostics(tid(2));
  // Subagents 2, 3 and 5 are counted in the whole table, not just below the target; the two
  // visible rows are threads 1 and 4.
  EXPECT_EQ(diagnostics["counts"]["subagent"], 3);
  EXPECT_EQ(diagnostics["counts"]["visible"], 2);
  EXPECT_EQ(diagnostics["target"]["reason"], "subagent");
  EXPECT_EQ(diagnostics["target"]["read"], "unavailable");
}

TEST(SessionStore, ArchiveFlagsRefuseAnIncompleteTable) {
  CodexHome home;
  // One null flag in the family makes the whole call fail, since reporting the child as unarchived
  // would be a guess.
  home.build(one_state(Json::array({thread(1), subagent(2, 1, {{"archived", nullptr}})})));
  try {
    SessionStore(home.path()).archive_flags(tid(1));
    FAIL();
  } catch (const StoreUnavailable& e) {
    EXPECT_EQ(e.message(), kArchiveIncompleteMessage);
  }
}

TEST(SessionStore, SubagentListStopsAt128) {
  Json threads = Json::array({thread(1)});
  for (int i = 0; i < 130; ++i) threads.push_back(subagent(100 + i, 1));
  CodexHome home;
  home.build(one_state(threads));
  const Json agents = SessionStore(home.path()).subagents(tid(1));
  // Of 130 children, two are left out, and `limited` is how the caller learns that the list was
  // cut.
  EXPECT_EQ(agents["agents"].size(), 128u);
  EXPECT_TRUE(agents["limited"].get<bool>());
}

TEST(SessionStore, SubagentHistoryWalksTheSpawnChain) {
  Json threads = Json::array({thread(1), thread(2)});
  // Builds a chain: 100 hangs from chat 1, 101 from 100, and so on up to 133. Agent 100 + i is
  // therefore i + 1 links below the chat.
  for (int i = 0; i < 34; ++i) threads.push_back(subagent(100 + i, i == 0 ? 1 : 99 + i, {{"rollout", "sessions/s.jsonl"}}));
  // These two name each other as parent, so a walk upwards never meets a chat and must end by
  // itself.
  threads.push_back(subagent(200, 201));
  threads.push_back(subagent(201, 200));
  CodexHome home;
  Json spec = one_state(threads);
  spec["rollouts"] = {{{"path", "sessions/s.jsonl"}, {"records", testing::turns_records(12)}}};
  home.build(spec);
  SessionStore store(home.path());
  // Returns the refusal message, or "accepted" if nothing was thrown. Other exception types pass
  // through and fail the test.
  const auto refused = [&](const std::string& chat, const std::string& agent) {
    try {
      store.subagent_history(chat, agent);
      return std::string("accepted");
    } catch (const ThreadNotFound& e) {
      return e.message();
    }
  };
  const Json history = store.subagent_history(tid(1), tid(131));  // 32 links up
  // The rollout holds 12 turns, so the result also shows that subagent history is limited to ten.
  EXPECT_EQ(history["turns"].size(), 10u);
  EXPECT_EQ(refused(tid(1), tid(132)), "子智能体不属于此聊天");  // 33 links
  EXPECT_EQ(refused(tid(1), tid(200)), "子智能体不属于此聊天");  // a cycle
  // Agent 100 is valid, but its chain ends at chat 1; asking through chat 2 must not open it.
  EXPECT_EQ(refused(tid(2), tid(100)), "子智能体不属于此聊天");
  EXPECT_EQ(refused(tid(1), tid(999)), "子智能体不存在");
  // A chat is not its own subagent, and this gets its own message rather than the one for a
  // foreign agent.
  EXPECT_EQ(refused(tid(1), tid(1)), "请选择子智能体");
}

}  // namespace
}  // namespace pelorin::sessions
