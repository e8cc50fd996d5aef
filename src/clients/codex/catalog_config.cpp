/*
 * Answers questions about a runtime's configuration from its JSON alone. The usual path starts
 * with `effective_config`, whose result feeds the provider choice, the custom-provider test and
 * the Magpie test. `fast_mode` instead takes the raw configuration and applies the profile itself,
 * since it must also look at the base and the profile separately. A configuration that is not an
 * object is treated as empty. The only state kept is a few compiled patterns, built on first use.
 */
#include "clients/codex/catalog_config.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include "core/json_fields.hpp"

namespace pelorin::codex {
namespace {

constexpr const char* kMagpie = "magpie";

// Magpie's own address: http or https, a loopback host, port 3425, and at most the `/v1` path.
const std::regex& magpie_url() {
  static const std::regex pattern(R"(^https?://(localhost|127\.0\.0\.1|\[::1\]):3425(/v1)?/?$)", std::regex::icase);
  return pattern;
}

}  // namespace

Json effective_config(const Json& config) {
  if (!config.is_object()) return Json::object();
  Json effective = config;
  const auto profile = text_field(config, "profile");
  if (!profile) return effective;
  const Json& profiles = object_field(config, "profiles");
  const Json* selected = field(profiles, *profile);
  if (selected == nullptr || !selected->is_object()) return effective;
  // The overlay is one level deep: a profile's value replaces the whole base value under that key.
  // With base `features` {a: 1} and profile `features` {b: 2}, the result holds only {b: 2}.
  for (const auto& [key, value] : selected->items()) effective[key] = value;
  return effective;
}

std::string selected_provider(const Json& effective, const std::string& given) {
  if (!given.empty()) return given;
  const std::string configured = text_of(effective, "model_provider");
  return configured.empty() ? "openai" : configured;
}

bool custom_provider(const Json& effective, const std::string& provider) {
  if (provider != "openai") return true;
  const Json* definition = field(object_field(effective, "model_providers"), provider);
  if (definition == nullptr || !definition->is_object()) return false;
  static constexpr const char* kRouting[] = {"base_url",     "env_key",          "experimental_bearer_token",
                                             "http_headers", "env_http_headers", "auth",
                                             "gateway_oauth", "query_params",    "aws"};
  return std::any_of(std::begin(kRouting), std::end(kRouting), [&](const char* key) {
    const Json* value = field(*definition, key);
    // A key that is present but null does not count, so an `openai` definition with only null
    // routing keys is still the built-in provider.
    return value != nullptr && !value->is_null();
  });
}

bool magpie_managed(const Json& effective) {
  if (text_of(effective, "model_provider") == kMagpie) return true;
  if (field(object_field(effective, "model_providers"), kMagpie) != nullptr) return true;
  const std::string catalog = text_of(effective, "model_catalog_json");
  if (!catalog.empty() && std::filesystem::path(catalog).filename() == "magpie-models.json") return true;
  return std::regex_match(text_of(effective, "openai_base_url"), magpie_url());
}

bool magpie_text(std::string_view text) {
  // Digits and underscores count as part of a word, so `magpie-models` matches and `my_magpie`
  // does not.
  static const std::regex word(R"((^|[^A-Za-z0-9_])magpie([^A-Za-z0-9_]|$))", std::regex::icase);
  // The lookahead keeps longer ports out: `:3425/v1` is found, `:34250` is not.
  static const std::regex address(R"(https?://(localhost|127\.0\.0\.1|\[::1\]):3425(?![0-9]))", std::regex::icase);
  const std::string value(text);
  return std::regex_search(value, word) || std::regex_search(value, address);
}

namespace {

bool switched_off(const Json& features) {
  const Json* value = field(features, "fast_mode");
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

}  // namespace

Json fast_mode(const Json& config, const Json& requirements, const Json& account, const std::string& provider) {
  const Json effective = effective_config(config);
  const Json* tier = field(effective, "service_tier");
  Json answer = {{"allowed", false}, {"provider", provider}, {"defaultServiceTier", tier != nullptr ? *tier : Json()}};
  // The catalog file counts only for the provider the configuration selects; another custom
  // provider is still refused.
  const bool catalog_file = !text_of(effective, "model_catalog_json").empty() &&
                            provider == selected_provider(effective);
  if (custom_provider(effective, provider) && !catalog_file) return answer;
  const bool chatgpt = text_of(object_field(account, "account"), "type") == "chatgpt" &&
                       is_true(account, "requiresOpenaiAuth");
  if (!chatgpt) return answer;
  const auto profile = text_field(config, "profile");
  const Json* profile_config = profile ? field(object_field(config, "profiles"), *profile) : nullptr;
  // A profile with its own `features` hides the base's in `effective`, so both are read from the
  // raw configuration. One false is enough to refuse; a missing or non-boolean value switches
  // nothing off.
  if (switched_off(object_field(config, "features")) ||
      (profile_config != nullptr && switched_off(object_field(*profile_config, "features"))) ||
      switched_off(object_field(requirements, "featureRequirements"))) {
    return answer;
  }
  answer["allowed"] = true;
  return answer;
}

}  // namespace pelorin::codex
