// The data directory's lock and start-up's tidy-up, on real files.
#include "app/lifecycle/data_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../core/test_support.hpp"
#include "core/json_file.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using namespace pelorin::app;
using namespace std::chrono_literals;
using test_support::TempDir;

namespace {

// lstat looks at the entry itself, so a link would report its own mode and not its target's. If
// the call fails, the expectation records it and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

void make_file(const fs::path& path, mode_t mode) {
  // The mode is set after the write, so it depends neither on the umask nor on the mode the atomic
  // writer chooses.
  write_file_atomic(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace

TEST(DataDirectoryLock, OneHolderAtATimeAndReleasedWithTheHolder) {
  TempDir dir;
  EXPECT_FALSE(DataDirectoryLock::held_elsewhere(dir.path()));
  {
    auto first = DataDirectoryLock::acquire(dir.path());
    ASSERT_TRUE(first);
    EXPECT_TRUE(DataDirectoryLock::held_elsewhere(dir.path()));
    // A second holder (in this process too) is refused, also after waiting a little.
    EXPECT_FALSE(DataDirectoryLock::acquire(dir.path()));
    EXPECT_FALSE(DataDirectoryLock::acquire(dir.path(), 120ms));
    // Moving the lock keeps it held.
    DataDirectoryLock moved = std::move(*first);
    // Destroying the moved-from object must not release the lock, because ownership went to
    // `moved`. The release comes when `moved` leaves the block, which the check after it relies
    // on.
    first.reset();
    EXPECT_TRUE(DataDirectoryLock::held_elsewhere(dir.path()));
  }
  EXPECT_FALSE(DataDirectoryLock::held_elsewhere(dir.path()));
  // The returned holder is a temporary and is gone by the end of this statement. The lock file
  // itself stays behind, so its mode can still be read below.
  EXPECT_TRUE(DataDirectoryLock::acquire(dir.path()));
  EXPECT_EQ(mode_of(dir.path() / kDataLockFile), 0600u);
}

TEST(DataDirectoryLock, ReleasedWhenTheHoldingProcessDies) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no C++ destructors. So neither the lock object nor
  // the child's copy of the TempDir cleans up, and only the end of the process can free the lock.
  if (child == 0) {
    auto lock = DataDirectoryLock::acquire(dir.path());
    ::_exit(lock ? 0 : 1);  // exits holding it: the kernel releases it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(DataDirectoryLock::acquire(dir.path()));
}

TEST(DataDirectoryLock, RecordedPid) {
  TempDir dir;
  EXPECT_EQ(recorded_gateway_pid(dir.path()), "");
  // The whole text has to be a number, with one trailing newline tolerated: "4242\n" gives "4242",
  // while "42x" gives an empty string and not "42".
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"4242", "4242"}, {"4242\n", "4242"}, {"42x", ""}, {"", ""}}) {
    write_file_atomic(dir.path() / kPidFile, text);
    EXPECT_EQ(recorded_gateway_pid(dir.path()), expected) << text;
  }
}

TEST(TidyDataDirectory, ClosesOwnFilesAndRemovesLeftoversOfCrashedWriters) {
  TempDir dir;
  const fs::path d = dir.path();
  // With mode 0700 the directory itself gives no cause for a warning, so the empty result expected
  // below speaks for the entries.
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  make_file(d / "首次登录.txt", 0644);
  make_file(d / "config.json", 0640);
  make_file(d / "auth-sessions.json", 0600);
  // The two writers use temporary names of different length, 32 hex digits here and 16 in the next
  // one. The tidy-up has to recognise both.
  make_file(d / "submissions.json.0123456789abcdef0123456789abcdef.tmp", 0600);  // json writer
  make_file(d / "auth-sessions.json.0123456789abcdef.tmp", 0600);                // sessions writer
  // Ending in .tmp is not enough to be removed. This name has no middle part, and the XYZ of the
  // next one is not hexadecimal, so both must survive.
  make_file(d / "notes.tmp", 0600);                                             // not one of ours
  make_file(d / "plan.XYZ.tmp", 0600);
  // The leftover exchange directory holds a file, so removing it takes a recursive delete.
  fs::create_directories(d / ".pairing-Ab12cd");
  make_file(d / ".pairing-Ab12cd" / "x.request", 0600);
  fs::create_directories(d / "keep-dir");
  // A link is never followed: its target keeps its mode.
  TempDir outside;
  // The link's .json name resembles the data files above, and a plain chmod on it would change
  // this file from 0644 to 0600.
  make_file(outside.path() / "target", 0644);
  fs::create_symlink(outside.path() / "target", d / "link.json");

  EXPECT_TRUE(tidy_data_directory(d).empty());

  EXPECT_EQ(mode_of(d / "首次登录.txt"), 0600u);
  EXPECT_EQ(mode_of(d / "config.json"), 0600u);
  EXPECT_EQ(mode_of(d / "auth-sessions.json"), 0600u);
  EXPECT_FALSE(fs::exists(d / "submissions.json.0123456789abcdef0123456789abcdef.tmp"));
  EXPECT_FALSE(fs::exists(d / "auth-sessions.json.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(d / "notes.tmp"));
  EXPECT_TRUE(fs::exists(d / "plan.XYZ.tmp"));
  EXPECT_FALSE(fs::exists(d / ".pairing-Ab12cd"));
  EXPECT_TRUE(fs::exists(d / "keep-dir"));
  EXPECT_EQ(mode_of(outside.path() / "target"), 0644u);
  EXPECT_TRUE(fs::is_symlink(d / "link.json"));
}

TEST(TidyDataDirectory, WarnsWhenTheDirectoryIsOpenToOthers) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto warnings = tidy_data_directory(dir.path());
  // Asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("open to other users"), std::string::npos);
}
