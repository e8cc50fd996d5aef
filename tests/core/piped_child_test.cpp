/*
 * Drives a child process through its input and output pipes, using small shell scripts as
 * children. The tests cover data passing both ways, the end of output, closing the input, and
 * stopping a child while another thread is blocked reading from it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <system_error>

#include "core/process.hpp"

namespace pelorin {
namespace {

// One recv() may return only part of the data, so this loops until `want` bytes or the end of
// output. Callers ask for more than the child writes, so they also wait for that end.
std::string read_some(ByteStream& stream, std::size_t want) {
  std::string out;
  char buffer[4096];
  while (out.size() < want) {
    const std::size_t n = stream.recv(buffer, sizeof buffer);
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

TEST(PipedChild, RelaysBothWaysAndEndsAtTheChildsExit) {
  // 200000 bytes of filler and "hello" make exactly 200005, so head finishes without the input
  // being closed.
  auto child = PipedChild::start({.argv = {"sh", "-c", "head -c 200005 | tail -c 5; echo done"}});
  // More than a pipe holds, so the write has to wait for the child to read.
  child->sendall(std::string(200000, 'x') + "hello");
  EXPECT_EQ(read_some(*child, 100), "hellodone\n");
  char byte;
  EXPECT_EQ(child->recv(&byte, 1), 0u);
  child->stop();
  EXPECT_FALSE(child->running());
}

TEST(PipedChild, ShutdownWakesABlockedReadAndStopEscalates) {
  // Ignores SIGTERM and never writes: only SIGKILL ends it.
  auto child = PipedChild::start({.argv = {"sh", "-c", "trap '' TERM; exec sleep 30"}});
  auto reader = std::async(std::launch::async, [&] {
    char byte;
    try {
      child->recv(&byte, 1);
      return false;
    } catch (const std::system_error&) {
      return true;
    }
  });
  // A timeout here shows that the read is really blocked before stop() has to wake it.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const auto started = std::chrono::steady_clock::now();
  child->stop(std::chrono::milliseconds(200));
  EXPECT_TRUE(reader.get());
  EXPECT_FALSE(child->running());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_THROW(child->sendall("late"), std::system_error);
}

TEST(PipedChild, ClosingInputLetsTheChildFinish) {
  auto child = PipedChild::start({.argv = {"sh", "-c", "cat; echo end"}});
  child->sendall("data ");
  // cat prints "end" only after its input ends.
  child->close_input();
  EXPECT_EQ(read_some(*child, 100), "data end\n");
  EXPECT_TRUE(child->wait_exit(std::chrono::seconds(5)));
  EXPECT_THROW(child->sendall("more"), std::system_error);
}

TEST(PipedChild, ProgramThatCannotStart) {
  EXPECT_THROW(PipedChild::start({.argv = {"/nonexistent/program"}}), std::system_error);
}

}  // namespace
}  // namespace pelorin
