// The named-pipe transport to the desktop App on Windows. Only pipes in the local pipe namespace
// (\\.\pipe\...) are opened, and the pipe must be served by a process of the same user as the
// gateway: the server process's token is checked before any byte is exchanged, so no local process
// of someone else can pose as the desktop. We open the pipe at identification level only, so the
// server cannot act with our identity.
//
// Every read and write is an overlapped operation recorded while it runs; `close` cancels them
// and waits until the system has let go of their buffers before the handle is closed, so a read
// blocked on another thread returns and no buffer is released while still in use. Thread-safe as
// ByteStream says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/byte_stream.hpp"

namespace pelorin::windows {

struct PipeOptions {
  // How long opening may wait for a busy pipe.
  std::chrono::milliseconds timeout{5000};
  // How long one write may stay pending before the stream gives up on it.
  std::chrono::milliseconds write_timeout{5000};
  // The user (SID text, "S-1-5-...") whose process must serve the pipe; empty means the user
  // running this process.
  std::string expected_user;
};

// True when `path` names a pipe in the local pipe namespace (prefix compared without case).
bool is_local_pipe_name(const std::filesystem::path& path);

// The SID text of the user running this process.
std::string current_user_sid();

class NamedPipeStream final : public ByteStream {
 public:
  // Opens the pipe, retrying while it is busy until the timeout, then checks the server's user.
  // Throws std::system_error: invalid_argument for a name outside the pipe namespace (nothing is
  // opened), the Windows error of a failed open (system category; a missing pipe compares equal
  // to errc::no_such_file_or_directory), permission_denied for a server of another user (logged).
  static std::unique_ptr<NamedPipeStream> connect(const std::filesystem::path& path, const PipeOptions& options);
  ~NamedPipeStream() override;
  NamedPipeStream(const NamedPipeStream&) = delete;
  NamedPipeStream& operator=(const NamedPipeStream&) = delete;

  // What one read delivered; 0 at end of stream (the server closed its end) or after close.
  std::size_t recv(char* buffer, std::size_t size) override;
  // Writes until everything is written; a write pending longer than the write timeout fails.
  void sendall(std::string_view bytes) override;
  // The same as close: a pipe has no half-close.
  void shutdown() override;
  void close() override;

 private:
  NamedPipeStream(void* handle, std::chrono::milliseconds write_timeout)
      : handle_(handle), write_timeout_(write_timeout) {}
  // One overlapped read or write; returns the bytes moved. `aborted` is set when close cancelled it.
  std::size_t transfer(char* data, std::size_t size, bool write, bool& aborted);

  void* const handle_;
  const std::chrono::milliseconds write_timeout_;
  std::mutex mutex_;
  std::condition_variable settled_;
  bool closed_ = false;         // guarded by mutex_
  std::set<void*> in_flight_;   // OVERLAPPED records of running operations; guarded by mutex_
};

}  // namespace pelorin::windows
