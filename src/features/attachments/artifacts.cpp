/*
 * Turns the references in a chat into records of files that may be handed out, and later reopens
 * such a file. collect() gathers reference strings with the kinds of message they came from, and
 * grant() resolves each one and applies the rule for its kinds. The resulting record carries the
 * device and inode, which open_artifact() compares when the file is fetched.
 * workspace_references() feeds plain messages through the same grant(), while the two image
 * functions only list paths and grant nothing.
 */
#include "features/attachments/artifacts.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "features/attachments/image_type.hpp"
#include "features/attachments/references.hpp"
#include "features/sessions/chat_normalization.hpp"

namespace pelorin::attachments {

namespace {

namespace fs = std::filesystem;

// Bit flags, because one reference can come from several places: a path linked by both the user
// and the model carries 1 | 2 = 3, and grant() then considers both.
enum Source : unsigned { kUser = 1, kModel = 2, kComment = 4, kImageView = 8 };

// References in the order first seen, each once, with the union of its sources. The order matters
// because the first granted spelling of a file names its record.
struct Found {
  std::vector<std::string> order;
  std::map<std::string, unsigned> sources;
  void add(const std::string& reference, unsigned source) {
    if (reference.empty()) return;
    auto [it, fresh] = sources.emplace(reference, 0);
    if (fresh) order.push_back(reference);
    it->second |= source;
  }
  void add_all(const std::vector<std::string>& references, unsigned source) {
    for (const auto& reference : references) add(reference, source);
  }
};

bool is_text_part(const std::string& type) {
  return type == "text" || type == "inputText" || type == "input_text" || type == "output_text";
}

// Collects the files of image and file blocks, preferring "path" and using "url" only when there
// is no path. Content that is not an array adds nothing.
void add_attachment_blocks(Found& found, const Json& content, unsigned source) {
  if (!content.is_array()) return;
  for (const auto& part : content) {
    const std::string type = text_of(part, "type");
    if (type != "localImage" && type != "image" && type != "file") continue;
    std::string reference = text_of(part, "path");
    if (reference.empty()) reference = text_of(part, "url");
    // Inline data is not a file.
    if (reference.starts_with("data:")) continue;
    found.add(reference, source);
  }
}

void add_user_text(Found& found, const std::string& text) {
  found.add_all(markdown_link_targets(text), kUser);
  for (const auto& file : sessions::desktop_file_attachments(text)) found.add(text_of(file, "path"), kUser);
}

void add_model_text(Found& found, const std::string& text) {
  found.add_all(markdown_link_targets(text), kModel);
  found.add_all(file_citation_references(text), kModel);
  found.add_all(code_comment_references(text), kComment);
}

// Walks the turns in order and sorts each item by who produced it, since the source decides how
// far grant() lets the reference reach.
Found collect(const Json& state) {
  Found found;
  for (const auto& turn : sessions::ordered_turns(state)) {
    for (const auto& item : array_field(turn, "items")) {
      const std::string type = text_of(item, "type");
      if (type == "userMessage" || type == "steeringUserMessage") {
        // A steering message may keep its parts under "input"; when that key is absent it is read
        // like an ordinary user message, from "content".
        const Json* content_field = field(item, type == "steeringUserMessage" && item.contains("input") ? "input" : "content");
        static const Json none;
        const Json& content = content_field != nullptr ? *content_field : none;
        if (content.is_string()) add_user_text(found, content.get<std::string>());
        if (content.is_array()) {
          for (const auto& part : content) {
            if (is_text_part(text_of(part, "type"))) add_user_text(found, text_of(part, "text"));
          }
        }
        // Handles the array form only; string content was already covered as text above.
        add_attachment_blocks(found, content, kUser);
      } else if (type == "ImageView" || type == "imageView") {
        found.add(text_of(item, "path"), kImageView);
      } else {
        // Only agent and assistant messages have their text searched. Items of other types still
        // contribute their attachment blocks, counted as the model's.
        if (type == "agentMessage" || type == "assistantMessage") add_model_text(found, text_of(item, "text"));
        const Json& content = array_field(item, "content");
        for (const auto& part : content) {
          if (is_text_part(text_of(part, "type")) && (type == "agentMessage" || type == "assistantMessage")) {
            add_model_text(found, text_of(part, "text"));
          }
        }
        add_attachment_blocks(found, content, kModel);
      }
    }
  }
  return found;
}

// Compares whole components rather than a bare prefix: with root "/a/b", the path "/a/b/c" is
// inside but "/a/bc" is not, because the character after the prefix is "c" and not "/". An empty
// root contains nothing, which is how a missing project or visualizations folder refuses
// everything. Both paths must already be canonical, or ".." and links would defeat the comparison.
bool inside(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  const std::string p = path.string();
  const std::string r = root.string();
  if (p == r) return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (r.back() == '/' || p[r.size()] == '/');
}

// Resolving needs the file to exist, so a missing file and an unreadable one both come back as the
// empty path.
fs::path canonical_or_empty(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? fs::path() : resolved;
}

// The unresolved `path` lies below `project` and none of its components below it is a link.
bool below_without_links(const fs::path& path, const fs::path& project) {
  // Purely textual, so links are still visible in the result. A path outside the project starts
  // with "..", which the loop refuses.
  const fs::path relative = path.lexically_relative(project);
  if (relative.empty() || relative == ".") return false;
  fs::path walked = project;
  for (const auto& part : relative) {
    if (part == ".." || part == ".") return false;
    walked /= part;
    struct stat info {};
    // lstat looks at the component itself, so a link is seen as a link. Testing each step also
    // catches a linked directory in the middle of the path, not just a linked last name.
    if (::lstat(walked.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
  }
  return true;
}

// An image the runtime showed: a regular file reached without any link, within the size limit,
// whose first bytes are those of a known image type. Anything else (a key file the model was
// tricked into "viewing") grants nothing.
std::optional<struct stat> shown_image(const fs::path& path) {
  // A path that differs from its canonical form passes through a link or does not exist.
  if (canonical_or_empty(path) != path) return std::nullopt;
  // O_NOFOLLOW refuses a link put at the last component after the check above, and O_NONBLOCK
  // keeps the open from hanging on a named pipe. The type, size and first bytes are then read
  // through this one descriptor, so they describe the same file.
  workspace::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > kImageArtifactLimit) {
    return std::nullopt;
  }
  // Sixteen bytes are enough, as the longest test in sniff_image() looks at the first twelve.
  char head[16];
  const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n <= 0 || !sniff_image(std::string_view(head, static_cast<std::size_t>(n)))) return std::nullopt;
  return info;
}

bool plain_path(const std::string& reference) { return !reference.starts_with("file:"); }

// The reference an image view is listed under: the shortest plain path, else the first file:
// URL, else the first.
std::string preferred_reference(const std::vector<std::string>& references) {
  const std::string* best = nullptr;
  for (const auto& reference : references) {
    // The strict comparison keeps the earlier of two equally short paths.
    if (plain_path(reference) && (best == nullptr || reference.size() < best->size())) best = &reference;
  }
  if (best != nullptr) return *best;
  for (const auto& reference : references) {
    if (!plain_path(reference)) return reference;
  }
  return references.front();
}

// Applies the access rules and merges spellings. References that resolve to the same file share
// one record: "a.md" and "./a.md" give the same canonical path, so the same id, and both are kept
// in its references. A reference that cannot be resolved or is not allowed is skipped silently.
std::map<std::string, ArtifactRecord> grant(const Found& found, const std::string& cwd, const fs::path& codex_home) {
  std::map<std::string, ArtifactRecord> records;
  const fs::path project = cwd.empty() ? fs::path() : canonical_or_empty(cwd);
  // The project is kept in two forms: the canonical one for containment tests, and the unresolved
  // one for the walk that looks for links.
  const fs::path project_lexical = cwd.empty() ? fs::path() : fs::path(cwd).lexically_normal();
  const fs::path visualizations = codex_home.empty() ? fs::path() : canonical_or_empty(codex_home / "visualizations");
  std::set<std::string> image_views;
  for (const auto& reference : found.order) {
    const unsigned sources = found.sources.at(reference);
    const auto path = reference_path(reference, cwd);
    if (!path) continue;
    std::optional<struct stat> granted;
    fs::path resolved;
    if (sources & kImageView) {
      // The image rule comes first because it has no folder limit. If it fails, the same reference
      // may still be granted below through its other sources.
      granted = shown_image(*path);
      if (granted) resolved = *path;
    }
    if (!granted && (sources & (kUser | kModel | kComment))) {
      resolved = canonical_or_empty(*path);
      if (resolved.empty()) continue;
      const bool in_project = inside(resolved, project);
      bool allowed;
      // The widest rule that applies wins: a model link may also reach the visualizations folder,
      // a code comment needs a path in the project without links, and a user reference needs only
      // the project. A reference with both kModel and kComment is thus judged as a model link.
      if (sources & kModel) {
        allowed = in_project || inside(resolved, visualizations);
      } else if (sources & kComment) {
        allowed = in_project && below_without_links(*path, project_lexical);
      } else {
        allowed = in_project;
      }
      struct stat info {};
      // Sockets, pipes and devices are refused even inside the project; only regular files and
      // directories pass.
      if (!allowed || ::stat(resolved.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        continue;
      }
      granted = info;
    }
    if (!granted) continue;
    const std::string id = sha256_hex(resolved.string());
    ArtifactRecord& record = records[id];
    if (record.id.empty()) {
      record.id = id;
      record.path = resolved;
      record.name = resolved.filename().string();
      record.kind = S_ISDIR(granted->st_mode) ? "directory" : "file";
      record.image = record.kind == "file" && (has_image_suffix(record.name) || (sources & kImageView) != 0);
      // Remembered for open_artifact(), which refuses the path if another file has taken its
      // place.
      record.device = granted->st_dev;
      record.inode = granted->st_ino;
      record.reference = reference;
    }
    record.references.push_back(reference);
    if (sources & kImageView) image_views.insert(id);
  }
  // Done after the loop because the choice needs the full list of spellings. It replaces the
  // first-seen reference only for files granted through an image view.
  for (const auto& id : image_views) records[id].reference = preferred_reference(records[id].references);
  return records;
}

}  // namespace

Json ArtifactRecord::public_form() const {
  return Json{{"id", id}, {"name", name}, {"reference", reference}, {"references", references}, {"image", image}};
}

std::map<std::string, ArtifactRecord> artifact_paths(const Json& state, const fs::path& codex_home) {
  return grant(collect(state), text_of(state, "cwd"), codex_home);
}

// Judges messages by role: "user" gets the user's rule and any other role the model's. The empty
// Codex home passed to grant() leaves the project as the only allowed folder. The output follows
// the ids, which are hashes, and not the order of the messages.
Json workspace_references(const Json& messages, const std::string& cwd) {
  Found found;
  for (const auto& message : messages.is_array() ? messages : Json::array()) {
    const bool user = text_of(message, "role") == "user";
    if (user) {
      add_user_text(found, text_of(message, "text"));
    } else {
      add_model_text(found, text_of(message, "text"));
    }
    add_attachment_blocks(found, array_field(message, "attachments"), user ? kUser : kModel);
  }
  Json out = Json::array();
  const fs::path project = canonical_or_empty(cwd);
  for (const auto& [id, record] : grant(found, cwd, fs::path())) {
    if (!inside(record.path, project)) continue;
    out.push_back({{"id", id}, {"name", record.name}, {"reference", record.reference},
                   {"references", record.references}, {"path", record.path.lexically_relative(project).string()},
                   {"kind", record.kind}, {"image", false}});
  }
  return out;
}

// Gives paths in chat order and may repeat them. They are resolved as text only, without looking
// at the disk, so a listed file need not exist.
std::vector<fs::path> referenced_model_images(const Json& state, bool image_views_only) {
  std::vector<fs::path> paths;
  const std::string cwd = text_of(state, "cwd");
  for (const auto& turn : sessions::ordered_turns(state)) {
    for (const auto& item : array_field(turn, "items")) {
      const std::string type = text_of(item, "type");
      std::vector<std::string> references;
      if (type == "ImageView" || type == "imageView") {
        references.push_back(text_of(item, "path"));
      } else if (!image_views_only && (type == "agentMessage" || type == "assistantMessage")) {
        const std::string text = text_of(item, "text");
        // Markdown images only: the target of "![…](…)".
        for (std::size_t at = text.find("!["); at != std::string::npos; at = text.find("![", at + 2)) {
          // Only the first target after the marker is taken: "![a](x.png) [b](y.txt)" gives x.png,
          // and the plain link after it is not counted as an image.
          for (auto& target : markdown_link_targets(std::string_view(text).substr(at))) {
            references.push_back(std::move(target));
            break;
          }
        }
      }
      for (const auto& reference : references) {
        if (auto path = reference_path(reference, cwd)) paths.push_back(std::move(*path));
      }
    }
  }
  return paths;
}

std::vector<fs::path> user_image_paths(const Json& state) {
  std::vector<fs::path> paths;
  const std::string cwd = text_of(state, "cwd");
  for (const auto& turn : sessions::ordered_turns(state)) {
    for (const auto& item : array_field(turn, "items")) {
      const std::string type = text_of(item, "type");
      if (type != "userMessage" && type != "steeringUserMessage") continue;
      // The same choice between "input" and "content" as in collect(); the two must agree on where
      // a steering message keeps its parts.
      const Json& content = array_field(item, type == "steeringUserMessage" && item.contains("input") ? "input" : "content");
      for (const auto& part : content) {
        if (text_of(part, "type") != "localImage") continue;
        if (auto path = reference_path(text_of(part, "path"), cwd)) paths.push_back(std::move(*path));
      }
    }
  }
  return paths;
}

// Reopens the path from "/" one component at a time instead of passing it to a single open, which
// would follow links in the middle. On success `info` describes the opened file.
workspace::Fd open_artifact(const ArtifactRecord& record, struct stat& info) {
  if (record.kind != "file") throw InvalidInput(workspace::kRegularOnly);
  std::vector<std::string> components;
  for (const auto& part : record.path.relative_path()) components.push_back(part.string());
  // Guards the back() below, which needs at least one component.
  if (components.empty()) throw NotFound(kNotInChat);
  const std::string name = components.back();
  components.pop_back();
  workspace::Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw NotFound(kNotInChat);
  workspace::Fd dir = workspace::walk_directory(root.get(), components);
  workspace::Fd file = workspace::open_regular(dir.get(), name, info);
  // A walk without links still accepts a different file moved to the same name, and this
  // comparison catches it. A file edited in place keeps its inode and still opens.
  if (info.st_dev != record.device || info.st_ino != record.inode) throw NotFound(kNotInChat);
  return file;
}

}  // namespace pelorin::attachments
