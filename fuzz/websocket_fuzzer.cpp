// Bytes from a WebSocket peer, in either role. The first byte picks the role, the limits and the
// piece sizes; the rest is the peer's traffic: an HTTP head (client's upgrade request or server's
// answer) and then frames. Whatever the codec hands on must respect its limits: messages within
// `max_message`, text valid UTF-8, close codes in range, and every reply a well-formed frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/byte_stream.hpp"
#include "core/utf8.hpp"
#include "core/websocket.hpp"
#include "core/websocket_handshake.hpp"

namespace {

namespace ws = pelorin::websocket;

class PieceStream final : public pelorin::ByteStream {
 public:
  PieceStream(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  std::size_t recv(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, data_.size()});
    std::memcpy(buffer, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  void sendall(std::string_view bytes) override { sent.append(bytes); }
  void shutdown() override {}
  void close() override {}
  std::string sent;

 private:
  std::string_view data_;
  std::size_t piece_;
};

// Every frame we wrote must parse back as the peer would read it.
void check_replies(const std::string& sent, ws::Role our_role) {
  PieceStream replies(sent, sent.size() + 1);
  const ws::Role peer = our_role == ws::Role::server ? ws::Role::client : ws::Role::server;
  try {
    while (true) ws::read_frame(replies, peer, 1 << 20);
  } catch (const ws::StreamEnded&) {
    return;
  } catch (const ws::ProtocolError&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const ws::Role role = (control & 1) ? ws::Role::client : ws::Role::server;
  ws::Limits limits;
  limits.max_frame = 64 + (control >> 4) * 64;
  limits.max_message = limits.max_frame * 2;
  limits.allow_fragments = (control & 2) == 0;
  limits.allow_binary = (control & 4) == 0;
  PieceStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + (control >> 3 & 1) * 6);

  if (control & 8) {
    try {
      const ws::HttpHead head = ws::read_http_head(stream, 4096);
      if (role == ws::Role::server) {
        const ws::UpgradeRequest request = ws::check_upgrade_request(head);
        if (request.key.size() != 24) std::abort();
      } else {
        ws::ClientRequest request;
        request.key = "dGhlIHNhbXBsZSBub25jZQ==";
        request.protocols = {"chat"};
        ws::check_server_response(head, request);
      }
    } catch (const ws::HandshakeError&) {
      return 0;
    }
  }

  ws::Connection connection(stream, role, limits);
  try {
    for (int i = 0; i < 256; ++i) {
      const ws::Message message = connection.receive();
      if (message.data.size() > limits.max_message) std::abort();
      if (message.type == ws::Opcode::text && !pelorin::is_valid_utf8(message.data)) std::abort();
      if (message.type == ws::Opcode::binary && !limits.allow_binary) std::abort();
      if (message.type == ws::Opcode::close) {
        if (message.code != ws::close_code::no_status && (message.code < 1000 || message.code > 4999)) std::abort();
        break;
      }
    }
  } catch (const ws::ProtocolError& error) {
    if (error.code < 1000 || error.code > 1011) std::abort();
  } catch (const ws::StreamEnded&) {
  }
  check_replies(stream.sent, role);
  return 0;
}
