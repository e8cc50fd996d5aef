/*
 * Works out which account a Codex home uses with a provider and reduces it to a digest.
 * codex_account_identity() reads auth.json and then branches: the provider "openai" is settled
 * from that file and the environment alone, other providers also from config.toml. Both branches
 * end in draft_identity(), which hashes a tagged list of parts. An empty string means that no
 * identity was found, and an exception while reading ends the same way.
 */
#include "features/accounts/draft_identity.hpp"

#include <optional>
#include <sstream>

#include <toml++/toml.h>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/python_json.hpp"

namespace pelorin::accounts {
namespace {

// auth.json of the home; anything unreadable counts as empty.
Json read_auth(const std::filesystem::path& home) {
  try {
    const auto text = read_file_if_exists(home / "auth.json");
    if (!text) return Json::object();
    Json auth = Json::parse(*text);
    return auth.is_object() ? auth : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::string env_value(const std::map<std::string, std::string>& environment, const std::string& name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

std::string openai_identity(const Json& auth, const std::map<std::string, std::string>& environment) {
  const std::string mode = text_of(auth, "auth_mode");
  const auto tokens = auth.find("tokens");
  const std::string account = tokens != auth.end() && tokens->is_object() ? text_of(*tokens, "account_id") : "";
  // The account id wins unless the mode is exactly "apikey", so a home with tokens but no mode
  // still counts as a ChatGPT login. The mode "chatgpt" without an id stops below instead of
  // falling back to a key.
  if (mode != "apikey" && !account.empty()) return draft_identity({"chatgpt", account});
  if (mode == "chatgpt") return "";
  std::string key = text_of(auth, "OPENAI_API_KEY");
  if (key.empty()) key = env_value(environment, "OPENAI_API_KEY");
  std::string endpoint = env_value(environment, "OPENAI_BASE_URL");
  if (endpoint.empty()) endpoint = kOpenAIBaseUrl;
  return key.empty() ? "" : draft_identity({"api", "openai", endpoint, key});
}

std::string string_at(const toml::table& table, const char* key) {
  const auto value = table[key].value<std::string>();
  return value ? *value : std::string();
}

std::string provider_identity(const std::filesystem::path& home, const std::string& provider, const Json& auth,
                              const std::map<std::string, std::string>& environment, bool shared_auth) {
  toml::table config = toml::parse_file((home / "config.toml").string());
  // The selected profile's keys overlay the top level.
  if (const auto profile = config["profile"].value<std::string>()) {
    if (const toml::table* selected = config["profiles"][*profile].as_table()) {
      // Copied because the loop writes into config: a profile key named "profiles" would replace
      // the very table being walked.
      const toml::table overlay = *selected;
      for (const auto& [key, value] : overlay) config.insert_or_assign(key, value);
    }
  }
  const toml::table* definition = config["model_providers"][provider].as_table();
  if (definition == nullptr) return "";
  std::string key;
  // The key is searched in a fixed order: the variable named by env_key, the token in the
  // definition, then auth.json, the last only with shared_auth and a definition that asks for it.
  const std::string env_key = string_at(*definition, "env_key");
  if (!env_key.empty()) key = env_value(environment, env_key);
  if (key.empty()) key = string_at(*definition, "experimental_bearer_token");
  if (key.empty() && shared_auth && (*definition)["requires_openai_auth"].value_or(false)) {
    key = text_of(auth, "OPENAI_API_KEY");
  }
  const std::string endpoint = string_at(*definition, "base_url");
  if (key.empty() || endpoint.empty()) return "";
  return draft_identity({"api", provider, endpoint, key});
}

}  // namespace

std::string draft_identity(const std::vector<std::string>& parts) {
  // The tag and the order of the parts are hashed too: {"chatgpt", "a1"} becomes
  // ["draft-v1","chatgpt","a1"], and a change to that text changes the digest.
  Json array = Json::array({"draft-v1"});
  for (const auto& part : parts) array.push_back(part);
  return sha256_hex(python_json_dumps(array, PythonJsonOptions{true, false, true}));
}

std::string codex_account_identity(const std::filesystem::path& home, const std::string& provider,
                                   const std::map<std::string, std::string>& environment, bool shared_auth) {
  try {
    const Json auth = read_auth(home);
    if (provider == "openai") return openai_identity(auth, environment);
    return provider_identity(home, provider, auth, environment, shared_auth);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace pelorin::accounts
