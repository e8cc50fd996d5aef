/*
 * Checks that automatic IP blocks found in the sessions file are announced once each, with a
 * delayed retry after a failed send. Tests write blocks to disk, scan, and read the recorded
 * messages. Each scan runs on a newly built object, so what was already announced has to be
 * remembered in the directory and not in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/random.hpp"
#include "features/notifications/publishers.hpp"
#include "features/notifications/security_alerts.hpp"
#include "features/notifications/settings.hpp"

namespace pelorin::notifications {
namespace {

class SecurityAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("notify-security-" + random_id(6));
    std::filesystem::create_directories(dir_);
    save_settings(dir_, {{"enabled", true}, {"topic", "phone"}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Adds to the blocks already in the file. Entries are keyed by IP, so blocking the same address
  // again replaces its entry.
  void block(const std::string& id, const std::string& ip) {
    Json doc = read_json(dir_ / "auth-sessions.json", Json{{"autoBlocks", Json::object()}});
    doc["autoBlocks"][ip] = {{"id", id}, {"ip", ip}, {"attempts", 5}, {"blockedAt", 1}};
    write_json(dir_ / "auth-sessions.json", doc);
  }

  SecurityNotifications alerts() {
    return SecurityNotifications(dir_, [this] { return clock_; }, [this](const Json&, const std::string& channel, const Outgoing& m) {
      // Recorded before the throw, so failed attempts count too.
      sent_.push_back({{"channel", channel}, {"title", m.title}, {"body", m.body}, {"event", m.event}});
      if (fail_) throw DeliveryError("ntfy 未接受通知");
    });
  }

  std::filesystem::path dir_;
  double clock_ = 1'700'000'000;
  bool fail_ = false;
  std::vector<Json> sent_;
};

TEST_F(SecurityAlertsTest, EachBlockIsAnnouncedOnceWithRetry) {
  block("b1", "203.0.113.9");
  fail_ = true;
  alerts().scan();
  alerts().scan();
  ASSERT_EQ(sent_.size(), 1u);  // the retry waits 30 s
  fail_ = false;
  // Exactly 30 s is already enough for the retry; the second scan after it must stay silent.
  clock_ += 30;
  alerts().scan();
  alerts().scan();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1]["title"], "Pelorin · IP 已自动封禁");
  EXPECT_EQ(sent_[1]["body"],
            "Pelorin：IP 203.0.113.9 连续输错密码 5 次，已加入黑名单。\n"
            "关联登录已撤销。请在电脑网关 App 的“登录设备 → 自动封禁 IP”中查看或解除。");
}

TEST_F(SecurityAlertsTest, ABlockWhileAlertsAreOffIsNeverAnnounced) {
  save_settings(dir_, {{"securityEnabled", false}});
  block("b1", "203.0.113.9");
  // This scan has to take note of b1 without sending. Both blocks are in the file at the next
  // scan, and only b2 may be announced.
  alerts().scan();
  save_settings(dir_, {{"securityEnabled", true}});
  block("b2", "203.0.113.10");
  alerts().scan();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_NE(sent_[0]["body"].get<std::string>().find("203.0.113.10"), std::string::npos);
  // Records of lifted blocks are forgotten.
  write_json(dir_ / "auth-sessions.json", Json{{"autoBlocks", Json::object()}});
  alerts().scan();
  EXPECT_EQ(read_json(dir_ / "security-notifications.json", Json()), Json::object());
}

}  // namespace
}  // namespace pelorin::notifications
