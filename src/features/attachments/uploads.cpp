/*
 * Keeps uploaded files on disk per chat and hands them out again as records, previews and message
 * attachments. Each upload has a folder with its bytes and, beside it, a JSON record that is
 * written last and so marks the upload as complete. Lookups go through get, which checks the paths
 * afresh each time and takes no lock, so put and set_thumb can call it while holding theirs;
 * collect reads records on its own because it must also handle broken ones. DesktopUploads reuses
 * the same store by turning a session into a chat id, and transfer_settings separately reads or
 * saves the download threshold.
 */
#include "features/attachments/uploads.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "features/attachments/image_type.hpp"
#include "features/workspace/project_paths.hpp"

namespace pelorin::attachments {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdInvalid = "附件标识无效";
constexpr const char* kNameInvalid = "文件名无效";
constexpr const char* kIdReused = "同一附件标识不能用于不同文件";
constexpr const char* kThumbSize = "缩略图需为 1 字节至 1 MB";
constexpr const char* kThumbDimensions = "缩略图尺寸无效";
constexpr const char* kThumbFormat = "缩略图格式无效";
constexpr const char* kThumbNotImage = "只有图片附件可以生成缩略图";
constexpr const char* kThumbPath = "缩略图路径无效";
constexpr const char* kMessageTooLarge = "每条消息的附件总计不能超过 100 MB";
constexpr const char* kSessionInvalid = "会话标识无效";
constexpr const char* kImagesOnly = "此应用的消息附件仅支持图片；其他文件请使用文件传输。";
constexpr const char* kTransferUnavailable = "文件传输设置暂不可用";
constexpr const char* kThresholdInvalid = "下载阈值须为 1–1048576 MiB 的整数";
// Part of every id that scope() derives; another value would give each session a new folder and
// lose sight of its stored uploads.
constexpr const char* kUrlNamespace = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
constexpr std::int64_t kDefaultClickMiB = 20;

// Ids become directory and file names below root_, so they have to pass here before a path is
// built from them.
void require_id(const std::string& id) {
  if (!is_thread_id(id)) throw InvalidInput(kIdInvalid);
}

// The limit is 200 bytes, not characters, so a name in three-byte UTF-8 characters ends at 66. The
// cast to unsigned keeps bytes above 127 from comparing as negative and being taken for control
// characters.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == ".." || !is_valid_utf8(name)) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 32 || u == 127) return false;
  }
  return true;
}

// The detected image type wins over the name. Otherwise the last extension is used in lower case,
// so data.CSV gives .csv and a.tar.gz gives .gz; README, a trailing dot or an odd extension gives
// .bin.
std::string stored_suffix(const std::optional<std::string>& image, const std::string& name) {
  if (image) return image_suffix(*image);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string suffix = name.substr(dot + 1);
    bool ok = !suffix.empty() && suffix.size() <= 16;
    for (char& c : suffix) {
      if (!std::isalnum(static_cast<unsigned char>(c))) ok = false;
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (ok) return "." + suffix;
  }
  return ".bin";
}

bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool is_directory_no_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A directory of the store: created 0700 when missing, never a link.
void private_directory(const fs::path& path, const char* message) {
  // An existing entry is tolerated here because the next check decides: mkdir also reports EEXIST
  // for a link or a plain file, and lstat tells those from a real directory.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw InvalidInput(message);
  if (!is_directory_no_link(path)) throw InvalidInput(message);
}

// A plain text comparison, so both paths should be canonical. The slash test keeps /a/store2/x
// from counting as inside /a/store, and a path is not inside itself.
bool inside(const fs::path& path, const fs::path& root) {
  const std::string p = path.string();
  const std::string r = root.string();
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Writes `bytes` as `part` inside `dir`, then renames it to `final_name` (mode 0600, no links).
void write_private(const fs::path& dir, const std::string& part, const std::string& final_name, std::string_view bytes,
                   const char* message) {
  // The steps below work relative to this descriptor, so they stay in the directory opened here
  // even if its path is renamed or replaced meanwhile.
  workspace::Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) throw InvalidInput(message);
  ::unlinkat(dirfd.get(), part.c_str(), 0);
  // O_EXCL insists on a new file, which is why a part left by an interrupted write is unlinked
  // just before.
  workspace::Fd out(::openat(dirfd.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw InvalidInput(message);
  // write may take fewer bytes than asked, so the view shrinks by what was written until nothing
  // is left.
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::unlinkat(dirfd.get(), part.c_str(), 0);
      throw InvalidInput(message);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode given at creation is subject to the umask, so it is set again. The sync comes before
  // the rename, so that the final name is not given to data still waiting to reach the disk.
  if (::fchmod(out.get(), 0600) != 0 || ::fsync(out.get()) != 0) {
    ::unlinkat(dirfd.get(), part.c_str(), 0);
    throw InvalidInput(message);
  }
  struct stat target {};
  if (::fstatat(dirfd.get(), final_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(target.st_mode)) {
    ::unlinkat(dirfd.get(), part.c_str(), 0);
    throw InvalidInput(message);
  }
  // A rename within one directory is atomic: readers see the old file or the complete new one,
  // never a partial write.
  if (::renameat(dirfd.get(), part.c_str(), dirfd.get(), final_name.c_str()) != 0) {
    ::unlinkat(dirfd.get(), part.c_str(), 0);
    throw InvalidInput(message);
  }
}

// A regular file that is not a link, read whole (at most `limit` bytes).
std::optional<std::string> read_regular(const fs::path& path, std::uint64_t limit) {
  try {
    return read_file_if_exists(path, ReadOptions{.no_follow = true, .regular_only = true, .limit = limit});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double modified_time(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return static_cast<double>(info.st_mtim.tv_sec);
}

}  // namespace

Uploads::Uploads(fs::path directory, Clock* clock, RemoteReceive remote)
    : root_(std::move(directory) / "uploads"), clock_(clock ? clock : &Clock::system()), remote_(std::move(remote)) {}

// Lists the fields that may be shown, so the hash and both paths stay out, and a new record field
// stays hidden until it is added here. Absent fields, such as the thumb ones before set_thumb,
// come out as null.
Json Uploads::public_form(const Json& record) {
  Json out = {{"id", record.value("id", Json())},       {"name", record.value("name", Json())},
              {"size", record.value("size", Json())},   {"image", record.value("image", Json())},
              {"thumb", record.value("thumb", Json())}, {"thumbWidth", record.value("thumbWidth", Json())},
              {"thumbHeight", record.value("thumbHeight", Json())}};
  return out;
}

Json Uploads::put(const std::string& chat, const std::string& upload_id, const std::string& name,
                  std::string_view bytes) {
  require_id(chat);
  require_id(upload_id);
  if (!valid_name(name)) throw InvalidInput(kNameInvalid);
  if (bytes.empty() || bytes.size() > kUploadLimit) throw InvalidInput(kUploadSize);
  const std::string digest = sha256_hex(bytes);
  std::lock_guard lock(mutex_);
  const fs::path chat_dir = root_ / chat;
  const fs::path record_path = chat_dir / (upload_id + ".json");
  struct stat existing {};
  // Makes a retry harmless: the same id with the same name and bytes returns the stored record
  // without writing, and anything else under that id is refused. lstat also sees a dangling link,
  // which get then rejects.
  if (::lstat(record_path.c_str(), &existing) == 0) {
    const Json record = get(chat, upload_id);
    if (text_of(record, "sha256") == digest && text_of(record, "name") == name) return public_form(record);
    throw InvalidInput(kIdReused);
  }
  create_private_directories(root_);
  private_directory(chat_dir, kUploadPathInvalid);
  const fs::path upload_dir = chat_dir / upload_id;
  private_directory(upload_dir, kUploadPathInvalid);
  const fs::path internal = upload_dir / "internal";
  private_directory(internal, kUploadPathInvalid);
  std::error_code ec;
  // Confirms that the folder really lies below the store once links are resolved. The second call
  // resets ec, but a failure of the first leaves resolved empty, which inside() rejects.
  const fs::path resolved = fs::canonical(internal, ec);
  const fs::path store = fs::canonical(root_, ec);
  if (ec || !inside(resolved, store)) throw InvalidInput(kUploadPathInvalid);

  const auto image = sniff_image(bytes);
  const std::string file_name = "original" + stored_suffix(image, name);
  write_private(internal, "original.part", file_name, bytes, kUploadPathInvalid);
  const fs::path local = internal / file_name;
  std::string agent_path = local.string();
  // With a remote receiver, path is whatever it returns, while localPath keeps naming the copy
  // here. If it throws, no record exists yet and the same id can be sent again.
  if (remote_) agent_path = remote_(chat, upload_id, name, bytes, digest);
  Json record = {{"id", upload_id},
                 {"name", name},
                 {"size", bytes.size()},
                 {"sha256", digest},
                 {"createdAt", clock_->now()},
                 {"image", image ? Json(*image) : Json()},
                 {"path", agent_path},
                 {"localPath", local.string()}};
  write_json(record_path, record);
  return public_form(record);
}

// Returns the full record, private fields included, or throws; callers that answer outward pass it
// through public_form. Missing paths get past the link check and fail at the canonical or read
// steps.
Json Uploads::get(const std::string& chat, const std::string& upload_id) {
  require_id(chat);
  require_id(upload_id);
  const fs::path chat_dir = root_ / chat;
  const fs::path upload_dir = chat_dir / upload_id;
  const fs::path internal = upload_dir / "internal";
  const fs::path record_path = chat_dir / (upload_id + ".json");
  for (const auto& path : {chat_dir, upload_dir, internal, record_path}) {
    if (is_link(path)) throw InvalidInput(kUploadPathInvalid);
  }
  std::error_code ec;
  const fs::path store = fs::canonical(root_, ec);
  const fs::path resolved = ec ? fs::path() : fs::canonical(upload_dir, ec);
  if (ec || !inside(resolved, store)) throw InvalidInput(kUploadUnavailable);
  Json record;
  try {
    const auto text = read_regular(record_path, 1 << 20);
    if (!text) throw InvalidInput(kUploadUnavailable);
    record = Json::parse(*text);
  } catch (const InvalidInput&) {
    throw;
  } catch (const std::exception&) {
    throw InvalidInput(kUploadUnavailable);
  }
  if (!record.is_object()) throw InvalidInput(kUploadUnavailable);
  const fs::path local = text_of(record, "localPath");
  // localPath comes from the record's text, so it is checked like input: its directory must be
  // this upload's folder or lie below it, and the file itself must be regular and not a link.
  const fs::path local_dir = fs::canonical(local.parent_path(), ec);
  if (ec || !(local_dir == resolved || inside(local_dir, resolved))) throw InvalidInput(kUploadPathInvalid);
  struct stat info {};
  if (::lstat(local.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw InvalidInput(kUploadUnavailable);
  return record;
}

Json Uploads::set_thumb(const std::string& chat, const std::string& upload_id, std::string_view bytes,
                        std::int64_t width, std::int64_t height) {
  if (bytes.empty() || bytes.size() > kThumbLimit) throw InvalidInput(kThumbSize);
  if (width < 1 || width > 8192 || height < 1 || height > 8192) throw InvalidInput(kThumbDimensions);
  const auto mime = sniff_image(bytes);
  if (!mime || *mime == "image/gif") throw InvalidInput(kThumbFormat);
  std::lock_guard lock(mutex_);
  // Read, changed and written back under one lock, so two thumbnails set at once cannot overwrite
  // each other's record halfway. Fields not touched here are carried over.
  Json record = get(chat, upload_id);
  if (!record.value("image", Json()).is_string()) throw InvalidInput(kThumbNotImage);
  const fs::path internal = fs::path(text_of(record, "localPath")).parent_path();
  const std::string name = "thumb" + image_suffix(*mime);
  const std::string stored = name == "thumb.jpg" ? "thumb.jpg" : name;
  write_private(internal, "thumb.part", stored, bytes, kThumbPath);
  record["thumb"] = stored;
  record["thumbPath"] = (internal / stored).string();
  record["thumbMime"] = *mime;
  record["thumbSize"] = bytes.size();
  record["thumbSha256"] = sha256_hex(bytes);
  record["thumbWidth"] = width;
  record["thumbHeight"] = height;
  write_json(root_ / chat / (upload_id + ".json"), record);
  return public_form(record);
}

UploadPreview Uploads::preview(const std::string& chat, const std::string& upload_id, const std::string& variant) {
  const Json record = get(chat, upload_id);
  const Json& image = record.value("image", Json()).is_string() ? record["image"] : Json();
  if (!image.is_string()) throw NotFound(kNoImageUpload);
  const fs::path local = text_of(record, "localPath");
  // Any variant other than "original" asks for the thumbnail. If that is missing, empty or
  // unreadable, the original is served instead and labelled fallback-original, so the caller can
  // tell the difference.
  if (variant != "original") {
    const std::string thumb = text_of(record, "thumb");
    const fs::path thumb_path = text_of(record, "thumbPath");
    // The stored path must equal the one rebuilt from the upload's folder and a plain file name,
    // so a record cannot direct the read elsewhere.
    if (!thumb.empty() && valid_name(thumb) && thumb_path == local.parent_path() / thumb) {
      if (auto bytes = read_regular(thumb_path, kThumbLimit); bytes && !bytes->empty()) {
        std::string mime = text_of(record, "thumbMime");
        if (mime.empty()) mime = sniff_image(*bytes).value_or("image/webp");
        std::string digest = sha256_hex(*bytes);
        return {std::move(*bytes), std::move(mime), std::move(digest), text_of(record, "name"), "thumb"};
      }
    }
  }
  auto bytes = read_regular(local, kUploadLimit);
  if (!bytes) throw InvalidInput(kUploadUnavailable);
  std::string digest = sha256_hex(*bytes);
  return {std::move(*bytes), image.get<std::string>(), std::move(digest), text_of(record, "name"),
          variant == "original" ? "original" : "fallback-original"};
}

// Maps each requested path to its full record when it exactly equals the record's path or
// localPath. Paths without a match are simply absent. A missing chat folder yields an empty
// object, and a record that get refuses is skipped without stopping the search.
Json Uploads::by_path(const std::string& chat, const std::vector<std::string>& paths) {
  Json found = Json::object();
  if (!is_thread_id(chat) || paths.empty()) return found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_ / chat, ec)) {
    const fs::path file = entry.path();
    if (file.extension() != ".json") continue;
    try {
      const Json record = get(chat, file.stem().string());
      for (const auto& path : paths) {
        if (path == text_of(record, "path") || path == text_of(record, "localPath")) found[path] = record;
      }
    } catch (const std::exception&) {
      continue;
    }
  }
  return found;
}

std::vector<Json> Uploads::resolve(const std::string& chat, const Json& upload_ids) {
  if (!upload_ids.is_array() || upload_ids.size() > kMessageAttachments) throw InvalidInput(kTooManyAttachments);
  std::set<std::string> seen;
  std::vector<Json> records;
  std::uint64_t total = 0;
  for (const auto& id : upload_ids) {
    // Repeated ids are refused rather than merged, so a file cannot count twice towards the total;
    // the order of the ids is kept in the result.
    if (!id.is_string() || !seen.insert(id.get<std::string>()).second) throw InvalidInput(kTooManyAttachments);
    Json record = get(chat, id.get<std::string>());
    total += record.value("size", std::uint64_t{0});
    records.push_back(std::move(record));
  }
  if (total > kMessageUploadLimit) throw InvalidInput(kMessageTooLarge);
  return records;
}

int Uploads::collect(std::chrono::seconds retention, const std::set<std::string>& protected_ids) {
  std::lock_guard lock(mutex_);
  // With now at 1000 and a retention of 600 the cutoff is 400: an upload created at 401 stays, one
  // created at 400 goes.
  const double cutoff = clock_->now() - static_cast<double>(retention.count());
  int removed = 0;
  std::error_code ec;
  for (const auto& chat_entry : fs::directory_iterator(root_, ec)) {
    const fs::path chat_dir = chat_entry.path();
    if (is_link(chat_dir) || !is_directory_no_link(chat_dir) || !is_thread_id(chat_dir.filename().string())) continue;
    std::set<std::string> ids;
    std::error_code inner;
    // A record and its folder share one id, and the set joins them, so either alone is enough to
    // be found. Gathering the ids first also means nothing is deleted while the directory is being
    // read.
    for (const auto& entry : fs::directory_iterator(chat_dir, inner)) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".json")) name.resize(name.size() - 5);
      if (is_thread_id(name)) ids.insert(name);
    }
    for (const auto& id : ids) {
      if (protected_ids.contains(id)) continue;
      const fs::path record_path = chat_dir / (id + ".json");
      double created = 0;
      try {
        const auto text = read_regular(record_path, 1 << 20);
        if (text) {
          const Json record = Json::parse(*text);
          const auto at = record.find("createdAt");
          if (at != record.end() && at->is_number()) created = at->get<double>();
        }
      } catch (const std::exception&) {
        created = 0;
      }
      // An unreadable record (or a folder whose record was never written) ages by its files.
      if (created <= 0) created = std::max(modified_time(record_path), modified_time(chat_dir / id));
      if (created > cutoff) continue;
      std::error_code remove_error;
      // The folder goes before the record: if a pass is cut short in between, the record and its
      // createdAt are still there for the next pass to act on.
      fs::remove_all(chat_dir / id, remove_error);
      fs::remove(record_path, remove_error);
      ++removed;
    }
  }
  return removed;
}

// ---- other desktops ----------------------------------------------------------------------------

DesktopUploads::DesktopUploads(fs::path directory, Clock* clock) : store_(std::move(directory), clock) {}

// Turns a free-form session id into a fixed-form name that can serve as a directory. The version 5
// UUID depends only on its input, so a session finds its uploads again after a restart. Neither
// provider name contains a colon, so two pairs cannot form the same text.
std::string DesktopUploads::scope(const std::string& provider, const std::string& session_id) {
  if ((provider != "claude" && provider != "deepseek") || session_id.empty() ||
      code_point_count(session_id) > 512) {
    throw InvalidInput(kSessionInvalid);
  }
  return uuid5(kUrlNamespace, "desktop-attachment:" + provider + ":" + session_id);
}

DesktopUploads::Resolved DesktopUploads::resolve(const std::string& provider, const std::string& session_id,
                                                 const Json& upload_ids, bool cli_chat) {
  const std::string chat = scope(provider, session_id);
  Resolved resolved;
  const auto records = store_.resolve(chat, upload_ids);
  // All records are checked before any file is read, so one unsuitable attachment rejects the
  // whole message. Files that are not images pass only for claude with cli_chat set.
  for (const auto& record : records) {
    if (!record.value("image", Json()).is_string() && !(provider == "claude" && cli_chat)) {
      throw InvalidInput(kImagesOnly);
    }
  }
  for (const auto& record : records) {
    if (record["image"].is_string()) {
      const auto bytes = read_regular(text_of(record, "localPath"), kUploadLimit);
      if (!bytes) throw InvalidInput(kUploadUnavailable);
      resolved.images.push_back({{"url", "data:" + record["image"].get<std::string>() + ";base64," + base64_encode(*bytes)},
                                 {"name", record["name"]}});
    } else {
      resolved.files.push_back({{"id", record["id"]}, {"path", record["localPath"]}, {"name", record["name"]}});
    }
  }
  return resolved;
}

// ---- download policy ---------------------------------------------------------------------------

Json transfer_settings(const std::optional<fs::path>& directory, const Json* value) {
  // A value means save, a null pointer means read. Saving is strict: exactly one field, an integer
  // from 1 to 1048576, so 20.5 or an extra key is refused and nothing is written.
  if (value != nullptr) {
    if (!directory) throw InvalidInput(kTransferUnavailable);
    if (!value->is_object() || value->size() != 1 || !value->contains("clickDownloadMiB") ||
        !(*value)["clickDownloadMiB"].is_number_integer()) {
      throw InvalidInput(kThresholdInvalid);
    }
    const auto mib = (*value)["clickDownloadMiB"].get<std::int64_t>();
    if (mib < 1 || mib > 1048576) throw InvalidInput(kThresholdInvalid);
    write_json(*directory / "file-transfer.json", Json{{"clickDownloadMiB", mib}});
    return Json{{"clickDownloadMiB", mib}};
  }
  // Reading does not fail on a bad file: the default of 20 stands unless a valid number replaces
  // it. A stored 0 is ignored rather than raised to 1, and an exception is only logged.
  std::int64_t mib = kDefaultClickMiB;
  if (directory) {
    try {
      const Json stored = read_json(*directory / "file-transfer.json", Json::object());
      const auto found = stored.find("clickDownloadMiB");
      if (found != stored.end() && found->is_number_integer()) {
        const auto v = found->get<std::int64_t>();
        if (v >= 1 && v <= 1048576) mib = v;
      }
    } catch (const std::exception& e) {
      log_warning(std::string("Download policy unreadable, using the default: ") + e.what());
    }
  }
  return Json{{"clickDownloadMiB", mib}};
}

}  // namespace pelorin::attachments
