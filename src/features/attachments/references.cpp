/*
 * Extracts file references from chat text and turns a reference into a local path. The extractors
 * first build a mask with code_mask(), so that brackets and directives in code or behind a
 * backslash are ignored. Links are then read by markdown_link_targets(), while directives go
 * through directives(), which parses the attributes and hands them to a validator.
 * reference_path() is a separate later step that works on text alone; it neither touches the disk
 * nor limits where the path may lead.
 */
#include "features/attachments/references.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "core/encoding.hpp"

namespace pelorin::attachments {

namespace {

// Mask values, one per byte of the text. A link or directive must begin on a kText byte to count.
enum : char { kText = 0, kCode = 1, kEscaped = 2 };

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The line without the block-quote and list markers a fence may sit behind.
std::string_view fence_candidate(std::string_view line) {
  // Each pass strips one marker, so nested ones come off in turn: "> - ```cpp" loses ">", then "-
  // ", and leaves "```cpp". The loop ends because the line gets shorter on each repeat.
  for (;;) {
    // At most three leading spaces are skipped, so a fence indented by four is left to the
    // indented-code rule in code_mask().
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    std::string_view rest = line.substr(i);
    if (rest.starts_with(">")) {
      line = rest.substr(1);
      continue;
    }
    if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && (rest[1] == ' ' || rest[1] == '\t')) {
      line = rest.substr(2);
      continue;
    }
    // Ordered list markers: up to nine digits, "." or ")", then a blank. In "12. ~~~" d is 2, and
    // cutting d + 2 = 4 characters leaves "~~~".
    std::size_t d = 0;
    while (d < rest.size() && d < 9 && std::isdigit(static_cast<unsigned char>(rest[d]))) ++d;
    if (d > 0 && d + 1 < rest.size() && (rest[d] == '.' || rest[d] == ')') && (rest[d + 1] == ' ' || rest[d + 1] == '\t')) {
      line = rest.substr(d + 2);
      continue;
    }
    return rest;
  }
}

// A run of three or more backticks or tildes opening the line: (character, length).
std::pair<char, std::size_t> fence_run(std::string_view candidate) {
  if (candidate.empty() || (candidate[0] != '`' && candidate[0] != '~')) return {0, 0};
  std::size_t n = 0;
  while (n < candidate.size() && candidate[n] == candidate[0]) ++n;
  // One or two backticks are an inline code span, not a fence.
  if (n < 3) return {0, 0};
  return {candidate[0], n};
}

// Per character of `text`: plain text, code, or escaped by a backslash.
std::string code_mask(std::string_view text) {
  // Has the length of the text, so mask[i] describes text[i]. Line breaks stay kText.
  std::string mask(text.size(), kText);
  char fence = 0;
  std::size_t fence_length = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const auto mark = [&](std::size_t from, std::size_t to, char value) {
      for (std::size_t i = from; i < to; ++i) mask[start + i] = value;
    };
    if (fence != 0) {
      mark(0, line.size(), kCode);
      const auto [c, n] = fence_run(fence_candidate(line));
      // A fence closes only on its own character, in a run at least as long, with nothing but
      // blanks after it. Inside a fence of four backticks a line of three is still code, and so is
      // "```cpp" inside a fence of three. A fence that is not closed runs to the end of the text.
      if (c == fence && n >= fence_length && trim_right(fence_candidate(line)).size() == n) fence = 0;
    } else if (const auto [c, n] = fence_run(fence_candidate(line)); c != 0) {
      mark(0, line.size(), kCode);
      fence = c;
      fence_length = n;
    } else if (line.starts_with("    ") || line.starts_with("\t")) {
      mark(0, line.size(), kCode);
    } else {
      for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          // Both the backslash and the next character are marked, so in "\[a](b)" the opening
          // bracket is escaped and no link is found.
          mark(i, i + 2, kEscaped);
          i += 2;
        } else if (line[i] == '`') {
          std::size_t n = 0;
          while (i + n < line.size() && line[i + n] == '`') ++n;
          // The span closes at the next run of exactly as many backticks; without one the
          // backticks are plain text.
          std::size_t j = i + n;
          std::size_t close = std::string_view::npos;
          while (j < line.size()) {
            if (line[j] != '`') {
              ++j;
              continue;
            }
            // A run of another length is skipped whole, so that part of it cannot close the span.
            // In "``a`b``" the single backtick is passed over and the span covers all seven
            // characters.
            std::size_t m = 0;
            while (j + m < line.size() && line[j + m] == '`') ++m;
            if (m == n) {
              close = j;
              break;
            }
            j += m;
          }
          if (close == std::string_view::npos) {
            i += n;
          } else {
            mark(i, close + n, kCode);
            i = close + n;
          }
        } else {
          ++i;
        }
      }
    }
    start = end + 1;
  }
  return mask;
}

// Bounds the work for a directive that is not closed: its "}" must come within this many
// characters of the marker's start.
constexpr std::size_t kDirectiveScan = 65536;

// A quoted value fills text; a bare run of digits sets number and fills value.
struct Attribute {
  bool number = false;
  std::string text;
  long value = 0;
};

// The attributes of a directive whose "{" ends at `open`, or none when it is invalid.
std::optional<std::map<std::string, Attribute>> directive_attributes(std::string_view text, std::size_t open,
                                                                      std::size_t marker) {
  std::map<std::string, Attribute> attributes;
  const std::size_t limit = std::min(text.size(), marker + kDirectiveScan);
  std::size_t i = open;
  // Starts true so that the first attribute needs no blank before it. Later ones do: in
  // "start=1end=2" the "e" arrives while this is false and the directive is refused.
  bool separated = true;
  while (i < limit) {
    const char c = text[i];
    if (c == '}') return attributes;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      separated = true;
      ++i;
      continue;
    }
    if (!separated) return std::nullopt;
    std::size_t name_end = i;
    while (name_end < limit && (std::isalnum(static_cast<unsigned char>(text[name_end])) || text[name_end] == '_')) {
      ++name_end;
    }
    if (name_end == i || name_end >= limit || text[name_end] != '=') return std::nullopt;
    std::string name(text.substr(i, name_end - i));
    i = name_end + 1;
    Attribute attribute;
    if (i < limit && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < limit) {
        const char v = text[i];
        if (v == '\0') return std::nullopt;
        // Only an escaped quote or backslash loses its backslash; before other characters it stays
        // in the value.
        if (v == '\\' && i + 1 < limit && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          attribute.text += text[i + 1];
          i += 2;
          continue;
        }
        if (v == '"') {
          closed = true;
          ++i;
          break;
        }
        attribute.text += v;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else {
      std::size_t d = i;
      while (d < limit && std::isdigit(static_cast<unsigned char>(text[d]))) ++d;
      // Seven digits at most, so the conversion below cannot overflow a long.
      if (d == i || d - i > 7) return std::nullopt;
      attribute.number = true;
      attribute.value = std::stol(std::string(text.substr(i, d - i)));
      i = d;
    }
    // A repeated name rejects the directive rather than letting one value win.
    if (!attributes.emplace(std::move(name), std::move(attribute)).second) return std::nullopt;
    separated = false;
  }
  // The end or the scan limit came before a "}".
  return std::nullopt;
}

bool nonblank_string(const std::map<std::string, Attribute>& attributes, const std::string& name) {
  const auto found = attributes.find(name);
  return found != attributes.end() && !found->second.number &&
         found->second.text.find_first_not_of(" \t\r\n") != std::string::npos;
}

bool optional_string(const std::map<std::string, Attribute>& attributes, const std::string& name) {
  const auto found = attributes.find(name);
  return found == attributes.end() || !found->second.number;
}

// Clears ok when the value is quoted text and leaves it alone otherwise, so one flag can collect
// the result of several calls.
std::optional<long> number_of(const std::map<std::string, Attribute>& attributes, const std::string& name, bool& ok) {
  const auto found = attributes.find(name);
  if (found == attributes.end()) return std::nullopt;
  if (!found->second.number) ok = false;
  return found->second.value;
}

using Validator = std::optional<std::string> (*)(const std::map<std::string, Attribute>&);

// Returns the file of a valid comment. An unknown attribute, a blank required one or a number out
// of range makes it void, and the text then grants nothing.
std::optional<std::string> code_comment(const std::map<std::string, Attribute>& attributes) {
  static const std::set<std::string> known = {"title", "body", "file", "start", "end", "priority"};
  for (const auto& [name, value] : attributes) {
    if (!known.contains(name)) return std::nullopt;
  }
  if (!nonblank_string(attributes, "title") || !nonblank_string(attributes, "body") ||
      !nonblank_string(attributes, "file")) {
    return std::nullopt;
  }
  bool ok = true;
  const auto start = number_of(attributes, "start", ok);
  const auto end = number_of(attributes, "end", ok);
  const auto priority = number_of(attributes, "priority", ok);
  if (!ok) return std::nullopt;
  if (start && (*start < 1 || *start > 1000000)) return std::nullopt;
  // An end needs a start and may not precede it: start 5 with end 5 passes, end 4 does not.
  if (end && (!start || *end < *start || *end > 1000000)) return std::nullopt;
  if (priority && *priority > 3) return std::nullopt;
  return attributes.at("file").text;
}

// Stricter than a link in its attributes but not in the path, which may be empty here;
// Found::add() drops an empty reference.
std::optional<std::string> file_citation(const std::map<std::string, Attribute>& attributes) {
  static const std::set<std::string> known = {"path", "artifact_kind", "purpose"};
  for (const auto& [name, value] : attributes) {
    if (!known.contains(name)) return std::nullopt;
  }
  const auto path = attributes.find("path");
  if (path == attributes.end() || path->second.number) return std::nullopt;
  if (!optional_string(attributes, "artifact_kind") || !optional_string(attributes, "purpose")) return std::nullopt;
  return path->second.text;
}

// Finds each marker in plain text, parses what follows and keeps the values the validator returns.
// A rejected directive is skipped, and the search goes on one character further, so it does not
// hide a later one.
std::vector<std::string> directives(std::string_view text, std::string_view marker, Validator validate) {
  std::vector<std::string> found;
  const std::string mask = code_mask(text);
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    if (mask[at] != kText) continue;
    // "::code-comment" must not be the tail of a longer run of colons.
    if (at > 0 && text[at - 1] == ':') continue;
    // The marker includes its "{", so parsing starts just behind the brace.
    const auto attributes = directive_attributes(text, at + marker.size(), at);
    if (!attributes) continue;
    if (auto value = validate(*attributes)) found.push_back(std::move(*value));
  }
  return found;
}

}  // namespace

// Searches for "](" and looks back for the "[", so image links, which only add a "!" in front, are
// found as well. Targets are returned as written, repeats included.
std::vector<std::string> markdown_link_targets(std::string_view text) {
  std::vector<std::string> targets;
  const std::string mask = code_mask(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ']' || mask[i] != kText || i + 1 >= text.size() || text[i + 1] != '(') continue;
    // A bracketed link text must open before it on the same line.
    const auto open = text.rfind('[', i);
    const auto line_start = text.rfind('\n', i);
    if (open == std::string_view::npos || (line_start != std::string_view::npos && open < line_start) ||
        mask[open] != kText) {
      continue;
    }
    const std::size_t from = i + 2;
    // The angle form allows spaces and ")" in a target: "[a](<my file (1).md>)" gives "my file
    // (1).md".
    if (from < text.size() && text[from] == '<') {
      const auto close = text.find('>', from + 1);
      if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ')') continue;
      const std::string_view target = text.substr(from + 1, close - from - 1);
      if (!target.empty() && target.find('\n') == std::string_view::npos) targets.emplace_back(target);
    } else {
      // Here the first ")" ends the target, so a path that contains one comes through whole only
      // in the angle form.
      const auto close = text.find(')', from);
      if (close == std::string_view::npos) continue;
      std::string_view target = text.substr(from, close - from);
      if (target.empty() || target.find('\n') != std::string_view::npos) continue;
      // A title after the target ("path "title"") is not part of it.
      if (const auto space = target.find(' '); space != std::string_view::npos) target = target.substr(0, space);
      if (!target.empty()) targets.emplace_back(target);
    }
  }
  return targets;
}

std::vector<std::string> code_comment_references(std::string_view text) {
  return directives(text, "::code-comment{", code_comment);
}

std::vector<std::string> file_citation_references(std::string_view text) {
  return directives(text, ":codex-file-citation{", file_citation);
}

namespace {

// Decodes "%20" to a space and leaves an incomplete or invalid escape as it is, so "100%" is
// unchanged. Decoding can produce a NUL byte or a drive path, which is why reference_path() tests
// for them again afterwards.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A letter, a colon and a slash of either kind: "C:/x" matches, "C:x" does not.
bool drive_path(std::string_view text) {
  return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
         (text[2] == '/' || text[2] == '\\');
}

}  // namespace

std::optional<std::filesystem::path> reference_path(std::string_view reference, const std::string& cwd) {
  std::string_view text = reference;
  // A line number after the path.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos && colon + 1 < text.size()) {
    const std::string_view digits = text.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) text = text.substr(0, colon);
  }
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path;
  if (text.starts_with("file:")) {
    std::string_view rest = text.substr(5);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const auto slash = rest.find('/');
      const std::string_view host = rest.substr(0, slash);
      if (!host.empty() && host != "localhost") return std::nullopt;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (rest.empty()) return std::nullopt;
    path = percent_decoded(rest);
    // A file URL writes a drive path as "/C:/x". Dropping the slash lets the drive test below
    // recognise and refuse it.
    if (path.size() >= 3 && path[0] == '/' && drive_path(std::string_view(path).substr(1))) path.erase(0, 1);
  } else {
    if (drive_path(text)) return std::nullopt;
    // Any other URL scheme ("https:", "mailto:", …).
    const auto colon = text.find(':');
    // A colon alone does not make a URL: in "dir/a:b" the part before it contains "/", which no
    // scheme may, so it stays a path. The test for a colon past position 0 keeps scheme[0] valid.
    if (colon != std::string_view::npos && colon > 0) {
      const std::string_view scheme = text.substr(0, colon);
      bool is_scheme = std::isalpha(static_cast<unsigned char>(scheme[0]));
      for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') is_scheme = false;
      }
      if (is_scheme) return std::nullopt;
    }
    path = percent_decoded(text);
  }
  // Drive paths are paths of another system.
  if (drive_path(path) || path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path result(path);
  if (result.is_relative()) {
    // Without an absolute cwd the result would depend on the working directory of the process, so
    // a relative reference has no answer.
    if (cwd.empty() || !std::filesystem::path(cwd).is_absolute()) return std::nullopt;
    result = std::filesystem::path(cwd) / result;
  }
  // Folds "." and ".." as text, without resolving links. With cwd "/p", "src/../a.md:42" becomes
  // "/p/a.md", while "../x" becomes "/x" and leaves the project; grant() tests containment
  // afterwards.
  return result.lexically_normal();
}

}  // namespace pelorin::attachments
