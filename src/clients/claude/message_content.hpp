// What a phone message becomes on a Claude Code process's input: the text (with at most one
// skill turned into its slash command), uploaded files listed by path, file mention tokens and
// image blocks.
#pragma once

#include <optional>
#include <set>
#include <utility>
#include <string>

#include "core/json.hpp"

namespace pelorin::claude {

// `body` carries text, plugins, resolvedFiles ({name, path}), resolvedReferences ({path, kind})
// and resolvedImages ({url}); `skills` the skill ids the process offers. Throws InvalidInput or
// ResumePreflightBlocked with the user-facing texts. Answers a string or an array of blocks.
Json message_content(const Json& body, const std::set<std::string>& skills);

// The mention tokens of `files` appended to `text` ("@" + path, quoted when it holds whitespace).
std::string with_file_mentions(const std::string& text, const Json& files);

// {mime type, base64 data} of a png, jpeg, gif or webp data URL.
std::optional<std::pair<std::string, std::string>> parse_image_data_url(const std::string& url);

}  // namespace pelorin::claude
