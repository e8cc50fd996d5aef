// A local byte stream to a desktop app (Unix-domain socket, or a named pipe on Windows). It moves
// raw bytes only; framing belongs to the client that speaks over it. One thread may read while
// another writes; `shutdown` and `close` may be called from any thread and wake a blocked read.
// `connect_stream` is defined by the platform library the build links (platforms/posix, or
// platforms/windows for the named pipe).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace pelorin {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `size` bytes into `buffer`; 0 means end of stream. Throws std::system_error.
  virtual std::size_t recv(char* buffer, std::size_t size) = 0;
  // All of `bytes`, or std::system_error.
  virtual void sendall(std::string_view bytes) = 0;
  // Ends both directions; a blocked recv returns. Errors are ignored.
  virtual void shutdown() = 0;
  // Idempotent. After it every operation fails.
  virtual void close() = 0;
};

// Opens the platform's transport to the desktop endpoint within `timeout`. Throws
// std::system_error carrying the operating-system error.
std::unique_ptr<ByteStream> connect_stream(const std::filesystem::path& path,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace pelorin
