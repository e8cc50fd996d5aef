// A Codex home for one test, built by tests/fakes/codex_home.py from a JSON spec, under a path
// with spaces, '#', '?' and '%' so every open of it goes through escaped URIs. Also the rollout
// record helpers the tests compose specs from.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "core/process.hpp"

namespace pelorin::sessions::testing {

// Fails loudly when the variable is unset, since guessing from the working directory could pick
// the wrong tree.
inline std::filesystem::path source_root() {
  const char* root = std::getenv("PELORIN_SOURCE_ROOT");
  if (root == nullptr) throw std::runtime_error("PELORIN_SOURCE_ROOT is not set");
  return root;
}

inline Json read_case_table(const std::string& name) {
  std::ifstream in(source_root() / "tests/features/sessions/cases" / name);
  return Json::parse(in);
}

// The interpreter behind `python3`, resolved once (version-manager shims cost most of a second
// per start).
inline const std::string& python() {
  // A function-local static is initialised once per process, so later calls reuse the path without
  // starting Python again.
  static const std::string interpreter = [] {
    ProcessOptions options;
    options.argv = {"python3", "-c", "import sys; print(sys.executable)"};
    const auto result = run_process(options);
    std::string path = result.out;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // If the probe fails or prints nothing, the bare name is used and resolved at each start.
    return result.ok() && !path.empty() ? path : std::string("python3");
  }();
  return interpreter;
}

// Owns a temporary root with the home inside it. The constructor creates just the root; the home's
// contents come from the builder script.
class CodexHome {
 public:
  CodexHome() {
    // mkdtemp rewrites the trailing X characters in place, so the pattern must be a writable
    // string, and it holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "pelorin sessions #?%-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    home_ = root_ / "codex home #1 ?x=%41";
  }
  ~CodexHome() {
    // The error_code overloads keep the destructor from throwing. Owner access to the root is
    // restored first, because a test may have removed it and deletion would then fail.
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would delete the same tree a second time, possibly while the other object still uses
  // it.
  CodexHome(const CodexHome&) = delete;
  CodexHome& operator=(const CodexHome&) = delete;

  void build(const Json& spec) const {
    const auto spec_file = root_ / "spec.json";
    // The temporary stream closes at the end of this statement, so the spec is fully written
    // before the script reads it.
    std::ofstream(spec_file) << spec.dump();
    run({python(), (source_root() / "tests/fakes/codex_home.py").string(), spec_file.string(), home_.string()});
  }
  // A rollout of `lines` lines with a turn start every `turn_every` lines.
  void long_rollout(const std::string& relative, int lines, int turn_every = 10) const {
    run({python(), (source_root() / "tests/fakes/codex_home.py").string(), "long-rollout", (home_ / relative).string(),
         std::to_string(lines), std::to_string(turn_every)});
  }

  const std::filesystem::path& path() const { return home_; }
  // The directory around the home, for files that must lie outside it.
  const std::filesystem::path& outside() const { return root_; }
  std::filesystem::path operator/(const std::string& relative) const { return home_ / relative; }

 private:
  // Waits for the script and throws with its error output, so a broken fixture stops the test
  // before its assertions.
  static void run(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = std::chrono::seconds(60);
    const auto result = run_process(options);
    if (!result.ok()) throw std::runtime_error("codex_home.py failed: " + result.err);
  }
  std::filesystem::path root_;
  std::filesystem::path home_;
};

// --- rollout records (the same line forms the builder documents) ---

inline Json task_started(const std::string& turn) {
  return {{"type", "event_msg"}, {"payload", {{"type", "task_started"}, {"turn_id", turn}}}};
}
inline Json task_complete(const std::string& turn) {
  return {{"type", "event_msg"}, {"payload", {{"type", "task_complete"}, {"turn_id", turn}}}};
}
inline Json turn_aborted(const std::string& turn) {
  return {{"type", "event_msg"}, {"payload", {{"type", "turn_aborted"}, {"turn_id", turn}}}};
}
inline Json user_line(const std::string& text) {
  // The extra brace level makes content an array holding one object.
  return {{"type", "response_item"},
          {"payload", {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}}}};
}
inline Json assistant_line(const std::string& text, const std::string& phase = "final_answer") {
  return {{"type", "response_item"},
          {"payload",
           {{"type", "message"}, {"role", "assistant"}, {"phase", phase}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}};
}
inline Json session_meta(const std::string& thread) {
  return {{"type", "session_meta"}, {"payload", {{"id", thread}}}};
}
// Pass the same call id to function_output_line to pair a call with its output.
inline Json function_call_line(const std::string& call, const std::string& name = "shell") {
  return {{"type", "response_item"},
          {"payload", {{"type", "function_call"}, {"call_id", call}, {"name", name}, {"arguments", "{}"}}}};
}
inline Json function_output_line(const std::string& call, const std::string& output = "ok") {
  return {{"type", "response_item"}, {"payload", {{"type", "function_call_output"}, {"call_id", call}, {"output", output}}}};
}
inline Json item_completed(const std::string& thread, const std::string& turn, const Json& item) {
  return {{"type", "event_msg"},
          {"payload", {{"type", "item_completed"}, {"thread_id", thread}, {"turn_id", turn}, {"item", item}}}};
}
// Records are in the order of a finished turn. For an open or aborted one, combine the single
// helpers instead.
inline Json simple_turn(const std::string& turn, const std::string& question, const std::string& answer) {
  return Json::array({task_started(turn), user_line(question), assistant_line(answer), task_complete(turn)});
}
// Returns one flat list, not a list per turn: a count of 2 gives eight records, t0 with q0 and a0,
// then t1 with q1 and a1.
inline Json turns_records(int count, const std::string& prefix = "t") {
  Json records = Json::array();
  for (int i = 0; i < count; ++i) {
    for (auto& r : simple_turn(prefix + std::to_string(i), "q" + std::to_string(i), "a" + std::to_string(i))) {
      records.push_back(r);
    }
  }
  return records;
}

// Thread ids that read well in failures: 00000000-0000-4000-8000-0000000000NN.
inline std::string tid(int n) {
  // The padded number fills the last 12 digits, so tid(7) ends in 000000000007. The 36 characters
  // and the terminator fit the buffer.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

}  // namespace pelorin::sessions::testing
