/*
 * Tells image types apart by their leading bytes and maps between types and file suffixes.
 * sniff_image() judges content, while has_image_suffix() looks only at a name.
 */
#include "features/attachments/image_type.hpp"

#include <algorithm>
#include <cctype>

namespace pelorin::attachments {

std::optional<std::string> sniff_image(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because substr
  // throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::string image_suffix(std::string_view mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  return "";
}

bool has_image_suffix(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the last suffix counts, in lower case: "a.PNG" matches, "a.png.txt" does not.
  std::string suffix(name.substr(dot));
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return suffix == ".png" || suffix == ".gif" || suffix == ".webp" || suffix == ".jpeg" || suffix == ".jpg";
}

}  // namespace pelorin::attachments
