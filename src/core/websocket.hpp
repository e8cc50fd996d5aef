// The WebSocket protocol (RFC 6455) over any ByteStream, in either role: frames, masking,
// fragmented messages, ping/pong, and the close handshake. The terminal server and every client
// (app-server proxy pipes, Unix sockets, TLS) share it. The HTTP Upgrade that comes before the
// first frame is in websocket_handshake.hpp.
//
// A Connection is used by one reading thread and any number of sending threads: sends hold the
// send lock for a whole frame, so frames never interleave; the automatic pong and close replies
// of `receive` take the same lock. The stream must outlive the Connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/byte_stream.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin::websocket {

enum class Role { client, server };

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close status codes that this side sends.
namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t unsupported_data = 1003;
inline constexpr std::uint16_t no_status = 1005;  // never on the wire: a close frame without a code
inline constexpr std::uint16_t invalid_data = 1007;
inline constexpr std::uint16_t policy = 1008;
inline constexpr std::uint16_t too_big = 1009;
inline constexpr std::uint16_t internal_error = 1011;
}  // namespace close_code

inline constexpr std::size_t kMaxControlPayload = 125;

struct Limits {
  std::size_t max_frame = 32768;          // largest incoming frame payload
  std::size_t max_message = 32768;        // largest incoming message, fragments joined
  std::size_t max_outgoing = 1048576;     // largest payload `send` accepts
  bool allow_fragments = true;            // false: a message must come in one frame
  bool allow_binary = true;               // false: a binary message is refused (1003)
  bool close_on_error = true;             // send a close frame with the code before failing
};

// The peer broke the protocol or a limit; `code` is the close status that says why.
struct ProtocolError : std::runtime_error {
  ProtocolError(std::uint16_t code, const std::string& what) : std::runtime_error(what), code(code) {}
  std::uint16_t code;
};

// The stream ended before a close frame (or in the middle of a frame).
struct StreamEnded : std::runtime_error {
  StreamEnded() : std::runtime_error("WebSocket stream ended") {}
};

struct Frame {
  bool fin = true;
  Opcode opcode = Opcode::text;
  std::string payload;  // unmasked
};

// One frame as it goes on the wire. `mask` present: the payload is masked with it (client role).
std::string encode_frame(Opcode opcode, bool fin, std::string_view payload,
                         const std::array<std::uint8_t, 4>* mask = nullptr);

// Reads exactly one frame and checks it for `role` (the role of the reading side): reserved bits
// clear, a known opcode, masked exactly when the reader is the server, control frames final and
// at most 125 bytes, lengths in their shortest form, the payload within `max_frame`. Never reads
// past the frame. ProtocolError, StreamEnded, or the stream's std::system_error.
Frame read_frame(ByteStream& stream, Role role, std::size_t max_frame);

// A message as `receive` hands it on: text (valid UTF-8), binary, or the peer's close.
struct Message {
  Opcode type = Opcode::text;  // text, binary or close
  std::string data;            // the payload; for close the reason
  std::uint16_t code = 0;      // close only: the peer's status, or 1005 when it sent none
};

class Connection {
 public:
  Connection(ByteStream& stream, Role role, Limits limits = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next data message, or the peer's close (answered with a close frame unless this side
  // closed first). Pings are answered with a pong of the same payload and pongs are dropped,
  // also between the fragments of a message. After a close or a failure, further calls throw
  // StreamEnded. ProtocolError (after a close frame with its code, when `close_on_error`),
  // StreamEnded, or the stream's std::system_error.
  Message receive();

  // Whole messages in one final frame. std::length_error beyond `max_outgoing`;
  // std::invalid_argument for text that is not UTF-8; std::logic_error after this side sent its
  // close; the stream's std::system_error.
  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  // Control frames: std::invalid_argument for a payload over 125 bytes.
  void send_ping(std::string_view payload = {});
  void send_pong(std::string_view payload = {});
  // Starts (or answers) the close handshake; a second call does nothing. `reason` at most 123 bytes.
  void send_close(std::uint16_t code = close_code::normal, std::string_view reason = {});
  // One frame as given, for callers that fragment themselves (the continuation rules are theirs).
  void send_frame(Opcode opcode, bool fin, std::string_view payload);

  Role role() const { return role_; }
  const Limits& limits() const { return limits_; }
  bool close_sent() const;

 private:
  void write_frame(Opcode opcode, bool fin, std::string_view payload);
  [[noreturn]] void fail(const ProtocolError& error);
  Message handle_close(const std::string& payload);

  ByteStream& stream_;
  const Role role_;
  const Limits limits_;
  mutable Mutex send_mutex_;
  bool close_sent_ GUARDED_BY(send_mutex_) = false;
  bool finished_ = false;    // reading thread only
};

}  // namespace pelorin::websocket
