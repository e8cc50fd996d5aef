#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelorin {
namespace {

constexpr const char* kReplacement = "\xef\xbf\xbd";

struct Case {
  std::string text;
  bool valid;
  std::size_t code_points;  // invalid bytes count one each
  std::string sanitized;    // one U+FFFD per maximal invalid subpart
};

std::string r(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += kReplacement;
  return out;
}

TEST(Utf8, ValidatesCountsAndSanitizes) {
  const Case cases[] = {
      {"", true, 0, ""},
      {"plain", true, 5, "plain"},
      {"中文", true, 2, "中文"},
      {"a😀b", true, 3, "a😀b"},
      {"\xc2\x80\xdf\xbf", true, 2, "\xc2\x80\xdf\xbf"},                          // U+0080, U+07FF
      {"\xe0\xa0\x80\xef\xbf\xbf", true, 2, "\xe0\xa0\x80\xef\xbf\xbf"},          // U+0800, U+FFFF
      {"\xed\x9f\xbf\xee\x80\x80", true, 2, "\xed\x9f\xbf\xee\x80\x80"},          // around the surrogates
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true, 2, "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},  // U+10000, U+10FFFF
      {std::string("a\0b", 3), true, 3, std::string("a\0b", 3)},
      {"\xc0\xaf", false, 2, r(2)},                 // overlong '/'
      {"\xc1\xbf", false, 2, r(2)},                 // overlong
      {"\xe0\x80\xaf", false, 3, r(3)},             // overlong three-byte
      {"\xf0\x80\x80\xaf", false, 4, r(4)},         // overlong four-byte
      {"\xed\xa0\x80", false, 3, r(3)},             // high surrogate
      {"\xed\xbf\xbf", false, 3, r(3)},             // low surrogate
      {"\xf4\x90\x80\x80", false, 4, r(4)},         // above U+10FFFF
      {"\xf5\x80\x80\x80", false, 4, r(4)},
      {"\xff", false, 1, r(1)},
      {"\x80", false, 1, r(1)},                     // lone continuation
      {"a\xe4\xb8", false, 3, "a" + r(1)},          // truncated at the end
      {"\xe4\xb8x", false, 3, r(1) + "x"},          // truncated in the middle
      {"\xf0\x9f\x98", false, 3, r(1)},
      {"\xe4\xb8\xad\xe4", false, 2, "中" + r(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(code_point_count(c.text), c.code_points);
    EXPECT_EQ(sanitize_utf8(c.text), c.sanitized);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.text)));
  }
}

}  // namespace
}  // namespace pelorin
