// The test buttons: one test message on one channel (the phone's settings screen and the desktop
// shell both use it), and the current entry addresses sent as a test to every enabled channel.
// Sends outside every lock; stateless, any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "features/notifications/notifications.hpp"

namespace pelorin::notifications {

using ChannelSend = std::function<void(const Json& settings, const std::string& channel, const Outgoing& message)>;

// "ntfy", "Bark", "PushPlus" or "Webhook"; "" for a name that is not a channel.
std::string channel_display_name(const std::string& channel);

// Sends "Codex 手机通知测试" on `channel` ("ntfy", "bark", "pushplus" or "webhook"; a webhook is the
// one named by `webhook_id`, null meaning the default one) and returns who accepted it: the
// channel's display name, or for a bot webhook its provider's ("飞书", "钉钉", …).
// Throws the webhook's own WebhookDeliveryError, FieldError for a webhook id that names none, and
// DeliveryError(NAME + " 测试失败，请检查服务地址、认证和网络") for every other failure.
std::string send_channel_test(const Json& settings, const std::string& channel, const Json& webhook_id,
                              const ChannelSend& send = send_on_channel);

// Sends the entry addresses `urls` as a test to every enabled channel; returns the sentence for the
// user. Refuses (InvalidInput) without entry notifications and a channel, without addresses, and
// when a channel failed (naming the channels that did).
std::string send_address_test(const Json& settings, const std::vector<std::string>& urls,
                              const ChannelSend& send = send_on_channel);

}  // namespace pelorin::notifications
