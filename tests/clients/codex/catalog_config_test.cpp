/*
 * Checks the pure functions that read a Codex configuration: which provider is in force, whether
 * it is a custom one, whether Magpie manages it and whether fast mode is allowed. They work on
 * JSON values alone, so no process or file is needed. effective_config lays the selected profile
 * over the base values, and its result is what the provider questions are usually asked of.
 */
#include "clients/codex/catalog_config.hpp"

#include <gtest/gtest.h>

namespace pelorin::codex {
namespace {

TEST(CatalogConfig, TheSelectedProfileDecidesTheProvider) {
  const Json config = Json::parse(R"({
    "model": "base-model", "model_provider": "openai", "profile": "work",
    "profiles": {"work": {"model": "work-model", "model_provider": "azure"}, "home": {"model": "home-model"}},
    "model_providers": {"azure": {"base_url": "https://example.invalid/v1", "env_key": "AZURE_API_KEY"}}})");
  const Json effective = effective_config(config);
  EXPECT_EQ(effective["model"], "work-model");
  EXPECT_EQ(selected_provider(effective), "azure");
  // An explicit provider wins over the configured one, and with nothing configured the answer is
  // "openai".
  EXPECT_EQ(selected_provider(effective, "openai"), "openai");
  EXPECT_EQ(selected_provider(effective_config(Json::object())), "openai");
  // A profile name without an entry is no error; the base values stay in force.
  Json unknown_profile = config;
  unknown_profile["profile"] = "missing";
  EXPECT_EQ(effective_config(unknown_profile)["model"], "base-model");
}

TEST(CatalogConfig, CustomProviders) {
  const Json plain = Json::object();
  const Json routed_openai = Json::parse(R"({"model_providers": {"openai": {"base_url": "http://127.0.0.1:8080"}}})");
  const Json named_openai = Json::parse(R"({"model_providers": {"openai": {"name": "OpenAI"}}})");
  const Json header_openai = Json::parse(R"({"model_providers": {"openai": {"env_http_headers": {"X": "Y"}}}})");
  // The built-in openai provider becomes custom once its entry changes the address or the headers;
  // a display name alone does not. Another name such as ollama is custom even without an entry.
  EXPECT_FALSE(custom_provider(plain, "openai"));
  EXPECT_FALSE(custom_provider(named_openai, "openai"));
  EXPECT_TRUE(custom_provider(routed_openai, "openai"));
  EXPECT_TRUE(custom_provider(header_openai, "openai"));
  EXPECT_TRUE(custom_provider(plain, "ollama"));
}

TEST(CatalogConfig, MagpieRecognition) {
  struct Case {
    const char* config;
    bool managed;
  };
  // One sign is enough: the provider name, an entry for it even if empty, the catalog path, or a
  // loopback address on port 3425 with path /v1 or none. The port is compared whole, so 34250 does
  // not match, and neither does a LAN address with the right port.
  for (const Case& c : std::vector<Case>{
           {R"({})", false},
           {R"({"model_provider": "magpie"})", true},
           {R"({"model_providers": {"magpie": {}}})", true},
           {R"({"model_catalog_json": "/home/u/.magpie/magpie-models.json"})", true},
           {R"({"model_catalog_json": "/home/u/models.json"})", false},
           {R"({"openai_base_url": "http://127.0.0.1:3425/v1/"})", true},
           {R"({"openai_base_url": "https://localhost:3425"})", true},
           {R"({"openai_base_url": "http://[::1]:3425/v1"})", true},
           {R"({"openai_base_url": "http://127.0.0.1:3425/v2"})", false},
           {R"({"openai_base_url": "http://127.0.0.1:34250"})", false},
           {R"({"openai_base_url": "http://192.168.1.2:3425/v1"})", false},
           {R"({"profile": "m", "profiles": {"m": {"model_provider": "magpie"}}})", false},
       }) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(magpie_managed(Json::parse(c.config)), c.managed);
  }
  // A profile only counts once the configuration is made effective.
  EXPECT_TRUE(magpie_managed(effective_config(Json::parse(R"({"profile": "m", "profiles": {"m": {"model_provider": "magpie"}}})"))));

  // In free text the name matches in either case but only as a whole word, so "magpies" is not a
  // hit.
  EXPECT_TRUE(magpie_text("Provider: Magpie gateway"));
  EXPECT_TRUE(magpie_text("base http://localhost:3425/v1 in use"));
  EXPECT_FALSE(magpie_text("magpies and more"));
  EXPECT_FALSE(magpie_text("http://localhost:34250"));
  EXPECT_FALSE(magpie_text("openai"));
}

TEST(CatalogConfig, FastMode) {
  const Json chatgpt = Json::parse(R"({"account": {"type": "chatgpt", "email": "a@b"}, "requiresOpenaiAuth": true})");
  const Json api_key = Json::parse(R"({"account": {"type": "apiKey"}, "requiresOpenaiAuth": true})");
  const Json no_auth = Json::parse(R"({"account": {"type": "chatgpt"}, "requiresOpenaiAuth": false})");
  const Json tiered = Json::parse(R"({"service_tier": "fast"})");
  struct Case {
    const char* name;
    Json config, requirements, account;
    std::string provider;
    bool allowed;
  };
  // A missing fast_mode switch counts as on, so the first case needs only the ChatGPT login and
  // the openai provider. A custom provider is refused unless the configuration names a catalog
  // file. The profile case passes the raw configuration, so fast_mode applies the selected profile
  // itself, unlike magpie_managed.
  const std::vector<Case> cases = {
      {"a ChatGPT login", tiered, Json::object(), chatgpt, "openai", true},
      {"an API key", tiered, Json::object(), api_key, "openai", false},
      {"no OpenAI auth required", tiered, Json::object(), no_auth, "openai", false},
      {"a custom provider", tiered, Json::object(), chatgpt, "azure", false},
      {"a custom provider with a catalog file",
       Json::parse(R"({"model_provider": "azure", "model_catalog_json": "/c.json"})"), Json::object(), chatgpt, "azure",
       true},
      {"switched off in the configuration", Json::parse(R"({"features": {"fast_mode": false}})"), Json::object(),
       chatgpt, "openai", false},
      {"switched off in the selected profile",
       Json::parse(R"({"profile": "p", "profiles": {"p": {"features": {"fast_mode": false}}}})"), Json::object(),
       chatgpt, "openai", false},
      {"switched off by requirements", tiered, Json::parse(R"({"featureRequirements": {"fast_mode": false}})"),
       chatgpt, "openai", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = fast_mode(c.config, c.requirements, c.account, c.provider);
    EXPECT_EQ(answer["allowed"], c.allowed);
    EXPECT_EQ(answer["provider"], c.provider);
  }
  // The configured tier is handed through; without one the field is null rather than some default
  // name.
  EXPECT_EQ(fast_mode(tiered, Json::object(), chatgpt, "openai")["defaultServiceTier"], "fast");
  EXPECT_TRUE(fast_mode(Json::object(), Json::object(), chatgpt, "openai")["defaultServiceTier"].is_null());
}

}  // namespace
}  // namespace pelorin::codex
