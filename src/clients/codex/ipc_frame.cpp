/*
 * Turns JSON messages into length-prefixed frames and reads such frames back. Sending takes two
 * steps, the JSON text from frame_body and then the header put before it by frame_bytes.
 * read_frame goes the other way as far as the body text and leaves parsing to its caller. Nothing
 * is remembered between calls, so each read must start at a frame boundary.
 */
#include "clients/codex/ipc_frame.hpp"

#include "core/byte_stream.hpp"
#include "clients/codex/ipc_error.hpp"
#include "core/json.hpp"

namespace pelorin::codex {
namespace {

// Fills `size` bytes at `out`; false when the stream ended first.
bool read_exactly(ByteStream& stream, char* out, std::size_t size) {
  while (size > 0) {
    const std::size_t got = stream.recv(out, std::min(size, READ_CHUNK));
    if (got == 0) return false;
    out += got;
    size -= got;
  }
  return true;
}

}  // namespace

FrameLengthError::FrameLengthError(std::uint64_t length)
    : std::runtime_error("desktop IPC frame length refused"), length(length) {}

std::string frame_body(const Json& message) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string frame_bytes(const std::string& body) {
  // Checked before the cast, so the length fits the 32-bit header.
  if (body.size() > MAX_REQUEST) throw IPCError(ipc_text::kTooLarge);
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string bytes;
  bytes.reserve(4 + body.size());
  // Shifting makes the byte order independent of the host: 258 bytes give 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  bytes += body;
  return bytes;
}

std::optional<std::string> read_frame(ByteStream& stream) {
  unsigned char header[4];
  // An end inside the header looks the same to the caller as an end between frames.
  if (!read_exactly(stream, reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  const std::uint32_t length = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                               static_cast<std::uint32_t>(header[2]) << 16 |
                               static_cast<std::uint32_t>(header[3]) << 24;
  // The body is still unread here, so the stream is no longer at a frame boundary after this
  // throw.
  if (length == 0 || length > MAX_FRAME) throw FrameLengthError(length);
  std::string body;
  // Grow with what arrives rather than trusting the announced length with one allocation.
  std::size_t filled = 0;
  while (filled < length) {
    const std::size_t piece = std::min<std::size_t>(length - filled, READ_CHUNK);
    body.resize(filled + piece);
    if (!read_exactly(stream, body.data() + filled, piece)) return std::nullopt;
    filled += piece;
  }
  return body;
}

}  // namespace pelorin::codex
