// Which profile the default resolver picks, and what changes an account fingerprint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "clients/claude/cli_profile.hpp"
#include "clients/claude/login_cache.hpp"
#include "core/crypto.hpp"
#include "fake_claude_harness.hpp"

namespace pelorin::claude {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Saves the current value before changing it. An empty optional removes the variable, which
  // differs from setting it to an empty string.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string here because the pointer from getenv may no longer be
    // valid after setenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Undone newest first, so a variable set twice ends at its first saved value.
    // CLAUDE_CONFIG_DIR below is removed and then set: the undo removes it again, then puts back
    // what the test found.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ClaudeProfile, DefaultResolverBranches) {
  fakes::FakeClaude fake;
  const fs::path home = fake.root() / "home";
  ScopedEnv env;
  // HOME and PATH are both redirected so that the resolver finds the fake binary and reads no
  // account files from the real home directory.
  env.set("HOME", home.string());
  env.set("PATH", (fakes::fakes_root() / "claude_bin").string());
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);

  auto profile = default_profile();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->binary, fakes::fakes_root() / "claude_bin" / "claude");
  EXPECT_EQ(profile->directory, home / ".claude");
  // The last part of the origin stands for settings.json: `none` while there is no such file,
  // otherwise the hash of its contents, as the instance below shows with `{}`.
  EXPECT_EQ(profile->origin, "default:" + (home / ".claude").string() + ":none");

  // The account switcher's CLI instance wins over ~/.claude when everything about it agrees.
  const fs::path instance = home / "instances" / "work";
  write(instance / "settings.json", "{}");
  write(home / ".cockpit_tools" / "provider_current_accounts.json",
        R"({"current_accounts":{"claude_code_account":"acc-1"}})");
  write(home / ".cockpit_tools" / "claude_accounts.json", R"([{"id":"acc-1","email":"w@example.test"}])");
  // Both instances are bound to the current account, so the binding alone does not decide. The
  // first has launch mode `app` and must be passed over for the `cli` one, although it comes
  // earlier.
  write(home / ".cockpit_tools" / "claude_instances.json",
        Json::array({{{"bindAccountId", "acc-1"}, {"launchMode", "app"}, {"userDataDir", "/nowhere"}},
                     {{"bindAccountId", "acc-1"}, {"launchMode", "cli"}, {"userDataDir", instance.string()}}})
            .dump());
  profile = default_profile();
  EXPECT_EQ(profile->directory, instance);
  EXPECT_EQ(profile->origin, "cockpit:acc-1:" + instance.string() + ":" + sha256_hex("{}"));

  // CLAUDE_CONFIG_DIR wins over both; a changed settings file changes the origin.
  env.set("CLAUDE_CONFIG_DIR", fake.config().string());
  const std::string before = default_profile()->origin;
  EXPECT_EQ(before, "environment:" + fake.config().string() + ":none");
  write(fake.config() / "settings.json", R"({"model":"opus"})");
  EXPECT_NE(default_profile()->origin, before);

  // CLAUDE_CONFIG_DIR still points at the fake's config here, so a configured directory without a
  // binary to run gives no profile.
  env.set("PATH", (fake.root() / "empty").string());
  env.set("HOME", (fake.root() / "nohome").string());
  EXPECT_FALSE(default_profile());
}

TEST(ClaudeProfile, LoginAndFingerprintFollowTheAccount) {
  fakes::FakeClaude fake;
  ScopedEnv env;
  // An ambient key counts towards the fingerprint, so one from the developer's shell would disturb
  // the comparisons below.
  env.set("ANTHROPIC_API_KEY", std::nullopt);
  const CliProfile profile = fake.profile();
  const auto status = auth_status(profile);
  ASSERT_TRUE(logged_in(status));
  const std::string first = account_fingerprint(profile, status);
  // Asking again about an unchanged account must give the same fingerprint, or every check would
  // look like an account switch.
  EXPECT_EQ(account_fingerprint(profile, auth_status(profile)), first);

  fake.script({{"auth", {{"loggedIn", true}, {"email", "other@example.test"}}}});
  EXPECT_NE(account_fingerprint(profile, auth_status(profile)), first);

  // Without identifying fields the credentials file decides; an ambient key counts, unless the
  // gateway manages the API profile (the child never sees it then).
  fake.script({{"auth", {{"loggedIn", true}, {"authMethod", "oauth"}}}});
  const std::string anonymous = account_fingerprint(profile, auth_status(profile));
  write(fake.config() / ".credentials.json", "secret");
  EXPECT_NE(account_fingerprint(profile, auth_status(profile)), anonymous);
  const std::string with_credentials = account_fingerprint(profile, auth_status(profile));
  env.set("ANTHROPIC_API_KEY", "sk-test");
  EXPECT_NE(account_fingerprint(profile, auth_status(profile)), with_credentials);
  CliProfile managed = profile;
  managed.managed_api = true;
  // The key is still set in the environment, yet the managed profile returns to the fingerprint
  // from before it was set.
  EXPECT_EQ(account_fingerprint(managed, auth_status(profile)), with_credentials);
  // The entry is present but empty: the child's environment names the key as one to remove,
  // instead of leaving it out and letting it be inherited.
  EXPECT_FALSE(child_environment(managed).at("ANTHROPIC_API_KEY").has_value());

  // The exit code outweighs the output: `loggedIn` is true here, but exit status 1 still means not
  // logged in.
  fake.script({{"auth", {{"loggedIn", true}}}, {"authExit", 1}});
  EXPECT_FALSE(logged_in(auth_status(profile)));
  LoginCache cache;
  EXPECT_FALSE(cache.fresh(profile).has_value());
  EXPECT_FALSE(cache.cached(profile));  // answered from the cache, never waiting
}

}  // namespace
}  // namespace pelorin::claude
