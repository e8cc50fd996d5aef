/*
 * Reads whole files and replaces them atomically through POSIX calls, reporting failures with
 * their errno and path. JSON reads pass through read_file and read_file_if_exists before parsing;
 * JSON writes become text first and then go to write_file_atomic. That function creates missing
 * parents, fills a temporary beside the target and renames it into place, so a reader sees the old
 * document or the new one, not a mixture. Descriptors have an owner object, so a throw on the way
 * still closes them.
 */
#include "core/json_file.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/random.hpp"

namespace pelorin {
namespace {

// The generic category makes the code comparable with std::errc, which read_json relies on to tell
// a missing file from other failures.
[[noreturn]] void throw_errno(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Accepts the result of a failed open too: a negative number is held but not closed, and errno
// stays as open left it for the caller's check.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close (delayed write errors) can be reported.
  int close() {
    const int result = ::close(fd_);
    // Forgotten even when close failed: Linux has released the number by then, and a second close
    // could hit a descriptor another thread has just opened.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// write may accept only part of the data, so the view shrinks by what was taken: 10 bytes with 4
// accepted leaves 6 for the next round.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A rename is a change to the directory, so syncing the file alone would not make its new name
// survive a power loss.
void sync_directory(const std::filesystem::path& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, "cannot open directory", dir);
  if (::fsync(fd.get()) != 0) throw_errno(errno, "cannot sync directory", dir);
}

// A bare "state.json" has an empty parent, which open and stat would reject; "." names the same
// place.
std::filesystem::path directory_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path, const ReadOptions& options) {
  const int flags = O_RDONLY | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  Descriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, "cannot open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, "cannot read", path);
  // Judged on the open descriptor, not the path, so the file checked is the file read.
  if (options.regular_only && !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // Only a size hint; the loop below still reads to end of file. With a limit of 100, a
    // 5000-byte file reserves 101 bytes.
    bytes.reserve(options.limit != 0 ? std::min(size, options.limit + 1) : size);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read", path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Exactly the limit passes and one byte more fails; the excess held is at most one buffer.
    if (options.limit != 0 && bytes.size() > options.limit) throw_errno(EFBIG, "too large", path);
  }
  return bytes;
}

std::string read_file(const std::filesystem::path& path, const ReadOptions& options) {
  auto bytes = read_file_if_exists(path, options);
  if (!bytes) throw_errno(ENOENT, options.regular_only ? "not a regular file" : "cannot open", path);
  return std::move(*bytes);
}

Json read_json(const std::filesystem::path& path, const Json& fallback) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::system_error& e) {
    // Only absence yields the fallback. An empty file goes on to the parser and fails there.
    if (e.code() == std::errc::no_such_file_or_directory) return fallback;
    throw;
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw std::runtime_error("invalid JSON in " + path.string() + ": " + e.what());
  }
}

std::string json_text(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::strict) + '\n';
}

void write_json(const std::filesystem::path& path, const Json& value, WriteOptions options) {
  write_file_atomic(path, json_text(value), options);
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, WriteOptions options) {
  const std::filesystem::path name = path.filename();
  // A path such as "data/" has an empty file name, leaving nothing a rename could replace.
  if (name.empty() || name == "." || name == "..") throw_errno(EISDIR, "cannot write", path);
  const std::filesystem::path dir = directory_of(path);
  create_private_directories(dir);

  // The same directory means the same file system, which rename needs; the random part keeps
  // concurrent writers of one target apart.
  const std::filesystem::path temporary = dir / (name.string() + "." + random_id(16) + ".tmp");
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw_errno(errno, "cannot create", temporary);
  try {
    // Exactly 0600 whatever the umask was.
    if (::fchmod(fd.get(), 0600) != 0) throw_errno(errno, "cannot set the mode of", temporary);
    write_all(fd.get(), bytes, temporary);
    // Synced before the rename, or a crash could leave the target's name on data that never
    // reached the disk.
    if (options.durable && ::fsync(fd.get()) != 0) throw_errno(errno, "cannot sync", temporary);
    if (fd.close() != 0) throw_errno(errno, "cannot write", temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw_errno(errno, "cannot replace", path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (options.durable) sync_directory(dir);
}

// Works from the deepest missing level upwards: for a/b/c with only a present, it makes b, then c.
// Directories that already exist keep their mode.
void create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw_errno(ENOTDIR, "cannot create directory", dir);
    return;
  }
  if (errno != ENOENT) throw_errno(errno, "cannot inspect", dir);
  const std::filesystem::path parent = dir.parent_path();
  // The root is its own parent, so the second test ends the recursion there.
  if (!parent.empty() && parent != dir) create_private_directories(parent);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another thread or process may have made it meanwhile; a directory is all we need.
    if (errno == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    throw_errno(errno, "cannot create directory", dir);
  }
  // mkdir's mode passes through the umask; make it exactly 0700.
  if (::chmod(dir.c_str(), 0700) != 0) throw_errno(errno, "cannot set the mode of", dir);
}

}  // namespace pelorin
