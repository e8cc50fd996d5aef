// Starting the children of jobs and terminals: their environment (the gateway's own, less its
// secrets and its own variables, with the caller's additions) and a fork/exec that gives the
// child chosen descriptors as its standard streams, its own session, and nothing else inherited.
// Stateless; safe from any thread (everything the child needs is prepared before the fork).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelorin::terminals {

// Variables never handed to a job or shell: API keys the gateway was given and the gateway's own
// settings (names beginning with PELORIN_ or VANTRY_).
bool is_withheld_variable(const std::string& name);

// The process environment as NAME=VALUE lines, less withheld variables, with `changes` applied
// (a value sets, nothing removes).
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes);

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is a path
  std::filesystem::path cwd;
  std::vector<std::string> env;
  int stdin_fd = -1;   // each becomes the child's descriptor 0, 1, 2
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = true;
};

// Forks and executes; returns the child's pid. Throws std::system_error when the program cannot
// be started or the directory cannot be entered (reported back by the child before exec).
pid_t start_child(const ChildSpec& spec);

// Reaps `pid` once it has exited (waiting for it with `block`): its exit code (minus the signal
// number when a signal ended it), or nothing while it runs.
std::optional<int> try_reap(pid_t pid, bool block = false);

}  // namespace pelorin::terminals
