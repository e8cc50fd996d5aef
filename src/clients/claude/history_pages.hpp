// Pages of a saved transcript, newest first, read backwards from the end or from a cursor. A
// cursor names the chat, the file stamp and a line start; any append makes old cursors stale.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "clients/claude/file_stamp.hpp"
#include "core/json.hpp"

namespace pelorin::claude {

struct HistoryPage {
  Json events = Json::array();        // chronological
  std::optional<std::string> before;  // the cursor of the next older page
  bool has_more = false;
};

std::string encode_history_cursor(const std::string& identity, const FileStamp& stamp, std::uint64_t offset);

// `identity` is the chat id + ":" + origin; `stamp` the stamp the chat row was read at. Throws
// InvalidInput with the user-facing texts (a bad limit or cursor, a changed file, too big a page).
HistoryPage read_history_page(const std::filesystem::path& path, const std::string& identity, const FileStamp& stamp,
                              const std::optional<std::string>& cursor, int limit);

}  // namespace pelorin::claude
