/*
 * Moves bytes between one connected socket and its callers through POSIX calls, turning failures
 * into ConnectionError. Input gathers in a growable buffer: fill() appends at end_, the caller
 * looks through buffered() and moves begin_ with consume(), and read_exact() takes what is left
 * there before going to the socket itself. A deadline set on the stream bounds fill() alone; the
 * other blocking calls rely on the time-outs from configure(). Interrupted calls are retried
 * throughout.
 */
#include "api/socket_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace pelorin::api {

namespace {

// Sorts errno into the kinds a caller can tell apart. EAGAIN counts as a time-out because a
// blocking socket with SO_RCVTIMEO or SO_SNDTIMEO reports an expired wait that way.
[[noreturn]] void throw_errno(int err, const char* what) {
  using Kind = ConnectionError::Kind;
  Kind kind = Kind::other;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) kind = Kind::timeout;
  if (err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ENOTCONN) kind = Kind::reset;
  throw ConnectionError(kind, std::string(what) + ": " + std::strerror(err));
}

}  // namespace

void SocketStream::configure(std::chrono::milliseconds timeout) {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{};
  // timeval wants whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SocketStream::fill() {
  // Move unconsumed bytes to the front, and grow only when a read chunk would not fit.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && cap_ - end_ < kReadChunk) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ - end_ < kReadChunk) {
    // Doubling keeps repeated growth cheap, and the second term guarantees room for a chunk when
    // doubling is not enough. From an empty buffer max(0, 16384) gives 16384; with 100 bytes held
    // at the front of that, max(32768, 16484) gives 32768.
    std::size_t next = std::max(cap_ * 2, end_ + kReadChunk);
    auto bigger = std::make_unique_for_overwrite<char[]>(next);
    if (end_ > 0) std::memcpy(bigger.get(), data_.get(), end_);
    data_ = std::move(bigger);
    cap_ = next;
  }
  for (;;) {
    if (deadline_) {
      // Rounded up, so a remaining 0.4 ms still waits 1 ms instead of counting as passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw ConnectionError(ConnectionError::Kind::timeout, "recv: deadline passed");
      pollfd p{fd_, POLLIN, 0};
      // Capped at a minute so the count fits poll's int; a longer deadline just takes more rounds
      // of the loop.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw_errno(errno, "poll");
      if (ready == 0) continue;  // the deadline is checked again above
    }
    ssize_t n = ::recv(fd_, data_.get() + end_, kReadChunk, 0);
    if (n >= 0) {
      end_ += static_cast<std::size_t>(n);
      return n > 0;
    }
    if (errno == EINTR) continue;
    throw_errno(errno, "recv");
  }
}

void SocketStream::shrink() {
  // Two chunks are kept. If more than that is unconsumed the buffer stays as it is, since the
  // bytes would not fit.
  constexpr std::size_t kKept = 2 * kReadChunk;
  const std::size_t held = end_ - begin_;
  if (cap_ <= kKept || held > kKept) return;
  auto smaller = std::make_unique_for_overwrite<char[]>(kKept);
  if (held > 0) std::memcpy(smaller.get(), data_.get() + begin_, held);
  data_ = std::move(smaller);
  cap_ = kKept;
  begin_ = 0;
  end_ = held;
}

std::string SocketStream::read_exact(std::size_t n) {
  std::string out;
  std::string_view have = buffered();
  std::size_t take = std::min(n, have.size());
  out.reserve(n);
  out.append(have.substr(0, take));
  consume(take);
  while (out.size() < n) {
    std::size_t want = n - out.size();
    std::size_t old = out.size();
    out.resize(old + want);
    ssize_t got = ::recv(fd_, out.data() + old, want, 0);
    if (got < 0) {
      if (errno == EINTR) {
        // Drops the bytes resize() added but recv did not fill; otherwise the loop condition would
        // count them as received.
        out.resize(old);
        continue;
      }
      throw_errno(errno, "recv");
    }
    out.resize(old + static_cast<std::size_t>(got));
    if (got == 0) throw ConnectionError(ConnectionError::Kind::reset, "recv: stream ended inside the body");
  }
  return out;
}

void SocketStream::write(std::string_view a, std::string_view b) {
  iovec iov[2];
  // A short send continues where it stopped. With 100 bytes in a and 50 in b, a send of 120
  // empties a and leaves the last 30 of b for the next round.
  while (!a.empty() || !b.empty()) {
    int count = 0;
    if (!a.empty()) iov[count++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) iov[count++] = {const_cast<char*>(b.data()), b.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE here instead of raising SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "send");
    }
    auto sent = static_cast<std::size_t>(n);
    std::size_t from_a = std::min(sent, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(sent - from_a);
  }
}

void SocketStream::drain_after_shutdown() {
  ::shutdown(fd_, SHUT_WR);
  constexpr std::size_t kLimit = 65536;
  constexpr auto kBudget = std::chrono::milliseconds(200);
  char sink[8192];
  std::size_t drained = 0;
  auto deadline = std::chrono::steady_clock::now() + kBudget;
  while (drained < kLimit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // MSG_DONTWAIT keeps a false readiness report from blocking past the budget; the loop then
    // returns to poll.
    ssize_t n = ::recv(fd_, sink, std::min(sizeof sink, kLimit - drained), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace pelorin::api
