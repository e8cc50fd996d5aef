/*
 * Runs a shell on a pseudo-terminal and serves its output, input, size and end to callers on any
 * thread. start() opens the PTY, launches the host program on its slave side and starts two
 * threads: the reader collects output and alone sets done_, the idler stops a terminal without
 * recent input. input_mutex_ guards the use of master_ and the input records, buffer_mutex_ the
 * text and final state. Where both are needed, input_mutex_ is taken first. stop() only sends
 * signals; the end is recorded once the reader notices it.
 */
#include "features/terminals/pty_terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/process.hpp"
#include "features/terminals/child_process.hpp"
#include "features/terminals/input_id.hpp"

namespace pelorin::terminals {
namespace {

// Makes spellings comparable: `en_US.utf8` and `en_US.UTF-8` both become `ENUS.UTF8`.
std::string normalised_locale(std::string name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, as it does in the POSIX locale lookup.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

void set_size(int fd, int cols, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);
  ioctl(fd, TIOCSWINSZ, &size);
}

}  // namespace

void check_dimensions(const Json& cols, const Json& rows) {
  // The type tests come first so that get() is never reached for a non-integer. The ranges also
  // let set_size() narrow the values without loss.
  const bool ok = cols.is_number_integer() && rows.is_number_integer() && cols.get<long long>() >= 2 &&
                  cols.get<long long>() <= 500 && rows.get<long long>() >= 2 && rows.get<long long>() <= 300;
  if (!ok) throw InvalidInput("无效终端尺寸");
}

void check_input(const Json& input_id, const Json& data) {
  if (!input_id.is_string() || !is_uuid(input_id.get<std::string>())) throw InvalidInput("无效输入编号");
  if (!data.is_string() || data.get<std::string>().empty() || data.get<std::string>().size() > kMaxInputBytes)
    throw InvalidInput("无效终端输入");
}

std::string default_shell() {
  std::string shell;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_shell && *pw->pw_shell) shell = pw->pw_shell;
  if (shell.empty()) shell = env_value("SHELL").value_or("");
  if (shell.empty()) shell = "/bin/sh";
  // Only the first shell found is tested. An account shell that cannot be executed is an error,
  // not a reason to try the next source.
  if (shell.front() != '/' || access(shell.c_str(), X_OK) != 0)
    throw InvalidInput("系统默认 shell 不可执行，请在电脑上检查登录 shell 设置");
  return shell;
}

// Returns nullopt when the effective locale is UTF-8 already, else the installed name in its own
// spelling. With `de_DE.utf8` and `en_US.utf8` installed the second is chosen by the fixed
// preference; `de_DE.utf8` alone is taken by its suffix.
std::optional<std::string> choose_locale(const std::string& effective, const std::vector<std::string>& installed) {
  if (normalised_locale(effective).find("UTF8") != std::string::npos) return std::nullopt;
  for (const char* wanted : {"C.UTF8", "ENUS.UTF8"}) {
    for (const auto& name : installed) {
      if (normalised_locale(name) == wanted) return name;
    }
  }
  for (const auto& name : installed) {
    const std::string n = normalised_locale(name);
    if (n.size() >= 5 && n.compare(n.size() - 5, 5, ".UTF8") == 0) return name;
  }
  throw InvalidInput("系统没有可用的 UTF-8 locale，无法启动终端");
}

std::shared_ptr<PtyTerminal> PtyTerminal::start(PtyOptions options) {
  check_dimensions(options.cols, options.rows);
  std::shared_ptr<PtyTerminal> t(new PtyTerminal(std::move(options)));
  PtyOptions& o = t->options_;
  t->shell_ = o.shell.empty() ? default_shell() : o.shell;
  if (t->shell_.front() != '/' || access(t->shell_.c_str(), X_OK) != 0)
    throw InvalidInput("系统默认 shell 不可执行，请在电脑上检查登录 shell 设置");

  std::map<std::string, std::optional<std::string>> changes{
      {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"SHELL", t->shell_}, {"NO_COLOR", std::nullopt}};
  if (!env_value("CLICOLOR")) changes["CLICOLOR"] = "1";
  // This is the POSIX order of precedence for the character type.
  const std::string effective = env_value("LC_ALL").value_or(env_value("LC_CTYPE").value_or(env_value("LANG").value_or("C")));
  if (normalised_locale(effective).find("UTF8") == std::string::npos) {
    std::vector<std::string> installed;
    try {
      const ProcessResult r = run_process({.argv = {"locale", "-a"}, .timeout = std::chrono::seconds(2)});
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) installed.push_back(line);
      }
    } catch (const std::exception&) {
    }
    const auto chosen = choose_locale(effective, installed);
    // LC_ALL outranks LC_CTYPE, so it is given no value or the choice below would have no effect.
    changes["LC_ALL"] = std::nullopt;
    // The result cannot be empty here, as the effective locale was just found not to be UTF-8.
    changes["LC_CTYPE"] = *chosen;
  }

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  char name[256];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    // close() may overwrite errno, so it is saved first.
    const int err = errno;
    close(master);
    throw std::system_error(err, std::generic_category(), "pty");
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int err = errno;
    close(master);
    throw std::system_error(err, std::generic_category(), "open pty");
  }
  // Set before the child starts, so that its programs find the right size from the beginning.
  set_size(master, o.cols, o.rows);
  ChildSpec spec;
  const std::string program = o.host_program.empty() ? std::string("/proc/self/exe") : o.host_program.string();
  spec.argv = {program, "--terminal-child", t->shell_};
  spec.cwd = o.root;
  spec.env = child_environment(changes);
  spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = slave;
  spec.new_session = false;  // the child mode makes its own session with the PTY
  try {
    t->pid_ = start_child(spec);
  } catch (...) {
    close(slave);
    close(master);
    throw;
  }
  // While the parent held the slave side open, the master would not report a hang-up when the last
  // process closes it.
  close(slave);
  // write() relies on EAGAIN to apply its deadline; a blocking descriptor could hold it, and
  // input_mutex_, indefinitely.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  t->master_ = master;
  t->last_input_ = t->clock().steady();
  // The threads use a raw pointer and do not keep the object alive; the destructor joins them
  // instead. pid_, master_ and last_input_ must be set before this point.
  t->reader_ = std::thread([raw = t.get()] { raw->read_loop(); });
  t->idler_ = std::thread([raw = t.get()] { raw->idle_loop(); });
  return t;
}

PtyTerminal::~PtyTerminal() {
  stop();
  // The delayed kill that stop() schedules cannot lock its weak pointer once destruction has
  // begun, so the forced end is repeated here. Without it the join below could wait for a shell
  // that ignores SIGHUP.
  if (!wait_done(std::chrono::seconds(1))) kill(-pid_, SIGKILL);
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(idle_mutex_);
    idle_wake_.notify_all();
  }
  if (idler_.joinable()) idler_.join();
}

void PtyTerminal::read_loop() {
  Utf8Decoder decoder;
  std::string buffer(32768, '\0');
  std::u32string decoded;
  std::optional<int> code;
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    const int ready = poll(&p, 1, 500);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A background process can hold the slave side open after the shell has gone. Looking for
      // the exit in each quiet half second lets the loop end in that case.
      if ((code = try_reap(pid_))) break;
      continue;
    }
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // On Linux a master whose slave side is fully closed fails with EIO, so an error here is the
    // ordinary end of output.
    if (n <= 0) break;
    decoded.clear();
    decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), decoded);
    if (!decoded.empty()) {
      std::lock_guard lock(buffer_mutex_);
      text_.append(decoded);
      changed_.notify_all();
    }
  }
  decoded.clear();
  decoder.flush(decoded);
  if (!code) {
    // The PTY closed: the shell has exited or is about to; give it a moment, then end its group.
    for (int i = 0; i < 20 && !code; ++i) {
      if (!(code = try_reap(pid_))) usleep(50 * 1000);
    }
    if (!code) {
      kill(-pid_, SIGKILL);
      code = try_reap(pid_, true);
    }
  }
  // Held until the function returns, so that write(), resize(), stop() and current_cwd() cannot
  // use master_ while it is being closed.
  std::lock_guard input(input_mutex_);
  {
    std::lock_guard lock(buffer_mutex_);
    // The last text and done_ change under one lock, so a caller that sees the end also sees all
    // the output.
    if (!decoded.empty()) text_.append(decoded);
    exit_code_ = code;
    done_ = true;
    changed_.notify_all();
  }
  close(master_);
  master_ = -1;
  std::lock_guard idle(idle_mutex_);
  idle_wake_.notify_all();
}

void PtyTerminal::idle_loop() {
  std::unique_lock lock(idle_mutex_);
  while (!done()) {
    // A wake-up from the reader cannot be missed: it sets done_ before it takes idle_mutex_, which
    // is held here from the test until the wait begins.
    idle_wake_.wait_for(lock, options_.idle_period);
    if (done()) break;
    // The reader takes idle_mutex_ while holding input_mutex_, and check_idle() needs
    // input_mutex_, so keeping this lock could deadlock.
    lock.unlock();
    check_idle();
    lock.lock();
  }
}

bool PtyTerminal::check_idle() {
  {
    std::lock_guard lock(input_mutex_);
    // Only input resets the timer; output and resizing do not. The inner scope ends before stop(),
    // which locks input_mutex_ itself.
    if (done() || clock().steady() - last_input_ < options_.idle_limit) return false;
  }
  stop(kTerminalIdle);
  return true;
}

Json PtyTerminal::read(std::int64_t after, std::chrono::milliseconds wait) {
  std::unique_lock lock(buffer_mutex_);
  // Waits only for a caller that already has everything. Any other cursor, including an invalid
  // one, is answered at once.
  if (wait.count() > 0 && after == text_.end() && !done_) {
    changed_.wait_for(lock, wait, [&] { return done_ || text_.end() != after; });
  }
  Json out = read_answer(text_.read(after), !done_, exit_code_, message_);
  out["shell"] = shell_;
  // This is the directory the terminal was started in; current_cwd() looks up the present one.
  out["cwd"] = options_.root;
  return out;
}

// Repeating a call with the same id and data is harmless, because the record tells how much was
// written. If 6 of 10 bytes went out before InputTimeout, the retry sends the last 4, and a retry
// after success sends nothing.
Json PtyTerminal::write(const Json& input_id, const Json& data) {
  check_input(input_id, data);
  const std::string& bytes = data.get_ref<const std::string&>();
  const std::string id = input_id.get<std::string>();
  std::lock_guard lock(input_mutex_);
  if (done()) throw InvalidInput(kTerminalEnded);
  const std::string digest = sha256_hex(bytes);
  auto it = inputs_.find(id);
  if (it == inputs_.end()) {
    it = inputs_.emplace(id, Sent{digest, 0}).first;
    input_order_.push_back(id);
  } else if (it->second.digest != digest) {
    throw InvalidInput("输入编号已用于其他内容");
  }
  last_input_ = clock().steady();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (it->second.written < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + it->second.written, bytes.size() - it->second.written);
    if (n > 0) {
      it->second.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw InvalidInput(kTerminalEnded);
    // Tested only when the PTY accepts nothing, so input that keeps moving is not cut off after 3
    // s.
    if (std::chrono::steady_clock::now() >= deadline) throw InputTimeout();
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  // Only the newest 256 ids are remembered; one that has dropped out would be written again as new
  // input.
  while (input_order_.size() > 256) {
    inputs_.erase(input_order_.front());
    input_order_.pop_front();
  }
  return Json{{"accepted", true}};
}

Json PtyTerminal::resize(const Json& cols, const Json& rows) {
  check_dimensions(cols, rows);
  std::lock_guard lock(input_mutex_);
  if (done()) return Json{{"resized", false}};
  set_size(master_, cols.get<int>(), rows.get<int>());
  return Json{{"resized", true}};
}

void PtyTerminal::stop(const std::string& reason) {
  std::vector<pid_t> groups;
  {
    std::lock_guard input(input_mutex_);
    std::lock_guard lock(buffer_mutex_);
    if (done_) return;
    if (message_.empty()) message_ = reason;
    groups.push_back(pid_);
    // With job control a running command has a process group of its own, which a signal to the
    // shell's group would not reach.
    const pid_t foreground = master_ >= 0 ? tcgetpgrp(master_) : -1;
    if (foreground > 0 && foreground != pid_) groups.push_back(foreground);
  }
  // The host may not have made its own session yet (a terminal closed right after it opened):
  // then its group does not exist, so the host itself is signalled too.
  const pid_t host = groups.front();
  for (pid_t g : groups) kill(-g, SIGHUP);
  kill(host, SIGHUP);
  std::weak_ptr<PtyTerminal> weak = weak_from_this();
  // Waits on a thread of its own so that stop() returns at once. The groups are captured as they
  // were when the stop was requested.
  std::thread([weak, groups, host] {
    auto self = weak.lock();
    if (!self || self->wait_done(std::chrono::seconds(1))) return;
    for (pid_t g : groups) kill(-g, SIGKILL);
    kill(host, SIGKILL);
  }).detach();
}

std::string PtyTerminal::current_cwd() {
  std::lock_guard input(input_mutex_);
  if (done()) throw InvalidInput(kTerminalEnded);
  constexpr const char* kForeground = "前台程序运行时无法确认 shell 当前目录";
  if (tcgetpgrp(master_) != pid_) throw InvalidInput(kForeground);
  char path[4096];
  const std::string link = "/proc/" + std::to_string(pid_) + "/cwd";
  const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  if (n < 0) throw InvalidInput("无法只读确认终端当前目录");
  // A command may have come to the foreground during the lookup, so the test is repeated before
  // the path is trusted.
  if (tcgetpgrp(master_) != pid_) throw InvalidInput(kForeground);
  if (n == 0) throw InvalidInput("无法确认终端当前目录");
  return std::string(path, static_cast<std::size_t>(n));
}

bool PtyTerminal::done() const {
  std::lock_guard lock(buffer_mutex_);
  return done_;
}

// True when the end came within the limit. The reader needs buffer_mutex_ to set done_, and the
// wait releases it meanwhile.
bool PtyTerminal::wait_done(std::chrono::milliseconds limit) {
  std::unique_lock lock(buffer_mutex_);
  return changed_.wait_for(lock, limit, [&] { return done_; });
}

}  // namespace pelorin::terminals
