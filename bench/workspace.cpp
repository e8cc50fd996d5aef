// Workspace speed: the git status of a repository with 10,000 files (100 of them changed, 100
// new) against the bare `git status --porcelain=v2` on the same repository, and one listing page
// of a 5,000-entry directory against `ls -l` of it (both stat every entry). Ratios come from one
// run; the budget is 1.5x of the bare command. Both sides start their programs through the same
// process helper with a time limit, so the helper's own costs are on both sides.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/json.hpp"
#include "core/process.hpp"
#include "features/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelorin;

// Spread 100 to a directory, which gives d0 to d99.
constexpr int kRepositoryFiles = 10000;
constexpr int kDirectoryEntries = 5000;

std::map<std::string, double> g_seconds_per_iteration;

// For building the fixture: a failed git command ends the program, so nothing is timed on a
// half-made repository.
void must(const ProcessOptions& options) {
  if (!run_process(options).ok()) std::abort();
}

// Builds both trees on the first call and returns the same path from then on; main() makes that
// call before any benchmark runs.
const fs::path& base() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "bench workspace #XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path dir = pattern;
    const fs::path repo = dir / "repo";
    for (int i = 0; i < kRepositoryFiles; ++i) {
      // Integer division picks the directory: file 1234 goes to d12/file-1234.txt.
      const fs::path file = repo / ("d" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "line " << i << "\n";
    }
    // Naming the branch keeps the repository independent of the user's default.
    must({.argv = {"git", "init", "-q", "-b", "main"}, .cwd = repo});
    must({.argv = {"git", "add", "-A"}, .cwd = repo});
    // The identity is passed on the command line, so the commit works on a machine where git has
    // none configured.
    must({.argv = {"git", "-c", "user.name=b", "-c", "user.email=b@e", "commit", "-q", "-m", "files"}, .cwd = repo});
    for (int i = 0; i < 100; ++i) {
      // File i * 100 is the first one in directory i, so one file changes in each directory. The
      // new text is 8 bytes and the committed ones 7, 9 or 10, so the size alone shows the change.
      std::ofstream(repo / ("d" + std::to_string(i)) / ("file-" + std::to_string(i * 100) + ".txt")) << "changed\n";
      // New files go in the root because git status folds an untracked directory into a single
      // entry, which would break the count of 200.
      std::ofstream(repo / ("new-" + std::to_string(i) + ".txt")) << "new\n";
    }
    const fs::path listing = dir / "listing";
    fs::create_directories(listing);
    // Each temporary stream creates an empty file and closes it at once.
    for (int i = 0; i < kDirectoryEntries; ++i) std::ofstream(listing / ("entry-" + std::to_string(i)));
    return dir;
  }();
  return path;
}

void record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration total) {
  if (state.iterations() > 0) {
    // A later call for the same name overwrites the figure, so the last run's average is reported.
    g_seconds_per_iteration[name] = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  }
}

template <class Body>
void timed(benchmark::State& state, const std::string& name, Body body) {
  // Makes sure the fixture exists before the clock starts; inside the loop nothing but the body is
  // timed.
  base();
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    total += std::chrono::steady_clock::now() - start;
  }
  record(state, name, total);
}

void BM_BareGitStatus(benchmark::State& state) {
  timed(state, "bare-status", [] {
    const auto result = run_process({.argv = {"git", "status", "--porcelain=v2"}, .cwd = base() / "repo", .timeout = std::chrono::seconds(10)});
    benchmark::DoNotOptimize(result.out);
  });
}
BENCHMARK(BM_BareGitStatus)->Unit(benchmark::kMillisecond);

void BM_WorkspaceStatus(benchmark::State& state) {
  timed(state, "status", [&] {
    const Json status = workspace::operate((base() / "repo").string(), "git-status", {});
    // 100 changed plus 100 new files. A different count means the two sides did not do the same
    // work.
    if (status["entries"].size() != 200) state.SkipWithError("wrong entry count");
  });
}
BENCHMARK(BM_WorkspaceStatus)->Unit(benchmark::kMillisecond);

void BM_BareLs(benchmark::State& state) {
  timed(state, "bare-ls", [] {
    const auto result = run_process({.argv = {"ls", "-l", (base() / "listing").string()}});
    benchmark::DoNotOptimize(result.out);
  });
}
BENCHMARK(BM_BareLs)->Unit(benchmark::kMillisecond);

void BM_ListingPage(benchmark::State& state) {
  timed(state, "list", [&] {
    const Json page = workspace::operate(base().string(), "list", {{"path", "listing"}});
    // Compares the total reported for the directory, not the number of rows on the page.
    if (page["total"] != kDirectoryEntries) state.SkipWithError("wrong entry count");
  });
}
BENCHMARK(BM_ListingPage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  base();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  const auto ratio = [](const char* label, const char* ours, const char* bare) {
    // Both figures must exist: a benchmark filtered out leaves no entry, and its ratio is then not
    // printed.
    if (g_seconds_per_iteration.count(ours) && g_seconds_per_iteration.count(bare)) {
      std::printf("%s: %.2f ms / %.2f ms = %.2fx (budget 1.50x)\n", label, g_seconds_per_iteration[ours] * 1000,
                  g_seconds_per_iteration[bare] * 1000, g_seconds_per_iteration[ours] / g_seconds_per_iteration[bare]);
    }
  };
  ratio("git status of 10,000 files / bare git status --porcelain=v2", "status", "bare-status");
  ratio("listing page of 5,000 entries / ls -l", "list", "bare-ls");
  std::error_code ignored;
  // The error_code form does not throw on a file-system error, so a failed cleanup leaves the
  // printed results and exit code alone.
  fs::remove_all(base(), ignored);
  benchmark::Shutdown();
  return 0;
}
