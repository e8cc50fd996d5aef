/*
 * Builds the link that names one chat and hands links to the platform's opener as a child process.
 * The thread id goes into the link as given, while a host other than "local" passes through
 * percent_encode. The opener turns a failing exit and a standard exception alike into a log line
 * and false, so its caller handles one boolean.
 */
#include "app/service/desktop_link.hpp"

#include <chrono>
#include <exception>

#include "core/log.hpp"
#include "core/process.hpp"
#include "platforms/url_opener.hpp"

namespace pelorin::app {

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // A space (0x20) becomes %20. The unsigned loop variable keeps c >> 4 within 0 to 15 for
      // bytes above 127 as well.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string thread_link(const std::string& thread_id, const std::string& host) {
  std::string url = "codex://threads/" + thread_id;
  if (host != "local") url += "?hostId=" + percent_encode(host);
  return url;
}

UrlOpener system_url_opener() {
  return [](const std::string& url) {
    ProcessOptions options;
    options.argv = platforms::open_url_argv(url);
    options.timeout = std::chrono::seconds(10);
    try {
      const ProcessResult result = run_process(options);
      if (!result.ok()) log_warning("Desktop link was not opened: exit=" + std::to_string(result.exit_code));
      return result.ok();
    } catch (const std::exception& e) {
      log_warning(std::string("Desktop link opener could not run: ") + e.what());
      return false;
    }
  };
}

}  // namespace pelorin::app
