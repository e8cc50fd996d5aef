// gzip for HTTP answers: the client's acceptance rule and the compressor (level 5, modification
// time zero, so the same bytes always compress to the same bytes and ETags stay stable).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::api {

// Whether an Accept-Encoding value holds a "gzip" entry (case-insensitive, between commas) whose
// quality is absent or above zero.
bool accepts_gzip(std::string_view accept_encoding);

// The gzip member of `data`, or nothing when zlib fails.
std::optional<std::string> gzip_compress(std::string_view data, int level = 5);

// The gzip members of the last few bodies compressed through it, for an answer that repeats byte
// for byte between changes (a chat list): a repeat is compared, not compressed again.
class GzipMemo {
 public:
  explicit GzipMemo(std::size_t entries = 8) : capacity_(entries) {}
  // The gzip member of `body` (nullptr when zlib fails).
  std::shared_ptr<const std::string> compress(std::string_view body);

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const std::string>>> entries_;  // most recent first
};

}  // namespace pelorin::api
