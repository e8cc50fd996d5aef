// The codec against an independent implementation (the websockets library of Debian's Python),
// over a loopback TCP socket, once in each role.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include "core/process.hpp"
#include "core/websocket.hpp"
#include "core/websocket_handshake.hpp"
#include "test_support.hpp"

namespace pelorin::websocket {
namespace {

// Owns the descriptor it is given and closes it in the destructor. close() merely shuts the
// connection down, so the descriptor number stays taken until the object dies and is not closed
// twice.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { ::close(fd_); }
  std::size_t recv(char* buffer, std::size_t size) override {
    // A result of 0 is the peer's orderly end of the connection and is passed on as such; only
    // errors throw.
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "recv");
    return static_cast<std::size_t>(n);
  }
  void sendall(std::string_view bytes) override {
    while (!bytes.empty()) {
      // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken
      // connection into an error return, where SIGPIPE would end the whole test binary.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) throw std::system_error(errno, std::generic_category(), "send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  void close() override { shutdown(); }

 private:
  int fd_;
};

std::filesystem::path peer_script() {
  const char* root = std::getenv("PELORIN_SOURCE_ROOT");
  if (root != nullptr) return std::filesystem::path(root) / "tests" / "core" / "websocket_peer.py";
  return std::filesystem::path(__FILE__).parent_path() / "websocket_peer.py";
}

// The first Python that has the websockets library (Debian's python3-websockets, installed by
// scripts/install-deps --test); empty when none has.
std::string python_with_websockets() {
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    try {
      // The exit status of a bare import tells whether the library is there. A system_error from
      // one candidate just moves the search on to the next.
      if (run_process({.argv = {candidate, "-c", "import websockets"}, .timeout = std::chrono::seconds(20)}).ok()) {
        return candidate;
      }
    } catch (const std::system_error&) {
    }
  }
  return {};
}

// Runs the peer script on another thread, so the test can talk to it in the meantime; the future
// later yields its output and exit status. The future comes from std::async, so destroying it
// waits for the run to end, even when a test returns early.
std::future<ProcessResult> run_peer(const std::vector<std::string>& arguments) {
  const std::string python = python_with_websockets();
  if (python.empty()) throw std::runtime_error("python3-websockets is missing: run scripts/install-deps --test");
  std::vector<std::string> argv = {python, peer_script().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // argv is captured by copy because the task outlives this function.
  return std::async(std::launch::async, [argv] {
    return run_process({.argv = argv, .timeout = std::chrono::seconds(30)});
  });
}

TEST(WebSocketInterop, ServerRoleAgainstAnIndependentClient) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back for the peer's
  // command line.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the peer does, so its connection attempt cannot come too early and be
  // refused.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  auto peer = run_peer({"client", std::to_string(ntohs(address.sin_port))});

  // A peer that fails before connecting must not leave the test waiting.
  pollfd ready{listener, POLLIN, 0};
  // poll returns 0 after 100 ms without a connection; each such round looks whether the peer has
  // already ended.
  while (::poll(&ready, 1, 100) == 0) {
    if (peer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      const ProcessResult result = peer.get();
      FAIL() << "the peer never connected: " << result.out << result.err;
    }
  }
  TcpStream stream(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ::close(listener);
  const UpgradeRequest request = check_upgrade_request(read_http_head(stream, 16384));
  ASSERT_EQ(request.protocols, (std::vector<std::string>{"other.v1", "chat.v1"}));
  // The server chooses the second of the two offered subprotocols. The answer has to be derived
  // from the key in this very request, or the client would refuse it.
  stream.sendall(server_response_text(request.key, "chat.v1"));

  Connection connection(stream, Role::server, Limits{.max_frame = 1 << 20, .max_message = 1 << 20});
  int echoed = 0;
  for (;;) {
    const Message message = connection.receive();
    // The peer's close arrives as an ordinary message and ends the loop before it is counted, so
    // `echoed` covers data messages only.
    if (message.type == Opcode::close) {
      EXPECT_EQ(message.code, close_code::normal);
      EXPECT_EQ(message.data, "done");
      break;
    }
    if (message.type == Opcode::text) {
      // Text comes back with a prefix and binary unchanged, so the peer can tell that its data
      // really passed through this loop.
      connection.send_text("echo:" + message.data);
    } else {
      connection.send_binary(message.data);
    }
    ++echoed;
  }
  EXPECT_EQ(echoed, 3);
  stream.shutdown();  // after the close handshake the server ends the TCP connection
  const ProcessResult result = peer.get();
  EXPECT_TRUE(result.ok()) << result.out << result.err;
  EXPECT_EQ(result.out, "client ok\n");
}

TEST(WebSocketInterop, ClientRoleAgainstAnIndependentServer) {
  test_support::TempDir dir;
  const std::filesystem::path port_file = dir / "port";
  auto peer = run_peer({"server", port_file.string()});
  // Stops waiting on either outcome: the port file appears, or the peer ends without writing it.
  // The assertion after it tells the two apart.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return std::filesystem::exists(port_file) || peer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(20)));
  // peer.get() is evaluated only when the assertion fails, which leaves the future's single result
  // for the end of the test.
  ASSERT_TRUE(std::filesystem::exists(port_file)) << peer.get().err;
  int port = 0;
  std::ifstream(port_file) >> port;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  TcpStream stream(fd);

  ClientRequest request;
  request.host = "127.0.0.1:" + std::to_string(port);
  request.key = new_client_key();
  request.protocols = {"chat.v1"};
  stream.sendall(client_request_text(request));
  const ResponseRules strict{.exact_status_line = true, .require_upgrade_headers = true};
  // Needs the same request that was sent: its key determines the expected accept value and its
  // protocols limit what the server may choose.
  EXPECT_EQ(check_server_response(read_http_head(stream, 16384), request, strict), "chat.v1");

  Connection connection(stream, Role::client, Limits{.max_frame = 1 << 20, .max_message = 1 << 20});
  connection.send_text("h\xc3\xa9llo");
  EXPECT_EQ(connection.receive().data, "echo:h\xc3\xa9llo");
  // A fragmented message with a ping between its fragments.
  connection.send_frame(Opcode::text, false, "frag");
  connection.send_ping("mid");
  connection.send_frame(Opcode::continuation, true, "ment");
  // The pong that answers the ping is dealt with inside receive(), so the next message returned is
  // the echo of the joined text "fragment".
  EXPECT_EQ(connection.receive().data, "echo:fragment");
  // 70000 is above 65535, so a single frame of this size needs the 64-bit length form, and it is
  // still below the 1 << 20 limits.
  const std::string blob(70000, '\x7f');
  connection.send_binary(blob);
  const Message binary = connection.receive();
  EXPECT_EQ(binary.type, Opcode::binary);
  EXPECT_EQ(binary.data, blob);

  connection.send_close(close_code::normal, "bye");
  // This side closed first, so the close received here is the server's answer, carrying the same
  // code.
  const Message close = connection.receive();
  EXPECT_EQ(close.type, Opcode::close);
  EXPECT_EQ(close.code, close_code::normal);
  // Ends the TCP connection before waiting for the peer's result, so the peer is not left waiting
  // for that end.
  stream.shutdown();
  const ProcessResult result = peer.get();
  EXPECT_TRUE(result.ok()) << result.out << result.err;
  EXPECT_EQ(result.out, "server closed 1000 bye\n");
}

}  // namespace
}  // namespace pelorin::websocket
