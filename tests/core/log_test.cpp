/*
 * Checks the text that logging writes to standard error: line format, local time, levels, the
 * folding of repeated warnings and the rotation of the log file. Descriptor 2 is pointed at a file
 * while the code under test runs, then put back, and the file is read and split into lines.
 * parse() takes the lines apart for comparison. The time zone, log level, log clock and descriptor
 * 2 are shared by the whole process, so each change is undone before the next test.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/json_file.hpp"
#include "test_support.hpp"

namespace pelorin {
namespace {

// The other fields count only when valid is true; it is set last, after every part has been found.
struct Stamped {
  bool valid = false;
  std::tm local{};
  std::string level;
  std::string message;
};

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message", nothing more and nothing less.
Stamped parse(const std::string& line) {
  Stamped out;
  // A 'd' stands for any digit and other characters for themselves. The pattern is 24 characters
  // long, so the level starts at index 24.
  const std::string shape = "dddd-dd-dd dd:dd:dd,ddd ";
  if (line.size() < shape.size()) return out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // isdigit() is undefined for negative values, which bytes of UTF-8 text can be where char is
    // signed.
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return out;
  }
  const auto number = [&](std::size_t at, std::size_t length) { return std::stoi(line.substr(at, length)); };
  // tm counts years from 1900 and months from 0, so "2024-03" becomes 124 and 2. The milliseconds
  // are checked for shape but not kept.
  out.local.tm_year = number(0, 4) - 1900;
  out.local.tm_mon = number(5, 2) - 1;
  out.local.tm_mday = number(8, 2);
  out.local.tm_hour = number(11, 2);
  out.local.tm_min = number(14, 2);
  out.local.tm_sec = number(17, 2);
  const std::size_t space = line.find(' ', shape.size());
  if (space == std::string::npos) return out;
  out.level = line.substr(shape.size(), space - shape.size());
  out.message = line.substr(space + 1);
  out.valid = true;
  return out;
}

// Runs with a fixed local zone eight hours east of UTC (a POSIX TZ rule, no zone files needed),
// so that a timestamp written in UTC would show.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv() may invalidate the pointer from getenv(). An empty
    // optional means TZ was not set, so TearDown() removes it instead of setting it to nothing.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "PLT-8", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    configure_logging();
  }

  // Everything written to standard error while `body` runs, split into lines.
  std::vector<std::string> capture(const std::function<void()>& body) {
    // Flushed before the switch so that earlier buffered output does not land in the file, and
    // again after the body so that its last lines do.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::vector<std::string> lines;
    const std::string text = read_file(dir_ / "stderr");
    // Each newline ends a line, so "a\nb\n" gives two lines and no empty third. Text after the
    // last newline would still be kept.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  test_support::TempDir dir_;
  std::optional<std::string> saved_tz_;
};

TEST_F(Log, LinesCarryLocalTimeLevelAndMessage) {
  // Stamps show whole seconds here, as does time(), so the times taken before and after bound each
  // line inclusively.
  const std::time_t before = std::time(nullptr);
  const auto lines = capture([] {
    configure_logging(LogLevel::debug);
    log_debug("debug line");
    log_info("info line 中文");
    log_warning("warning line");
    log_error("error line {not a format}");
    log_exception("Gateway operation failed", std::make_exception_ptr(std::runtime_error("disk full")));
    // An exception that is not a std::exception has no message to show, so a fixed text stands in
    // for it.
    log_exception("Odd failure", std::make_exception_ptr(42));
    // Configuring again must not add a second output, or the last line would appear twice. The
    // call without arguments also has to bring back a level that hides debug lines.
    configure_logging(LogLevel::info);
    configure_logging();
    log_debug("hidden at INFO");
    log_info("after reconfiguring");
  });
  const std::time_t after = std::time(nullptr);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"DEBUG", "debug line"},
      {"INFO", "info line 中文"},
      {"WARNING", "warning line"},
      {"ERROR", "error line {not a format}"},
      {"ERROR", "Gateway operation failed: disk full"},
      {"ERROR", "Odd failure: unknown error"},
      {"INFO", "after reconfiguring"},
  };
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Stamped line = parse(lines[i]);
    ASSERT_TRUE(line.valid) << lines[i];
    EXPECT_EQ(line.level, expected[i].first);
    EXPECT_EQ(line.message, expected[i].second);
    // timegm() reads the local fields as if they were UTC, which is 28800 seconds too late:
    // 08:00:00 in this zone is 00:00:00 UTC. A stamp written in UTC would fall eight hours before
    // the lower bound.
    const std::time_t written = ::timegm(&line.local) - 8 * 3600;  // the zone is UTC+8
    EXPECT_GE(written, before) << lines[i];
    EXPECT_LE(written, after) << lines[i];
  }
}

TEST_F(Log, AWarningRepeatedWordForWordIsWrittenOncePerIntervalWithItsCount) {
  // This clock moves only through advance(), so the interval passes at once and the counts do not
  // depend on how fast the test runs.
  ManualClock clock;
  set_log_clock(&clock);
  const auto lines = capture([&] {
    // The first of the 1000 is written and 999 are held back. They are reported by the next equal
    // warning after the interval. Of the pair written then, the second is held, giving "1 more" in
    // the last line.
    for (int i = 0; i < 1000; ++i) log_warning("connection turned away");
    log_warning("something else");
    log_error("errors are all written");
    log_error("errors are all written");
    clock.advance(kWarningRepeatInterval);
    log_warning("connection turned away");
    log_warning("connection turned away");
    clock.advance(kWarningRepeatInterval);
    log_warning("connection turned away");
  });
  // The clock is a local variable, so logging must let go of it before the test returns.
  set_log_clock(nullptr);
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(parse(line).message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "connection turned away",
                          "something else",
                          "errors are all written",
                          "errors are all written",
                          "connection turned away (999 more in the previous 10 s)",
                          "connection turned away (1 more in the previous 10 s)",
                      }));
}

TEST_F(Log, StandardErrorFileRotatesAtItsSizeKeepingOneOlderGeneration) {
  const auto path = dir_ / "gateway.log";
  auto older = path;
  // += appends to the name itself, giving "gateway.log.1"; the / operator would name an entry
  // inside a directory.
  older += ".1";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  rotate_stderr_log(path, 1000);
  // Each line takes 87 or 88 bytes with its newline, so about twelve pass the limit and the
  // hundred lines rotate the file several times.
  for (int i = 0; i < 100; ++i) log_info("line " + std::to_string(i) + " " + std::string(50, 'x'));
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  log_info("back on the terminal");  // no longer the file: nothing rotates

  const std::string current = read_file(path);
  const std::string previous = read_file(older);
  EXPECT_LE(current.size(), 1000u);
  EXPECT_GT(previous.size(), 1000u);
  // The line that crosses the limit stays in the file moved aside, so that file ends over 1000
  // bytes, but by less than one line.
  EXPECT_LT(previous.size(), 1100u);
  EXPECT_NE(current.find(" line 99 "), std::string::npos);
  EXPECT_EQ(current.find("back on the terminal"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gateway.log.2"));

  // Before a start: only a file over the limit moves aside.
  rotate_log_file(path, 1u << 20);
  EXPECT_EQ(read_file(path), current);
  // Now the file is over the limit and takes the place of the older generation, whose former
  // content is gone.
  rotate_log_file(path, 10);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_file(older), current);
}

}  // namespace
}  // namespace pelorin
