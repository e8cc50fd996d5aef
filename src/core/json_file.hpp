// Private JSON files of the data directory: whole-document reads and atomic writes, and the one
// whole-file reader of the program.
// Writes go to a sibling temporary file "<name>.<32 hex>.tmp" (mode 0600), then rename over the
// target; missing parent directories are created with mode 0700. Thread-safe (no shared state);
// callers that share a file with another process hold a SessionFileLock around read-modify-write.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace pelorin {

struct WriteOptions {
  bool durable = false;  // fsync the file and its directory before returning
};

// The document in `path`, or `fallback` when the file does not exist. A file that exists but
// cannot be read or parsed is a failure (std::runtime_error naming the path).
Json read_json(const std::filesystem::path& path, const Json& fallback);

// Two-space indentation, non-ASCII kept, trailing newline.
std::string json_text(const Json& value);
// On any failure the target is untouched and the temporary removed (std::system_error naming
// the path; text that is not valid UTF-8 throws Json::exception before anything is written).
void write_json(const std::filesystem::path& path, const Json& value, WriteOptions options = {});

// The same atomic replacement for raw bytes.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, WriteOptions options = {});

// Creates `dir` and its missing parents with mode 0700.
void create_private_directories(const std::filesystem::path& dir);

struct ReadOptions {
  bool no_follow = false;     // a symbolic link as the last component fails (ELOOP)
  bool regular_only = false;  // anything but a regular file counts as missing
  std::size_t limit = 0;      // a file longer than this fails (EFBIG), read no further; 0: no limit
};

// Whole file as bytes; throws std::system_error naming the path when it cannot be read.
std::string read_file(const std::filesystem::path& path, const ReadOptions& options = {});
// The same, or nullopt when the file does not exist (or, with regular_only, is not a regular file).
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path, const ReadOptions& options = {});

}  // namespace pelorin
