/*
 * Runs one blocking HTTP or HTTPS exchange per call through libcurl. https_request makes a fresh
 * handle, applies the TLS and time-out settings, and lets the callbacks collect headers and body
 * in a Sink on its stack, which is moved into the response once the transfer succeeds. A failed
 * transfer throws HttpsError, while an HTTP error status is returned as an ordinary response. The
 * state shared between requests is the optional program CA bundle, read under its mutex whenever a
 * TLS context is set up.
 */
#include "core/https_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/sigpipe_blocked.hpp"

namespace pelorin {

namespace {

std::mutex bundle_mutex;
std::optional<std::filesystem::path> program_bundle;

// Whether the URL's host is this computer: "localhost", an address in 127.0.0.0/8 or ::1.
// Requests to it never go through a configured proxy, which could not reach it anyway.
bool loopback_url(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  // A URL that cannot be parsed counts as not local, which leaves the proxy settings as they are.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
  std::string host(raw);
  // libcurl allocated this text and hands it over, so it is released with curl_free once copied.
  curl_free(raw);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "[::1]") return true;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char rest = 0;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) == 4 && a == 127 && b < 256 && c < 256 &&
         d < 256;
}

void global_init() {
  // Threads making their first request together wait here until the one initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Adds the extra trust sources to the store libcurl has already filled from the system's.
// Sources that do not exist or cannot be read are skipped: the others still apply.
CURLcode add_trust_sources(CURL*, void* ssl_ctx, void*) {
  // The store stays owned by the SSL context, so it must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  // The compiled-in system locations, in case libcurl was built without a default bundle.
  X509_STORE_load_file(store, X509_get_default_cert_file());
  X509_STORE_load_path(store, X509_get_default_cert_dir());
  // OpenSSL supplies the names of these variables. Their files and directories are added to the
  // defaults above, not used in their place.
  if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file) X509_STORE_load_file(store, file);
  if (const char* dirs = std::getenv(X509_get_default_cert_dir_env()); dirs && *dirs) {
    std::string_view rest = dirs;
    while (!rest.empty()) {
      // Without a further colon, substr takes the whole rest. Empty entries are skipped, so
      // "/a::/b" loads /a and /b.
      const auto colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  {
    // The lock is held while the file loads, so set_program_ca_bundle cannot replace the path
    // during the read.
    std::lock_guard lock(bundle_mutex);
    if (program_bundle) X509_STORE_load_file(store, program_bundle->c_str());
  }
  // The queue belongs to the thread, and a stale entry could make a later TLS call on it look
  // failed.
  ERR_clear_error();  // missing optional sources leave errors on the queue
  return CURLE_OK;
}

// Must outlive the transfer, as libcurl holds only a pointer to it. `too_large` records why the
// body callback gave up, which libcurl's own error code does not tell.
struct Sink {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // The limit itself is allowed: with a limit of 10 and 8 bytes stored, a chunk of 2 is kept and a
  // chunk of 3 aborts.
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

std::size_t write_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // libcurl passes one header line at a time, without a terminating zero, so the view is bounded
  // by `n`. The blank line that ends the headers has no colon and is dropped; repeated names are
  // kept in order.
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    sink->headers.clear();  // a new response (after 100 Continue): only the final one counts
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    sink->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

HttpsError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpsError::Kind::tls;
    // Covers both the connect limit and the limit on the whole request.
    case CURLE_OPERATION_TIMEDOUT:
      return HttpsError::Kind::timeout;
    // Reported when the announced size is over the limit; a body that outgrows it while arriving
    // is recognised by Sink::too_large instead.
    case CURLE_FILESIZE_EXCEEDED:
      return HttpsError::Kind::too_large;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return HttpsError::Kind::connect;
    default:
      return HttpsError::Kind::other;
  }
}

}  // namespace

// The first of several equal names wins. A header with an empty value answers an empty string, a
// missing one nothing.
std::optional<std::string> HttpsResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// An empty optional removes the extra source. Requests that set up their TLS context afterwards
// see the change.
void set_program_ca_bundle(std::optional<std::filesystem::path> bundle) {
  std::lock_guard lock(bundle_mutex);
  program_bundle = std::move(bundle);
}

void apply_verified_tls(void* curl_handle, std::chrono::milliseconds connect_timeout,
                        std::chrono::milliseconds timeout) {
  CURL* handle = static_cast<CURL*>(curl_handle);
  // The two checks complement each other: this one verifies the certificate chain, the next that
  // the certificate names the requested host.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, add_trust_sources);
  curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the trust sources are read per request
  // A redirect is returned as a 3xx response, so the request's headers and body are not sent on to
  // another address.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

HttpsResponse https_request(const HttpsRequest& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw HttpsError(HttpsError::Kind::other, "cannot create an HTTP client handle");
  CURL* h = handle.get();
  apply_verified_tls(h, request.connect_timeout, request.timeout);

  Sink sink;
  sink.limit = request.max_response_bytes;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // "*" switches proxies off for every host, including those set through environment variables.
  if (loopback_url(request.url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes only the method word. Without NOBODY, a HEAD request would wait for the
  // body its Content-Length announces.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (request.body) {
    // libcurl keeps this pointer without copying, so the request body must stay unchanged until
    // the transfer ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // The line is copied, so the local string may go. On failure the old list is untouched and
    // still owned by `headers`.
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) throw HttpsError(HttpsError::Kind::other, "cannot build request headers");
    // Appending to a non-empty list returns the same head, so reset without release would free the
    // list just extended.
    headers.release();
    headers.reset(appended);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code;
  {
    // With NOSIGNAL set, libcurl leaves SIGPIPE from writing to a closed connection to the
    // program; the block limits the guard to the transfer.
    SigpipeBlocked quiet;
    code = curl_easy_perform(h);
  }
  if (code != CURLE_OK) {
    const std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
    // Tested before kind_of, because an abort by write_body arrives as a write error, which would
    // map to `other`.
    if (sink.too_large) {
      throw HttpsError(HttpsError::Kind::too_large, "response larger than " + std::to_string(sink.limit) + " bytes");
    }
    throw HttpsError(kind_of(code), "HTTPS request failed: " + detail);
  }
  HttpsResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(sink.headers);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace pelorin
