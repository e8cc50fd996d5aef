/*
 * Runs the project's Git operations against real repositories made with the git command line. Each
 * test prepares a state with git itself, calls the operation under test, and checks the JSON
 * answer or, for failures, the exact message shown to the user. Writing actions must carry the
 * version from a status read, which ties them to the state the user saw. Locking, merge conflicts,
 * and keeping reads from starting programs named in the repository's configuration are covered
 * too, along with the plain diff functions.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "core/process.hpp"
#include "features/workspace/git.hpp"
#include "features/workspace/workspace.hpp"
#include "workspace_fixture.hpp"

namespace pelorin::workspace {
namespace {

// A fresh repository for each test, with its own identity, branch name and signing switch, so that
// the tester's global git settings don't decide the outcome. Helper files go to base_, outside the
// work tree, where they can't show up as changes.
class Git : public testing::ProjectDir {
 protected:
  void SetUp() override {
    ProjectDir::SetUp();
    run({"init", "-q", "-b", "main"});
    run({"config", "user.name", "Tester"});
    run({"config", "user.email", "tester@example.invalid"});
    run({"config", "commit.gpgSign", "false"});
  }

  // Runs git in the project and drops trailing newlines, so that output can be compared directly
  // or passed on as an argument, such as a commit id. A failing command is reported with git's own
  // error text, but the test goes on.
  std::string run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "git");
    ProcessOptions options{.argv = args, .cwd = root_, .stdin_data = input};
    const ProcessResult result = run_process(options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void commit_all(const std::string& message) {
    run({"add", "-A"});
    run({"commit", "-q", "-m", message});
  }

  Json status() { return operate(root(), "git-status", {}); }
  // Reads the status just before acting, so the version is current and a failure comes from the
  // action's other arguments or the repository's condition. A test of an outdated version has to
  // call operate() itself.
  Json act(Json params) {
    params["version"] = status()["version"];
    return operate(root(), "git-action", params);
  }
  // A script that records that it ran, for settings that name programs.
  std::string planted_program() {
    const auto script = base_ / "planted.sh";
    // The closing cat copies input to output, so the script also works as a content filter and git
    // can carry on after running it.
    std::ofstream(script) << "#!/bin/sh\necho ran >> '" << (base_ / "marker").string() << "'\ncat\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
  }
  bool planted_ran() const { return std::filesystem::exists(base_ / "marker"); }
};

// Returns an empty string when nothing was thrown, so a comparison with an expected message then
// fails.
std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Failure& e) {
    return e.message();
  }
  return "";
}

TEST_F(Git, StatusListsTheProjectsChangesWithAVersion) {
  write("a.txt", "one\n");
  write("old name.txt", "rename me\n");
  write("sub/b.txt", "b\n");
  commit_all("first");
  write("a.txt", "two\n");
  write("new ü.txt", "new\n");
  run({"mv", "old name.txt", "new name.txt"});
  write("sub/b.txt", "changed\n");

  Json state = status();
  ASSERT_EQ(state["available"], true);
  EXPECT_EQ(state["branch"], "main");
  EXPECT_EQ(state["scope"], ".");
  EXPECT_EQ(state["commit"].get<std::string>().size(), 40u);
  EXPECT_EQ(state["operation"], nullptr);
  EXPECT_EQ(state["upstream"], nullptr);
  std::map<std::string, Json> by_path;
  for (const auto& e : state["entries"]) by_path[e["path"]] = e;
  // Four entries, not five: the rename is a single entry that carries its old name.
  ASSERT_EQ(by_path.size(), 4u) << state.dump();
  EXPECT_EQ(by_path["a.txt"]["worktree"], "M");
  // A dot means no change on that side: a.txt was edited but not staged.
  EXPECT_EQ(by_path["a.txt"]["index"], ".");
  EXPECT_EQ(by_path["new ü.txt"]["untracked"], true);
  EXPECT_EQ(by_path["new name.txt"]["index"], "R");
  EXPECT_EQ(by_path["new name.txt"]["oldPath"], "old name.txt");

  // A change to a changed file changes the version even when git's output stays the same.
  const std::string version = state["version"];
  // Reading twice with nothing changed in between must give the same version, or every action
  // would be turned away as outdated.
  EXPECT_EQ(status()["version"], version);
  write("a.txt", "three\n");
  EXPECT_NE(status()["version"], version);

  // A project below the repository's top sees only its own changes, relative to itself.
  const Json inner = operate(at("sub").string(), "git-status", {});
  EXPECT_EQ(inner["scope"], "sub");
  ASSERT_EQ(inner["entries"].size(), 1u);
  EXPECT_EQ(inner["entries"][0]["path"], "b.txt");

  std::filesystem::create_directory(base_ / "plain");
  // A folder outside any repository is a normal answer, not an error.
  EXPECT_EQ(operate((base_ / "plain").string(), "git-status", {})["available"], false);
}

TEST(UnifiedHunks, Table) {
  struct Case {
    std::string before, after, hunks;
  };
  const Case cases[] = {
      {"a\nb\n", "a\nb\n", ""},
      {"", "x\ny\n", "@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"x\n", "", "@@ -1 +0,0 @@\n-x\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nfive\n6\n7\n8\n",
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"a\nb", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      // Changes with 7 unchanged lines between them make two hunks; with 6, one (as diff -u).
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", "x\n2\n3\n4\n5\n6\n7\n8\ny\n",
       "@@ -1,4 +1,4 @@\n-1\n+x\n 2\n 3\n 4\n@@ -6,4 +6,4 @@\n 6\n 7\n 8\n-9\n+y\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "x\n2\n3\n4\n5\n6\n7\ny\n",
       "@@ -1,8 +1,8 @@\n-1\n+x\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + "→" + c.after);
    EXPECT_EQ(unified_hunks(c.before, c.after), c.hunks);
  }
  // An absent text is answered as "large", with no diff attempted. A NUL byte or invalid UTF-8
  // such as 0xFF makes the pair "binary", and equal texts leave only a metadata change.
  EXPECT_EQ(text_diff(std::nullopt, "x", "a", "a")["kind"], "large");
  EXPECT_EQ(text_diff(std::string("a\0", 2), "x", "a", "a")["kind"], "binary");
  EXPECT_EQ(text_diff("\xff", "x", "a", "a")["kind"], "binary");
  EXPECT_EQ(text_diff("same", "same", "a", "a")["metadataOnly"], true);
  std::string many;
  // 4001 lines against 4002: the answer is "large" although a single line was added, so the limit
  // concerns the texts and not the size of the change.
  for (int i = 0; i < 4001; ++i) many += std::to_string(i) + "\n";
  EXPECT_EQ(text_diff(many, many + "end\n", "a", "a")["kind"], "large");
}

TEST_F(Git, DiffsOfEachSection) {
  write("a.txt", "one\ntwo\n");
  commit_all("first");
  write("a.txt", "one\nTWO\n");
  run({"add", "a.txt"});
  // Leaves three versions of a.txt: two lines in the commit, TWO in the index, and a third line in
  // the work tree. Staged compares the first two, unstaged the last two, so neither diff may show
  // the other's change.
  write("a.txt", "one\nTWO\nthree\n");
  write("fresh.txt", "hi\n");

  const auto diff = [&](const std::string& path, const std::string& section) {
    return operate(root(), "git-diff", {{"path", path}, {"section", section}});
  };
  EXPECT_EQ(diff("a.txt", "staged")["diff"], "--- a.txt\n+++ a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n");
  EXPECT_EQ(diff("a.txt", "unstaged")["diff"], "--- a.txt\n+++ a.txt\n@@ -1,2 +1,3 @@\n one\n TWO\n+three\n");
  EXPECT_EQ(diff("fresh.txt", "untracked")["diff"], "--- fresh.txt\n+++ fresh.txt\n@@ -0,0 +1 @@\n+hi\n");
  // An untracked file has no staged side; asking for one is treated as a view that has gone out of
  // date.
  EXPECT_EQ(message_of([&] { diff("fresh.txt", "staged"); }), "文件状态已变化，请刷新 Git 面板");
  EXPECT_EQ(message_of([&] { diff("a.txt", "sideways"); }), "Git 差异类型无效");
}

TEST_F(Git, ActionsActOnlyOnTheStateShown) {
  write("a.txt", "one\n");
  commit_all("first");
  write("a.txt", "two\n");

  const Json shown = status();
  write("a.txt", "three\n");  // the repository moves on after the phone read it
  EXPECT_EQ(message_of([&] {
              operate(root(), "git-action", {{"action", "stage"}, {"path", "a.txt"}, {"version", shown["version"]}});
            }),
            "仓库已发生变化，请刷新并核对后重新操作");

  const Json staged = act({{"action", "stage"}, {"path", "a.txt"}});
  EXPECT_EQ(staged["outcome"], "success");
  EXPECT_EQ(staged["message"], "已暂存文件");
  // The answer carries the state after the action, so a client can update without another status
  // request.
  EXPECT_EQ(staged["state"]["entries"][0]["index"], "M");
  EXPECT_EQ(message_of([&] { act({{"action", "commit"}, {"message", "  \n"}}); }), "请填写提交说明（最多 16 KB）");
  // A path inside .git is never among the changed files, so it can't be staged.
  EXPECT_EQ(message_of([&] { act({{"action", "stage"}, {"path", ".git/config"}}); }), "请选择项目中的变更文件");
  EXPECT_EQ(message_of([&] { act({{"action", "push"}}); }), "不支持此 Git 操作");

  const Json committed = act({{"action", "commit"}, {"message", "Second commit\n\nbody"}});
  EXPECT_EQ(committed["outcome"], "success");
  EXPECT_EQ(run({"log", "-1", "--format=%s"}), "Second commit");
  EXPECT_EQ(run({"show", "HEAD:a.txt"}), "three");

  // Two commits exist and one is requested, so hasMore has to be true.
  const Json history = operate(root(), "git-history", {{"limit", 1}, {"ref", "current"}});
  ASSERT_EQ(history["commits"].size(), 1u);
  EXPECT_EQ(history["hasMore"], true);
  EXPECT_EQ(history["commits"][0]["subject"], "Second commit");
  const std::string id = history["commits"][0]["id"];
  const Json detail = operate(root(), "git-commit", {{"revision", id}});
  EXPECT_EQ(detail["message"], "Second commit\n\nbody");
  ASSERT_EQ(detail["entries"].size(), 1u);
  EXPECT_EQ(detail["entries"][0]["change"], "M");
  EXPECT_EQ(operate(root(), "git-history-diff", {{"revision", id}, {"path", "a.txt"}})["diff"],
            "--- a.txt\n+++ a.txt\n@@ -1 +1 @@\n-one\n+three\n");
  // Git would resolve HEAD, but a commit must be named by its id: a symbolic name could point
  // elsewhere by the time of the next request.
  EXPECT_EQ(message_of([&] { operate(root(), "git-commit", {{"revision", "HEAD"}}); }), "提交标识无效，请刷新历史");

  const Json created = act({{"action", "create-branch"}, {"branch", "topic"}});
  // Creating a branch also switches to it, which is why switching to topic below is rejected as
  // the current branch.
  EXPECT_EQ(created["state"]["branch"], "topic");
  EXPECT_EQ(message_of([&] { act({{"action", "create-branch"}, {"branch", "-x"}}); }), "分支名称无效");
  EXPECT_EQ(message_of([&] { act({{"action", "switch-branch"}, {"branch", "topic"}}); }), "请选择另一个已存在的本地分支");
  const Json branches = operate(root(), "git-branches", {});
  ASSERT_EQ(branches["branches"].size(), 2u);
  EXPECT_EQ(branches["branches"][1]["name"], "topic");
  EXPECT_EQ(branches["branches"][1]["current"], true);
}

TEST_F(Git, WritesHoldTheRepositoryLock) {
  write("a.txt", "one\n");
  commit_all("first");
  write("a.txt", "two\n");
  run({"add", "a.txt"});
  const std::string lock = (root_ / ".git" / "vantry-workbench.lock").string();
  const std::string seen = (base_ / "lock-seen").string();
  // The hook runs in the middle of the commit and tries the lock without waiting. It notes "held"
  // if the lock is taken and "free" if it got it, and ends successfully either way, so the commit
  // goes through.
  std::ofstream(at(".git/hooks/pre-commit")) << "#!/bin/sh\nif flock -n '" << lock << "' true; then echo free > '"
                                             << seen << "'; else echo held > '" << seen << "'; fi\n";
  // Git skips a hook that isn't executable, and nothing would then be recorded.
  std::filesystem::permissions(at(".git/hooks/pre-commit"), std::filesystem::perms::owner_all);
  EXPECT_EQ(act({{"action", "commit"}, {"message", "locked"}})["outcome"], "success");
  std::ifstream in(seen);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "held");

  // While another operation holds it, a second one is refused without waiting.
  write("a.txt", "three\n");
  // Opened without O_CREAT, so the lock file must still be there after the commit. O_CLOEXEC keeps
  // git processes started below from inheriting the descriptor, which would hold the lock beyond
  // the close.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock() locks belong to the open file description, so this one conflicts with a separate open
  // of the same file even within one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(message_of([&] { act({{"action", "stage"}, {"path", "a.txt"}}); }), "另一个 Git 操作正在执行，请稍后刷新");
  ::close(fd);
  EXPECT_EQ(act({{"action", "stage"}, {"path", "a.txt"}})["outcome"], "success");
}

TEST_F(Git, AConflictingMergeAnswersConflict) {
  write("a.txt", "base\n");
  commit_all("base");
  run({"switch", "-q", "-c", "other"});
  write("a.txt", "theirs\n");
  commit_all("theirs");
  run({"switch", "-q", "main"});
  // Both branches now change the same line of the common base, which git can't merge by itself.
  write("a.txt", "ours\n");
  commit_all("ours");

  const Json merged = act({{"action", "merge"}, {"branch", "other"}});
  // A conflict is returned as an outcome along with the state, not thrown, because the merge is
  // still in progress and the user has to resolve or abort it.
  EXPECT_EQ(merged["outcome"], "conflict");
  EXPECT_EQ(merged["message"], "合并尚未完成，请检查变更；可解决冲突后提交，或中止本次合并。");
  EXPECT_EQ(merged["state"]["operation"], "merge");
  EXPECT_EQ(merged["state"]["entries"][0]["conflict"], true);
  const Json conflict = operate(root(), "git-diff", {{"path", "a.txt"}, {"section", "conflict"}});
  EXPECT_EQ(conflict["kind"], "conflict");
  EXPECT_NE(conflict["text"].get<std::string>().find("<<<<<<<"), std::string::npos);
  // Committing is refused while an entry is in conflict, so text with conflict markers isn't
  // recorded by accident.
  EXPECT_EQ(message_of([&] { act({{"action", "commit"}, {"message", "m"}}); }), "请先解决冲突并暂存文件");
  EXPECT_EQ(act({{"action", "abort-merge"}})["outcome"], "success");
  EXPECT_EQ(status()["operation"], nullptr);
}

TEST_F(Git, ReadsNeverRunProgramsTheRepositoryNames) {
  const std::string program = planted_program();
  // A filter whose name holds "=": "-c filter.a=b.clean=" would set filter.a to "b.clean=".
  // Filter commands run through the shell: quoted, as the path has a blank.
  run({"config", "filter.a=b.clean", "'" + program + "'"});
  run({"config", "filter.a=b.smudge", "'" + program + "'"});
  write(".gitattributes", "*.txt filter=a=b\n");
  write("a.txt", "one\n");
  commit_all("first");
  // Adding the file for the commit already ran the clean filter; the marker has to go, or the
  // check below would prove nothing.
  std::filesystem::remove(base_ / "marker");
  write("a.txt", "two\n");
  // The fixture is sound: git itself runs the planted clean program for this status.
  run({"status", "--porcelain"});
  // Without this check the test could pass just because the filter was set up wrongly and would
  // never have run.
  ASSERT_TRUE(planted_ran());
  std::filesystem::remove(base_ / "marker");

  EXPECT_EQ(status()["entries"].size(), 1u);
  operate(root(), "git-diff", {{"path", "a.txt"}, {"section", "unstaged"}});
  EXPECT_FALSE(planted_ran()) << "a read ran the clean filter";

  // A signed commit with signatures shown by the repository's configuration.
  run({"config", "log.showSignature", "true"});
  run({"config", "gpg.program", program});
  const std::string tree = run({"rev-parse", "HEAD^{tree}"});
  const std::string parent = run({"rev-parse", "HEAD"});
  // Writes the commit object by hand, so a signature header is present without a key or a signing
  // program. Lines that continue the header start with a blank. The tree is the parent's, so the
  // commit changes no files.
  const std::string signed_commit = run(
      {"hash-object", "-t", "commit", "-w", "--stdin"},
      "tree " + tree + "\nparent " + parent +
          "\nauthor T <t@e> 1700000000 +0000\ncommitter T <t@e> 1700000000 +0000\n"
          "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n\nsigned\n");
  // hash-object only stores the object; moving main to it makes it part of the history.
  run({"update-ref", "refs/heads/main", signed_commit});
  run({"log", "-1"});
  // The same control as for the filter: plain git log does start the configured program for this
  // commit, so the absence of a marker after the reads below means something.
  ASSERT_TRUE(planted_ran());
  std::filesystem::remove(base_ / "marker");

  EXPECT_EQ(operate(root(), "git-history", {{"limit", 5}, {"ref", "all"}})["commits"][0]["subject"], "signed");
  EXPECT_EQ(operate(root(), "git-commit", {{"revision", signed_commit}})["message"], "signed");
  EXPECT_FALSE(planted_ran()) << "a read ran gpg.program";
}

}  // namespace
}  // namespace pelorin::workspace
