// A counting limit taken without waiting: admission of connections (48 per gateway) and of
// terminal sockets (8). Thread-safe (lock-free).
#pragma once

#include <atomic>

namespace pelorin::api {

class AdmissionSlots {
 public:
  explicit AdmissionSlots(int limit) : limit_(limit) {}
  AdmissionSlots(const AdmissionSlots&) = delete;
  AdmissionSlots& operator=(const AdmissionSlots&) = delete;

  // Takes a slot if one is free; never waits.
  bool try_acquire() {
    int used = used_.load(std::memory_order_relaxed);
    while (used < limit_) {
      if (used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  // Gives back a slot taken with try_acquire.
  void release() { used_.fetch_sub(1, std::memory_order_acq_rel); }
  int in_use() const { return used_.load(std::memory_order_acquire); }
  int limit() const { return limit_; }

 private:
  const int limit_;
  std::atomic<int> used_{0};
};

}  // namespace pelorin::api
