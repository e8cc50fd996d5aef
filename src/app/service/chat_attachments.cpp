// What a chat lets the phone fetch beyond its messages, and what the phone attaches to them:
// uploads into the chat's private store (with their expiry thread), files the chat references
// (artifacts), and previews of images the chat showed: tool output images by content id, and
// local image files by the id of their path. An image is served only when the requesting
// chat's own state shows it.
// Locks: a chat's condition lock is taken briefly to read its state; the upload store has its
// own lock; no lock of the service is held while files are read.
#include <fcntl.h>
#include <unistd.h>

#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "core/crypto.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "features/attachments/image_type.hpp"
#include "features/attachments/tool_images.hpp"
#include "features/workspace/project_paths.hpp"

namespace pelorin::app {

namespace {

constexpr const char* kInvalidThreadId = "会话标识无效";
constexpr const char* kImageIdInvalid = "桌面图片标识无效";
constexpr const char* kImageGone = "桌面图片不存在或已不可用";
constexpr auto kCleanupEvery = std::chrono::seconds(60);

bool hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void require_chat(const std::string& thread_id) {
  if (!is_thread_id(thread_id)) throw InvalidInput(kInvalidThreadId);
}

// The bytes of a local image file, when it is a regular file within the limit whose first bytes
// are an image's.
std::optional<std::pair<std::string, std::string>> local_image(const std::filesystem::path& path) {
  workspace::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > attachments::kImageArtifactLimit) {
    return std::nullopt;
  }
  std::string bytes = workspace::read_up_to(fd.get(), attachments::kImageArtifactLimit + 1);
  const auto mime = attachments::sniff_image(bytes);
  if (!mime || bytes.size() != static_cast<std::size_t>(info.st_size)) return std::nullopt;
  return std::make_pair(*mime, std::move(bytes));
}

std::string resolved_text(const std::filesystem::path& path) {
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  return ec ? std::string() : resolved.string();
}

}  // namespace

sessions::ImageExtractor tool_image_extractor() {
  return [](const Json& output) { return attachments::ToolImageCache::shared().extract(output); };
}

// ---- uploads -----------------------------------------------------------------------------------

Json Vantry::upload(const std::string& thread_id, const std::string& upload_id, const std::string& name,
                    std::string_view bytes) {
  require_chat(thread_id);
  return uploads_->put(thread_id, upload_id, name, bytes);
}

Json Vantry::upload_thumb(const std::string& thread_id, const std::string& upload_id, std::string_view bytes,
                          std::int64_t width, std::int64_t height) {
  require_chat(thread_id);
  return uploads_->set_thumb(thread_id, upload_id, bytes, width, height);
}

attachments::UploadPreview Vantry::upload_preview(const std::string& thread_id, const std::string& upload_id,
                                                  const std::string& variant) {
  require_chat(thread_id);
  return uploads_->preview(thread_id, upload_id, variant);
}

int Vantry::collect_uploads() {
  std::set<std::string> pending;
  {
    MutexLock lock(submissions_->submit_lock);
    for (const auto status : {SubmissionStatus::queued, SubmissionStatus::unknown, SubmissionStatus::accepted}) {
      for (const auto& thread_id : submissions_->threads_with(status)) {
        for (const auto& id : submissions_->ids_in_status(thread_id, status)) {
          const Json* entry = submissions_->find(thread_id, id);
          if (entry == nullptr) continue;
          for (const auto& upload : array_field(*entry, "attachments")) {
            if (upload.is_string()) pending.insert(upload.get<std::string>());
          }
        }
      }
    }
  }
  return uploads_->collect(attachments::kRetention, pending);
}

void Vantry::upload_cleanup_loop() {
  for (;;) {
    {
      MutexLock lock(maintenance_mutex_);
      lock.wait_for(maintenance_wake_, kCleanupEvery, [this] { return closed_.load(); });
    }
    if (closed_.load()) return;
    try {
      const int removed = collect_uploads();
      if (removed > 0) log_info("Removed " + std::to_string(removed) + " expired upload(s)");
    } catch (const std::exception& e) {
      log_warning(std::string("Upload cleanup failed: ") + e.what());
    }
  }
}

// ---- artifacts ---------------------------------------------------------------------------------

std::map<std::string, attachments::ArtifactRecord> Vantry::artifacts_of(LiveSession& session) {
  if (host_ != "local") return {};
  Json state;
  {
    MutexLock lock(session.mutex);
    state = session.source_state();
    if (!state.contains("cwd") || !state["cwd"].is_string()) {
      if (session.saved_cwd) state["cwd"] = *session.saved_cwd;
    }
  }
  return attachments::artifact_paths(state, codex_home_);
}

attachments::ArtifactRecord Vantry::artifact(const std::string& thread_id, const std::string& artifact_id) {
  if (!hex64(artifact_id)) throw NotFound(attachments::kNotInChat);
  const auto session = this->session(thread_id, false, false);
  auto records = artifacts_of(*session);
  const auto found = records.find(artifact_id);
  if (found == records.end()) throw NotFound(attachments::kNotInChat);
  return found->second;
}

// ---- image previews ----------------------------------------------------------------------------

Vantry::ImagePreview Vantry::desktop_image_preview(const std::string& thread_id, const std::string& image_id) {
  if (!hex64(image_id)) throw InvalidInput(kImageIdInvalid);
  // The view knows the chat's tool images; build it when this chat has none yet.
  ViewRequest request;
  request.attach = false;
  request.background = true;
  const auto view = shared_view(thread_id, request);
  const auto session = live_session(thread_id);
  if (!session) throw NotFound(kImageGone);
  Json attachment;
  Json state;
  {
    MutexLock lock(session->mutex);
    const auto found = session->tool_images.find(image_id);
    if (found != session->tool_images.end()) attachment = found->second;
    state = session->source_state();
  }
  if (!attachment.is_null()) {
    if (auto bytes = attachments::ToolImageCache::shared().preview(attachment)) {
      MutexLock lock(session->mutex);
      const auto still = session->tool_images.find(image_id);
      if (still != session->tool_images.end() && still->second == attachment) {
        return {"tool", std::move(*bytes), {}, text_of(attachment, "mime"), image_id, text_of(attachment, "name")};
      }
    }
  }
  std::vector<std::filesystem::path> paths = attachments::user_image_paths(state);
  for (auto& path : attachments::referenced_model_images(state, true)) paths.push_back(std::move(path));
  for (const auto& path : paths) {
    const std::string resolved = resolved_text(path);
    if (resolved.empty() || sha256_hex(resolved) != image_id) continue;
    auto image = local_image(resolved);
    if (!image) continue;
    std::string digest = sha256_hex(image->second);
    return {"desktop", std::move(image->second), resolved, image->first, std::move(digest),
            std::filesystem::path(resolved).filename().string()};
  }
  throw NotFound(kImageGone);
}

// Local images in rows get the id their preview is asked by (the SHA-256 of the resolved path)
// and, when they are this chat's uploads, the upload's own name and id; their paths stay here.
void Vantry::annotate_attachments(Json& view, const std::string& thread_id) {
  auto turns = view.find("turns");
  if (turns == view.end() || !turns->is_array()) return;
  std::vector<std::string> paths;
  for (auto& turn : *turns) {
    for (auto& message : array_field(turn, "messages")) {
      for (auto& attachment : array_field(message, "attachments")) {
        if (text_of(attachment, "type") == "localImage") paths.push_back(text_of(attachment, "path"));
      }
    }
  }
  if (paths.empty()) return;
  const Json uploads = uploads_->by_path(thread_id, paths);
  for (auto& turn : *turns) {
    auto messages = turn.find("messages");
    if (messages == turn.end() || !messages->is_array()) continue;
    for (auto& message : *messages) {
      auto list = message.find("attachments");
      if (list == message.end() || !list->is_array()) continue;
      for (auto& attachment : *list) {
        if (text_of(attachment, "type") != "localImage") continue;
        const std::string path = text_of(attachment, "path");
        const std::string resolved = resolved_text(path);
        if (!resolved.empty()) attachment["desktopId"] = sha256_hex(resolved);
        if (const auto upload = uploads.find(path); upload != uploads.end()) {
          attachment["uploadId"] = (*upload)["id"];
          attachment["name"] = (*upload)["name"];
        }
        attachment.erase("path");
      }
    }
  }
}

}  // namespace pelorin::app
