// The injectable clock. Persisted times are seconds since the epoch (`now`); time-outs and
// freshness use the monotonic `steady`. Tests use ManualClock and advance it instead of sleeping.
#pragma once

#include <chrono>
#include <mutex>

namespace pelorin {

class Clock {
 public:
  using SteadyPoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual double now() const = 0;           // seconds since the epoch
  virtual SteadyPoint steady() const = 0;  // monotonic

  static Clock& system();
};

// Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double epoch_seconds = 1'700'000'000.0);
  double now() const override;
  SteadyPoint steady() const override;
  // Moves both clocks forward (a negative step throws std::invalid_argument).
  void advance(std::chrono::duration<double> by);
  // Sets the wall clock alone, as when the system time is changed; the steady clock stays.
  void set_now(double epoch_seconds);

 private:
  mutable std::mutex mutex_;
  double now_;
  SteadyPoint steady_;
};

}  // namespace pelorin
