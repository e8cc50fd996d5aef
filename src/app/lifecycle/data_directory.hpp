// The data directory as one gateway's own: an exclusive lock held for the gateway's whole life (a
// second gateway on the same directory would load and rewrite the same ledgers and control files
// behind the first one's back), and the tidy-up that start-up runs once the lock is held.
//
// The lock is `flock` on `gateway.lock` beside `gateway.pid`: the kernel drops it when the holder
// exits, however it exits, so a crashed gateway never leaves a stale lock. Desktop controllers take
// the same lock around operations they perform in-process, and read it to tell whether a gateway
// owns the directory. Locks are per open file, so two holders in one process exclude each other
// too. A DataDirectoryLock is not shared between threads; the functions are safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::app {

inline constexpr const char* kDataLockFile = "gateway.lock";
inline constexpr const char* kPidFile = "gateway.pid";

class DataDirectoryLock {
 public:
  // Takes the lock of `data_dir`, trying again for up to `wait` while another process holds it
  // (a controller holds it only briefly). nullopt when it is still held; std::system_error when the
  // lock file cannot be opened at all.
  static std::optional<DataDirectoryLock> acquire(const std::filesystem::path& data_dir,
                                                  std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // True when some other holder has the lock right now (a running gateway, or a controller at work).
  static bool held_elsewhere(const std::filesystem::path& data_dir);

  DataDirectoryLock(DataDirectoryLock&& other) noexcept;
  DataDirectoryLock& operator=(DataDirectoryLock&& other) noexcept;
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;
  ~DataDirectoryLock();

 private:
  explicit DataDirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The process id in `gateway.pid`, or empty when there is none.
std::string recorded_gateway_pid(const std::filesystem::path& data_dir);

// Start-up's tidy-up, run with the lock held: the gateway's own files (regular files directly in
// the directory) lose any group or other access, temporary files of interrupted atomic writes
// (`<name>.<hex>.tmp`) and exchange directories of gateways that are gone (`.pairing-*`) are
// removed. Symbolic links are never followed. Returns the warnings to show: the directory itself
// open to other users.
std::vector<std::string> tidy_data_directory(const std::filesystem::path& data_dir);

}  // namespace pelorin::app
