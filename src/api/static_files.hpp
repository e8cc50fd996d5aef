// The source of the fixed web files served by public path. The web-assets feature implements it
// (versioned references, assembled files); the pipeline only asks for one path at a time.
// Implementations must be thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::api {

struct PublicFile {
  std::string bytes;         // exactly what is served (before compression), unless `kept` is set
  std::string content_type;  // e.g. "text/javascript; charset=utf-8"
  std::string digest;        // SHA-256 hex of the bytes when the provider already knows it, or empty
  std::shared_ptr<const std::string> kept;  // the bytes, when the provider keeps them anyway

  std::string_view body() const { return kept ? std::string_view(*kept) : std::string_view(bytes); }
};

class StaticFiles {
 public:
  virtual ~StaticFiles() = default;
  // The file served at `path` (the request path without query), or nothing when `path` is not a
  // fixed web file. A fixed file that cannot be read is a failure (throw).
  virtual std::optional<PublicFile> public_file(std::string_view path) = 0;
};

}  // namespace pelorin::api
