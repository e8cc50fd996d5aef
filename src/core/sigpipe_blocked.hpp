// Writing to a pipe or socket whose reader has gone raises SIGPIPE, which would end the whole
// gateway (TLS writes go through OpenSSL's own socket calls, so MSG_NOSIGNAL cannot help there).
// While an object of this class lives, SIGPIPE is blocked in the calling thread; one raised in
// the meantime is swallowed. Per thread; not copyable.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace pelorin {

class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        sigtimedwait(&sigpipe_, nullptr, &no_wait);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t sigpipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

}  // namespace pelorin
