// The one helper that starts child processes. Programs get an argument vector, never a shell
// string built from input; secrets travel through standard input or the environment. A child
// can run in its own session (so the whole group can be killed) and within a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelorin {

// Every member has a default, so designated initializers may name only what they change.
struct ProcessOptions {
  std::vector<std::string> argv{};                  // argv[0] is looked up on PATH if it has no '/'
  std::optional<std::filesystem::path> cwd{};
  std::map<std::string, std::optional<std::string>> env{};  // set (value) or unset (nullopt) over ours
  bool clear_env = false;                           // start from an empty environment
  std::string stdin_data{};                         // written then closed
  std::optional<std::chrono::milliseconds> timeout{};  // whole process group killed on expiry
  bool new_session = true;
  std::size_t output_limit = 16 * 1024 * 1024;      // bytes kept of each stream; the rest is read and dropped
  std::chrono::milliseconds kill_grace{2000};       // after the time limit: SIGTERM, this long, then SIGKILL
};

struct ProcessResult {
  int exit_code = -1;      // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs to completion. Throws std::system_error when the program cannot be started (not found on
// PATH, not executable, `cwd` unusable). Without `new_session` the time limit kills only the child.
ProcessResult run_process(const ProcessOptions& options);

// Starts a detached child (new session, standard input fed from `stdin_data` then closed,
// output appended to `log_file` (created 0600) or /dev/null) and returns its process id without
// waiting for it. Standard input beyond the pipe's capacity (at most 1 MiB) waits for the child
// to read it. The child is not ours to reap (it is reparented at once); `timeout`,
// `new_session` and `output_limit` do not apply. Throws std::system_error like run_process.
pid_t spawn_detached(const ProcessOptions& options, const std::optional<std::filesystem::path>& log_file);

}  // namespace pelorin
