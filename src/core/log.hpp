// Logging to standard error: "YYYY-MM-DD HH:MM:SS,mmm LEVEL message", local time, English text.
// Never log a secret. A warning repeated word for word is written once per interval (10 s): the
// first in an interval as it is, the next one after it with the count of those left out. When
// standard error is a log file, it can be rotated at a size, keeping one older generation
// ("<file>.1"). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string_view>

namespace pelorin {

class Clock;

inline constexpr auto kWarningRepeatInterval = std::chrono::seconds(10);

enum class LogLevel { debug, info, warning, error };

// Installs the standard-error sink at INFO. Safe to call more than once.
void configure_logging(LogLevel level = LogLevel::info);

void log_debug(std::string_view message);
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);
// While standard error is the file at `path`, rotates it whenever a line leaves it larger than
// `max_bytes`: the file becomes "<path>.1" (replacing the older one) and standard error goes on
// in a new, empty file at `path`. Does nothing when standard error is something else.
void rotate_stderr_log(const std::filesystem::path& path, std::uintmax_t max_bytes);
// Moves the file at `path` to "<path>.1" when it is larger than `max_bytes` (before a process
// starts appending to it). Failures are logged, never thrown.
void rotate_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes);
// The clock that times repeated warnings (nullptr: the system clock). For tests.
void set_log_clock(const Clock* clock);

// Logs `message` at ERROR followed by ": " and the exception's what() text ("unknown error" when
// it is not a std::exception or `error` is empty).
void log_exception(std::string_view message, const std::exception_ptr& error);

}  // namespace pelorin
