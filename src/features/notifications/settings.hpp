// The notification settings document (notifications.json in the data directory): defaults,
// validation of changes with write-only secrets, the default and extra webhooks, their public
// view, and the target id of every enabled channel (a target changes whenever the destination
// does, so deliveries remembered for an old destination never suppress the new one).
// Locking: writes take a process-wide settings mutex, then the cross-process file lock of
// notifications.json (shared with the desktop controller), never the other way round; reads take
// no lock (files are replaced atomically).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"

namespace pelorin::notifications {

inline constexpr const char* kSettingsFile = "notifications.json";
inline constexpr const char* kDefaultNtfyServer = "https://ntfy.sh";
inline constexpr const char* kDefaultBarkServer = "https://api.day.app";
inline constexpr const char* kLegacyWebhookId = "legacy";
inline constexpr std::size_t kMaxExtraWebhooks = 20;

Json default_settings();
// The defaults overlaid by the stored document.
Json read_settings(const std::filesystem::path& data_dir);
// Validates `changes` (an object of settings fields; other keys ignored) against the stored
// document and writes the result. Throws FieldError / InvalidInput.
Json save_settings(const std::filesystem::path& data_dir, const Json& changes);
// Creates, changes or deletes one webhook; returns the document and the selected webhook id.
std::pair<Json, std::string> save_webhook_endpoint(const std::filesystem::path& data_dir, const Json& request);

// The seven webhook fields of the default webhook ("legacy") or of an extra one.
Json webhook_config(const Json& settings, const Json& id);
// The same by channel name: "webhook" or "webhook:" + id.
Json webhook_channel_config(const Json& settings, const std::string& channel);
// The webhook settings with every secret emptied and only its presence shown.
Json visible_webhook(const Json& settings);

// Enabled channel names → target ids: ntfy, bark, pushplus, webhook, webhook:<id>… in that order.
std::vector<std::pair<std::string, std::string>> channels(const Json& settings);
// The target of one channel name, enabled or not ("" for an unknown name).
std::string destination(const Json& settings, const std::string& channel);

// The secrets of the document, for scrubbing logs and answers.
std::vector<std::string> secrets(const Json& settings);

}  // namespace pelorin::notifications
