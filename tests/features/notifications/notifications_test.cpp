/*
 * Drives the notification service with chats held in memory, a clock the tests move by hand and a
 * send function that records messages, so no real channel is contacted. A test edits a chat
 * through the fake, runs a pass and then looks at what was recorded. Settings, ledger and
 * baselines sit as JSON files in a temporary directory per test, so a service rebuilt over the
 * same directory must carry on from them. The last two tests run sends or workers on other
 * threads, which is why the fake and the record have mutexes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/failure.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/random.hpp"
#include "features/notifications/notifications.hpp"
#include "features/notifications/publishers.hpp"
#include "features/notifications/settings.hpp"

namespace pelorin::notifications {
namespace {

const std::string kChat = "019a0000-0000-7000-8000-000000000001";
const std::string kOther = "019a0000-0000-7000-8000-000000000002";

// Chats held in memory; the test edits their turns and requests between passes.
class FakeChats : public ChatSource {
 public:
  // Keyed by chat id alone: the fake ignores the host argument and reports each chat as "local".
  std::map<std::string, ChatLook> chats;
  // Notices not yet handed out. An id appears more than once if its chat is edited again before
  // the next updates().
  Json changed = Json::array();
  std::mutex mutex;
  // Like the chat services, reports the chats that changed since the last call.
  Json updates() override {
    std::lock_guard lock(mutex);
    Json out = Json::array();
    // Swapping under the lock that writers also take means a notice lands either in this answer or
    // in the next one, and is not lost between them.
    out.swap(changed);
    return out;
  }
  // Lists each chat whether or not it changed, so reading it does not use up the notices kept for
  // updates().
  Json candidates() override {
    std::lock_guard lock(mutex);
    Json out = Json::array();
    for (const auto& [id, look] : chats) out.push_back({{"id", id}, {"host", "local"}});
    return out;
  }
  // Returns a copy made under the lock, so the caller can go on reading it while update() replaces
  // the entry.
  std::optional<ChatLook> follow(const std::string&, const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = chats.find(id);
    if (it == chats.end()) return std::nullopt;
    return it->second;
  }
  bool release(const std::string&, const std::string&) override { return true; }
  bool exists(const std::string&, const std::string& id) override {
    std::lock_guard lock(mutex);
    return chats.count(id) > 0;
  }
  void wait(std::chrono::milliseconds ms) override {
    std::unique_lock lock(wake_mutex);
    // The flag keeps a wake() that came before this wait: the predicate is already true and the
    // call returns at once. It also filters out spurious wake-ups. Several wakes before one wait
    // count as a single one, because the flag is cleared below.
    woken.wait_for(lock, ms, [&] { return signal; });
    signal = false;
  }
  void wake() override {
    {
      // Setting the flag under wake_mutex keeps it from falling between the waiter's check and its
      // sleep, where the notification would be missed.
      std::lock_guard lock(wake_mutex);
      signal = true;
    }
    woken.notify_all();
  }
  // Like a live chat taking an update: the change and the worker's wake-up happen under the
  // chat's own lock (the wake-up's lock is a leaf).
  void update(const std::string& id, Json turns) {
    // Lock order here is mutex, then wake_mutex inside wake(). Nothing in this class takes mutex
    // while holding wake_mutex; keep it so, or the two can deadlock.
    std::lock_guard lock(mutex);
    changed.push_back({{"id", id}, {"host", "local"}});
    chats[id] = ChatLook{.connected = true, .title = "修复登录", .cwd = "/w", .turns = std::move(turns),
                         .requests = Json::array(), .active = false};
    wake();
  }
  std::mutex wake_mutex;
  std::condition_variable woken;
  bool signal = false;

  // Same edit as update() but without the wake-up, for tests that run passes themselves. The whole
  // look is replaced, so leaving out the requests clears those that were pending.
  void set(const std::string& id, Json turns, Json requests = Json::array()) {
    std::lock_guard lock(mutex);
    changed.push_back({{"id", id}, {"host", "local"}});
    chats[id] = ChatLook{.connected = true, .title = "修复登录", .cwd = "/w", .turns = std::move(turns),
                         .requests = std::move(requests), .active = false};
  }
};

// The endReason key is left out altogether when the reason is empty, rather than stored as an
// empty string.
Json turn(const std::string& id, const std::string& status, bool will_retry = false, const std::string& reason = "") {
  Json t{{"turnId", id}, {"status", status}, {"willRetry", will_retry}};
  if (!reason.empty()) t["endReason"] = reason;
  return t;
}

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("notify-worker-" + random_id(6));
    std::filesystem::create_directories(dir_);
    save_settings(dir_, {{"enabled", true}, {"topic", "phone"}, {"clickBase", "https://gw.example"}});
    make();
  }
  void TearDown() override {
    // The service goes before the directory, since that is where it keeps its state.
    service_.reset();
    std::filesystem::remove_all(dir_);
  }
  void make() {
    // The new service is constructed before the assignment destroys the old one, so for a moment
    // both exist over the same directory and source.
    service_ = std::make_unique<Notifications>(NotificationOptions{
        .data_dir = dir_,
        .source = &chats_,
        .now = [this] { return clock_; },
        .send =
            [this](const Json& settings, const std::string& channel, const Outgoing& m) {
              // With started workers this runs off the test's thread, while the test may be
              // reading the record.
              std::lock_guard lock(sent_mutex_);
              // Recorded before the possible throw, so the size of sent_ counts attempts and not
              // just deliveries.
              sent_.push_back({{"channel", channel}, {"topic", settings["topic"]}, {"title", m.title}, {"body", m.body},
                               {"click", m.click}, {"count", m.count}});
              if (fail_) throw DeliveryError("ntfy 未接受通知");
            },
        .fallback_click_base = {},
        .after_drain = {}});
  }
  // With true the scan also delivers before it returns, so a test can check sent_ straight away.
  // The hanging-channel test passes false and delivers separately.
  void pass() { service_->scan(true); }

  std::filesystem::path dir_;
  FakeChats chats_;
  // Seconds. It has no lock because the tests that use other threads leave it unchanged.
  double clock_ = 1'700'000'000;
  std::mutex sent_mutex_;
  std::vector<Json> sent_;
  bool fail_ = false;
  // Declared last so that it is destroyed first: its callbacks and source pointer refer to the
  // members above.
  std::unique_ptr<Notifications> service_;
};

TEST_F(NotificationsTest, CompletionsCountOnlyRunsFinishedAfterOptingIn) {
  chats_.set(kChat, Json::array({turn("t1", "completed")}));
  service_->watch(kChat, "local", true, true);
  pass();
  EXPECT_TRUE(sent_.empty());  // the run finished before the switch
  chats_.set(kChat, Json::array({turn("t1", "completed"), turn("t2", "inProgress")}));
  pass();
  // t2 was seen running and t3 was not, yet both count as new; t1 is left out because it had
  // finished before the watch began. One message therefore covers 2 runs.
  chats_.set(kChat, Json::array({turn("t1", "completed"), turn("t2", "completed"), turn("t3", "completed")}));
  pass();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]["title"], "Codex 运行已完成");
  EXPECT_EQ(sent_[0]["body"], "有 2 次运行已完成，请打开聊天查看。");
  EXPECT_EQ(sent_[0]["click"], "https://gw.example/#" + kChat + "~local");
  pass();
  EXPECT_EQ(sent_.size(), 1u);  // never repeated once delivered
  // A restarted service keeps its ledger and baselines.
  make();
  pass();
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(NotificationsTest, FailedRequestsAreRetriedOnlyWhileStillPending) {
  chats_.set(kChat, Json::array({turn("t1", "inProgress")}), Json::array({"req-1"}));
  // The chat has no watch of its own here, so it is the defaults that make its request count.
  service_->defaults({{"requests", true}, {"completion", false}});
  fail_ = true;
  pass();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]["title"], "Codex 需要你的确认");
  EXPECT_TRUE(service_->status()["ntfy"]["error"].get<std::string>().starts_with("发送失败"));
  clock_ += 9;
  pass();
  EXPECT_EQ(sent_.size(), 1u);
  clock_ += 1;
  pass();
  EXPECT_EQ(sent_.size(), 2u);  // 10 s after the first failure
  // The failures came at 0 s and 10 s, so the next try is due at 30 s. This pass runs at 29 s, one
  // second short.
  clock_ += 19;
  pass();
  EXPECT_EQ(sent_.size(), 2u);  // then 20 s
  // Answered on the computer: no further retry.
  chats_.set(kChat, Json::array({turn("t1", "inProgress")}));
  // The clock now stands at 129 s, far past the due time, so the silence comes from the request
  // being gone and not from the delay.
  clock_ += 100;
  pass();
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(NotificationsTest, EachFailureEpisodeAlertsOnceAndInterruptionsNever) {
  service_->watch(kChat, "local", true, false);
  chats_.set(kChat, Json::array({turn("t1", "inProgress")}));
  pass();
  chats_.set(kChat, Json::array({turn("t1", "failed")}));
  pass();
  // The same failed turn is seen a second time and must add nothing.
  pass();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]["title"], "Codex 需要你处理");
  // A failed turn that will be retried closes the episode without an alert, so when t1 fails for
  // good again below, it counts as a new one and brings the total to 2.
  chats_.set(kChat, Json::array({turn("t1", "failed", true)}));  // the runtime retries
  pass();
  chats_.set(kChat, Json::array({turn("t1", "failed")}));
  pass();
  EXPECT_EQ(sent_.size(), 2u);
  chats_.set(kChat, Json::array({turn("t1", "failed"), turn("t2", "inProgress")}));
  pass();
  chats_.set(kChat, Json::array({turn("t1", "failed"), turn("t2", "interrupted")}));
  pass();
  // An interruption can also arrive as a failed status whose end reason says so, and it must stay
  // just as quiet.
  chats_.set(kChat, Json::array({turn("t1", "failed"), turn("t2", "failed", false, "interrupted")}));
  pass();
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(NotificationsTest, ANewTopicIsANewDestination) {
  chats_.set(kChat, Json::array(), Json::array({"req-1"}));
  service_->watch(kChat, "local", true, false);
  pass();
  ASSERT_EQ(sent_.size(), 1u);
  // The request was already delivered to the first topic. Delivery is remembered per destination,
  // so the same pending request goes out once more, without rebuilding the service.
  save_settings(dir_, {{"topic", "other"}});
  pass();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1]["topic"], "other");
}

// State files written before deliveries were kept per destination: a delivered request and a
// completion baseline must still count for the ntfy channel after the service starts.
TEST_F(NotificationsTest, OlderFilesAreBroughtForwardToTheNtfyTarget) {
  const std::string target = destination(read_settings(dir_), "ntfy");
  // The hash covers the exact JSON text, including the space after each comma; other spacing would
  // give another digest and the old entry would not match the request.
  const std::string request_digest = sha256_hex("[\"local\", \"" + kChat + "\", \"req-1\"]");
  const std::string kept_digest(64, 'a');
  // The first entry has a bare digest and should gain the target prefix. The second clashes with
  // the third, which already has the prefix and is delivered, so the prefixed one must win over
  // the 9 failed attempts. The Bark entry stays as it is. Four entries become three.
  write_json(dir_ / "notification-delivery.json",
             {{request_digest, {{"delivered", true}, {"time", 1}}},
              {kept_digest, {{"delivered", false}, {"attempts", 9}, {"next", 0}, {"time", 1}}},
              {target + ":" + kept_digest, {{"delivered", true}, {"time", 2}}},
              {"bark:x:" + kept_digest, {{"delivered", true}, {"time", 3}}}});
  // The old key holds host and chat only; the new one adds the target as a third element.
  write_json(dir_ / "notification-completions.json",
             {{"[\"local\", \"" + kChat + "\"]",
               {{"anchor", "t1"}, {"running", Json::array()}, {"pending", Json::array()}, {"title", "修复登录"}}}});
  write_json(dir_ / "notification-policies.json",
             {{"requests", true}, {"completion", true}, {"chats", Json::object()}});
  make();
  service_->start();
  service_->close();

  const Json ledger = read_json(dir_ / "notification-delivery.json", Json());
  // Both sides are parsed again as plain nlohmann::json, which sorts object keys, so the order of
  // entries does not affect the comparison.
  EXPECT_EQ(nlohmann::json::parse(ledger.dump()), nlohmann::json::parse(Json{{target + ":" + request_digest, {{"delivered", true}, {"time", 1}}},
                          {target + ":" + kept_digest, {{"delivered", true}, {"time", 2}}},
                          {"bark:x:" + kept_digest, {{"delivered", true}, {"time", 3}}}}.dump()));
  const Json completions = read_json(dir_ / "notification-completions.json", Json());
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions.begin().key(), "[\"local\", \"" + kChat + "\", \"" + target + "\"]");

  // The request already went out, and only the run after the stored anchor is new.
  make();
  chats_.set(kChat, Json::array({turn("t1", "completed"), turn("t2", "completed")}), Json::array({"req-1"}));
  pass();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]["body"], "有 1 次运行已完成，请打开聊天查看。");
}

TEST_F(NotificationsTest, AnOffOverrideSilencesAChatDespiteTheDefaults) {
  chats_.set(kChat, Json::array({turn("t1", "inProgress")}), Json::array({"req-1"}));
  chats_.set(kOther, Json::array({turn("t1", "inProgress")}), Json::array({"req-2"}));
  service_->defaults({{"requests", true}, {"completion", true}});
  const Json answer = service_->policy(kChat, "local", {{"requests", "off"}, {"completion", "off"}});
  EXPECT_EQ(answer["watching"], false);
  EXPECT_EQ(answer["requests"], "off");
  pass();
  ASSERT_EQ(sent_.size(), 1u);  // only the other chat's request
  EXPECT_THROW(service_->policy(kChat, "local", {{"requests", "maybe"}, {"completion", "off"}}), InvalidInput);
  EXPECT_THROW(service_->policy("not-a-uuid", "local", {{"requests", "on"}, {"completion", "off"}}), InvalidInput);
}

TEST_F(NotificationsTest, WatchListRulesAndLimit) {
  EXPECT_THROW(service_->watch(kChat, "local", Json(), true), InvalidInput);  // completion without watching
  EXPECT_THROW(service_->control({{"id", kChat}, {"host", "local"}, {"action", "remove"}}), InvalidInput);
  for (int i = 0; i < 100; ++i) {
    // A UUID has 36 characters, plus one for the terminator. The last group runs from 000000000100
    // to 000000000199, so no id collides with kChat, which is then the 101st.
    char id[37];
    std::snprintf(id, sizeof id, "019a0000-0000-7000-8000-%012d", i + 100);
    service_->watch(id, "local", true, Json());
  }
  EXPECT_THROW(service_->watch(kChat, "local", true, Json()), InvalidInput);
  EXPECT_EQ(service_->watches().size(), 100u);
  // Without any channel nothing can be watched.
  save_settings(dir_, {{"enabled", false}});
  EXPECT_THROW(service_->watch(kOther, "local", true, Json()), InvalidInput);
}

TEST_F(NotificationsTest, AHangingChannelDoesNotStopTheService) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls = 0;
  service_ = std::make_unique<Notifications>(NotificationOptions{
      .data_dir = dir_,
      .source = &chats_,
      .now = [this] { return clock_; },
      .send = [&](const Json&, const std::string&, const Outgoing&) {
        ++calls;
        released.wait();
      },
      .fallback_click_base = {},
      .after_drain = {}});
  chats_.set(kChat, Json::array(), Json::array({"req-1"}));
  service_->watch(kChat, "local", true, false);
  // Only queues the request, leaving the delivery to the thread started next.
  service_->scan(false);
  // The async policy matters: a deferred call would not start before get(), and the loop below
  // would spin forever.
  auto drain = std::async(std::launch::async, [&] { service_->deliver_pending(); });
  while (calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // While the send hangs, passes, settings and a second drainer (which leaves the queue to the
  // first) all return.
  service_->scan(false);
  EXPECT_EQ(service_->policy(kChat, "local")["watching"], true);
  service_->deliver_pending();
  // Still one call, so the second drainer did not send the same message again.
  EXPECT_EQ(calls, 1);
  // Lets the blocked send finish; get() then waits for the drain before the locals captured by the
  // send go away.
  release.set_value();
  drain.get();
}

// The two workers run while routes change watches and defaults and a chat takes updates under its
// own lock. Run under ThreadSanitizer (tests/app/service/run_tsan.sh) this shows no data race and
// no lock taken in the opposite order; in every build it shows each finished run announced once.
TEST_F(NotificationsTest, WorkersRunBesideRoutesAndChatUpdates) {
  constexpr int kRuns = 30;
  chats_.set(kChat, Json::array({turn("t0", "completed")}));
  // This chat has no turns, so toggling its watch and the defaults cannot add to the count of
  // runs.
  chats_.set(kOther, Json::array());
  service_->watch(kChat, "local", true, true);
  service_->start();
  std::thread chat([&] {
    Json turns = Json::array({turn("t0", "completed")});
    for (int i = 1; i <= kRuns; ++i) {
      // Each update carries the full history, so a worker that skips some updates can still find
      // every finished run in a later one.
      turns.push_back(turn("t" + std::to_string(i), "completed"));
      chats_.update(kChat, turns);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (int i = 0; i < kRuns; ++i) {
    service_->watch(kOther, "local", i % 2 == 0, false);
    service_->defaults({{"requests", true}, {"completion", i % 2 == 0}});
    EXPECT_TRUE(service_->status().is_object());
    EXPECT_TRUE(service_->watches().is_array());
  }
  chat.join();
  auto announced = [&] {
    std::lock_guard lock(sent_mutex_);
    std::int64_t runs = 0;
    // Sums the counts rather than the messages, because one message may cover several runs: 12 and
    // 18 make 30 just as thirty single ones do.
    for (const auto& m : sent_) runs += m["count"].get<std::int64_t>();
    return runs;
  };
  // Real time, as the fixture's clock stands still. The deadline turns a lost run into a failed
  // check instead of a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (announced() < kRuns && std::chrono::steady_clock::now() < until) {
    chats_.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Closed before the last count, and compared for equality, so that a run announced twice fails
  // as surely as one left out.
  service_->close();
  EXPECT_EQ(announced(), kRuns);
}

}  // namespace
}  // namespace pelorin::notifications
