/*
 * Compares the digest, HMAC and PBKDF2 functions with fixed known answers and checks the equality
 * helper used for secrets. The primitives return raw bytes, so most checks pass them through
 * hex_encode first, and a fault there would show up here as well. Inputs are chosen around block
 * sizes, empty values and embedded zero bytes.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/encoding.hpp"

namespace pelorin {
namespace {

// 56 bytes, or 448 bits. With the padding byte and the 8-byte length that makes 65, one more than
// a 64-byte block, so the hash has to process a second block.
const std::string kLong448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Crypto, DigestsMatchPublishedVectors) {
  struct Case {
    std::string data;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kLong448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Names the case by its digest, since the data itself may be empty or a million bytes long.
    SCOPED_TRACE(c.sha256);
    EXPECT_EQ(hex_encode(sha1(c.data)), c.sha1);
    EXPECT_EQ(hex_encode(sha256(c.data)), c.sha256);
    EXPECT_EQ(sha256_hex(c.data), c.sha256);
  }
}

TEST(Crypto, HmacSha256MatchesPublishedVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  // The 131-byte key is longer than the 64-byte block of SHA-256, so HMAC hashes it down first;
  // the shorter keys are padded with zeros instead. The last case covers an empty key with empty
  // data.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
  }
}

TEST(Crypto, Pbkdf2Sha256MatchesPublishedVectors) {
  struct Case {
    std::string password;
    std::string salt;
    int iterations;
    std::size_t length;
    const char* key;
  };
  // SHA-256 yields 32 bytes per output block, so the lengths take different paths: 64 needs two
  // blocks, 40 takes 8 bytes from the second, and 16 cuts the first short. The explicit sizes 9
  // and 5 keep the zero bytes inside the password and salt, where a C string would end.
  const Case cases[] = {
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(hex_encode(pbkdf2_sha256(c.password, c.salt, c.iterations, c.length)), c.key);
  }
  // Zero iterations must be refused rather than yield a key.
  EXPECT_THROW(pbkdf2_sha256("password", "salt", 0), std::invalid_argument);
}

// The stored password record uses 600000 iterations; pin that exact use once.
TEST(Crypto, Pbkdf2AtThePasswordRecordCost) {
  std::string salt;
  // Builds the 16 bytes 0 to 15; the first is a zero byte, so the salt must be handled by length.
  for (char i = 0; i < 16; ++i) salt += i;
  // No length is passed and 64 hex digits are expected, which pins the default key length at 32
  // bytes.
  EXPECT_EQ(hex_encode(pbkdf2_sha256("密码 correct horse", salt, 600000)),
            "1d4abf0076f024e7ddb81a8d0855fa32a8ec627087e606f5b8a8c0e141993f66");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("token-a", "token-a"));
  EXPECT_FALSE(constant_time_equal("token-a", "token-b"));
  // A prefix must not count as equal, so the length matters too.
  EXPECT_FALSE(constant_time_equal("token", "token-a"));
  // The strings differ only after a zero byte, where a C string comparison would already have
  // stopped.
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace pelorin
