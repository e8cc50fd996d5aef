/*
 * Converts between raw bytes and their Base64 or hexadecimal text. Both Base64 variants share one
 * encoder and one decoder, which differ only in the alphabet and the padding rule passed to them.
 * Decoding looks characters up in reverse tables built once on first use, and bad input throws
 * InvalidInput, so a caller never receives a partial result.
 */
#include "core/encoding.hpp"

#include <array>
#include <cstdint>

#include "core/failure.hpp"

namespace pelorin {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";

// Three bytes form a 24-bit number that is cut into four 6-bit indexes. A rest of one or two bytes
// is filled with zero bits: "Ma" gives 0x4D6100, indexes 19, 22 and 4, so "TWE" and one "=" when
// padding is asked for.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (rest == 2) out += alphabet[n >> 6 & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

std::array<int, 256> reverse_table(const char* alphabet) {
  std::array<int, 256> table{};
  // -1 marks characters outside the alphabet, since 0 is the value of "A". "=" is among them, so
  // one left inside the body is refused.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

// Padding is required when `padding_required`, else optional; when present it must be complete.
// Stray characters, whitespace included, are refused.
std::string decode(std::string_view text, const char* alphabet, bool padding_required) {
  static const std::array<int, 256> standard = reverse_table(kStandard);
  static const std::array<int, 256> url_safe = reverse_table(kUrlSafe);
  // The alphabet is recognised by its address, not its content, so callers must pass kStandard or
  // kUrlSafe itself.
  const std::array<int, 256>& table = alphabet == kStandard ? standard : url_safe;
  const auto invalid = [] { return InvalidInput("Base64 内容无效"); };

  // At most two "=" are taken off; a third stays in the body and fails the table lookup.
  std::size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  if (padding > 0 || padding_required) {
    if (text.size() % 4 != 0) throw invalid();
  }
  // One leftover character carries 6 bits, too few for a byte; two give one byte and three give
  // two.
  if (body.size() % 4 == 1) throw invalid();
  if (padding > 0 && (body.size() % 4) + padding != 4) throw invalid();

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : body) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) throw invalid();
    // At most 12 bits are pending at a time, so the 24-bit mask loses nothing still needed. For
    // "TWE", T and W make 1238 with 12 bits; shifting by 4 gives 77, "M". E then brings 10 bits,
    // which give "a" and leave 2 filler bits that are dropped.
    accumulator = (accumulator << 6 | static_cast<std::uint32_t>(value)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(accumulator >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace

// Compares plain character ranges, so the result does not depend on the locale. -1 keeps a bad
// character apart from the digit 0.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64_decode(std::string_view text) { return decode(text, kStandard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64url_decode(std::string_view text) { return decode(text, kUrlSafe, false); }

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a byte from 0x80 up could be a negative char and index outside the digits.
    // 0xAF gives "a", then "f".
    out += kHexDigits[static_cast<unsigned char>(c) >> 4];
    out += kHexDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string hex_decode(std::string_view text) {
  // Each byte needs two digits, so an odd length is refused before the loop reads text[i + 1].
  // Empty text decodes to an empty string.
  if (text.size() % 2 != 0) throw InvalidInput("十六进制内容无效");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) throw InvalidInput("十六进制内容无效");
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

}  // namespace pelorin
