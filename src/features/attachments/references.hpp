// Finding the files a chat's text refers to: Markdown link and image targets, code-comment and
// file-citation directives, each only where it is not code (fenced blocks, indented code lines,
// inline code spans, backslash-escaped characters), and turning one reference text into a local
// path. Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::attachments {

// Targets of `[text](target)`, `[text](<target>)` and the same with a leading "!", in order.
std::vector<std::string> markdown_link_targets(std::string_view text);

// The `file` of every valid `::code-comment{…}` directive outside code.
std::vector<std::string> code_comment_references(std::string_view text);

// The `path` of every valid `:codex-file-citation{…}` directive outside code.
std::vector<std::string> file_citation_references(std::string_view text);

// A reference text as a local path: a trailing ":<digits>" is dropped; `file:` URLs count with
// an empty or "localhost" host; other URL schemes and drive paths never count on this system; a
// plain path is percent-decoded and must be absolute, or relative with a working directory
// (then taken from it). The result is lexically normal, not resolved.
std::optional<std::filesystem::path> reference_path(std::string_view reference, const std::string& cwd);

}  // namespace pelorin::attachments
