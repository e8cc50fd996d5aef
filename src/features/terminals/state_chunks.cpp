/*
 * Cuts a terminal read result into ordered pieces, counting in code points so that no UTF-8
 * sequence is split.
 */
#include "features/terminals/state_chunks.hpp"

#include <algorithm>

#include "features/terminals/output_text.hpp"

namespace pelorin::terminals {

std::vector<Json> split_read_result(const Json& value, std::size_t max_characters) {
  const std::u32string text = from_utf8(value["output"].get<std::string>());
  if (text.size() <= max_characters) return {value};
  std::vector<Json> chunks;
  // The cursor marks the end of the text: cursor 100 with 25 characters starts at 75, and pieces
  // of 10 end at 85, 95 and 100.
  const std::int64_t start = value["cursor"].get<std::int64_t>() - static_cast<std::int64_t>(text.size());
  for (std::size_t at = 0; at < text.size(); at += max_characters) {
    Json chunk = value;
    const std::size_t n = std::min(max_characters, text.size() - at);
    chunk["output"] = to_utf8(text.substr(at, n));
    chunk["cursor"] = start + static_cast<std::int64_t>(at + n);
    chunk["reset"] = at == 0 && value["reset"].get<bool>();
    if (at + n < text.size()) chunk["running"] = true;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace pelorin::terminals
