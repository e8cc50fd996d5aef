// The model identity of a Claude Code chat of this computer: what it is made of, and that a change
// of the account's environment or files makes another one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "clients/claude/cli_sessions.hpp"
#include "clients/manager/integration_adapter.hpp"
#include "fake_claude_harness.hpp"

namespace pelorin::claude {
namespace {

constexpr const char* kSession = "5d2f9a31-8b5c-4e3f-a2d4-0f9e8a7b6c51";

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  explicit ScopedVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) old_ = value;
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const char* value) const { ::setenv(name_, value, 1); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CliModelIdentity, EnvironmentAndFilesMakeTheIdentity) {
  fakes::FakeClaude fake;
  ClaudeCli cli{fake.uploads(), fake.resolver()};
  fake.transcript({{"session", kSession}});
  const std::string sid = cli.listing()["sessions"][0]["id"];
  ScopedVariable base("ANTHROPIC_BASE_URL");
  base.set("https://one.example");

  const Json first = cli.model_identity(sid);
  EXPECT_FALSE(first["live"].get<bool>());
  EXPECT_FALSE(first["refreshable"].get<bool>());
  const Json& local = first["parts"][2];
  EXPECT_EQ(local[0], "local-cli");
  EXPECT_EQ(local[1], fake.profile().origin);
  EXPECT_EQ(local[3], fake.project().string());
  EXPECT_EQ(local[7], "https://one.example");
  EXPECT_EQ(cli.model_identity(sid), first);

  base.set("https://two.example");
  const Json moved = cli.model_identity(sid);
  EXPECT_NE(moved["parts"], first["parts"]);

  // The project's own Claude settings choose models too.
  std::filesystem::create_directories(fake.project() / ".claude");
  std::ofstream(fake.project() / ".claude" / "settings.local.json") << R"({"model":"opus"})";
  EXPECT_NE(cli.model_identity(sid)["parts"], moved["parts"]);
}

TEST(CliModelIdentity, AnotherActiveProfileIsRefused) {
  fakes::FakeClaude fake;
  bool switched = false;
  ClaudeCli cli{fake.uploads(), [&] {
                  CliProfile p = fake.profile();
                  if (switched) p.origin = "environment:/elsewhere:none";
                  return std::optional<CliProfile>(p);
                }};
  fake.transcript({{"session", kSession}});
  const std::string sid = cli.listing()["sessions"][0]["id"];
  switched = true;
  try {
    cli.model_identity(sid);
    FAIL() << "no refusal";
  } catch (const clients::VantryUnavailable& e) {
    EXPECT_EQ(e.message(), "Claude Code 接入已变化");
  }
}

}  // namespace
}  // namespace pelorin::claude
