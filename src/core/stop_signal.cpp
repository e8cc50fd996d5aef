/*
 * Keeps a stop request in two forms: a flag for requested and a byte in a pipe for poll. The
 * signal handler and request both go through notify, and ensure_pipe creates the pipe once, before
 * either can run. The byte is never read here, so the pipe stays readable.
 */
#include "core/stop_signal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace pelorin {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free descriptor");

std::atomic<bool> stop_requested{false};
std::atomic<int> wake_write_fd{-1};
int wake_read_fd = -1;

void ensure_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot create the stop pipe");
    }
    wake_read_fd = fds[0];
    wake_write_fd.store(fds[1]);
  });
}

// Async-signal-safe: an atomic store and one non-blocking write. A full pipe already wakes the
// reader, so a failed write loses nothing.
void notify() {
  // Flag first, so a thread woken by the byte finds it set.
  stop_requested.store(true);
  const int fd = wake_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
}

extern "C" void on_stop_signal(int) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved_errno = errno;
  notify();
  errno = saved_errno;
}

}  // namespace

void StopSignal::install() {
  // The pipe must exist before the handlers, or an early signal would set the flag without waking
  // anyone.
  ensure_pipe();
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGTERM, SIGINT}) {
      if (::sigaction(signal_number, &action, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot install the stop signal handler");
      }
    }
  });
}

bool StopSignal::requested() { return stop_requested.load(); }

int StopSignal::wake_fd() {
  ensure_pipe();
  return wake_read_fd;
}

void StopSignal::request() {
  ensure_pipe();
  notify();
}

}  // namespace pelorin
