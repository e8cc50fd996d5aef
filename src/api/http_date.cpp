/*
 * Formats the current second as an HTTP date into a per-thread buffer and returns a view of it,
 * formatting again once the clock shows a different second.
 */
#include "api/http_date.hpp"

#include <cstdio>
#include <ctime>

namespace pelorin::api {

std::string_view http_date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40] = {};
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The names are spelled out here because strftime takes them from the process locale, while an
    // HTTP date needs English ones.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached_second = now;
  }
  return std::string_view(text, length);
}

}  // namespace pelorin::api
