// Archiving a Claude Code transcript: the byte-preserving move and back, the verified-build gate,
// the process census, and a change interrupted after linking.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "clients/claude/archive_store.hpp"
#include "clients/claude/cli_sessions.hpp"
#include "clients/claude/process_census.hpp"
#include "clients/claude/verified_builds.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/process.hpp"
#include "fake_claude_harness.hpp"

namespace pelorin::claude {
namespace {

namespace fs = std::filesystem;
// This id ties the paths together: both sidecar directories carry it, and so do the bundle
// directory under archive_root and the `.jsonl` inside that bundle.
constexpr const char* kSession = "5d2f9a31-8b4c-4e3f-a2d4-0f9e8a7b6c51";

// Each test starts from one saved transcript and two sidecars, one in the session's directory
// beside the transcript and one under file-history in the config directory. SetUp keeps the
// transcript's bytes in `original` before anything moves, so later reads can be compared with
// them.
class ClaudeArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transcript = fake.transcript({{"session", kSession}, {"turns", 2}, {"tool", true}});
    project_sidecar = transcript.parent_path() / kSession / "subagents" / "agent-1.jsonl";
    history_sidecar = fake.config() / "file-history" / kSession / "a.txt@v1";
    for (const auto& path : {project_sidecar, history_sidecar}) {
      fs::create_directories(path.parent_path());
      // The text depends on the file name, so a sidecar restored to the wrong place would show:
      // agent-1.jsonl holds "sidecar agent-1.jsonl".
      std::ofstream(path) << "sidecar " << path.filename().string();
    }
    original = read_file(transcript);
  }
  // Registers the hash of the fake's binary as a verified build. Tests that expect archiving to
  // work must call it before the first archive call; without it the gate refuses.
  void trust_fake() {
    trust_build_for_tests({"linux", "2.1.170", sha256_hex(read_file(fake.profile().binary))});
  }
  std::string sid() { return cli_chat_id(fake.profile().origin, kSession); }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns Json.
  Json only_row() {
    const Json listing = cli.listing();
    EXPECT_EQ(listing["sessions"].size(), 1u);
    return listing["sessions"][0];
  }

  // Must stay above `cli`: members are built in declaration order, and `cli` takes its uploads
  // path and resolver from the fake.
  fakes::FakeClaude fake;
  // Other tests' fake processes may run beside this one; the census has its own test.
  ClaudeCli cli{fake.uploads(), fake.resolver(), [](const CliProfile&) {}};
  fs::path transcript, project_sidecar, history_sidecar;
  std::string original;
};

TEST_F(ClaudeArchiveTest, UnlistedBuildOffersNoArchive) {
  EXPECT_EQ(only_row()["capabilities"], Json({{"archive", false}, {"unarchive", false}}));
  const Json state = cli.call("archive-state", sid(), Json::object());
  EXPECT_EQ(state["archiveSafe"], false);
  try {
    // The gate has to hold in the call itself, not just in the advertised capabilities, since a
    // client may send the request anyway.
    cli.call("archive", sid(), {{"archived", true}});
    FAIL();
  } catch (const clients::VantryUnavailable& refused) {
    EXPECT_EQ(refused.message(), "无法确认原 Claude Code 会话已停止或原生归档能力未验证");
  }
  EXPECT_TRUE(fs::exists(transcript));
}

TEST_F(ClaudeArchiveTest, RoundTripIsByteExact) {
  trust_fake();
  EXPECT_EQ(only_row()["capabilities"], Json({{"archive", true}, {"unarchive", true}}));
  EXPECT_EQ(cli.call("archive-state", sid(), Json::object())["archiveSafe"], true);

  EXPECT_EQ(cli.call("archive", sid(), {{"archived", true}})["archived"], true);
  const fs::path bundle = archive_root(fake.config()) / kSession;
  EXPECT_FALSE(fs::exists(transcript));
  EXPECT_EQ(read_file(bundle / (std::string(kSession) + ".jsonl")), original);
  // The path below the session's directory is kept under a numbered directory, so
  // `<session>/subagents/agent-1.jsonl` becomes `sidecars/0/subagents/agent-1.jsonl`.
  EXPECT_EQ(read_file(bundle / "sidecars" / "0" / "subagents" / "agent-1.jsonl"), "sidecar agent-1.jsonl");
  EXPECT_EQ(read_json(bundle / "manifest.json", nullptr)["phase"], "archived");
  EXPECT_FALSE(fs::exists(archive_root(fake.config()) / ".transaction"));
  const Json row = only_row();
  EXPECT_EQ(row["archived"], true);
  // The chat id must survive archiving, because the restore below addresses the chat by the same
  // id.
  EXPECT_EQ(row["id"], sid());
  try {
    cli.call("resume", sid(), Json::object());
    FAIL();
  } catch (const clients::ResumePreflightBlocked& refused) {
    EXPECT_EQ(refused.message(), "请先恢复这条已归档的 Claude Code 会话");
  }

  // A sidecar lost meanwhile comes back from the bundle; the transcript returns unchanged.
  fs::remove(history_sidecar);
  EXPECT_EQ(cli.call("archive", sid(), {{"archived", false}})["archived"], false);
  EXPECT_EQ(read_file(transcript), original);
  EXPECT_EQ(read_file(history_sidecar), "sidecar a.txt@v1");
  // After the restore the transcript exists in one place again; a copy left in the bundle would be
  // a second version of the same chat.
  EXPECT_FALSE(fs::exists(bundle / (std::string(kSession) + ".jsonl")));
  EXPECT_EQ(only_row()["archived"], false);
}

TEST_F(ClaudeArchiveTest, CrashAfterLinkingLeavesAPlaceholder) {
  trust_fake();
  // The change runs in a forked child so that it can die halfway while this process goes on to
  // look at what is left on disk. The hook is set after the fork and so exists only in the child.
  const pid_t child = ::fork();
  if (child == 0) {
    set_archive_step_hook([](std::string_view step) {
      // `_exit` skips destructors and exit handlers, so no cleanup code gets to finish or undo the
      // change.
      if (step == "linked") ::_exit(0);
    });
    archive_change(fake.config(), transcript.parent_path().filename().string(), kSession, true);
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 0 can come only from the hook, which proves the child stopped right after linking; 1
  // would mean archive_change returned without reaching that step.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const fs::path bundle = archive_root(fake.config()) / kSession;
  EXPECT_EQ(read_json(bundle / "manifest.json", nullptr)["phase"], "preparing");
  // The second pass shows that listing an interrupted change neither repairs it nor drops the
  // placeholder.
  for (int pass = 0; pass < 2; ++pass) {
    const Json listing = cli.listing();
    EXPECT_EQ(listing["complete"], false);
    ASSERT_EQ(listing["sessions"].size(), 1u);
    const Json row = listing["sessions"][0];
    EXPECT_EQ(row["title"], "Claude Code 归档待核对");
    EXPECT_EQ(row["archiveIncomplete"], true);
    EXPECT_EQ(row["connectionState"], "unavailable");
    EXPECT_EQ(row["runtimeKnown"], false);
  }
  // Nothing replays the change; both copies are still there, byte for byte.
  EXPECT_THROW(cli.call("archive", sid(), {{"archived", true}}), clients::VantryUnavailable);
  EXPECT_EQ(read_file(transcript), original);
  EXPECT_EQ(read_file(bundle / (std::string(kSession) + ".jsonl")), original);
}

TEST_F(ClaudeArchiveTest, ChangedTranscriptDuringLinkIsRolledBack) {
  trust_fake();
  set_archive_step_hook([&](std::string_view step) {
    // Append mode keeps the existing bytes and adds three, `{}` and a newline, so the transcript
    // differs from what was there when the change began.
    if (step == "linked") std::ofstream(transcript, std::ios::app) << "{}\n";
  });
  try {
    archive_change(fake.config(), transcript.parent_path().filename().string(), kSession, true);
    // ADD_FAILURE lets the test continue to the hook reset below; FAIL would return at once and
    // leave a hook that refers to this fixture.
    ADD_FAILURE();
  } catch (const Refusal& refused) {
    EXPECT_EQ(refused.message(), "Claude 会话在归档期间变化");
  }
  set_archive_step_hook(nullptr);
  EXPECT_FALSE(fs::exists(archive_root(fake.config()) / kSession / (std::string(kSession) + ".jsonl")));
  EXPECT_EQ(read_json(archive_root(fake.config()) / kSession / "manifest.json", nullptr)["phase"], "restored");
  EXPECT_EQ(only_row()["archived"], false);
}

TEST_F(ClaudeArchiveTest, DisconnectReleasesOurOwnProcessFirst) {
  trust_fake();
  cli.call("resume", sid(), Json::object());
  EXPECT_EQ(cli.call("archive-state", sid(), Json::object())["archiveSafe"], false);  // our process writes it
  // Without `disconnect` the request is refused even though the process is our own; the next call
  // shows that the flag is what permits ending it.
  EXPECT_THROW(cli.call("archive", sid(), {{"archived", true}}), clients::VantryUnavailable);
  EXPECT_EQ(cli.call("archive", sid(), {{"archived", true}, {"disconnect", true}})["archived"], true);
  EXPECT_FALSE(fs::exists(transcript));
  EXPECT_EQ(only_row()["connectionState"], "closed");
  EXPECT_EQ(fake.sessions_started().size(), 1u);
}

// Uses no fixture, because ClaudeArchiveTest replaces the census with an empty function. Here
// assert_no_cli_running is called directly against a real child process.
TEST(ClaudeCensus, RunningCliIsFound) {
  fakes::FakeClaude fake;
  auto child = PipedChild::start({.argv = {fake.profile().binary.string(), "-p", "--session-id",
                                           "6e3fa042-9c5d-4f40-b3e5-1a0f9b8c7d62"},
                                  .cwd = fake.project(),
                                  .env = {{"CLAUDE_CONFIG_DIR", fake.config().string()}}});
  try {
    assert_no_cli_running(fake.profile());
    // Does not return, so the child is still stopped at the end of the test.
    ADD_FAILURE() << "the running fake was not found";
  } catch (const Refusal& refused) {
    EXPECT_EQ(refused.message(), "仍有 Claude CLI 进程运行，请先在原终端结束");
  }
  child->stop(std::chrono::seconds(2));
}

}  // namespace
}  // namespace pelorin::claude
