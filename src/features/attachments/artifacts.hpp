// The files a chat may hand to the phone: exactly those its own messages reference (the model's
// links, citations and code comments, the user's attachments, images the runtime showed), and
// only inside the chat's project directory or the Codex home's visualizations folder; an image
// the runtime showed may lie anywhere but must really be an image. Each grant gets an opaque id
// (the SHA-256 of its resolved path) and remembers which file it was, so a download reopens it
// without following links and refuses a file swapped in after the grant.
// Stateless: every function reads the file system afresh and is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/json.hpp"
#include "features/workspace/project_paths.hpp"

namespace pelorin::attachments {

inline constexpr const char* kNotInChat = "文件不属于此聊天的工作目录";
// Largest file a runtime image view grants (and an image artifact download sends).
inline constexpr std::uint64_t kImageArtifactLimit = 52428800;

struct ArtifactRecord {
  std::string id;
  std::filesystem::path path;  // resolved
  std::string reference;
  std::vector<std::string> references;
  std::string name;
  std::string kind;  // "file" or "directory"
  bool image = false;
  dev_t device = 0;
  ino_t inode = 0;

  // The view's form: {id, name, reference, references, image}.
  Json public_form() const;
};

// The artifacts of a chat state (its `cwd` is the project); `codex_home` empty: no
// visualizations folder (chats of other hosts).
std::map<std::string, ArtifactRecord> artifact_paths(const Json& state, const std::filesystem::path& codex_home);

// Messages of other desktops ({role, text, attachments}) granted the same way inside
// `cwd`: [{id, name, reference, references, path (relative), kind, image: false}].
Json workspace_references(const Json& messages, const std::string& cwd);

// Local paths of images the runtime showed (image views), and with `image_views_only` false also
// of images embedded in model text; as the chat wrote them, resolved against its cwd.
std::vector<std::filesystem::path> referenced_model_images(const Json& state, bool image_views_only);

// The local image paths a user attached to messages of `state` (`localImage` content parts).
std::vector<std::filesystem::path> user_image_paths(const Json& state);

// Opens a granted file for reading: every component without following links, and it must
// still be the file that was granted (same device and inode), else NotFound "文件不属于此聊天的工作目录".
workspace::Fd open_artifact(const ArtifactRecord& record, struct stat& info);

}  // namespace pelorin::attachments
