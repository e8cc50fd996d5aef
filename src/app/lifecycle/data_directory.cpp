/*
 * Keeps one process at a time in charge of a data directory through a locked file, and clears what
 * earlier runs left there. Ownership is the open descriptor: a successful acquire moves it into
 * the lock object, and closing it releases the lock while the file stays on disk. The probe uses
 * the same open and the same non-blocking attempt as the real lock. The tidy-up relies on the lock
 * being held, since it deletes exchange directories that a live gateway would still be using.
 */
#include "app/lifecycle/data_directory.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/lifecycle/lifecycle_files.hpp"
#include "core/json_file.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;

int open_lock_file(const fs::path& data_dir) {
  const fs::path path = data_dir / kDataLockFile;
  // Close-on-exec matters because flock belongs to the open file: a program started by the gateway
  // would otherwise inherit the descriptor and keep the lock after the gateway exits.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  return fd;
}

bool try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw std::system_error(errno, std::generic_category(), "cannot lock the data directory");
  }
}

bool is_hex(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<name>.<hex>.tmp" as the atomic writers name their temporary files.
bool is_stale_temporary(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  // In "config.json.0123456789abcdef.tmp" the last dot leaves 16 hex digits with a name before
  // them, so it matches; "notes.tmp" has no second dot and is kept.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view hex = name.substr(dot + 1);
  return (hex.size() == 16 || hex.size() == 32) && is_hex(hex);
}

}  // namespace

std::optional<DataDirectoryLock> DataDirectoryLock::acquire(const fs::path& data_dir, std::chrono::milliseconds wait) {
  const int fd = open_lock_file(data_dir);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  try {
    for (;;) {
      if (try_lock(fd)) return DataDirectoryLock(fd);
      // Checked after the attempt, so a zero wait still tries once; with 120 ms the tries fall at
      // about 0, 50, 100 and 150 ms.
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(50ms);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return std::nullopt;
}

bool DataDirectoryLock::held_elsewhere(const fs::path& data_dir) {
  int fd = -1;
  try {
    fd = open_lock_file(data_dir);
  } catch (const std::system_error&) {
    return false;  // no lock file can exist there, so nobody holds it
  }
  bool free = false;
  try {
    free = try_lock(fd);
  } catch (const std::system_error&) {
    free = true;
  }
  ::close(fd);  // releases the probe's own lock, if it got one
  return !free;
}

// The source gives up its descriptor, so destroying it does not drop the lock that has just moved.
DataDirectoryLock::DataDirectoryLock(DataDirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DataDirectoryLock& DataDirectoryLock::operator=(DataDirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataDirectoryLock::~DataDirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string recorded_gateway_pid(const fs::path& data_dir) {
  try {
    const auto text = read_file_if_exists(data_dir / kPidFile, {.no_follow = true, .regular_only = true, .limit = 64});
    if (!text) return {};
    std::string pid;
    for (char c : *text) {
      if (c >= '0' && c <= '9') pid += c;
      else if (c != '\n' && c != ' ') return {};
    }
    return pid;
  } catch (const std::system_error&) {
    return {};
  }
}

std::vector<std::string> tidy_data_directory(const fs::path& data_dir) {
  std::vector<std::string> warnings;
  struct stat dir_stat {};
  if (::lstat(data_dir.c_str(), &dir_stat) == 0 && S_ISDIR(dir_stat.st_mode) && (dir_stat.st_mode & 077) != 0) {
    warnings.push_back("The data directory " + data_dir.string() + " is open to other users of this computer");
  }
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::error_code ignored;
    if (S_ISDIR(st.st_mode) && valid_exchange_name(name)) {
      fs::remove_all(it->path(), ignored);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links and everything else are left as they are
    if (is_stale_temporary(name)) {
      fs::remove(it->path(), ignored);
      continue;
    }
    if ((st.st_mode & 077) == 0) continue;
    // Changing the mode through a descriptor means a link swapped in after lstat is refused, and a
    // FIFO cannot block the open. If gateway.lock itself passes here, closing this separate open
    // file leaves the held flock in place.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  return warnings;
}

}  // namespace pelorin::app
