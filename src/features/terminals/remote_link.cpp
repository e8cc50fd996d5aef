/*
 * Builds the command line that carries the runner to a remote host, and drives the local child
 * process that executes it. start() ties two pipes to the child; send() and read_line() then
 * exchange newline-terminated lines over them. The destructor closes the request pipe, checks for
 * exit, and kills and reaps a child that is still running. One mutex covers the request pipe and
 * another the reaping, so kill() does not wait for a blocked write.
 */
#include "features/terminals/remote_link.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/sigpipe_blocked.hpp"
#include "features/terminals/child_process.hpp"

namespace pelorin::terminals {
namespace {

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t from = 0;
  // An empty entry means the current directory. For "/a::/b" (size 6), from goes 0, 3, 4 and then
  // 7, trying "/a", "." and "/b"; the <= also lets a trailing colon yield its empty entry.
  while (from <= dirs.size()) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    std::string dir = dirs.substr(from, to - from);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  throw std::system_error(ENOENT, std::generic_category(), "start " + name);
}

}  // namespace

void check_ssh_alias(const std::string& alias) {
  if (alias.empty() || alias.front() == '-' || alias.find_first_of(" \t\n\r\v\f") != std::string::npos)
    throw InvalidInput(kBadSshAlias);
}

std::string runner_command(const std::string& kind, const Json& args) {
  // Both arguments of the call are base64 or a fixed word: nothing chosen by a user is program
  // text, and the whole program is a single quoted word for the remote shell.
  std::string program(remote_runner_script());
  // Any kind other than "job" runs as "terminal". The replace handler turns invalid UTF-8 in args
  // into replacement characters, where the default handler would throw.
  program += "\nmain(\"" + std::string(kind == "job" ? "job" : "terminal") + "\", \"" +
             base64_encode(args.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\")\n";
  return "python3 -u -c " + shell_word(program);
}

RemoteTransport ssh_transport(const std::string& alias) {
  check_ssh_alias(alias);
  return RemoteTransport{"SSH", [alias](const std::string& remote_command) {
                           // -T asks for no remote terminal, which could echo or alter the JSON
                           // lines, and BatchMode makes ssh fail instead of prompting, as nobody
                           // could answer here.
                           return std::vector<std::string>{
                               "ssh", "-T", "-o", "BatchMode=yes", "-o", "ClearAllForwardings=yes", "-o",
                               "ConnectTimeout=8", "-o", "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no",
                               alias, remote_command};
                         }};
}

std::unique_ptr<RunnerLink> RunnerLink::start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    close(in[0]);
    close(in[1]);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  ChildSpec spec;
  spec.argv = argv;
  spec.env = child_environment({});
  spec.stdin_fd = in[0];
  spec.stdout_fd = out[1];
  spec.stderr_fd = -1;  // /dev/null
  pid_t pid = -1;
  try {
    spec.argv.front() = find_program(argv.front());
    pid = start_child(spec);
  } catch (...) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    throw;
  }
  // The child's ends must be closed here: while this process held out[1], read_line() would never
  // see the end of the output.
  close(in[0]);
  close(out[1]);
  return std::unique_ptr<RunnerLink>(new RunnerLink(pid, in[1], out[0]));
}

RunnerLink::~RunnerLink() {
  close_input();
  if (!wait_exit(std::chrono::milliseconds(0))) {
    kill();
    wait_exit(std::chrono::seconds(2));
  }
  close(out_);
}

bool RunnerLink::send(const Json& value) {
  const std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Held for the whole line, since write() may take only part of it and another thread's request
  // must not land in between.
  std::lock_guard lock(write_mutex_);
  if (in_ < 0) return false;
  const SigpipeBlocked quiet;  // a runner that has gone is EPIPE here, not the gateway's end
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void RunnerLink::close_input() {
  std::lock_guard lock(write_mutex_);
  if (in_ >= 0) close(in_);
  // Makes a second call harmless and stops send() from writing to a descriptor number that has
  // since been reused.
  in_ = -1;
}

std::optional<std::string> RunnerLink::read_line() {
  char buffer[65536];
  for (;;) {
    // One read may hold several lines or part of one: after "a\nb" this returns "a" and keeps "b"
    // for the next call. Text with no newline at the end of the output is not returned.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void RunnerLink::kill() {
  std::lock_guard lock(reap_mutex_);
  // Once reaped, the process id may belong to another process, so no signal may be sent; the lock
  // keeps wait_exit() from reaping between this check and the signals.
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

bool RunnerLink::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(reap_mutex_);
      if (reaped_) return true;
      if (try_reap(pid_)) {
        reaped_ = true;
        return true;
      }
    }
    // Checked after the reap attempt, so a zero limit still tries once. The lock is free during
    // the sleep, which lets another thread call kill().
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pelorin::terminals
