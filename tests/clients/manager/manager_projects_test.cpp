// Directory projects of the integration manager against a scripted adapter: environments and
// their keys, registering and browsing a folder, the projects read, trust, and a create that names
// a registered project (checked again before it is sent, and sent once).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../../core/test_support.hpp"
#include "clients/manager/desktop_sessions.hpp"
#include "core/json_file.hpp"
#include "scripted_adapter.hpp"

namespace pelorin::clients {
namespace {

using test_support::TempDir;
using testing::ScriptedAdapter;

// Shared by each create() of the fixture, so a second create() in one test counts as a retry of
// the same request.
constexpr const char* kRequest = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
// Expected both as a thrown refusal, for an unknown environment key, and as the message of a
// blocked create, when the project's environment is no longer reported.
constexpr const char* kChanged = "运行环境或账号已变化，请重新选择项目";

// Returns the message of the Failure that f throws. The marker text for a normal return makes a
// missing refusal fail the comparison, and exceptions of other types pass through and fail the
// test.
std::string refusal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.message();
  }
  return "(no failure)";
}

// The account goes into scope and accountFingerprint while origin stays the same: "acct-1" gives
// the scope "default:/c|acct-1". Passing another account therefore yields a different environment
// on the same host and surface.
Json cli_environment(const std::string& account) {
  return Json::array({{{"surface", "cli"},
                       {"host", "local"},
                       {"hostLabel", "此电脑"},
                       {"name", "Claude Code · 此电脑"},
                       {"scope", "default:/c|" + account},
                       {"origin", "default:/c"},
                       {"accountFingerprint", account},
                       {"createRequiresMessage", true}}});
}

// Runs the real DesktopSessions over a temporary data directory, with a scripted "claude" adapter
// in place of the client. Tests change the world through adapter_, folder_ and the settings file,
// then look at what sessions_ answers and at what reached the adapter.
class ManagerProjectsTest : public ::testing::Test {
 protected:
  ManagerProjectsTest() {
    std::filesystem::create_directories(dir_ / "desktop-sessions");
    write_json(dir_ / "desktop-sessions" / "settings.json", Json{{"enabled", {{"claude", true}}}});
    folder_ = dir_ / "shop";
    std::filesystem::create_directories(folder_);
    adapter_ = std::make_shared<ScriptedAdapter>(dir_ / "desktop-sessions" / "claude");
    adapter_->set_environments(cli_environment("acct-1"));
    // The first row points at folder_, the folder the tests register, so that a saved project and
    // an adapter row can meet on one path. The second row is unrelated and should survive. Neither
    // row carries an environment key; the manager adds it.
    adapter_->on("projects", [this](const std::string&, const Json&) {
      return Json{{"projects", Json::array({{{"key", "chat-folder"}, {"cwd", folder_.string()}, {"surface", "cli"},
                                             {"host", "local"}},
                                            {{"key", "other-folder"}, {"cwd", "/srv/other"}, {"surface", "cli"},
                                             {"host", "local"}}})},
                  {"createRequiresMessage", true}};
    });
    // The answer is the same for any request, so the number of recorded calls, not the answer,
    // shows whether a create was really sent.
    adapter_->on("create", [](const std::string&, const Json&) {
      return Json{{"status", "ready"}, {"result", {{"id", "new-chat"}}}};
    });
    DesktopSessionsOptions options;
    options.data_dir = dir_.path();
    options.adapters = {{"claude", adapter_}};
    sessions_ = std::make_unique<DesktopSessions>(options);
  }

  // The manager derives the key from the environment rows, so tests read it from a projects call
  // rather than spelling it out.
  std::string environment_key() {
    return sessions_->call("claude", "projects", std::nullopt)["environments"][0]["key"];
  }
  // Sends the fixed request id on purpose; a test that needs a separate request has to call the
  // manager with its own id.
  Json create(const std::string& project_key) {
    return sessions_->call("claude", "create", std::nullopt,
                           {{"id", kRequest}, {"projectKey", project_key}, {"firstMessage", "看看购物车"}});
  }

  // Members are destroyed in reverse order, so sessions_ goes first and the temporary directory
  // last, after everything that uses paths inside it.
  TempDir dir_;
  std::filesystem::path folder_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::unique_ptr<DesktopSessions> sessions_;
};

TEST_F(ManagerProjectsTest, ProjectsReadListsEnvironmentsAndRegisteredFoldersInPublicForm) {
  const Json first = sessions_->call("claude", "projects", std::nullopt);
  ASSERT_EQ(first["environments"].size(), 1u);
  const Json env = first["environments"][0];
  const std::string key = env["key"];
  EXPECT_TRUE(key.starts_with("cli|local|")) << key;
  // The readable prefix has 10 characters and the part after it 24, so a key is 34 characters
  // long. That tail is what changes with the account below.
  EXPECT_EQ(key.size(), std::string("cli|local|").size() + 24);
  for (const char* hidden : {"scope", "origin", "accountFingerprint"}) EXPECT_FALSE(env.contains(hidden)) << hidden;
  // The adapter's own row is given the key of its environment, which lets a caller match folders
  // to environments.
  EXPECT_EQ(first["projects"][0]["environment"], key);

  const Json saved = sessions_->register_project("claude", Json(key), Json(folder_.string()), Json(false));
  // The manager stores the resolved path, so the expectation is resolved too; a symbolic link in
  // the temporary directory's path would otherwise break the comparison.
  EXPECT_EQ(saved["cwd"], std::filesystem::canonical(folder_).string());
  EXPECT_EQ(saved["name"], "shop");
  EXPECT_EQ(saved["environment"], key);
  EXPECT_EQ(saved["createRequiresMessage"], true);
  EXPECT_FALSE(saved.contains("directoryIdentity"));
  EXPECT_FALSE(saved.contains("scope"));
  // The registry file is keyed by project key and keeps the directory identity that the public
  // answer leaves out. Later creates need it to notice a replaced folder.
  const auto registry = dir_ / "desktop-sessions" / "projects" / "projects.json";
  EXPECT_TRUE(read_json(registry, Json())[saved["key"].get<std::string>()].contains("directoryIdentity"));

  // The saved folder replaces the adapter's row for the same folder; the other one stays.
  const Json rows = sessions_->call("claude", "projects", std::nullopt)["projects"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["key"], "other-folder");
  EXPECT_EQ(rows[1]["key"], saved["key"]);

  // Another account is another environment: the folder saved for the first one is not offered.
  adapter_->set_environments(cli_environment("acct-2"));
  const Json after = sessions_->call("claude", "projects", std::nullopt);
  EXPECT_NE(after["environments"][0]["key"], key);
  // Two rows again, but both from the adapter: with the saved project hidden, nothing replaces the
  // "chat-folder" row any more.
  EXPECT_EQ(after["projects"].size(), 2u);
  EXPECT_EQ(after["projects"][0]["key"], "chat-folder");
}

TEST_F(ManagerProjectsTest, RegisterAndBrowseRefuseStaleEnvironmentsAndBadFolders) {
  const std::string key = environment_key();
  // The key has the right prefix but matches no reported environment, so a well-formed start is
  // not enough.
  EXPECT_EQ(refusal_text([&] { sessions_->register_project("claude", Json("cli|local|0"), Json(folder_.string()), Json(false)); }),
            kChanged);
  EXPECT_EQ(refusal_text([&] { sessions_->project_directories("claude", Json(nullptr), Json(), Json(false), Json(), Json()); }),
            kChanged);
  EXPECT_EQ(refusal_text([&] { sessions_->register_project("claude", Json(key), Json("relative/dir"), Json(false)); }),
            "请使用绝对路径或 ~/ 开头的目录，不含 ..");
  EXPECT_EQ(refusal_text([&] {
              sessions_->register_project("claude", Json(key), Json((dir_ / "missing").string()), Json(false));
            }),
            "项目目录不存在或不可访问；新目录请勾选创建，并确保父目录存在");

  // Browsing lists child folders and can make one; registering with create makes a missing one.
  std::filesystem::create_directories(folder_ / "web");
  const Json listing = sessions_->project_directories("claude", Json(key), Json(folder_.string()), Json(false), Json(), Json());
  // Only "web" exists below the folder at this point.
  ASSERT_EQ(listing["directories"].size(), 1u);
  // Making a folder passes its name together with the identity from the listing just read. The
  // answer is a new listing, so it counts "web" and "api".
  const Json made =
      sessions_->project_directories("claude", Json(key), Json(folder_.string()), Json(false), Json("api"), listing["identity"]);
  EXPECT_EQ(made["directories"].size(), 2u);
  // The last argument asks for the missing folder to be made; the same call with false is refused
  // above for "missing".
  const Json created = sessions_->register_project("claude", Json(key), Json((folder_ / "new").string()), Json(true));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "new"));
  EXPECT_EQ(created["name"], "new");

  // The file changes after sessions_ was built and the next call already obeys it, so the enabled
  // flag must not be read just once at construction.
  write_json(dir_ / "desktop-sessions" / "settings.json", Json{{"enabled", {{"claude", false}}}});
  EXPECT_EQ(refusal_text([&] { sessions_->register_project("claude", Json(key), Json(folder_.string()), Json(false)); }),
            kIntegrationDisabled);
}

TEST_F(ManagerProjectsTest, CreateInARegisteredFolderIsCheckedAgainAndAnsweredOnce) {
  const std::string env = environment_key();
  const std::string project = sessions_->register_project("claude", Json(env), Json(folder_.string()), Json(false))["key"];
  // The adapter's outcome comes back unchanged, on the first call and on the retry.
  const Json ready = {{"status", "ready"}, {"result", {{"id", "new-chat"}}}};
  EXPECT_EQ(create(project), ready);
  EXPECT_EQ(create(project), ready);  // a retry answers the stored outcome
  const auto calls = adapter_->calls("create");
  ASSERT_EQ(calls.size(), 1u);
  // The caller sent just a project key; the manager puts the full record into the body. It
  // includes origin, account fingerprint and directory identity, which public answers hide but the
  // adapter receives.
  const Json sent = calls[0].body["directoryProject"];
  EXPECT_EQ(sent["cwd"], std::filesystem::canonical(folder_).string());
  EXPECT_EQ(sent["origin"], "default:/c");
  EXPECT_EQ(sent["accountFingerprint"], "acct-1");
  EXPECT_TRUE(sent["directoryIdentity"].contains("inode"));
  EXPECT_EQ(calls[0].body["firstMessage"], "看看购物车");

  // A key that is no registered project is passed on for the adapter to resolve.
  sessions_->call("claude", "create", std::nullopt, {{"id", "2a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d"},
                                                    {"projectKey", "chat-folder"}, {"firstMessage", "x"}});
  // This request used a new id, so it was sent rather than answered from the stored outcome, and
  // the last recorded call is the one to inspect.
  EXPECT_FALSE(adapter_->calls("create").back().body.contains("directoryProject"));
}

TEST_F(ManagerProjectsTest, CreateIsBlockedWhenTheEnvironmentOrTheFolderChanged) {
  const std::string env = environment_key();
  const std::string project = sessions_->register_project("claude", Json(env), Json(folder_.string()), Json(false))["key"];
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  };
  // The cases run in order on one manager and one project, and each starts from the state the
  // previous one left.
  const std::vector<Case> cases = {
      {"account switched", [&] { adapter_->set_environments(cli_environment("acct-2")); }, kChanged},
      {"profile gone", [&] { adapter_->set_environments(Json::array()); }, kChanged},
      {"folder replaced",
       [&] {
         // Brings the first account back, so the folder is the only thing that differs. The rename
         // keeps the registered directory alive under another name while a new one takes its path:
         // same path, different directory identity.
         adapter_->set_environments(cli_environment("acct-1"));
         std::filesystem::rename(folder_, dir_ / "old-shop");
         std::filesystem::create_directories(folder_);
       },
       "项目目录已变化，请重新选择目录"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own id, since a repeated one would be answered with the stored outcome.
    // The text lacks one digit of its last group, so n must stay below ten.
    const std::string id = "3a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c0" + std::to_string(n++);
    c.change();
    const Json outcome = sessions_->call("claude", "create", std::nullopt,
                                         {{"id", id}, {"projectKey", project}, {"firstMessage", "hi"}});
    // A failed check is returned as a blocked outcome with the request id; it is not thrown like
    // the refusals of register_project.
    EXPECT_EQ(outcome, (Json{{"status", "blocked"}, {"id", id}, {"message", c.message}})) << c.name;
  }
  EXPECT_TRUE(adapter_->calls("create").empty());
}

TEST_F(ManagerProjectsTest, TrustAsksTheAdapterAboutARegisteredFolderOfThisProvider) {
  const std::string env = environment_key();
  const std::string project = sessions_->register_project("claude", Json(env), Json(folder_.string()), Json(false))["key"];
  // The confirmation must be a boolean and the key must not be empty. Both mistakes give the
  // format message, while a well-formed but unknown key gets the request to choose a folder again.
  EXPECT_EQ(refusal_text([&] { sessions_->project_trust("claude", Json(project), Json("yes")); }), "工作区确认格式无效");
  EXPECT_EQ(refusal_text([&] { sessions_->project_trust("claude", Json(""), Json(true)); }), "工作区确认格式无效");
  EXPECT_EQ(refusal_text([&] { sessions_->project_trust("claude", Json("claude|nothing"), Json(true)); }),
            "请重新选择项目目录");
  // The adapter's own failure must reach the caller with its text unchanged.
  adapter_->on("project-trust", [](const std::string&, const Json&) -> Json {
    throw VantryUnavailable("当前客户端不支持远程确认工作区，请在原客户端确认");
  });
  EXPECT_EQ(refusal_text([&] { sessions_->project_trust("claude", Json(project), Json(true)); }),
            "当前客户端不支持远程确认工作区，请在原客户端确认");
  const auto calls = adapter_->calls("project-trust");
  // Of the four trust calls only the last passed the manager's checks, so exactly one was
  // recorded.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body["confirmed"], true);
  EXPECT_EQ(calls[0].body["directoryProject"]["cwd"], std::filesystem::canonical(folder_).string());
  EXPECT_EQ(calls[0].body["directoryProject"]["surface"], "cli");
}

}  // namespace
}  // namespace pelorin::clients
