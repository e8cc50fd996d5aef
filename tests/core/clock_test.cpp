/*
 * Checks the two clocks behind the Clock interface, each with a wall time in seconds and a steady
 * time for measuring spans. The manual clock must move both together on advance but only the wall
 * time on set_now. The system clock is compared with the standard library's own readings.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

namespace pelorin {
namespace {

using std::chrono::seconds;

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1000.0);
  const auto start = clock.steady();
  EXPECT_EQ(clock.now(), 1000.0);
  clock.advance(std::chrono::milliseconds(1500));
  // 1500 ms is 1.5 s, so 1000.0 becomes 1001.5: fractions of a second must survive.
  EXPECT_EQ(clock.now(), 1001.5);
  EXPECT_EQ(clock.steady() - start, std::chrono::milliseconds(1500));
  // A wall-clock jump leaves the monotonic clock alone; the monotonic clock never goes back.
  clock.set_now(10.0);
  EXPECT_EQ(clock.now(), 10.0);
  EXPECT_EQ(clock.steady() - start, std::chrono::milliseconds(1500));
  EXPECT_THROW(clock.advance(seconds(-1)), std::invalid_argument);
}

TEST(Clock, SystemClockReadsEpochSeconds) {
  const double now = Clock::system().now();
  // The two readings are taken at different moments and std::time gives whole seconds, hence the
  // tolerance.
  EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
  const auto steady = Clock::system().steady();
  EXPECT_LE(steady, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace pelorin
