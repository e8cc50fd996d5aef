// Chat store speed: listing 10,000 saved chats against the bare SQL query on the same database,
// and the newest timeline page of a 1,000,000-line rollout (with peak resident memory, which
// must follow the page rather than the file). Figures are printed as ratios from one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "features/sessions/chat_normalization.hpp"
#include "features/sessions/session_store.hpp"
#include "features/sessions/timeline.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelorin;
using namespace pelorin::sessions;

// The insert loop, both list limits and the row-count check share this number, so the bare query
// and the store stay comparable when it changes.
constexpr int kChats = 10000;
// Counts the session_meta header as well, so the loop below writes 999,999 further lines.
constexpr int kRolloutLines = 1000000;

// Filled by record() under "bare", "list" and "page". main() tests for a key before reading it, so
// a benchmark filtered out on the command line just loses its line in the report.
std::map<std::string, double> g_seconds_per_iteration;

fs::path make_home() {
  // mkdtemp() overwrites the six X characters in place, so it needs a writable string, which then
  // holds the real path.
  std::string pattern = (fs::temp_directory_path() / "bench chat store #XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path home = pattern;
  fs::create_directories(home / "sessions");
  return home;
}

std::string thread_id(int n) {
  // The fixed prefix is 24 characters and the number is padded to 12, so an id takes 36 plus the
  // terminator. thread_id(7) ends in 000000000007.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

const fs::path& home() {
  // Built once, on the first call; later calls return the same path. main() makes that first call,
  // so the fixture's cost stays out of the timed loops.
  static const fs::path path = [] {
    const fs::path dir = make_home();
    auto db = sqlite::Database::open(dir / "state_5.sqlite");
    db.exec(
        "CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT, title TEXT, cwd TEXT, updated_at INTEGER, "
        "updated_at_ms INTEGER, recency_at INTEGER, recency_at_ms INTEGER, model_provider TEXT, model TEXT, "
        "originator TEXT, source TEXT, thread_source TEXT, archived INTEGER, is_pinned INTEGER, project_id TEXT, "
        "rollout_path TEXT, agent_nickname TEXT, agent_role TEXT, agent_path TEXT)");
    // One transaction around the 10,000 inserts; without it SQLite would commit each row on its
    // own.
    db.exec("BEGIN");
    auto insert = db.prepare(
        "INSERT INTO threads (id, title, cwd, updated_at, recency_at_ms, model_provider, model, originator, source, "
        "archived, rollout_path) VALUES (?1, ?2, ?3, ?4, ?5, 'openai', 'gpt', ?6, ?7, 0, ?8)");
    for (int i = 0; i < kChats; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset, so the
      // reset comes before the binds.
      insert.reset();
      insert.bind(1, thread_id(i));
      insert.bind(2, "Chat number " + std::to_string(i) + " about something");
      insert.bind(3, "/home/user/project-" + std::to_string(i % 50));
      insert.bind(4, 1700000000 + i);
      // Milliseconds, where the column before it is in seconds. Recency rises by one second per
      // chat, so the bare query's descending order starts with chat 9999.
      insert.bind(5, static_cast<std::int64_t>(1700000000000LL + i * 1000LL));
      // Rows 0, 3, 6 and so on up to 9999 are terminal chats, 3,334 of them; the other 6,666 are
      // desktop ones. Originator and source use the same test so that they agree.
      insert.bind(6, i % 3 == 0 ? "codex-tui" : "Codex Desktop");
      insert.bind(7, i % 3 == 0 ? "cli" : "vscode");
      // The rows share one rollout file, whose header names thread 0, the id the page benchmark
      // asks for.
      insert.bind(8, (dir / "sessions/long.jsonl").string());
      insert.step();
    }
    db.exec("COMMIT");
    // A rollout of a million lines: a turn every ten lines.
    std::ofstream out(dir / "sessions/long.jsonl");
    out << R"({"type":"session_meta","payload":{"id":")" << thread_id(0) << "\"}}\n";
    for (int line = 1, turn = 0; line < kRolloutLines; ++line) {
      switch ((line - 1) % 10) {
        case 0: out << R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"turn-)" << turn << "\"}}\n"; break;
        case 1: out << R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"question )" << turn << "\"}]}}\n"; break;
        // The post-increment writes the number of the turn being closed and moves on afterwards,
        // so start and end carry the same id.
        case 9: out << R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"turn-)" << turn++ << "\"}}\n"; break;
        default: out << R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"working on step )" << line << "\"}]}}\n";
      }
    }
    // Leaving the lambda destroys the stream, which flushes and closes the rollout before a
    // benchmark reads it.
    return dir;
  }();
  return path;
}

// The library may call a benchmark several times with growing iteration counts. Each call
// overwrites the entry, so the figure of the last run is the one reported.
void record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration total) {
  if (state.iterations() > 0) {
    g_seconds_per_iteration[name] = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  }
}

void BM_BareListQuery(benchmark::State& state) {
  const fs::path db_path = home() / "state_5.sqlite";
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Opening and preparing lie inside the timed span, so the figure covers a whole open, query
    // and read.
    auto db = sqlite::Database::open_read_only(db_path);
    auto statement = db.prepare(
        "SELECT id, name, title, cwd, updated_at, updated_at_ms, recency_at, recency_at_ms, model_provider, model, "
        "originator, source, thread_source, archived, is_pinned, project_id, rollout_path, agent_nickname, "
        "agent_role, agent_path FROM threads WHERE archived = 0 ORDER BY COALESCE(recency_at_ms, recency_at * 1000, "
        "updated_at * 1000) DESC, id DESC LIMIT ?1");
    statement.bind(1, kChats);
    std::size_t bytes = 0;
    while (statement.step()) {
      // Reads 20 columns of 10,000 rows as text. The sum depends on each value's length, which
      // gives DoNotOptimize a result that needs the reads.
      for (int c = 0; c < statement.column_count(); ++c) bytes += statement.column_text(c).size();
    }
    benchmark::DoNotOptimize(bytes);
    total += std::chrono::steady_clock::now() - start;
  }
  record(state, "bare", total);
}
BENCHMARK(BM_BareListQuery)->Unit(benchmark::kMillisecond);

void BM_StoreList(benchmark::State& state) {
  // One store serves the whole loop here, while the page benchmark builds a new one per iteration.
  SessionStore store(home());
  ListOptions options;
  options.limit = kChats;
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Json rows = store.list(options);
    if (rows.size() != static_cast<std::size_t>(kChats)) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
    total += std::chrono::steady_clock::now() - start;
  }
  record(state, "list", total);
}
BENCHMARK(BM_StoreList)->Unit(benchmark::kMillisecond);

// What a phone's first look at a long chat costs: the saved history's newest turns read
// backwards, normalized for the window, projected into rows, and the newest page.
void BM_NewestTimelinePage(benchmark::State& state) {
  // Called for its effect: the fixture must exist before the clock starts.
  home();
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    SessionStore store(home());  // a fresh store: no history cache hit
    const Json history = store.history(thread_id(0), 2);
    NormalizeOptions normalize;
    normalize.connected = false;
    normalize.item_limit = 40;
    Json view = normalize_state(history, normalize);
    // The view comes from saved history with no live session behind it, so the sequence is set by
    // hand before the timeline takes the view.
    view["sequence"] = 1;
    Timeline timeline;
    timeline.update(view, 40);
    Json page = timeline.page(20);
    if (page["rows"].empty()) state.SkipWithError("empty page");
    benchmark::DoNotOptimize(page);
    total += std::chrono::steady_clock::now() - start;
  }
  record(state, "page", total);
}
BENCHMARK(BM_NewestTimelinePage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Built before the first reading, so the memory the fixture needed counts as "before". ru_maxrss
  // is a high-water mark that does not fall, so the rise between the two readings belongs to the
  // benchmarks.
  home();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  benchmark::RunSpecifiedBenchmarks();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const auto rollout_bytes = fs::file_size(home() / "sessions/long.jsonl");
  std::printf("\n");
  // Both keys are tested first because operator[] would insert a zero for a missing one and the
  // ratio would divide by it.
  if (g_seconds_per_iteration.count("list") && g_seconds_per_iteration.count("bare")) {
    std::printf("list of %d chats / bare SQL query: %.2fx (budget 2.00x)\n", kChats,
                g_seconds_per_iteration["list"] / g_seconds_per_iteration["bare"]);
  }
  if (g_seconds_per_iteration.count("page")) {
    std::printf("newest timeline page of a %d-line rollout: %.2f ms (budget 50 ms)\n", kRolloutLines,
                g_seconds_per_iteration["page"] * 1000);
  }
  // Linux gives ru_maxrss in KiB, so one division by 1024 yields MiB; the file size is in bytes
  // and needs two.
  std::printf("peak RSS: %.1f MiB (before the benchmarks %.1f MiB); rollout file %.1f MiB\n", after.ru_maxrss / 1024.0,
              before.ru_maxrss / 1024.0, static_cast<double>(rollout_bytes) / (1024.0 * 1024.0));
  std::error_code ignored;
  fs::remove_all(home(), ignored);
  benchmark::Shutdown();
  return 0;
}
