/*
 * Opens a byte stream to a Unix socket and moves bytes over it. The connect step uses a
 * non-blocking descriptor so that its waits and retries share one deadline, then asks the kernel
 * for the peer's user id, and only after that makes the socket blocking for recv and sendall.
 * Closing ends traffic in both directions but leaves the descriptor number allocated until the
 * destructor runs.
 */
#include "platforms/posix/unix_socket_stream.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/log.hpp"

namespace pelorin::posix {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The user id of the process that listens on the other end.
uid_t peer_uid_of(int fd) {
#ifdef __linux__
  // The kernel recorded these credentials when the peer began to listen; the peer does not send
  // them itself.
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    fail(errno, "cannot read the desktop IPC peer");
  }
  return credentials.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) fail(errno, "cannot read the desktop IPC peer");
  return uid;
#endif
}

}  // namespace

std::unique_ptr<UnixSocketStream> UnixSocketStream::connect(const std::filesystem::path& path,
                                                            std::chrono::milliseconds timeout,
                                                            uid_t peer_uid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit too: with the 108-byte sun_path of Linux, 107 bytes is the
  // longest path that passes, and the copy below then fills all 108.
  if (text.size() >= sizeof address.sun_path) fail(ENAMETOOLONG, "desktop IPC path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail(errno, "cannot create the desktop IPC socket");
  // From here the stream owns the descriptor, so each later fail closes it through the destructor.
  std::unique_ptr<UnixSocketStream> stream(new UnixSocketStream(fd));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Computed anew at each use and never below 0, because poll takes a negative timeout as no
  // limit.
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  };
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, left_ms());
      if (ready == 0) fail(ETIMEDOUT, "desktop IPC connect timed out");
      if (ready < 0) fail(errno, "desktop IPC connect failed");
      // POLLOUT only says that the attempt has ended; SO_ERROR says how.
      int result = 0;
      socklen_t size = sizeof result;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size);
      if (result != 0) fail(result, "desktop IPC connect failed");
      break;
    }
    // A full backlog answers EAGAIN on Unix sockets: the App is there but busy.
    if (error == EAGAIN && left_ms() > 0) {
      // Sleeps 10 ms, or less near the deadline: with 4 ms left it sleeps at most 4. Once no time
      // is left, EAGAIN itself is thrown.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, left_ms())));
      continue;
    }
    fail(error, "desktop IPC connect failed");
  }

  const uid_t uid = peer_uid_of(fd);
  if (uid != peer_uid) {
    log_warning("Codex desktop IPC peer refused: path=" + text + " uid=" + std::to_string(uid) +
                " expected=" + std::to_string(peer_uid));
    fail(EACCES, "desktop IPC peer runs as another user");
  }
  // Clears only O_NONBLOCK and keeps the other flags. Left set, it would make recv and sendall
  // fail with EAGAIN instead of waiting.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fail(errno, "cannot configure the desktop IPC socket");
  }
  return stream;
}

UnixSocketStream::~UnixSocketStream() { ::close(fd_); }

// Returns 0 when the peer has finished sending or when a shutdown wakes a blocked read. A call
// that starts after close throws EBADF instead.
std::size_t UnixSocketStream::recv(char* buffer, std::size_t size) {
  if (closed_) fail(EBADF, "desktop IPC stream is closed");
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail(errno, "desktop IPC read failed");
  }
}

void UnixSocketStream::sendall(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed_) fail(EPIPE, "desktop IPC stream is closed");
    // The kernel may take only part of the bytes, so the loop offers the rest again. MSG_NOSIGNAL
    // makes a vanished peer an EPIPE error rather than a SIGPIPE, which by default ends the
    // process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      fail(errno, "desktop IPC write failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void UnixSocketStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void UnixSocketStream::close() {
  // Set before the shutdown, so a reader woken by it that calls recv again meets the flag.
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace pelorin::posix

namespace pelorin {

std::unique_ptr<ByteStream> connect_stream(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  return posix::UnixSocketStream::connect(path, timeout, ::geteuid());
}

}  // namespace pelorin
