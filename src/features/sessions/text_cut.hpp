// Character limits on UTF-8 text: a "character" is a code point. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin::sessions {

// Byte length of the first `count` code points of `text` (the whole text when shorter). A byte
// that starts no valid sequence counts as one character.
std::size_t code_point_prefix_bytes(std::string_view text, std::size_t count);

inline std::string cut_code_points(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, code_point_prefix_bytes(text, count)));
}

// Byte offset of code point `index` (the text's size when it has fewer).
inline std::size_t code_point_offset(std::string_view text, std::size_t index) {
  return code_point_prefix_bytes(text, index);
}

}  // namespace pelorin::sessions
