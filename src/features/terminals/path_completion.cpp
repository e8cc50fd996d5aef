/*
 * Completes the path under the cursor of a draft command line. complete_path() checks the draft,
 * converts the UTF-16 cursor to a character index, splits the line by the shell's rules and takes
 * the unquoted text before the cursor. That text is divided into a directory to list and a name
 * prefix to match, and matches are sorted, capped and quoted. Positions are character indexes
 * throughout and become UTF-16 units again only in the answer. Unsupported input leaves through
 * InvalidInput.
 */
#include "features/terminals/path_completion.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>
#include <vector>

#include "core/failure.hpp"
#include "features/terminals/output_text.hpp"

namespace pelorin::terminals {
namespace {

namespace fs = std::filesystem;

// Drafts are measured in code points, the directory part in UTF-8 bytes.
constexpr std::size_t kMaxDraft = 4096;
constexpr std::size_t kMaxEntries = 2000;
constexpr std::size_t kMaxCandidates = 80;
constexpr std::size_t kMaxDirectory = 4096;

struct Word {
  std::size_t start = 0;  // character index of its first character
  std::size_t end = 0;    // after its last character
  bool quoted_start = false;
  // Value characters with the index of the draft character they come from.
  std::vector<std::pair<std::size_t, char32_t>> value;
};

// Line breaks need no mention, since complete_path() refuses them before splitting.
bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string lower_ascii(std::string s) {
  // The cast matters: tolower() on a negative char, as in a UTF-8 byte, is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<Word> split_posix(const std::u32string& draft) {
  std::vector<Word> words;
  std::optional<Word> word;
  char32_t quote = 0;
  const auto ensure = [&](std::size_t i) {
    if (!word) {
      word = Word{};
      word->start = i;
    }
  };
  for (std::size_t i = 0; i < draft.size(); ++i) {
    const char32_t c = draft[i];
    // Refusal applies inside double quotes as well, and only single quotes lift it. A character
    // after a backslash is not tested, because the escape branch below steps over it.
    if (quote != U'\'') {
      static const std::u32string kRefused = U"$`*?[]{};|&<>()";
      if (kRefused.find(c) != std::u32string::npos) throw InvalidInput("此命令包含暂不支持的 shell 展开或操作符");
    }
    if (quote == 0 && is_space(c)) {
      if (word) {
        word->end = i;
        words.push_back(std::move(*word));
        word.reset();
      }
      continue;
    }
    ensure(i);
    if (c == U'\\' && quote != U'\'') {
      if (i + 1 >= draft.size()) throw InvalidInput("路径末尾的转义尚未完成");
      ++i;
      word->value.emplace_back(i, draft[i]);
      continue;
    }
    if ((c == U'\'' || c == U'"') && (quote == 0 || quote == c)) {
      if (i == word->start) word->quoted_start = true;
      quote = quote == 0 ? c : 0;
      continue;
    }
    word->value.emplace_back(i, c);
  }
  // A quote still open at the end of the draft is accepted, so a path can be completed before its
  // closing quote is typed.
  if (word) {
    word->end = draft.size();
    words.push_back(std::move(*word));
  }
  return words;
}

std::vector<Word> split_cmd(const std::u32string& draft) {
  std::vector<Word> words;
  std::optional<Word> word;
  bool quoted = false;
  for (std::size_t i = 0; i < draft.size(); ++i) {
    const char32_t c = draft[i];
    if (c == U'^') throw InvalidInput("此命令包含暂不支持的 shell 转义");
    // These are refused even between quotes, because cmd expands variables there too; the
    // operators below are refused only outside them.
    if (c == U'%' || c == U'!') throw InvalidInput("此命令包含暂不支持的 shell 展开或操作符");
    if (!quoted && std::u32string_view(U"&|<>()").find(c) != std::u32string_view::npos)
      throw InvalidInput("此命令包含暂不支持的 shell 操作符");
    if (!quoted && is_space(c)) {
      if (word) {
        word->end = i;
        words.push_back(std::move(*word));
        word.reset();
      }
      continue;
    }
    if (!word) {
      word = Word{};
      word->start = i;
    }
    if (c == U'"') {
      if (i == word->start) word->quoted_start = true;
      quoted = !quoted;
      continue;
    }
    word->value.emplace_back(i, c);
  }
  if (word) {
    word->end = draft.size();
    words.push_back(std::move(*word));
  }
  return words;
}

bool bare_posix(const std::string& s) {
  // An empty string does not count as bare, so it becomes '' and not a missing word.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
         });
}

std::string cmd_quote(const std::string& s) {
  const bool bare = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./\\:-").find(c) != std::string_view::npos;
  });
  // Nothing is escaped inside the quotes. That holds because split_cmd() strips quotes and refuses
  // ^, % and !, and complete_path() skips names containing any of these.
  return bare ? s : "\"" + s + "\"";
}

// UTF-16 length of the first `chars` characters.
std::size_t utf16_units(const std::u32string& text, std::size_t chars) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < chars && i < text.size(); ++i) units += text[i] > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the single quotes, adds the quote within double quotes and opens them again: a'b
      // becomes 'a'"'"'b'.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string posix_quote(const std::string& path) { return bare_posix(path) ? path : shell_word(path); }

Json complete_path(const CompletionContext& context, const Json& text, const Json& selection_start) {
  constexpr const char* kDraft = "仅支持最多 4096 字符的单行终端草稿";
  if (!text.is_string()) throw InvalidInput(kDraft);
  const std::u32string draft = from_utf8(text.get<std::string>());
  // The explicit length 3 is needed because the literal starts with NUL, which would otherwise end
  // it at once.
  if (draft.size() > kMaxDraft || draft.find_first_of(std::u32string_view(U"\0\r\n", 3)) != std::u32string::npos)
    throw InvalidInput(kDraft);
  if (!selection_start.is_number_integer()) throw InvalidInput("无效光标位置");
  const auto units_wanted = selection_start.get<long long>();
  if (units_wanted < 0) throw InvalidInput("无效光标位置");
  std::size_t cursor = 0;
  {
    long long units = 0;
    // Characters above U+FFFF take two units. With one such character first, cursor 2 maps to
    // index 1, while cursor 1 overshoots and is refused as inside a character.
    while (units < units_wanted && cursor < draft.size()) {
      units += draft[cursor] > 0xFFFF ? 2 : 1;
      ++cursor;
    }
    if (units < units_wanted) throw InvalidInput("无效光标位置");
    if (units > units_wanted) throw InvalidInput("光标位于字符中间");
  }

  // The shell may be a Windows path: its base name follows the last slash of either kind.
  const auto slash = context.shell.find_last_of("/\\");
  const std::string base_name = lower_ascii(slash == std::string::npos ? context.shell : context.shell.substr(slash + 1));
  const bool cmd = base_name == "cmd" || base_name == "cmd.exe";
  const std::vector<Word> words = cmd ? split_cmd(draft) : split_posix(draft);

  Word word;
  bool found = false;
  for (const auto& w : words) {
    // Both ends are inclusive, so a cursor right behind the last character still completes that
    // word. Words are at least one space apart, so no two can match.
    if (w.start <= cursor && cursor <= w.end) {
      word = w;
      found = true;
      break;
    }
  }
  if (!found) {
    if (cursor < draft.size() && !is_space(draft[cursor])) throw InvalidInput("请将光标放在路径参数内");
    // Between words an empty word stands at the cursor: the base directory is listed and the
    // insertion replaces nothing.
    word.start = word.end = cursor;
  }
  std::u32string typed32;
  // Characters behind the cursor play no part in matching, though they lie within the range
  // reported for replacement.
  for (const auto& [index, c] : word.value) {
    if (index < cursor) typed32.push_back(c);
  }
  std::string typed = to_utf8(typed32);

  const char sep = cmd ? '\\' : '/';
  if (cmd) {
    if (!typed.empty() && typed.front() == '~') throw InvalidInput("暂不支持此 Windows 路径形式");
    // `C:\x` passes, while `C:` and `C:x` are refused because they depend on the drive's own
    // current directory.
    const bool absolute_drive = typed.size() >= 3 && std::isalpha(static_cast<unsigned char>(typed[0])) &&
                                typed[1] == ':' && (typed[2] == '\\' || typed[2] == '/');
    if (typed.size() >= 2 && typed[1] == ':' && !absolute_drive) throw InvalidInput("暂不支持此 Windows 路径形式");
  } else if (!word.quoted_start && !typed.empty() && typed.front() == '~') {
    if (typed == "~") {
      // The answer carries the expanded home directory, since posix_quote() would put a ~ in
      // quotes and the shell would then not expand it. A form such as `~name` is left as typed.
      typed = context.home + "/";
    } else if (typed.rfind("~/", 0) == 0) {
      typed = context.home + typed.substr(1);
    }
  }
  const std::size_t split =
      cmd ? typed.find_last_of("\\/") : typed.rfind('/');
  // For `src/ma` this gives `src/` and the prefix `ma`. dir_part stays as typed so that a relative
  // path is inserted as a relative path.
  const std::string dir_part = split == std::string::npos ? std::string() : typed.substr(0, split + 1);
  const std::string prefix = split == std::string::npos ? typed : typed.substr(split + 1);
  if (dir_part.size() > kMaxDirectory) throw InvalidInput("路径过长");
  fs::path dir = dir_part.empty() ? fs::path(context.base) : fs::path(dir_part);
  if (dir.is_relative()) dir = fs::path(context.base) / dir;

  struct Entry {
    std::string name;
    bool directory;
  };
  std::vector<Entry> matches;
  bool truncated = false;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw InvalidInput("无法读取当前路径，请检查目录是否仍可访问");
    std::size_t examined = 0;
    const std::string prefix_key = cmd ? lower_ascii(prefix) : prefix;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw InvalidInput("无法读取当前路径，请检查目录是否仍可访问");
      // Every entry counts, matching or not. A directory of exactly 2000 entries is read in full;
      // the 2001st marks the answer as truncated.
      if (++examined > kMaxEntries) {
        truncated = true;
        break;
      }
      const std::string name = it->path().filename().string();
      if (cmd && name.find_first_of("%!^\"") != std::string::npos) continue;
      const std::string key = cmd ? lower_ascii(name) : name;
      if (key.compare(0, prefix_key.size(), prefix_key) != 0) continue;
      std::error_code dir_ec;
      // Symbolic links are followed, so a link to a directory counts as one, and an entry that
      // cannot be examined counts as a plain file.
      matches.push_back({name, it->is_directory(dir_ec)});
    }
  }
  // Sorting comes before the cut to kMaxCandidates, so the entries kept are the first in this
  // order and not in the order of the listing.
  std::sort(matches.begin(), matches.end(), [](const Entry& a, const Entry& b) {
    if (a.directory != b.directory) return a.directory;
    return lower_ascii(a.name) < lower_ascii(b.name);
  });
  if (matches.size() > kMaxCandidates) {
    truncated = true;
    matches.resize(kMaxCandidates);
  }
  const auto quote = [&](const std::string& s) { return cmd ? cmd_quote(s) : posix_quote(s); };
  Json candidates = Json::array();
  for (const auto& m : matches) {
    const std::string label = m.name + (m.directory ? std::string(1, sep) : std::string());
    candidates.push_back(Json{{"label", label}, {"insertText", quote(dir_part + label)}, {"isDirectory", m.directory}});
  }
  Json common = nullptr;
  // With a truncated list an unseen name could shorten the common part, so none is offered. For
  // `main.cpp` and `main.hpp` with prefix `ma` it is `main.`, which is longer than the prefix and
  // therefore worth inserting.
  if (!truncated && matches.size() >= 2) {
    const auto fold = [&](char32_t c) { return cmd && c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c; };
    // Comparing code points and not bytes keeps a multi-byte character from being cut in half.
    std::u32string shared = from_utf8(matches.front().name);
    for (const auto& m : matches) {
      const std::u32string name = from_utf8(m.name);
      std::size_t n = 0;
      while (n < shared.size() && n < name.size() && fold(shared[n]) == fold(name[n])) ++n;
      shared.resize(n);
    }
    if (shared.size() > from_utf8(prefix).size()) common = quote(dir_part + to_utf8(shared));
  }
  Json out = Json::object();
  out["cwd"] = context.base;
  out["replaceStart"] = utf16_units(draft, word.start);
  out["replaceEnd"] = utf16_units(draft, word.end);
  out["candidates"] = std::move(candidates);
  out["truncated"] = truncated;
  out["commonPrefixInsertText"] = std::move(common);
  return out;
}

}  // namespace pelorin::terminals
