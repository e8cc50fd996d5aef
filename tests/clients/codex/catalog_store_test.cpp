/*
 * Tests what the catalog keeps on disk: the identity under which model answers are filed, the
 * model store, the skill store, and the check of selected skills against their files. Each test
 * works under a temporary home, so real files, links and permissions take part. The skill tests
 * share a fixture that writes skill files and builds buckets from them; the records made at that
 * moment are what later edits are compared with.
 */
#include "clients/codex/catalog_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../../fakes/fake_desktop_harness.hpp"

namespace pelorin::codex {
namespace {

namespace fs = std::filesystem;

// The mask keeps the nine read, write and execute bits and drops set-user-id, set-group-id and
// sticky. fs::status follows links, so a link would report the mode of its target.
unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777u; }

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(CatalogIdentity, ChangesWithTheLoginTheConfigurationAndTheEnvironment) {
  fakes::TempHome home;
  const fs::path codex = home / "codex";
  const fs::path project = home / "project";
  fs::create_directories(codex);
  fs::create_directories(project);
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin"}, {"OPENAI_API_KEY", "sk-1"}};
  // env is captured by reference, so a step that changes the map shows in the next call.
  const auto identity = [&] { return desktop_model_identity(codex, project, "openai", env); };

  std::string last = identity();
  EXPECT_EQ(last.size(), 64u);
  EXPECT_EQ(identity(), last);
  struct Step {
    const char* name;
    std::function<void()> change;
    bool changes;
  };
  // The steps build on each other: each is compared with the identity left by the one before it,
  // not with the first. Their order therefore matters, since "changes" needs the file that
  // "appears" has written.
  const std::vector<Step> steps = {
      {"auth.json appears", [&] { write_file(codex / "auth.json", R"({"tokens":1})"); }, true},
      {"auth.json changes", [&] { write_file(codex / "auth.json", R"({"tokens":2})"); }, true},
      {"config.toml appears", [&] { write_file(codex / "config.toml", "model = \"a\"\n"); }, true},
      {"config.toml changes", [&] { write_file(codex / "config.toml", "model = \"b\"\n"); }, true},
      {"an API key changes", [&] { env["OPENAI_API_KEY"] = "sk-2"; }, true},
      {"another provider's key appears", [&] { env["DEEPSEEK_API_KEY"] = "k"; }, true},
      {"a base URL appears", [&] { env["AZURE_BASE_URL"] = "https://x"; }, true},
      {"an unrelated variable", [&] { env["PATH"] = "/bin"; }, false},
      {"a file beside them", [&] { write_file(codex / "history.jsonl", "{}\n"); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::string now = identity();
    EXPECT_EQ(now != last, step.changes);
    last = now;
  }
  // last holds the identity after all steps, so here only the provider differs, and in the next
  // line only the project.
  EXPECT_NE(desktop_model_identity(codex, project, "azure", env), last);
  EXPECT_NE(desktop_model_identity(codex, home / "other", "openai", env), last);
}

TEST(ModelStore, KeepsAnswersPrivatelyByIdentity) {
  fakes::TempHome home;
  {
    // The inner scope closes this store before a second one opens the same home, so the values
    // checked below were read back from disk.
    ModelStore store(home.path());
    EXPECT_FALSE(store.get("a"));
    store.put("a", 100.5, {{"models", {"m1"}}});
    // A second put under the same identity replaces the first: 200.0 and m2 are expected back, not
    // 100.5 and m1.
    store.put("a", 200.0, {{"models", {"m2"}}});
    store.put("b", 300.0, {{"models", Json::array()}});
  }
  ModelStore store(home.path());
  const auto a = store.get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->updated_at, 200.0);
  EXPECT_EQ(a->value["models"][0], "m2");
  EXPECT_EQ(mode_of(home / ".vantry"), 0700u);
  EXPECT_EQ(mode_of(store.path()), 0600u);
  store.clear();
  EXPECT_FALSE(store.get("a"));
  EXPECT_FALSE(store.get("b"));
}

class SkillStoreTest : public ::testing::Test {
 protected:
  SkillRecord skill(const std::string& name) {
    const fs::path file = home / "skills" / name / "SKILL.md";
    // An existing file is left as it is. A test can thus place a link or an edited file first and
    // get a record of that, and a second call for the same name records the current state.
    if (!fs::exists(file)) write_file(file, "# " + name + "\n");
    return skill_record(file, name, "", "Does " + name, "user", 1000);
  }
  SkillBucket bucket(const std::string& cwd, std::vector<SkillRecord> skills) {
    SkillBucket b;
    // The id comes from the same two paths that the tests pass when they read, which is how a
    // bucket is found again. The project directory itself is never created.
    b.bucket_id = skill_bucket_id(home / "codex", home / cwd);
    b.cwd = (home / cwd).string();
    b.refreshed_at = 1000;
    b.runtime_version = "10:20";
    b.errors = Json::array({{{"path", "x"}, {"message", "bad"}}});
    b.skills = std::move(skills);
    return b;
  }

  fakes::TempHome home;
};

TEST_F(SkillStoreTest, BucketsKeepTheirOrderAndDropUnusedRecords) {
  SkillStore store(home / "codex");
  const SkillRecord a = skill("alpha");
  const SkillRecord b = skill("beta");
  // beta is given twice. The repetition is dropped and the first place counts, so b, a, b reads
  // back as beta, alpha.
  store.write(bucket("one", {b, a, b}));
  store.write(bucket("two", {a}));

  auto one = store.read(skill_bucket_id(home / "codex", home / "one"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->skills.size(), 2u);
  EXPECT_EQ(one->skills[0].name, "beta");
  EXPECT_EQ(one->skills[1].name, "alpha");
  // The search text is kept in lower case: the description "Does alpha" appears in it as "does
  // alpha".
  EXPECT_EQ(one->skills[1].search_text, "alpha\nalpha\ndoes alpha");
  EXPECT_EQ(one->runtime_version, "10:20");
  EXPECT_EQ(one->errors[0]["message"], "bad");
  EXPECT_EQ(mode_of(store.path()), 0600u);

  // Bucket one forgets beta: no bucket uses it any more.
  store.write(bucket("one", {a}));
  // Counts the rows through a connection of its own, beside the store. Both buckets now use alpha
  // only, and a shared record is stored once, so one row is left.
  sqlite::Database db = sqlite::Database::open_read_only(store.path());
  auto count = db.prepare("SELECT count(*) FROM skill_records");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 1);
  EXPECT_FALSE(store.read(skill_bucket_id(home / "codex", home / "three")));
}

TEST_F(SkillStoreTest, AnUnreadableDatabaseIsReplaced) {
  // 4096 times x cannot be a database, because an SQLite file begins with a fixed header. The junk
  // in the -wal file beside it must not spoil the replacement either.
  write_file(home / "codex" / ".vantry" / "skills-v2.sqlite3", std::string(4096, 'x'));
  write_file(home / "codex" / ".vantry" / "skills-v2.sqlite3-wal", "junk");
  SkillStore store(home / "codex");
  EXPECT_FALSE(store.read(skill_bucket_id(home / "codex", home / "one")));
  store.write(bucket("one", {skill("alpha")}));
  EXPECT_TRUE(store.read(skill_bucket_id(home / "codex", home / "one")));

  EXPECT_FALSE(store.legacy_cache());
  write_file(home / "codex" / ".vantry" / "skill-cache.json", R"([{"name": "old"}, 3])");
  // Only objects are taken over from the old list; the number 3 is left out.
  EXPECT_EQ(store.legacy_cache(), Json::parse(R"([{"name": "old"}])"));
}

// Gives the refusal's text, or "accepted". retry is written only on a refusal, so after an
// accepted check it still holds the value from before.
std::string refusal(const SkillBucket& bucket, const std::vector<std::string>& ids, bool* retry = nullptr) {
  try {
    check_skills(bucket, ids);
  } catch (const SkillRefused& error) {
    if (retry) *retry = error.retry;
    return error.message();
  }
  return "accepted";
}

TEST_F(SkillStoreTest, SelectedSkillsMustBeWhatWasListed) {
  write_file(home / "targets" / "one.md", "first target\n");
  write_file(home / "targets" / "two.md", "second target\n");
  fs::create_directories(home / "skills" / "linked");
  // The link has to exist before skill("linked") runs, or that call would write a plain file in
  // its place.
  fs::create_symlink(home / "targets" / "one.md", home / "skills" / "linked" / "SKILL.md");
  const SkillRecord plain = skill("plain");
  const SkillRecord linked = skill("linked");
  const SkillBucket listed = bucket("one", {plain, linked});

  EXPECT_EQ(check_skills(listed, {linked.skill_id, plain.skill_id, linked.skill_id}).size(), 2u);
  bool retry = false;
  EXPECT_EQ(refusal(listed, {"0000"}, &retry), "Skill 不可用，请刷新列表");
  EXPECT_TRUE(retry);

  // Only the first 8 distinct ids count: a ninth is never looked at.
  SkillBucket eight = bucket("two", {});
  // Each id goes in twice, so eight skills fill 16 places and the unknown id is the seventeenth.
  // If repeated ids used up the limit, the first eight places would yield only four skills.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    eight.skills.push_back(skill("s" + std::to_string(i)));
    ids.push_back(eight.skills.back().skill_id);
    ids.push_back(eight.skills.back().skill_id);
  }
  ids.push_back("unknown");
  EXPECT_EQ(check_skills(eight, ids).size(), 8u);

  // listed still holds the record made while the link led to one.md. Refreshing alone does not
  // settle this case, so retry is false here and true for an edited file.
  fs::remove(home / "skills" / "linked" / "SKILL.md");
  fs::create_symlink(home / "targets" / "two.md", home / "skills" / "linked" / "SKILL.md");
  EXPECT_EQ(refusal(listed, {linked.skill_id}, &retry), "Skill 链接目标已变化，请刷新列表后重新选择");
  EXPECT_FALSE(retry);

  write_file(home / "skills" / "plain" / "SKILL.md", "# plain, edited\n");
  EXPECT_EQ(refusal(listed, {plain.skill_id}, &retry), "Skill 已修改，请刷新列表");
  EXPECT_TRUE(retry);
  // Same size and content, newer time: still a change.
  write_file(home / "skills" / "plain" / "SKILL.md", "# plain\n");
  // A new listing is needed because listed was made before the edit and its record no longer fits
  // the rewritten file.
  const SkillBucket relisted = bucket("one", {skill("plain")});
  // The pause gives the second write a later modification time even where the file system's clock
  // moves in steps of some milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(home / "skills" / "plain" / "SKILL.md", "# plain\n");
  EXPECT_EQ(refusal(relisted, {plain.skill_id}), "Skill 已修改，请刷新列表");
}

}  // namespace
}  // namespace pelorin::codex
