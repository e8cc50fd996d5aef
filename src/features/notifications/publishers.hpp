// The outgoing channels: one HTTP POST each to an ntfy server, a Bark server, the PushPlus
// service or a webhook (generic JSON, or a Feishu, DingTalk, Discord or Telegram bot). Every
// request is verified HTTPS (plain HTTP only where the settings allowed it, i.e. this computer),
// has an 8 s limit and never follows a redirect. Failures carry a sentence safe to show the user;
// the answer, the address and the secrets never reach a message or the log.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/json_fwd.hpp"

namespace pelorin::notifications {

// A channel refused or could not take a notification.
struct DeliveryError : InvalidInput {
  explicit DeliveryError(std::string message) : InvalidInput(std::move(message)) {}
};
// The same for webhooks, whose fixed messages name the provider and its reason.
struct WebhookDeliveryError : DeliveryError {
  explicit WebhookDeliveryError(std::string message) : DeliveryError(std::move(message)) {}
};

inline constexpr const char* kPushplusEndpoint = "https://www.pushplus.plus/send";

void publish(const Json& settings, const std::string& title, const std::string& body,
             const std::optional<std::string>& click = std::nullopt);
void publish_bark(const Json& settings, const std::string& title, const std::string& body,
                  const std::optional<std::string>& click = std::nullopt);
// `endpoint` is the service's send address; tests point it at a local recorder.
void publish_pushplus(const Json& settings, const std::string& title, const std::string& body,
                      const std::optional<std::string>& click = std::nullopt,
                      const std::string& endpoint = kPushplusEndpoint);

// Every member has a default, so designated initializers may name only what they change.
struct WebhookMessage {
  std::string title{};
  std::string body{};
  std::optional<std::string> url{};
  std::string event = "test";
  std::string event_id{};  // random when empty
  std::string session_name{};
  std::string client{};
  std::string host{};
  std::int64_t count = 1;
};
// `config` holds the seven webhook fields. `now_ms` gives the signing time (Unix milliseconds).
void publish_webhook(const Json& config, const WebhookMessage& message,
                     const std::function<std::int64_t()>& now_ms = {});

// The two bot signatures (base64), exposed for their known-answer tests.
std::string feishu_signature(const std::string& secret, const std::string& timestamp_seconds);
std::string dingtalk_signature(const std::string& secret, const std::string& timestamp_ms);

}  // namespace pelorin::notifications
