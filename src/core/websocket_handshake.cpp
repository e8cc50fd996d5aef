/*
 * Builds and checks both sides of the WebSocket upgrade as plain text. A client sends
 * `client_request_text` with a fresh `new_client_key`, reads the answer with `read_http_head` and
 * passes it to `check_server_response` together with the same request, because the key and the
 * offered protocols are compared again there. A server passes the head it read to
 * `check_upgrade_request` and gives the resulting key to `server_response_text`. `accept_key` ties
 * the two roles together: one side sends its result, the other recomputes it. Problems found here
 * are thrown as HandshakeError.
 */
#include "core/websocket_handshake.hpp"

#include <algorithm>
#include <cctype>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"

namespace pelorin::websocket {
namespace {

using Kind = HandshakeError::Kind;

// The size test must come first, since `std::equal` reads as many characters of `b` as `a` has.
// The casts keep bytes above 127 from reaching `tolower` as negative values, which is undefined.
bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The comma-separated items of a list header, trimmed; empty items dropped.
std::vector<std::string> list_items(std::string_view value) {
  std::vector<std::string> items;
  for (;;) {
    // Without a comma `substr(0, npos)` takes the whole rest, so the last item is added before the
    // loop ends. "a, ,b" gives "a" and "b".
    const std::size_t comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

bool has_token(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& value : values) {
    for (const std::string& item : list_items(value)) {
      if (equals_ci(item, token)) return true;
    }
  }
  return false;
}

// 16 bytes fill 21 characters of 6 bits and 2 bits of a 22nd, then "==" pads the text to 24.
bool strict_base64_key(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (const char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  // The last data character carries 2 bits; the 4 unused ones must be zero for a canonical key.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The remainder is the low 4 bits of the character's index: "Q" (16) passes, "B" (1) does not.
  return kAlphabet.find(key[21]) % 16 == 0;
}

}  // namespace

std::vector<std::string> HttpHead::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [field, value] : headers) {
    if (equals_ci(field, name)) found.push_back(value);
  }
  return found;
}

std::optional<std::string> HttpHead::single(std::string_view name) const {
  std::vector<std::string> found = values(name);
  // A repeated field gives nullopt just like an absent one, so callers refuse duplicates without a
  // test of their own.
  if (found.size() != 1) return std::nullopt;
  return std::move(found.front());
}

// The key is hashed as the Base64 text that was sent, not as the 16 bytes it stands for.
std::string accept_key(std::string_view client_key) {
  std::string input(client_key);
  input.append(kAcceptGuid);
  return base64_encode(sha1(input));
}

std::string new_client_key() { return base64_encode(random_bytes(16)); }

HttpHead read_http_head(ByteStream& stream, std::size_t limit) {
  std::string text;
  // The size test keeps `text.size() - 4` from wrapping below zero while fewer than four bytes are
  // in.
  while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
    // Tested before each read: a head of exactly `limit` bytes is accepted, and no byte beyond the
    // limit is taken from the stream.
    if (text.size() >= limit) throw HandshakeError(Kind::too_large, "handshake head too large");
    char byte = 0;
    if (stream.recv(&byte, 1) == 0) throw HandshakeError(Kind::closed, "stream ended during the handshake");
    text += byte;
  }
  return parse_http_head(text);
}

HttpHead parse_http_head(std::string_view text) {
  HttpHead head;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) throw HandshakeError(Kind::invalid, "head line without CR LF");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    if (line.empty()) {
      // The blank line must be the end of the text, so a caller can't pass a head with frame bytes
      // behind it.
      if (!text.empty()) throw HandshakeError(Kind::invalid, "bytes after the head");
      break;
    }
    // Catches a CR or LF standing alone, as the pair was already cut off. The explicit length 3 is
    // needed because the literal contains a NUL, where the view would otherwise stop.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      throw HandshakeError(Kind::invalid, "control character in the head");
    }
    if (first) {
      head.start_line = std::string(line);
      first = false;
      continue;
    }
    // Splits at the first colon, so "Host: a:80" keeps "a:80" as its value. An empty name, a line
    // starting with a blank (a folded continuation) and a blank before the colon, as in "Host :
    // a", are refused.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t' ||
        trim(line.substr(0, colon)).size() != colon) {
      throw HandshakeError(Kind::invalid, "malformed header line");
    }
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // Reached with an empty start line for empty text and for a lone blank line.
  if (head.start_line.empty()) throw HandshakeError(Kind::invalid, "empty head");
  return head;
}

std::string client_request_text(const ClientRequest& request) {
  std::string text = "GET " + request.path + " HTTP/1.1\r\n";
  text += "Host: " + request.host + "\r\n";
  text += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  text += "Sec-WebSocket-Key: " + request.key + "\r\n";
  text += "Sec-WebSocket-Version: 13\r\n";
  if (!request.protocols.empty()) {
    text += "Sec-WebSocket-Protocol: ";
    // The separator goes before each item but the first: "a" and "b" give "a, b".
    for (std::size_t i = 0; i < request.protocols.size(); ++i) text += (i ? ", " : "") + request.protocols[i];
    text += "\r\n";
  }
  for (const auto& [name, value] : request.extra_headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  return text;
}

std::optional<std::string> check_server_response(const HttpHead& head, const ClientRequest& request,
                                                 const ResponseRules& rules) {
  const std::string& line = head.start_line;
  if (rules.exact_status_line) {
    // In this mode a malformed line is also reported as `rejected`; the looser branch separates it
    // as `invalid`.
    if (line != "HTTP/1.1 101 Switching Protocols") throw HandshakeError(Kind::rejected, "status line: " + line);
  } else {
    // The status is the text between the first two spaces: in "HTTP/1.1 101 Switching Protocols"
    // they are at 8 and 12, which leaves "101". A line without the second space is malformed.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (line.rfind("HTTP/", 0) != 0 || second == std::string::npos) {
      throw HandshakeError(Kind::invalid, "malformed status line");
    }
    if (line.substr(first + 1, second - first - 1) != "101") throw HandshakeError(Kind::rejected, "status line: " + line);
  }
  if (rules.require_upgrade_headers) {
    const auto upgrade = head.single("Upgrade");
    if (!upgrade || !equals_ci(*upgrade, "websocket")) throw HandshakeError(Kind::invalid, "missing Upgrade: websocket");
    if (!has_token(head.values("Connection"), "upgrade")) throw HandshakeError(Kind::invalid, "missing Connection: upgrade");
  }
  const auto accept = head.single("Sec-WebSocket-Accept");
  // Compared exactly, because case matters in Base64.
  if (!accept || *accept != accept_key(request.key)) throw HandshakeError(Kind::invalid, "wrong Sec-WebSocket-Accept");
  const auto protocols = head.values("Sec-WebSocket-Protocol");
  if (protocols.empty()) {
    if (!request.protocols.empty()) throw HandshakeError(Kind::invalid, "no subprotocol chosen");
    return std::nullopt;
  }
  // The value is compared whole and case-sensitively, so a list such as "a, b" doesn't match the
  // offers "a" and "b". When nothing was offered, any value fails here.
  if (protocols.size() != 1 ||
      std::find(request.protocols.begin(), request.protocols.end(), protocols.front()) == request.protocols.end()) {
    throw HandshakeError(Kind::invalid, "subprotocol not offered");
  }
  return protocols.front();
}

UpgradeRequest check_upgrade_request(const HttpHead& head) {
  if (head.start_line.rfind("GET ", 0) != 0) throw HandshakeError(Kind::invalid, "upgrade must be a GET");
  const auto upgrade = head.single("Upgrade");
  if (!upgrade || !equals_ci(*upgrade, "websocket")) throw HandshakeError(Kind::invalid, "missing Upgrade: websocket");
  if (!has_token(head.values("Connection"), "upgrade")) throw HandshakeError(Kind::invalid, "missing Connection: upgrade");
  const auto version = head.single("Sec-WebSocket-Version");
  if (!version || *version != "13") throw HandshakeError(Kind::invalid, "unsupported Sec-WebSocket-Version");
  // The presence of either field is enough; even "Content-Length: 0" is refused.
  if (!head.values("Content-Length").empty() || !head.values("Transfer-Encoding").empty()) {
    throw HandshakeError(Kind::invalid, "upgrade request with a body");
  }
  const auto key = head.single("Sec-WebSocket-Key");
  if (!key || !strict_base64_key(*key)) throw HandshakeError(Kind::invalid, "bad Sec-WebSocket-Key");
  UpgradeRequest request;
  request.key = *key;
  // Several fields are joined into one list in the order sent: "a, b" followed by "c" gives three
  // protocols and a `protocol_headers` of 2.
  for (const std::string& value : head.values("Sec-WebSocket-Protocol")) {
    ++request.protocol_headers;
    for (std::string& item : list_items(value)) request.protocols.push_back(std::move(item));
  }
  return request;
}

// A `protocol` the client didn't offer makes `check_server_response` fail on the other side.
std::string server_response_text(std::string_view key, const std::optional<std::string>& protocol) {
  std::string text = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  text += "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n";
  if (protocol) text += "Sec-WebSocket-Protocol: " + *protocol + "\r\n";
  text += "\r\n";
  return text;
}

}  // namespace pelorin::websocket
