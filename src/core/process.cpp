#include "core/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/sigpipe_blocked.hpp"

extern char** environ;

namespace pelorin {
namespace {

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps our descriptors off 0, 1 and 2, which the child's dup2 calls overwrite (a process
// started with a closed standard stream would otherwise get a pipe there).
Fd above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw_errno(errno, "cannot move a descriptor");
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "cannot create a pipe");
  Fd read(fds[0]);
  Fd write(fds[1]);
  return Pipe{above_stdio(std::move(read)), above_stdio(std::move(write))};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno(errno, "cannot configure a pipe");
}

// Everything the child needs, built before fork: after fork the child may only make
// async-signal-safe calls (no allocation), since other threads may hold allocator locks.
struct Launch {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  std::string cwd;  // empty: stay
};

std::string default_search_path() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH lookup as execvp does it, but with the child's PATH and done before fork.
std::string find_program(const std::string& name, const std::map<std::string, std::string>& environment) {
  if (name.find('/') != std::string::npos) return name;
  const auto path_entry = environment.find("PATH");
  const std::string search = path_entry != environment.end() ? path_entry->second : default_search_path();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw_errno(ENOENT, "cannot start " + name + ": not found on PATH");
}

Launch prepare(const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) throw std::invalid_argument("process needs a program");
  std::map<std::string, std::string> environment;
  if (!options.clear_env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos) throw std::invalid_argument("invalid variable name");
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }

  Launch launch;
  launch.program = find_program(options.argv[0], environment);
  launch.arguments = options.argv;
  for (std::string& argument : launch.arguments) launch.argv.push_back(argument.data());
  launch.argv.push_back(nullptr);
  for (const auto& [name, value] : environment) launch.environment.push_back(name + "=" + value);
  for (std::string& entry : launch.environment) launch.envp.push_back(entry.data());
  launch.envp.push_back(nullptr);
  if (options.cwd) launch.cwd = options.cwd->string();
  return launch;
}

void write_raw(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads up to `size` bytes, stopping early at end of file; returns how many arrived.
std::size_t read_raw(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// In the child, between fork and exec: async-signal-safe calls only. On failure the errno goes
// to the parent through `status_fd`, which exec closes on success.
[[noreturn]] void exec_child(const Launch& launch, int in_fd, int out_fd, int err_fd, int status_fd,
                             bool new_session) {
  if (new_session) ::setsid();
  if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
    const int error = errno;
    write_raw(status_fd, &error, sizeof error);
    ::_exit(127);
  }
  if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) {
    const int error = errno;
    write_raw(status_fd, &error, sizeof error);
    ::_exit(127);
  }
  // Ignored signals and the blocked mask survive exec; the program must start with defaults.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors that other code opened without O_CLOEXEC must not leak into the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
  const int error = errno;
  write_raw(status_fd, &error, sizeof error);
  ::_exit(127);
}

pid_t wait_for(pid_t pid, int& status) {
  for (;;) {
    const pid_t result = ::waitpid(pid, &status, 0);
    if (result >= 0 || errno != EINTR) return result;
  }
}

std::string describe(const std::vector<std::string>& argv) { return "cannot start " + argv[0]; }

// Waits for the exec report of a freshly forked child: 0 once the program runs.
int exec_error(int status_read_fd) {
  int error = 0;
  return read_raw(status_read_fd, &error, sizeof error) == sizeof error ? error : 0;
}

// Reads both output pipes and feeds standard input at the same time, so that a child blocked
// on one full pipe can never deadlock us while we wait on another; enforces the time limit.
class Exchange {
 public:
  Exchange(const ProcessOptions& options, pid_t pid, Fd in, Fd out, Fd err)
      : options_(options), pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {
    if (options.timeout) deadline_ = SteadyClock::now() + *options.timeout;
    if (options.stdin_data.empty()) in_.reset();
    for (const Fd* fd : {&in_, &out_, &err_}) {
      if (fd->is_open()) set_nonblocking(fd->get());
    }
  }

  void run(ProcessResult& result) {
    SigpipeBlocked sigpipe_blocked;
    while (in_.is_open() || out_.is_open() || err_.is_open()) {
      if (!advance_time_limit(result)) break;  // the pipes are abandoned after the final kill
      pollfd fds[3];
      nfds_t count = 0;
      if (in_.is_open()) fds[count++] = {in_.get(), POLLOUT, 0};
      if (out_.is_open()) fds[count++] = {out_.get(), POLLIN, 0};
      if (err_.is_open()) fds[count++] = {err_.get(), POLLIN, 0};
      const int ready = ::poll(fds, count, wait_milliseconds());
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "cannot wait for a child process");
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == in_.get()) {
          feed_stdin();
        } else if (fds[i].fd == out_.get()) {
          drain(out_, result.out);
        } else {
          drain(err_, result.err);
        }
      }
    }
    in_.reset();
    out_.reset();
    err_.reset();
    reap(result);
  }

 private:
  enum class Stage { running, terminating, killed };

  // Moves through SIGTERM, SIGKILL and giving up as their deadlines pass; false when reading
  // should stop.
  bool advance_time_limit(ProcessResult& result) {
    if (!deadline_) return true;
    const auto now = SteadyClock::now();
    if (now < *deadline_) return true;
    switch (stage_) {
      case Stage::running:
        result.timed_out = true;
        signal_child(SIGTERM);
        stage_ = Stage::terminating;
        deadline_ = now + options_.kill_grace;
        return true;
      case Stage::terminating:
        signal_child(SIGKILL);
        stage_ = Stage::killed;
        // Whatever still holds the pipes has left the group; do not wait on it for long.
        deadline_ = now + std::chrono::seconds(1);
        return true;
      case Stage::killed:
        return false;
    }
    return false;
  }

  int wait_milliseconds() const {
    if (!deadline_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
  }

  void signal_child(int signal_number) {
    // With its own session the child leads a process group; signalling the group reaches what
    // it started too. The child is not reaped before this, so the id cannot have been reused.
    if (options_.new_session) ::kill(-pid_, signal_number);
    ::kill(pid_, signal_number);
  }

  void feed_stdin() {
    const std::string& data = options_.stdin_data;
    while (written_ < data.size()) {
      const ssize_t n = ::write(in_.get(), data.data() + written_, std::min<std::size_t>(data.size() - written_, 65536));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        in_.reset();  // EPIPE and the like: the child stopped reading
        return;
      }
      written_ += static_cast<std::size_t>(n);
    }
    in_.reset();
  }

  void drain(Fd& fd, std::string& kept) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        fd.reset();
        return;
      }
      if (n == 0) {
        fd.reset();
        return;
      }
      if (kept.size() < options_.output_limit) {
        kept.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), options_.output_limit - kept.size()));
      }
    }
  }

  // The child may have closed its pipes and kept running; the time limit still applies.
  void reap(ProcessResult& result) {
    int status = 0;
    if (deadline_) {
      auto pause = std::chrono::milliseconds(1);
      for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) return record(status, result);
        if (done < 0 && errno != EINTR) throw_errno(errno, "cannot wait for a child process");
        if (stage_ == Stage::killed) break;
        if (!advance_time_limit(result)) break;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(pause, *deadline_ - SteadyClock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
      }
    }
    if (wait_for(pid_, status) < 0) throw_errno(errno, "cannot wait for a child process");
    record(status, result);
  }

  static void record(int status, ProcessResult& result) {
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit_code = -1;
      result.signal = WTERMSIG(status);
    }
  }

  const ProcessOptions& options_;
  const pid_t pid_;
  Fd in_, out_, err_;
  std::size_t written_ = 0;
  std::optional<SteadyClock::time_point> deadline_;
  Stage stage_ = Stage::running;
};

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  const Launch launch = prepare(options);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe status = make_pipe();

  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno, describe(options.argv));
  if (pid == 0) {
    exec_child(launch, in.read.get(), out.write.get(), err.write.get(), status.write.get(), options.new_session);
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();
  status.write.reset();

  if (const int error = exec_error(status.read.get())) {
    int ignored = 0;
    wait_for(pid, ignored);
    throw_errno(error, describe(options.argv));
  }

  ProcessResult result;
  Exchange(options, pid, std::move(in.write), std::move(out.read), std::move(err.read)).run(result);
  return result;
}

pid_t spawn_detached(const ProcessOptions& options, const std::optional<std::filesystem::path>& log_file) {
  const Launch launch = prepare(options);
  const int output_flags = O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_CLOEXEC;
  Fd output = log_file ? Fd(::open(log_file->c_str(), output_flags, 0600)) : Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!output.is_open()) throw_errno(errno, "cannot open " + (log_file ? log_file->string() : "/dev/null"));
  output = above_stdio(std::move(output));
  Pipe in = make_pipe();
  Pipe pid_pipe = make_pipe();
  Pipe status = make_pipe();
  // Let the whole input fit in the pipe, so that feeding it never waits on the child.
  if (options.stdin_data.size() > 65536) {
    ::fcntl(in.write.get(), F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(options.stdin_data.size(), 1 << 20)));
  }

  const pid_t child = ::fork();
  if (child < 0) throw_errno(errno, describe(options.argv));
  if (child == 0) {
    // The intermediate child: a new session, then the real program in a grandchild, whose id it
    // reports before exiting at once. The grandchild is adopted by init, so the caller keeps no
    // zombie and the program cannot reacquire a controlling terminal.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int error = errno;
      write_raw(status.write.get(), &error, sizeof error);
      ::_exit(127);
    }
    if (grandchild == 0) {
      exec_child(launch, in.read.get(), output.get(), output.get(), status.write.get(), false);
    }
    write_raw(pid_pipe.write.get(), &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  in.read.reset();
  pid_pipe.write.reset();
  status.write.reset();
  output.reset();

  int ignored = 0;
  wait_for(child, ignored);
  pid_t grandchild = -1;
  const bool have_pid = read_raw(pid_pipe.read.get(), &grandchild, sizeof grandchild) == sizeof grandchild;
  if (const int error = exec_error(status.read.get())) throw_errno(error, describe(options.argv));
  if (!have_pid) throw_errno(ECHILD, describe(options.argv));

  SigpipeBlocked sigpipe_blocked;
  write_raw(in.write.get(), options.stdin_data.data(), options.stdin_data.size());
  return grandchild;
}

std::unique_ptr<PipedChild> PipedChild::start(const ProcessOptions& options) {
  const Launch launch = prepare(options);
  Fd null_err(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_err.is_open()) throw_errno(errno, "cannot open /dev/null");
  null_err = above_stdio(std::move(null_err));
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe wake = make_pipe();
  Pipe status = make_pipe();

  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno, describe(options.argv));
  if (pid == 0) {
    exec_child(launch, in.read.get(), out.write.get(), null_err.get(), status.write.get(), options.new_session);
  }
  in.read.reset();
  out.write.reset();
  null_err.reset();
  status.write.reset();
  if (const int error = exec_error(status.read.get())) {
    int ignored = 0;
    wait_for(pid, ignored);
    throw_errno(error, describe(options.argv));
  }
  // Non-blocking, so that a shutdown wakes a writer as well as a reader.
  set_nonblocking(in.write.get());
  set_nonblocking(out.read.get());
  set_nonblocking(wake.write.get());
  return std::unique_ptr<PipedChild>(new PipedChild(pid, in.write.release(), out.read.release(),
                                                    wake.read.release(), wake.write.release(), options.new_session));
}

PipedChild::PipedChild(pid_t pid, int in, int out, int wake_read, int wake_write, bool group)
    : pid_(pid), in_(in), out_(out), wake_read_(wake_read), wake_write_(wake_write), group_(group) {}

PipedChild::~PipedChild() {
  stop();
  for (const int fd : {in_, out_, wake_read_, wake_write_}) ::close(fd);
}

std::size_t PipedChild::recv(char* buffer, std::size_t size) {
  for (;;) {
    if (shut_) throw_errno(EBADF, "child stream is shut down");
    pollfd fds[2] = {{out_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot wait for a child's output");
    }
    if (fds[1].revents != 0) continue;  // woken by shutdown: the check above ends it
    const ssize_t n = ::read(out_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) throw_errno(errno, "cannot read a child's output");
  }
}

void PipedChild::sendall(std::string_view bytes) {
  SigpipeBlocked sigpipe_blocked;
  while (!bytes.empty()) {
    if (shut_ || input_closed_) throw_errno(EPIPE, "child stream is shut down");
    pollfd fds[2] = {{in_, POLLOUT, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot wait for a child's input");
    }
    if (fds[1].revents != 0) continue;
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_errno(errno, "cannot write a child's input");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PipedChild::shutdown() {
  if (shut_.exchange(true)) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
}

void PipedChild::close() { shutdown(); }

void PipedChild::close_input() {
  if (input_closed_.exchange(true)) return;
  // The descriptor number stays valid (a writer may still hold it) but no longer names the pipe.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup3(null_fd, in_, O_CLOEXEC);
    ::close(null_fd);
  }
}

bool PipedChild::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!reap(false)) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

bool PipedChild::reap(bool block) {
  MutexLock lock(reap_mutex_);
  if (reaped_) return true;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      reaped_ = true;
      return true;
    }
    if (done < 0 && errno == EINTR) continue;
    return false;
  }
}

bool PipedChild::running() { return !reap(false); }

void PipedChild::stop(std::chrono::milliseconds grace) {
  shutdown();
  if (reap(false)) return;
  // Not reaped yet, so the id (and the group it leads) cannot have been reused.
  const auto signal_child = [&](int signal_number) {
    if (group_) ::kill(-pid_, signal_number);
    ::kill(pid_, signal_number);
  };
  signal_child(SIGTERM);
  if (wait_exit(grace)) return;
  signal_child(SIGKILL);
  wait_exit(grace);
}

}  // namespace pelorin
