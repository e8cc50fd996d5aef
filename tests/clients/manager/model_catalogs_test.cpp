// The chat model catalogs behind the manager: answered from the store at once, refreshed in the
// background when old, kept after a failed refresh, and a settings change checked against the
// chat's current model identity.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../core/test_support.hpp"
#include "clients/manager/desktop_sessions.hpp"
#include "core/json_file.hpp"
#include "scripted_adapter.hpp"

namespace pelorin::clients {
namespace {

using test_support::TempDir;
// The one chat for which IdentityAdapter reports a model identity; any other id, such as
// "ssh-chat", stands for a chat without a catalog.
constexpr const char* kChat = "chat-1";
constexpr const char* kRequest = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// A scripted adapter whose chats have a model identity the test moves.
class IdentityAdapter : public testing::ScriptedAdapter {
 public:
  using ScriptedAdapter::ScriptedAdapter;
  // The account is one of the identity parts and live is not. Changing the account therefore leads
  // to another stored catalog, while changing live keeps the same one. The lock is needed because
  // the manager also works from a background thread.
  std::optional<Json> model_identity(const std::string& sid) override {
    if (sid != kChat) return std::nullopt;
    std::lock_guard lock(mutex_);
    return Json{{"parts", Json::array({"desktop", "claude", account_})}, {"live", live_}, {"refreshable", true}};
  }
  void set(const std::string& account, bool live) {
    std::lock_guard lock(mutex_);
    account_ = account;
    live_ = live;
  }

 private:
  std::mutex mutex_;
  std::string account_ = "first";
  bool live_ = true;
};

// Catches just the named exception type, so these checks cover the type of a failure as well as
// its message. Any other exception escapes and fails the test.
template <class E>
std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  return "(no failure)";
}

// Catalog age follows now_, which tests move by hand, but background refreshes run on real
// threads. Tests therefore move now_ to make a record old and wait in real time for the refresh to
// happen.
class ModelCatalogsTest : public ::testing::Test {
 protected:
  ModelCatalogsTest() {
    std::filesystem::create_directories(dir_ / "desktop-sessions");
    write_json(dir_ / "desktop-sessions" / "settings.json", Json{{"enabled", {{"claude", true}}}});
    adapter_ = std::make_shared<IdentityAdapter>(dir_ / "desktop-sessions" / "claude");
    adapter_->on("catalog", [this](const std::string&, const Json& body) {
      // Only a call that asks for a refresh can fail, so a first plain read still fills the store.
      if (body.value("refresh", false) && fail_refresh_) throw VantryUnavailable(refresh_error_);
      return Json{{"models", Json::array({{{"id", "opus"}, {"efforts", {"auto", "high"}}}})},
                  {"capabilities", {{"models", true}, {"effort", true}, {"manualModels", true}}},
                  {"currentModel", "opus"}};
    });
    DesktopSessionsOptions options;
    options.data_dir = dir_.path();
    options.adapters = {{"claude", adapter_}};
    options.clock = [this] { return now_.load(); };
    sessions_ = std::make_unique<DesktopSessions>(options);
  }

  Json models(bool refresh = false) {
    return sessions_->call("claude", "catalog", kChat, {{"section", "models"}, {"refresh", refresh}});
  }
  // Counts the catalog calls that asked for a refresh; a body without the field counts as an
  // ordinary read.
  std::size_t refreshes() {
    std::size_t n = 0;
    for (const auto& call : adapter_->calls("catalog")) n += call.body.value("refresh", false) ? 1 : 0;
    return n;
  }
  // Polls for at most 250 times 20 ms, about 5 seconds. The adapter records a call before its
  // handler runs, so true means the refresh has started, not that its result has been stored.
  bool wait_for_refreshes(std::size_t n) {
    for (int i = 0; i < 250 && refreshes() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return refreshes() >= n;
  }

  TempDir dir_;
  std::shared_ptr<IdentityAdapter> adapter_;
  std::atomic<double> now_{1'700'000'000};
  std::atomic<bool> fail_refresh_{false};
  std::string refresh_error_ = "Claude Code 控制请求未确认，请检查原会话";
  // Declared last and so destroyed first, while the clock value, the adapter and the directory it
  // uses still exist.
  std::unique_ptr<DesktopSessions> sessions_;
};

TEST_F(ModelCatalogsTest, StoredCatalogIsAnsweredAtOnceAndAnOldOneIsRefreshed) {
  const Json first = models();
  EXPECT_EQ(first["cache"]["state"], "fresh");
  EXPECT_EQ(first["cache"]["updatedAt"], now_.load());
  const std::string identity = first["cache"]["identity"];
  EXPECT_EQ(identity.size(), 64u);

  // Stored: the adapter is not asked again.
  const Json again = models();
  EXPECT_EQ(adapter_->calls("catalog").size(), 1u);
  EXPECT_EQ(again["models"], first["models"]);
  EXPECT_EQ(again["cache"]["state"], "fresh");

  // Twelve hours later it is still answered at once, as stale, and one refresh starts.
  now_ = now_ + kModelRefreshSeconds;
  const Json old = models();
  EXPECT_EQ(old["cache"]["state"], "stale");
  EXPECT_EQ(old["models"], first["models"]);
  ASSERT_TRUE(wait_for_refreshes(1));
  EXPECT_EQ(adapter_->calls("catalog").back().body, Json({{"section", "models"}, {"refresh", true}}));
}

TEST_F(ModelCatalogsTest, FailedRefreshKeepsTheRecordWithItsError) {
  // Fills the store first; a failed refresh can keep a result only if there is one.
  models();
  fail_refresh_ = true;
  const struct {
    std::string failure, error;
    bool notice;
  } cases[] = {
      {"Claude Code 控制请求未确认，请检查原会话", "模型目录刷新失败，已保留上次结果", false},
      {"当前 Claude Code 版本不支持刷新模型目录", "当前 Claude Code 版本不支持刷新模型目录，已保留上次结果", true},
  };
  // The first failure is replaced by a general text. The second says that the client version
  // cannot refresh, so its own words are kept with an addition, and they also appear as the
  // notice.
  for (const auto& c : cases) {
    refresh_error_ = c.failure;
    // A refresh the caller asks for is finished within the call, so its error is already in this
    // answer.
    const Json kept = models(true);
    EXPECT_EQ(kept["modelError"], c.error);
    // The clock has not moved since the record was stored; the failed refresh alone turns it
    // stale.
    EXPECT_EQ(kept["cache"]["state"], "stale");
    EXPECT_EQ(kept["models"][0]["id"], "opus");
    // Compares two booleans: the notice must equal the error in the second case and must not in
    // the first.
    EXPECT_EQ(kept.value("notice", Json()) == Json(c.error), c.notice);
  }
  // Nothing stored under another identity: the failure is the answer.
  adapter_->set("second", true);
  refresh_error_ = "Claude Code 控制请求未确认，请检查原会话";
  EXPECT_EQ(failure_text<VantryUnavailable>([&] { models(true); }), refresh_error_);
}

TEST_F(ModelCatalogsTest, FailedBackgroundRefreshIsNotRetriedWithinAMinute) {
  models();
  fail_refresh_ = true;
  now_ = now_ + kModelRefreshSeconds;
  models();
  ASSERT_TRUE(wait_for_refreshes(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the failed refresh settles its retry time
  // Still inside the retry pause. The real wait two lines below gives a refresh that started
  // wrongly time to be recorded before the count is checked.
  now_ = now_ + 30;
  models();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(refreshes(), 1u);
  // Added to the 30 seconds already passed, a full pause puts the clock beyond the retry time, so
  // the next read may start the second refresh.
  now_ = now_ + kModelRetrySeconds;
  models();
  EXPECT_TRUE(wait_for_refreshes(2));
}

TEST_F(ModelCatalogsTest, ChatNotLiveShowsTheStoredListWithoutChoices) {
  models();
  // Same account, so the stored record is still found; what changes is that its choices are
  // switched off and a notice is added.
  adapter_->set("first", false);
  const Json stored = models();
  EXPECT_EQ(stored["models"][0]["id"], "opus");
  EXPECT_FALSE(stored["capabilities"]["models"].get<bool>());
  EXPECT_FALSE(stored["capabilities"]["effort"].get<bool>());
  EXPECT_EQ(stored["notice"], "请先继续这条会话");
  // A chat the adapter keeps no catalog for is refused plainly.
  EXPECT_EQ(failure_text<VantryUnavailable>(
                [&] { sessions_->call("claude", "catalog", "ssh-chat", {{"section", "models"}}); }),
            "此应用的模型目录暂不可用");
}

TEST_F(ModelCatalogsTest, SettingsCarryTheCurrentIdentity) {
  adapter_->on("detail", [](const std::string&, const Json&) { return Json{{"session", {{"id", kChat}}}}; });
  adapter_->on("settings", [](const std::string&, const Json&) { return Json{{"status", "accepted"}}; });
  // The handler returns just the session; the manager adds the identity, which must equal the one
  // in the catalog answer.
  const std::string identity = sessions_->call("claude", "detail", kChat)["modelCatalogIdentity"];
  EXPECT_EQ(identity, models()["cache"]["identity"]);

  adapter_->set("second", true);  // the account moved after the picker opened
  const Json stale = {{"id", kRequest}, {"model", "opus"}, {"modelCatalogIdentity", identity}};
  EXPECT_EQ(failure_text<VantryUnavailable>([&] { sessions_->call("claude", "settings", kChat, stale); }),
            "账号已切换，请重新打开模型设置");
  // An empty identity is refused like an outdated one, so a caller cannot skip the comparison by
  // sending nothing in the field.
  EXPECT_EQ(failure_text<VantryUnavailable>([&] {
              sessions_->call("claude", "settings", kChat,
                              {{"id", kRequest}, {"model", "opus"}, {"modelCatalogIdentity", ""}});
            }),
            "账号已切换，请重新打开模型设置");
  EXPECT_TRUE(adapter_->calls("settings").empty());

  const std::string current = sessions_->call("claude", "detail", kChat)["modelCatalogIdentity"];
  EXPECT_NE(current, identity);
  const Json fresh = {{"id", kRequest}, {"model", "opus"}, {"modelCatalogIdentity", current}};
  // The request id was used in both refused calls and is accepted here, so a refusal at the
  // identity check must not use the id up.
  EXPECT_EQ(sessions_->call("claude", "settings", kChat, fresh)["status"], "accepted");
  EXPECT_EQ(adapter_->calls("settings").size(), 1u);
  // The identity is current for kChat, but this chat has none to compare with, so the change is
  // refused.
  EXPECT_EQ(failure_text<VantryUnavailable>([&] {
              sessions_->call("claude", "settings", "ssh-chat",
                              {{"id", kRequest}, {"model", "opus"}, {"modelCatalogIdentity", current}});
            }),
            "此应用的模型身份暂不可用，请在原客户端中更改模型设置");
}

}  // namespace
}  // namespace pelorin::clients
