/*
 * Tests the catalog through the answers its callers get: model lists with their source and cache
 * state, skill lists, and the check of chosen skills. The fixture tests set a scenario for the
 * fake runtime, build a catalog on the same Codex home and read the JSON it returns. Time comes
 * from a manual clock and API discovery from a recording callback, so no test waits for hours or
 * uses a network. The number of runtime starts in the fake's log tells whether an answer came from
 * the store or from a new run.
 */
#include "clients/codex/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../../fakes/fake_codex_harness.hpp"
#include "clients/codex/catalog_runtime.hpp"
#include "core/clock.hpp"

namespace pelorin::codex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() {
    // exec puts the fake in the place of the shell, so each run of the wrapper is one process for
    // the catalog to stop. The execute permission has to follow as a separate step.
    write_file(runtime, "#!/bin/sh\nexec '" + fakes::python_interpreter() + "' '" +
                            fakes::fake_codex_script().string() + "' \"$@\"\n");
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(project);
  }
  // Each call makes a separate catalog over the same home, clock and discovery log; what one
  // catalog learned reaches another through the disk. The catalog holds pointers into the fixture,
  // so it must not outlive the test.
  std::unique_ptr<Catalog> catalog(std::map<std::string, std::string> env = {}) {
    Catalog::Options o;
    o.codex_home = fake.codex_home();
    o.executable = runtime;
    // runtime_env is what the fake needs in order to run. The environment callback below is where
    // the catalog looks for API keys, and the two are set apart from each other.
    o.runtime_env = fake.environment();
    o.environment = [env] { return env; };
    o.clock = &clock;
    o.stop_grace = 500ms;
    // Stands in for the provider's model listing: it notes the base, key and headers it was given
    // and returns the same single model each time.
    o.discover = [this](const std::string& base, const std::string& key, const Json& headers, const Json&) {
      discovered.push_back({{"base", base}, {"key", key}, {"headers", headers}});
      return Json::parse(R"([{"id": "api-model", "name": "API model", "efforts": ["low"], "defaultEffort": "low"}])");
    };
    return std::make_unique<Catalog>(std::move(o));
  }
  // Counts the runtime starts of all catalogs in the test, since they share one fake. The tests
  // compare it before and after a call to see whether that call was answered from the store.
  std::size_t runtimes() const { return fake.events("start").size(); }

  // Declared first because runtime and project are derived from its home.
  fakes::FakeCodex fake;
  fs::path runtime = fake.codex_home().parent_path() / "bin" / "codex";
  fs::path project = fake.codex_home().parent_path() / "project";
  ManualClock clock;
  std::vector<Json> discovered;
};

TEST(CatalogRules, ModelIdsAndWhereCredentialsMayGo) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The longest id allowed has 200 characters; one more is refused. The last case holds a trailing
  // newline, which a pattern ending in $ lets through in some regex dialects.
  const std::vector<Case> ids = {{"gpt-5.2-codex", true},         {"org/model:tag@v1+x", true},
                                 {std::string(200, 'a'), true},  {std::string(201, 'a'), false},
                                 {"-model", false},              {"", false},
                                 {"model name", false},          {"model\n", false}};
  for (const auto& c : ids) EXPECT_EQ(valid_model_id(c.id), c.valid) << c.id;

  EXPECT_TRUE(credentials_allowed("https://api.example.test/v1"));
  EXPECT_TRUE(credentials_allowed("http://localhost:8080/v1"));
  EXPECT_TRUE(credentials_allowed("http://127.0.0.2:1234"));
  EXPECT_TRUE(credentials_allowed("http://[::1]:1234/v1"));
  EXPECT_FALSE(credentials_allowed("http://api.example.test/v1"));
  // This begins like a loopback address but is a host name that can lead anywhere, so comparing a
  // prefix would not do.
  EXPECT_FALSE(credentials_allowed("http://127.0.0.1.example.test/v1"));
  EXPECT_FALSE(credentials_allowed("ftp://localhost/v1"));
}

TEST_F(CatalogTest, RowsSourcesAndFastMode) {
  fake.set_scenario(Json::parse(R"({
    "config": {"model": "gpt-a", "model_reasoning_effort": "high"},
    "account": {"type": "chatgpt"}, "requiresOpenaiAuth": true,
    "models": [
      {"id": "gpt-a", "model": "gpt-a", "displayName": "GPT A", "isDefault": true,
       "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "high"}],
       "defaultReasoningEffort": "high", "serviceTiers": [{"id": "flex", "name": "Flex"}, {"id": "p1", "name": " Priority "}]},
      {"id": "hidden", "model": "hidden", "hidden": true},
      {"id": "", "model": " "}]
  })"));
  const Json answer = catalog()->models(project, false, "");
  EXPECT_EQ(answer["modelSource"], "codex");
  EXPECT_EQ(answer["currentModel"], "gpt-a");
  EXPECT_EQ(answer["currentEffort"], "high");
  EXPECT_EQ(answer["fastMode"]["allowed"], true);
  EXPECT_EQ(answer["cache"]["state"], "fresh");
  // Three models are scripted; one is marked hidden and one has nothing but a blank for its model,
  // so one row is left.
  ASSERT_EQ(answer["models"].size(), 1u);
  // fastTier holds the id p1, which by itself says nothing: the tier is recognized by its name "
  // Priority ", in spite of the blanks around it. The flex tier listed before it is not taken.
  EXPECT_EQ(answer["models"][0],
            Json::parse(R"({"id": "gpt-a", "name": "GPT A", "description": "", "efforts": ["low", "high"],
                            "defaultEffort": "high", "isDefault": true, "fastTier": "p1", "defaultServiceTier": null})"));
}

// An API-key login lists the provider's models; the key goes only where it cannot be read on the way.
TEST_F(CatalogTest, ApiDiscoverySendsTheKeyOnlyOverASafeBase) {
  struct Case {
    const char* base;
    const char* error;  // null: listed
  };
  const std::vector<Case> cases = {
      {"https://api.example.test/v1", nullptr},
      {"http://127.0.0.1:9000/v1", nullptr},
      {"http://api.example.test/v1", catalog_text::kPlainHttp},
      {"https://user:pw@api.example.test/v1", catalog_text::kNoBaseUrl},
  };
  for (const auto& c : cases) {
    // The base address comes from the runtime's configuration, while the key comes from the
    // environment passed to catalog() below.
    fake.set_scenario({{"config", {{"openai_base_url", c.base}}}, {"account", {{"type", "apiKey"}}}});
    discovered.clear();
    auto reader = catalog({{"OPENAI_API_KEY", "sk-test"}});
    reader->invalidate_models();  // no earlier list to fall back on
    const Json answer = reader->models(project, true, "");
    EXPECT_EQ(answer["modelSource"], "api") << c.base;
    if (c.error == nullptr) {
      EXPECT_EQ(answer["modelError"], nullptr) << c.base;
      ASSERT_EQ(discovered.size(), 1u) << c.base;
      EXPECT_EQ(discovered[0]["key"], "sk-test");
      EXPECT_EQ(answer["models"][0]["id"], "api-model");
    } else {
      EXPECT_EQ(answer["modelError"], c.error) << c.base;
      // Neither refused base reaches the discovery callback, so the key is not handed out. Plain
      // http to an outside host gets its own message; an address with a user name and password in
      // it is treated as if there were no base.
      EXPECT_TRUE(discovered.empty()) << c.base;
      EXPECT_TRUE(answer["models"].empty());
    }
  }
}

TEST_F(CatalogTest, AListTwelveHoursOldIsAnsweredStaleAtOnceWithOneRefresh) {
  fake.set_scenario(Json::parse(R"({"account": {"type": "chatgpt"}, "models": [{"id": "gpt-a", "model": "gpt-a"}]})"));
  auto first = catalog();
  EXPECT_EQ(first->models(project, false, "")["cache"]["state"], "fresh");
  EXPECT_EQ(runtimes(), 1u);
  // Served from the durable store, by another catalog too: no runtime.
  EXPECT_EQ(catalog()->models(project, false, "")["cache"]["state"], "fresh");
  EXPECT_EQ(runtimes(), 1u);

  // The model list is held back for half a second, longer than the 400 ms allowed below, so a call
  // that waited for the refresh would be noticed.
  fake.set_scenario(Json::parse(R"({"account": {"type": "chatgpt"}, "models": [{"id": "gpt-b", "model": "gpt-b"}],
                                    "answers": {"model/list": {"delay": 0.5, "result": {"data": [{"id": "gpt-b", "model": "gpt-b"}]}}}})"));
  // 43200 seconds are twelve hours, 12 * 3600. The age is reached exactly and not exceeded, and
  // that already makes the list stale.
  clock.advance(std::chrono::seconds(43200));
  // Measured with the real clock, as the manual one stands still between calls to advance.
  const auto asked = std::chrono::steady_clock::now();
  const Json stale = first->models(project, false, "");
  const Json again = first->models(project, false, "");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 400ms);
  EXPECT_EQ(stale["cache"]["state"], "stale");
  EXPECT_EQ(stale["models"][0]["id"], "gpt-a");
  EXPECT_EQ(again["cache"]["state"], "stale");

  // The refresh runs in the background, so the state is asked for up to 200 times, 50 ms apart,
  // about ten seconds at most. These calls must not start further runs: the final count of 2 is
  // the first listing plus one refresh.
  for (int i = 0; i < 200 && first->models(project, false, "")["cache"]["state"] != "fresh"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const Json refreshed = first->models(project, false, "");
  EXPECT_EQ(refreshed["cache"]["state"], "fresh");
  EXPECT_EQ(refreshed["models"][0]["id"], "gpt-b");
  EXPECT_EQ(runtimes(), 2u);
}

TEST_F(CatalogTest, SkillsAreListedThenValidatedAgainstTheDisk) {
  write_file(project / "skills" / "review" / "SKILL.md", "# review\n");
  write_file(project / "targets" / "one.md", "one\n");
  write_file(project / "targets" / "two.md", "two\n");
  fs::create_directories(project / "skills" / "linked");
  fs::create_symlink(project / "targets" / "one.md", project / "skills" / "linked" / "SKILL.md");
  Json scenario = {{"skills", Json::array({{{"cwd", project.string()},
                                            {"skills", Json::array({{{"name", "review"},
                                                                     {"path", "skills/review/SKILL.md"},
                                                                     {"enabled", true}},
                                                                    {{"name", "linked"},
                                                                     {"path", "skills/linked/SKILL.md"},
                                                                     {"enabled", true}}})}}})}};
  fake.set_scenario(scenario);
  auto c = catalog();
  const Json listed = c->skills(project, false, "", 0, 0, {"x", "x", "y"});
  EXPECT_EQ(listed["cache"]["state"], "fresh");
  // The repeated x is dropped and the order kept. The selection is only returned here and not
  // checked, for neither x nor y is a listed skill.
  EXPECT_EQ(listed["selectedSkills"], Json({"x", "y"}));
  ASSERT_EQ(listed["total"], 2);
  const std::string review = listed["skills"][0]["id"], linked = listed["skills"][1]["id"];
  // The query matches without regard to case, so "REV" finds review but not linked. The start
  // count stays at 1, so the stored listing was used.
  EXPECT_EQ(c->get_kind("skills", project, false, "", "REV", 0, 0, {})["total"], 1);
  EXPECT_EQ(runtimes(), 1u);

  // An edited file is looked up again once; the runtime's fresh listing then stands.
  write_file(project / "skills" / "review" / "SKILL.md", "# review, edited\n");
  // The id taken from the older listing still selects the skill, so an edit to the file leaves the
  // id as it was.
  EXPECT_EQ(c->validate_skills(project, {review}).size(), 1u);
  EXPECT_EQ(runtimes(), 2u);

  // A retargeted link is refused at once: listing again would not make the choice right.
  fs::remove(project / "skills" / "linked" / "SKILL.md");
  // The check compares with the latest listing, which was made while the link still led to one.md.
  fs::create_symlink(project / "targets" / "two.md", project / "skills" / "linked" / "SKILL.md");
  try {
    c->validate_skills(project, {linked});
    ADD_FAILURE() << "accepted";
  } catch (const SkillRefused& refused) {
    EXPECT_EQ(refused.message(), "Skill 链接目标已变化，请刷新列表后重新选择");
  }
  EXPECT_EQ(runtimes(), 2u);

  // A skill removed since is refused once the runtime no longer lists it either.
  fs::remove(project / "skills" / "review" / "SKILL.md");
  // Entry 0 is review. It has to leave the scripted listing as well as the disk, because the check
  // asks the runtime again before it refuses.
  scenario["skills"][0]["skills"].erase(0);
  fake.set_scenario(scenario);
  try {
    c->validate_skills(project, {review});
    ADD_FAILURE() << "accepted";
  } catch (const SkillRefused& refused) {
    EXPECT_EQ(refused.message(), "Skill 不可用，请刷新列表");
  }
  EXPECT_THROW(c->get_kind("other", project, false, "", "", 0, 0, {}), InvalidInput);
  // Nothing of the Codex home is written but its private directory.
  for (const auto& entry : fs::directory_iterator(fake.codex_home())) {
    // directory_iterator does not descend, so only the direct entries of the home are compared;
    // what lies inside .vantry is left open.
    EXPECT_TRUE(entry.path().filename() == ".vantry" || entry.path().filename() == "app-server-control" ||
                entry.path().filename() == "auth.json")
        << entry.path();
  }
}

}  // namespace
}  // namespace pelorin::codex
