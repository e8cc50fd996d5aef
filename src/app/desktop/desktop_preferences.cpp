/*
 * Builds the desktop preference set by laying the saved JSON over defaults, then repairs or
 * derives the parts that depend on the machine or on the access entries. read_preferences works in
 * a fixed order: defaults, saved values, client path, legacy key removal, `tunnel`. The path
 * helpers read HOME, PATH and CODEX_HOME from the environment at each call and cache nothing.
 * Writing stores the given object whole, so a caller that wants to keep foreign keys must merge
 * them in first, with owned_preference telling which keys are ours.
 */
#include "app/desktop/desktop_preferences.hpp"

#include <algorithm>
#include <iterator>

#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#include "core/json_file.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

namespace {

// Erased from what read_preferences returns but absent from kOwned, so a save copies them
// unchanged from the old file.
constexpr const char* kLegacyEntryKeys[] = {"accessMode", "publicUrl", "proxyUpstream", "sshTarget", "sshRemotePort",
                                            "sshAuth",    "sshHost",   "sshPort",       "sshUser",   "sshKeyPath"};

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) : std::string("/");
}

// Takes the first executable regular file in PATH order. An empty component, as in
// "/bin::/usr/bin", is skipped and so does not mean the current directory here.
std::string on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(std::string(dir)) / name;
      if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

std::string default_codex_home() {
  if (const char* env = std::getenv("CODEX_HOME"); env && *env) return env;
  return (fs::path(home_directory()) / ".codex").string();
}

std::string expand_home(const std::string& path) {
  if (path == "~") return home_directory();
  if (path.rfind("~/", 0) == 0) return (fs::path(home_directory()) / path.substr(2)).string();
  return path;
}

std::string detect_cloudflared(const DesktopPaths& paths) {
  const char* name = "cloudflared";
  for (const fs::path& dir : {paths.resource_root / "cloudflared", paths.resource_root / "dist" / "cloudflared"}) {
    // An empty resource root would turn both candidates into paths relative to the working
    // directory, so it rules them out.
    if (!paths.resource_root.empty() && is_file(dir / name)) return (dir / name).string();
  }
  if (is_file(paths.data_dir / "bin" / name)) return (paths.data_dir / "bin" / name).string();
  return on_search_path(name);
}

bool entry_enabled(const Json& entry) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("enabled");
  // A non-boolean `enabled`, such as 0 or "no", also counts as enabled; for an object just a
  // literal false switches it off.
  return it == entry.end() || !it->is_boolean() || it->get<bool>();
}

std::vector<std::string> fixed_public_urls(const Json& connections) {
  std::vector<std::string> urls;
  if (!connections.is_array()) return urls;
  for (const auto& entry : connections) {
    if (!entry_enabled(entry)) continue;
    const std::string mode = entry.value("accessMode", std::string());
    if (mode != "server" && mode != "nas" && mode != "cloudflare" && mode != "external") continue;
    const auto url = entry.find("publicUrl");
    if (url == entry.end() || !url->is_string()) continue;
    // All trailing slashes go, so a value of "//" ends up empty and is left out.
    std::string text = url->get<std::string>();
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (!text.empty()) urls.push_back(text);
  }
  return urls;
}

Json read_preferences(const DesktopPaths& paths) {
  const fs::path file = paths.data_dir / kPreferencesFile;
  const Json saved = read_json(file, Json::object());
  if (!saved.is_object()) throw std::runtime_error("Desktop preferences are not a JSON object: " + file.string());

  const std::string detected = detect_cloudflared(paths);
  Json prefs = Json::object();
  prefs["autoStart"] = false;
  prefs["port"] = kDefaultDesktopPort;
  prefs["lan"] = false;
  prefs["lanAddresses"] = nullptr;
  prefs["lanInterfaces"] = nullptr;
  prefs["localAccess"] = true;
  prefs["tunnel"] = fs::exists(paths.data_dir / fs::u8path(kQuickTunnelUrlFile));
  prefs["cloudflared"] = detected;
  prefs["codexHome"] = default_codex_home();
  prefs["ipcPath"] = "";
  prefs["codexBin"] = "";
  prefs["connections"] = Json::array();
  // Saved keys without a default are copied too, so unknown ones reach the caller and legacy ones
  // need the erase below.
  for (const auto& [key, value] : saved.items()) prefs[key] = value;

  const Json& cloudflared = prefs["cloudflared"];
  // A saved client path is kept while it names a regular file; once that file is gone the detected
  // path takes over, which may be empty.
  if (!cloudflared.is_string() || cloudflared.get_ref<const std::string&>().empty() ||
      !is_file(cloudflared.get<std::string>()))
    prefs["cloudflared"] = detected;
  // The interface list comes from the saved selection; a legacy address list cannot be mapped
  // onto interfaces without enumerating them, so it leaves the selection open (all eligible).
  if (!saved.contains("lanInterfaces")) prefs["lanInterfaces"] = nullptr;
  if (!prefs["connections"].is_array()) prefs["connections"] = Json::array();
  for (const char* key : kLegacyEntryKeys) prefs.erase(key);

  bool quick = false;
  for (const auto& entry : prefs["connections"])
    if (entry_enabled(entry) && entry.value("accessMode", std::string()) == "quick") quick = true;
  // Overrides both the default and a saved `tunnel`: one enabled quick entry makes it true, and
  // disabling that entry makes it false.
  prefs["tunnel"] = quick;
  return prefs;
}

bool owned_preference(std::string_view key) {
  static constexpr std::string_view kOwned[] = {"autoStart", "port",        "lan",      "lanAddresses",
                                                "lanInterfaces", "localAccess", "tunnel", "cloudflared",
                                                "codexHome", "ipcPath",     "codexBin", "connections"};
  return std::find(std::begin(kOwned), std::end(kOwned), key) != std::end(kOwned);
}

void write_preferences(const fs::path& data_dir, const Json& preferences) {
  write_json(data_dir / kPreferencesFile, preferences);
}

}  // namespace pelorin::app
