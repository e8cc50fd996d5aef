/*
 * Converts between file lists and the trailing "@path" paragraph of a message. Building checks
 * each path and writes one mention per line after the text. Showing takes the last paragraph,
 * parses each line back into a path, and changes the message only if all lines are mentions. Both
 * directions share the same test for absolute paths, and both refuse double quotes inside a path.
 */
#include "clients/manager/file_mentions.hpp"

#include <cctype>
#include <optional>
#include <vector>

#include "clients/manager/integration_adapter.hpp"

namespace pelorin::clients {

namespace {

constexpr const char* kBadPath = "原生文件引用不支持此路径，请检查文件名后重新选择";

// Accepts a drive letter with a separator, or a leading double backslash. "C:notes.txt" is
// relative to the drive's current directory and does not pass.
bool windows_absolute(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  return path.starts_with("\\\\");
}

bool absolute(const std::string& path) { return path.starts_with("/") || windows_absolute(path); }

// U+0000–U+001F, U+007F–U+009F (the latter as UTF-8: C2 80–C2 9F).
bool has_control(const std::string& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The lead byte C2 must be checked too, since bytes 80–9F also occur inside ordinary
    // characters: "一" is E4 B8 80.
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(path[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

bool has_whitespace(const std::string& path) {
  for (char c : path) {
    if (std::isspace(static_cast<unsigned char>(c))) return true;
  }
  // The no-break space and the ideographic space are multi-byte in UTF-8, so the bytewise test
  // above cannot be relied on to find them.
  return path.find("\xC2\xA0") != std::string::npos || path.find("\xE3\x80\x80") != std::string::npos;
}

// Yields at least one element, and text ending in a newline yields an empty last one, which
// mention_path then rejects.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The path of one "@..." line, or nothing when the line is not a mention.
std::optional<std::string> mention_path(const std::string& line) {
  if (line.size() < 2 || line[0] != '@') return std::nullopt;
  std::string path;
  if (line[1] == '"') {
    // The length check keeps a lone quote from serving as both opener and closer. For @"/a b", 7
    // bytes long, the path is the 4 bytes from index 2.
    if (line.size() < 3 || line.back() != '"') return std::nullopt;
    path = line.substr(2, line.size() - 3);
  } else {
    // Runs to the end of the line, spaces included, which matches what is built with `quote` off.
    path = line.substr(1);
  }
  if (path.empty() || path.find('"') != std::string::npos || path.find('\r') != std::string::npos) return std::nullopt;
  if (!absolute(path)) return std::nullopt;
  return path;
}

// A backslash separates only in Windows paths; in a POSIX path it is part of the name, so "/a\b"
// gives "a\b".
std::string final_name(const std::string& path) {
  const auto cut = windows_absolute(path) ? path.find_last_of("/\\") : path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string build_file_mentions(const std::string& text, const Json& files, bool quote) {
  std::string tokens;
  for (const Json& file : files) {
    const std::string path = file.is_object() && file.contains("path") && file["path"].is_string()
                                 ? file["path"].get<std::string>()
                                 : std::string();
    // A missing or non-string path is empty by now and fails as not absolute. A newline counts as
    // a control character, which keeps each mention on one line.
    if (!absolute(path) || has_control(path) || path.find('"') != std::string::npos) {
      throw ResumePreflightBlocked(kBadPath);
    }
    std::string shown = path;
    // Trailing separators of either kind are replaced by one slash, so "C:\src\" is written
    // "C:\src/".
    if (file.value("kind", "") == "directory") {
      while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) shown.pop_back();
      shown += "/";
    }
    if (!tokens.empty()) tokens += "\n";
    tokens += quote && has_whitespace(shown) ? "@\"" + shown + "\"" : "@" + shown;
  }
  if (text.empty()) return tokens;
  if (tokens.empty()) return text;
  return text + "\n\n" + tokens;
}

bool show_file_mentions(Json& message) {
  if (!message.is_object() || !message.contains("text") || !message["text"].is_string()) return false;
  const std::string text = message["text"].get<std::string>();
  // Without a blank line the whole text is the candidate paragraph and the remaining text is
  // empty.
  const auto blank = text.rfind("\n\n");
  const std::string head = blank == std::string::npos ? std::string() : text.substr(0, blank);
  const std::string paragraph = blank == std::string::npos ? text : text.substr(blank + 2);
  std::vector<std::string> paths;
  for (const std::string& line : split_lines(paragraph)) {
    auto path = mention_path(line);
    // One line that is no mention leaves the message untouched, as nothing has been written to it
    // yet.
    if (!path) return false;
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return false;
  if (!message.contains("attachments") || !message["attachments"].is_array()) message["attachments"] = Json::array();
  // The directory slash is removed first, otherwise the name would be empty: "/srv/app/" becomes
  // path "/srv/app", name "app".
  for (std::string path : paths) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    message["attachments"].push_back({{"type", "file"}, {"path", path}, {"name", final_name(path)}});
  }
  message["text"] = head;
  return true;
}

}  // namespace pelorin::clients
