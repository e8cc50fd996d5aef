// A plain HTTPS GET over libcurl for the gateway's outgoing requests: the system's trust store
// (plus the TLS library's certificate file and directory variables), proxy variables honoured,
// host names verified, a whole-request time limit and a cap on the body. Redirects are never
// followed (`NoRedirect`): a 3xx answer is returned as it is. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::codex {

struct HttpGetOptions {
  std::chrono::milliseconds timeout{12000};
  std::size_t max_body = 1048576;  // a longer body sets `too_large` (and is cut there)
};

struct HttpGetResult {
  long status = 0;
  std::string body;
  bool too_large = false;
};

// Connection, TLS or time-out failure (English cause, for the log).
struct HttpGetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `headers` are sent as given (names and values already checked; values are bytes).
HttpGetResult http_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                       const HttpGetOptions& options = {});

}  // namespace pelorin::codex
