/*
 * Builds the body and ETag for a piece of content once and hands the same immutable result to
 * later requests. prepare() looks the key up under the lock, does the costly work unlocked, then
 * locks again to insert. The list is kept in order of use, and the last entry goes when it is over
 * capacity.
 */
#include "api/static_cache.hpp"

#include "api/gzip.hpp"
#include "core/crypto.hpp"

namespace pelorin::api {

bool static_type_compressible(std::string_view content_type) {
  return content_type.rfind("text/", 0) == 0 || content_type.rfind("application/manifest+json", 0) == 0;
}

std::shared_ptr<const PreparedStatic> StaticCache::prepare(std::string_view content, std::string_view content_type,
                                                           bool gzip_ok, std::string_view known_digest) {
  std::string digest = known_digest.empty() ? sha256_hex(content) : std::string(known_digest);
  // Content of 500 bytes gets flag 0 whether or not the client accepts gzip, so both kinds of
  // client share one entry.
  bool try_gzip = gzip_ok && static_type_compressible(content_type) && content.size() >= 1024;
  std::string key;
  key.reserve(digest.size() + content_type.size() + 2);
  key += digest;
  key += try_gzip ? '1' : '0';  // acceptance only matters when it could change the answer
  key += content_type;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == key) {
        // splice moves the node to the front without copying it, and the iterator stays valid for
        // the return.
        entries_.splice(entries_.begin(), entries_, it);
        return it->value;
      }
    }
  }
  auto prepared = std::make_shared<PreparedStatic>();
  prepared->digest = std::move(digest);
  if (try_gzip) {
    if (auto packed = gzip_compress(content); packed && packed->size() < content.size()) {
      prepared->body = std::move(*packed);
      prepared->compressed = true;
    }
  }
  if (!prepared->compressed) prepared->body.assign(content);
  // A compressed body is hashed anew so that the two encodings carry different ETags;
  // uncompressed, the content digest already describes the body.
  prepared->etag = prepared->compressed ? "\"sha256-" + sha256_hex(prepared->body) + "\""
                                        : "\"sha256-" + prepared->digest + "\"";
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {  // another thread prepared it meanwhile
      entries_.splice(entries_.begin(), entries_, it);
      return it->value;
    }
  }
  entries_.push_front({std::move(key), prepared});
  // One insertion adds one entry, so one removal is enough. The caller's shared pointer outlives
  // any eviction.
  if (entries_.size() > capacity_) entries_.pop_back();
  return prepared;
}

std::size_t StaticCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pelorin::api
