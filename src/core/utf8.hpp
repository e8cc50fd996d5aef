// UTF-8 checks. Limits in "characters" count code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin {

bool is_valid_utf8(std::string_view text);
// Code points in valid UTF-8 text (invalid bytes count one each).
std::size_t code_point_count(std::string_view text);
// Each maximal invalid subpart replaced by one U+FFFD (as decoders with error replacement do).
std::string sanitize_utf8(std::string_view text);

}  // namespace pelorin
