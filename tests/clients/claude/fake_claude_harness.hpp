// A private Claude configuration directory with the fake `claude` (tests/fakes/claude_bin) as
// the profile's binary, its behaviour script, its message log and saved transcripts written by
// tests/fakes/fake_claude_transcripts.py.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/claude/cli_profile.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

namespace pelorin::fakes {

inline std::filesystem::path fakes_root() {
  const char* root = std::getenv("PELORIN_SOURCE_ROOT");
  if (root == nullptr) throw std::runtime_error("PELORIN_SOURCE_ROOT is not set");
  return std::filesystem::path(root) / "tests" / "fakes";
}

class FakeClaude {
 public:
  FakeClaude() {
    char pattern[] = "/tmp/fake-claude-XXXXXX";
    root_ = std::filesystem::canonical(::mkdtemp(pattern));
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(project());
    ::setenv("FAKE_CLAUDE_SCRIPT", (root_ / "script.json").c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", log_path().c_str(), 1);
    script(Json::object());
  }
  ~FakeClaude() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeClaude(const FakeClaude&) = delete;
  FakeClaude& operator=(const FakeClaude&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path project() const { return root_ / "project"; }
  std::filesystem::path uploads() const { return root_ / "uploads"; }
  std::filesystem::path log_path() const { return root_ / "claude-log.jsonl"; }

  void script(const Json& value) const { std::ofstream(root_ / "script.json") << value.dump(); }

  claude::CliProfile profile() const {
    return {.binary = fakes_root() / "claude_bin" / "claude",
            .directory = config(),
            .origin = claude::profile_origin("environment:", config())};
  }
  claude::ProfileResolver resolver() const {
    return [p = profile()] { return std::optional<claude::CliProfile>(p); };
  }

  // Writes a saved transcript; `spec` as fake_claude_transcripts.py takes it (cwd defaults to
  // the project folder). Returns its path.
  std::filesystem::path transcript(Json spec) const {
    if (!spec.contains("cwd")) spec["cwd"] = project().string();
    const ProcessResult result = run_process(
        {.argv = {"/usr/bin/python3", (fakes_root() / "fake_claude_transcripts.py").string(), config().string(),
                  spec.dump()},
         .timeout = std::chrono::seconds(20)});
    if (!result.ok()) throw std::runtime_error("transcript builder failed: " + result.err);
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Every line the fake logged (command lines and received messages).
  std::vector<Json> log() const {
    std::vector<Json> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  // The command lines of session processes (`-p`).
  std::vector<Json> sessions_started() const {
    std::vector<Json> started;
    for (const auto& line : log()) {
      if (line.contains("argv") && !line["argv"].empty() && line["argv"][0] == "-p") started.push_back(line["argv"]);
    }
    return started;
  }
  // Received messages of one type.
  std::vector<Json> received(const std::string& type) const {
    std::vector<Json> found;
    for (const auto& line : log()) {
      if (line.contains("received") && line["received"].value("type", "") == type) found.push_back(line["received"]);
    }
    return found;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace pelorin::fakes
