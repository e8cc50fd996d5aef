// The gateway's end of the runner program that drives jobs and terminals on a remote host: the
// exact command line (the runner goes to the host's `python3 -u -c` as one shell-quoted word; its
// arguments travel inside it as base64 of JSON, so no host, path or command can change what the
// remote shell runs), and the running link: a child process with a request pipe written one JSON
// line at a time and an output pipe read line by line.
// RunnerLink: send() may be called from any thread (one write lock); read_line() from one reader
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/json.hpp"
#include "features/terminals/path_completion.hpp"

namespace pelorin::terminals {

inline constexpr const char* kBadSshAlias = "SSH 别名无效";

// InvalidInput "SSH 别名无效" unless non-empty, not beginning with "-" and without whitespace.
void check_ssh_alias(const std::string& alias);

// The runner program text (embedded at build time).
std::string_view remote_runner_script();

// The remote command that runs the runner's `kind` ("job" or "terminal") with `args`.
std::string runner_command(const std::string& kind, const Json& args);

// How a remote host is reached: its name in messages ("SSH") and the argument vector that runs
// a remote command there.
struct RemoteTransport {
  std::string name;
  std::function<std::vector<std::string>(const std::string& remote_command)> argv;
};

// `ssh -T -o BatchMode=yes … <alias> <remote command>`; the alias is checked first.
RemoteTransport ssh_transport(const std::string& alias);

class RunnerLink {
 public:
  // Starts `argv` (argv[0] found on PATH when it has no slash) in a new session, standard error
  // discarded. Throws std::system_error when it cannot be started.
  static std::unique_ptr<RunnerLink> start(const std::vector<std::string>& argv);
  ~RunnerLink();
  RunnerLink(const RunnerLink&) = delete;
  RunnerLink& operator=(const RunnerLink&) = delete;

  // Writes one compact JSON line; false once the pipe is closed or broken.
  bool send(const Json& value);
  // Closes the request pipe (the runner reads its end).
  void close_input();
  // The next output line without its newline; nothing at the end of the output.
  std::optional<std::string> read_line();
  // Kills the process group; idempotent.
  void kill();
  // Waits up to `limit` for the process to exit and reaps it; true when it has.
  bool wait_exit(std::chrono::milliseconds limit);

 private:
  RunnerLink(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  const pid_t pid_;
  std::mutex write_mutex_;
  int in_;
  const int out_;
  std::string pending_;
  bool eof_ = false;
  std::mutex reap_mutex_;
  bool reaped_ = false;
};

}  // namespace pelorin::terminals
