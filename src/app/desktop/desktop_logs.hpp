// The desktop controller's log view: the tail of each log file grouped into records (a failure
// report with its continuation lines stays one record), newest record first, with every secret
// of the notification channels replaced by "[REDACTED]". Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pelorin::app {

inline constexpr std::size_t kLogTailBytes = 18000;
inline constexpr const char* kRedacted = "[REDACTED]";

// The last `limit` bytes of a file as UTF-8 (invalid bytes replaced); when that starts inside the
// file, the first (partial) line is dropped. Empty when the file cannot be read.
std::string log_tail(const std::filesystem::path& path, std::size_t limit = kLogTailBytes);

// The lines of `text` grouped into records and put newest first.
std::string newest_records_first(std::string_view text);

// The texts to hide, from the notification settings document (notifications.json): the ntfy
// token, Bark key, PushPlus token, signing secrets and, for every webhook, its address and the
// parts of it that identify it.
std::vector<std::string> notification_secrets(const Json& settings);

// Replaces every occurrence of each non-empty secret with "[REDACTED]", longest first.
std::string redact(std::string_view text, std::vector<std::string> secrets);

}  // namespace pelorin::app
