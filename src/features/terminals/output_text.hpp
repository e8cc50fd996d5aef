// The text that a job or terminal produced, counted in characters (Unicode code points): an
// incremental UTF-8 decoder (invalid bytes become U+FFFD, a sequence split across reads waits for
// its rest) and a buffer that keeps only the last `capacity` characters while `end` counts every
// character ever produced. Reads from a cursor follow one rule for jobs and terminals alike.
// Not thread-safe: the owner holds its buffer lock around every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::terminals {

class Utf8Decoder {
 public:
  // Decodes what can be decoded of `bytes` (with what was held back) and appends it to `out`.
  void feed(std::string_view bytes, std::u32string& out);
  // The end of the stream: a held-back incomplete sequence becomes one U+FFFD.
  void flush(std::u32string& out);

 private:
  std::string pending_;
};

std::string to_utf8(std::u32string_view text);
std::u32string from_utf8(std::string_view text);  // invalid bytes replaced

struct TextRead {
  std::string output;  // UTF-8
  std::int64_t cursor = 0;
  bool truncated = false;
  bool reset = false;
};

// The read answer of a job or terminal: output, cursor, truncated, reset, running, exitCode,
// message.
Json read_answer(const TextRead& read, bool running, const std::optional<int>& exit_code, const std::string& message);

class OutputText {
 public:
  explicit OutputText(std::size_t capacity) : capacity_(capacity) {}

  void append(std::u32string_view text);
  // Replaces the kept text (a remote side's reset) and sets `end`.
  void replace(std::u32string_view text, std::int64_t end);
  std::int64_t end() const { return end_; }
  std::int64_t start() const { return end_ - static_cast<std::int64_t>(text_.size()); }
  // From `after`: the text after it, or the whole kept text with `reset` when `after` lies before
  // the kept text or beyond `end`.
  TextRead read(std::int64_t after) const;

 private:
  std::size_t capacity_;
  std::u32string text_;
  std::int64_t end_ = 0;
};

}  // namespace pelorin::terminals
