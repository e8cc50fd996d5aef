#include "core/stop_signal.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <poll.h>

namespace pelorin {
namespace {

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(StopSignal, SignalSetsTheFlagAndWakesThePoller) {
  StopSignal::install();
  StopSignal::install();  // idempotent
  const int fd = StopSignal::wake_fd();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_FALSE(StopSignal::requested());
  EXPECT_FALSE(readable(fd));

  ASSERT_EQ(::raise(SIGTERM), 0);  // would end the test binary without the handler
  EXPECT_TRUE(StopSignal::requested());
  EXPECT_TRUE(readable(fd));
  EXPECT_TRUE(readable(fd)) << "the wake descriptor must stay readable for every poller";

  // SIGINT takes the same handler; a second request is harmless.
  ASSERT_EQ(::raise(SIGINT), 0);
  StopSignal::request();
  EXPECT_TRUE(StopSignal::requested());
}

}  // namespace
}  // namespace pelorin
