#include "core/utf8.hpp"

namespace pelorin {
namespace {

struct Sequence {
  std::size_t length;  // bytes taken: the whole sequence, or the maximal invalid subpart
  bool valid;
};

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// Decodes at `i` following the well-formed byte sequences of the Unicode standard (no overlong
// forms, no surrogates, nothing above U+10FFFF). An invalid sequence covers its maximal subpart,
// which is what decoders that replace errors treat as one unit.
Sequence next_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true};
  std::size_t needed;
  unsigned char second_low = 0x80, second_high = 0xbf;
  if (in(lead, 0xc2, 0xdf)) {
    needed = 1;
  } else if (lead == 0xe0) {
    needed = 2, second_low = 0xa0;
  } else if (lead == 0xed) {
    needed = 2, second_high = 0x9f;
  } else if (in(lead, 0xe1, 0xef)) {
    needed = 2;
  } else if (lead == 0xf0) {
    needed = 3, second_low = 0x90;
  } else if (lead == 0xf4) {
    needed = 3, second_high = 0x8f;
  } else if (in(lead, 0xf1, 0xf3)) {
    needed = 3;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= needed; ++k) {
    if (i + k >= text.size()) return {k, false};
    const unsigned char c = byte(i + k);
    const bool ok = k == 1 ? in(c, second_low, second_high) : in(c, 0x80, 0xbf);
    if (!ok) return {k, false};
  }
  return {needed + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Sequence s = next_sequence(text, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Sequence s = next_sequence(text, i);
    count += s.valid ? 1 : s.length;
    i += s.length;
  }
  return count;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Sequence s = next_sequence(text, i);
    if (s.valid) {
      out.append(text.substr(i, s.length));
    } else {
      out.append("\xef\xbf\xbd");
    }
    i += s.length;
  }
  return out;
}

}  // namespace pelorin
