/*
 * Sends user-requested test notifications through a replaceable send function, either to a single
 * named channel or to every enabled one. The single test first works out the channel key and the
 * name to report, then sends and turns failures into user-facing errors. The address test checks
 * its preconditions, builds the message from the entry addresses and gathers failures until every
 * channel has been tried.
 */
#include "features/notifications/channel_test.hpp"

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "features/notifications/address_alerts.hpp"
#include "features/notifications/publishers.hpp"
#include "features/notifications/settings.hpp"
#include "features/notifications/webhook_template.hpp"

namespace pelorin::notifications {

std::string channel_display_name(const std::string& channel) {
  if (channel == "ntfy") return "ntfy";
  if (channel == "bark") return "Bark";
  if (channel == "pushplus") return "PushPlus";
  if (channel == "webhook" || channel.starts_with("webhook:")) return "Webhook";
  return "";
}

std::string send_channel_test(const Json& settings, const std::string& channel, const Json& webhook_id,
                              const ChannelSend& send) {
  const std::string name = channel_display_name(channel);
  std::string accepted = name;
  std::string target = channel;
  if (channel == "webhook") {
    // A null id selects the legacy webhook, whose target stays plain "webhook"; an id such as "a1"
    // becomes "webhook:a1". The lookup runs outside the try block below, so its FieldError reaches
    // the caller unchanged.
    const Json id = webhook_id.is_null() ? Json(kLegacyWebhookId) : webhook_id;
    const Json config = webhook_config(settings, id);  // FieldError for an id that names no webhook
    if (id != kLegacyWebhookId) target = "webhook:" + id.get<std::string>();
    const std::string provider =
        resolve_provider(config.value("webhookProvider", "auto"), config.value("webhookUrl", ""));
    if (provider != "generic") accepted = provider_display_name(provider);
  }
  const Outgoing message{.title = "Codex 手机通知测试", .body = "收到这条消息表示 " + name + " 通道已连通。",
                         .event = "test"};
  try {
    send(settings, target, message);
  } catch (const WebhookDeliveryError&) {
    // Rethrown as it is, so the general handler below does not replace the webhook's own error
    // text.
    throw;
  } catch (const std::exception&) {
    log_info("Notification test failed: channel=" + channel);
    throw DeliveryError(name + " 测试失败，请检查服务地址、认证和网络");
  }
  return accepted;
}

std::string send_address_test(const Json& settings, const std::vector<std::string>& urls, const ChannelSend& send) {
  const auto enabled = channels(settings);
  if (settings.value("addressEnabled", true) != true || enabled.empty())
    throw InvalidInput("请先开启入口通知及至少一个通知通道，并保存配置。");
  if (urls.empty()) throw InvalidInput("请先启动网关，并启用局域网或等待外网入口就绪。");
  const auto [title, body] = address_message(settings, urls, false, true);
  const std::string name = settings.value("addressName", "");
  const Outgoing message{.title = title, .body = body, .click = urls.front(), .event = "test",
                         .host = name.empty() ? "Pelorin" : name, .count = static_cast<std::int64_t>(urls.size())};
  std::string failed;
  // A failing channel does not stop the loop; the failed names are joined, for example "ntfy,
  // bark", and reported once at the end.
  for (const auto& [channel, target] : enabled) {
    try {
      send(settings, channel, message);
    } catch (const std::exception&) {
      failed += (failed.empty() ? "" : ", ") + channel;
    }
  }
  if (!failed.empty()) throw InvalidInput("部分通道发送失败：" + failed + "；请在手机确认其他通道是否收到。");
  return "已向启用通道发送当前入口，请在手机确认是否收到。";
}

}  // namespace pelorin::notifications
