// Catalog speed: a cold model read (nothing stored: the catalog runtime is started and asked)
// against a warm one (the same identity, answered from the durable store), and the number of
// runtimes started per 100 warm reads, whose budget is one. The runtime is the fake `codex` of
// tests/fakes, so the cold side measures process start-up more than anything else.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "clients/codex/catalog.hpp"
#include "core/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelorin;

struct World {
  fs::path home;
  fs::path project;
  std::unique_ptr<codex::Catalog> catalog;
};

World& world() {
  static World* shared = [] {
    std::string pattern = (fs::temp_directory_path() / "bench catalog #XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* w = new World();
    const fs::path dir = pattern;
    w->home = dir / "codex-home";
    w->project = dir / "project";
    fs::create_directories(w->home);
    fs::create_directories(w->project);
    // The fake runtime of the source tree: PELORIN_SOURCE_ROOT, else the tree this file was built from.
    const char* root = std::getenv("PELORIN_SOURCE_ROOT");
    const fs::path source = root != nullptr ? fs::path(root) : fs::absolute(fs::path(__FILE__)).parent_path().parent_path();
    const fs::path fake = source / "tests" / "fakes" / "fake_codex.py";
    if (!fs::exists(fake)) {
      std::fprintf(stderr, "fake runtime not found at %s: set PELORIN_SOURCE_ROOT\n", fake.string().c_str());
      std::exit(2);
    }
    const fs::path runtime = dir / "bin" / "codex";
    fs::create_directories(runtime.parent_path());
    std::ofstream(runtime) << "#!/bin/sh\nexec python3 '" << fake.string() << "' \"$@\"\n";
    fs::permissions(runtime, fs::perms::owner_all);
    Json models = Json::array();
    for (int i = 0; i < 40; ++i) {
      const std::string id = "model-" + std::to_string(i);
      models.push_back({{"id", id}, {"model", id}, {"supportedReasoningEfforts", {{{"reasoningEffort", "low"}}}}});
    }
    std::ofstream(dir / "scenario.json") << Json{{"account", {{"type", "chatgpt"}}}, {"models", models}}.dump();
    codex::Catalog::Options options;
    options.codex_home = w->home;
    options.executable = runtime;
    options.background_refresh = false;
    options.runtime_env = {{"FAKE_CODEX_SCENARIO", (dir / "scenario.json").string()}};
    options.environment = [] { return std::map<std::string, std::string>{}; };
    options.stop_grace = std::chrono::milliseconds(200);
    w->catalog = std::make_unique<codex::Catalog>(std::move(options));
    return w;
  }();
  return *shared;
}

void BM_CatalogColdRead(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.catalog->invalidate_models();
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.catalog->models(w.project, false, ""));
  }
}
BENCHMARK(BM_CatalogColdRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CatalogWarmRead(benchmark::State& state) {
  World& w = world();
  w.catalog->models(w.project, false, "");  // stored once
  const std::size_t before = w.catalog->runtimes_started();
  for (auto _ : state) benchmark::DoNotOptimize(w.catalog->models(w.project, false, ""));
  const double per_100 =
      static_cast<double>(w.catalog->runtimes_started() - before) * 100.0 / static_cast<double>(state.iterations());
  state.counters["runtimes_per_100_reads"] = per_100;
  std::printf("catalog: %.2f runtimes started per 100 warm reads (budget 1): %s\n", per_100,
              per_100 <= 1.0 ? "within budget" : "OVER BUDGET");
}
BENCHMARK(BM_CatalogWarmRead)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
