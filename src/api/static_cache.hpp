// The prepared answers for fixed web files: the bytes to send (compressed or not), and their
// ETag, kept for the last 32 distinct (content digest, content type, gzip acceptance) keys. The
// key holds the SHA-256 of the content, never the content. Thread-safe (one mutex, held only to
// look up or insert; compression happens outside it).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pelorin::api {

struct PreparedStatic {
  std::string digest;  // SHA-256 hex of the uncompressed content
  std::string body;    // the bytes sent
  bool compressed = false;
  std::string etag;    // "\"sha256-<hex of body>\""
};

class StaticCache {
 public:
  explicit StaticCache(std::size_t capacity = 32) : capacity_(capacity) {}

  // The prepared answer for `content`; gzip is used when `gzip_ok`, the type is compressible,
  // the content has at least 1024 bytes and compression makes it smaller. `known_digest`, when
  // not empty, is the content's SHA-256 (hex) as the caller already has it, so it is not hashed.
  std::shared_ptr<const PreparedStatic> prepare(std::string_view content, std::string_view content_type,
                                                bool gzip_ok, std::string_view known_digest = {});

  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const PreparedStatic> value;
  };
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
};

// Content types that fixed files are compressed for.
bool static_type_compressible(std::string_view content_type);

}  // namespace pelorin::api
