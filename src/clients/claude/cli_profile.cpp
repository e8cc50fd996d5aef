/*
 * Chooses the `claude` executable and its configuration directory, and derives from that choice
 * the origin text, the child's environment, the login answer and the account fingerprint.
 * default_profile() keeps nothing between calls, so a changed variable or settings file shows in
 * the next profile. child_environment() serves both auth_status() and account_fingerprint(), so
 * the login check and the hash follow the same rules about which variables a child gets. Read
 * failures mostly turn into empty or "none" values rather than exceptions.
 */
#include "clients/claude/cli_profile.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/crypto.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/process.hpp"
#include "core/python_json.hpp"

extern char** environ;

namespace pelorin::claude {
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so `CLAUDE_CONFIG_DIR=` falls through to the next choice in
// default_profile().
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool executable_file(const fs::path& path) {
  std::error_code ec;
  // Both tests are needed: access() alone would accept a directory, whose execute bit means
  // search. is_regular_file() follows links, so a linked launcher is accepted.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_binary(const fs::path& home) {
  if (auto path = env("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      // An empty PATH entry, which a shell reads as the current directory, is passed over:
      // "/a::/b" tries only /a/claude and /b/claude.
      if (!dir.empty() && executable_file(fs::path(dir) / "claude")) return fs::path(dir) / "claude";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const fs::path& candidate : {fs::path("/opt/homebrew/bin/claude"), fs::path("/usr/local/bin/claude"),
                                   home / ".local/bin/claude"}) {
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Json read_map(const fs::path& path) {
  try {
    Json value = read_json(path, Json::object());
    return value;
  } catch (const std::exception&) {
    // A file that cannot be read or parsed acts as an empty one, so the switcher lookup finds no
    // account instead of failing the whole profile.
    return Json::object();
  }
}

// The rows of a switcher file: a list, a map of id → row, or either under `key`.
std::vector<Json> rows_of(const Json& document, const char* key) {
  const Json* source = &document;
  if (document.is_object() && document.contains(key)) source = &document[key];
  std::vector<Json> rows;
  if (source->is_array()) {
    for (const auto& row : *source) {
      if (row.is_object()) rows.push_back(row);
    }
  } else if (source->is_object()) {
    for (const auto& [id, row] : source->items()) {
      if (!row.is_object()) continue;
      Json copy = row;
      // The map key fills in a missing id, so {"a1": {"x": 1}} gives {"x": 1, "id": "a1"}; an id
      // already in the row wins.
      if (!copy.contains("id")) copy["id"] = id;
      rows.push_back(copy);
    }
  }
  return rows;
}

// The account switcher's selected Claude Code account, when its CLI instance has a profile.
std::optional<std::pair<std::string, fs::path>> switcher_directory(const fs::path& home) {
  const fs::path tools = home / ".cockpit_tools";
  const Json current = read_map(tools / "provider_current_accounts.json");
  const std::string account = text_of(object_field(current, "current_accounts"), "claude_code_account");
  if (account.empty()) return std::nullopt;
  bool known = false;
  for (const auto& row : rows_of(read_map(tools / "claude_accounts.json"), "accounts")) {
    const Json* id = field(row, "id");
    known = known || (id != nullptr && id_text(*id) == account);
  }
  // A selected account that is absent from the account list is ignored, and default_profile() goes
  // on to ~/.claude.
  if (!known) return std::nullopt;
  for (const auto& row : rows_of(read_map(tools / "claude_instances.json"), "instances")) {
    if (text_of(row, "bindAccountId") != account || text_of(row, "launchMode") != "cli") continue;
    const std::string dir = text_of(row, "userDataDir");
    std::error_code ec;
    // An instance without a settings.json is passed over, and a later row bound to the same
    // account may still match.
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / "settings.json", ec)) {
      return std::make_pair(account, fs::path(dir));
    }
  }
  return std::nullopt;
}

}  // namespace

// An unreadable settings file gives the same "none" as an absent one, so an origin can still be
// formed. Source "default:" with directory /home/u/.claude and no settings file gives
// "default:/home/u/.claude:none".
std::string profile_origin(const std::string& source, const fs::path& directory) {
  std::string digest = "none";
  try {
    if (auto settings = read_file_if_exists(directory / "settings.json", {.regular_only = true})) {
      digest = sha256_hex(*settings);
    }
  } catch (const std::exception&) {
  }
  return source + directory.string() + ":" + digest;
}

std::optional<CliProfile> default_profile() {
  const fs::path home = env("HOME").value_or("/");
  auto binary = find_binary(home);
  if (!binary) return std::nullopt;
  CliProfile profile{.binary = *binary};
  // The explicit variable beats the switcher, which beats ~/.claude. The prefix records the branch
  // taken, so one directory reached in two ways has two origins.
  if (auto dir = env("CLAUDE_CONFIG_DIR")) {
    std::error_code ec;
    // Resolves links and dots without requiring the directory to exist, so different spellings of
    // one directory share an origin.
    fs::path resolved = fs::weakly_canonical(fs::path(*dir), ec);
    profile.directory = ec ? fs::path(*dir) : resolved;
    profile.origin = profile_origin("environment:", profile.directory);
  } else if (auto selected = switcher_directory(home)) {
    profile.directory = selected->second;
    profile.origin = profile_origin("cockpit:" + selected->first + ":", profile.directory);
  } else {
    profile.directory = home / ".claude";
    profile.origin = profile_origin("default:", profile.directory);
  }
  return profile;
}

// In the result a string sets a variable and nullopt removes it; variables not named are left as
// they are.
std::map<std::string, std::optional<std::string>> child_environment(const CliProfile& profile) {
  std::map<std::string, std::optional<std::string>> changes;
  if (profile.managed_api) {
    // The whole environment is walked because the set of names under the prefix is not fixed. Each
    // entry is cut at its first "=", so a value containing "=" does no harm.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const std::string name(text.substr(0, text.find('=')));
      if (name.rfind("ANTHROPIC_", 0) == 0) changes[name] = std::nullopt;
    }
    for (const char* name : {"CLAUDE_CODE_USE_ANTHROPIC_AWS", "CLAUDE_CODE_USE_MANTLE",
                             "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "CLAUDE_CODE_USE_FOUNDRY",
                             "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_BEDROCK"}) {
      changes[name] = std::nullopt;
    }
  }
  // Set even for the default directory, so the child uses the same directory the origin was
  // computed from.
  changes["CLAUDE_CONFIG_DIR"] = profile.directory.string();
  return changes;
}

// A failed run, output that is not an object and an exception all give nullopt, which logged_in()
// reads as signed out.
std::optional<Json> auth_status(const CliProfile& profile) {
  try {
    const ProcessResult result = run_process({.argv = {profile.binary.string(), "auth", "status", "--json"},
                                              .env = child_environment(profile),
                                              .timeout = std::chrono::seconds(5)});
    if (!result.ok()) return std::nullopt;
    Json status = Json::parse(result.out, nullptr, false);
    if (!status.is_object()) return std::nullopt;
    return status;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool logged_in(const std::optional<Json>& status) {
  return status && status->is_object() && is_true(*status, "loggedIn");
}

std::string account_fingerprint(const CliProfile& profile, const std::optional<Json>& status) {
  // Only these fields enter the hash, so other details in the status answer can vary without
  // changing the fingerprint.
  Json stable = Json::object();
  if (status) {
    for (const char* key : {"authMethod", "apiProvider", "email", "accountId", "accountUuid", "organizationId",
                            "organizationUuid", "orgId", "workspaceId"}) {
      const std::string value = text_of(*status, key);
      if (!value.empty()) stable[key] = value;
    }
  }
  // The values the child would see, after the managed-API removals.
  const auto changes = child_environment(profile);
  Json ambient = Json::object();
  for (const char* key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                          "ANTHROPIC_BASE_URL", "ANTHROPIC_CUSTOM_HEADERS"}) {
    if (auto it = changes.find(key); it != changes.end() && !it->second) continue;
    if (auto value = env(key)) ambient[key] = *value;
  }
  Json document = {{"loggedIn", logged_in(status)}, {"stable", stable}, {"ambient", ambient}};
  // authMethod and apiProvider are left out of this test, because two different accounts can share
  // them.
  bool identified = false;
  for (const char* key : {"email", "accountId", "accountUuid", "organizationId", "organizationUuid", "orgId",
                          "workspaceId"}) {
    identified = identified || stable.contains(key);
  }
  // With no identifying field, the digest of the credentials file stands in. Rewriting that file
  // then changes the fingerprint, which it does not when an account id or email is known.
  if (!identified) {
    std::string credentials = "none";
    try {
      if (auto bytes = read_file_if_exists(profile.directory / ".credentials.json", {.regular_only = true})) {
        credentials = sha256_hex(*bytes);
      }
    } catch (const std::exception&) {
    }
    document["credentials"] = credentials;
  }
  // Sorted keys and ASCII escapes give equal documents equal bytes, whatever order the fields were
  // added in.
  return sha256_hex(python_json_dumps(document, {.sort_keys = true, .ensure_ascii = true}));
}

}  // namespace pelorin::claude
