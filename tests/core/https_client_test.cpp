// The verified TLS client configuration against a local TLS server whose certificate comes from a
// test CA made here with the openssl program and passed through SSL_CERT_FILE.
#include "core/https_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/process.hpp"
#include "test_support.hpp"

namespace pelorin {
namespace {

using test_support::TempDir;

// Runs one step of the certificate setup. ASSERT_TRUE needs a void function and on failure returns
// from this helper alone, so the caller records the failure and goes on to its next step.
void openssl(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  ProcessOptions options;
  options.argv = {"openssl"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(30);
  const ProcessResult result = run_process(options);
  ASSERT_TRUE(result.ok()) << result.err;
}

// A listening socket on 127.0.0.1 at a port the kernel picks, written to `port`.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port asks bind() for a free port, and getsockname() then writes the chosen one
  // back into addr. The socket already listens on return, so a client can connect before any
  // thread has called accept.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("test socket on loopback");
  port = ntohs(addr.sin_port);
  return fd;
}

// A TLS server on 127.0.0.1 answering each connection from a fixed table by request path.
class TlsServer {
 public:
  // The thread starts last because serve() uses ctx_ and fd_ from its first pass.
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server certificate");
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: serve() uses the socket and the context until it returns, so both are
  // released only after the join.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms wait bounds how long the destructor waits for the thread. A plain blocking
      // accept would not notice stop_ until another client came.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // One thread serves all clients in turn, so a silent one may hold a read for at most five
      // seconds before the read fails.
      timeval tv{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the headers. A request body is not waited for,
        // since the answer depends on the request line alone.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string answer = answer_for(request);
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        // Sends the TLS closing message, which lets the client tell a finished answer from one cut
        // short.
        SSL_shutdown(ssl);
      }
      // OpenSSL keeps its error queue per thread, and a refused handshake leaves entries there.
      // Left in place, they could be taken for errors of the next connection on this same thread.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(client);
    }
  }

  // rfind with position 0 is a prefix test. The space after each path makes it match whole, so
  // "/larger" would not count as "/large". Everything unmatched gets the plain "hello" answer.
  static std::string answer_for(const std::string& request) {
    if (request.rfind("GET /redirect ", 0) == 0)
      return "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (request.rfind("GET /large ", 0) == 0) {
      const std::string body(4096, 'x');
      return "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" + body;
    }
    if (request.rfind("POST /echo ", 0) == 0)
      return "HTTP/1.1 201 Created\r\nX-Seen: post\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  // Set by the destructor's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Making keys and certificates is slow, so one CA and one server last for the whole suite. What
// tests change, the trust settings, is reset around each of them.
class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // the server writes to clients that refused its certificate
    dir_ = new TempDir();
    const auto& d = dir_->path();
    // A self-signed CA. The -nodes option leaves the key unencrypted, so no step stops to ask for
    // a passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Pelorin Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
            d);
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
             "-out", "server.csr", "-subj", "/CN=localhost"},
            d);
    std::ofstream(d / "server.ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "server.pem", "-days", "2", "-extfile", "server.ext"},
            d);
    server_ = new TlsServer(d / "server.pem", d / "server.key");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // Environment variables and the program bundle belong to the whole process. Clearing them before
  // and after each test keeps a CA trusted by one test from making another pass.
  void SetUp() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    set_program_ca_bundle(std::nullopt);
  }
  void TearDown() override { SetUp(); }

  static std::string url(const std::string& host, const std::string& path = "/") {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }
  // Gives the kind of the HttpsError a request ends in. An answered request is recorded as a test
  // failure even where the caller ignores the result, and other exception types pass through to
  // the test.
  static HttpsError::Kind failure(const HttpsRequest& request) {
    try {
      https_request(request);
    } catch (const HttpsError& e) {
      return e.kind();
    }
    ADD_FAILURE() << request.url << " was answered";
    return HttpsError::Kind::other;
  }
  static std::string ca() { return (dir_->path() / "ca.pem").string(); }

  static TempDir* dir_;
  static TlsServer* server_;
};

TempDir* HttpsClientTest::dir_ = nullptr;
TlsServer* HttpsClientTest::server_ = nullptr;

TEST_F(HttpsClientTest, TrustsTheCertificateFileVariableAndVerifiesHostNames) {
  // Unknown CA: refused.
  EXPECT_EQ(failure({.url = url("localhost")}), HttpsError::Kind::tls);

  ::setenv("SSL_CERT_FILE", ca().c_str(), 1);
  const HttpsResponse ok = https_request({.url = url("localhost")});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  // The server sends "Content-Type", so this lookup also shows that header names match without
  // regard to case.
  EXPECT_EQ(ok.header("content-type"), "text/plain");

  // The certificate names localhost only: the same server under its address is refused.
  EXPECT_EQ(failure({.url = url("127.0.0.1")}), HttpsError::Kind::tls);
}

TEST_F(HttpsClientTest, ProgramBundleIsTrustedToo) {
  set_program_ca_bundle(dir_->path() / "ca.pem");
  EXPECT_EQ(https_request({.url = url("localhost")}).status, 200);
}

TEST_F(HttpsClientTest, NoRedirectsAndBoundedAnswers) {
  ::setenv("SSL_CERT_FILE", ca().c_str(), 1);
  const HttpsResponse redirect = https_request({.url = url("localhost", "/redirect")});
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/elsewhere");

  HttpsRequest large{.url = url("localhost", "/large")};
  // The body is 4096 bytes, well over this limit, so the request has to fail instead of returning
  // a shortened body.
  large.max_response_bytes = 1000;
  EXPECT_EQ(failure(large), HttpsError::Kind::too_large);

  HttpsRequest post{.method = "POST", .url = url("localhost", "/echo"), .headers = {{"Content-Type", "application/json"}},
                    .body = std::string("{}")};
  const HttpsResponse created = https_request(post);
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.header("X-Seen"), "post");
}

// A "proxy" that only counts the connections it is offered and drops them.
class CountingListener {
 public:
  CountingListener() {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Counted before the close: once a client sees the hang-up, the count already includes its
        // connection.
        ++count_;
        ::close(client);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

TEST_F(HttpsClientTest, RequestsToThisComputerBypassTheConfiguredProxy) {
  CountingListener proxy;
  ::setenv("SSL_CERT_FILE", ca().c_str(), 1);
  for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::setenv(name, proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // SetUp() leaves the proxy variables alone, so this object unsets them however the test ends,
  // including by an exception.
  struct Restore {
    ~Restore() {
      for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(name);
    }
  } restore;

  EXPECT_EQ(https_request({.url = url("localhost")}).body, "hello");
  // Host names ignore case, so the proxy bypass must recognise this spelling as well.
  EXPECT_EQ(https_request({.url = url("LocalHost")}).body, "hello");
  // The certificate names only localhost, so this one fails verification, but directly.
  EXPECT_EQ(failure({.url = url("127.0.0.1")}), HttpsError::Kind::tls);
  // Nothing listens on ::1 here: refused directly, not by the proxy.
  failure({.url = "http://[::1]:" + std::to_string(server_->port()) + "/"});
  EXPECT_EQ(proxy.count(), 0);

  // Any other host still goes through the proxy (which hangs up; nothing leaves this computer),
  // including one whose name only starts like a loopback address.
  for (const char* other : {"https://notifications.invalid/", "http://127.example.invalid/"}) {
    // The count keeps growing over the loop, so each host is compared with the value just before
    // its request. One request may connect more than once, hence "greater than" and not "one
    // more".
    const int before = proxy.count();
    failure({.url = other, .connect_timeout = std::chrono::milliseconds(2000), .timeout = std::chrono::milliseconds(2000)});
    EXPECT_GT(proxy.count(), before) << other;
  }
}

}  // namespace
}  // namespace pelorin
