/*
 * Picks, checks and fills the JSON body that a webhook sends. A provider comes from the setting or
 * the address, and effective_template turns it and the stored text into template text.
 * parse_template vets that text and returns a document, which fill_template copies with values put
 * in. Filling does not repeat the checks, so a document should have passed parse_template first.
 * The built-in texts are function-local statics, built once on first use and only read afterwards.
 */
#include "features/notifications/webhook_template.hpp"

#include <array>
#include <regex>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "features/notifications/outgoing_url.hpp"

namespace pelorin::notifications {
namespace {

// Both limits are inclusive: 16384 bytes and 32 levels pass, one more of either is refused.
constexpr std::size_t kMaxTemplateBytes = 16384;
constexpr int kMaxDepth = 32;
constexpr std::array<const char*, 9> kPlaceholders = {"event", "event_id", "title", "body", "session_name",
                                                      "url", "client", "host", "count"};
const char* const kThreeLines = "{{title}}\n{{body}}\n{{url}}";

// The lazy capture leaves surrounding spaces outside the group, so `{{ title }}` yields `title`.
// The capture admits no braces, so a match cannot run across two placeholders.
const std::regex& placeholder_pattern() {
  static const std::regex pattern(R"(\{\{\s*([^{}]*?)\s*\}\})");
  return pattern;
}

bool known_placeholder(const std::string& name) {
  for (const char* known : kPlaceholders) {
    if (name == known) return true;
  }
  return false;
}

// Single braces are ordinary text; only a doubled pair counts.
bool has_braces(const std::string& text) {
  return text.find("{{") != std::string::npos || text.find("}}") != std::string::npos;
}

// Deepest nesting of arrays and objects in JSON text, counted outside strings; stops counting
// once past the limit so hostile input costs nothing extra.
int nesting_depth(std::string_view text) {
  // A stray closing bracket can take the depth below zero, but such text is not valid JSON and the
  // parser refuses it later.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
    if (deepest > kMaxDepth) break;
  }
  return deepest;
}

// Cuts the recognised placeholders out of each string and looks for doubled braces in what
// remains. For `Hi {{title}} {{url` the remainder is `Hi  {{url`, so the unclosed placeholder is
// refused. Keys may not hold doubled braces because filling leaves keys as they are.
void check_strings(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (has_braces(key)) throw InvalidInput("Webhook 占位符只能用于字符串值");
      check_strings(item);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) check_strings(item);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::string rest;
    std::sregex_iterator it(text.begin(), text.end(), placeholder_pattern());
    std::size_t last = 0;
    for (; it != std::sregex_iterator(); ++it) {
      if (!known_placeholder((*it)[1].str())) throw InvalidInput("Webhook 模板包含未知占位符");
      rest += text.substr(last, it->position() - last);
      last = it->position() + it->length();
    }
    rest += text.substr(last);
    if (has_braces(rest)) throw InvalidInput("Webhook 模板占位符格式不正确");
  }
}

// Inserted values go straight to the output and are not scanned again, so a title containing
// `{{url}}` stays literal. A name without a value becomes empty text.
std::string fill_string(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  std::size_t last = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder_pattern()); it != std::sregex_iterator(); ++it) {
    out += text.substr(last, it->position() - last);
    auto found = values.find((*it)[1].str());
    if (found != values.end()) out += found->second;
    last = it->position() + it->length();
  }
  return out + text.substr(last);
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false); }

}  // namespace

// An explicit setting wins without a look at the address. For `auto`, an address that does not
// parse or is not https falls back to `generic`, and hosts must match exactly.
std::string resolve_provider(std::string_view setting, std::string_view url) {
  if (setting != "auto") return std::string(setting);
  const auto parsed = parse_outgoing_url(url);
  if (!parsed || parsed->scheme != "https") return "generic";
  const std::string path = parsed->path.value_or("/");
  const std::string& host = parsed->host;
  if (host == "open.feishu.cn" && path.starts_with("/open-apis/bot/v2/hook/")) return "feishu";
  if (host == "oapi.dingtalk.com" && path == "/robot/send") return "dingtalk";
  if ((host == "discord.com" || host == "discordapp.com") && path.starts_with("/api/webhooks/")) return "discord";
  // The size test guarantees a non-empty token between `/bot` (4 characters) and `/sendMessage`
  // (12). For `/bot12:ab/sendMessage` the slice is `12:ab`; a slash inside it would mean a
  // different path.
  if (host == "api.telegram.org" && path.starts_with("/bot") && path.ends_with("/sendMessage") &&
      path.size() > std::string_view("/bot/sendMessage").size()) {
    const std::string token = path.substr(4, path.size() - 4 - std::string_view("/sendMessage").size());
    if (token.find('/') == std::string::npos) return "telegram";
  }
  return "generic";
}

std::string provider_display_name(std::string_view provider) {
  if (provider == "feishu") return "飞书";
  if (provider == "dingtalk") return "钉钉";
  if (provider == "discord") return "Discord";
  if (provider == "telegram") return "Telegram";
  return "Webhook";
}

const std::string& generic_template() {
  static const std::string text = pretty(Json{{"event", "{{event}}"},
                                              {"title", "{{title}}"},
                                              {"body", "{{body}}"},
                                              {"session_name", "{{session_name}}"},
                                              {"url", "{{url}}"}});
  return text;
}

// Unknown provider names get the generic template. In the Discord body, the empty `parse` list
// keeps mentions in the message text from pinging anyone.
const std::string& builtin_template(std::string_view provider) {
  static const std::string feishu = pretty(Json{{"msg_type", "text"}, {"content", Json{{"text", kThreeLines}}}});
  static const std::string dingtalk = pretty(Json{{"msgtype", "text"}, {"text", Json{{"content", kThreeLines}}}});
  static const std::string discord =
      pretty(Json{{"content", kThreeLines}, {"allowed_mentions", Json{{"parse", Json::array()}}}});
  static const std::string telegram = pretty(Json{{"chat_id", ""}, {"text", kThreeLines}});
  if (provider == "feishu") return feishu;
  if (provider == "dingtalk") return dingtalk;
  if (provider == "discord") return discord;
  if (provider == "telegram") return telegram;
  return generic_template();
}

// The comparison is byte for byte, so even a whitespace edit to the generic text makes it a custom
// template that no longer follows the provider.
std::string effective_template(std::string_view stored, std::string_view provider) {
  if (stored == generic_template()) return builtin_template(provider);
  return std::string(stored);
}

// Size, encoding and nesting are checked before parsing, so the parser and the recursive walks
// here and in fill_template meet at most 32 levels.
Json parse_template(std::string_view text) {
  if (text.size() > kMaxTemplateBytes || !is_valid_utf8(text)) throw InvalidInput("Webhook JSON 模板格式不正确");
  if (nesting_depth(text) > kMaxDepth) throw InvalidInput("Webhook JSON 模板层级过深");
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) throw InvalidInput("Webhook JSON 模板格式不正确");
  check_strings(document);
  return document;
}

// Works on the parsed document rather than its text, so quotes or line breaks in a value cannot
// break the JSON; they are escaped when it is serialised.
Json fill_template(const Json& document, const std::map<std::string, std::string>& values) {
  if (document.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : document.items()) out[key] = fill_template(item, values);
    return out;
  }
  if (document.is_array()) {
    Json out = Json::array();
    for (const auto& item : document) out.push_back(fill_template(item, values));
    return out;
  }
  if (document.is_string()) return fill_string(document.get_ref<const std::string&>(), values);
  return document;
}

}  // namespace pelorin::notifications
