// Images inside tool outputs: a bounded walk pulls inline base64 images out of an output (also
// out of JSON texts nested in it) into opaque ids, leaving placeholders, so chat views never
// carry image bytes; ToolImageCache keeps the walk's results and the decoded images for
// previews; public_turns strips what must not leave the gateway (image data, diffs);
// HistoryImages maps ids to image references found in other desktops' histories.
// Threading: extract_tool_images and public_turns are pure. ToolImageCache and HistoryImages
// are thread-safe (one lock each; the cache's walk runs under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace pelorin::attachments {

inline constexpr std::size_t kMaxImageBytes = 8388608;
inline constexpr std::size_t kMaxTotalBytes = 16777216;
inline constexpr int kMaxImages = 20;
inline constexpr int kMaxDepth = 10;
inline constexpr int kMaxNodes = 4096;
inline constexpr std::size_t kMaxJsonChars = 33554432;
inline constexpr std::size_t kMaxUnscannedChars = 16384;

// Called once per new image: (id, mime, base64 text, decoded bytes).
using RememberImage = std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>;

// (cleaned output, tool image attachments). Never fails.
std::pair<Json, Json> extract_tool_images(const Json& output, const RememberImage& remember = {});

// Turns as they may leave the gateway: no `diff`; `fileChanges` reduced to path, added, removed;
// tool image attachments without `data` (or dropped when previews are off).
Json public_turns(const Json& turns, bool image_previews = true);

class ToolImageCache {
 public:
  static constexpr std::size_t kResultBytes = 67108864;
  static constexpr std::size_t kImageBytes = 41943040;
  static constexpr std::size_t kEntries = 256;

  // The one cache of the process.
  static ToolImageCache& shared();

  std::pair<Json, Json> extract(const Json& output);
  // The decoded bytes of a tool image attachment (its `desktopId`, `mime`, `data`), or none.
  std::optional<std::string> preview(const Json& attachment);

 private:
  template <class Value>
  struct Lru {
    struct Entry {
      std::string key;
      Value value;
      std::size_t size;
    };
    explicit Lru(std::size_t byte_limit) : limit(byte_limit) {}
    std::list<Entry> entries;  // most recent first
    std::map<std::string, typename std::list<Entry>::iterator> index;
    std::size_t bytes = 0;
    std::size_t limit = 0;
    Value* find(const std::string& key);
    void put(const std::string& key, Value value, std::size_t size);
  };
  struct Image {
    std::string mime;
    std::string base64;
    std::string bytes;
  };
  std::recursive_mutex mutex_;
  Lru<std::pair<Json, Json>> results_{kResultBytes};
  Lru<Image> images_{kImageBytes};
};

// Image references of other desktops' histories, by id (LRU, 4096 entries).
class HistoryImages {
 public:
  static constexpr std::size_t kEntries = 4096;

  // Removes each attachment's `_nativeImage` and gives it a `desktopId` (messages are changed).
  void bind(const std::string& provider, const std::string& chat, Json& messages);
  // (preview record {previewBytes, previewMime, previewSha256, name: "image"}, native reference);
  // `load(native)` returns {data, mediaType}.
  std::pair<Json, Json> preview(const std::string& provider, const std::string& chat, const std::string& image_id,
                                const std::function<Json(const Json&)>& load);

 private:
  struct Entry {
    std::string provider;
    std::string chat;
    Json native;
  };
  std::mutex mutex_;
  std::list<std::pair<std::string, Entry>> entries_;
};

}  // namespace pelorin::attachments
