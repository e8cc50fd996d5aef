#include "core/clock.hpp"

#include <stdexcept>

namespace pelorin {
namespace {

class SystemClock final : public Clock {
 public:
  double now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  SteadyPoint steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

// The manual steady clock starts well away from the epoch of steady_clock so that code using a
// default-constructed time point as "never" still sees every reading as later than it.
ManualClock::ManualClock(double epoch_seconds)
    : now_(epoch_seconds), steady_(SteadyPoint{} + std::chrono::hours(24)) {}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::SteadyPoint ManualClock::steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::advance(std::chrono::duration<double> by) {
  if (by.count() < 0) throw std::invalid_argument("a monotonic clock cannot go back");
  std::lock_guard lock(mutex_);
  now_ += by.count();
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

void ManualClock::set_now(double epoch_seconds) {
  std::lock_guard lock(mutex_);
  now_ = epoch_seconds;
}

}  // namespace pelorin
