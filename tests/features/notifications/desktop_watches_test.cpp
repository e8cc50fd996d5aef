/*
 * Checks notifications for chats of a desktop app, which are found by polling rather than pushed.
 * The test edits the rows and turns of a fake desktop, moves a hand-set clock forward and scans.
 * The service compares what it reads with what it saw before and passes messages to a callback
 * that collects them. The usual chat source is a stub without chats, so whatever is sent comes
 * from the desktop poll.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "features/notifications/desktop_watches.hpp"
#include "features/notifications/notifications.hpp"
#include "features/notifications/publishers.hpp"
#include "features/notifications/settings.hpp"

namespace pelorin::notifications {
namespace {

const std::string kHost = "desktop:claude";
const std::string kChat = "3f0c9d1e-7b2a-5c4d-8e6f-0a1b2c3d4e5f";

// No chats of the Codex hosts: the desktop poll is the only source here.
class NoChats : public ChatSource {
 public:
  Json updates() override { return Json::array(); }
  Json candidates() override { return Json::array(); }
  std::optional<ChatLook> follow(const std::string&, const std::string&) override { return std::nullopt; }
  bool release(const std::string&, const std::string&) override { return true; }
  bool exists(const std::string&, const std::string&) override { return false; }
  // Returns at once, so nothing in a test waits in real time.
  void wait(std::chrono::milliseconds) override {}
  void wake() override {}
};

// The integration manager's rows and details, edited by the test between passes.
class FakeDesktop : public DesktopChats {
 public:
  std::mutex mutex;
  bool on = true;
  std::map<std::string, Json> rows_by_id;
  std::map<std::string, Json> turns;
  // Successful detail reads per chat. The tests use it to check how sparingly the service reads,
  // as a detail costs more than a row.
  std::map<std::string, int> detail_reads;

  Json rows() override {
    std::lock_guard lock(mutex);
    Json out = Json::array();
    // A switched-off integration looks like one without chats; it does not raise an error here.
    if (!on) return out;
    for (const auto& [id, row] : rows_by_id) out.push_back(row);
    return out;
  }
  Json detail(const std::string&, const std::string& id) override {
    std::lock_guard lock(mutex);
    // Thrown before the count goes up, so a lookup of an unknown chat leaves detail_reads alone.
    if (!rows_by_id.count(id)) throw NotFound();
    ++detail_reads[id];
    return {{"connected", true}, {"session", rows_by_id[id]}, {"turns", turns[id]}};
  }
  bool enabled(const std::string& provider) override { return on && provider == "claude"; }
  void require_enabled(const std::string& provider) override {
    if (!enabled(provider)) throw Refusal("此应用已关闭，请在应用管理中开启");
  }
  // Replaces the whole row and its turns. The tests raise `updated` with each change (100, 101,
  // 102), because an idle row that has not changed is not read again.
  void set(const std::string& id, std::int64_t updated, const std::string& status, Json requests, Json chat_turns) {
    std::lock_guard lock(mutex);
    rows_by_id[id] = {{"id", id}, {"host", kHost}, {"provider", "claude"}, {"title", "整理购物车代码"},
                      {"status", status}, {"runtimeKnown", true}, {"updatedAt", updated}, {"error", nullptr},
                      {"requests", std::move(requests)}};
    turns[id] = std::move(chat_turns);
  }
};

Json done(const std::string& id) { return {{"turnId", id}, {"status", "completed"}}; }

class DesktopWatchesTest : public ::testing::Test {
 protected:
  // A directory with a random suffix keeps the saved settings of separate runs apart.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("notify-desktop-" + random_id(6));
    std::filesystem::create_directories(dir_);
    save_settings(dir_, {{"enabled", true}, {"topic", "phone"}, {"clickBase", "https://gw.example"}});
    make(&desktop_);
  }
  void TearDown() override {
    // The service goes before the directory it works in.
    service_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Can be called again within a test to swap the desktop source, which may be null; the
  // directory, the clock and the list of sent messages carry over.
  void make(DesktopChats* desktop) {
    service_ = std::make_unique<Notifications>(NotificationOptions{
        .data_dir = dir_,
        .source = &chats_,
        .desktop = desktop,
        .now = [this] { return clock_; },
        .send = [this](const Json&, const std::string&, const Outgoing& m) {
          sent_.push_back({{"title", m.title}, {"body", m.body}, {"click", m.click}, {"client", m.client}});
        },
        .fallback_click_base = {},
        .after_drain = {}});
  }
  // One scan a poll apart.
  void poll() {
    // Ten seconds is the poll interval, so each call makes the next desktop poll due.
    clock_ += 10;
    service_->scan(true);
  }

  std::filesystem::path dir_;
  NoChats chats_;
  FakeDesktop desktop_;
  double clock_ = 1'700'000'000;
  std::vector<Json> sent_;
  std::unique_ptr<Notifications> service_;
};

TEST_F(DesktopWatchesTest, AnApprovalAndAFinishedTurnEachNotifyOnce) {
  desktop_.set(kChat, 100, "idle", Json::array(), Json::array({done("t1")}));
  // Set while t1 is already finished, so that turn is not news for the watch.
  const Json answer = service_->policy(kChat, kHost, {{"requests", "on"}, {"completion", "on"}});
  EXPECT_EQ(answer["notifyOnCompletion"], true);
  poll();
  EXPECT_TRUE(sent_.empty());  // t1 finished before: it is the baseline

  desktop_.set(kChat, 101, "active", Json::array({{{"id", "req-1"}, {"tool", "Bash"}}}), Json::array({done("t1")}));
  poll();
  // The same request is still waiting on this second pass and does not notify again.
  poll();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]["title"], "Claude 需要你的确认");
  EXPECT_EQ(sent_[0]["client"], "Claude");
  // The link is the configured base, then the chat id and the host after "~", with the host's
  // colon escaped as %3A.
  EXPECT_EQ(sent_[0]["click"], "https://gw.example/#" + kChat + "~desktop%3Aclaude");

  desktop_.set(kChat, 102, "idle", Json::array(), Json::array({done("t1"), done("t2")}));
  poll();
  poll();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1]["title"], "Claude 运行已完成");
  // Two turns are listed, but t1 belongs to the baseline, so the count is 1.
  EXPECT_EQ(sent_[1]["body"], "有 1 次运行已完成，请打开聊天查看。");
  // Reads: the policy's check that the chat exists, the first look, the two active passes, the
  // change; an unchanged idle row is not read again.
  EXPECT_EQ(desktop_.detail_reads[kChat], 5);
}

TEST_F(DesktopWatchesTest, PollsEveryTenSecondsWithAtMostEightDetailReads) {
  // Ten chats against a limit of eight reads per poll leave two for a later one.
  for (int i = 0; i < 10; ++i) desktop_.set("chat-" + std::to_string(i), 100, "idle", Json::array(), Json::array());
  poll();
  int reads = 0;
  for (const auto& [id, n] : desktop_.detail_reads) reads += n;
  EXPECT_EQ(reads, 8);
  // Half the interval, so the scan must not poll and the total stays at 8.
  clock_ += 5;
  service_->scan(true);  // too soon
  reads = 0;
  for (const auto& [id, n] : desktop_.detail_reads) reads += n;
  EXPECT_EQ(reads, 8);
  poll();
  // The next poll reads the two chats left over. The first eight are idle and unchanged, so each
  // of the ten ends up read exactly once.
  EXPECT_EQ(desktop_.detail_reads.size(), 10u);
  for (const auto& [id, n] : desktop_.detail_reads) EXPECT_EQ(n, 1) << id;
}

TEST_F(DesktopWatchesTest, ASwitchedOffIntegrationIsRefusedAndSilent) {
  // A request is waiting, so the silence below comes from the switch and not from a lack of
  // events.
  desktop_.set(kChat, 100, "active", Json::array({{{"id", "req-1"}}}), Json::array());
  desktop_.on = false;
  poll();
  EXPECT_TRUE(sent_.empty());
  const Json value{{"requests", "on"}, {"completion", "on"}};
  struct Case {
    std::string id;
    DesktopChats* desktop;
    std::string error;
  };
  // The integration stays off throughout, yet the malformed ids get the id message, so the id is
  // checked before the switch. An empty id, a line break and 513 characters are refused; a null
  // desktop source has a message of its own.
  for (const Case& c : std::vector<Case>{{kChat, &desktop_, "此应用已关闭，请在应用管理中开启"},
                                         {"", &desktop_, "会话标识无效"},
                                         {std::string("a\nb"), &desktop_, "会话标识无效"},
                                         {std::string(513, 'x'), &desktop_, "会话标识无效"},
                                         {kChat, nullptr, "桌面会话接入不可用"}}) {
    make(c.desktop);
    try {
      service_->policy(c.id, kHost, value);
      ADD_FAILURE() << "accepted " << c.id;
    } catch (const Failure& e) {
      EXPECT_EQ(e.message(), c.error) << c.id;
    }
  }
  // Switched back on: a chat the manager does not know is not found.
  desktop_.on = true;
  // The last case left a service without a desktop source, so it has to be rebuilt as well as
  // switched on.
  make(&desktop_);
  EXPECT_THROW(service_->policy("other", kHost, value), NotFound);
}

}  // namespace
}  // namespace pelorin::notifications
