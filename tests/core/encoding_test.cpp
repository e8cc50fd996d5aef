/*
 * Checks the text encodings in both directions, and the random helpers whose output is built in
 * the same alphabets. Decoders must give back the exact bytes or throw InvalidInput, so malformed
 * text is refused rather than partly decoded. Random values can be checked only by length,
 * alphabet and difference.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/failure.hpp"
#include "core/random.hpp"

namespace pelorin {
namespace {

struct Base64Case {
  std::string bytes;
  std::string standard;
  std::string url_safe;
};

TEST(Encoding, Base64RoundTripsKnownAnswers) {
  // Lengths of one, two and three bytes cover both kinds of padding and none. The last case starts
  // with bytes that split into the values 62, 63, 62, 63, the two places where the alphabets
  // differ: "+/+/" against "-_-_".
  const Base64Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA==", "-_-_AA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_encode(c.bytes), c.url_safe);
    EXPECT_EQ(base64url_decode(c.url_safe), c.bytes);
  }
  // URL-safe input may carry its padding.
  EXPECT_EQ(base64url_decode("Zg=="), "f");
  EXPECT_EQ(base64url_decode("-_-_AA=="), std::string("\xfb\xff\xbf\x00", 4));
}

TEST(Encoding, DecodersRefuseMalformedText) {
  // Standard text needs its full padding, at the end only, with no white space and no URL-safe
  // characters.
  const char* standard[] = {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9v", "Zm9v=", "=Zm9", "Zg==Zg==", "-_-_", "Zm9*"};
  for (const char* text : standard) {
    EXPECT_THROW(base64_decode(text), InvalidInput) << text;
  }
  // Missing padding is fine here, but "Zg=" has just part of it. "Z" and "Zm9vY" leave a single
  // character over, whose 6 bits cannot fill a byte.
  const char* url_safe[] = {"Z", "Zg=", "Zm9vY", "+/+/", "Zm9v=", "Zg==Zg", "Zm\xc3\xa9"};
  for (const char* text : url_safe) {
    EXPECT_THROW(base64url_decode(text), InvalidInput) << text;
  }
}

TEST(Encoding, HexIsLowercaseAndDecodesEitherCase) {
  // The length is given because the first byte is zero.
  const std::string bytes("\x00\x01\xab\xff", 4);
  EXPECT_EQ(hex_encode(bytes), "0001abff");
  EXPECT_EQ(hex_decode("0001abff"), bytes);
  EXPECT_EQ(hex_decode("0001ABFF"), bytes);
  for (const char* text : {"abc", "0g", "zz", " 00", "0x00"}) {
    EXPECT_THROW(hex_decode(text), InvalidInput) << text;
  }
}

TEST(Random, IdsAndSecretsHaveTheirShapes) {
  const std::string id = random_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(random_id(), id);

  const std::string secret = bearer_secret();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding. In the
  // same way 18 bytes give exactly 24.
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(base64url_decode(secret).size(), 32u);
  EXPECT_EQ(random_urlsafe(18).size(), 24u);
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(100000).size(), 100000u);
}

}  // namespace
}  // namespace pelorin
