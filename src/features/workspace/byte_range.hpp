// Which bytes of a download to send: the single-range form of the HTTP Range header, judged
// against the entity tag of what will be sent and the phone's If-Range. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace pelorin::workspace {

struct RangeResult {
  int status = 200;  // 200, 206 or 416
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t size = 0;
  std::string etag;
  std::optional<std::string> content_range;  // 206 and 416 only
  std::string name;

  Json to_json() const;
};

// Only "bytes=FIRST-LAST", "bytes=FIRST-" and "bytes=-SUFFIX" (decimal) are understood; anything
// else, and a non-empty `if_range` other than `etag`, selects the whole entity (200). A number
// that does not fit in 64 bits, a start at or past the end, an end before the start and a suffix
// of 0 bytes are unsatisfiable (416, "bytes */SIZE").
RangeResult download_range(std::uint64_t size, std::string_view etag, std::string_view range,
                           std::string_view if_range);

}  // namespace pelorin::workspace
