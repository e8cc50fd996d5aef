// The project's git repository, seen and changed through the `git` program only: the runner
// (scrubbed environment, fixed safety options, filter programs neutralised for reads, output and
// time limits), porcelain-v2 status with its version digest, diffs of changed files, history,
// commits, branches and the locked write operations.
// Threading: stateless; writes serialise on the repository's lock file
// (<git dir>/vantry-workbench.lock, flock, never waited for) across threads and processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace pelorin::workspace {

struct GitResult {
  int exit_code = -1;
  std::string out;
  bool truncated = false;
  bool ok() const { return exit_code == 0 && !truncated; }
};

struct GitCall {
  std::vector<std::string> args{};
  bool write = false;
  std::size_t limit = 2 * 1024 * 1024;
  std::string input{};  // standard input
  // Config keys set for this call through GIT_CONFIG_COUNT/KEY/VALUE (never on the command line,
  // where a "=" in a key would split it).
  std::vector<std::pair<std::string, std::string>> config{};
};

// Runs git in `cwd`. A missing git: "此电脑或 SSH 服务器未安装 Git"; a time-out (10 s reads, 30 s
// writes) fails with the read or write message. Standard error is discarded.
GitResult run_git(const std::string& cwd, const GitCall& call);

// The keys that neutralise the repository's filter drivers for reads ("" for clean/process,
// "false" for required).
std::vector<std::pair<std::string, std::string>> neutral_filters(const std::string& cwd);

// One parsed status, as git-status answers it, plus what the operations need.
struct GitEntry {
  std::string path;
  std::optional<std::string> old_path;
  char index = '.';
  char worktree = '.';
  bool conflict = false;
  bool untracked = false;
  bool submodule = false;
};

struct GitState {
  bool available = false;
  std::string project;
  std::string toplevel;
  std::string git_dir;
  std::string scope;   // "." at the top
  std::string prefix;  // scope + "/", empty at the top
  std::string branch;
  std::string commit;
  std::optional<std::string> upstream;
  std::optional<std::int64_t> ahead, behind;
  std::optional<std::string> operation;
  std::string version;
  std::vector<GitEntry> entries;
  std::vector<std::pair<std::string, std::string>> filters;

  Json to_json() const;
};

// `root` is the resolved project directory.
GitState git_state(const std::string& root);
// Parses porcelain v2 (-z) records into entries below `prefix` (paths made relative to it), and
// fills the header fields of `state`. Pure.
void parse_porcelain_v2(std::string_view output, const std::string& prefix, GitState& state);

Json git_status(const std::string& root);
Json git_diff(const std::string& root, const Json& path, const Json& section);
Json git_history(const std::string& root, const Json& limit, const Json& ref);
Json git_commit(const std::string& root, const Json& revision);
Json git_history_diff(const std::string& root, const Json& revision, const Json& path);
Json git_branches(const std::string& root);
Json git_action(const std::string& root, const Json& params);

// A unified diff of two texts (3 lines of context), as the diff views answer it: `kind` "text"
// with `diff` and `metadataOnly`, or "large" (a null side, or more than 8000 lines), "binary".
Json text_diff(const std::optional<std::string>& before, const std::optional<std::string>& after,
               const std::string& old_path, const std::string& path);
// The hunks only ("@@ … @@" onwards; empty when the texts are equal). Pure. Meant for texts of
// at most 8000 lines together (text_diff's limit): the table it builds grows with the product of
// the two sides' changed lines.
std::string unified_hunks(std::string_view before, std::string_view after, int context = 3);

}  // namespace pelorin::workspace
