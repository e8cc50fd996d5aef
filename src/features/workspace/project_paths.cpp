/*
 * Turns a path from the phone into an open file in stages: open_project opens the root,
 * split_relative checks and splits the text, walk_directory descends through the parents and
 * open_regular opens the last name. Descriptors are held in Fd, so they are closed when a stage
 * throws as well as when it returns. Unusable input or a missing file leaves as InvalidInput;
 * leaving the project, links and denied permissions leave as Refusal.
 */
#include "features/workspace/project_paths.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "core/utf8.hpp"

namespace pelorin::workspace {

namespace {

constexpr const char* kNoProject = "此聊天尚未关联项目目录";
constexpr const char* kProjectUnavailable = "项目目录不可用";
constexpr const char* kMissingDirectory = "目录不存在";
constexpr const char* kNotDirectory = "路径不是目录";
constexpr std::size_t kPathLimit = 4096;

// Looks at the name itself, not at its target. A name that cannot be examined counts as no link.
// The call may overwrite errno, so callers save the original error first.
bool is_link_at(int dir, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}
Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
// Closes the descriptor held so far before taking the new one. Without the self-assignment test,
// an Fd moved to itself would close its descriptor and then keep the stale number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::vector<std::string> split_relative(std::string_view path) {
  if (code_point_count(path) > kPathLimit) throw InvalidInput(kInvalidPath);
  for (const char c : path) {
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be negative,
    // compare below 32 and be refused.
    if (static_cast<unsigned char>(c) < 32 || c == '\\' || c == ':') throw InvalidInput(kInvalidPath);
  }
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Absolute paths fail here too, since "/a" starts with an empty component; "a//b" and "a/" are
    // refused the same way.
    if (part.empty() || part == "." || part == "..") throw Refusal(kOutsideProject);
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool valid_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || code_point_count(name) > kPathLimit) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 32 || c == '\\' || c == ':' || c == '/') return false;
  }
  return true;
}

ProjectRoot open_project(const std::string& root) {
  if (root.empty() || root.front() != '/') throw InvalidInput(kNoProject);
  std::error_code ec;
  // Links in the project's own path are followed once, here. The link refusal applies to what lies
  // below the resolved directory.
  std::filesystem::path resolved = std::filesystem::canonical(root, ec);
  if (ec) throw InvalidInput(kProjectUnavailable);
  Fd fd(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw InvalidInput(kProjectUnavailable);
  return ProjectRoot{std::move(resolved), std::move(fd)};
}

void throw_access_error(int error, int dir, const std::string& name) {
  // With O_NOFOLLOW and O_DIRECTORY a link may be reported as ENOTDIR instead of ELOOP, so the
  // name is examined again to tell a link from an ordinary file.
  if (error == ELOOP || ((error == ENOTDIR || error == ENXIO) && is_link_at(dir, name))) throw Refusal(kLinkRefused);
  if (error == EACCES || error == EPERM) throw Refusal(kNotAccessible);
  throw InvalidInput(kNotAccessible);
}

Fd walk_directory(int dir, const std::vector<std::string>& components) {
  // A duplicate gives the caller a descriptor of its own, even with no components, and leaves
  // `dir` open. dup clears close-on-exec, so the flag is set again.
  Fd current(::dup(dir));
  if (!current) throw InvalidInput(kNotAccessible);
  ::fcntl(current.get(), F_SETFD, FD_CLOEXEC);
  for (const std::string& name : components) {
    Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      if (error == ENOENT) throw InvalidInput(kMissingDirectory);
      if (error == ENOTDIR && !is_link_at(current.get(), name)) throw InvalidInput(kNotDirectory);
      throw_access_error(error, current.get(), name);
    }
    // The next directory was opened relative to the current one, which can be closed only now; the
    // assignment does that.
    current = std::move(next);
  }
  return current;
}

Fd open_regular(int dir, const std::string& name, struct stat& info, const char* not_regular) {
  // Looked at before opening: opening a device or a FIFO can itself have effects.
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw_access_error(errno, dir, name);
  if (S_ISLNK(info.st_mode)) throw Refusal(kLinkRefused);
  if (!S_ISREG(info.st_mode)) throw InvalidInput(not_regular);
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw_access_error(errno, dir, name);
  // The name may have been replaced between the first look and the open. Asking the descriptor
  // makes `info` describe the file actually opened, and its type is tested again.
  if (::fstat(fd.get(), &info) != 0) throw InvalidInput(kNotAccessible);
  if (!S_ISREG(info.st_mode)) throw InvalidInput(not_regular);
  return fd;
}

std::string entry_kind(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return "directory";
  if (S_ISREG(info.st_mode)) return "file";
  // Includes a symbolic link when `info` was taken without following it, and also devices, FIFOs
  // and sockets.
  return "blocked";
}

bool names_git_directory(std::string_view part) {
  while (!part.empty() && (part.back() == ' ' || part.back() == '.')) part.remove_suffix(1);
  if (part.size() != 4) return false;
  // Setting bit 0x20 folds ASCII upper case to lower case, so ".GIT. " matches once trimmed, while
  // ".gitignore" fails on its length.
  return part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' && (part[3] | 0x20) == 't';
}

std::string read_up_to(int fd, std::size_t limit) {
  std::string out;
  std::size_t chunk = 65536;
  while (out.size() < limit) {
    const std::size_t want = std::min(chunk, limit - out.size());
    const std::size_t old = out.size();
    // The buffer grows before the read and is cut back to what arrived, so a short read, an
    // interruption or the end of the file leaves no padding in the result.
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      throw InvalidInput(kNotAccessible);
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

}  // namespace pelorin::workspace
