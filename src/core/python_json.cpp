/*
 * Serialises a Json value by walking it recursively and appending to one string. python_json_dumps
 * builds a Writer, whose value() picks the form by type and hands containers to array() and
 * object(), which call value() again for their children, so stack use grows with nesting depth.
 * String values and object keys share one path that decodes and checks the UTF-8 before escaping
 * it. An exception part-way drops the partial text together with the Writer.
 */
#include "core/python_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pelorin {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Python's float repr: the shortest text that reads back as the same double, written in
// exponent form when the decimal exponent is below -4 or at least 16, else positionally with at
// least one digit after the point.
void append_float(std::string& out, double value) {
  // NaN and infinities must leave here, because the digit code below relies on finding an 'e' in
  // the formatted text.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buffer[64];
  // Shortest round-trip digits, as d[.ddd]e±XX.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) throw std::runtime_error("cannot format a float");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

  // The sign is taken from the text, not by comparing with zero, so negative zero keeps it and
  // comes out as "-0.0".
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over: "1.5e+03"
  // gives digits "15" and exponent 3.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }

  if (negative) out += '-';
  // 1e16 becomes "1e+16" and 0.00001 becomes "1e-05": the exponent has a sign and at least two
  // digits, and a single digit gets no point.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    // For 0.00012 the digits are "12" and the exponent is -4, so three zeros go between the point
    // and the digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // Number of digits before the point. 1500 has digits "15" and needs 4, so two zeros and ".0"
    // follow; 12.5 has "125" and needs 2, so the point falls inside the digits.
    const std::size_t integral = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integral) {
      out += digits;
      out.append(integral - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integral);
      out += '.';
      out.append(digits, integral);
    }
  }
}

// Writes four hex digits, highest first, so `unit` must fit in 16 bits; larger code points have to
// be split by the caller.
void append_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[unit >> shift & 15];
}

[[noreturn]] void invalid_utf8() { throw std::invalid_argument("JSON text holds invalid UTF-8"); }

// Reads one well-formed UTF-8 sequence at `i` (advancing it); Python strings cannot hold
// anything else.
unsigned next_code_point(std::string_view text, std::size_t& i) {
  // The bounds check makes a sequence cut off by the end of the text throw instead of reading past
  // it.
  const auto byte = [&](std::size_t k) -> unsigned {
    if (k >= text.size()) invalid_utf8();
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned lead = byte(i);
  unsigned code_point;
  std::size_t length;
  unsigned minimum;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    code_point = lead & 0x1f, length = 2, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    code_point = lead & 0x0f, length = 3, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    code_point = lead & 0x07, length = 4, minimum = 0x10000;
  } else {
    invalid_utf8();
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned c = byte(i + k);
    if ((c & 0xc0) != 0x80) invalid_utf8();
    code_point = code_point << 6 | (c & 0x3f);
  }
  // `minimum` rejects overlong forms: bytes C0 80 decode to 0, which is below 0x80. Surrogates and
  // values above U+10FFFF are refused too.
  if (code_point < minimum || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    invalid_utf8();
  }
  i += length;
  return code_point;
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const unsigned c = next_code_point(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // With ensure_ascii, DEL (0x7f) is escaped as well, although it is ASCII; without it, only
        // control characters below 0x20 are.
        if (c < 0x20 || (ensure_ascii && c >= 0x7f)) {
          if (c >= 0x10000) {
            // Splits the code point into a surrogate pair: U+1F600 leaves v = 0xf600, giving d83d
            // and de00.
            const unsigned v = c - 0x10000;
            append_escape(out, 0xd800 | v >> 10);
            append_escape(out, 0xdc00 | (v & 0x3ff));
          } else {
            append_escape(out, c);
          }
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
}

struct Writer {
  PythonJsonOptions options;
  std::string out;

  std::string_view item_separator() const { return options.compact ? "," : ", "; }
  std::string_view key_separator() const { return options.compact ? ":" : ": "; }

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        // Unsigned values have their own case so that those above the signed 64-bit maximum print
        // correctly.
        out += std::to_string(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        append_float(out, v.get<double>());
        break;
      case Json::value_t::string:
        append_string(out, v.get_ref<const std::string&>(), options.ensure_ascii);
        break;
      case Json::value_t::array:
        array(v);
        break;
      case Json::value_t::object:
        object(v);
        break;
      default:
        throw std::invalid_argument("value has no Python JSON form");
    }
  }

  void array(const Json& v) {
    out += '[';
    bool first = true;
    for (const Json& item : v) {
      if (!first) out += item_separator();
      first = false;
      value(item);
    }
    out += ']';
  }

  void object(const Json& v) {
    // Sorting pointers avoids copying keys and values; they stay valid because `v` is not modified
    // here. Without sort_keys the object's own iteration order is kept.
    std::vector<const Json::object_t::value_type*> items;
    items.reserve(v.size());
    for (const auto& item : v.get_ref<const Json::object_t&>()) items.push_back(&item);
    // Python orders keys by code point; UTF-8 byte order is the same order, and std::string
    // compares bytes as unsigned.
    if (options.sort_keys) {
      std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out += '{';
    bool first = true;
    for (const auto* item : items) {
      if (!first) out += item_separator();
      first = false;
      append_string(out, item->first, options.ensure_ascii);
      out += key_separator();
      value(item->second);
    }
    out += '}';
  }
};

}  // namespace

std::string python_json_dumps(const Json& value, PythonJsonOptions options) {
  Writer writer{options, {}};
  writer.value(value);
  // A member is not moved implicitly on return, so without std::move the whole text would be
  // copied.
  return std::move(writer.out);
}

}  // namespace pelorin
