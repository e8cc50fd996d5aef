// Logging to standard error: "YYYY-MM-DD HH:MM:SS,mmm LEVEL message", local time, English text.
// Never log a secret. Thread-safe.
#pragma once

#include <exception>
#include <string_view>

namespace pelorin {

enum class LogLevel { debug, info, warning, error };

// Installs the standard-error sink at INFO. Safe to call more than once.
void configure_logging(LogLevel level = LogLevel::info);

void log_debug(std::string_view message);
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);
// Logs `message` at ERROR followed by ": " and the exception's what() text ("unknown error" when
// it is not a std::exception or `error` is empty).
void log_exception(std::string_view message, const std::exception_ptr& error);

}  // namespace pelorin
