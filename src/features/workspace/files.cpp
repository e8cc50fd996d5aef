// Listings, file information, references, previews and file downloads.
#include <algorithm>
#include <cctype>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/utf8.hpp"
#include "features/workspace/workspace.hpp"

namespace pelorin::workspace {

namespace {

constexpr const char* kInvalidQuery = "目录查询无效";
constexpr const char* kChooseFile = "请选择文件";
constexpr const char* kTooLarge = "文件超过 20 MB 下载限制";
constexpr const char* kTooManyFiles = "每条消息最多添加 10 个不同附件";
constexpr const char* kInvalidReference = "项目文件引用无效，请重新选择";
constexpr const char* kReferenceMoved = "项目目录已变化，请重新选择引用文件";
constexpr const char* kDuplicateReference = "不能重复引用同一文件或目录";
constexpr std::size_t kPageSize = 200;
constexpr std::size_t kSearchLimit = 200;
// In bytes, and it bounds text previews; kSearchLimit above counts code points and kPageSize
// counts rows.
constexpr std::size_t kPreviewLimit = 524288;
constexpr std::size_t kReferenceLimit = 10;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Goes by the last extension in the name, never by the bytes: "photo.PNG" gives ".png" and so
// image/png, "a.tar.gz" gives ".gz" and so nothing.
std::optional<std::string> image_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = lower_ascii(name.substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return std::nullopt;
}

// A file below the project: the directory that holds it, open, and its name.
struct Located {
  ProjectRoot project;
  std::vector<std::string> parts;
  Fd parent;
  std::string name;
};

// For "docs/a.txt" the parent is the open "docs" and the name is "a.txt"; for "a.txt" the list of
// directories to walk is empty and the name is looked up in the project root itself. Callers then
// work with the open parent and the bare name instead of resolving the path again. A path with no
// parts names no file and fails with the caller's message.
Located locate(const std::string& root, const std::string& path, const char* empty_message) {
  Located out{open_project(root), split_relative(path), {}, {}};
  if (out.parts.empty()) throw InvalidInput(empty_message);
  out.parent = walk_directory(out.project.fd.get(), {out.parts.begin(), out.parts.end() - 1});
  out.name = out.parts.back();
  return out;
}

// The folded name is computed once per row because both the search filter and the sort compare it;
// the original spelling is what the answer shows.
struct Row {
  std::string name;
  std::string folded;
  struct stat info;
};

}  // namespace

// Reads and sorts the whole directory on each call and then cuts out one page, so no state is kept
// between pages. A null search means no filter and a null offset means the start; a wrong type or
// a negative offset is refused before the project is opened.
Json list_directory(const std::string& root, const std::string& path, bool hidden, const Json& search_value,
                    const Json& offset_value) {
  if (!search_value.is_null() && !search_value.is_string()) throw InvalidInput(kInvalidQuery);
  const std::string search = search_value.is_string() ? search_value.get<std::string>() : "";
  if (code_point_count(search) > kSearchLimit) throw InvalidInput(kInvalidQuery);
  std::int64_t offset = 0;
  if (!offset_value.is_null()) {
    if (!offset_value.is_number_integer() || offset_value.get<std::int64_t>() < 0) throw InvalidInput(kInvalidQuery);
    offset = offset_value.get<std::int64_t>();
  }
  const ProjectRoot project = open_project(root);
  const auto parts = split_relative(path);
  Fd dir = walk_directory(project.fd.get(), parts);
  const std::string folded_search = lower_ascii(search);

  std::vector<Row> rows;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it, so the stream gets a
    // duplicate. The original has to stay open for the fstatat calls in the loop.
    const int listing_fd = ::dup(dir.get());
    if (listing_fd < 0) throw InvalidInput(kNotAccessible);
    DIR* stream = ::fdopendir(listing_fd);
    // A failed fdopendir leaves the duplicate with this function, which must close it before
    // throwing.
    if (stream == nullptr) {
      ::close(listing_fd);
      throw InvalidInput(kNotAccessible);
    }
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Staging names are left out even when hidden files are asked for, and before the search is
      // applied, so they never count towards the total.
      if (name.substr(0, kStagingPrefix.size()) == kStagingPrefix) continue;
      if (!hidden && name.front() == '.') continue;
      std::string folded = lower_ascii(name);
      if (!folded_search.empty() && folded.find(folded_search) == std::string::npos) continue;
      Row row{std::string(name), std::move(folded), {}};
      // An entry that can't be examined, for example one removed since readdir returned it, is
      // skipped rather than failing the listing. A symbolic link is described as itself, not as
      // its target.
      if (::fstatat(dir.get(), entry->d_name, &row.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      rows.push_back(std::move(row));
    }
    ::closedir(stream);
  }
  // Directories come first, then names without regard to case. The raw name breaks ties such as
  // "README" and "readme", which gives a fixed order whatever readdir returns; offsets into an
  // unchanged directory therefore mean the same rows on the next call.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const bool a_dir = S_ISDIR(a.info.st_mode);
    const bool b_dir = S_ISDIR(b.info.st_mode);
    if (a_dir != b_dir) return a_dir;
    if (a.folded != b.folded) return a.folded < b.folded;
    return a.name < b.name;
  });

  const std::string prefix = path.empty() ? "" : path + "/";
  Json entries = Json::array();
  // Clamping keeps a stale offset in range: with 230 rows, offset 500 starts at 230 and yields an
  // empty page. With 450 rows, offset 200 covers rows 200 to 399 and answers nextOffset 400;
  // offset 400 covers the last 50 and answers null.
  const auto start = static_cast<std::size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(rows.size())));
  const std::size_t end = std::min(rows.size(), start + kPageSize);
  for (std::size_t i = start; i < end; ++i) {
    const Row& row = rows[i];
    const std::string kind = entry_kind(row.info);
    entries.push_back({{"name", row.name},
                       {"path", prefix + row.name},
                       {"kind", kind},
                       {"size", kind == "file" ? Json(static_cast<std::uint64_t>(row.info.st_size)) : Json()},
                       {"modified", static_cast<std::int64_t>(row.info.st_mtim.tv_sec)}});
  }
  Json result = {{"project", project.path.filename().string()}, {"path", path}, {"entries", std::move(entries)},
                 {"total", rows.size()}};
  result["nextOffset"] = end < rows.size() ? Json(end) : Json();
  return result;
}

// Describes one file or directory after proving that it can be opened, so success means more than
// that the name exists. resolve_references relies on this for each reference.
Json file_info(const std::string& root, const std::string& path) {
  Located at = locate(root, path, kChooseFile);
  struct stat info {};
  if (::fstatat(at.parent.get(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    throw_access_error(errno, at.parent.get(), at.name);
  }
  // Stays null for a directory; a regular file sets it below.
  Json size;
  std::string kind;
  if (S_ISDIR(info.st_mode)) {
    // The opened directory is dropped at once; the call is made for the error it raises when the
    // directory can't be entered.
    walk_directory(at.parent.get(), {at.name});
    kind = "directory";
  } else {
    Fd file = open_regular(at.parent.get(), at.name, info);
    size = static_cast<std::uint64_t>(info.st_size);
    kind = "file";
  }
  return {{"name", at.name}, {"path", path}, {"size", size}, {"kind", kind},
          {"absolutePath", (at.project.path / path).string()}};
}

// All or nothing: the first bad reference throws and no partial list is answered. The limit of ten
// counts the references as sent, before duplicates are looked for.
Json resolve_references(const std::string& root, const Json& references) {
  if (!references.is_array()) throw InvalidInput(kInvalidReference);
  if (references.size() > kReferenceLimit) throw InvalidInput(kTooManyFiles);
  Json out = Json::array();
  std::set<std::string> seen;
  for (const Json& reference : references) {
    if (!reference.is_object() || reference.size() != 2 || !reference.contains("path") ||
        !reference.contains("absolutePath") || !reference["path"].is_string() ||
        !reference["absolutePath"].is_string()) {
      throw InvalidInput(kInvalidReference);
    }
    const Json info = file_info(root, reference["path"].get<std::string>());
    const std::string absolute = info["absolutePath"].get<std::string>();
    // The absolute path is worked out afresh from the current root and must equal the one the
    // client was given. The same relative path under another project directory is thus refused
    // instead of quietly naming a different file.
    if (absolute != reference["absolutePath"].get<std::string>()) throw InvalidInput(kReferenceMoved);
    if (!seen.insert(absolute).second) throw InvalidInput(kDuplicateReference);
    out.push_back({{"name", info["name"]}, {"path", absolute}, {"kind", info["kind"]}, {"size", info["size"]},
                   {"image", nullptr}});
  }
  return out;
}

// Answers a download as base64 of the bytes, and a preview as image, text or plain "binary"
// without content. A download keeps the kind "binary" even when the name is that of an image.
Json read_file(const std::string& root, const std::string& path, bool download) {
  Located at = locate(root, path, kChooseFile);
  struct stat info {};
  Fd file = open_regular(at.parent.get(), at.name, info);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Refuses by the recorded size before reading anything; the check after the read covers a file
  // that has grown in between.
  if (download && size > kTransferLimit) throw InvalidInput(kTooLarge);
  const auto image = image_type(at.name);
  const std::size_t limit = download || image ? kTransferLimit : kPreviewLimit;
  // The extra byte tells a file exactly at the limit from a longer one: 524288 bytes of text are
  // previewed, while 524289 come back as more than the limit and are answered as "binary".
  const std::string bytes = read_up_to(file.get(), limit + 1);
  Json result = {{"name", at.name}, {"path", path}, {"size", size},
                 {"modified", static_cast<std::int64_t>(info.st_mtim.tv_sec)}, {"kind", "binary"}};
  if (bytes.size() > limit) {
    if (download) throw InvalidInput(kTooLarge);
    return result;
  }
  if (download) {
    result["data"] = base64_encode(bytes);
    return result;
  }
  if (image) {
    result["kind"] = "image";
    result["mime"] = *image;
    result["data"] = base64_encode(bytes);
    return result;
  }
  std::string_view text = bytes;
  // A UTF-8 byte order mark is dropped from the preview text; the size in the answer still counts
  // its three bytes.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // A NUL byte is valid UTF-8, so it needs its own test to keep such content out of text previews.
  if (is_valid_utf8(text) && text.find('\0') == std::string_view::npos) {
    result["kind"] = "text";
    result["text"] = std::string(text);
  }
  return result;
}

// Streams from a snapshot rather than from the live file. Files above kTransferLimit also go into
// the shared cache, so that a resumed download can continue from the same bytes; smaller ones are
// snapshotted anew for each request.
StreamAnswer download_stream(const std::string& root, const std::string& path, std::string_view range,
                             std::string_view if_range, std::optional<std::uint64_t> limit,
                             const SnapshotHooks& hooks) {
  Located at = locate(root, path, kRegularOnly);
  struct stat info {};
  Fd file = open_regular(at.parent.get(), at.name, info);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (limit && size > *limit) throw InvalidInput(over_limit_message(*limit));

  const bool cached = size > kTransferLimit;
  std::string key;
  if (cached) {
    // Device, inode, size and both timestamps down to nanoseconds are part of the key, so a file
    // that was replaced or edited gets a new key and does not match its older snapshot.
    key = "file\n" + at.project.path.string() + "\n" + path + "\n" + std::to_string(info.st_dev) + ":" +
          std::to_string(info.st_ino) + ":" + std::to_string(size) + ":" + std::to_string(info.st_mtim.tv_sec) +
          "." + std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_sec) + "." +
          std::to_string(info.st_ctim.tv_nsec);
    // The cache is asked only when the client names the version it already holds. Without that, or
    // when nothing matches, a fresh snapshot is made below.
    if (!if_range.empty()) {
      if (auto snapshot = TransferCache::shared().find(key, if_range, range)) {
        RangeResult result = download_range(snapshot->size, snapshot->etag, range, if_range);
        result.name = snapshot->name;
        return StreamAnswer{result, std::make_unique<SnapshotStream>(snapshot, result.offset, result.length)};
      }
    }
  }
  FileSnapshot made = snapshot_file(file.get(), info, at.name, range, if_range, limit, hooks);
  if (cached) TransferCache::shared().put(key, made.snapshot);
  // Offset and length are taken from the range here, before the range is moved into the answer.
  auto stream = std::make_unique<SnapshotStream>(made.snapshot, made.range.offset, made.range.length);
  return StreamAnswer{std::move(made.range), std::move(stream)};
}

}  // namespace pelorin::workspace
