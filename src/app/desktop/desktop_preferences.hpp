// The desktop controller's preferences (desktop.json in the data directory): what the desktop
// shell saved, over the defaults, with the Cloudflare client detected and the access entries
// derived. Reading never fails on a missing file; a corrupt file is a failure. Stateless.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::app {

inline constexpr const char* kPreferencesFile = "desktop.json";
inline constexpr const char* kQuickTunnelUrlFile = "外网地址.txt";
inline constexpr int kDefaultDesktopPort = 18787;

// Where the packaged program keeps its resources (the Cloudflare client lies in `cloudflared`
// under it, or under `dist/cloudflared` in a source tree).
struct DesktopPaths {
  std::filesystem::path data_dir;       // absolute
  std::filesystem::path resource_root;
  std::filesystem::path program;        // this executable, started again for `serve`
};

// The Cloudflare client: the resources' copy, else `bin` of the data directory, else the search
// path; empty when none exists.
std::string detect_cloudflared(const DesktopPaths& paths);

// The defaults overlaid by desktop.json; see the preferences rules (cloudflared detection, LAN
// interface migration, access entries, `tunnel`).
Json read_preferences(const DesktopPaths& paths);
void write_preferences(const std::filesystem::path& data_dir, const Json& preferences);
// Whether `key` is a preference this version reads and writes; desktop.json keeps every other key
// (the single-entry connection keys of older versions, keys of newer ones) as it was.
bool owned_preference(std::string_view key);

// The default Codex home: CODEX_HOME, else ~/.codex.
std::string default_codex_home();
// `~` and `~/…` expanded to the home directory.
std::string expand_home(const std::string& path);

// Enabled access entries (an entry without `enabled` counts as enabled).
bool entry_enabled(const Json& entry);
// The fixed public URLs of the enabled entries of kinds server, nas, cloudflare and external, in
// order, without a trailing slash.
std::vector<std::string> fixed_public_urls(const Json& connections);

}  // namespace pelorin::app
