// The test buttons: who accepted a channel test, which failures keep their own words, and the
// entry-address test over every enabled channel.
#include "features/notifications/channel_test.hpp"

#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/notifications/publishers.hpp"
#include "features/notifications/settings.hpp"
#include "recording_server.hpp"

namespace pelorin::notifications {
namespace {

using testing::RecordingServer;

TEST(ChannelTest, SaysWhoAcceptedAndKeepsTheWebhooksOwnRefusals) {
  RecordingServer server;
  Json settings = default_settings();
  // Two webhooks are set up: the single one stored in the top-level fields, and a listed one with
  // its own id.
  settings.update(Json{{"server", server.url()}, {"topic", "phone"}, {"webhookUrl", server.url() + "/bot"},
                       {"webhookProvider", "dingtalk"}});
  settings["webhookEndpoints"] = Json::array({Json{{"webhookId", std::string(32, 'a')}, {"webhookName", "团队"},
                                                   {"webhookUrl", server.url() + "/team"}, {"webhookProvider", "generic"}}});

  // Replies are used up in order, one per test below. The generic webhook accepts an empty 204,
  // while the DingTalk reply carries errcode 0 in its body.
  server.script(Json::array({Json{{"status", 200}, {"body", "{}"}}, Json{{"status", 200}, {"body", R"({"errcode":0})"}},
                             Json{{"status", 204}, {"body", ""}}}));
  EXPECT_EQ(send_channel_test(settings, "ntfy", Json()), "ntfy");
  // A null id picks the webhook in the top-level fields; a string id picks one from the list.
  EXPECT_EQ(send_channel_test(settings, "webhook", Json()), "钉钉");
  // The label comes from the provider, not from the name the entry was given.
  EXPECT_EQ(send_channel_test(settings, "webhook", Json(std::string(32, 'a'))), "Webhook");
  const Json seen = server.requests();
  // Stops here on a wrong count, as the lines below index up to seen[2].
  ASSERT_EQ(seen.size(), 3u);
  const Json ntfy = Json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(ntfy["title"], "Codex 手机通知测试");
  EXPECT_EQ(ntfy["message"], "收到这条消息表示 ntfy 通道已连通。");
  EXPECT_EQ(seen[1]["path"], "/bot");
  EXPECT_EQ(seen[2]["path"], "/team");
  EXPECT_EQ(Json::parse(seen[2]["body"].get<std::string>())["event"], "test");

  // Turns the outcome into text: the prefix tells the webhook's own error type from a plain
  // InvalidInput, and an empty string means that nothing was thrown, so an unexpected success
  // fails the comparison.
  const auto refusal = [&](const std::string& channel, const Json& id) -> std::string {
    try {
      send_channel_test(settings, channel, id);
    } catch (const WebhookDeliveryError& e) {
      return "webhook: " + e.message();
    } catch (const InvalidInput& e) {
      return e.message();
    }
    return "";
  };
  // With no queued replies, the second argument answers the request. HTTP 200 is not enough here:
  // a non-zero errcode in the body counts as a refusal, and the code is passed on to the user.
  server.script(Json::array(), Json{{"status", 200}, {"body", R"({"errcode":310000})"}});
  EXPECT_EQ(refusal("webhook", Json()), "webhook: 钉钉未接受通知（310000：请检查关键词、签名、时间或 IP 限制）");
  // An unknown string id and an id of the wrong type get different messages; neither reaches the
  // webhook's own error type.
  EXPECT_EQ(refusal("webhook", Json("b")), "Webhook 不存在，请刷新列表");
  EXPECT_EQ(refusal("webhook", Json(7)), "Webhook 标识无效");
  server.script(Json::array(), Json{{"status", 500}, {"body", "{}"}});
  // Failures of ntfy and Bark are reworded into one general sentence that names the channel,
  // without the server's status.
  EXPECT_EQ(refusal("ntfy", Json()), "ntfy 测试失败，请检查服务地址、认证和网络");
  EXPECT_EQ(refusal("bark", Json()), "Bark 测试失败，请检查服务地址、认证和网络");
}

TEST(ChannelTest, AddressTestGoesToEveryEnabledChannelAndNamesFailures) {
  Json settings = default_settings();
  const std::vector<std::string> urls{"http://192.168.1.5:8787"};
  std::vector<std::pair<std::string, Outgoing>> sent;
  // The callback records what is sent, so `sent` staying empty shows that the refusals below
  // happen before any delivery.
  const auto refusal = [&](const Json& s, const std::vector<std::string>& u) -> std::string {
    try {
      send_address_test(s, u, [&](const Json&, const std::string& channel, const Outgoing& m) { sent.emplace_back(channel, m); });
    } catch (const InvalidInput& e) {
      return e.message();
    }
    return "";
  };
  EXPECT_EQ(refusal(settings, urls), "请先开启入口通知及至少一个通知通道，并保存配置。");
  settings.update(Json{{"enabled", true}, {"topic", "phone"}, {"barkEnabled", true}, {"barkKey", "k"}});
  // Both channels are on now, but the address switch alone is enough to bring back the same
  // refusal.
  settings["addressEnabled"] = false;
  EXPECT_EQ(refusal(settings, urls), "请先开启入口通知及至少一个通知通道，并保存配置。");
  settings["addressEnabled"] = true;
  // The settings are in order at this point, so the complaint is about the missing address
  // instead.
  EXPECT_EQ(refusal(settings, {}), "请先启动网关，并启用局域网或等待外网入口就绪。");
  EXPECT_TRUE(sent.empty());

  EXPECT_EQ(send_address_test(settings, urls,
                              [&](const Json&, const std::string& channel, const Outgoing& m) { sent.emplace_back(channel, m); }),
            "已向启用通道发送当前入口，请在手机确认是否收到。");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "ntfy");
  EXPECT_EQ(sent[1].first, "bark");
  EXPECT_EQ(sent[0].second.title, "Pelorin · 入口通知测试");
  // The tap target is the first address of the list.
  EXPECT_EQ(sent[0].second.click, urls[0]);
  EXPECT_EQ(sent[0].second.event, "test");

  // One channel failing does not stop the others, and is named.
  int calls = 0;
  try {
    send_address_test(settings, urls, [&](const Json&, const std::string& channel, const Outgoing&) {
      // Counted before the throw, so a total of 2 means that the second channel was tried after
      // ntfy had failed.
      ++calls;
      if (channel == "ntfy") throw DeliveryError("ntfy 未接受通知");
    });
    ADD_FAILURE() << "a failed channel was not reported";
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), "部分通道发送失败：ntfy；请在手机确认其他通道是否收到。");
  }
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pelorin::notifications
