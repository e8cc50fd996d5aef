/*
 * Walks UTF-8 text one code point at a time to turn a character count into a byte length that
 * never splits a complete sequence.
 */
#include "features/sessions/text_cut.hpp"

namespace pelorin::sessions {

std::size_t code_point_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; seen < count && i < text.size(); ++seen) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xf0 && lead <= 0xf4) length = 4;
    else if (lead >= 0xe0) length = 3;
    else if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    if (lead >= 0xf5) length = 1;
    // Only take a multi-byte sequence whose continuation bytes are all present.
    std::size_t k = 1;
    while (k < length && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80) ++k;
    // A cut-off sequence advances one byte: E4 BD at the end counts as two characters.
    i += k == length ? length : 1;
  }
  return i;
}

}  // namespace pelorin::sessions
