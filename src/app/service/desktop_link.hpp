// Opening a chat in the desktop App: the App handles `codex://` links given to the system's URL
// opener. The opener is injectable so tests record the links instead of launching anything.
#pragma once

#include <functional>
#include <string>

namespace pelorin::app {

// Opens `url` with the system's handler; false when the handler refused or could not run.
using UrlOpener = std::function<bool(const std::string& url)>;

// `codex://threads/<thread id>`, with `?hostId=<host id>` (percent-encoded) for a host other than
// "local".
std::string thread_link(const std::string& thread_id, const std::string& host);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(const std::string& text);

// The platform's opener (`xdg-open` on Linux, `open` on macOS), 10-second limit.
UrlOpener system_url_opener();

}  // namespace pelorin::app
