// Frames of the desktop IPC: a 4-byte unsigned little-endian length, then that many bytes of UTF-8
// JSON holding one object. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json_fwd.hpp"

namespace pelorin {
class ByteStream;
}  // namespace pelorin

namespace pelorin::codex {

inline constexpr std::size_t MAX_FRAME = 268435456;   // largest incoming body (a snapshot can be large)
inline constexpr std::size_t MAX_REQUEST = 67108864;  // largest outgoing body
inline constexpr std::size_t READ_CHUNK = 1048576;    // largest single read from the transport

// An incoming length of 0 or above MAX_FRAME.
struct FrameLengthError : std::runtime_error {
  explicit FrameLengthError(std::uint64_t length);
  std::uint64_t length;
};

// The body as sent: compact JSON (separators without spaces), non-ASCII unescaped.
std::string frame_body(const Json& message);
// Header and body of `body`; IPCError "消息过大" when the body exceeds MAX_REQUEST.
std::string frame_bytes(const std::string& body);

// Reads one whole frame body in pieces of at most READ_CHUNK; nothing is parsed here. Returns
// nullopt at end of stream; throws FrameLengthError for a refused length and std::system_error
// from the transport.
std::optional<std::string> read_frame(ByteStream& stream);

}  // namespace pelorin::codex
