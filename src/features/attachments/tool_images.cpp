/*
 * Replaces inline base64 images in tool outputs with small placeholders, trims chat turns before
 * they go out, and serves image bytes back by id. A Walk makes one pass over one output under
 * shared budgets and fills its attachments as it goes. The cache runs that walk under its lock,
 * and the walk's callback puts the decoded images where preview looks first. History images take a
 * separate path: bind swaps a native reference for an id, and preview turns the id back into bytes
 * through the caller's loader, so bind has to run first.
 */
#include "features/attachments/tool_images.hpp"

#include <algorithm>
#include <set>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "core/utf8.hpp"
#include "features/attachments/image_type.hpp"
#include "features/attachments/uploads.hpp"

namespace pelorin::attachments {

namespace {

const std::set<std::string> kImageTypes = {"image", "image_url", "output_image", "input_image", "inputImage"};
const std::set<std::string> kTextTypes = {"text", "output_text", "input_text", "inputText"};

// An empty result makes image() refuse the type, so this is also the list of accepted formats; the
// match is exact and case-sensitive.
std::string raster_extension(const std::string& mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return "";
}

Json budget_marker() { return Json{{"type", "omitted"}, {"reason", "toolOutputBudget"}}; }
Json unavailable() { return Json{{"type", "image"}, {"preview", "unavailable"}}; }

// Strict standard Base64 (padding required, no whitespace); none when it is not.
std::optional<std::string> strict_base64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  try {
    std::string bytes = base64_decode(text);
    // Encoding the bytes again must give the same text. That rejects loose spellings such as AB==,
    // whose leftover bits are not zero; the canonical form of that byte is AA==.
    if (base64_encode(bytes) != text) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// State of one pass. The counters run over the whole tree, not per branch, so an instance serves a
// single top-level value() call.
class Walk {
 public:
  explicit Walk(const RememberImage& remember) : remember_(remember) {}

  Json attachments = Json::array();

  Json value(const Json& v, int depth) {
    ++nodes_;
    if (depth > kMaxDepth || nodes_ > kMaxNodes) return unwalked(v);
    if (v.is_string()) return text(v, depth);
    if (v.is_array()) {
      Json out = Json::array();
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Once the budget is gone the rest of the array becomes one marker: if item 3 of 10
        // (counting from 0) exhausts it, index 4 yields a marker with items 6.
        if (exhausted_) {
          Json marker = budget_marker();
          marker["items"] = v.size() - i;
          out.push_back(std::move(marker));
          break;
        }
        out.push_back(value(v[i], depth + 1));
      }
      return out;
    }
    if (v.is_object()) return object(v, depth);
    return v;
  }

 private:
  // Past the depth, node or parse limits a value may still go through unchanged, but its length is
  // charged to one shared allowance of 16384 code points. The first value that does not fit sets
  // exhausted_, which is never reset, so even a tiny value arriving here later becomes a marker.
  Json unwalked(const Json& v) {
    if (exhausted_) return budget_marker();
    const std::size_t cost = v.is_string() ? code_point_count(v.get_ref<const std::string&>())
                                           : code_point_count(v.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (unscanned_ + cost > kMaxUnscannedChars) {
      exhausted_ = true;
      return budget_marker();
    }
    unscanned_ += cost;
    return v;
  }

  Json text(const Json& v, int depth) {
    const auto& s = v.get_ref<const std::string&>();
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (s[first] != '{' && s[first] != '[')) return v;
    if (parsed_ + s.size() > kMaxJsonChars) return unwalked(v);
    parsed_ += s.size();
    Json parsed = Json::parse(s, nullptr, false);
    if (parsed.is_discarded()) return v;
    Json cleaned = value(parsed, depth + 1);
    // If nothing was replaced the original string goes back with its own spacing; only changed
    // text is written anew as compact JSON.
    if (cleaned == parsed) return v;
    return cleaned.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  Json object(const Json& v, int depth) {
    const std::string type = text_of(v, "type");
    if (kImageTypes.contains(type)) return image(v);
    Json out = v;
    for (const char* key : {"content", "result", "contentItems"}) {
      if (exhausted_) break;
      const auto found = v.find(key);
      if (found != v.end()) out[key] = value(*found, depth + 1);
    }
    if (kTextTypes.contains(type) && v.contains("text") && !exhausted_) out["text"] = value(v["text"], depth + 1);
    return out;
  }

  // (mime, base64 data) of an image object; data empty when it has none.
  static std::pair<std::string, std::string> image_data(const Json& v) {
    if (const Json* data = field(v, "data"); data != nullptr && data->is_string()) {
      return {text_of(v, "mimeType"), data->get<std::string>()};
    }
    std::string url;
    for (const char* key : {"imageUrl", "image_url", "url"}) {
      const Json* found = field(v, key);
      if (found == nullptr) continue;
      if (found->is_string()) url = found->get<std::string>();
      else if (found->is_object()) url = text_of(*found, "url");
      // The first data: URL among the three keys is taken. Any other URL is cleared, so a later
      // key can still match and a remote link ends as no data.
      if (url.starts_with("data:")) break;
      url.clear();
    }
    if (url.empty()) return {"", ""};
    const auto comma = url.find(',');
    if (comma == std::string::npos) return {"", ""};
    // In data:image/png;base64,AAAA the comma is at 21, so the header is image/png;base64 and the
    // mime type its first 9 characters. Without ;base64 the type comes back empty, which image()
    // refuses.
    const std::string header = url.substr(5, comma - 5);
    const auto base64 = header.find(";base64");
    return {base64 == std::string::npos ? "" : header.substr(0, base64), url.substr(comma + 1)};
  }

  Json image(const Json& v) {
    auto [mime, data] = image_data(v);
    if (data.empty()) return v;
    const std::string key = mime + '\n' + data;
    // A repeat of an accepted image reuses its placeholder before any limit is tested, so it costs
    // no budget and adds no attachment. Refused images are not kept here and are judged again.
    if (const auto seen = seen_.find(key); seen != seen_.end()) return seen->second;
    const std::string extension = raster_extension(mime);
    // Estimates the decoded size before spending work on decoding. Padding can put the estimate 2
    // bytes too high (AA== counts as 3 but holds 1), hence the extra 2. Testing total_ first keeps
    // the unsigned subtraction from wrapping.
    if (extension.empty() || images_ >= kMaxImages || total_ >= kMaxTotalBytes ||
        data.size() / 4 * 3 > kMaxTotalBytes - total_ + 2) {
      return unavailable();
    }
    const auto bytes = strict_base64(data);
    if (!bytes || bytes->empty() || bytes->size() > kMaxImageBytes || bytes->size() > kMaxTotalBytes - total_ ||
        sniff_image(*bytes) != mime) {
      return unavailable();
    }
    ++images_;
    total_ += bytes->size();
    const std::string id = sha256_hex(*bytes);
    Json placeholder = {{"type", "image"}, {"mimeType", mime}, {"preview", id}};
    seen_[key] = placeholder;
    if (attached_.insert(id).second) {
      attachments.push_back({{"type", "toolImage"},
                             {"desktopId", id},
                             {"mime", mime},
                             {"name", "Image " + std::to_string(attachments.size() + 1) + "." + extension},
                             {"data", data}});
      if (remember_) remember_(id, mime, data, *bytes);
    }
    return placeholder;
  }

  const RememberImage& remember_;
  int nodes_ = 0;
  int images_ = 0;
  std::size_t total_ = 0;
  std::size_t parsed_ = 0;
  std::size_t unscanned_ = 0;
  bool exhausted_ = false;
  std::map<std::string, Json> seen_;
  std::set<std::string> attached_;
};

}  // namespace

std::pair<Json, Json> extract_tool_images(const Json& output, const RememberImage& remember) {
  Walk walk(remember);
  Json cleaned = walk.value(output, 0);
  return {std::move(cleaned), std::move(walk.attachments)};
}

Json public_turns(const Json& turns, bool image_previews) {
  if (!turns.is_array()) return turns;
  Json out = turns;
  for (auto& turn : out) {
    if (!turn.is_object()) continue;
    turn.erase("diff");
    if (auto changes = turn.find("fileChanges"); changes != turn.end() && changes->is_array()) {
      Json reduced = Json::array();
      for (const auto& change : *changes) {
        Json entry = Json::object();
        for (const char* key : {"path", "added", "removed"}) {
          if (const Json* value = present(change, key)) entry[key] = *value;
        }
        reduced.push_back(std::move(entry));
      }
      *changes = std::move(reduced);
    }
    auto messages = turn.find("messages");
    if (messages == turn.end() || !messages->is_array()) continue;
    for (auto& message : *messages) {
      auto attachments = message.is_object() ? message.find("attachments") : message.end();
      // For a message that is not an object the iterator is a mere filler, so is_object() has to
      // be tested first.
      if (!message.is_object() || attachments == message.end() || !attachments->is_array()) continue;
      Json kept = Json::array();
      for (auto attachment : *attachments) {
        if (text_of(attachment, "type") == "toolImage") {
          if (!image_previews) continue;
          attachment.erase("data");
        }
        kept.push_back(std::move(attachment));
      }
      *attachments = std::move(kept);
    }
  }
  return out;
}

// ---- the cache ---------------------------------------------------------------------------------

template <class Value>
Value* ToolImageCache::Lru<Value>::find(const std::string& key) {
  const auto found = index.find(key);
  if (found == index.end()) return nullptr;
  // Splicing moves the node without invalidating list iterators, so index needs no update. The
  // returned pointer holds until a put replaces or evicts the entry.
  entries.splice(entries.begin(), entries, found->second);
  return &found->second->value;
}

template <class Value>
void ToolImageCache::Lru<Value>::put(const std::string& key, Value value, std::size_t size) {
  if (size > limit) return;
  if (const auto found = index.find(key); found != index.end()) {
    bytes -= found->second->size;
    entries.erase(found->second);
    index.erase(found);
  }
  entries.push_front(Entry{key, std::move(value), size});
  index[key] = entries.begin();
  bytes += size;
  // Drops the least recent entries until both limits hold. The new entry survives, since alone it
  // is within the limit. The index entry goes before pop_back because the key lives in the node.
  while (!entries.empty() && (bytes > limit || entries.size() > kEntries)) {
    bytes -= entries.back().size;
    index.erase(entries.back().key);
    entries.pop_back();
  }
}

ToolImageCache& ToolImageCache::shared() {
  static ToolImageCache cache;
  return cache;
}

std::pair<Json, Json> ToolImageCache::extract(const Json& output) {
  std::lock_guard lock(mutex_);
  // Runs while extract holds the lock. The charge covers both copies kept, the base64 text and the
  // decoded bytes.
  const RememberImage remember = [this](const std::string& id, const std::string& mime, const std::string& base64,
                                        const std::string& bytes) {
    images_.put(id, Image{mime, base64, bytes}, base64.size() + bytes.size());
  };
  const std::string canonical = output.dump(-1, ' ', true, Json::error_handler_t::replace);
  if (canonical.size() > kResultBytes) return extract_tool_images(output, remember);
  const std::string key = sha256_hex(canonical);
  // A hit skips the walk and so the callback too; if an image was evicted meanwhile, preview
  // decodes it again from the attachment's data.
  if (auto* hit = results_.find(key)) return *hit;
  auto result = extract_tool_images(output, remember);
  const std::size_t size = canonical.size() + result.first.dump().size() + result.second.dump().size() + 1024;
  results_.put(key, result, size);
  return result;
}

std::optional<std::string> ToolImageCache::preview(const Json& attachment) {
  const std::string id = text_of(attachment, "desktopId");
  const std::string mime = text_of(attachment, "mime");
  const std::string data = text_of(attachment, "data");
  std::lock_guard lock(mutex_);
  if (auto* image = images_.find(id); image != nullptr && image->mime == mime && image->base64 == data) {
    return image->bytes;
  }
  const auto bytes = strict_base64(data);
  // The id has to be the hash of the decoded bytes, so an attachment cannot bring other content
  // under a known id.
  if (!bytes || sha256_hex(*bytes) != id) return std::nullopt;
  images_.put(id, Image{mime, data, *bytes}, data.size() + bytes->size());
  return bytes;
}

// ---- other desktops' history images ------------------------------------------------------------

namespace {
constexpr const char* kReferenceGone = "图片引用已失效，请刷新聊天后重试";
constexpr const char* kNativeResponse = "原生图片响应无效";
constexpr const char* kTooLarge = "图片超出预览大小限制";
constexpr const char* kNativeContent = "原生图片内容无效";
constexpr const char* kNativeFormat = "原生图片格式不支持预览";

// Compact JSON with sorted keys (nlohmann's objects keep insertion order).
std::string sorted_compact(const Json& value) {
  // Sorting at every level gives references that differ only in key order the same text:
  // {"b":1,"a":[2,3]} becomes {"a":[2,3],"b":1}. The map's pointers refer into value.
  if (value.is_object()) {
    std::map<std::string, const Json*> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys[it.key()] = &it.value();
    std::string out = "{";
    bool first = true;
    for (const auto& [key, v] : keys) {
      if (!first) out += ',';
      first = false;
      out += Json(key).dump() + ":" + sorted_compact(*v);
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? "," : "") + sorted_compact(value[i]);
    return out + "]";
  }
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}
}  // namespace

void HistoryImages::bind(const std::string& provider, const std::string& chat, Json& messages) {
  if (!messages.is_array()) return;
  std::lock_guard lock(mutex_);
  for (auto& message : messages) {
    auto attachments = message.is_object() ? message.find("attachments") : message.end();
    if (!message.is_object() || attachments == message.end() || !attachments->is_array()) continue;
    for (auto& attachment : *attachments) {
      if (!attachment.is_object() || !attachment.contains("_nativeImage")) continue;
      // Copied first because the erase destroys the original. Erasing before the size check means
      // the raw reference leaves the message even when it gets no id.
      Json native = attachment["_nativeImage"];
      attachment.erase("_nativeImage");
      const std::string key = sorted_compact(Json::array({provider, chat, native}));
      if (key.size() > 4096) continue;
      // The hash covers provider, chat and reference, so reloading a history gives the same id,
      // while the same reference in another chat gets its own.
      const std::string id = sha256_hex(key);
      std::erase_if(entries_, [&](const auto& entry) { return entry.first == id; });
      entries_.emplace_front(id, Entry{provider, chat, native});
      if (entries_.size() > kEntries) entries_.pop_back();
      attachment["desktopId"] = id;
    }
  }
}

std::pair<Json, Json> HistoryImages::preview(const std::string& provider, const std::string& chat,
                                             const std::string& image_id, const std::function<Json(const Json&)>& load) {
  Json native;
  {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == image_id; });
    if (found == entries_.end() || found->second.provider != provider || found->second.chat != chat) {
      throw NotFound(kReferenceGone);
    }
    // Copied out so that load runs without the lock: it may call back into this object, and other
    // previews need not wait for it.
    native = found->second.native;
    entries_.splice(entries_.begin(), entries_, found);
  }
  const Json answer = load(native);
  if (!answer.is_object()) throw InvalidInput(kNativeResponse);
  const std::string data = text_of(answer, "data");
  // The longest Base64 text for the limit: for 10 bytes, (10 + 2) / 3 * 4 gives 16 characters.
  // Since 16 characters can also hold 12 bytes, the decoded size is checked again below.
  if (data.size() > (kUploadLimit + 2) / 3 * 4) throw InvalidInput(kTooLarge);
  const auto bytes = strict_base64(data);
  if (!bytes) throw InvalidInput(kNativeContent);
  const auto mime = sniff_image(*bytes);
  if (bytes->empty() || bytes->size() > kUploadLimit || !mime || *mime != text_of(answer, "mediaType")) {
    throw InvalidInput(kNativeFormat);
  }
  Json record = {{"previewBytes", *bytes}, {"previewMime", *mime}, {"previewSha256", sha256_hex(*bytes)},
                 {"name", "image"}};
  return {std::move(record), native};
}

}  // namespace pelorin::attachments
