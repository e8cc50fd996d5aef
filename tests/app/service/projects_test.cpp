/*
 * Checks pins, project keys and the project directory check through their return values and exact
 * error texts. The pin tests keep ledger files in a temporary home and hold the ledger's own mutex
 * around their calls to set_pin and pinned_ids. Refusals go through failure_of, which turns a
 * thrown Failure into its message, so table rows can pair one bad input with the text expected for
 * it.
 */
#include "app/service/projects.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "../../fakes/fake_desktop_harness.hpp"
#include "app/service/keyed_ledger.hpp"
#include "core/failure.hpp"

namespace pelorin::app {
namespace {

namespace fs = std::filesystem;

// Returns an empty string when body throws nothing, so a bad input that is accepted shows up as a
// mismatch with its error text. Exceptions other than Failure pass through and fail the test.
std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Failure& e) {
    return e.message();
  }
  return "";
}

TEST(Pins, AClientRevisionThatIsNotNewerChangesNothing) {
  fakes::TempHome home;
  KeyedLedger pins(home / "session-pins.json");
  std::lock_guard lock(pins.mutex);
  const std::string client = "0F0E0D0C-0000-4000-8000-000000000001";
  const Json first = set_pin(pins, "local:/codex", "chat-a", true, client, 7);
  // The client id went in with upper-case letters and comes back in lower case, so spelling alone
  // does not make a different client.
  EXPECT_EQ(first, (Json{{"id", "chat-a"}, {"vantryPinned", true}, {"clientId", "0f0e0d0c-0000-4000-8000-000000000001"},
                         {"revision", 7}}));
  // Revision 5 is below the stored 7. The call does not throw; it answers with the stored pin,
  // still true at 7.
  const Json late = set_pin(pins, "local:/codex", "chat-a", false, client, 5);
  EXPECT_EQ(late["vantryPinned"], true);
  EXPECT_EQ(late["revision"], 7);
  // An equal revision counts as not newer, so 7 against 7 keeps the pin too.
  EXPECT_EQ(set_pin(pins, "local:/codex", "chat-a", false, client, 7)["vantryPinned"], true);
  // Another client, or no client at all, has no revision to lose to.
  EXPECT_EQ(set_pin(pins, "local:/codex", "chat-b", true, nullptr, nullptr)["vantryPinned"], true);
  EXPECT_EQ(pinned_ids(pins, "local:/codex"), Json::array({"chat-a", "chat-b"}));
  // What was written is what a fresh reader finds.
  KeyedLedger again(home / "session-pins.json");
  // A second ledger object has its own mutex, so one thread can hold both locks here.
  std::lock_guard lock_again(again.mutex);
  EXPECT_EQ(pinned_ids(again, "local:/codex"), Json::array({"chat-a", "chat-b"}));
  EXPECT_TRUE(pinned_ids(again, "other:/codex").empty());
}

TEST(Pins, RequestShapes) {
  fakes::TempHome home;
  KeyedLedger pins(home / "session-pins.json");
  std::lock_guard lock(pins.mutex);
  const std::string client = "0f0e0d0c-0000-4000-8000-000000000001";
  // The fields are Json so that rows can carry wrong types, such as true for a revision. A client
  // without a revision is refused as well, with the text for a bad client id.
  const struct {
    Json id, pinned, client, revision;
    const char* error;
  } cases[] = {
      {"", true, nullptr, nullptr, "会话标识无效"},
      {std::string(513, 'x'), true, nullptr, nullptr, "会话标识无效"},
      {"a", true, client, nullptr, "聊天置顶同步标识无效"},
      {"a", true, "not-a-uuid", 1, "聊天置顶同步标识无效"},
      {"a", true, client, 0, "聊天置顶同步版本无效"},
      {"a", true, client, true, "聊天置顶同步版本无效"},
      {"a", true, client, 9007199254740992LL, "聊天置顶同步版本无效"},
      {"a", "yes", nullptr, nullptr, "聊天置顶开关无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(failure_of([&] { set_pin(pins, "env", c.id, c.pinned, c.client, c.revision); }), c.error);
  }
  // An empty array is valid JSON, so the refusal is about the shape of the top level, not about
  // parsing.
  std::ofstream(home / "bad-pins.json") << "[]";
  KeyedLedger bad(home / "bad-pins.json");
  std::lock_guard bad_lock(bad.mutex);
  EXPECT_EQ(failure_of([&] { set_pin(bad, "env", "a", true, nullptr, nullptr); }), "聊天置顶记录无效");
}

TEST(ProjectKeys, DerivedCliKeysAreExactlyTwentyLowercaseHexDigits) {
  const std::string key = derived_cli_project_key("local", "/work/p");
  EXPECT_EQ(cli_key_host(key), "local");
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the digits are upper-cased here. The check needs a key with at least one letter from a to
  // f, since decimal digits have no upper case.
  EXPECT_EQ(cli_key_host("cli|local|" + upper.substr(upper.rfind('|') + 1)), std::nullopt);
  // One more digit makes 21, which is refused although every character is a valid digit.
  EXPECT_EQ(cli_key_host(key + "0"), std::nullopt);
  EXPECT_EQ(cli_key_host("cli|ssh-box|0123456789abcdef0123"), "ssh-box");
  EXPECT_EQ(cli_key_host("local|0123456789abcdef0123"), std::nullopt);
  EXPECT_EQ(gateway_project_key("local", "/w", "cli").substr(0, 20), "cli|local|directory:");
}

TEST(ProjectDirectory, ChosenDirectoriesAreCheckedAndMadeOnlyWhenAsked) {
  fakes::TempHome home;
  fs::create_directories(home / "exists");
  std::ofstream(home / "file") << "x";
  const Json identity = project_directory((home / "exists").string(), false);
  EXPECT_EQ(identity["cwd"], fs::canonical(home / "exists").string());
  const struct {
    Json path, create;
    const char* error;
  } cases[] = {
      {"", false, "请输入完整的项目目录"},
      {"relative/dir", false, "请使用绝对路径或 ~/ 开头的目录，不含 .."},
      {(home / "exists" / ".." / "exists").string(), false, "请使用绝对路径或 ~/ 开头的目录，不含 .."},
      {(home / "exists").string(), "yes", "创建目录选项无效"},
      {(home / "missing").string(), false, "项目目录不存在或不可访问；新目录请勾选创建，并确保父目录存在"},
      {(home / "no" / "parent").string(), true, "父目录不存在"},
      {(home / "file").string(), false, "所选路径不是目录"},
      {(home / "bad\nname").string(), true, "请输入完整的项目目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(failure_of([&] { project_directory(c.path, c.create); }), c.error);
  }
  EXPECT_FALSE(fs::exists(home / "missing"));
  const Json made = project_directory((home / "made").string(), true);
  struct stat st {};
  ASSERT_EQ(::stat((home / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  Json moved = made;
  // A different inode at the same path stands for a directory that was replaced after it was
  // chosen.
  moved["inode"] = made["inode"].get<std::int64_t>() + 1;
  EXPECT_EQ(failure_of([&] { project_directory((home / "made").string(), false, &moved); }), "项目目录已变化，请重新选择目录");
}

}  // namespace
}  // namespace pelorin::app
