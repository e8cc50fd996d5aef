// One accepted connection's socket: a buffered reader (reads of up to 16 KiB), whole-response
// writes, per-operation time-outs, an optional deadline for a run of reads (a whole request head),
// and the closing rule that keeps a client that is still sending from receiving a reset
// (half-close, then drain). Used by one connection thread only; the descriptor itself is owned by
// the caller (see ConnectionRegistry).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelorin::api {

// A socket operation failed. The answer to such failures is to write nothing and close.
class ConnectionError : public std::runtime_error {
 public:
  enum class Kind { timeout, reset, other };
  ConnectionError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class SocketStream {
 public:
  static constexpr std::size_t kReadChunk = 16384;

  explicit SocketStream(int fd) : fd_(fd) {}
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  int fd() const { return fd_; }

  // Sets TCP_NODELAY and the read/write time-out of every socket operation.
  void configure(std::chrono::milliseconds timeout);

  // Bytes received but not consumed yet.
  std::string_view buffered() const { return std::string_view(data_.get() + begin_, end_ - begin_); }
  void consume(std::size_t n) { begin_ += n; }
  // Reads once more (up to kReadChunk bytes) into the buffer; false at the end of the stream.
  // Throws ConnectionError, a time-out also when the deadline has passed.
  bool fill();
  // Sets or clears the time by which fill() must have received what the caller waits for.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  // Gives back buffer memory beyond a small size, keeping the unconsumed bytes.
  void shrink();
  // Reads exactly `n` body bytes (buffered ones first). Throws ConnectionError, also when the
  // stream ends early.
  std::string read_exact(std::size_t n);

  // Writes all of `a` then `b` (one system call when the socket takes it). Throws ConnectionError.
  void write(std::string_view a, std::string_view b = {});

  // Half-closes the sending side, reads and discards what the client still sends (at most
  // 64 KiB, at most 0.2 s, reads of at most 8 KiB), ignoring errors. Does not close the descriptor.
  void drain_after_shutdown();

 private:
  int fd_;
  // Received bytes live in [begin_, end_) of data_ (capacity cap_); grown only for heads that
  // span many reads.
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace pelorin::api
