// The identity of a transcript's contents at one moment: device, inode, size, modification and
// change time in nanoseconds. A row or a history page is valid for one stamp only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/json.hpp"

namespace pelorin::claude {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
  Json to_json() const;
  static std::optional<FileStamp> from_json(const Json& value);
};

// The stamp of a regular file, not following a final symbolic link; nullopt for anything else.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

}  // namespace pelorin::claude
