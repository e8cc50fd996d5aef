// Path completion for a terminal's draft line, read-only: the word under the cursor is split by
// the shell's quoting rules (POSIX shells, or cmd), the directory it names is listed, and each
// matching entry comes back quoted so that inserting it keeps the line a valid command. Drafts
// that would need expansions or operators to be understood are refused rather than guessed at.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::terminals {

struct CompletionContext {
  std::string base;   // the shell's current directory: relative paths start here
  std::string shell;  // the shell's path; cmd rules for a base name "cmd" or "cmd.exe"
  std::string home;   // what "~" stands for (POSIX)
};

// `text` is the draft (a JSON string), `selection_start` the cursor in UTF-16 code units (a JSON
// integer). The answer: {cwd, replaceStart, replaceEnd, candidates [{label, insertText,
// isDirectory}], truncated, commonPrefixInsertText (or null)}. InvalidInput with the phone's texts.
Json complete_path(const CompletionContext& context, const Json& text, const Json& selection_start);

// `text` as one POSIX shell word: always in single quotes, each single quote written '"'"'.
std::string shell_word(std::string_view text);

// A path as a POSIX shell word: bare when it holds only letters, digits and `_@%+=:,./-`, else in
// single quotes with each single quote written as '"'"'.
std::string posix_quote(const std::string& path);

}  // namespace pelorin::terminals
