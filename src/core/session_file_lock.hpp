// Exclusive lock shared with the desktop controller process over a file both of them write.
// It is an advisory whole-file lock on the sibling "<file>.lock", plus an in-process mutex for
// the same path (POSIX record locks do not exclude threads of one process). Blocks until held;
// released by the destructor. Not copyable, not re-entrant (a thread that holds it must not take
// it again). The lock file is created with mode 0600; a missing directory throws
// std::system_error.
#pragma once

#include <filesystem>
#include <memory>

namespace pelorin {

class SessionFileLock {
 public:
  explicit SessionFileLock(const std::filesystem::path& protected_file);
  ~SessionFileLock();
  SessionFileLock(const SessionFileLock&) = delete;
  SessionFileLock& operator=(const SessionFileLock&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelorin
