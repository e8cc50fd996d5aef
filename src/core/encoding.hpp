// Byte encodings: Base64 (standard, padded), URL-safe Base64 (no padding on output; padding
// optional on input) and lowercase hexadecimal. Decoders throw InvalidInput on bad text.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);
std::string hex_encode(std::string_view bytes);
std::string hex_decode(std::string_view text);
// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

}  // namespace pelorin
