// The HTTP Upgrade that opens a WebSocket, for both roles: the client's request and the check of
// the server's answer (status 101 and Sec-WebSocket-Accept), the server's check of an upgrade
// request and its 101 answer, and the subprotocol choice. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_stream.hpp"

namespace pelorin::websocket {

inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct HandshakeError : std::runtime_error {
  enum class Kind {
    closed,     // the stream ended before the head was complete
    too_large,  // the head passed its limit
    rejected,   // the server answered with another status than 101
    invalid,    // a malformed head, a missing or wrong header, a wrong accept value
  };
  HandshakeError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  Kind kind;
};

// A request or status line and its header fields, in order (names as sent).
struct HttpHead {
  std::string start_line;
  std::vector<std::pair<std::string, std::string>> headers;

  // Every value of `name` (compared case-insensitively), in order.
  std::vector<std::string> values(std::string_view name) const;
  // The value of `name` when it occurs exactly once.
  std::optional<std::string> single(std::string_view name) const;
};

// Base64 of the SHA-1 of `client_key` followed by the fixed GUID.
std::string accept_key(std::string_view client_key);
// Base64 of 16 random bytes.
std::string new_client_key();

// Reads a head byte by byte up to and including the blank line, so that not one byte of the
// first frame is consumed. HandshakeError (closed, too_large, invalid) or the stream's errors.
HttpHead read_http_head(ByteStream& stream, std::size_t limit);
// Parses a head (lines ending in CR LF; the final blank line optional). HandshakeError invalid.
HttpHead parse_http_head(std::string_view text);

// --- client role

struct ClientRequest {
  std::string host = "localhost";
  std::string path = "/";
  std::string key;                               // new_client_key()
  std::vector<std::string> protocols;            // offered subprotocols, in order of preference
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

// `GET <path> HTTP/1.1` with Host, Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version
// 13 (and Sec-WebSocket-Protocol when protocols are offered), each line ending in CR LF.
std::string client_request_text(const ClientRequest& request);

struct ResponseRules {
  bool exact_status_line = false;        // "HTTP/1.1 101 Switching Protocols" word for word
  bool require_upgrade_headers = false;  // Upgrade: websocket and a Connection with "upgrade"
};

// Checks the server's answer to `request`: status 101 (else rejected), the accept value of the
// key, and a subprotocol that was offered (none when none was). Returns the chosen subprotocol.
std::optional<std::string> check_server_response(const HttpHead& head, const ClientRequest& request,
                                                 const ResponseRules& rules = {});

// --- server role

struct UpgradeRequest {
  std::string key;
  std::vector<std::string> protocols;  // every offered subprotocol, in order, trimmed
  std::size_t protocol_headers = 0;    // how many Sec-WebSocket-Protocol fields carried them
};

// Checks an upgrade request: a GET, Upgrade "websocket" and a Connection with the token
// "upgrade" (any case), Sec-WebSocket-Version "13", exactly one Sec-WebSocket-Key of 24
// characters of strict Base64 for 16 bytes, and no body (Content-Length, Transfer-Encoding).
UpgradeRequest check_upgrade_request(const HttpHead& head);

// The 101 answer for `key`, naming `protocol` when one was chosen.
std::string server_response_text(std::string_view key, const std::optional<std::string>& protocol = std::nullopt);

}  // namespace pelorin::websocket
