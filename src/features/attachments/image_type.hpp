// Recognising raster images by their first bytes, never by their names: the four types a phone
// can show (PNG, JPEG, GIF, WebP). Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::attachments {

// "image/png", "image/jpeg", "image/gif" or "image/webp" when `bytes` starts like one; else none.
std::optional<std::string> sniff_image(std::string_view bytes);

// The file suffix of a recognised type (".png", ".jpg", ".gif", ".webp"); empty for others.
std::string image_suffix(std::string_view mime);

// Whether a file name ends in an image suffix (.png .gif .webp .jpeg .jpg, any case).
bool has_image_suffix(std::string_view name);

}  // namespace pelorin::attachments
