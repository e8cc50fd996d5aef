/*
 * Drives one skill refresh from a scripted runtime to a bucket and then pages through that bucket.
 * The scenario lists usable and unusable skills for two directories; a session on the wrapped fake
 * fetches them, and refresh_skill_bucket turns the project's part into records. The session is
 * closed before the checks, so rows, searches and pages are made from the bucket alone.
 */
#include "clients/codex/catalog_skills.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../../fakes/fake_codex_harness.hpp"
#include "clients/codex/catalog_runtime.hpp"

namespace pelorin::codex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// The runtime's answer for two directories; only the project's usable skills become records.
TEST(CatalogSkills, RefreshedFromTheRuntimeThenPaged) {
  fakes::FakeCodex fake;
  const fs::path project = fake.codex_home().parent_path() / "project";
  const fs::path elsewhere = fake.codex_home().parent_path() / "elsewhere";
  write_file(project / ".codex" / "skills" / "review" / "SKILL.md", "# review\n");
  write_file(fake.codex_home() / "skills" / "Deploy" / "SKILL.md", "# deploy\n");
  write_file(fake.codex_home() / "skills" / "off" / "SKILL.md", "# off\n");
  Json scenario = Json::parse(R"({"skills": [
    {"cwd": "PROJECT", "errors": [{"path": "broken/SKILL.md", "message": "missing name"}], "skills": [
      {"name": "review", "path": ".codex/skills/review/SKILL.md", "description": "Reviews code", "scope": "repo",
       "enabled": true, "interface": {"displayName": "Code review"}},
      {"name": "deploy", "path": "DEPLOY", "description": "Ships it", "scope": "user", "enabled": true},
      {"name": "off", "path": "OFF", "description": "", "scope": "user", "enabled": false},
      {"name": "", "path": "DEPLOY", "scope": "user", "enabled": true},
      {"name": "gone", "path": "/nonexistent/SKILL.md", "scope": "user", "enabled": true}]},
    {"cwd": "ELSEWHERE", "skills": [{"name": "other", "path": "DEPLOY", "scope": "user", "enabled": true}]}]})");
  // The words in capitals are placeholders, and the paths known only at run time are filled in
  // here. The review skill keeps its relative path on purpose.
  scenario["skills"][0]["cwd"] = project.string();
  scenario["skills"][0]["skills"][1]["path"] = (fake.codex_home() / "skills" / "Deploy" / "SKILL.md").string();
  scenario["skills"][0]["skills"][2]["path"] = (fake.codex_home() / "skills" / "off" / "SKILL.md").string();
  scenario["skills"][1]["cwd"] = elsewhere.string();
  fake.set_scenario(scenario);

  const fs::path cli = fake.codex_home().parent_path() / "bin" / "codex";
  write_file(cli, "#!/bin/sh\nexec '" + fakes::python_interpreter() + "' '" + fakes::fake_codex_script().string() +
                      "' \"$@\"\n");
  // A file written through an ofstream gets no execute permission, and without it the session
  // could not start the wrapper.
  fs::permissions(cli, fs::perms::owner_all);
  auto session = CatalogSession::start(
      {.executable = cli, .cwd = project, .codex_home = fake.codex_home(), .env = fake.environment(), .stop_grace = 500ms});
  SkillStore store(fake.codex_home());
  const SkillBucket bucket = refresh_skill_bucket(*session, store, fake.codex_home(), project, "1:2", 5000);
  session->close();

  // Five entries for the project leave two: off is disabled, gone points to a file that does not
  // exist, and the fourth is dropped as well. The skill listed for the other directory is not
  // taken over either.
  ASSERT_EQ(bucket.skills.size(), 2u);
  EXPECT_EQ(bucket.errors.size(), 1u);
  EXPECT_EQ(bucket.runtime_version, "1:2");
  const Json review = skill_row(bucket.skills[0]);
  // The runtime gave a path relative to the project; the row carries it joined to the project
  // directory.
  EXPECT_EQ(review["path"], (project / ".codex" / "skills" / "review" / "SKILL.md").string());
  EXPECT_EQ(review["displayName"], "Code review");
  EXPECT_EQ(review["id"].get<std::string>().size(), 64u);
  // This entry has no interface block, so its name serves as the display name.
  EXPECT_EQ(skill_row(bucket.skills[1])["displayName"], "deploy");
  const auto params = fake.events("request").back()["params"];
  // Only the project is asked for, so the second directory in the answer came unrequested.
  EXPECT_EQ(params, Json({{"cwds", {project.string()}}, {"forceReload", false}}));

  struct Case {
    std::string query;
    std::size_t offset, limit;
    std::vector<std::string> names;
    std::size_t total;
  };
  // A limit of 0 selects the default page size. The total counts the matches before offset and
  // limit cut the page: offset 1 with limit 1 returns deploy alone, yet the total stays 2.
  for (const Case& c : std::vector<Case>{{"", 0, 0, {"review", "deploy"}, 2},
                                         {"CODE", 0, 0, {"review"}, 1},  // display name, any case
                                         {"ships", 0, 0, {"deploy"}, 1},  // description
                                         {"", 1, 1, {"deploy"}, 2},
                                         {"", 0, 1, {"review"}, 2},
                                         {"nothing", 0, 0, {}, 0}}) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.offset));
    const SkillPage page = skill_page(bucket, c.query, c.offset, c.limit);
    std::vector<std::string> names;
    for (const Json& row : page.skills) names.push_back(row["name"]);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(page.total, c.total);
  }
  // A limit above the maximum is lowered and not refused, and the page reports the limit that was
  // really applied.
  EXPECT_EQ(skill_page(bucket, "", 0, 10000).limit, kSkillMaxPageLimit);
  EXPECT_EQ(skill_page(bucket, "", 0, 0).limit, kSkillPageLimit);
}

}  // namespace
}  // namespace pelorin::codex
