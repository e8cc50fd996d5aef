/*
 * Runs one shell command and collects its output for callers on other threads. start() launches
 * the shell with a pipe and then two detached threads: one decodes the pipe into the shared buffer
 * and finishes the job at end of file, the other enforces the time limit and the forced kill. Both
 * hold a shared_ptr, so the job outlives its callers until they return. Output, message, exit code
 * and done flag sit under mutex_, and changed_ wakes waiters on new output, a pending forced kill
 * or the end.
 */
#include "features/terminals/command_job.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "features/terminals/child_process.hpp"

namespace pelorin::terminals {

Json CommandJob::read(std::int64_t after) const {
  std::lock_guard lock(mutex_);
  return read_answer(text_.read(after), !done_, exit_code_, message_);
}

bool CommandJob::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool CommandJob::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done_; });
}

void CommandJob::append(std::u32string_view text) {
  std::lock_guard lock(mutex_);
  text_.append(text);
  changed_.notify_all();
}

void CommandJob::replace(std::u32string_view text, std::int64_t end) {
  std::lock_guard lock(mutex_);
  text_.replace(text, end);
  changed_.notify_all();
}

// The first call wins. A message left earlier by note_stop() is kept, so a stopped job still
// reports why beside its exit code.
void CommandJob::finish(std::optional<int> exit_code, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  exit_code_ = exit_code;
  if (message_.empty()) message_ = message;
  done_ = true;
  changed_.notify_all();
}

bool CommandJob::note_stop(const std::string& message) {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  if (message_.empty()) message_ = message;
  return true;
}

void CommandJob::run_timer(std::chrono::milliseconds run_limit, const std::function<void()>& force_kill) {
  const auto limit_at = std::chrono::steady_clock::now() + run_limit;
  std::unique_lock lock(mutex_);
  bool limit_hit = false;
  for (;;) {
    auto at = limit_hit ? std::chrono::steady_clock::time_point::max() : limit_at;
    if (force_at_ && *force_at_ < at) at = *force_at_;
    // With the limit spent and no forced kill pending there is no deadline left, so the wait has
    // none either.
    if (at == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock, [&] { return done_locked() || force_at_.has_value(); });
      if (done_locked()) return;
      continue;
    }
    // The predicate also turns true when a stop sets an earlier deadline, for example 1 s of grace
    // against a 30 minute limit; the loop then recomputes at.
    if (changed_.wait_until(lock, at, [&] { return done_locked() || (force_at_ && *force_at_ < at); })) {
      if (done_locked()) return;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (force_at_ && now >= *force_at_) {
      force_at_.reset();
      force_kill();
      continue;
    }
    if (!limit_hit && now >= limit_at) {
      limit_hit = true;
      // stop() takes mutex_ itself through note_stop() and force_after(), so holding it here would
      // deadlock.
      lock.unlock();
      stop(kJobTimeLimit);
      lock.lock();
    }
  }
}

void CommandJob::force_after(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  if (!force_at_) force_at_ = std::chrono::steady_clock::now() + grace;
  changed_.notify_all();
}

std::shared_ptr<LocalJob> LocalJob::start(const std::string& root, const std::string& command, JobTiming timing) {
  std::shared_ptr<LocalJob> job(new LocalJob(root, command, timing));
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", command};
  spec.cwd = root;
  spec.env = child_environment({{"TERM", "dumb"}, {"NO_COLOR", "1"}, {"PYTHONUNBUFFERED", "1"}});
  spec.stdin_fd = null;
  spec.stdout_fd = out[1];
  spec.stderr_fd = out[1];
  try {
    job->pid_ = start_child(spec);
  } catch (...) {
    close(out[0]);
    close(out[1]);
    if (null >= 0) close(null);
    throw;
  }
  // The parent's copy of the write end must go, or read_loop() would never see end of file.
  close(out[1]);
  if (null >= 0) close(null);
  const int fd = out[0];
  std::thread([job, fd] { job->read_loop(fd); }).detach();
  std::thread([job] { job->timer_loop(); }).detach();
  return job;
}

void LocalJob::read_loop(int fd) {
  Utf8Decoder decoder;
  char buffer[8192];
  std::u32string decoded;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file needs every holder of the write end to close it, so a background child that kept
    // its output keeps the job running.
    if (n <= 0) break;
    decoded.clear();
    decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), decoded);
    if (!decoded.empty()) append(decoded);
  }
  decoded.clear();
  decoder.flush(decoded);
  if (!decoded.empty()) append(decoded);
  close(fd);
  finish(try_reap(pid_, true));
}

void LocalJob::timer_loop() {
  run_timer(timing_.run_limit, [this] { kill(-pid_, SIGKILL); });
}

void LocalJob::stop(const std::string& message) {
  if (!note_stop(message)) return;
  if (kill(-pid_, SIGTERM) != 0) kill(pid_, SIGKILL);
  force_after(timing_.kill_grace);
}

}  // namespace pelorin::terminals
