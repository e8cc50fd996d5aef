// The private store of files the phone attaches to messages: one folder per chat and upload id,
// the bytes immutable once written, a record beside them replaced atomically, an optional
// thumbnail made on the phone. An upload id names one file for good (a retry of the same bytes is
// harmless, other bytes under the id are refused). Uploads expire after seven days unless a
// message that still needs them is pending. DesktopUploads is the same store for the chats of
// other desktop apps, scoped per conversation.
// Threading: every operation is thread-safe; one re-entrant lock serialises creation,
// thumbnails and expiry; readers rely on records being replaced atomically.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace pelorin::attachments {

inline constexpr std::uint64_t kUploadLimit = 20971520;
inline constexpr std::uint64_t kMessageUploadLimit = 104857600;
inline constexpr std::size_t kMessageAttachments = 10;
inline constexpr std::uint64_t kThumbLimit = 1048576;
inline constexpr std::chrono::seconds kRetention{604800};

inline constexpr const char* kUploadSize = "每个附件需为 1 字节至 20 MB";
inline constexpr const char* kUploadUnavailable = "附件已不可用，请重新上传";
inline constexpr const char* kUploadPathInvalid = "附件路径无效";
inline constexpr const char* kNoImageUpload = "图片附件不存在";
inline constexpr const char* kTooManyAttachments = "每条消息最多添加 10 个不同附件";

struct UploadPreview {
  std::string bytes;
  std::string mime;
  std::string sha256;
  std::string name;
  std::string variant;  // "thumb", "original" or "fallback-original"
};

class Uploads {
 public:
  // For a store that serves an SSH host: hands the stored file to the host and returns where the
  // agent sees it (chat id, upload id, name, bytes, SHA-256 hex).
  using RemoteReceive = std::function<std::string(const std::string&, const std::string&, const std::string&,
                                                  std::string_view, const std::string&)>;

  // The store lives in `directory`/uploads; `clock` must outlive it (the system clock when null).
  explicit Uploads(std::filesystem::path directory, Clock* clock = nullptr, RemoteReceive remote = {});
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Stores a file; its public form {id, name, size, image, thumb, thumbWidth, thumbHeight}.
  Json put(const std::string& chat, const std::string& upload_id, const std::string& name, std::string_view bytes);
  // Stores the phone-made thumbnail of an image upload; the public form.
  Json set_thumb(const std::string& chat, const std::string& upload_id, std::string_view bytes, std::int64_t width,
                 std::int64_t height);
  // `variant` "thumb" (the thumbnail when there is a valid one) or "original".
  UploadPreview preview(const std::string& chat, const std::string& upload_id, const std::string& variant);
  // The whole record, checked: InvalidInput "附件路径无效" / "附件已不可用，请重新上传".
  Json get(const std::string& chat, const std::string& upload_id);
  // The records of the chat whose `path` or `localPath` is one of `paths`, keyed by that path.
  Json by_path(const std::string& chat, const std::vector<std::string>& paths);
  // The records of a message's attachments (an array of at most 10 distinct ids, at most 100 MiB).
  std::vector<Json> resolve(const std::string& chat, const Json& upload_ids);
  // Removes uploads older than `retention` whose id is not in `protected_ids`; returns how many.
  // A record that cannot be read expires by its file's age.
  int collect(std::chrono::seconds retention, const std::set<std::string>& protected_ids);

  static Json public_form(const Json& record);

 private:
  std::filesystem::path root_;
  Clock* clock_;
  RemoteReceive remote_;
  std::recursive_mutex mutex_;
};

// Uploads of the chats of other desktop apps ("claude", "deepseek"), stored in `directory`
// (the integration manager's own) under a scope per conversation.
class DesktopUploads {
 public:
  explicit DesktopUploads(std::filesystem::path directory, Clock* clock = nullptr);

  // The scope (a version-5 UUID) of a conversation; InvalidInput "会话标识无效".
  static std::string scope(const std::string& provider, const std::string& session_id);
  Uploads& store() { return store_; }

  struct Resolved {
    Json images = Json::array();  // [{url: data URL, name}]
    Json files = Json::array();   // [{id, path, name}]
  };
  // Other files than images only for Claude Code CLI chats (local, SSH or WSL).
  Resolved resolve(const std::string& provider, const std::string& session_id, const Json& upload_ids,
                   bool cli_chat);

 private:
  Uploads store_;
};

// The gateway-wide download policy in `directory`/file-transfer.json: {clickDownloadMiB}. With
// `value`, validates and saves it first. Without a directory only the default can be read.
Json transfer_settings(const std::optional<std::filesystem::path>& directory, const Json* value = nullptr);

}  // namespace pelorin::attachments
