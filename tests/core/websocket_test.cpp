/*
 * Drives the WebSocket codec and its opening handshake in memory, without sockets. Input is
 * scripted in a MemoryStream and consumed by read_frame, read_http_head or a Connection; what the
 * codec writes gathers in `output`, which is compared byte for byte or decoded again in the
 * opposite role. Bad input is listed in tables, each row pairing it with the close code or error
 * that must result. The handshake test feeds the text built by one side to the check of the other.
 */
#include "core/websocket.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/websocket_handshake.hpp"

namespace pelorin::websocket {
namespace {

using namespace std::string_literals;

// Delivers scripted input in small pieces and keeps what was written.
class MemoryStream final : public ByteStream {
 public:
  // The default piece of 3 bytes splits even a frame's 4-byte masking key, so readers have to cope
  // with short reads.
  explicit MemoryStream(std::string input, std::size_t piece = 3) : input_(std::move(input)), piece_(piece) {}
  std::size_t recv(char* buffer, std::size_t size) override {
    // pos_ never passes the end of the input, so the subtraction cannot wrap. Once all input is
    // used, n is 0, which stands for the end of the stream.
    const std::size_t n = std::min({size, piece_, input_.size() - pos_});
    std::memcpy(buffer, input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void sendall(std::string_view bytes) override { output.append(bytes); }
  void shutdown() override {}
  void close() override {}
  // Shows whether a reader took more than its own frame or head.
  std::size_t unread() const { return input_.size() - pos_; }
  std::string output;

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t piece_;
};

// Builds the string byte by byte from numbers, so zero bytes are kept; a string made from a plain
// literal would stop at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out += static_cast<char>(value);
  return out;
}

// A fixed masking key makes the masked bytes predictable and comparable.
const std::array<std::uint8_t, 4> kRfcMask{0x37, 0xfa, 0x21, 0x3d};

// A frame as a client sends it (masked with the RFC's example key).
std::string client_frame(Opcode opcode, bool fin, std::string_view payload) {
  return encode_frame(opcode, fin, payload, &kRfcMask);
}

TEST(WebSocketFrames, RfcExamples) {
  // 0x81 is the final-fragment bit plus opcode 1 for text, and 0x05 is the length. In the masked
  // form below, 0x85 adds the mask bit to that length, the four key bytes follow, and each payload
  // byte is XORed with the key: 'H' is 0x48, and 0x48 ^ 0x37 gives 0x7f.
  const std::string unmasked_hello = bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
  const std::string masked_hello = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  EXPECT_EQ(encode_frame(Opcode::text, true, "Hello"), unmasked_hello);
  EXPECT_EQ(encode_frame(Opcode::text, true, "Hello", &kRfcMask), masked_hello);
  // The first fragment starts with 0x01, text without the final bit; the last starts with 0x80,
  // the final bit with opcode 0 for continuation.
  EXPECT_EQ(encode_frame(Opcode::text, false, "Hel") + encode_frame(Opcode::continuation, true, "lo"),
            bytes({0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f}));
  // A length byte of 0x7e announces a 16-bit length, here 0x0100 for 256. 65536 no longer fits in
  // 16 bits, so 0x7f announces eight length bytes.
  EXPECT_EQ(encode_frame(Opcode::binary, true, std::string(256, 'x')).substr(0, 4), bytes({0x82, 0x7e, 0x01, 0x00}));
  EXPECT_EQ(encode_frame(Opcode::binary, true, std::string(65536, 'x')).substr(0, 10),
            bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}));

  MemoryStream to_server(masked_hello);
  // The role is that of the reader: a server expects masked frames and a client unmasked ones. The
  // last argument is the largest payload accepted.
  EXPECT_EQ(read_frame(to_server, Role::server, 125).payload, "Hello");
  MemoryStream to_client(unmasked_hello);
  EXPECT_EQ(read_frame(to_client, Role::client, 125).payload, "Hello");

  // The 64-bit length form, and nothing read past the frame.
  MemoryStream large(client_frame(Opcode::binary, true, std::string(70000, 'y')) + "next");
  // The limit equals the payload size, so a frame of exactly the limit is accepted.
  const Frame frame = read_frame(large, Role::server, 70000);
  EXPECT_EQ(frame.payload, std::string(70000, 'y'));
  EXPECT_EQ(large.unread(), 4u);

  // The sample key and answer of the WebSocket standard; the handshake test below uses the same
  // pair.
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

struct Violation {
  const char* name;
  // The side under test, which decides whether its input should be masked.
  Role reader;
  std::string input;
  std::uint16_t code;
  Limits limits = {};
};

TEST(WebSocketConnection, RefusesViolationsWithTheirCloseCode) {
  Limits no_binary;
  no_binary.allow_binary = false;
  Limits no_fragments;
  no_fragments.allow_fragments = false;
  // A frame of 11 bytes breaks the first limit. Fragments of 10 and 3 bytes each fit it, but their
  // sum of 13 breaks the second.
  Limits small;
  small.max_frame = 10;
  small.max_message = 12;
  // Several rows stop right after the length field. They must be refused from the header alone,
  // since a reader that went on for the mask or payload would meet the end of the stream.
  const std::vector<Violation> cases = {
      {"reserved bit", Role::server, bytes({0xc1, 0x80, 0, 0, 0, 0}), close_code::protocol_error},
      {"unknown opcode", Role::server, bytes({0x83, 0x80, 0, 0, 0, 0}), close_code::protocol_error},
      {"unmasked frame to a server", Role::server, encode_frame(Opcode::text, true, "hi"), close_code::protocol_error},
      {"masked frame to a client", Role::client, client_frame(Opcode::text, true, "hi"), close_code::protocol_error},
      {"control frame over 125", Role::server, bytes({0x89, 0xfe, 0, 126}), close_code::protocol_error},
      {"fragmented ping", Role::server, client_frame(Opcode::ping, false, "x"), close_code::protocol_error},
      {"16-bit length below 126", Role::server, bytes({0x81, 0xfe, 0, 125}), close_code::protocol_error},
      {"64-bit length below 65536", Role::server, bytes({0x81, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff}),
       close_code::protocol_error},
      {"64-bit length with the high bit", Role::server, bytes({0x81, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       close_code::protocol_error},
      {"continuation without a message", Role::server, client_frame(Opcode::continuation, true, "x"),
       close_code::protocol_error},
      {"new message inside a fragmented one", Role::server,
       client_frame(Opcode::text, false, "a") + client_frame(Opcode::text, true, "b"), close_code::protocol_error},
      {"text that is not UTF-8", Role::server, client_frame(Opcode::text, true, "\xc3\x28"), close_code::invalid_data},
      {"UTF-8 cut at the end", Role::server,
       client_frame(Opcode::text, false, "ok") + client_frame(Opcode::continuation, true, "\xe2\x82"),
       close_code::invalid_data},
      {"close with one byte", Role::server, client_frame(Opcode::close, true, "\x03"), close_code::protocol_error},
      {"close code 1005 on the wire", Role::server, client_frame(Opcode::close, true, bytes({0x03, 0xed})),
       close_code::protocol_error},
      {"close code 999", Role::server, client_frame(Opcode::close, true, bytes({0x03, 0xe7})),
       close_code::protocol_error},
      {"close reason not UTF-8", Role::server, client_frame(Opcode::close, true, bytes({0x03, 0xe8, 0xff})),
       close_code::invalid_data},
      {"binary where refused", Role::server, client_frame(Opcode::binary, true, "b"), close_code::unsupported_data,
       no_binary},
      {"fragments where refused", Role::server, client_frame(Opcode::text, false, "a"), close_code::protocol_error,
       no_fragments},
      {"frame over the limit", Role::server, client_frame(Opcode::text, true, std::string(11, 'a')),
       close_code::too_big, small},
      {"message over the limit", Role::server,
       client_frame(Opcode::text, false, std::string(10, 'a')) + client_frame(Opcode::continuation, true, "abc"),
       close_code::too_big, small},
  };
  for (const Violation& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.input);
    Connection connection(stream, c.reader, c.limits);
    try {
      connection.receive();
      ADD_FAILURE() << "accepted";
      // An accepted input has already been reported as a failure, and there is no refusal to
      // examine below.
      continue;
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.code, c.code) << error.what();
    }
    // The close frame that says why went out, masked when the reader is the client.
    MemoryStream sent(stream.output);
    // The written frame is decoded as its receiver would, so the role is turned round; a wrong
    // mask bit would make read_frame refuse it.
    const Frame close = read_frame(sent, c.reader == Role::server ? Role::client : Role::server, 125);
    EXPECT_EQ(close.opcode, Opcode::close);
    // The payload is just the code, high byte first and without a reason: 1002 is 0x03ea, sent as
    // 0x03 0xea.
    EXPECT_EQ(close.payload, bytes({c.code >> 8, c.code & 0xff}));
    // A refusal is final: the connection counts as ended and takes no more messages.
    EXPECT_THROW(connection.receive(), StreamEnded);
  }
}

TEST(WebSocketConnection, JoinsFragmentsAndAnswersPingsBetweenThem) {
  // "é" split across the fragments; a ping and a pong arrive in the middle of the message.
  MemoryStream stream(client_frame(Opcode::text, false, "caf\xc3") + client_frame(Opcode::ping, true, "beat") +
                      client_frame(Opcode::pong, true, "ignored") +
                      client_frame(Opcode::continuation, false, "\xa9 ") +
                      client_frame(Opcode::continuation, true, "ok") + client_frame(Opcode::binary, true, "\x00\xff"s));
  Connection connection(stream, Role::server);
  Message first = connection.receive();
  EXPECT_EQ(first.type, Opcode::text);
  // The first fragment ends in 0xc3, which is not valid UTF-8 alone, so validity can only be
  // judged across fragments.
  EXPECT_EQ(first.data, "caf\xc3\xa9 ok");
  // Comparing the whole output shows that the ping was answered once, with its own payload, and
  // that the incoming pong drew no reply.
  EXPECT_EQ(stream.output, encode_frame(Opcode::pong, true, "beat"));
  Message second = connection.receive();
  EXPECT_EQ(second.type, Opcode::binary);
  EXPECT_EQ(second.data, "\x00\xff"s);
  // Input that runs out without a close frame is reported as StreamEnded, not as a close message.
  EXPECT_THROW(connection.receive(), StreamEnded);
}

TEST(WebSocketConnection, CloseHandshake) {
  {
    SCOPED_TRACE("the peer closes: its code is echoed, and nothing else is sent");
    // 0x03 0xe9 is 0x03e9, or 1001. The reason "bye" is handed to the caller but left out of the
    // answer.
    MemoryStream stream(client_frame(Opcode::close, true, bytes({0x03, 0xe9}) + "bye"));
    Connection connection(stream, Role::server);
    const Message close = connection.receive();
    EXPECT_EQ(close.type, Opcode::close);
    EXPECT_EQ(close.code, close_code::going_away);
    EXPECT_EQ(close.data, "bye");
    EXPECT_EQ(stream.output, encode_frame(Opcode::close, true, bytes({0x03, 0xe9})));
    // Sending after the close handshake is misuse by the caller, hence logic_error and not a
    // stream error.
    EXPECT_THROW(connection.send_text("late"), std::logic_error);
  }
  {
    SCOPED_TRACE("a close without a code is answered without one");
    MemoryStream stream(client_frame(Opcode::close, true, ""));
    Connection connection(stream, Role::server);
    // no_status is only a local report that the frame held no code; it is never written, so the
    // answer has an empty payload.
    EXPECT_EQ(connection.receive().code, close_code::no_status);
    EXPECT_EQ(stream.output, encode_frame(Opcode::close, true, ""));
  }
  {
    SCOPED_TRACE("this side closes first: the peer's answer ends it without a second close");
    MemoryStream stream(encode_frame(Opcode::text, true, "still here") +
                        encode_frame(Opcode::close, true, bytes({0x03, 0xe8})));
    Connection connection(stream, Role::client);
    connection.send_close(close_code::normal, "done");
    // Taken after the close was sent, so an unchanged size at the end proves that the peer's
    // answer triggered no further frame.
    const std::size_t sent = stream.output.size();
    // Messages the peer sent before it saw the close are still delivered.
    EXPECT_EQ(connection.receive().data, "still here");
    EXPECT_EQ(connection.receive().code, close_code::normal);
    EXPECT_EQ(stream.output.size(), sent);
  }
}

TEST(WebSocketConnection, ClientMasksAndSendsAreChecked) {
  MemoryStream stream("");
  Connection connection(stream, Role::client, Limits{.max_outgoing = 8});
  connection.send_text("Hello");
  MemoryStream sent(stream.output);
  // The top bit of the second byte is the mask bit. The test does not know the masking key, so the
  // payload is checked by decoding it as a server.
  EXPECT_EQ(static_cast<unsigned char>(stream.output[1]) & 0x80, 0x80);
  EXPECT_EQ(read_frame(sent, Role::server, 125).payload, "Hello");
  EXPECT_THROW(connection.send_text("\xff"), std::invalid_argument);
  // Nine bytes against a max_outgoing of 8.
  EXPECT_THROW(connection.send_binary("123456789"), std::length_error);
  // A control frame carries at most 125 bytes.
  EXPECT_THROW(connection.send_ping(std::string(126, 'p')), std::invalid_argument);
}

HttpHead head_of(const std::string& text) { return parse_http_head(text); }

TEST(WebSocketHandshake, ClientAndServerAgree) {
  ClientRequest request;
  request.key = "dGhlIHNhbXBsZSBub25jZQ==";
  request.protocols = {"terminal.v1", "token"};
  // The client's text goes through the parser into the server's check, so both sides must agree on
  // the format.
  const UpgradeRequest upgrade = check_upgrade_request(head_of(client_request_text(request)));
  EXPECT_EQ(upgrade.key, request.key);
  EXPECT_EQ(upgrade.protocols, (std::vector<std::string>{"terminal.v1", "token"}));
  // Both protocols travel in a single header line, which is counted separately from the names in
  // it.
  EXPECT_EQ(upgrade.protocol_headers, 1u);

  const std::string answer = server_response_text(upgrade.key, "terminal.v1");
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  ResponseRules strict{.exact_status_line = true, .require_upgrade_headers = true};
  EXPECT_EQ(check_server_response(head_of(answer), request, strict), "terminal.v1");

  // The head is read up to the blank line and no further.
  MemoryStream stream(answer + "\x81\x00"s, 1);
  EXPECT_EQ(read_http_head(stream, 8192).start_line, "HTTP/1.1 101 Switching Protocols");
  // The two bytes left are an empty text frame. A server may send frames straight after its
  // answer, so they must stay in the stream for the frame reader.
  EXPECT_EQ(stream.unread(), 2u);
}

TEST(WebSocketHandshake, RefusesBadAnswers) {
  ClientRequest request;
  request.key = new_client_key();
  request.protocols = {"a"};
  // The right answer to this request's key, so that rows using it are refused for their own defect
  // and not for the accept value.
  const std::string good_accept = accept_key(request.key);
  struct Case {
    const char* name;
    std::string head;
    HandshakeError::Kind kind;
    ResponseRules rules = {};
  };
  const std::string upgrade_lines = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: a\r\n";
  // The kind separates two outcomes: `rejected` for a status line that does not grant the upgrade,
  // `invalid` for headers that do not fit the request. The last two rows each switch on one strict
  // rule.
  const std::vector<Case> cases = {
      {"wrong accept value", "HTTP/1.1 101 Switching Protocols\r\n" + upgrade_lines +
                                 "Sec-WebSocket-Accept: " + accept_key("AAAAAAAAAAAAAAAAAAAAAA==") + "\r\n\r\n",
       HandshakeError::Kind::invalid},
      {"no accept value", "HTTP/1.1 101 Switching Protocols\r\n" + upgrade_lines + "\r\n",
       HandshakeError::Kind::invalid},
      {"not 101", "HTTP/1.1 403 Forbidden\r\nSec-WebSocket-Accept: " + good_accept + "\r\n\r\n",
       HandshakeError::Kind::rejected},
      {"a subprotocol never offered", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Protocol: b\r\n"
                                      "Sec-WebSocket-Accept: " + good_accept + "\r\n\r\n",
       HandshakeError::Kind::invalid},
      {"other reason phrase where exact", "HTTP/1.1 101 OK\r\n" + upgrade_lines + "Sec-WebSocket-Accept: " +
                                              good_accept + "\r\n\r\n",
       HandshakeError::Kind::rejected, ResponseRules{.exact_status_line = true}},
      {"no Upgrade where required", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Protocol: a\r\n"
                                    "Sec-WebSocket-Accept: " + good_accept + "\r\n\r\n",
       HandshakeError::Kind::invalid, ResponseRules{.require_upgrade_headers = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check_server_response(head_of(c.head), request, c.rules);
      ADD_FAILURE() << "accepted";
    } catch (const HandshakeError& error) {
      EXPECT_EQ(error.kind, c.kind) << error.what();
    }
  }

  // 9000 bytes without a blank line pass the 8192 limit, so the reader has to give up there and
  // not collect until the input ends.
  MemoryStream endless(std::string(9000, 'a'), 64);
  try {
    read_http_head(endless, 8192);
    ADD_FAILURE() << "accepted";
  } catch (const HandshakeError& error) {
    EXPECT_EQ(error.kind, HandshakeError::Kind::too_large);
  }
}

TEST(WebSocketHandshake, RefusesBadUpgradeRequests) {
  const std::string start = "GET /ws HTTP/1.1\r\nHost: localhost\r\n";
  const std::string upgrade = "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The unaltered parts are accepted first, so they are not what gets the rows below refused. They
  // also show that "WebSocket" may be in mixed case and that Upgrade may be one token in a list.
  EXPECT_NO_THROW(check_upgrade_request(head_of(start + upgrade + key + "\r\n")));
  // The non-canonical key has R (010001) where the good one has Q (010000). Both decode to the
  // same bytes, but the spare low bits must be zero. A Content-Length header is refused even when
  // it says 0.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"POST", "POST /ws HTTP/1.1\r\n" + upgrade + key + "\r\n"},
      {"two keys", start + upgrade + key + key + "\r\n"},
      {"no key", start + upgrade + "\r\n"},
      {"short key", start + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n\r\n"},
      {"key of 17 bytes", start + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=A\r\n\r\n"},
      {"non-canonical key", start + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n\r\n"},
      {"version 12", start + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 12\r\n" + key + "\r\n"},
      {"no upgrade token", start + "Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Version: 13\r\n" +
                               key + "\r\n"},
      {"a body", start + upgrade + key + "Content-Length: 0\r\n\r\n"},
      {"folded header", start + upgrade + key + " folded\r\n\r\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Parsing is part of the expectation, so a row may be refused by the parser or by the check.
    EXPECT_THROW(check_upgrade_request(head_of(text)), HandshakeError);
  }
}

}  // namespace
}  // namespace pelorin::websocket
