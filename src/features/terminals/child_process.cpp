/*
 * Builds a child's environment, starts the child and collects its exit code. start_child()
 * prepares arguments and environment, forks, and waits on a pipe until the child has either
 * executed the program or sent back an errno. A pid it returns has to be reaped through
 * try_reap(); a child that failed to start is reaped before the exception leaves.
 */
#include "features/terminals/child_process.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelorin::terminals {

bool is_withheld_variable(const std::string& name) {
  return name == "OPENAI_API_KEY" || name == "DEEPSEEK_API_KEY" || name.rfind("PELORIN_", 0) == 0 ||
         name.rfind("VANTRY_", 0) == 0;
}

std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    const std::string line(*e);
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = line.substr(0, eq);
    if (is_withheld_variable(name)) continue;
    // Splits at the first equals sign, so A=b=c gives A the value b=c.
    vars[name] = line.substr(eq + 1);
  }
  // Changes come after the filter, so they override inherited values and are not themselves
  // filtered.
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

pid_t start_child(const ChildSpec& spec) {
  // The pointers borrow from spec's strings. The arrays are built before the fork because
  // allocating in the child could deadlock on a lock another thread held.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = spec.cwd.string();

  // The child reports a failure before exec through a close-on-exec pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    // Async-signal-safe calls only from here on.
    if (spec.new_session) setsid();
    // A blocked signal mask and an ignored SIGPIPE both survive exec, so they are reset for the
    // new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int fds[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
    // Move the sources above 2 first so that dup2 never overwrites one still needed.
    int moved[3];
    // With stdin_fd 1 and stdout_fd 0, a direct dup2 onto 0 would destroy the source for 1; copies
    // from 10 up avoid that.
    for (int i = 0; i < 3; ++i) moved[i] = fds[i] >= 0 ? fcntl(fds[i], F_DUPFD_CLOEXEC, 10) : -1;
    for (int i = 0; i < 3; ++i) {
      if (moved[i] >= 0) {
        // dup2 clears close-on-exec on the target, so the stream survives exec while the moved
        // copy closes.
        dup2(moved[i], i);
      } else {
        const int null = open("/dev/null", O_RDWR);
        // If descriptor i was closed, open may return i itself; closing it then would undo the
        // stream.
        if (null >= 0 && null != i) {
          dup2(null, i);
          close(null);
        }
      }
    }
    int err = 0;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      err = errno;
    } else {
      // Nothing else is inherited: every descriptor above 2 but the report pipe closes here or
      // at exec.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != report[1]) close(fd);
      }
      execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    (void)!write(report[1], &err, sizeof err);
    // _exit skips the exit handlers and buffered output copied from the parent.
    _exit(127);
  }
  // The parent's write end must close first, or the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    got = read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // A whole int means the start failed; end of file means exec closed the pipe.
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(err, std::generic_category(), "start " + spec.argv.front());
  }
  return pid;
}

// Exit code 3 gives 3, SIGKILL gives -9, and a failed wait gives -1. Once a code is returned the
// pid may be reused, so it must not be waited on again.
std::optional<int> try_reap(pid_t pid, bool block) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace pelorin::terminals
