/*
 * Exercises reading and writing JSON files in a real temporary directory. The tests judge from
 * outside, by file bytes, permission bits and directory listings, so a leftover temporary shows up
 * as an extra name. Failures are provoked with corrupt text, a file-size limit and paths blocked
 * by a file or directory. The umask, the size limit and the signal action belong to the whole
 * process, so the tests that change them put them back.
 */
#include "core/json_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.hpp"
#include "test_support.hpp"

namespace pelorin {
namespace {

using test_support::mode_of;
using test_support::TempDir;

// Directory iteration has no fixed order, so the names are sorted for comparison. Names with a
// leading dot are listed too, so a hidden temporary would not escape notice.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for one test and restores it.
class Umask {
 public:
  // umask() sets the new mask and returns the old one, so this one call does both.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(JsonFile, ReadGivesTheFallbackOnlyForAMissingFile) {
  TempDir dir;
  const Json fallback = {{"fresh", true}};
  EXPECT_EQ(read_json(dir / "missing.json", fallback), fallback);
  EXPECT_EQ(read_json(dir / "no-dir" / "missing.json", fallback), fallback);

  // An empty file, an unfinished object, text after the value and a byte that is not UTF-8. Each
  // file exists, so the fallback must not hide the damage, and the error must name the file.
  for (const char* corrupt : {"", "{", "{\"a\": 1} trailing", "\xff"}) {
    std::ofstream(dir / "corrupt.json", std::ios::binary | std::ios::trunc) << corrupt;
    try {
      read_json(dir / "corrupt.json", fallback);
      ADD_FAILURE() << "accepted " << corrupt;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("corrupt.json"), std::string::npos) << e.what();
    }
  }
  // A directory where the file should be is a failure, not a missing file.
  std::filesystem::create_directory(dir / "a-directory.json");
  EXPECT_THROW(read_json(dir / "a-directory.json", fallback), std::runtime_error);
}

TEST(JsonFile, WritesReadableTextWithPrivateModes) {
  // A mask of 0 strips nothing, so the private modes checked below must come from the writer
  // itself and not from the user's umask.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    TempDir dir;
    const auto target = dir / "state" / "nested" / "settings.json";
    // "z" stands before "a" to show that keys keep their order and are not sorted.
    const Json value = Json::parse(R"({"z": "中文 😀", "a": [1, 2.5, null], "empty": {}, "list": []})");
    write_json(target, value);

    EXPECT_EQ(read_file(target),
              "{\n  \"z\": \"中文 😀\",\n  \"a\": [\n    1,\n    2.5,\n    null\n  ],\n"
              "  \"empty\": {},\n  \"list\": []\n}\n");
    EXPECT_EQ(read_json(target, nullptr), value);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir / "state"), 0700u);
    EXPECT_EQ(mode_of(dir / "state" / "nested"), 0700u);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
  }
}

TEST(JsonFile, ReplacesTheWholeFileThroughAUniqueTemporary) {
  TempDir dir;
  const auto target = dir / "config.json";
  write_file_atomic(target, std::string(100000, 'x'));
  // A hard link to the old file keeps the old bytes: the target was replaced, not rewritten.
  std::filesystem::create_hard_link(target, dir / "old");
  write_json(target, Json{{"v", 2}}, {.durable = true});
  EXPECT_EQ(read_json(target, nullptr), (Json{{"v", 2}}));
  EXPECT_EQ(read_file(dir / "old"), std::string(100000, 'x'));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", "old"}));
}

// A write that fails half way (here: the file-size limit) leaves the old file and no temporary.
TEST(JsonFile, FailedWriteLeavesTargetAndNoTemporary) {
  TempDir dir;
  const auto target = dir / "data.json";
  write_json(target, Json{{"v", 1}});

  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write returns an error that can become an exception.
  struct sigaction ignore {}, previous_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous_action);
  rlimit previous_limit{};
  ::getrlimit(RLIMIT_FSIZE, &previous_limit);
  rlimit small = previous_limit;
  // Only the soft limit is lowered, since an unprivileged process may raise that again but not the
  // hard one. The 100000-byte value crosses 4096 bytes part of the way through.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(write_json(target, Json{{"v", std::string(100000, 'x')}}), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  ::sigaction(SIGXFSZ, &previous_action, nullptr);

  EXPECT_EQ(read_json(target, nullptr), (Json{{"v", 1}}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.json"});
}

// The rename is the step that can fail after the temporary exists: a directory in the way.
TEST(JsonFile, FailedRenameRemovesTheTemporary) {
  TempDir dir;
  // Makes target.json itself a directory with something in it, which a rename cannot replace with
  // a file.
  std::filesystem::create_directories(dir / "target.json" / "occupied");
  EXPECT_THROW(write_json(dir / "target.json", Json{{"v", 1}}), std::system_error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target.json"});
}

TEST(JsonFile, RefusesWhatItCannotWrite) {
  TempDir dir;
  // Invalid UTF-8 never reaches the disk.
  EXPECT_THROW(write_json(dir / "bad.json", Json("\xff")), Json::exception);
  EXPECT_TRUE(names_in(dir.path()).empty());
  // A file where a directory must go.
  write_file_atomic(dir / "plain", "x");
  EXPECT_THROW(write_json(dir / "plain" / "x.json", Json(1)), std::system_error);
  EXPECT_THROW(create_private_directories(dir / "plain" / "sub"), std::system_error);
  // Reading raw bytes has no fallback: a missing file throws here, where read_json() would return
  // the caller's value.
  EXPECT_THROW(read_file(dir / "nothing"), std::system_error);
}

TEST(JsonFile, CreatePrivateDirectoriesLeavesExistingOnesAlone) {
  Umask umask(022);
  TempDir dir;
  std::filesystem::create_directory(dir / "shared");
  // 0755 differs from the 0700 given to new directories, so a change to the existing one would
  // show below.
  std::filesystem::permissions(dir / "shared", std::filesystem::perms(0755));
  create_private_directories(dir / "shared" / "a" / "b");
  create_private_directories(dir / "shared" / "a" / "b");  // again: nothing to do
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "shared" / "a" / "b"), 0700u);
}

}  // namespace
}  // namespace pelorin
