// The git operations the phone may perform, each under the repository's operation lock and only
// on the state the phone has shown (its status version).
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "features/workspace/git.hpp"
#include "features/workspace/project_paths.hpp"

namespace pelorin::workspace {

namespace {

constexpr const char* kUnsupported = "不支持此 Git 操作";
constexpr const char* kLocked = "另一个 Git 操作正在执行，请稍后刷新";
constexpr const char* kStale = "仓库已发生变化，请刷新并核对后重新操作";
constexpr const char* kOtherOperation = "仓库正在变基或拣选，请先在电脑上完成该操作";
constexpr const char* kWholeRepository = "此操作影响整个仓库，请在仓库根目录对应的聊天中操作";
constexpr const char* kChooseChange = "请选择项目中的变更文件";
constexpr const char* kEntryChanged = "文件状态已变化或为子模块，请刷新后在电脑上处理";
constexpr const char* kDetached = "当前为分离 HEAD，请先创建分支再提交";
constexpr const char* kResolveFirst = "请先解决冲突并暂存文件";
constexpr const char* kStageFirst = "请先暂存需要提交的文件";
constexpr const char* kMessageInvalid = "请填写提交说明（最多 16 KB）";
constexpr const char* kNoMerge = "当前没有可中止的合并";
constexpr const char* kFinishMerge = "请先完成或中止当前合并";
constexpr const char* kUncommitted = "请先提交或在电脑上保存未提交的改动，再操作分支";
constexpr const char* kBadBranch = "分支名称无效";
constexpr const char* kBranchExists = "同名分支已存在";
constexpr const char* kOtherBranch = "请选择另一个已存在的本地分支";
constexpr const char* kMergePending = "合并尚未完成，请检查变更；可解决冲突后提交，或中止本次合并。";
constexpr const char* kFailed =
    "Git 操作未完成或结果未确认。请刷新状态和历史；如无变化，请在电脑上检查 Git 身份、签名、hooks 或仓库锁后重试。";

// Serves as the list of allowed actions as well as their success messages. An action added here
// also needs its own branch in git_action: the last else there runs a merge, and a name without a
// branch would end up in it.
const std::vector<std::pair<std::string, std::string>> kMessages = {
    {"stage", "已暂存文件"},          {"unstage", "已取消暂存"},
    {"stage-all", "已暂存项目变更"},  {"unstage-all", "已取消项目暂存"},
    {"commit", "已提交到本地分支"},   {"create-branch", "已创建并切换分支"},
    {"switch-branch", "已切换分支"},  {"merge", "分支已合并"},
    {"abort-merge", "已中止合并"}};

// The repository's operation lock, held while the object lives.
class OperationLock {
 public:
  // The lock is the flock on the open descriptor, not the presence of the file, which stays behind
  // after use. Each object opens the file itself, so two threads of one process exclude each other
  // too. O_CLOEXEC keeps the descriptor from programs started meanwhile, which could otherwise
  // hold the lock longer than this object lives.
  explicit OperationLock(const std::string& git_dir) {
    const std::string path = (std::filesystem::path(git_dir) / "vantry-workbench.lock").string();
    fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) throw InvalidInput(kLocked);
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) throw InvalidInput(kLocked);
  }

 private:
  Fd fd_;  // closing it releases the lock
};

// A missing key and a value that is not a string both read as empty, which callers treat as
// nothing chosen.
std::string text_of(const Json& params, const char* key) {
  const auto found = params.find(key);
  return found != params.end() && found->is_string() ? found->get<std::string>() : "";
}

// The full "refs/heads/" name is asked for, so a tag or remote branch of the same name does not
// count as a local branch.
bool branch_exists(const std::string& root, const std::string& name) {
  return run_git(root, {.args = {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}}).exit_code == 0;
}

// Returns the name once git accepts it and prints it back unchanged. The length limit is in bytes,
// and a leading "-" is refused first because git would take it for an option.
std::string checked_branch(const std::string& root, const Json& value) {
  if (!value.is_string()) throw InvalidInput(kBadBranch);
  const std::string name = value.get<std::string>();
  if (name.empty() || name.size() > 200 || name.front() == '-') throw InvalidInput(kBadBranch);
  const GitResult checked = run_git(root, {.args = {"check-ref-format", "--branch", name}});
  std::string out = checked.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // With --branch git expands shorthand: "@{-1}" prints the name of the previously used branch.
  // Comparing the output with the input refuses such forms, so later commands act on exactly the
  // name that was sent.
  if (!checked.ok() || out != name) throw InvalidInput(kBadBranch);
  return name;
}

}  // namespace

// Checks the request against the state, builds a single git command, runs it and answers with the
// state read afterwards. The lock is held from the second state read to the return.
Json git_action(const std::string& root, const Json& params) {
  const std::string action = text_of(params, "action");
  const auto message_of = std::find_if(kMessages.begin(), kMessages.end(), [&](const auto& m) { return m.first == action; });
  if (message_of == kMessages.end()) throw InvalidInput(kUnsupported);
  // Needed only to find the git directory where the lock file lives. Another operation may finish
  // before the lock is taken, so the decisions below rest on the state read again under it.
  const GitState before_lock = git_state(root);
  if (!before_lock.available) throw InvalidInput(before_lock.to_json()["message"].get<std::string>());

  OperationLock lock(before_lock.git_dir);
  const GitState state = git_state(root);
  if (!state.available) throw InvalidInput(state.to_json()["message"].get<std::string>());
  // A missing version, or one of another type, counts as stale. The comparison has to stay under
  // the lock, or another request could change the repository between the check and the command.
  if (!params.contains("version") || params["version"] != state.version) throw InvalidInput(kStale);
  if (state.operation == "other") throw InvalidInput(kOtherOperation);
  const bool per_file = action == "stage" || action == "unstage" || action == "stage-all" || action == "unstage-all";
  // Commits, merges and branch changes reach beyond a project in a subdirectory, so they require
  // the project to be the top of the repository. Staging is limited by its paths and may run from
  // below.
  if (!per_file && state.scope != ".") throw InvalidInput(kWholeRepository);

  GitCall call{.write = true};
  if (per_file) {
    std::vector<std::string> paths;
    if (action == "stage-all" || action == "unstage-all") {
      // Git runs in the project directory, so "." covers the project and not the rest of the
      // repository.
      paths = {"."};
    } else {
      const std::string path = text_of(params, "path");
      if (path.empty()) throw InvalidInput(kChooseChange);
      const auto parts = split_relative(path);
      for (const auto& part : parts) {
        if (names_git_directory(part)) throw InvalidInput(kChooseChange);
      }
      // The path must be one the status lists as changed, spelled exactly the same. The old name
      // of a renamed file is not an entry and can't be chosen by itself.
      const auto entry = std::find_if(state.entries.begin(), state.entries.end(),
                                      [&](const GitEntry& e) { return e.path == path; });
      if (entry == state.entries.end() || entry->submodule) throw InvalidInput(kEntryChanged);
      // Checks that the directories leading to the file can be opened inside the project. A file
      // deleted from the working tree is exempt, since its directory may be gone with it and the
      // deletion must still be stageable.
      if (action == "stage" && entry->worktree != 'D') {
        const ProjectRoot project = open_project(root);
        walk_directory(project.fd.get(), {parts.begin(), parts.end() - 1});
      }
      paths = {path};
      // A staged rename is two index changes. After renaming a.txt to b.txt, restoring only b.txt
      // would leave the deletion of a.txt staged.
      if (action == "unstage" && entry->old_path) paths.push_back(*entry->old_path);
    }
    if (action == "stage" || action == "stage-all") {
      call.args = {"add", "-A", "--"};
    } else if (state.commit == "(initial)") {
      // Before the first commit there is no HEAD to restore from, so unstaging means removing the
      // paths from the index. --cached leaves the files on disk, and -f is needed when the staged
      // content differs from the file.
      call.args = {"rm", "-r", "-f", "--cached", "--ignore-unmatch", "--"};
    } else {
      call.args = {"restore", "--staged", "--source=HEAD", "--"};
    }
    call.args.insert(call.args.end(), paths.begin(), paths.end());
  } else if (action == "commit") {
    if (state.branch == "(detached)") throw InvalidInput(kDetached);
    const bool conflicts = std::any_of(state.entries.begin(), state.entries.end(), [](const GitEntry& e) { return e.conflict; });
    if (conflicts) throw InvalidInput(kResolveFirst);
    // Untracked entries carry '?' in the index column, which also differs from '.', so they must
    // be excluded by their flag.
    const bool staged = std::any_of(state.entries.begin(), state.entries.end(),
                                    [](const GitEntry& e) { return !e.untracked && e.index != '.'; });
    // A merge may be committed with nothing staged, as when every conflict was resolved in favour
    // of the current branch; the commit still records the second parent.
    if (state.operation != "merge" && !staged) throw InvalidInput(kStageFirst);
    const Json& message_value = params.contains("message") ? params["message"] : Json();
    const std::string message = message_value.is_string() ? message_value.get<std::string>() : "";
    // True for an empty message as well, since all_of holds on an empty range. The 16000 limit
    // below counts bytes, so Chinese text reaches it after about 5300 characters.
    const bool blank = std::all_of(message.begin(), message.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (blank || message.size() > 16000 || message.find('\0') != std::string::npos) throw InvalidInput(kMessageInvalid);
    // The message goes through standard input, so no character in it can be read as an option.
    call.args = {"commit", "--file=-"};
    call.input = message;
  } else if (action == "abort-merge") {
    if (state.operation != "merge") throw InvalidInput(kNoMerge);
    call.args = {"merge", "--abort"};
  } else {
    if (state.operation) throw InvalidInput(kFinishMerge);
    // Untracked files are entries too, so even a single new file blocks creating, switching and
    // merging branches.
    if (!state.entries.empty()) throw InvalidInput(kUncommitted);
    const std::string name = checked_branch(root, params.contains("branch") ? params["branch"] : Json());
    const bool exists = branch_exists(root, name);
    if (action == "create-branch") {
      if (exists) throw InvalidInput(kBranchExists);
      call.args = {"switch", "-c", name};
    } else {
      if (!exists || name == state.branch) throw InvalidInput(kOtherBranch);
      if (action == "switch-branch") {
        call.args = {"switch", "--no-guess", name};
      } else {
        // The full reference name makes git merge the local branch even when a tag has the same
        // name.
        call.args = {"merge", "--no-edit", "--no-stat", "--no-autostash", "refs/heads/" + name};
      }
    }
  }

  const GitResult result = run_git(root, call);
  const GitState after = git_state(root);
  if (!result.ok()) {
    // A merge that stops leaves MERGE_HEAD behind, which is answered as a result rather than an
    // error so that the user can go on. It is "conflict" when entries are in conflict, and
    // "merge-pending" when the merge stopped for another reason, such as a hook refusing the
    // commit.
    if (action == "merge" && after.operation == "merge") {
      const bool conflicts = std::any_of(after.entries.begin(), after.entries.end(), [](const GitEntry& e) { return e.conflict; });
      return {{"outcome", conflicts ? "conflict" : "merge-pending"}, {"message", kMergePending}, {"state", after.to_json()}};
    }
    throw InvalidInput(kFailed);
  }
  return {{"outcome", "success"}, {"message", message_of->second}, {"state", after.to_json()}};
}

}  // namespace pelorin::workspace
