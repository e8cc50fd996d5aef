// JSON body templates of webhooks: the built-in template of each provider, provider resolution
// from the address, validation, and filling `{{placeholder}}`s inside string values.
// Stateless; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace pelorin::notifications {

inline constexpr const char* kProviders[] = {"generic", "feishu", "dingtalk", "discord", "telegram"};

// "auto" resolved by the address; any other setting is the provider itself.
std::string resolve_provider(std::string_view setting, std::string_view url);
// 飞书, 钉钉, Discord, Telegram; "Webhook" for the generic webhook.
std::string provider_display_name(std::string_view provider);

const std::string& generic_template();
const std::string& builtin_template(std::string_view provider);
// The stored template, or the provider's built-in one when the stored text is the generic
// template (which stands for "follow the provider").
std::string effective_template(std::string_view stored, std::string_view provider);

// Validates and parses a template; throws InvalidInput with the message the settings form shows.
Json parse_template(std::string_view text);

// Replaces every placeholder in the string values of `document` (keys and other values stay).
Json fill_template(const Json& document, const std::map<std::string, std::string>& values);

}  // namespace pelorin::notifications
