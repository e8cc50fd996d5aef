// Outgoing HTTPS, verified: the one TLS client configuration of the gateway and the requests made
// with it. Peers are checked against the system trust store, plus the files named by OpenSSL's
// SSL_CERT_FILE / SSL_CERT_DIR variables when they are set, plus the program's own CA bundle when
// one is configured; host names are always verified. Redirects are never followed; every request
// has a connect time limit, a total time limit and a response size limit. Proxy variables are
// honoured (libcurl's defaults).
// Thread-safe: each request uses its own handle; the CA bundle setting is guarded by a mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin {

// Every member has a default, so designated initializers may name only what they change.
struct HttpsRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};
  std::size_t max_response_bytes = 8 * 1024 * 1024;
};

struct HttpsResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names as sent
  std::string body;

  // First value of `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// A request that got no complete answer. The message is English, for the log; callers turn it
// into their own user-facing failure.
class HttpsError : public std::runtime_error {
 public:
  enum class Kind { tls, timeout, too_large, connect, other };
  HttpsError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Performs one request with the verified configuration. Any HTTP status is an answer; throws
// HttpsError when there is none (TLS verification, time limit, size limit, connection).
HttpsResponse https_request(const HttpsRequest& request);

// For callers that drive libcurl themselves (streams, HTTP/2 push): applies the verified TLS
// configuration, redirects off and the two time limits to a CURL easy handle (a CURL*).
void apply_verified_tls(void* curl_handle, std::chrono::milliseconds connect_timeout,
                        std::chrono::milliseconds timeout);

// The program's own CA bundle (cacert.pem among its resources), loaded in addition to the other
// trust sources; nothing removes it again. Start-up sets it once.
void set_program_ca_bundle(std::optional<std::filesystem::path> bundle);

}  // namespace pelorin
