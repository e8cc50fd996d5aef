/*
 * Reads and writes WebSocket frames over a ByteStream and joins them into messages. receive pulls
 * frames through read_frame, answers pings and closes itself, and returns a whole message or the
 * peer's close. Sending goes through write_frame or send_close, which both hold send_mutex_, so a
 * reply from receive cannot land inside another thread's frame. close_sent_ ends sending and
 * finished_ ends receiving; finished_ has no lock, so only one thread at a time may call receive.
 */
#include "core/websocket.hpp"

#include <cstring>

#include "core/random.hpp"
#include "core/utf8.hpp"

namespace pelorin::websocket {
namespace {

// recv may return fewer bytes than asked, so this loops until `size` are in. A zero return means
// the stream ended, even partway through a frame. Size 0 reads nothing, which empty payloads rely
// on.
void read_exact(ByteStream& stream, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = stream.recv(buffer + done, size - done);
    if (n == 0) throw StreamEnded();
    done += n;
  }
}

// 0 to 2 are continuation, text and binary; 8 to 10 are close, ping and pong.
bool known_opcode(std::uint8_t opcode) {
  return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}

bool is_control(Opcode opcode) { return static_cast<std::uint8_t>(opcode) >= 8; }

// Status codes a peer may put in its close frame (1004-1006 and 1015 are reserved for reports,
// never sent).
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::array<std::uint8_t, 4> random_mask() {
  const std::string bytes = random_bytes(4);
  std::array<std::uint8_t, 4> mask{};
  std::memcpy(mask.data(), bytes.data(), 4);
  return mask;
}

}  // namespace

std::string encode_frame(Opcode opcode, bool fin, std::string_view payload, const std::array<std::uint8_t, 4>* mask) {
  std::string out;
  // 14 is the largest header: 2 bytes, an 8-byte length and a 4-byte mask.
  out.reserve(payload.size() + 14);
  out += static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0;
  const std::uint64_t size = payload.size();
  // Uses the shortest length form, as read_frame demands of the peer. 125 fits the second byte;
  // 300 is written as 126, 0x01, 0x2C; 65536 takes 127 and eight bytes.
  if (size < 126) {
    out += static_cast<char>(mask_bit | size);
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  if (mask == nullptr) {
    out.append(payload);
    return out;
  }
  for (const std::uint8_t byte : *mask) out += static_cast<char>(byte);
  const std::size_t start = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ (*mask)[i % 4]);
  return out;
}

// A bad header is refused before the payload is read. Errors are only thrown here; receive passes
// them to fail, which may tell the peer.
Frame read_frame(ByteStream& stream, Role role, std::size_t max_frame) {
  unsigned char head[2];
  read_exact(stream, reinterpret_cast<char*>(head), 2);
  const bool fin = (head[0] & 0x80) != 0;
  const std::uint8_t opcode = head[0] & 0x0F;
  if ((head[0] & 0x70) != 0) throw ProtocolError(close_code::protocol_error, "reserved bits set");
  if (!known_opcode(opcode)) throw ProtocolError(close_code::protocol_error, "unknown opcode");
  const bool masked = (head[1] & 0x80) != 0;
  if (role == Role::server && !masked) throw ProtocolError(close_code::protocol_error, "unmasked client frame");
  if (role == Role::client && masked) throw ProtocolError(close_code::protocol_error, "masked server frame");
  const std::uint8_t short_length = head[1] & 0x7F;
  const Opcode op = static_cast<Opcode>(opcode);
  if (is_control(op)) {
    if (!fin) throw ProtocolError(close_code::protocol_error, "fragmented control frame");
    // The markers 126 and 127 fail here too, so a control frame never reaches the extended
    // lengths.
    if (short_length > kMaxControlPayload) throw ProtocolError(close_code::protocol_error, "control frame too long");
  }
  std::uint64_t length = short_length;
  if (short_length == 126) {
    unsigned char extended[2];
    read_exact(stream, reinterpret_cast<char*>(extended), 2);
    // Big-endian: 0x01 0x2C gives 1 * 256 + 44 = 300.
    length = std::uint64_t{extended[0]} << 8 | extended[1];
    if (length < 126) throw ProtocolError(close_code::protocol_error, "non-minimal frame length");
  } else if (short_length == 127) {
    unsigned char extended[8];
    read_exact(stream, reinterpret_cast<char*>(extended), 8);
    length = 0;
    for (const unsigned char byte : extended) length = length << 8 | byte;
    if (length >> 63 != 0) throw ProtocolError(close_code::protocol_error, "frame length out of range");
    if (length <= 0xFFFF) throw ProtocolError(close_code::protocol_error, "non-minimal frame length");
  }
  // Tested before the resize, so memory is taken only for lengths within the limit.
  if (length > max_frame) throw ProtocolError(close_code::too_big, "frame too large");
  unsigned char mask[4] = {0, 0, 0, 0};
  if (masked) read_exact(stream, reinterpret_cast<char*>(mask), 4);
  Frame frame;
  frame.fin = fin;
  frame.opcode = op;
  frame.payload.resize(static_cast<std::size_t>(length));
  read_exact(stream, frame.payload.data(), frame.payload.size());
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
  }
  return frame;
}

Connection::Connection(ByteStream& stream, Role role, Limits limits)
    : stream_(stream), role_(role), limits_(limits) {}

bool Connection::close_sent() const {
  MutexLock lock(send_mutex_);
  return close_sent_;
}

void Connection::write_frame(Opcode opcode, bool fin, std::string_view payload) {
  // The lock spans the test, the flag and the write, so no frame can follow a close and frames do
  // not interleave.
  MutexLock lock(send_mutex_);
  if (close_sent_) throw std::logic_error("WebSocket close already sent");
  // Set before writing: if sendall throws, the close still counts as sent and is not tried again.
  if (opcode == Opcode::close) close_sent_ = true;
  if (role_ == Role::client) {
    const auto mask = random_mask();
    stream_.sendall(encode_frame(opcode, fin, payload, &mask));
  } else {
    stream_.sendall(encode_frame(opcode, fin, payload));
  }
}

void Connection::send_frame(Opcode opcode, bool fin, std::string_view payload) {
  if (is_control(opcode) && (payload.size() > kMaxControlPayload || !fin)) {
    throw std::invalid_argument("control frames are final and at most 125 bytes");
  }
  if (payload.size() > limits_.max_outgoing) throw std::length_error("WebSocket message too large");
  write_frame(opcode, fin, payload);
}

void Connection::send_text(std::string_view text) {
  if (!is_valid_utf8(text)) throw std::invalid_argument("WebSocket text must be UTF-8");
  send_frame(Opcode::text, true, text);
}

void Connection::send_binary(std::string_view bytes) { send_frame(Opcode::binary, true, bytes); }

void Connection::send_ping(std::string_view payload) { send_frame(Opcode::ping, true, payload); }

void Connection::send_pong(std::string_view payload) { send_frame(Opcode::pong, true, payload); }

void Connection::send_close(std::uint16_t code, std::string_view reason) {
  // The status code takes two of the 125 payload bytes, leaving 123 for the reason.
  if (reason.size() > kMaxControlPayload - 2) throw std::invalid_argument("close reason too long");
  std::string payload;
  // no_status stands for a close frame without payload, and `reason` is then dropped. Otherwise
  // the code goes first, high byte leading: 1000 is 0x03 0xE8.
  if (code != close_code::no_status) {
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload.append(reason);
  }
  MutexLock lock(send_mutex_);
  // A repeated close is ignored, where write_frame would throw, so fail and handle_close need not
  // ask who closed first.
  if (close_sent_) return;
  close_sent_ = true;
  if (role_ == Role::client) {
    const auto mask = random_mask();
    stream_.sendall(encode_frame(Opcode::close, true, payload, &mask));
  } else {
    stream_.sendall(encode_frame(Opcode::close, true, payload));
  }
}

// Ends receiving for good and always throws, so callers need no return after it.
void Connection::fail(const ProtocolError& error) {
  finished_ = true;
  if (limits_.close_on_error) {
    try {
      send_close(error.code);
    } catch (const std::exception&) {
      // The peer may be gone already; the failure below is what matters.
    }
  }
  throw error;
}

Message Connection::handle_close(const std::string& payload) {
  Message message;
  message.type = Opcode::close;
  message.code = close_code::no_status;
  // A status takes two bytes, so a close payload is either empty or at least two long.
  if (payload.size() == 1) fail(ProtocolError(close_code::protocol_error, "close frame with a one-byte payload"));
  if (payload.size() >= 2) {
    message.code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                              static_cast<unsigned char>(payload[1]));
    if (!valid_close_code(message.code)) fail(ProtocolError(close_code::protocol_error, "invalid close code"));
    message.data = payload.substr(2);
    if (!is_valid_utf8(message.data)) fail(ProtocolError(close_code::invalid_data, "close reason is not UTF-8"));
  }
  // Set before the echo, so receiving is over even if sending fails.
  finished_ = true;
  // Echo the peer's status, as the handshake asks; nothing is sent when this side closed first.
  try {
    send_close(message.code);
  } catch (const std::system_error&) {
    // The peer may have closed its reading side already.
  }
  return message;
}

Message Connection::receive() {
  if (finished_) throw StreamEnded();
  // Kept across turns of the loop, because control frames may arrive between the fragments of a
  // message.
  bool in_message = false;
  Message message;
  for (;;) {
    Frame frame;
    try {
      frame = read_frame(stream_, role_, limits_.max_frame);
    } catch (const ProtocolError& error) {
      fail(error);
    } catch (...) {
      // The read may have stopped inside a frame, so the next frame's start is unknown and
      // receiving cannot go on.
      finished_ = true;
      throw;
    }
    switch (frame.opcode) {
      case Opcode::ping:
        try {
          send_pong(frame.payload);
        } catch (const std::logic_error&) {
          // Closing: a pong is no longer due.
        }
        continue;
      case Opcode::pong:
        continue;
      case Opcode::close:
        return handle_close(frame.payload);
      case Opcode::text:
      case Opcode::binary:
        if (in_message) fail(ProtocolError(close_code::protocol_error, "new message inside a fragmented one"));
        if (frame.opcode == Opcode::binary && !limits_.allow_binary) {
          fail(ProtocolError(close_code::unsupported_data, "binary messages are not accepted"));
        }
        if (!frame.fin && !limits_.allow_fragments) {
          fail(ProtocolError(close_code::protocol_error, "fragmented messages are not accepted"));
        }
        in_message = true;
        message.type = frame.opcode;
        break;
      case Opcode::continuation:
        if (!in_message) fail(ProtocolError(close_code::protocol_error, "continuation without a message"));
        break;
    }
    // Subtracting avoids an overflowing sum, and cannot wrap because this same test keeps
    // message.data within max_message. With a limit of 100 and 60 bytes held, 40 more pass and 41
    // fail.
    if (frame.payload.size() > limits_.max_message - message.data.size()) {
      fail(ProtocolError(close_code::too_big, "message too large"));
    }
    message.data += frame.payload;
    if (!frame.fin) continue;
    // Checked on the joined text, because a fragment boundary may split a multi-byte character.
    if (message.type == Opcode::text && !is_valid_utf8(message.data)) {
      fail(ProtocolError(close_code::invalid_data, "text message is not UTF-8"));
    }
    return message;
  }
}

}  // namespace pelorin::websocket
