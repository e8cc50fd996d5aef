// The login state kept in auth-sessions.json: its in-memory form, its exact text (one line,
// ", " and ": " separators, non-ASCII escaped) and the atomic replacement of the file
// ("<file>.<16 hex>.tmp", created exclusively with mode 0600, renamed over the file).
// Callers hold the session-file lock around reading and replacing. Stateless functions.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "features/auth/ip_policy.hpp"

namespace pelorin::auth {

inline constexpr const char* kSessionsFileName = "auth-sessions.json";

struct SessionRecord {
  std::string csrf;
  double expires = 0;  // seconds since the epoch; 0 = never
  bool persistent = false;
  bool trusted_device = false;
  std::optional<bool> remembered;  // absent in records written before it existed
  double created = 0;
  double last_seen = 0;
  std::string user_agent;
  std::string ip;
  std::string peer;
  std::string source;

  bool operator==(const SessionRecord&) const = default;
};

struct AutoBlock {
  std::string id;
  std::string ip;
  double blocked_at = 0;
  long long attempts = 0;

  bool operator==(const AutoBlock&) const = default;
};

struct SessionsState {
  IpPolicy policy;
  std::map<std::string, SessionRecord> sessions;  // session key → record
  std::map<std::string, long long> failures;     // IP → failed logins
  std::map<std::string, AutoBlock> auto_blocks;   // IP → block

  bool operator==(const SessionsState&) const = default;
};

// What a file holds, parsed. Sessions are taken as they are (expiry is the caller's business).
struct SessionsFileContent {
  std::optional<std::string> identity;
  std::optional<std::string> cookie_name;
  SessionsState state;
};

Json session_json(const SessionRecord& record);
SessionRecord session_from_json(const Json& value);
Json auto_block_json(const AutoBlock& block);

// Throws std::runtime_error for text that is not a JSON object, InvalidInput for a policy that
// does not validate.
SessionsFileContent parse_sessions_file(std::string_view text);
std::string sessions_file_text(const std::string& identity, const std::string& cookie_name,
                               const SessionsState& state);

// The file's bytes, or nothing when it does not exist; other read failures throw std::system_error.
std::optional<std::string> read_sessions_file(const std::filesystem::path& path);
// Replaces the file; the temporary file is removed when anything fails (std::system_error).
void replace_sessions_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelorin::auth
