/*
 * Checks that SessionFileLock keeps out both other processes and other threads of this one, and
 * that a failed construction can be repeated. The lock lives in a file named after the target plus
 * ".lock". A forked child plays the other process: one pipe reports that it holds the lock, the
 * other tells it to let go.
 */
#include "core/session_file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::TempDir;

// Another process (as the desktop controller would be) holds the lock until told to let go.
class LockingChild {
 public:
  explicit LockingChild(const std::filesystem::path& file) {
    if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child_[1]);
      ::close(to_parent_[0]);
      int code = 0;
      // No exception may leave the child, or it would go on running the parent's tests. The exit
      // code tells the outcome: 0 for success, 1 for a failed report, 2 when the lock threw.
      try {
        SessionFileLock lock(file);
        char byte = 'L';
        if (::write(to_parent_[1], &byte, 1) != 1) code = 1;
        // This ends only when every write end of the pipe is closed, which is why the child closed
        // its own copy first.
        [[maybe_unused]] const ssize_t ignored = ::read(to_child_[0], &byte, 1);  // EOF: let go
      } catch (...) {
        code = 2;
      }
      ::_exit(code);
    }
    ::close(to_child_[0]);
    ::close(to_parent_[1]);
  }
  ~LockingChild() {
    release();
    ::close(to_parent_[0]);
  }
  // Blocks until the child reports. If the child dies first, its write end closes, the read
  // returns 0 and the result is false. The byte is consumed, so ask once.
  bool holds() {
    char byte = 0;
    return ::read(to_parent_[0], &byte, 1) == 1 && byte == 'L';
  }
  int release() {
    if (pid_ <= 0) return -1;
    ::close(to_child_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second call, such as the one from the destructor, return -1 without closing or
    // waiting again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int to_child_[2]{-1, -1};
  int to_parent_[2]{-1, -1};
  pid_t pid_ = -1;
};

TEST(SessionFileLock, ExcludesAnotherProcess) {
  TempDir dir;
  const auto file = dir / "auth-sessions.json";
  LockingChild child(file);
  ASSERT_TRUE(child.holds());
  EXPECT_EQ(test_support::mode_of(dir / "auth-sessions.json.lock"), 0600u);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    SessionFileLock lock(file);
    acquired = true;
  });
  EXPECT_FALSE(eventually([&] { return acquired.load(); }, 200ms)) << "took a lock another process holds";
  EXPECT_EQ(child.release(), 0);
  EXPECT_TRUE(eventually([&] { return acquired.load(); }));
  waiter.join();
}

TEST(SessionFileLock, ExcludesThreadsOfOneProcessWhateverThePathSpelling) {
  TempDir dir;
  // The directory must exist for "sub/.." to resolve.
  std::filesystem::create_directory(dir / "sub");
  const std::filesystem::path spellings[] = {dir / "shared.json", dir / "." / "shared.json",
                                             dir / "sub" / ".." / "shared.json"};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Threads use different spellings at the same moment: in round 0, threads 0 to 3 take
        // spellings 0, 1, 2 and 0.
        SessionFileLock lock(spellings[(t + i) % 3]);
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // was already inside.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(50us);
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);

  // After all that churn a holder still excludes another process.
  SessionFileLock lock(dir / "shared.json");
  EXPECT_TRUE(test_support::locked_for_other_processes(dir / "shared.json.lock"))
      << "another process could take the lock";
}

TEST(SessionFileLock, FailsWhenTheDirectoryIsMissing) {
  TempDir dir;
  EXPECT_THROW(SessionFileLock(dir / "missing" / "config.json"), std::system_error);
  // The in-process mutex was released with the failure.
  EXPECT_THROW(SessionFileLock(dir / "missing" / "config.json"), std::system_error);
}

}  // namespace
}  // namespace pelorin
