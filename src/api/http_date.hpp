// The Date header value (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"). Formatted at most once a
// second per thread, so writing it costs nothing on the hot path. Thread-safe.
#pragma once

#include <string_view>

namespace pelorin::api {

// The current time; the view stays valid until this thread calls it again.
std::string_view http_date_now();

}  // namespace pelorin::api
