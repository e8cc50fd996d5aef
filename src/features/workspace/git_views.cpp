// What the phone reads of the repository beyond its status: diffs of changed files, history,
// one commit with its files, a file's diff in a commit, and the local branches.
#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "features/workspace/git.hpp"
#include "features/workspace/project_paths.hpp"

namespace pelorin::workspace {

namespace {

constexpr const char* kBadSection = "Git 差异类型无效";
constexpr const char* kStateChanged = "文件状态已变化，请刷新 Git 面板";
constexpr const char* kObjectUnavailable = "文件状态已变化或 Git 对象不可用，请刷新 Git 面板";
constexpr const char* kNoDiffPreview = "此文件类型暂不支持差异预览";
constexpr const char* kBadHistory = "历史查询无效";
constexpr const char* kHistoryUnreadable = "历史记录不可读取或过大，请在电脑上检查仓库";
constexpr const char* kBadRevision = "提交标识无效，请刷新历史";
constexpr const char* kCommitUnreadable = "提交详情不可读取";
constexpr const char* kFilesUnreadable = "此提交的文件列表过大或不可读取";
constexpr const char* kNotInCommit = "文件不属于此提交的项目变更";
constexpr const char* kBranchesUnreadable = "无法读取分支列表";
// 512 KiB. It bounds each text read for a diff, from a git object or from disk, and also the
// header and message output of git show in read_commit.
constexpr std::size_t kBlobLimit = 524288;

// Empty fields between two NULs are kept, because callers address fields by position. A final NUL
// ends the last field and does not open a new one: "a\0\0b\0" gives "a", "" and "b". A last field
// that is empty and unterminated is dropped, which git_branches has to allow for.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) parts.emplace_back(text.substr(start));
      break;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Turns an unavailable repository into a failure carrying the message that git_state prepared, so
// callers can use the returned state without testing it again.
GitState require_repository(const std::string& root) {
  GitState state = git_state(root);
  if (!state.available) throw InvalidInput(state.to_json()["message"].get<std::string>());
  return state;
}

// A blob's text: null when larger than the limit.
std::optional<std::string> blob(const GitState& state, const std::string& root, const std::string& object) {
  const GitResult result = run_git(root, {.args = {"cat-file", "blob", object}, .limit = kBlobLimit});
  // Tested before the exit code, so that output cut at the limit is reported as null whatever
  // status the git process ended with.
  if (result.truncated) return std::nullopt;
  if (result.exit_code != 0) throw InvalidInput(kObjectUnavailable);
  (void)state;
  return result.out;
}

// Reads the file from disk through the link-refusing walker. The path must have at least one
// component, since the parents are taken as everything before the last; git_diff refuses an empty
// path before calling this. Null means larger than the limit, as with blob.
std::optional<std::string> working_file(const std::string& root, const std::string& path) {
  const ProjectRoot project = open_project(root);
  const auto parts = split_relative(path);
  Fd dir = walk_directory(project.fd.get(), {parts.begin(), parts.end() - 1});
  struct stat info {};
  Fd file = open_regular(dir.get(), parts.back(), info, kNoDiffPreview);
  // One byte more than allowed is requested: a file of exactly 524288 bytes is returned whole, and
  // one of 524289 or more is recognised as too large without reading the rest.
  std::string bytes = read_up_to(file.get(), kBlobLimit + 1);
  if (bytes.size() > kBlobLimit) return std::nullopt;
  return bytes;
}

// Reads four consecutive fields from `at`: id, parents, author, date. The caller must have checked
// that they exist. Parents arrive as one space-separated list, so "a1 b2" becomes two array
// elements, and the empty list of a root commit becomes an empty array.
Json commit_fields(const std::vector<std::string>& f, std::size_t at) {
  Json parents = Json::array();
  std::size_t start = 0;
  const std::string& list = f[at + 1];
  while (start < list.size()) {
    std::size_t end = list.find(' ', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) parents.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return {{"id", f[at]}, {"parents", parents}, {"author", f[at + 2]}, {"date", f[at + 3]}};
}

// Accepts a full lower-case hex id, 40 digits for SHA-1 or 64 for SHA-256. Branch names,
// abbreviations and expressions such as "HEAD~1" are refused, and so is text starting with a dash,
// which git would take as an option.
bool valid_revision(const Json& revision) {
  if (!revision.is_string()) return false;
  const std::string& text = revision.get_ref<const std::string&>();
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct CommitDetail {
  Json summary;
  Json entries = Json::array();
};

// Runs git twice: show for the header and message, then diff-tree for the changed files.
// git_commit returns the whole result, while git_history_diff looks up one entry in it, so both
// work from the same list of paths and object ids.
CommitDetail read_commit(const GitState& state, const std::string& root, const std::string& revision) {
  const GitResult shown = run_git(root, {.args = {"show", "-s", "--format=%H%x00%P%x00%an%x00%aI%x00%B", revision, "--"},
                                         .limit = kBlobLimit, .config = state.filters});
  if (!shown.ok()) throw InvalidInput(kCommitUnreadable);
  auto fields = split_nul(shown.out);
  // The message is the fifth field. An empty one still leaves the newline that git prints after
  // the format, so a well-formed commit does not fall short here.
  if (fields.size() < 5) throw InvalidInput(kCommitUnreadable);
  CommitDetail detail;
  detail.summary = commit_fields(fields, 0);
  std::string message = fields[4];
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  detail.summary["message"] = message;

  // -z delivers paths unquoted and NUL-terminated, which names with spaces, quotes or non-ASCII
  // letters need. --no-abbrev gives full object ids, which git_history_diff later passes to blob,
  // and -M pairs a deletion and an addition into a rename.
  std::vector<std::string> args = {"diff-tree", "--no-commit-id", "--raw", "--no-abbrev", "-z", "-r", "-M"};
  const Json& parents = detail.summary["parents"];
  // A commit without parents is compared with the empty tree, so its files appear as added.
  // Otherwise the first parent is the old side; for a merge this lists what the merge brought into
  // the branch it was made on.
  if (parents.empty()) {
    args.push_back("--root");
  } else {
    args.push_back(parents[0].get<std::string>());
  }
  args.insert(args.end(), {revision, "--", "."});
  const GitResult tree = run_git(root, {.args = args, .config = state.filters});
  if (!tree.ok()) throw InvalidInput(kFilesUnreadable);
  const auto parts = split_nul(tree.out);
  for (std::size_t i = 0; i < parts.size();) {
    const std::string& meta = parts[i];
    // Anything that is not a record header is skipped one part at a time until the next part
    // beginning with a colon.
    if (meta.empty() || meta[0] != ':') {
      ++i;
      continue;
    }
    // ":oldmode newmode oldid newid status"
    std::vector<std::string> m;
    // Starts after the colon. For ":100644 100644 <old> <new> R087" the pieces are two modes, two
    // ids and "R087"; the first letter of the last is the change, and the digits after it are the
    // similarity score.
    std::size_t start = 1;
    while (start <= meta.size()) {
      std::size_t end = meta.find(' ', start);
      if (end == std::string::npos) end = meta.size();
      m.push_back(meta.substr(start, end - start));
      start = end + 1;
    }
    if (m.size() < 5 || m[4].empty()) break;
    const char change = m[4][0];
    const bool two = change == 'R' || change == 'C';
    // A rename or copy is followed by two paths, other changes by one. If the output ends before
    // them, parsing stops and the entries gathered so far are kept.
    if (i + (two ? 2 : 1) >= parts.size()) break;
    const std::string first = parts[i + 1];
    const std::string second = two ? parts[i + 2] : first;
    i += two ? 3 : 2;
    // git reports paths from the top of the repository, while the phone works with paths inside
    // the project. With prefix "app/", "app/a.txt" becomes "a.txt" and "lib/b.txt" becomes null,
    // as does the bare prefix itself.
    const auto inside = [&](const std::string& p) -> std::optional<std::string> {
      if (p.compare(0, state.prefix.size(), state.prefix) != 0 || p.size() == state.prefix.size()) return std::nullopt;
      return p.substr(state.prefix.size());
    };
    const auto path = inside(second);
    if (!path) continue;
    const auto old_path = two ? inside(first) : path;
    // When a file was moved in from outside the project, its old content is not exposed: the old
    // id becomes zeros of the same length, which git_history_diff reads as an empty old side, and
    // oldPath is null.
    const std::string old_id = old_path ? m[2] : std::string(m[2].size(), '0');
    detail.entries.push_back({{"path", *path},
                              {"oldPath", two ? (old_path ? Json(*old_path) : Json()) : Json()},
                              {"change", std::string(1, change)},
                              {"oldId", old_id},
                              {"newId", m[3]},
                              {"submodule", m[0] == "160000" || m[1] == "160000"}});
  }
  return detail;
}

}  // namespace

// The section and path sent by the phone are checked against a fresh status before any content is
// read. The answer holds path, oldPath and section, plus either a kind or the fields produced by
// text_diff.
Json git_diff(const std::string& root, const Json& path_value, const Json& section_value) {
  const std::string path = path_value.is_string() ? path_value.get<std::string>() : "";
  const auto parts = split_relative(path);
  const std::string section = section_value.is_string() ? section_value.get<std::string>() : "";
  if (section != "staged" && section != "unstaged" && section != "untracked" && section != "conflict") {
    throw InvalidInput(kBadSection);
  }
  const GitState state = require_repository(root);
  const auto found = std::find_if(state.entries.begin(), state.entries.end(),
                                  [&](const GitEntry& e) { return e.path == path; });
  // An empty path, which is also what a non-string value becomes, passes split_relative but names
  // the project itself, so it is refused here before working_file could be given no components.
  if (parts.empty() || found == state.entries.end()) throw InvalidInput(kStateChanged);
  const GitEntry& entry = *found;
  // The phone's list may be out of date. Conflicted and untracked entries fit only their own
  // section, and for the rest a '.' means that side has no change. An entry with index 'M' and
  // worktree '.' fits "staged" but not "unstaged".
  bool fits = false;
  if (entry.conflict) {
    fits = section == "conflict";
  } else if (entry.untracked) {
    fits = section == "untracked";
  } else if (section == "staged") {
    fits = entry.index != '.';
  } else if (section == "unstaged") {
    fits = entry.worktree != '.';
  }
  if (!fits) throw InvalidInput(kStateChanged);
  Json base = {{"path", path}, {"oldPath", entry.old_path ? Json(*entry.old_path) : Json()}, {"section", section}};
  // Answered before any content is read, since a submodule is a directory on disk and a commit id
  // in git, not a text.
  if (entry.submodule) {
    base["kind"] = "submodule";
    return base;
  }
  // An empty string stands for a side that does not exist, such as the old side of a new file;
  // null stands for a side over the size limit. Branches that leave a side alone therefore mean
  // "no content", not "too large".
  std::optional<std::string> before = std::string();
  std::optional<std::string> after = std::string();
  const std::string full = state.prefix + path;
  if (section == "untracked" || section == "conflict") {
    after = working_file(root, path);
  } else if (section == "staged") {
    // A rename without a known old path is treated as an addition, so no old text is requested
    // from HEAD under a name that may not exist there.
    const bool added = entry.index == 'A' || (entry.index == 'R' && !entry.old_path);
    if (!added) before = blob(state, root, "HEAD:" + state.prefix + entry.old_path.value_or(path));
    if (entry.index != 'D') after = blob(state, root, ":" + full);
  } else {
    if (entry.index != 'A') before = blob(state, root, ":" + full);
    if (entry.worktree != 'D') after = working_file(root, path);
  }
  // A conflict is returned as the full working text instead of a diff, with any conflict markers
  // still in it. Over the limit there is no text, only the kind "large".
  if (section == "conflict") {
    if (!after) {
      base["kind"] = "large";
    } else {
      base["kind"] = "conflict";
      base["text"] = *after;
    }
    return base;
  }
  // For a staged rename the old side carries the former name; in the other sections both sides
  // carry the current one.
  Json diff = text_diff(before, after, section == "staged" ? entry.old_path.value_or(path) : path, path);
  base.update(diff);
  return base;
}

Json git_history(const std::string& root, const Json& limit_value, const Json& ref_value) {
  const GitState state = require_repository(root);
  if (!limit_value.is_number_integer() || limit_value.get<std::int64_t>() < 1 || limit_value.get<std::int64_t>() > 1000 ||
      !ref_value.is_string() || (ref_value != "all" && ref_value != "current")) {
    throw InvalidInput(kBadHistory);
  }
  const auto limit = limit_value.get<std::int64_t>();
  std::vector<std::string> revisions;
  if (ref_value == "all") revisions.push_back("--all");
  // A repository without commits has no HEAD to resolve, and naming it would make git log fail.
  // With "current" that leaves no revision at all, and an empty history is returned without
  // running git.
  if (state.commit != "(initial)") revisions.push_back("HEAD");
  if (revisions.empty()) return {{"commits", Json::array()}, {"hasMore", false}, {"scope", state.scope}};
  // One commit more than requested is fetched to learn whether older ones exist. For a limit of
  // 50, git may return 51; the loop stores 50, counts 51, and hasMore becomes true.
  std::vector<std::string> args = {"log", "--topo-order", "-n", std::to_string(limit + 1),
                                   "--format=%H%x00%P%x00%an%x00%aI%x00%s%x00%D", "-z"};
  args.insert(args.end(), revisions.begin(), revisions.end());
  // Ends the revisions, so that a file called HEAD cannot make the argument ambiguous.
  args.push_back("--");
  const GitResult log = run_git(root, {.args = args, .config = state.filters});
  if (!log.ok()) throw InvalidInput(kHistoryUnreadable);
  const auto fields = split_nul(log.out);
  Json commits = Json::array();
  std::size_t count = 0;
  // Six fields make one commit, in the order of the format above. An incomplete group at the end
  // is ignored.
  for (std::size_t i = 0; i + 6 <= fields.size(); i += 6) {
    ++count;
    if (commits.size() >= static_cast<std::size_t>(limit)) continue;
    Json commit = commit_fields(fields, i);
    // A newline left before the hash would go to the phone and come back with it, and
    // valid_revision would then refuse the id.
    std::string id = commit["id"];
    while (!id.empty() && id.front() == '\n') id.erase(0, 1);
    commit["id"] = id;
    commit["subject"] = fields[i + 4];
    commit["refs"] = fields[i + 5];
    commits.push_back(std::move(commit));
  }
  return {{"commits", std::move(commits)}, {"hasMore", count > static_cast<std::size_t>(limit)}, {"scope", state.scope}};
}

Json git_commit(const std::string& root, const Json& revision) {
  if (!valid_revision(revision)) throw InvalidInput(kBadRevision);
  const GitState state = require_repository(root);
  CommitDetail detail = read_commit(state, root, revision.get<std::string>());
  detail.summary["entries"] = std::move(detail.entries);
  return detail.summary;
}

Json git_history_diff(const std::string& root, const Json& revision, const Json& path_value) {
  if (!valid_revision(revision)) throw InvalidInput(kBadRevision);
  const std::string path = path_value.is_string() ? path_value.get<std::string>() : "";
  // Called for its checks alone: a malformed path throws here, before git is started.
  split_relative(path);
  const GitState state = require_repository(root);
  const CommitDetail detail = read_commit(state, root, revision.get<std::string>());
  // Points into detail.entries, so detail has to outlive it. Requiring a match limits the readable
  // objects to those the commit changed inside the project; the ids below come from git and not
  // from the phone.
  const Json* entry = nullptr;
  for (const auto& e : detail.entries) {
    if (e["path"] == path) entry = &e;
  }
  if (entry == nullptr) throw InvalidInput(kNotInCommit);
  const std::string old_path = (*entry)["oldPath"].is_string() ? (*entry)["oldPath"].get<std::string>() : path;
  Json base = {{"path", path}, {"oldPath", (*entry)["oldPath"]}, {"revision", revision}};
  if ((*entry)["submodule"].get<bool>()) {
    base["kind"] = "submodule";
    return base;
  }
  // An id of zeros means the file is absent on that side, as for an added or deleted file, and
  // becomes empty text; asking git for such an object would fail.
  const auto side = [&](const std::string& id) -> std::optional<std::string> {
    if (std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; })) return std::string();
    return blob(state, root, id);
  };
  base.update(text_diff(side((*entry)["oldId"]), side((*entry)["newId"]), old_path, path));
  return base;
}

Json git_branches(const std::string& root) {
  const GitState state = require_repository(root);
  const GitResult refs = run_git(root, {.args = {"for-each-ref", "--sort=refname",
                                                 "--format=%(refname:short)%00%(objectname)%00%(upstream:short)",
                                                 "refs/heads/"},
                                        .config = state.filters});
  if (!refs.ok()) throw InvalidInput(kBranchesUnreadable);
  Json branches = Json::array();
  std::size_t start = 0;
  while (start < refs.out.size()) {
    std::size_t end = refs.out.find('\n', start);
    if (end == std::string::npos) end = refs.out.size();
    const auto fields = split_nul(std::string_view(refs.out).substr(start, end - start));
    start = end + 1;
    // Needs a name and an id. A branch without an upstream ends in an unterminated empty field,
    // which split_nul drops, so two fields are normal and upstream becomes null.
    if (fields.size() < 2) continue;
    const std::string upstream = fields.size() > 2 ? fields[2] : "";
    branches.push_back({{"name", fields[0]},
                        {"id", fields[1]},
                        {"upstream", upstream.empty() ? Json() : Json(upstream)},
                        {"current", fields[0] == state.branch}});
  }
  return {{"branches", std::move(branches)}};
}

}  // namespace pelorin::workspace
