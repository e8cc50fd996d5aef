/*
 * Turns raw output bytes into code points, keeps a bounded tail of them and answers reads from a
 * cursor. Bytes pass through Utf8Decoder, which holds back a sequence cut off at the end of a
 * chunk, into OutputText, whose positions count code points since the start. read() converts the
 * requested part back to UTF-8, and read_answer() joins it with the process state as JSON.
 * decode() serves both the incremental path and from_utf8(), differing only in how it treats an
 * incomplete tail.
 */
#include "features/terminals/output_text.hpp"

namespace pelorin::terminals {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the sequence a lead byte starts, 0 for a byte that cannot start one.
int sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms; F5 and above would exceed
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether `c` may follow `lead` as the second byte (the ranges that exclude overlong forms,
// surrogates and values above U+10FFFF).
bool second_ok(unsigned char lead, unsigned char c) {
  if (lead == 0xE0) return c >= 0xA0 && c <= 0xBF;
  if (lead == 0xED) return c >= 0x80 && c <= 0x9F;
  if (lead == 0xF0) return c >= 0x90 && c <= 0xBF;
  if (lead == 0xF4) return c >= 0x80 && c <= 0x8F;
  return c >= 0x80 && c <= 0xBF;
}

// Decodes `bytes`; with `final` false an incomplete but so far valid sequence at the end is left
// unconsumed. Returns how many bytes were consumed.
std::size_t decode(std::string_view bytes, std::u32string& out, bool final) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int len = sequence_length(lead);
    if (len == 1) {
      out.push_back(lead);
      ++i;
      continue;
    }
    if (len == 0) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Count the valid continuation bytes that follow.
    int have = 1;
    while (have < len && i + have < n) {
      const auto c = static_cast<unsigned char>(bytes[i + have]);
      const bool ok = have == 1 ? second_ok(lead, c) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++have;
    }
    if (have == len) {
      // The mask keeps the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask
      // 0x0F, so cp goes from 0x2 to 0x82 to 0x20AC.
      char32_t cp = lead & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      out.push_back(cp);
      i += len;
    } else if (i + have == n && !final) {
      break;  // the rest may come with the next read
    } else {
      out.push_back(kReplacement);  // one replacement per maximal invalid subpart
      // Only the bytes checked so far are skipped, so the one that broke the sequence is decoded
      // afresh: E2 41 gives U+FFFD and then 'A'.
      i += have;
    }
  }
  return i;
}

}  // namespace

void Utf8Decoder::feed(std::string_view bytes, std::u32string& out) {
  if (pending_.empty()) {
    const std::size_t used = decode(bytes, out, false);
    pending_.assign(bytes.substr(used));
    return;
  }
  // The held-back bytes, three at most, must precede the new ones to complete their sequence.
  pending_.append(bytes);
  const std::size_t used = decode(pending_, out, false);
  pending_.erase(0, used);
}

void Utf8Decoder::flush(std::u32string& out) {
  decode(pending_, out, true);
  pending_.clear();
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u32string from_utf8(std::string_view text) {
  std::u32string out;
  decode(text, out, true);
  return out;
}

// Counts the whole text in end_ even when part of it is dropped. With capacity 5, "abcd" followed
// by "ef" keeps "bcdef", with end 6 and start 1.
void OutputText::append(std::u32string_view text) {
  end_ += static_cast<std::int64_t>(text.size());
  if (text.size() >= capacity_) {
    text_.assign(text.substr(text.size() - capacity_));
    return;
  }
  text_.append(text);
  if (text_.size() > capacity_) text_.erase(0, text_.size() - capacity_);
}

void OutputText::replace(std::u32string_view text, std::int64_t end) {
  text_.assign(text.size() > capacity_ ? text.substr(text.size() - capacity_) : text);
  // start() is derived from this value and the kept size, so it must be the position just after
  // the last character of text.
  end_ = end;
}

TextRead OutputText::read(std::int64_t after) const {
  TextRead r;
  const std::int64_t begin = start();
  r.cursor = end_;
  r.truncated = begin > 0;
  // A cursor equal to end_ is valid and yields empty output. On reset the caller gets the whole
  // kept text and has to replace what it had, not append.
  if (after < begin || after > end_) {
    r.reset = true;
    r.output = to_utf8(text_);
  } else {
    r.output = to_utf8(std::u32string_view(text_).substr(static_cast<std::size_t>(after - begin)));
  }
  return r;
}

Json read_answer(const TextRead& read, bool running, const std::optional<int>& exit_code, const std::string& message) {
  Json out = Json::object();
  out["output"] = read.output;
  out["cursor"] = read.cursor;
  out["truncated"] = read.truncated;
  out["reset"] = read.reset;
  out["running"] = running;
  out["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  out["message"] = message;
  return out;
}

}  // namespace pelorin::terminals
