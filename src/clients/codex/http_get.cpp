/*
 * Performs one blocking GET with libcurl and collects the body up to a size cap. http_get()
 * configures the handle, and libcurl then calls collect() for each chunk, which writes into the
 * result through Sink. HTTP error statuses are returned like any other status; transport failures
 * throw.
 */
#include "clients/codex/http_get.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace pelorin::codex {
namespace {

struct Sink {
  HttpGetResult* result;
  std::size_t limit;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // Cannot wrap around, as the body never grows past the limit. With a limit of 10 and 8 bytes
  // stored, a chunk of 5 adds 2 and sets too_large; a chunk of exactly 2 is accepted whole.
  const std::size_t room = sink->limit - sink->result->body.size();
  if (bytes > room) {
    sink->result->body.append(data, room);
    sink->result->too_large = true;
    return 0;  // ends the transfer
  }
  sink->result->body.append(data, bytes);
  return bytes;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpGetResult http_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                       const HttpGetOptions& options) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpGetError("cannot start an HTTP request");
  struct curl_slist* list = nullptr;
  // libcurl copies each string, so the temporary may die at once.
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);

  HttpGetResult result;
  Sink sink{&result, options.max_body};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // NoRedirect
  // Keeps libcurl from using signals for time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads 0 as no time limit at all.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  // A write error caused by the cap is not a failure: the caller gets the truncated body with
  // too_large set.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && result.too_large)) {
    throw HttpGetError(std::string("HTTP request failed: ") + curl_easy_strerror(code));
  }
  return result;
}

}  // namespace pelorin::codex
