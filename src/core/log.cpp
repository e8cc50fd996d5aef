/*
 * Sends log lines to standard error through one spdlog logger, thins out repeated warnings and
 * rotates the file behind standard error. The log functions meet in write(), which under one mutex
 * settles the text, logs it and then checks the file's size, so no other line from here falls into
 * the middle of a rotation. The repeat table, its clock and the rotation target share that mutex.
 * rotate_log_file works on a path alone and reaches this state only when it logs a failure.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/clock.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace pelorin {
namespace {

// spdlog's own level names are lower case ("warning", "err"); ours are fixed words in capitals.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = name_of(message.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a pattern_formatter by cloning its custom flags; this one has no state, so a
  // fresh instance is equivalent.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }

 private:
  static std::string_view name_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      // Both err and critical end here.
      default:
        return "ERROR";
    }
  }
};

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::warning:
      return spdlog::level::warn;
    case LogLevel::error:
      return spdlog::level::err;
  }
  // Reached only by a value outside the enumerators.
  return spdlog::level::info;
}

// Created on first use at INFO, so that logging before configure_logging() still works.
spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is registered first because set_pattern compiles the pattern at once and must
    // already know "*".
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
    sink->set_formatter(std::move(formatter));
    auto created = std::make_shared<spdlog::logger>("pelorin", std::move(sink));
    created->set_level(spdlog::level::info);
    // Each level is at or above trace, so a written line is flushed at once and counts in the size
    // that rotate_if_due reads.
    created->flush_on(spdlog::level::trace);
    return created;
  }();
  return *instance;
}

constexpr std::size_t kRepeatTexts = 256;  // distinct warning texts tracked at once

// An interval begins when a text is written, not at fixed marks on the clock.
struct Repeat {
  Clock::SteadyPoint since;  // start of the current interval
  long long left_out = 0;    // repeats not written in it
};

// Device and inode identify the file itself, since the path may later name another one.
struct Rotation {
  std::filesystem::path path;
  std::uintmax_t max_bytes = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// Never destroyed: detached threads may still log while the process exits.
struct State {
  std::mutex mutex;  // guards everything below
  const Clock* repeat_clock = nullptr;
  // std::less<> lets a string_view be looked up without building a string for each warning.
  std::map<std::string, Repeat, std::less<>> repeats;
  std::optional<Rotation> rotation;
};

State& state() {
  static State* const instance = new State();
  return *instance;
}

std::filesystem::path older_generation(const std::filesystem::path& path) {
  std::filesystem::path older = path;
  // Appends to the name itself: "gateway.log" becomes "gateway.log.1", where the / operator would
  // have made a child path.
  older += ".1";
  return older;
}

// The text to write for a warning now, or nothing to leave it out. Call with the state's mutex held.
std::optional<std::string> warning_text(std::string_view message) {
  auto& repeats = state().repeats;
  const Clock* repeat_clock = state().repeat_clock;
  const Clock::SteadyPoint now = (repeat_clock ? *repeat_clock : Clock::system()).steady();
  auto it = repeats.find(message);
  if (it == repeats.end()) {
    // Bounds the table. Finished intervals go first, along with their unreported counts; if all
    // 256 are still running, the table is emptied, and a text seen a moment ago may then be
    // written again early.
    if (repeats.size() >= kRepeatTexts) {
      std::erase_if(repeats, [&](const auto& entry) { return now - entry.second.since >= kWarningRepeatInterval; });
      if (repeats.size() >= kRepeatTexts) repeats.clear();
    }
    repeats.emplace(std::string(message), Repeat{now, 0});
    return std::string(message);
  }
  Repeat& repeat = it->second;
  if (now - repeat.since < kWarningRepeatInterval) {
    ++repeat.left_out;
    return std::nullopt;
  }
  std::string text(message);
  // The same text at 0, 3, 7 and 12 s is written at 0, left out twice, then written at 12 with "
  // (2 more in the previous 10 s)". That line opens the next interval, with the count back at
  // zero.
  if (repeat.left_out > 0) {
    text += " (" + std::to_string(repeat.left_out) + " more in the previous " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWarningRepeatInterval).count()) + " s)";
  }
  repeat = Repeat{now, 0};
  return text;
}

// Rotates standard error's file when it has grown past the limit. Call with the state's mutex held.
void rotate_if_due() {
  auto& rotation = state().rotation;
  if (!rotation) return;
  struct stat info {};
  // Checked before each rotation because standard error may have been redirected since; renaming
  // the path would then move a file this process no longer writes to. Rotation stays off until
  // rotate_stderr_log is called again.
  if (::fstat(STDERR_FILENO, &info) != 0 || info.st_dev != rotation->device || info.st_ino != rotation->inode) {
    rotation.reset();  // standard error is no longer that file
    return;
  }
  // With a limit of 1000, a file of 1000 bytes stays and one of 1001 is rotated.
  if (static_cast<std::uintmax_t>(info.st_size) <= rotation->max_bytes) return;
  std::error_code error;
  // An open descriptor follows its file through a rename, so until dup2 below standard error still
  // writes to the older generation.
  std::filesystem::rename(rotation->path, older_generation(rotation->path), error);
  if (error) return;
  const int fd = ::open(rotation->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Buffered text must reach the old file before descriptor 2 changes. dup2 swaps the number in
  // one step, so other threads do not find it closed in between.
  std::fflush(stderr);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // The new file has its own inode; with the old one kept, the next check would see a mismatch and
  // end rotation.
  if (::fstat(STDERR_FILENO, &info) == 0) {
    rotation->device = info.st_dev;
    rotation->inode = info.st_ino;
  }
}

void write(spdlog::level::level_enum level, std::string_view message) {
  std::lock_guard lock(state().mutex);
  // A warning the level filters out stays away from the repeat table, so it is neither tracked nor
  // counted as left out.
  if (level == spdlog::level::warn && logger().should_log(level)) {
    const auto text = warning_text(message);
    // Nothing was written, so the file cannot have outgrown its limit through this call.
    if (!text) return;
    logger().log(level, spdlog::string_view_t(text->data(), text->size()));
  } else {
    logger().log(level, spdlog::string_view_t(message.data(), message.size()));
  }
  rotate_if_due();
}

}  // namespace

void configure_logging(LogLevel level) { logger().set_level(to_spdlog(level)); }

void rotate_stderr_log(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  struct stat on_disk {};
  struct stat standard_error {};
  // Held to the end, so nothing called below may log: write() takes the same mutex, which is not
  // recursive.
  std::lock_guard lock(state().mutex);
  auto& rotation = state().rotation;
  // Compared by identity, so a link or a differently spelled path to the same file matches too. On
  // a mismatch an earlier rotation setting is dropped as well.
  if (::stat(path.c_str(), &on_disk) != 0 || ::fstat(STDERR_FILENO, &standard_error) != 0 ||
      on_disk.st_dev != standard_error.st_dev || on_disk.st_ino != standard_error.st_ino) {
    rotation.reset();
    return;
  }
  rotation = Rotation{path, max_bytes, on_disk.st_dev, on_disk.st_ino};
  // A file already too large when rotation is set up is rotated now, not after the next line.
  rotate_if_due();
}

void rotate_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A missing file reports an error here and simply means there is nothing to rotate.
  if (error || size <= max_bytes) return;
  std::filesystem::rename(path, older_generation(path), error);
  if (error) log_warning("Log file could not be rotated: " + error.message());
}

// Only the pointer is kept, so the clock must outlive its use here. The table is cleared because
// times from two clocks cannot be compared.
void set_log_clock(const Clock* clock) {
  std::lock_guard lock(state().mutex);
  state().repeat_clock = clock;
  state().repeats.clear();
}

void log_debug(std::string_view message) { write(spdlog::level::debug, message); }
void log_info(std::string_view message) { write(spdlog::level::info, message); }
void log_warning(std::string_view message) { write(spdlog::level::warn, message); }
void log_error(std::string_view message) { write(spdlog::level::err, message); }

void log_exception(std::string_view message, const std::exception_ptr& error) {
  std::string text(message);
  text += ": ";
  if (!error) {
    text += "unknown error";
  } else {
    // An exception_ptr gives no direct access to its exception, so it is rethrown and caught here:
    // "Save failed" with "disk full" becomes "Save failed: disk full".
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text += e.what();
    } catch (...) {
      text += "unknown error";
    }
  }
  log_error(text);
}

}  // namespace pelorin
