// File mentions: how a message names files for agents that read "@path" tokens (the text never
// carries file contents), and how such a trailing paragraph is shown on the phone again as file
// attachments.
// Stateless and thread-safe.
#pragma once

#include <string>

#include "core/json.hpp"

namespace pelorin::clients {

// `text`, then a blank line (when both are non-empty), then one "@path" line per file of `files`
// ([{path, kind}], kind "directory" gains a trailing "/"). Paths must be absolute (POSIX or
// Windows) without control characters or double quotes, else ResumePreflightBlocked. With
// `quote`, a path holding whitespace is written in double quotes.
std::string build_file_mentions(const std::string& text, const Json& files, bool quote = true);

// For a user message {text, attachments?}: a last paragraph made only of "@absolute-path" lines is
// removed from the text and each path becomes an attachment {type: "file", path, name}. A message
// without such a paragraph is left as it is. True when the message changed.
bool show_file_mentions(Json& message);

}  // namespace pelorin::clients
