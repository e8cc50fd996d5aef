/*
 * Drives the notification settings from saving through to the public view, and checks the webhook
 * template code beside them. Each fixture test works in its own temporary directory, and the
 * settings stored there persist between saves, so a later save in a test builds on what earlier
 * ones left. Assertions look at the returned document, at a fresh read from disk, or at the field
 * and message of a refusal. The template and provider tests need no directory, as they pass text
 * straight to the parser and resolver.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/random.hpp"
#include "features/notifications/settings.hpp"
#include "features/notifications/webhook_template.hpp"

namespace pelorin::notifications {
namespace {

// Owns one settings directory per test. Nothing is mocked: the helpers call the real save against
// real files.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that share the system temporary directory out of each
    // other's settings.
    dir_ = std::filesystem::temp_directory_path() / ("notify-settings-" + random_id(6));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Applies a partial change and returns the whole resulting document, so keys that were not named
  // can be checked too.
  Json save(const Json& changes) { return save_settings(dir_, changes); }

  // The field and message of the refusal, or "" when the change is accepted.
  std::pair<std::string, std::string> refusal(const Json& changes) {
    // Handlers are tried in order, so FieldError comes first and keeps its field. A plain
    // InvalidInput is reported with an empty field. Another exception type escapes and fails the
    // test.
    try {
      save(changes);
    } catch (const FieldError& e) {
      return {e.field, e.message()};
    } catch (const InvalidInput& e) {
      return {"", e.message()};
    }
    return {"", ""};
  }

  std::filesystem::path dir_;
};

TEST_F(SettingsTest, SecretsAreKeptUntilClearedOrTheDestinationMoves) {
  // All three secrets are stored up front, so each later step can show which ones it touches and
  // which it leaves.
  save({{"enabled", true}, {"topic", "phone"}, {"token", "tk-1"}, {"barkKey", "bk-1"}, {"pushplusToken", "pp-1"}});
  // An empty or absent secret keeps the stored one.
  Json doc = save({{"token", ""}, {"topic", "phone2"}});
  EXPECT_EQ(doc["token"], "tk-1");
  EXPECT_EQ(doc["barkKey"], "bk-1");
  // A new server clears the ntfy token and a new Bark server the device key.
  doc = save({{"server", "https://push.example.org/base/"}, {"barkServer", "https://bark.example.org"}});
  // The trailing slash is trimmed before storing: "/base/" is kept as "/base".
  EXPECT_EQ(doc["server"], "https://push.example.org/base");
  EXPECT_EQ(doc["token"], "");
  EXPECT_EQ(doc["barkKey"], "");
  // The PushPlus token survives because neither changed address belongs to it.
  EXPECT_EQ(doc["pushplusToken"], "pp-1");
  doc = save({{"token", "tk-2"}});
  EXPECT_EQ(doc["token"], "tk-2");
  // An empty string means "keep", so erasing a secret takes an explicit clear flag.
  doc = save({{"clearToken", true}, {"clearPushplusToken", true}});
  EXPECT_EQ(doc["token"], "");
  EXPECT_EQ(doc["pushplusToken"], "");
  // Reads the file again to show that the clearing was persisted, not just reflected in the
  // returned document.
  EXPECT_EQ(read_settings(dir_)["token"], "");
}

TEST_F(SettingsTest, ChangingTheWebhookAddressDropsHeadersAndSigningSecret) {
  save({{"webhookUrl", "https://open.feishu.cn/open-apis/bot/v2/hook/abc"},
        {"webhookHeaders", {{"X-Key", "v"}}},
        {"webhookSignEnabled", true},
        {"webhookSignSecret", "s3"}});
  // A change that does not name the address must leave both the secret and the headers alone.
  Json doc = save({{"webhookEnabled", true}});
  EXPECT_EQ(doc["webhookSignSecret"], "s3");
  EXPECT_EQ(doc["webhookHeaders"], Json({{"X-Key", "v"}}));
  // Signing is switched off in the same change because the new host is neither Feishu nor
  // DingTalk, and signing for other hosts is refused.
  doc = save({{"webhookUrl", "https://hooks.example.org/in"}, {"webhookSignEnabled", false}});
  EXPECT_EQ(doc["webhookSignSecret"], "");
  EXPECT_EQ(doc["webhookHeaders"], Json::object());
}

TEST_F(SettingsTest, RefusesInvalidChangesOnTheirField) {
  const std::string https_only = "推送服务请使用 HTTPS；HTTP 仅用于本机测试";
  // An empty field with a message stands for a refusal tied to no field; both empty means the
  // change is accepted.
  struct Case {
    Json changes;
    std::string field;
    std::string message;
  };
  // Rows share one directory, so their order matters. The loopback row is accepted and its
  // addresses stay for the rows after it, while refused rows must store nothing: the "enabled" row
  // still expects a missing topic after two rows tried to set one. Several values sit just outside
  // a rule, such as 65 letters against a limit of 64, or port 0. The last row is a valid signed
  // Feishu hook whose template sets "sign" itself.
  const Case cases[] = {
      {{{"server", "http://push.example.org"}}, "ntfy-server", https_only},
      {{{"server", "https://u:p@push.example.org"}}, "ntfy-server", "请输入完整的 HTTP/HTTPS 地址，不含账号、查询参数或片段"},
      {{{"barkServer", "https://bark.example.org/?a=1"}}, "bark-server", "请输入完整的 HTTP/HTTPS 地址，不含账号、查询参数或片段"},
      {{{"server", "http://127.0.0.1:9"}, {"barkServer", "http://[::1]:9"}}, "", ""},
      {{{"includeTitle", "yes"}}, "", "通知开关格式不正确"},
      {{{"topic", "a b"}}, "ntfy-topic", "ntfy 主题只允许 1–64 位字母、数字、下划线和短横线"},
      {{{"topic", std::string(65, 'a')}}, "ntfy-topic", "ntfy 主题只允许 1–64 位字母、数字、下划线和短横线"},
      {{{"enabled", true}}, "ntfy-topic", "开启通知前请填写 ntfy 主题"},
      {{{"addressName", "two\nlines"}}, "address-name", "网关名称应为不超过 80 字的单行文本"},
      {{{"clickBase", "https://x.example/#f"}}, "click-base", "通知跳转地址格式不正确"},
      {{{"token", "a\nb"}}, "ntfy-token", "ntfy Token 格式不正确"},
      {{{"barkKey", "https://api.day.app/key"}}, "bark-key",
       "Bark Device Key 格式不正确，请仅填写密钥，不要粘贴完整推送地址"},
      {{{"barkEnabled", true}}, "bark-key", "开启 Bark 前请填写 Device Key；更换服务地址后需重新填写"},
      {{{"clearPushplusToken", "x"}}, "", "PushPlus 配置格式不正确"},
      {{{"pushplusEnabled", true}}, "pushplus-token", "开启 PushPlus 前请填写 Token"},
      {{{"webhookUrl", "http://hooks.example.org/x"}}, "webhook-url", "Webhook 请使用 HTTPS；HTTP 仅用于本机测试"},
      {{{"webhookUrl", "https://hooks.example.org:0/x"}}, "webhook-url", "Webhook 地址格式不正确"},
      {{{"webhookUrl", "https://hooks.example.org/a b"}}, "webhook-url", "Webhook 地址格式不正确"},
      {{{"webhookUrl", 7}}, "webhook-url", "Webhook 地址格式不正确"},
      {{{"webhookEnabled", true}}, "webhook-url", "开启 Webhook 前请填写地址"},
      {{{"webhookProvider", "slack"}}, "webhook-provider", "Webhook 类型格式不正确"},
      {{{"webhookUrl", "https://hooks.example.org/x"}, {"webhookHeaders", {{"Cookie", "a"}}}},
       "webhook-headers", "Webhook 请求头格式不正确"},
      {{{"webhookUrl", "https://hooks.example.org/x"}, {"webhookHeaders", {{"Sec-Fetch", "a"}}}},
       "webhook-headers", "Webhook 请求头格式不正确"},
      {{{"webhookUrl", "https://hooks.example.org/x"}, {"webhookSignEnabled", true}, {"webhookSignSecret", "s"}},
       "webhook-sign-enabled", "签名仅支持飞书和钉钉 Webhook"},
      {{{"webhookUrl", "https://oapi.dingtalk.com/robot/send?access_token=t"}, {"webhookSignEnabled", true}},
       "webhook-sign-secret", "开启签名前请填写密钥；更换地址或类型后需重新填写"},
      {{{"webhookUrl", "https://open.feishu.cn/open-apis/bot/v2/hook/abc"},
        {"webhookSignEnabled", true},
        {"webhookSignSecret", "s"},
        {"webhookBodyTemplate", R"({"msg_type": "text", "sign": "mine"})"}},
       "webhook-body-template", "签名消息不能自行设置 timestamp 或 sign"},
  };
  for (const auto& c : cases) {
    // Comparing pairs checks field and message together, and the dumped change identifies the
    // failing row.
    EXPECT_EQ(refusal(c.changes), std::make_pair(c.field, c.message)) << c.changes.dump();
  }
}

TEST(WebhookTemplate, ValidatesPlaceholdersAndNesting) {
  // Gives the refusal text, or "" when the template parses.
  auto message = [](const std::string& text) -> std::string {
    try {
      parse_template(text);
      return "";
    } catch (const InvalidInput& e) {
      return e.message();
    }
  };
  // 31 arrays around one object make 32 nested containers, the deepest accepted form; one more
  // array makes 33.
  std::string deep32 = std::string(31, '[') + R"({"a": 1})" + std::string(31, ']');
  std::string deep33 = "[" + deep32 + "]";
  // The raw string needs the delimiter j because the template contains a parenthesis followed by a
  // quote, which would end a plain one. Spaces inside the braces are allowed.
  EXPECT_EQ(message(R"j({"t": "{{ title }} ({{count}})"})j"), "");
  EXPECT_EQ(message(deep32), "");
  EXPECT_EQ(message(deep33), "Webhook JSON 模板层级过深");
  EXPECT_EQ(message(R"({"{{title}}": "x"})"), "Webhook 占位符只能用于字符串值");
  EXPECT_EQ(message(R"({"t": "{{titel}}"})"), "Webhook 模板包含未知占位符");
  EXPECT_EQ(message(R"({"t": "{{title}"})"), "Webhook 模板占位符格式不正确");
  EXPECT_EQ(message(R"({"t": )"), "Webhook JSON 模板格式不正确");
  EXPECT_EQ(message(R"({"t": NaN})"), "Webhook JSON 模板格式不正确");

  // Filling is a single pass: the title's own "{{body}}" comes out literally instead of being
  // expanded again. The number 3 is untouched, and the single-brace key "{b}" is no placeholder.
  const Json filled = fill_template(parse_template(R"({"a": ["{{ title }}: {{count}}", 3], "{b}": "{{url}}"})"),
                                    {{"title", "T {{body}}"}, {"count", "2"}, {"url", "u"}});
  EXPECT_EQ(filled, Json::parse(R"({"a": ["T {{body}}: 2", 3], "{b}": "u"})"));
}

TEST(WebhookTemplate, AutoResolvesProvidersFromTheAddress) {
  // Host and path must both fit. A Telegram address without a bot token, another DingTalk path,
  // and a Discord-like path on a foreign host all fall back to "generic".
  const std::pair<const char*, const char*> cases[] = {
      {"https://open.feishu.cn/open-apis/bot/v2/hook/x", "feishu"},
      {"https://oapi.dingtalk.com/robot/send?access_token=t", "dingtalk"},
      {"https://discord.com/api/webhooks/1/abc", "discord"},
      {"https://discordapp.com/api/webhooks/1/abc", "discord"},
      {"https://api.telegram.org/bot123:AA/sendMessage", "telegram"},
      {"https://api.telegram.org/bot/sendMessage", "generic"},
      {"https://oapi.dingtalk.com/robot/other", "generic"},
      {"https://hooks.example.org/api/webhooks/1", "generic"},
  };
  for (const auto& [url, provider] : cases) EXPECT_EQ(resolve_provider("auto", url), provider) << url;
  // An explicit provider wins even when the address points elsewhere.
  EXPECT_EQ(resolve_provider("telegram", "https://hooks.example.org"), "telegram");
}

TEST_F(SettingsTest, PublicWebhookViewHidesSecretsAndFollowsTheProvider) {
  // The secret sits in the URL path, so the view may show only scheme and host.
  const std::string url = "https://discord.com/api/webhooks/1/secret-token";
  save({{"webhookEnabled", true}, {"webhookUrl", url}, {"webhookHeaders", {{"X-Auth", "h"}}}});
  Json view = visible_webhook(read_settings(dir_));
  EXPECT_EQ(view["webhookUrl"], "");
  EXPECT_EQ(view["hasWebhookUrl"], true);
  EXPECT_EQ(view["webhookUrlDisplay"], "https://discord.com");
  EXPECT_EQ(view["webhookHeaders"], Json::object());
  EXPECT_EQ(view["hasWebhookHeaders"], true);
  EXPECT_EQ(view["webhookResolvedProvider"], "discord");
  EXPECT_EQ(view["webhookBodyTemplate"], builtin_template("discord"));
  // Searching the whole dump also catches a leak through a field not checked above.
  EXPECT_EQ(view.dump().find("secret-token"), std::string::npos);
  // Saving back the template that was shown keeps following the provider.
  save({{"webhookBodyTemplate", builtin_template("discord")}});
  // The generic template is stored in place of the Discord text, and the view then swaps in the
  // template of the current provider.
  EXPECT_EQ(read_settings(dir_)["webhookBodyTemplate"], generic_template());
  save({{"webhookProvider", "generic"}});
  // Had the Discord text been stored literally, it would still appear here after the switch.
  EXPECT_EQ(visible_webhook(read_settings(dir_))["webhookBodyTemplate"], generic_template());
}

TEST_F(SettingsTest, ExtraWebhooksAreLimitedAndTheDefaultOneIsResetNotRemoved) {
  // This default webhook does not count towards the limit of 20 extra ones.
  save({{"webhookEnabled", true}, {"webhookUrl", "https://hooks.example.org/default"}});
  std::string last;
  for (int i = 0; i < 20; ++i) {
    // Without a webhookId the upsert creates a new endpoint. The padded name shows trimming: "
    // hook 0 " is stored as "hook 0".
    auto [doc, id] = save_webhook_endpoint(
        dir_, {{"action", "upsert"}, {"webhookName", " hook " + std::to_string(i) + " "},
               {"webhookEnabled", true}, {"webhookUrl", "https://hooks.example.org/" + std::to_string(i)}});
    EXPECT_EQ(id.size(), 32u);
    last = id;
  }
  EXPECT_THROW(save_webhook_endpoint(dir_, {{"action", "upsert"}, {"webhookName", "21st"}}), InvalidInput);
  Json doc = read_settings(dir_);
  EXPECT_EQ(doc["webhookEndpoints"].size(), 20u);
  EXPECT_EQ(doc["webhookEndpoints"][0]["webhookName"], "hook 0");
  // 20 extras plus the default give 21 channels. The default comes first, so index 1 is the first
  // extra.
  EXPECT_EQ(channels(doc).size(), 21u);
  EXPECT_EQ(channels(doc)[1].first, "webhook:" + doc["webhookEndpoints"][0]["webhookId"].get<std::string>());
  EXPECT_EQ(visible_webhook(doc)["webhookEndpoints"].size(), 21u);

  // The id "legacy" addresses the default webhook. Deleting it empties its address, keeps all 20
  // extras and selects the first of them.
  auto [after, selected] = save_webhook_endpoint(dir_, {{"action", "delete"}, {"webhookId", "legacy"}});
  EXPECT_EQ(after["webhookUrl"], "");
  EXPECT_EQ(after["webhookEndpoints"].size(), 20u);
  EXPECT_EQ(selected, after["webhookEndpoints"][0]["webhookId"]);
  EXPECT_THROW(save_webhook_endpoint(dir_, {{"action", "delete"}, {"webhookId", "0123"}}), FieldError);
  // The id exists here, so it is the additional name key that makes the delete invalid.
  EXPECT_THROW(save_webhook_endpoint(dir_, {{"action", "delete"}, {"webhookId", last}, {"webhookName", "x"}}),
               InvalidInput);
  EXPECT_THROW(webhook_config(after, Json(5)), FieldError);
}

TEST_F(SettingsTest, TargetsChangeWithTheDestination) {
  Json doc = save({{"enabled", true}, {"topic", "a"}});
  const std::string first = destination(doc, "ntfy");
  EXPECT_TRUE(first.starts_with("ntfy:"));
  // Five characters of "ntfy:" plus 64 more, whatever the length of the address and topic.
  EXPECT_EQ(first.size(), 5u + 64u);
  doc = save({{"topic", "b"}});
  EXPECT_NE(destination(doc, "ntfy"), first);
  doc = save({{"topic", "a"}, {"server", "https://ntfy.sh/"}});
  EXPECT_EQ(destination(doc, "ntfy"), first);  // the trailing slash is not a new destination
  EXPECT_EQ(channels(doc).size(), 1u);
}

}  // namespace
}  // namespace pelorin::notifications
