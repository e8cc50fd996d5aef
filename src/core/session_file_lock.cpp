#include "core/session_file_lock.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace pelorin {
namespace {

// One mutex per lock file for the whole process. Entries are never removed: there are only a
// handful of shared files, and a mutex must outlive every holder.
std::mutex& process_mutex_for(const std::string& lock_path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  auto& entry = registry[lock_path];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

std::filesystem::path canonical_lock_path(const std::filesystem::path& protected_file) {
  std::filesystem::path lock = protected_file;
  lock += ".lock";
  return std::filesystem::weakly_canonical(std::filesystem::absolute(lock));
}

}  // namespace

struct SessionFileLock::State {
  std::unique_lock<std::mutex> in_process;
  int fd = -1;
};

SessionFileLock::SessionFileLock(const std::filesystem::path& protected_file) : state_(std::make_unique<State>()) {
  const std::filesystem::path lock_path = canonical_lock_path(protected_file);
  // The in-process mutex first: record locks belong to the process, so without it a second
  // thread would "get" the lock at once, and its close() would release the first thread's lock.
  state_->in_process = std::unique_lock(process_mutex_for(lock_path.string()));

  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open lock file " + lock_path.string());
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // the whole file, however long it grows
  while (::fcntl(fd, F_SETLKW, &request) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "cannot lock " + lock_path.string());
  }
  state_->fd = fd;
}

SessionFileLock::~SessionFileLock() {
  struct flock request {};
  request.l_type = F_UNLCK;
  request.l_whence = SEEK_SET;
  ::fcntl(state_->fd, F_SETLK, &request);
  ::close(state_->fd);
  // state_->in_process unlocks as the state is destroyed, after the file lock is gone.
}

}  // namespace pelorin
