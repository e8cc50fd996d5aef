// Folders downloaded as ZIP: stored (uncompressed) members with ZIP64 records, written by
// libarchive into an unlinked temporary file while hashed, walked without following links.
#include <algorithm>
#include <cerrno>

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "features/workspace/workspace.hpp"

namespace pelorin::workspace {

namespace {

constexpr const char* kChooseFolder = "请选择文件夹";
constexpr const char* kSpecialFiles = "文件夹含链接或特殊文件，无法下载";
constexpr const char* kSourceChanged = "源文件已变化，请重新下载。";
constexpr std::size_t kChunk = 65536;

// State shared with libarchive's write callback. `hash` and `written` cover the same bytes, so
// once the archive is closed they give its entity tag and size.
struct Sink {
  int fd;
  Sha256 hash;
  std::uint64_t written = 0;
  bool failed = false;
};

// write() may take only part of a block, so the loop goes on until all of it is stored. The hash
// is then taken from `buffer`, since `bytes` has moved to the end. Returning -1 makes the
// libarchive call fail.
la_ssize_t write_to_sink(struct archive*, void* context, const void* buffer, size_t length) {
  auto* sink = static_cast<Sink*>(context);
  const char* bytes = static_cast<const char*>(buffer);
  std::size_t left = length;
  while (left > 0) {
    const ssize_t n = ::write(sink->fd, bytes, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->failed = true;
      return -1;
    }
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  sink->hash.update(std::string_view(static_cast<const char*>(buffer), length));
  sink->written += length;
  return static_cast<la_ssize_t>(length);
}

// Writes members one after another through a single reused entry. close() has to succeed before
// the sink's hash and size are used, because the ZIP's central directory is written only then.
class ZipWriter {
 public:
  explicit ZipWriter(Sink& sink) : archive_(archive_write_new()), entry_(archive_entry_new()) {
    // A last block of 1 byte turns off padding, so the archive ends where its ZIP records end.
    if (archive_ == nullptr || entry_ == nullptr || archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
        archive_write_set_options(archive_, "zip:compression=store,zip:zip64,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
        archive_write_open2(archive_, &sink, nullptr, write_to_sink, nullptr, nullptr) != ARCHIVE_OK) {
      fail();
    }
  }
  ~ZipWriter() {
    archive_entry_free(entry_);
    archive_write_free(archive_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void directory(const std::string& name, const struct stat& info) {
    // ZIP marks a directory by the trailing slash in its name.
    header(name + "/", AE_IFDIR, 0755, 0, info);
  }

  // The header states the size before any data is copied, so the file must deliver exactly that
  // many bytes. If it was 100 bytes and grows to 130 during the copy, the read that passes 100 is
  // refused before it is written.
  void file(const std::string& name, int fd, const struct stat& info) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    header(name, AE_IFREG, 0644, size, info);
    std::string buffer(kChunk, '\0');
    std::uint64_t copied = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw InvalidInput(kNotAccessible);
      }
      if (n == 0) break;
      copied += static_cast<std::uint64_t>(n);
      if (copied > size) throw InvalidInput(kSourceChanged);
      if (archive_write_data(archive_, buffer.data(), static_cast<std::size_t>(n)) != n) fail();
    }
    // Compares the file with its state before the copy. The change time also catches a rewrite of
    // equal length whose modification time was set back.
    struct stat after {};
    if (::fstat(fd, &after) != 0 || copied != size || after.st_size != info.st_size ||
        after.st_mtim.tv_sec != info.st_mtim.tv_sec || after.st_mtim.tv_nsec != info.st_mtim.tv_nsec ||
        after.st_ctim.tv_sec != info.st_ctim.tv_sec || after.st_ctim.tv_nsec != info.st_ctim.tv_nsec) {
      throw InvalidInput(kSourceChanged);
    }
  }

  void close() {
    if (archive_write_close(archive_) != ARCHIVE_OK) fail();
  }

 private:
  void header(const std::string& name, unsigned type, int mode, std::uint64_t size, const struct stat& info) {
    // The entry is shared by all members; clearing it keeps one member's fields out of the next.
    archive_entry_clear(entry_);
    archive_entry_set_pathname_utf8(entry_, name.c_str());
    archive_entry_set_filetype(entry_, type);
    archive_entry_set_perm(entry_, static_cast<mode_t>(mode));
    archive_entry_set_size(entry_, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry_, info.st_mtim.tv_sec, 0);
    if (archive_write_header(archive_, entry_) != ARCHIVE_OK) fail();
  }

  // The libarchive detail goes to the log only; the caller gets the general message. `archive_`
  // may be null here when its creation failed.
  [[noreturn]] void fail() {
    log_warning(std::string("Folder archive failed: ") +
                (archive_ && archive_error_string(archive_) ? archive_error_string(archive_) : "unknown"));
    throw InvalidInput(kNotAccessible);
  }

  struct archive* archive_;
  struct archive_entry* entry_;
};

// fdopendir() takes over the descriptor it is given, so a duplicate is used and `dir` stays open
// for the caller's openat() calls. Both share one read position, so a second listing of the same
// `dir` would not start at the beginning.
std::vector<std::string> sorted_names(int dir) {
  const int listing = ::dup(dir);
  if (listing < 0) throw InvalidInput(kNotAccessible);
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    throw InvalidInput(kNotAccessible);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name.substr(0, kStagingPrefix.size()) == kStagingPrefix) continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  // readdir() promises no order. Sorting gives an unchanged folder the same member order each
  // time, which the hash used as entity tag depends on.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes the folder before its contents and descends depth first, keeping one descriptor open per
// level. A link or special file ends the whole download instead of being left out.
void add_folder(ZipWriter& zip, int dir, const std::string& name, const struct stat& info) {
  zip.directory(name, info);
  for (const std::string& child : sorted_names(dir)) {
    if (!valid_component(child)) throw InvalidInput(kInvalidPath);
    struct stat child_info {};
    if (::fstatat(dir, child.c_str(), &child_info, AT_SYMLINK_NOFOLLOW) != 0) throw_access_error(errno, dir, child);
    const std::string inner = name + "/" + child;
    if (S_ISDIR(child_info.st_mode)) {
      Fd sub(::openat(dir, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        // The entry was a directory a moment ago, so these errors mean that something else has
        // taken its place.
        if (errno == ELOOP || errno == ENOTDIR) throw Refusal(kSpecialFiles);
        throw_access_error(errno, dir, child);
      }
      add_folder(zip, sub.get(), inner, child_info);
    } else if (S_ISREG(child_info.st_mode)) {
      // O_NONBLOCK keeps the open from hanging if a FIFO has replaced the file since fstatat().
      Fd file(::openat(dir, child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!file) {
        if (errno == ELOOP) throw Refusal(kSpecialFiles);
        throw_access_error(errno, dir, child);
      }
      // Type, size and times are taken again from the opened descriptor, so they describe the file
      // that is actually read.
      struct stat opened {};
      if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) throw Refusal(kSpecialFiles);
      zip.file(inner, file.get(), opened);
    } else {
      throw Refusal(kSpecialFiles);
    }
  }
}

}  // namespace

StreamAnswer archive_stream(const std::string& root, const std::string& path, std::string_view range,
                            std::string_view if_range) {
  const ProjectRoot project = open_project(root);
  const auto parts = split_relative(path);
  if (parts.empty()) throw InvalidInput(kChooseFolder);
  Fd folder = walk_directory(project.fd.get(), parts);
  const std::string key = "archive\n" + project.path.string() + "\n" + path;
  const std::string file_name = parts.back() + ".zip";

  std::shared_ptr<const Snapshot> snapshot;
  // Only a request with If-Range looks for a kept snapshot, so that a resumed download can
  // continue the same bytes; without one the archive is built anew.
  if (!if_range.empty()) snapshot = TransferCache::shared().find(key, if_range, range);
  if (!snapshot) {
    auto made = std::make_shared<Snapshot>();
    made->fd = temporary_file("vantry-archive-");
    // Declared before the writer because libarchive keeps its address. The descriptor is borrowed
    // from the snapshot, which goes on owning it.
    Sink sink{made->fd.get(), {}, 0, false};
    {
      struct stat info {};
      if (::fstat(folder.get(), &info) != 0) throw InvalidInput(kNotAccessible);
      ZipWriter zip(sink);
      add_folder(zip, folder.get(), parts.back(), info);
      zip.close();
    }
    made->base = 0;
    made->held = sink.written;
    made->size = sink.written;
    made->etag = "\"" + sink.hash.hex() + "\"";
    made->name = file_name;
    snapshot = made;
    TransferCache::shared().put(key, snapshot);
  }
  // If a rebuilt archive has a different hash, the If-Range test fails and the whole archive is
  // sent, so parts of two versions are never joined.
  RangeResult result = download_range(snapshot->size, snapshot->etag, range, if_range);
  result.name = file_name;
  return StreamAnswer{result, std::make_unique<SnapshotStream>(snapshot, result.offset, result.length)};
}

}  // namespace pelorin::workspace
