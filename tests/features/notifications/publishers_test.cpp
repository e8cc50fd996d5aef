/*
 * Publishes through each channel to a local HTTP server that records requests and replays scripted
 * answers, then checks what was sent and which error text a refusal gives. A test scripts the
 * answers first, publishes, and reads the record afterwards; scripting again clears the record, so
 * each step sees only its own requests. The signature functions are also checked alone against
 * known answers, and the signed messages must then carry those same values.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "features/notifications/publishers.hpp"
#include "features/notifications/settings.hpp"
#include "features/notifications/webhook_template.hpp"
#include "recording_server.hpp"

namespace pelorin::notifications {
namespace {

using testing::RecordingServer;

// Known answers computed independently with Python's hmac module:
//   base64(hmac.new(b"1700000000\nSECfeishu", b"", sha256))
//   base64(hmac.new(b"SECding", b"1700000000123\nSECding", sha256))
TEST(Signatures, MatchKnownAnswers) {
  // The two providers use the same parts in different roles: Feishu puts timestamp and secret into
  // the key and signs an empty message, while DingTalk keys with the secret and signs both.
  // Feishu's stamp is in seconds, DingTalk's in milliseconds.
  EXPECT_EQ(feishu_signature("SECfeishu", "1700000000"), "T8PVsiE1HpAJWexa3tsPCf4uGJILpRXgMBTql5lUpP0=");
  EXPECT_EQ(dingtalk_signature("SECding", "1700000000123"), "w2sRr5ajTnvQ7A9ms+kHfhfJ0Eci3+pVNL/C4j+nBrs=");
}

// Returns an empty string when the send succeeds, which the case table below uses to mean
// accepted. Exceptions of other types pass through and fail the test.
std::string failure(const std::function<void()>& send) {
  try {
    send();
  } catch (const DeliveryError& e) {
    return e.message();
  }
  return "";
}

class PublishersTest : public ::testing::Test {
 protected:
  RecordingServer server_;

  // The path may carry a query string. The body template stays the built-in one unless the test
  // sets its own.
  Json webhook(const std::string& provider, const std::string& path = "/hook") {
    Json config = default_settings();
    config["webhookUrl"] = server_.url() + path;
    config["webhookProvider"] = provider;
    return config;
  }
};

TEST_F(PublishersTest, NtfyBarkAndPushplusSendTheirBodies) {
  Json settings = default_settings();
  // One settings object configures all three channels, so each publisher has to pick out its own
  // keys.
  settings.update(Json{{"server", server_.url() + "/base"}, {"topic", "phone"}, {"token", "tk"},
                       {"barkServer", server_.url()}, {"barkKey", "dk"}, {"pushplusToken", "pp"}});
  // Answers are used in order: ntfy takes the first, where the status is enough, while Bark and
  // PushPlus also need code 200 inside the body.
  server_.script(Json::array({Json{{"status", 200}, {"body", "{}"}}, Json{{"status", 200}, {"body", R"({"code": 200})"}},
                              Json{{"status", 200}, {"body", R"({"code": 200})"}}}));
  publish(settings, "T", "B", "https://gw.example/c");
  publish_bark(settings, "T", "B");
  publish_pushplus(settings, "T", "B", "https://gw.example/c", server_.url() + "/send");
  const Json seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The topic travels in the JSON body, so the request goes to the configured base path and not to
  // a path named after the topic.
  EXPECT_EQ(seen[0]["path"], "/base/");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tk");
  EXPECT_EQ(Json::parse(seen[0]["body"].get<std::string>()),
            Json::parse(R"({"topic":"phone","title":"T","message":"B","tags":["bell"],"priority":3,"click":"https://gw.example/c"})"));
  EXPECT_EQ(seen[1]["path"], "/push");
  EXPECT_EQ(Json::parse(seen[1]["body"].get<std::string>()),
            Json::parse(R"({"device_key":"dk","title":"T","body":"B","group":"Pelorin"})"));
  // PushPlus gets the link as part of the text, after a blank line.
  EXPECT_EQ(Json::parse(seen[2]["body"].get<std::string>())["content"], "B\n\nhttps://gw.example/c");

  // Refusals by the service, and channels without their key.
  server_.script(Json::array(), Json{{"status", 200}, {"body", R"({"code": 400})"}});
  EXPECT_EQ(failure([&] { publish_bark(settings, "T", "B"); }), "Bark 未接受通知，请检查服务地址、Device Key 和网络");
  EXPECT_EQ(failure([&] { publish_pushplus(settings, "T", "B", {}, server_.url() + "/send"); }),
            "PushPlus 未接受通知，请检查 Token 和网络");
  server_.script(Json::array(), Json{{"status", 403}, {"body", "{}"}});
  EXPECT_EQ(failure([&] { publish(settings, "T", "B"); }), "ntfy 未接受通知");
  EXPECT_EQ(failure([&] { publish(default_settings(), "T", "B"); }), "请先配置 ntfy 服务和主题");
  EXPECT_EQ(failure([&] { publish_bark(default_settings(), "T", "B"); }), "请先配置 Bark 服务和 Device Key");
}

TEST_F(PublishersTest, GenericWebhookFillsTheTemplateAndRefusesRedirects) {
  Json config = webhook("generic", "/hook?x=1");
  config["webhookHeaders"] = {{"X-Auth", "h1"}};
  // A generic webhook accepts an empty 204, unlike the providers whose answers are parsed.
  server_.script(Json::array({Json{{"status", 204}, {"body", ""}}}));
  publish_webhook(config, {.title = "标题", .body = "正文", .url = "https://gw.example/c", .event = "turn.completed",
                           .session_name = "chat", .count = 2});
  Json seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/hook?x=1");
  EXPECT_EQ(seen[0]["headers"]["x-auth"], "h1");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(Json::parse(seen[0]["body"].get<std::string>()),
            Json::parse(R"({"event":"turn.completed","title":"标题","body":"正文","session_name":"chat","url":"https://gw.example/c"})"));
  EXPECT_NE(seen[0]["body"].get<std::string>().find("标题"), std::string::npos);  // sent unescaped

  // The target is on the same server, so following the redirect would show up as a second request.
  server_.script(Json::array({Json{{"status", 302}, {"headers", {{"Location", server_.url() + "/elsewhere"}}}}}));
  EXPECT_EQ(failure([&] { publish_webhook(config, {.title = "t", .body = "b"}); }),
            "Webhook 未接受通知，请检查地址、认证和网络");
  seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);  // the redirect was not followed
  EXPECT_EQ(seen[0]["path"], "/hook?x=1");
}

TEST_F(PublishersTest, SignedBotsCarryTheirSignatures) {
  // Fixed in milliseconds. Feishu's stamp drops the last three digits, 1700000000123 becoming
  // 1700000000, so both signatures match the known answers above.
  const auto clock = [] { return std::int64_t{1700000000123}; };
  Json feishu = webhook("feishu");
  feishu["webhookSignEnabled"] = true;
  feishu["webhookSignSecret"] = "SECfeishu";
  server_.script(Json::array({Json{{"status", 200}, {"body", R"({"code": 0})"}}}));
  publish_webhook(feishu, {.title = "T", .body = "B"}, clock);
  Json body = Json::parse(server_.requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["msg_type"], "text");
  // The trailing newline remains when the message has no url.
  EXPECT_EQ(body["content"]["text"], "T\nB\n");
  EXPECT_EQ(body["timestamp"], "1700000000");
  EXPECT_EQ(body["sign"], "T8PVsiE1HpAJWexa3tsPCf4uGJILpRXgMBTql5lUpP0=");

  // The URL already holds an old timestamp and sign. They must be replaced and not repeated, while
  // access_token is kept.
  Json ding = webhook("dingtalk", "/robot/send?access_token=t&timestamp=1&sign=old");
  ding["webhookSignEnabled"] = true;
  ding["webhookSignSecret"] = "SECding";
  server_.script(Json::array({Json{{"status", 200}, {"body", R"({"errcode": 0})"}}}));
  publish_webhook(ding, {.title = "T", .body = "B"}, clock);
  // The base64 signature is percent-encoded, + as %2B, / as %2F and = as %3D, since a bare + in a
  // query is commonly read as a space.
  EXPECT_EQ(server_.requests()[0]["path"],
            "/robot/send?access_token=t&timestamp=1700000000123&sign=w2sRr5ajTnvQ7A9ms%2BkHfhfJ0Eci3%2BpVNL%2FC4j%2BnBrs%3D");

  // A template that sets its own signature is refused before anything is sent.
  feishu["webhookBodyTemplate"] = R"({"msg_type": "text", "sign": "x"})";
  // Clears the record. The default fallback would accept a request, so an empty record shows that
  // nothing was sent.
  server_.script(Json::array());
  EXPECT_EQ(failure([&] { publish_webhook(feishu, {.title = "T", .body = "B"}, clock); }),
            "签名消息不能自行设置 timestamp 或 sign");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PublishersTest, ProviderAnswersAreChecked) {
  struct Case {
    std::string provider;
    Json answer;
    std::string message;
  };
  // HTTP success alone is not enough: an errcode of "0" as a string is a format error, Feishu is
  // refused on 201 even with code 0, and Discord's empty 204 fails because a message id is
  // required. Feishu's result may come as code or as StatusCode.
  const Case cases[] = {
      {"dingtalk", {{"status", 200}, {"body", R"({"errcode": 310000})"}}, "钉钉未接受通知（310000：请检查关键词、签名、时间或 IP 限制）"},
      {"dingtalk", {{"status", 200}, {"body", R"({"errcode": "0"})"}}, "钉钉响应格式不正确"},
      {"feishu", {{"status", 200}, {"body", R"({"StatusCode": 19024})"}}, "飞书未接受通知（19024：未满足关键词要求）"},
      {"feishu", {{"status", 200}, {"body", R"({"code": 77})"}}, "飞书未接受通知（77：请检查机器人配置）"},
      {"feishu", {{"status", 201}, {"body", R"({"code": 0})"}}, "飞书未接受通知（HTTP 201）"},
      {"feishu", {{"status", 200}, {"body", "ok"}}, "飞书响应格式不正确"},
      {"discord", {{"status", 200}, {"body", R"({"id": "1"})"}}, ""},
      {"discord", {{"status", 204}, {"body", ""}}, "Discord响应格式不正确"},
      {"discord", {{"status", 200}, {"body", R"({"id": ""})"}}, "Discord 响应缺少消息 ID"},
      {"telegram", {{"status", 200}, {"body", R"({"ok": false})"}}, "Telegram 未接受通知，请检查 chat_id 和机器人权限"},
      {"telegram", {{"status", 200}, {"body", R"({"ok": true})"}}, ""},
  };
  for (const auto& c : cases) {
    Json config = webhook(c.provider, "/api?wait=false");
    if (c.provider == "telegram") config["webhookBodyTemplate"] = R"({"chat_id": 42, "text": "{{title}}"})";
    server_.script(Json::array({c.answer}));
    // The dumped answer tells which case failed.
    EXPECT_EQ(failure([&] { publish_webhook(config, {.title = "T", .body = "B"}); }), c.message) << c.answer.dump();
    if (c.provider == "discord") {
      // wait=false in the URL is overridden, because Discord returns the message, and with it the
      // id checked here, only when asked to wait.
      EXPECT_EQ(server_.requests()[0]["path"], "/api?wait=true");
    }
  }
  // Telegram needs a chat id in its template; the built-in one leaves it blank for the user.
  EXPECT_EQ(failure([&] { publish_webhook(webhook("telegram"), {.title = "T", .body = "B"}); }),
            "Telegram 请在 JSON 模板中填写 chat_id 和 text");
}

}  // namespace
}  // namespace pelorin::notifications
