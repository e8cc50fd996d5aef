// The Unix-domain transport to the desktop App (macOS and Linux). The peer must run as the same
// user as the gateway: a socket served by another user's process is refused before any byte is
// exchanged, so no local process of someone else can pose as the desktop.
//
// Thread-safe as ByteStream says. The descriptor is released only when the stream is destroyed;
// `close` shuts it down, so a read blocked on another thread can never land on a reused descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include <sys/types.h>

#include "core/byte_stream.hpp"

namespace pelorin::posix {

class UnixSocketStream final : public ByteStream {
 public:
  // Connects within `timeout`, checks that the peer runs as `peer_uid`, then switches the socket
  // to fully blocking. Throws std::system_error (EACCES for a peer of another user, logged).
  static std::unique_ptr<UnixSocketStream> connect(const std::filesystem::path& path,
                                                   std::chrono::milliseconds timeout, uid_t peer_uid);
  ~UnixSocketStream() override;
  UnixSocketStream(const UnixSocketStream&) = delete;
  UnixSocketStream& operator=(const UnixSocketStream&) = delete;

  std::size_t recv(char* buffer, std::size_t size) override;
  void sendall(std::string_view bytes) override;
  void shutdown() override;
  void close() override;

 private:
  explicit UnixSocketStream(int fd) : fd_(fd) {}
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace pelorin::posix
