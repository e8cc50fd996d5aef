/*
 * Exercises the lookup of a codex executable and the request session opened on it, with a scripted
 * fake in place of the real runtime. The lookup test builds small directory trees under a
 * temporary home and compares the path it gets back. The session tests share a fixture that wraps
 * the fake in a shell script, and the scenario set before the start decides what it answers.
 * Failures are compared by their text, and the fake's log shows afterwards which requests reached
 * it.
 */
#include "clients/codex/catalog_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "../../fakes/fake_codex_harness.hpp"

namespace pelorin::codex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The parent directories come first because an ofstream does not create them and would fail
// without a word. The stream is a temporary, so the text is written and the file closed before the
// permissions change.
void write_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(CatalogRuntime, FoundBesideTheLauncherThenInRootsThenOnPath) {
  fakes::TempHome home;
  const fs::path app = home / "opt" / "app";
  write_executable(app / "chatgpt", "#!/bin/sh\n");
  write_executable(app / "resources" / "codex-cli" / "bin" / "codex", "#!/bin/sh\n");
  write_executable(home / "root" / "resources" / "codex", "#!/bin/sh\n");
  write_executable(home / "plain" / "codex", "#!/bin/sh\n");
  fs::create_directories(home / "bin");
  // The PATH directory holds only this link and no codex. A codex also lies under the install
  // root, so the first lookup shows that the launcher's own installation goes before the roots.
  fs::create_symlink(app / "chatgpt", home / "bin" / "chatgpt");

  // The launcher's link is resolved to the installation it belongs to.
  EXPECT_EQ(find_runtime({.path = (home / "bin").string(), .install_roots = {home / "root"}}),
            app / "resources" / "codex-cli" / "bin" / "codex");
  // Both the second root and the PATH directory hold a codex; the root wins, and the first root,
  // which does not exist, is passed over without ending the search.
  EXPECT_EQ(find_runtime({.path = (home / "plain").string(), .install_roots = {home / "none", home / "root"}}),
            home / "root" / "resources" / "codex");
  EXPECT_EQ(find_runtime({.path = "/nonexistent:" + (home / "plain").string(), .install_roots = {}}),
            home / "plain" / "codex");
  // Not executable: not a runtime.
  fs::permissions(home / "plain" / "codex", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(find_runtime({.path = (home / "plain").string(), .install_roots = {}}), std::nullopt);
}

class CatalogSessionTest : public ::testing::Test {
 protected:
  CatalogSessionTest() {
    // exec replaces the shell, so the process that the session starts and later stops is the fake
    // itself. The quoted "$@" hands the arguments on unchanged.
    write_executable(fake.codex_home() / ".." / "bin" / "codex",
                     "#!/bin/sh\nexec '" + fakes::python_interpreter() + "' '" + fakes::fake_codex_script().string() +
                         "' \"$@\"\n");
    fs::create_directories(project);
  }
  CatalogSession::Options options(const fakes::FakeCodex::Env& knobs = {}) {
    CatalogSession::Options o;
    o.executable = fake.codex_home() / ".." / "bin" / "codex";
    o.cwd = project;
    o.codex_home = fake.codex_home();
    o.env = fake.environment(knobs);
    o.stop_grace = 500ms;
    return o;
  }
  // Turns the outcome into a string, so that one comparison checks both that the action failed and
  // how. Other exception types are not caught and fail the test.
  static std::string failure_text(const std::function<void()>& action) {
    try {
      action();
    } catch (const CatalogError& error) {
      return error.message();
    }
    return "no failure";
  }

  // Must stay ahead of project, whose initializer asks the fake for its home: members are
  // initialized in the order of declaration.
  fakes::FakeCodex fake;
  fs::path project = fake.codex_home() / ".." / "project";
};

TEST_F(CatalogSessionTest, ReadsThroughTheRuntimeAndOnlyReads) {
  fake.set_scenario(Json::parse(R"({
    "models": [{"id": "gpt-a", "model": "gpt-a"}, {"id": "gpt-b", "model": "gpt-b"}],
    "answers": {"skills/list": {"notify": [{"method": "skills/changed"}], "result": {"data": []}}}
  })"));
  auto session = CatalogSession::start(options());
  // Two models are scripted and the limit is 1, so a rest remains and the answer carries a cursor
  // to it.
  EXPECT_EQ(session->request("model/list", {{"limit", 1}})["nextCursor"], "1");
  // A notification before the answer is skipped.
  EXPECT_EQ(session->request("skills/list", {{"cwds", {project.string()}}}), Json({{"data", Json::array()}}));
  EXPECT_EQ(failure_text([&] { session->request("thread/start", Json::object()); }),
            catalog_text::kReadOnly);
  EXPECT_EQ(failure_text([&] { session->request("permissionProfile/list", Json::object()); }),
            catalog_text::kReadOnly);
  session->close();

  const auto requests = fake.events("request");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["params"]["clientInfo"],
            Json({{"name", "vantry_catalog"}, {"title", "Mobile catalog"}, {"version", "0.2"}}));
  // Zero requests show that thread/start was refused on this side and not by the runtime.
  EXPECT_EQ(fake.requests("thread/start"), 0u);
  EXPECT_EQ(fake.requests("initialized"), 1u);

  auto permissions = options();
  permissions.permission_read = true;
  EXPECT_EQ(CatalogSession::start(permissions)->request("permissionProfile/list", Json::object()),
            Json({{"data", Json::array()}}));
}

TEST_F(CatalogSessionTest, Failures) {
  fake.set_scenario({{"answers",
                      {{"config/read", {{"error", {{"code", -32000}, {"message", "配置无效"}}}}},
                       {"account/read", {{"error", {{"code", -32000}}}}},
                       {"model/list", {{"hang", true}}},
                       {"skills/list", {{"exit", 3}}}}}});
  auto session = CatalogSession::start(options());
  // One session meets all four outcomes in turn. The hanging model/list must leave it usable, and
  // skills/list comes last because it ends the fake.
  EXPECT_EQ(failure_text([&] { session->request("config/read", Json::object()); }), "配置无效");
  // This scripted error has a code but no message to pass on, so the general text takes its place.
  EXPECT_EQ(failure_text([&] { session->request("account/read", Json::object()); }), catalog_text::kFailed);
  EXPECT_EQ(failure_text([&] { session->request("model/list", Json::object(), 200ms); }), catalog_text::kTimedOut);
  EXPECT_EQ(failure_text([&] { session->request("skills/list", Json::object()); }), catalog_text::kDisconnected);

  auto none = options();
  none.executable.reset();
  EXPECT_EQ(failure_text([&] { CatalogSession::start(none); }), catalog_text::kNoRuntime);
  auto missing = options();
  missing.cwd = project / "missing";
  EXPECT_EQ(failure_text([&] { CatalogSession::start(missing); }), catalog_text::kCannotStart);
  EXPECT_EQ(failure_text([&] { CatalogSession::start(options({{"FAKE_CODEX_EXIT", "1"}})); }),
            catalog_text::kDisconnected);
}

}  // namespace
}  // namespace pelorin::codex
