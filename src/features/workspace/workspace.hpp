// The workspace of a chat: its project directory's files (listings, information, previews,
// downloads, folder archives, uploads, references attached to messages) and a small set of
// explicit local git operations. Every operation is a function of (project root, action,
// parameters) and reaches nothing outside the project: paths are relative, links are never
// followed, and reading starts no program other than git. Permission failures are Refusal;
// other failures carry their user-facing sentence as InvalidInput.
// Threading: stateless apart from the transfer cache (snapshot.hpp) and the repository's
// operation lock file (git writes, across threads and processes); any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "features/workspace/snapshot.hpp"

namespace pelorin::workspace {

inline constexpr const char* kUnsupportedOperation = "不支持的文件操作";

// The JSON actions: "list", "info", "references", "preview", "download", "upload",
// "git-status", "git-branches", "git-diff", "git-history", "git-commit", "git-history-diff",
// "git-action". `params` is an object (missing keys take their defaults).
Json operate(const std::string& root, const std::string& action, const Json& params);

// The stream actions: "download-stream" (`path`, `range`, `if_range`, `limit`: bytes or null)
// and "archive-stream" (`path`, `range`, `if_range`).
StreamAnswer operate_stream(const std::string& root, const std::string& action, const Json& params);

// ---- the file operations (files.cpp, archive.cpp, upload.cpp) ----

Json list_directory(const std::string& root, const std::string& path, bool hidden, const Json& search,
                    const Json& offset);
Json file_info(const std::string& root, const std::string& path);
Json resolve_references(const std::string& root, const Json& references);
// `download`: the base64 content (at most 20 MiB); otherwise a preview.
Json read_file(const std::string& root, const std::string& path, bool download);
StreamAnswer download_stream(const std::string& root, const std::string& path, std::string_view range,
                             std::string_view if_range, std::optional<std::uint64_t> limit,
                             const SnapshotHooks& hooks = {});
StreamAnswer archive_stream(const std::string& root, const std::string& path, std::string_view range,
                            std::string_view if_range);
Json upload_file(const std::string& root, const std::string& path, const std::string& encoded);

}  // namespace pelorin::workspace
