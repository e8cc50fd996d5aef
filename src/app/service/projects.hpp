// Projects for new chats, as functions of the file system and the stored records: validating a
// chosen project directory (and creating it), browsing directories for the picker, the keys of
// gateway projects, the desktop App's own projects from its global state, and the gateway's pins.
// Stateless; the ledgers passed in are locked by the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace pelorin::app {

class KeyedLedger;

// `{cwd, device, inode}` of a directory that may hold a project: `value` a complete path
// (absolute, or starting with ~/, without ..), `create` a boolean (a missing directory is made,
// mode 0700, when its parent exists). `expected`, when given, must still be that identity.
Json project_directory(const Json& value, const Json& create, const Json* expected = nullptr);

// The picker's listing of `path` (home by default): its child directories (hidden ones only when
// `hidden`), with `name` first made as a new folder when given (the caller's `identity` of the
// directory must still hold).
Json directory_listing(const Json& path, const Json& hidden, const Json& name, const Json& identity);

// The gateway's key of a project directory on `host`: host, "|directory:", the SHA-256 of the
// directory; "cli|" first for CLI projects.
std::string gateway_project_key(const std::string& host, const std::string& cwd, const std::string& kind);
// The key of a CLI project derived from chats: "cli|", host, "|", 20 hex digits of the SHA-256.
std::string derived_cli_project_key(const std::string& host, const std::string& cwd);
// The host a derived CLI project key names (exactly 20 lowercase hex digits after it), or none.
std::optional<std::string> cli_key_host(const std::string& key);

// The last component of a path, backslashes taken as separators.
std::string path_name(const std::string& path);

// The desktop App's local projects from its global state: rows {key, id, host, hostLabel, name,
// cwd, type, nativeProject, environment}.
Json desktop_projects(const std::filesystem::path& codex_home);

// The confirmation token of a project record: SHA-256 of its JSON with sorted keys.
std::string project_confirmation(const Json& project);

// Sets the gateway's pin of `id` in `environment` (`pins` locked by the caller), honouring the
// client's revision: {id, vantryPinned, clientId, revision}.
Json set_pin(KeyedLedger& pins, const std::string& environment, const Json& id, const Json& pinned,
             const Json& client_id, const Json& revision);
// The pinned ids of `environment`.
Json pinned_ids(KeyedLedger& pins, const std::string& environment);

}  // namespace pelorin::app
