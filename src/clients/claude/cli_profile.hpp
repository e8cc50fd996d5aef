// Who runs Claude Code on this computer and where its data lives: the `claude` executable, its
// configuration directory and the origin text that names where that choice came from (a changed
// settings file changes the origin). Also the child environment, the login check and the account
// fingerprint of a profile.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace pelorin::claude {

struct CliProfile {
  std::filesystem::path binary{};
  std::filesystem::path directory{};
  std::string origin{};
  bool managed_api = false;  // the gateway's saved CLI access supplies the API profile
};

// Answers the current profile, or nullopt when Claude Code is not installed.
using ProfileResolver = std::function<std::optional<CliProfile>()>;

// `claude` on PATH (else the usual install places), CLAUDE_CONFIG_DIR or ~/.claude, or the
// account switcher's selected CLI instance. Reads the process environment each call.
std::optional<CliProfile> default_profile();

// "<source>" + directory + ":" + SHA-256 of the directory's settings.json (or "none").
std::string profile_origin(const std::string& source, const std::filesystem::path& directory);

// The environment changes for a child of this profile: CLAUDE_CONFIG_DIR set, and with a managed
// API every ANTHROPIC_ variable and the provider switches removed.
std::map<std::string, std::optional<std::string>> child_environment(const CliProfile& profile);

// `claude auth status --json` (5 s); the answer map, or nullopt when it failed or was not a map.
std::optional<Json> auth_status(const CliProfile& profile);
bool logged_in(const std::optional<Json>& status);

// SHA-256 hex over {loggedIn, stable, ambient[, credentials]} (see the fingerprint notes in the
// source): changes when the account the profile signs in with changes.
std::string account_fingerprint(const CliProfile& profile, const std::optional<Json>& status);

}  // namespace pelorin::claude
