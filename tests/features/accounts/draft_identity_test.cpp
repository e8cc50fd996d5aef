#include "features/accounts/draft_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace pelorin::accounts;

namespace {

// Known answers from python3: sha256(json.dumps(["draft-v1", *parts], separators=(",", ":"),
// ensure_ascii=False).encode()).
TEST(DraftIdentity, HashesTheCompactArrayWithTextAsItIs) {
  EXPECT_EQ(draft_identity({"codex", "local", "openai", "chatgpt-账户"}),
            "a3904ee929277c950ffc4b986afd0047a0de551a9ba818fc9b27253abef55bda");
  EXPECT_EQ(draft_identity({}), "b36b8e2df96a8bea6c9029f662e7a2663ba0bb152ea2163f390ead5b83442635");
  EXPECT_EQ(draft_identity({"a\"\\\n\x01"}), "ee6a6bcdc37e83b31f8bfac8705d8dfb78485597f4912edca6cce24c6a64572b");
}

class CodexHome : public ::testing::Test {
 protected:
  CodexHome() {
    std::string pattern = (fs::temp_directory_path() / "pelorin-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
  }
  ~CodexHome() override { fs::remove_all(home_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(home_ / name) << text; }

  fs::path home_;
};

TEST_F(CodexHome, OpenAIIdentityComesFromTheAccountOrTheKey) {
  const std::map<std::string, std::string> env = {{"OPENAI_API_KEY", "sk-env"},
                                                  {"OPENAI_BASE_URL", "https://proxy.example/v1"}};
  const struct {
    const char* auth;  // null: no auth.json
    std::map<std::string, std::string> env;
    const char* identity;
  } cases[] = {
      {R"({"auth_mode": "chatgpt", "tokens": {"account_id": "acct-1"}})", env,
       "e088f0007a1e23d0235ea803dcdf286308ae600b96765c47fd3cc01f0b6a1ced"},
      {R"({"tokens": {"account_id": "acct-1"}, "OPENAI_API_KEY": "sk-file"})", {},
       "e088f0007a1e23d0235ea803dcdf286308ae600b96765c47fd3cc01f0b6a1ced"},
      {R"({"auth_mode": "chatgpt", "tokens": {"account_id": ""}, "OPENAI_API_KEY": "sk-file"})", env, ""},
      {R"({"auth_mode": "apikey", "tokens": {"account_id": "acct-1"}, "OPENAI_API_KEY": "sk-file"})", {},
       "c5a773261c816edb18ee4eb8b188da365e4b653145c20f52141e4d9ed4958922"},
      {R"({"auth_mode": "apikey"})", env, "8f305d419e22ddb727f4038a14f1ca30c2454aab7056d566b5193e9de8a764da"},
      {nullptr, env, "8f305d419e22ddb727f4038a14f1ca30c2454aab7056d566b5193e9de8a764da"},
      {"not json", {}, ""},
      {nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth ? c.auth : "(none)");
    fs::remove(home_ / "auth.json");
    if (c.auth) write("auth.json", c.auth);
    EXPECT_EQ(codex_account_identity(home_, "openai", c.env), c.identity);
  }
}

TEST_F(CodexHome, OtherProvidersUseTheirDefinitionInTheSelectedProfile) {
  write("auth.json", R"({"OPENAI_API_KEY": "sk-file"})");
  write("config.toml", R"(
profile = "work"
[model_providers.deepseek]
base_url = "https://api.deepseek.com"
env_key = "DEEPSEEK_API_KEY"
[model_providers.shared]
base_url = "https://shared.example"
requires_openai_auth = true
[profiles.work]
model = "deepseek-chat"
)");
  EXPECT_EQ(codex_account_identity(home_, "deepseek", {{"DEEPSEEK_API_KEY", "ds-env"}}),
            "48f3835fc4b827399af0c990bc3cf456455e6561021e9dc5d3b02343d047b72b");
  EXPECT_EQ(codex_account_identity(home_, "deepseek"), "");  // no key
  // The profile replaces the providers table: deepseek is gone in it, team is defined.
  write("config.toml", R"(
profile = "work"
[model_providers.shared]
base_url = "https://shared.example"
requires_openai_auth = true
[profiles.work]
model_providers = { team = { base_url = "https://team.example/v1", experimental_bearer_token = "bearer-x" } }
)");
  EXPECT_EQ(codex_account_identity(home_, "team"), "2073cbf08c03551f2f2c919c41ac96759fc2dbd81e7c10f7278f1c2af218d3ef");
  EXPECT_EQ(codex_account_identity(home_, "shared", {}, true), "");
  write("config.toml", R"(
[model_providers.shared]
base_url = "https://shared.example"
requires_openai_auth = true
)");
  EXPECT_EQ(codex_account_identity(home_, "shared", {}, true),
            "fb9a5b382c4e9ac194907ba9991d314348fb837ab8f7c13a813e167a62f889b1");
  EXPECT_EQ(codex_account_identity(home_, "shared", {}, false), "");
  write("config.toml", "[model_providers.shared\nbroken");
  EXPECT_EQ(codex_account_identity(home_, "shared", {}, true), "");
}

}  // namespace
