// gzip for HTTP answers: the client's acceptance rule and the compressor (level 5, modification
// time zero, so the same bytes always compress to the same bytes and ETags stay stable).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::api {

// Whether an Accept-Encoding value holds a "gzip" entry (case-insensitive, between commas) whose
// quality is absent or above zero.
bool accepts_gzip(std::string_view accept_encoding);

// The gzip member of `data`, or nothing when zlib fails.
std::optional<std::string> gzip_compress(std::string_view data, int level = 5);

}  // namespace pelorin::api
