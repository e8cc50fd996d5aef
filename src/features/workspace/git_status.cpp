// Repository state: porcelain-v2 status below the project, and its version digest.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "features/workspace/git.hpp"
#include "features/workspace/snapshot.hpp"

namespace pelorin::workspace {

namespace {

constexpr const char* kNotRepository = "当前项目不是 Git 工作区，或仓库不可访问";
constexpr const char* kNoGitDir = "无法读取 Git 仓库位置";
constexpr const char* kStatusUnreadable = "Git 变更列表过大或不可读取，请在电脑上检查仓库";

std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// With count 9, a record ending in "my file.txt" gives eight fields and then that name whole. A
// record with too few blanks gives an empty list, which the caller notices by the size.
std::vector<std::string_view> split_fields(std::string_view record, std::size_t count) {
  // The first count-1 fields are space-separated; the last (the path) may contain blanks.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (fields.size() + 1 < count) {
    const std::size_t space = record.find(' ', start);
    if (space == std::string_view::npos) return {};
    fields.push_back(record.substr(start, space - start));
    start = space + 1;
  }
  fields.push_back(record.substr(start));
  return fields;
}

// Returns false, leaving the output untouched, for anything that can't be opened or is not a
// regular file. O_NONBLOCK keeps the open from hanging on a named pipe, and the type is checked on
// the opened descriptor so that it describes the file actually read.
bool file_bytes(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Appends to the entries of the state, sorts them and overwrites header fields as they appear;
// fields without a header keep their value. Records of an unknown type or shape are skipped.
void parse_porcelain_v2(std::string_view output, const std::string& prefix, GitState& state) {
  std::vector<std::string_view> records;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    records.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  // With prefix "app/", "app/src/x.c" becomes "src/x.c", while "lib/y.c" and "app/" itself are
  // rejected. An empty prefix accepts each nonempty path unchanged.
  const auto inside = [&](std::string_view path, std::string& relative) {
    if (path.substr(0, prefix.size()) != prefix || path.size() == prefix.size()) return false;
    relative = std::string(path.substr(prefix.size()));
    return true;
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    if (record.size() < 2) continue;
    if (record.substr(0, 2) == "# ") {
      const auto rest = record.substr(2);
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      const std::string_view key = rest.substr(0, space);
      const std::string value(rest.substr(space + 1));
      if (key == "branch.head") {
        state.branch = value;
      } else if (key == "branch.oid") {
        state.commit = value;
      } else if (key == "branch.upstream") {
        state.upstream = value;
      } else if (key == "branch.ab") {
        long long ahead = 0, behind = 0;
        // "+2 -3" gives 2 ahead and 3 behind. Without two numbers both stay unset and are answered
        // as null, not as zero.
        if (std::sscanf(value.c_str(), "+%lld -%lld", &ahead, &behind) == 2) {
          state.ahead = std::llabs(ahead);
          state.behind = std::llabs(behind);
        }
      }
      continue;
    }
    GitEntry entry;
    std::string path;
    const char type = record[0];
    if (type == '?') {
      if (!inside(record.substr(2), path)) continue;
      entry.path = path;
      entry.untracked = true;
      entry.index = '?';
      entry.worktree = '?';
    } else if (type == '1' || type == '2' || type == 'u') {
      // The number of fields depends on the record type: a rename has one more than an ordinary
      // change, for its score, and a conflict describes three stages.
      const std::size_t count = type == '1' ? 9 : type == '2' ? 10 : 11;
      const auto fields = split_fields(record, count);
      if (fields.size() != count || fields[1].size() != 2) {
        // The old path of a rename is a record of its own. It has to be stepped over along with
        // the malformed one, or it would be parsed as the next entry.
        if (type == '2') ++i;
        continue;
      }
      entry.index = fields[1][0];
      entry.worktree = fields[1][1];
      entry.submodule = !fields[2].empty() && fields[2][0] == 'S';
      entry.conflict = type == 'u';
      const std::string_view own = fields.back();
      std::optional<std::string_view> original;
      if (type == '2') {
        // Taken before the prefix test below, so the old path is consumed even when the entry
        // itself lies outside the project and is dropped.
        if (i + 1 < records.size()) original = records[++i];
      }
      if (!inside(own, path)) continue;
      entry.path = path;
      if (original) {
        std::string old;
        // A file renamed from outside the prefix is still listed, but without an old path.
        if (inside(*original, old)) entry.old_path = old;
      }
    } else {
      continue;
    }
    state.entries.push_back(std::move(entry));
  }
  // The sort ignores case and is stable, so paths that differ only in case keep the order git gave
  // them.
  std::stable_sort(state.entries.begin(), state.entries.end(),
                   [](const GitEntry& a, const GitEntry& b) { return lower(a.path) < lower(b.path); });
}

// An unavailable state answers just the flag and a message, which git_action reuses as its error
// text. Unset optional values become null.
Json GitState::to_json() const {
  if (!available) return {{"available", false}, {"message", kNotRepository}};
  Json rows = Json::array();
  for (const auto& e : entries) {
    rows.push_back({{"path", e.path},
                    {"oldPath", e.old_path ? Json(*e.old_path) : Json()},
                    {"index", std::string(1, e.index)},
                    {"worktree", std::string(1, e.worktree)},
                    {"conflict", e.conflict},
                    {"untracked", e.untracked},
                    {"submodule", e.submodule}});
  }
  return {{"available", true},
          {"project", project},
          {"repository", std::filesystem::path(toplevel).filename().string()},
          {"scope", scope},
          {"branch", branch == "(detached)" || branch.empty() ? Json("(detached)") : Json(branch)},
          {"version", version},
          {"operation", operation ? Json(*operation) : Json()},
          {"commit", commit},
          {"upstream", upstream ? Json(*upstream) : Json()},
          {"ahead", ahead ? Json(*ahead) : Json()},
          {"behind", behind ? Json(*behind) : Json()},
          {"entries", std::move(rows)}};
}

// Returns an unavailable state, with little more than the project name filled in, when rev-parse
// fails; later failures throw. The flag is set only after the status has been parsed.
GitState git_state(const std::string& root) {
  GitState state;
  state.project = std::filesystem::path(root).filename().string();
  // The filter keys are read while the repository is located: two processes at once, then status.
  auto filters = std::async(std::launch::async, [&root] { return neutral_filters(root); });
  // One process for both: the top and the git directory, a line each.
  const GitResult where = run_git(root, {.args = {"rev-parse", "--show-toplevel", "--absolute-git-dir"}});
  if (!where.ok()) {
    try {
      filters.get();
    } catch (const Failure&) {
      // Outside a repository the configuration does not matter.
    }
    return state;
  }
  const std::size_t newline = where.out.find('\n');
  if (newline == std::string::npos) throw InvalidInput(kNoGitDir);
  state.toplevel = where.out.substr(0, newline);
  state.git_dir = trim_line(where.out.substr(newline + 1));
  if (state.git_dir.empty()) throw InvalidInput(kNoGitDir);
  std::error_code ec;
  // For a project at /r/app in a repository at /r the scope is "app" and the prefix "app/". The
  // top is made canonical first, so that a symbolic link in its path does not distort the result.
  const auto relative = std::filesystem::relative(root, std::filesystem::canonical(state.toplevel, ec), ec);
  state.scope = ec || relative.empty() || relative == "." ? "." : relative.generic_string();
  state.prefix = state.scope == "." ? "" : state.scope + "/";
  // Waits for the lookup and rethrows its error. It must come before the status call, which may
  // otherwise run the repository's clean filters to compare file contents.
  state.filters = filters.get();

  // -z leaves unusual paths unquoted, and --untracked-files=all names each new file instead of its
  // directory, so that the paths can be matched and staged one by one.
  const GitResult status = run_git(root, {.args = {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all",
                                                   "--renames", "--ignore-submodules=dirty", "--", "."},
                                          .config = state.filters});
  // Truncated output is refused too, since a partial list would pass for the complete one.
  if (!status.ok()) throw InvalidInput(kStatusUnreadable);
  parse_porcelain_v2(status.out, state.prefix, state);
  state.available = true;
  if (state.branch.empty()) state.branch = "(detached)";

  const std::filesystem::path git_dir = state.git_dir;
  // With the error code a failed lookup does not throw and reads as absent.
  const auto exists = [&](const char* name) { return std::filesystem::exists(git_dir / name, ec); };
  if (exists("MERGE_HEAD")) {
    state.operation = "merge";
  } else if (exists("rebase-merge") || exists("rebase-apply") || exists("CHERRY_PICK_HEAD") || exists("REVERT_HEAD")) {
    state.operation = "other";
  }

  Sha256 digest;
  // The length keeps neighbouring parts apart: a 21-byte HEAD is hashed as "HEAD21:" and then its
  // bytes, so content can't shift from one part to the next and give the same digest.
  const auto part = [&](std::string_view label, std::string_view bytes) {
    digest.update(label);
    digest.update(std::to_string(bytes.size()));
    digest.update(":");
    digest.update(bytes);
  };
  part("status", status.out);
  std::string bytes;
  // The index bytes reveal a file staged again with other content while its status letters stay
  // the same. Reads take no optional locks, so the status call does not rewrite the index and
  // change the version by itself. A file that does not exist adds nothing, and its appearance
  // changes the digest.
  for (const char* name : {"index", "HEAD", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
    if (file_bytes(git_dir / name, bytes)) part(name, bytes);
  }
  for (const auto& entry : state.entries) {
    struct stat info {};
    std::string line = entry.path;
    // Editing an already modified file again leaves the status text as it was; size and timestamps
    // make the version change. A deleted file has none and counts by its path alone.
    if (::lstat((std::filesystem::path(root) / entry.path).c_str(), &info) == 0) {
      line += "\n" + std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
              std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_ctim.tv_sec) + "." +
              std::to_string(info.st_ctim.tv_nsec);
    }
    part("entry", line);
  }
  state.version = digest.hex();
  return state;
}

Json git_status(const std::string& root) { return git_state(root).to_json(); }

}  // namespace pelorin::workspace
