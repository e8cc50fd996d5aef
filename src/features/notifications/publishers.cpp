/*
 * Turns a notification into one JSON POST per channel and decides from the answer whether it was
 * taken. The ntfy, Bark and PushPlus functions share one shape: read the credential, build the
 * payload, send it through post_json, and throw DeliveryError for a refusal or a transport
 * failure. The webhook path has more stages that must stay in order: check the address, resolve
 * the provider, fill the template, check the provider's limits, sign, measure, send, judge the
 * answer. Nothing is retried here; a normal return means accepted, and an exception leaves
 * repeating to the caller.
 */
#include "features/notifications/publishers.hpp"

#include <chrono>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/https_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "features/notifications/outgoing_url.hpp"
#include "features/notifications/settings.hpp"
#include "features/notifications/webhook_template.hpp"

namespace pelorin::notifications {
namespace {

// Upper bound in bytes for the answer body, passed with every request so that a server cannot make
// this process buffer an endless reply.
constexpr std::size_t kMaxAnswer = 65536;

HttpsResponse post_json(const std::string& url, const Json& body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Content-Type goes in front of the caller's headers. For webhooks it cannot appear twice
  // through saved settings, because validate_headers in settings.cpp refuses that name in any
  // letter case.
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return https_request(HttpsRequest{.method = "POST",
                                    .url = url,
                                    .headers = std::move(headers),
                                    .body = body.dump(-1, ' ', false),
                                    .connect_timeout = std::chrono::milliseconds(8000),
                                    .timeout = std::chrono::milliseconds(8000),
                                    .max_response_bytes = kMaxAnswer});
}

bool ok_status(long status) { return status >= 200 && status < 300; }

// Missing keys and values of another type both become an empty string, so callers need just one
// empty() test to detect an unusable setting.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON object answer with `code` 200 (the Bark and PushPlus convention).
bool code_200(const HttpsResponse& answer) {
  // Both layers must agree: an HTTP 200 whose body is {"code":400} is a refusal. Parsing with
  // exceptions off turns broken JSON into a discarded value, which is_object() rejects.
  if (!ok_status(answer.status)) return false;
  const Json parsed = Json::parse(answer.body, nullptr, false);
  return parsed.is_object() && parsed.contains("code") && parsed["code"].is_number_integer() && parsed["code"] == 200;
}

// The same number can mean different things to different bots, so the provider picks the table.
// Callers come here for feishu and dingtalk, and the else branch serves the latter; an unlisted
// code ends in the general hint.
std::string code_reason(const std::string& provider, std::int64_t code) {
  if (provider == "feishu") {
    if (code == 9499 || code == 19002) return "消息格式错误";
    if (code == 19021) return "签名或时间无效";
    if (code == 19022) return "IP 不在允许范围";
    if (code == 19024) return "未满足关键词要求";
    if (code == 11232) return "发送过于频繁";
  } else {
    if (code == 310000) return "请检查关键词、签名、时间或 IP 限制";
    if (code == 40035) return "消息格式错误";
    if (code == 400101) return "访问令牌无效";
    if (code == 400102) return "机器人已停用";
    if (code == 400105) return "消息类型不支持";
    if (code == 400106) return "机器人不存在";
    if (code == 410100) return "发送过于频繁";
    if (code == -1) return "服务暂时不可用";
  }
  return "请检查机器人配置";
}

std::string status_message(const std::string& provider, long status) {
  return provider_display_name(provider) + "未接受通知（HTTP " + std::to_string(status) + "）";
}

std::string generic_failure(const std::string& provider) {
  if (provider == "generic") return "Webhook 未接受通知，请检查地址、认证和网络";
  return provider_display_name(provider) + "未接受通知，请检查地址和网络";
}

// Judges an answer in three steps: HTTP status, JSON object, then the provider's own success mark.
// Only Discord may answer with any 2xx status; the others need exactly 200. The generic provider
// returns in publish_webhook before this point, as its body follows no known format.
void check_provider_answer(const std::string& provider, const HttpsResponse& answer) {
  const bool status_ok = provider == "discord" ? ok_status(answer.status) : answer.status == 200;
  if (!status_ok) throw WebhookDeliveryError(status_message(provider, answer.status));
  const Json parsed = Json::parse(answer.body, nullptr, false);
  if (!parsed.is_object()) throw WebhookDeliveryError(provider_display_name(provider) + "响应格式不正确");
  if (provider == "feishu" || provider == "dingtalk") {
    // Feishu answers are read from "code" when it is there and otherwise from "StatusCode", so
    // {"StatusCode":0} counts as success. The chosen field must be an integer; a string "0" is a
    // format error.
    const char* key = provider == "feishu" ? (parsed.contains("code") ? "code" : "StatusCode") : "errcode";
    if (!parsed.contains(key) || !parsed[key].is_number_integer()) {
      throw WebhookDeliveryError(provider_display_name(provider) + "响应格式不正确");
    }
    const auto code = parsed[key].get<std::int64_t>();
    if (code != 0) {
      throw WebhookDeliveryError(provider_display_name(provider) + "未接受通知（" + std::to_string(code) + "：" +
                                 code_reason(provider, code) + "）");
    }
  } else if (provider == "telegram") {
    if (parsed.value("ok", Json()) != true) throw WebhookDeliveryError("Telegram 未接受通知，请检查 chat_id 和机器人权限");
  } else if (provider == "discord") {
    if (!parsed.contains("id") || !parsed["id"].is_string() || parsed["id"].get<std::string>().empty()) {
      throw WebhookDeliveryError("Discord 响应缺少消息 ID");
    }
  }
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The two signatures differ in what goes where: here the joined timestamp and secret form the
// first HMAC argument, while dingtalk_signature passes the secret first and the joined text
// second. The timestamp must be the same string that is sent along, or the service computes
// another signature.
std::string feishu_signature(const std::string& secret, const std::string& timestamp_seconds) {
  return base64_encode(hmac_sha256(timestamp_seconds + "\n" + secret, ""));
}

std::string dingtalk_signature(const std::string& secret, const std::string& timestamp_ms) {
  return base64_encode(hmac_sha256(secret, timestamp_ms + "\n" + secret));
}

void publish(const Json& settings, const std::string& title, const std::string& body,
             const std::optional<std::string>& click) {
  const std::string topic = text_of(settings, "topic");
  if (topic.empty()) throw DeliveryError("请先配置 ntfy 服务和主题");
  Json payload{{"topic", topic}, {"title", title}, {"message", body}, {"tags", Json::array({"bell"})}, {"priority", 3}};
  if (click) payload["click"] = *click;
  std::vector<std::pair<std::string, std::string>> headers;
  if (const std::string token = text_of(settings, "token"); !token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  try {
    // The topic travels in the JSON payload, so the request goes to the server root. The slash is
    // added here because save_settings stores the address without a trailing one.
    const auto answer = post_json(text_of(settings, "server") + "/", payload, headers);
    if (ok_status(answer.status)) return;
    log_warning("ntfy answered status " + std::to_string(answer.status));
  } catch (const HttpsError& e) {
    log_warning(std::string("ntfy delivery failed: ") + e.what());
  }
  // Reached after a refused status as well as after a transport error, so the user sees one
  // sentence while the log holds the cause.
  throw DeliveryError("ntfy 未接受通知");
}

void publish_bark(const Json& settings, const std::string& title, const std::string& body,
                  const std::optional<std::string>& click) {
  const std::string key = text_of(settings, "barkKey");
  if (key.empty()) throw DeliveryError("请先配置 Bark 服务和 Device Key");
  Json payload{{"device_key", key}, {"title", title}, {"body", body}, {"group", "Pelorin"}};
  if (click) payload["url"] = *click;
  try {
    if (code_200(post_json(text_of(settings, "barkServer") + "/push", payload))) return;
  } catch (const HttpsError& e) {
    log_warning(std::string("Bark delivery failed: ") + e.what());
  }
  throw DeliveryError("Bark 未接受通知，请检查服务地址、Device Key 和网络");
}

void publish_pushplus(const Json& settings, const std::string& title, const std::string& body,
                      const std::optional<std::string>& click, const std::string& endpoint) {
  const std::string token = text_of(settings, "pushplusToken");
  if (token.empty()) throw DeliveryError("请先配置 PushPlus Token");
  // The link has no field of its own in this payload, so it is appended to the text after a blank
  // line.
  Json payload{{"token", token}, {"title", title}, {"content", click ? body + "\n\n" + *click : body}, {"template", "txt"}};
  try {
    if (code_200(post_json(endpoint, payload))) return;
  } catch (const HttpsError& e) {
    log_warning(std::string("PushPlus delivery failed: ") + e.what());
  }
  throw DeliveryError("PushPlus 未接受通知，请检查 Token 和网络");
}

void publish_webhook(const Json& config, const WebhookMessage& message, const std::function<std::int64_t()>& now_ms) {
  std::string url = text_of(config, "webhookUrl");
  const auto parsed_url = parse_outgoing_url(url);
  // The address is checked again at sending time because read_settings overlays the stored file
  // without validating it. Plain HTTP passes for a loopback host only, and credentials or a
  // fragment are refused.
  if (url.empty() || !parsed_url || (parsed_url->scheme != "https" && parsed_url->scheme != "http") ||
      (parsed_url->scheme == "http" && !is_loopback_host(parsed_url->host)) || parsed_url->has_user ||
      parsed_url->has_password || parsed_url->fragment) {
    throw WebhookDeliveryError("Webhook 地址格式不正确");
  }
  const std::string provider = resolve_provider(config.value("webhookProvider", "auto"), url);
  // Values for the template placeholders, all as text: a missing link becomes an empty string and
  // the count is written in decimal.
  const std::map<std::string, std::string> values{
      {"event", message.event},
      {"event_id", message.event_id.empty() ? random_id() : message.event_id},
      {"title", message.title},
      {"body", message.body},
      {"session_name", message.session_name},
      {"url", message.url.value_or("")},
      {"client", message.client},
      {"host", message.host},
      {"count", std::to_string(message.count)}};
  Json document;
  try {
    document = fill_template(parse_template(effective_template(text_of(config, "webhookBodyTemplate"), provider)), values);
  } catch (const InvalidInput& e) {
    // Template errors are rethrown as the webhook type, so a caller that handles
    // WebhookDeliveryError sees them too.
    throw WebhookDeliveryError(e.message());
  }
  if (provider == "telegram") {
    // The checks run on the filled document, so they see the real values. chat_id may be an
    // integer such as -100123 or a string with at least one non-blank character; " " is refused.
    const bool chat_ok = document.is_object() && document.contains("chat_id") &&
                         ((document["chat_id"].is_string() && !document["chat_id"].get<std::string>().empty() &&
                           document["chat_id"].get<std::string>().find_first_not_of(" \t\r\n") != std::string::npos) ||
                          document["chat_id"].is_number_integer());
    if (!chat_ok || !document.contains("text") || !document["text"].is_string()) {
      throw WebhookDeliveryError("Telegram 请在 JSON 模板中填写 chat_id 和 text");
    }
    if (code_point_count(document["text"].get<std::string>()) > 4096) throw WebhookDeliveryError("Telegram 消息超过 4096 字");
  } else if (provider == "discord") {
    // A Discord document without "content" is allowed through, and the length limit applies just
    // when that field is present. The limit counts code points, not bytes.
    if (!document.is_object() || (document.contains("content") && !document["content"].is_string())) {
      throw WebhookDeliveryError("Discord JSON 模板格式不正确");
    }
    if (document.contains("content") && code_point_count(document["content"].get<std::string>()) > 2000) {
      throw WebhookDeliveryError("Discord 消息超过 2000 字");
    }
  }
  if (config.value("webhookSignEnabled", false) == true) {
    const std::string secret = text_of(config, "webhookSignSecret");
    // Signing that is switched on but cannot be done stops the delivery instead of sending the
    // message unsigned.
    if ((provider != "feishu" && provider != "dingtalk") || secret.empty()) {
      throw WebhookDeliveryError("Webhook 签名配置不完整，请检查类型和密钥");
    }
    const std::int64_t now = now_ms ? now_ms() : system_now_ms();
    if (provider == "feishu") {
      if (!document.is_object() || document.contains("timestamp") || document.contains("sign")) {
        throw WebhookDeliveryError("签名消息不能自行设置 timestamp 或 sign");
      }
      // Feishu takes whole seconds and DingTalk milliseconds: for now = 1700000000123 the strings
      // are "1700000000" and "1700000000123". Feishu's pair goes into the body, so it must be
      // added before the document is serialised below.
      const std::string ts = std::to_string(now / 1000);
      document["timestamp"] = ts;
      document["sign"] = feishu_signature(secret, ts);
    } else {
      const std::string ts = std::to_string(now);
      // DingTalk's pair goes into the query. Old timestamp and sign parameters are dropped first
      // so none appears twice, and form encoding protects the '+', '/' and '=' that base64 can
      // contain.
      url = replace_query_params(url, {"timestamp", "sign"}, {{"timestamp", ts}, {"sign", dingtalk_signature(secret, ts)}});
    }
  }
  // wait=true makes Discord answer with the created message, whose id check_provider_answer
  // demands. A wait parameter already in the address is replaced.
  if (provider == "discord") url = replace_query_params(url, {"wait"}, {{"wait", "true"}});
  // Serialised with the same options as in post_json, so the size measured here is the size sent.
  // It counts UTF-8 bytes and includes Feishu's timestamp and sign.
  const std::string text = document.dump(-1, ' ', false);
  if (provider == "feishu" && text.size() > 20480) throw WebhookDeliveryError("飞书消息过长");
  if (text.size() > 65536) throw WebhookDeliveryError("Webhook 消息过长");
  std::vector<std::pair<std::string, std::string>> headers;
  if (config.contains("webhookHeaders") && config["webhookHeaders"].is_object()) {
    for (const auto& [name, value] : config["webhookHeaders"].items()) {
      if (value.is_string()) headers.emplace_back(name, value.get<std::string>());
    }
  }
  HttpsResponse answer;
  try {
    answer = post_json(url, document, headers);
  } catch (const HttpsError& e) {
    log_warning("webhook delivery (" + provider + ") failed: " + e.what());
    throw WebhookDeliveryError(generic_failure(provider));
  }
  // Any 2xx status is success for a generic receiver, and its body is not looked at.
  if (provider == "generic") {
    if (!ok_status(answer.status)) throw WebhookDeliveryError(generic_failure(provider));
    return;
  }
  check_provider_answer(provider, answer);
}

}  // namespace pelorin::notifications
