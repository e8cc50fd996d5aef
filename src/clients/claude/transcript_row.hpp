// One saved Claude Code transcript read in a single pass into its chat row. A file that is not
// named by a UUID, cannot be read, changes while it is read, or has no user message or working
// directory gives no row.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "clients/claude/file_stamp.hpp"
#include "core/json.hpp"

namespace pelorin::claude {

// Claude chats' namespace for gateway chat ids (version-5 UUIDs).
inline constexpr const char* kClaudeNamespace = "6b9ab66b-a02a-4074-a7d6-fde5a3115173";
inline constexpr const char* kCliDefaultTitle = "Claude Code 会话";

// The gateway chat id of a CLI session of the profile with this origin.
std::string cli_chat_id(const std::string& origin, const std::string& session);

struct TranscriptRow {
  Json row;  // the internal row (with `events` and `contextEvents`)
  std::filesystem::path path;
  FileStamp stamp;
  std::string origin;
  std::string problem;  // an archive bundle that failed its check: why (the row is a placeholder)
};

bool is_permission_mode(const std::string& mode);

std::optional<TranscriptRow> read_transcript_row(const std::filesystem::path& path, const std::string& origin);

// The text of a message's content: a string, or the text blocks joined by newlines.
std::string content_text(const Json& content);
// At most `count` characters (code points) of UTF-8 text.
std::string utf8_prefix(const std::string& text, std::size_t count);

}  // namespace pelorin::claude
