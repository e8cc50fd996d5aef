/*
 * Loads, validates and stores the notification settings, and derives from them what other code
 * needs: a view without secrets, the enabled channels and a fingerprint of each destination. The
 * default webhook keeps its seven fields at the top level of the document, while extra webhooks
 * are records in webhookEndpoints with the same field names; merge_webhook applies one set of
 * rules to both. Secrets are shown as blanks, so a blank coming back means "keep", and removal
 * needs an explicit clear flag. Both save functions hold the process mutex and the file lock from
 * reading to writing, and they validate before the write, so a rejected change leaves the file as
 * it was.
 */
#include "features/notifications/settings.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/python_json.hpp"
#include "core/random.hpp"
#include "core/session_file_lock.hpp"
#include "core/utf8.hpp"
#include "features/notifications/outgoing_url.hpp"
#include "features/notifications/webhook_template.hpp"

namespace pelorin::notifications {
namespace {

constexpr const char* kDefaultWebhookName = "默认 Webhook";
constexpr const char* kSwitchFormat = "通知开关格式不正确";
constexpr const char* kWebhookFormat = "Webhook 配置格式不正确";
constexpr const char* kWebhookUrlFormat = "Webhook 地址格式不正确";
constexpr const char* kWebhookHeadersFormat = "Webhook 请求头格式不正确";
// save_settings demands a boolean for each of these names. A name added here must also get a
// default in default_settings, otherwise the lookup yields null and every save that omits it
// fails.
constexpr const char* kSwitches[] = {"enabled",         "barkEnabled",       "pushplusEnabled",   "webhookEnabled",
                                     "webhookSignEnabled", "includeTitle",   "addressEnabled",    "securityEnabled",
                                     "mobileEnabled",   "mobileAppLinks",    "foregroundEnabled", "webPushEnabled",
                                     "webPushCompletionEnabled", "webPushRequestsEnabled"};
// The fields copied between a request, the top-level settings and an extra webhook's record. A
// field missing from this list is dropped by merge_webhook and webhook_config.
constexpr const char* kWebhookFields[] = {"webhookEnabled",     "webhookUrl",         "webhookHeaders",
                                          "webhookProvider",    "webhookSignEnabled", "webhookSignSecret",
                                          "webhookBodyTemplate"};
// Flags that exist in requests only. They are read while merging and are not copied into the
// stored document.
constexpr const char* kWebhookClears[] = {"clearWebhookUrl", "clearWebhookHeaders", "clearWebhookSignSecret"};
// Names are in lower case because validate_headers lowers the given name before it compares. They
// cover what the HTTP layer or post_json sets itself, such as the length, the host and the content
// type.
constexpr const char* kForbiddenHeaders[] = {"host", "content-length", "content-type", "transfer-encoding",
                                             "connection", "proxy-authorization", "proxy-authenticate", "cookie",
                                             "set-cookie", "upgrade", "te", "trailer", "keep-alive", "expect"};

// Serialises writers inside this process; the file lock does so across processes.
std::mutex& settings_mutex() {
  // Not recursive: a function called while it is held, such as read_settings, must not lock it
  // again.
  static std::mutex mutex;
  return mutex;
}

std::filesystem::path settings_path(const std::filesystem::path& dir) { return dir / kSettingsFile; }

// The generic template doubles as the mark for "no custom template": merge_webhook compares the
// stored text with it to tell whether the webhook follows its provider's built-in one.
Json webhook_defaults() {
  return Json{{"webhookEnabled", false},        {"webhookUrl", ""},
              {"webhookHeaders", Json::object()}, {"webhookProvider", "auto"},
              {"webhookSignEnabled", false},    {"webhookSignSecret", ""},
              {"webhookBodyTemplate", generic_template()}};
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    // C1 controls are U+0080–U+009F: 0xC2 0x80–0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// A string of at most `limit` characters, valid UTF-8, without control characters.
bool printable_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // The limit counts code points: 80 Chinese characters pass a limit of 80 although they take 240
  // bytes. Validity is tested first, so the later checks see well-formed text.
  return is_valid_utf8(text) && code_point_count(text) <= limit && !has_control(text);
}

// No character below code 33 and no DEL.
bool visible_ascii_like(std::string_view text) {
  // Bytes from 128 upwards pass, so this alone does not limit the text to ASCII.
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 33 || u == 127;
  });
}

// Lets callers reject a wrongly typed flag such as "true" with an error, whereas flag() would
// quietly read it as false.
bool bool_or_absent(const Json& object, const char* key) { return !object.contains(key) || object[key].is_boolean(); }

bool flag(const Json& object, const char* key) { return object.contains(key) && object[key] == true; }

std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string strip_trailing_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  // All trailing slashes go, so "host/path//" becomes "host/path" and senders can append their own
  // path with one slash.
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A service base address: http(s), a host, no credentials, query or fragment; plain HTTP only
// for this computer.
std::string base_url(const Json& value, const char* field) {
  const std::string general = "请输入完整的 HTTP/HTTPS 地址，不含账号、查询参数或片段";
  if (!value.is_string()) throw FieldError(field, general);
  const auto url = parse_outgoing_url(value.get<std::string>());
  // Query and fragment are refused because senders append a path to this text, which would
  // otherwise land behind them.
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->has_user || url->has_password ||
      url->query || url->fragment || !visible_ascii_like(value.get<std::string>())) {
    throw FieldError(field, general);
  }
  if (url->scheme == "http" && url->host != "localhost" && url->host != "127.0.0.1" && url->host != "::1") {
    throw FieldError(field, "推送服务请使用 HTTPS；HTTP 仅用于本机测试");
  }
  // Returns the normalised form, which lets save_settings see by plain comparison whether the
  // server really changed.
  return strip_trailing_slash(value.get<std::string>());
}

void validate_webhook_url(const std::string& text) {
  // The limit is in bytes. Unlike base_url, a query is allowed here, because bot addresses such as
  // DingTalk's carry their access token in it.
  if (text.size() > 4096 || !visible_ascii_like(text)) throw FieldError("webhook-url", kWebhookUrlFormat);
  const auto url = parse_outgoing_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->has_user || url->has_password ||
      url->fragment) {
    throw FieldError("webhook-url", kWebhookUrlFormat);
  }
  if (url->port) {
    const bool digits = !url->port->empty() && std::all_of(url->port->begin(), url->port->end(), ::isdigit);
    // The digit and length tests run before std::stoi, so the conversion can neither throw nor
    // overflow. "65536" has five digits and fails the range test; "0" fails as well.
    if (!digits || url->port->size() > 5 || std::stoi(*url->port) == 0 || std::stoi(*url->port) > 65535) {
      throw FieldError("webhook-url", kWebhookUrlFormat);
    }
  }
  if (url->scheme == "http" && !is_loopback_host(url->host)) {
    throw FieldError("webhook-url", "Webhook 请使用 HTTPS；HTTP 仅用于本机测试");
  }
}

void validate_headers(const Json& headers) {
  if (!headers.is_object() || headers.size() > 32) throw FieldError("webhook-headers", kWebhookHeadersFormat);
  for (const auto& [name, value] : headers.items()) {
    // The name must be an HTTP token of 1 to 80 characters. A space or colon in it would break the
    // header line.
    const bool token = !name.empty() && name.size() <= 80 && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
    std::string low = name;
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool forbidden = std::find(std::begin(kForbiddenHeaders), std::end(kForbiddenHeaders), low) !=
                               std::end(kForbiddenHeaders) ||
                           low.starts_with("proxy-") || low.starts_with("sec-");
    // Refusing control characters keeps CR and LF out of the value, so one setting cannot start a
    // second header line. The value limit counts code points.
    if (!token || forbidden || !value.is_string() || code_point_count(value.get<std::string>()) > 2000 ||
        has_control(value.get<std::string>()) || !is_valid_utf8(value.get<std::string>())) {
      throw FieldError("webhook-headers", kWebhookHeadersFormat);
    }
  }
}

// Merges the given webhook fields over the prior record (the seven fields), validating the
// result. Used for the default webhook and for extra ones alike.
Json merge_webhook(const Json& prior_in, const Json& given) {
  // The prior record is reduced to the seven fields with defaults for missing ones. This is why
  // save_settings can pass its whole document and save_webhook_endpoint a record with a name in
  // it.
  Json prior = webhook_defaults();
  for (const char* key : kWebhookFields) {
    if (prior_in.contains(key)) prior[key] = prior_in[key];
  }
  Json out = prior;
  for (const char* key : kWebhookFields) {
    // Raw overlay of the request. The address, secret and headers copied here are provisional and
    // are decided again below, where blanks and clear flags get their meaning.
    if (given.contains(key)) out[key] = given[key];
  }
  if (!out["webhookEnabled"].is_boolean() || !out["webhookSignEnabled"].is_boolean()) {
    throw InvalidInput(kSwitchFormat);
  }
  for (const char* key : kWebhookClears) {
    if (!bool_or_absent(given, key)) throw InvalidInput(kWebhookFormat);
  }
  if (given.contains("webhookUrl") && !given["webhookUrl"].is_string()) {
    throw FieldError("webhook-url", kWebhookUrlFormat);
  }
  if (given.contains("webhookHeaders") && !given["webhookHeaders"].is_object()) {
    throw FieldError("webhook-headers", kWebhookHeadersFormat);
  }
  if (!out["webhookProvider"].is_string() ||
      (out["webhookProvider"] != "auto" &&
       std::find(std::begin(kProviders), std::end(kProviders), out["webhookProvider"].get<std::string>()) ==
           std::end(kProviders))) {
    throw FieldError("webhook-provider", "Webhook 类型格式不正确");
  }
  // Address.
  const std::string prior_url = text_of(prior, "webhookUrl");
  // Three cases: the clear flag wins even over an address sent with it, a non-empty address is
  // validated and replaces the old one, and an empty or absent one keeps what was stored.
  std::string url = prior_url;
  if (flag(given, "clearWebhookUrl")) {
    url.clear();
  } else if (given.contains("webhookUrl") && !given["webhookUrl"].get<std::string>().empty()) {
    url = given["webhookUrl"].get<std::string>();
    validate_webhook_url(url);
  }
  out["webhookUrl"] = url;
  const bool url_changed = url != prior_url;
  const bool provider_changed = out["webhookProvider"] != prior["webhookProvider"];
  // Resolved with the new address, since "auto" depends on it. The signing and template rules
  // below must use this result and not the prior provider.
  const std::string provider = resolve_provider(out["webhookProvider"].get<std::string>(), url);
  // Template: a user who saves back the provider template shown to them keeps following the provider.
  const std::string prior_template = text_of(prior, "webhookBodyTemplate");
  // Suppose the stored template is generic and the provider was Feishu, so the user was shown
  // Feishu's built-in text. If that text comes back together with a switch to DingTalk, the
  // generic mark is stored and DingTalk's template takes effect instead of a frozen Feishu copy.
  if (given.contains("webhookBodyTemplate") && prior_template == generic_template() && given["webhookBodyTemplate"].is_string()) {
    const std::string prior_provider = resolve_provider(text_of(prior, "webhookProvider"), prior_url);
    if (given["webhookBodyTemplate"].get<std::string>() == builtin_template(prior_provider)) {
      out["webhookBodyTemplate"] = generic_template();
    }
  }
  // Signing secret.
  const Json& given_secret = given.contains("webhookSignSecret") ? given["webhookSignSecret"] : Json("");
  if (!given_secret.is_string() || code_point_count(given_secret.get<std::string>()) > 2000 ||
      !visible_ascii_like(given_secret.get<std::string>())) {
    if (!(given_secret.is_string() && given_secret.get<std::string>().empty())) {
      throw FieldError("webhook-sign-secret", "Webhook 签名密钥格式不正确");
    }
  }
  // A newly typed secret wins over everything, including the clear flag. Without one, a changed
  // address or provider setting wipes the old secret, so that a key meant for one bot is not used
  // with another.
  if (!given_secret.get<std::string>().empty()) {
    out["webhookSignSecret"] = given_secret;
  } else if (flag(given, "clearWebhookSignSecret") || url_changed || provider_changed) {
    out["webhookSignSecret"] = "";
  } else {
    out["webhookSignSecret"] = text_of(prior, "webhookSignSecret");
  }
  // Runs after the secret is settled. Changing the address with signing on and no new secret
  // therefore fails here instead of storing a webhook that cannot sign.
  if (out["webhookSignEnabled"] == true) {
    if (provider != "feishu" && provider != "dingtalk") {
      throw FieldError("webhook-sign-enabled", "签名仅支持飞书和钉钉 Webhook");
    }
    if (text_of(out, "webhookSignSecret").empty()) {
      throw FieldError("webhook-sign-secret", "开启签名前请填写密钥；更换地址或类型后需重新填写");
    }
  }
  // Headers.
  if (flag(given, "clearWebhookHeaders")) {
    out["webhookHeaders"] = Json::object();
  } else if (given.contains("webhookHeaders") && !given["webhookHeaders"].empty()) {
    // Headers are replaced as a whole, not merged name by name. An empty object means "unchanged",
    // because that is what webhook_view shows in place of the stored ones.
    out["webhookHeaders"] = given["webhookHeaders"];
  } else {
    // Headers may hold credentials for the old address, so a new address drops them. A changed
    // provider alone does not.
    out["webhookHeaders"] = url_changed ? Json::object() : prior["webhookHeaders"];
  }
  // Checks the final set, so headers kept from the stored file are held to the same rules as new
  // ones.
  validate_headers(out["webhookHeaders"]);
  // Template.
  if (!out["webhookBodyTemplate"].is_string()) throw FieldError("webhook-body-template", "Webhook JSON 模板格式不正确");
  // The template that would be sent is the one tested, which may be the provider's built-in text.
  // Parsing it now reports a broken template at saving instead of at the first delivery.
  const std::string effective = effective_template(out["webhookBodyTemplate"].get<std::string>(), provider);
  const Json document = at_field("webhook-body-template", [&] { return parse_template(effective); });
  // publish_webhook adds these two members itself and refuses a document that already has them, so
  // the conflict is reported here first.
  if (out["webhookSignEnabled"] == true && provider == "feishu" &&
      (!document.is_object() || document.contains("timestamp") || document.contains("sign"))) {
    throw FieldError("webhook-body-template", "签名消息不能自行设置 timestamp 或 sign");
  }
  // Clearing the address of an enabled webhook is refused unless the same request also switches it
  // off.
  if (out["webhookEnabled"] == true && url.empty()) throw FieldError("webhook-url", "开启 Webhook 前请填写地址");
  return out;
}

// Precedence for a stored secret: a new non-empty value, then clearing, then the prior value. With
// a changed server and a new token in one request, the new token is kept.
std::string secret_rule(const Json& changes, const char* key, const std::string& prior, bool clear) {
  if (changes.contains(key) && changes[key].is_string() && !changes[key].get<std::string>().empty()) {
    return changes[key].get<std::string>();
  }
  return clear ? std::string() : prior;
}

Json webhook_view(const Json& config) {
  // The address counts as a secret, since bot tokens are part of it. It is used here to work out
  // the provider and the origin, and the full text is not returned.
  const std::string url = text_of(config, "webhookUrl");
  const auto parsed = parse_outgoing_url(url);
  const std::string provider = resolve_provider(text_of(config, "webhookProvider"), url);
  Json templates = Json::object();
  for (const char* p : kProviders) templates[p] = builtin_template(p);
  return Json{{"webhookEnabled", config.value("webhookEnabled", false)},
              {"webhookUrl", ""},
              {"hasWebhookUrl", !url.empty()},
              {"webhookUrlDisplay", parsed ? url_origin_display(*parsed) : ""},
              {"webhookHeaders", Json::object()},
              {"hasWebhookHeaders", config.contains("webhookHeaders") && !config["webhookHeaders"].empty()},
              {"webhookProvider", config.value("webhookProvider", "auto")},
              {"webhookResolvedProvider", provider},
              {"webhookSignEnabled", config.value("webhookSignEnabled", false)},
              {"webhookSignSecret", ""},
              {"hasWebhookSignSecret", !text_of(config, "webhookSignSecret").empty()},
              {"webhookTemplates", templates},
              {"webhookBodyTemplate", effective_template(text_of(config, "webhookBodyTemplate"), provider)}};
}

std::string target(const std::string& channel, const Json& values) {
  // The hash identifies a destination without exposing its keys. Delivery records are stored under
  // this string, so a change to the serialisation or to the order of the values would make earlier
  // deliveries look undone.
  return channel + ":" + sha256_hex(python_json_dumps(values, {.sort_keys = false}));
}

// Covers address, headers, provider and signing, but neither the template nor the webhook's own
// switch. Editing the message text therefore keeps the destination, while a new signing secret
// makes another one.
std::string webhook_target(const Json& config) {
  const std::string url = text_of(config, "webhookUrl");
  Json pairs = Json::array();
  std::vector<std::pair<std::string, std::string>> sorted;
  if (config.contains("webhookHeaders") && config["webhookHeaders"].is_object()) {
    for (const auto& [k, v] : config["webhookHeaders"].items()) sorted.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  // Sorting makes the hash independent of the order in which the headers are stored.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [k, v] : sorted) pairs.push_back(Json::array({k, v}));
  const std::string setting = config.value("webhookProvider", "auto");
  return target("webhook", Json::array({url, pairs, setting, resolve_provider(setting, url),
                                        config.value("webhookSignEnabled", false), text_of(config, "webhookSignSecret")}));
}

// The pointer refers into the given settings and is valid only as long as that document lives and
// its webhook list is not changed. A null result means there is no such id.
const Json* find_endpoint(const Json& settings, const std::string& id) {
  if (!settings.contains("webhookEndpoints") || !settings["webhookEndpoints"].is_array()) return nullptr;
  for (const auto& row : settings["webhookEndpoints"]) {
    if (row.is_object() && row.value("webhookId", "") == id) return &row;
  }
  return nullptr;
}

bool legacy_visible(const Json& settings) {
  // An unused default webhook, with no address and switched off, is left out of the list and of
  // the selection after a delete.
  return !text_of(settings, "webhookUrl").empty() || settings.value("webhookEnabled", false) == true;
}

}  // namespace

Json default_settings() {
  // These keys are also the list of what save_settings accepts: a key without a default here is
  // dropped from its changes.
  Json out{{"enabled", false},
           {"server", kDefaultNtfyServer},
           {"topic", ""},
           {"token", ""},
           {"barkEnabled", false},
           {"barkServer", kDefaultBarkServer},
           {"barkKey", ""},
           {"pushplusEnabled", false},
           {"pushplusToken", ""}};
  out.update(webhook_defaults());
  out.update(Json{{"clickBase", ""},
                  {"includeTitle", false},
                  {"addressEnabled", true},
                  {"addressName", ""},
                  {"securityEnabled", true},
                  {"mobileEnabled", false},
                  {"mobileAppLinks", false},
                  {"foregroundEnabled", false},
                  {"webPushEnabled", false},
                  {"webPushCompletionEnabled", false},
                  {"webPushRequestsEnabled", false},
                  {"webhookName", kDefaultWebhookName},
                  {"webhookEndpoints", Json::array()}});
  return out;
}

Json read_settings(const std::filesystem::path& data_dir) {
  Json out = default_settings();
  const Json stored = read_json(settings_path(data_dir), Json::object());
  if (stored.is_object()) {
    // Stored values win over defaults without being checked, and unknown keys are kept, so they
    // survive the next save. Readers must cope with wrong types, as text_of does.
    for (const auto& [key, value] : stored.items()) out[key] = value;
  }
  return out;
}

Json save_settings(const std::filesystem::path& data_dir, const Json& changes) {
  if (!changes.is_object()) throw InvalidInput("通知配置格式不正确");
  // Mutex first, then file lock, the same order as in save_webhook_endpoint. Both span reading and
  // writing, so two savers cannot overwrite each other's changes.
  std::lock_guard guard(settings_mutex());
  SessionFileLock file_lock(settings_path(data_dir));
  const Json prior = read_settings(data_dir);
  const Json defaults = default_settings();
  Json out = prior;
  for (const auto& [key, value] : changes.items()) {
    // Unknown keys are ignored. The list of extra webhooks and the default webhook's name can be
    // changed only through save_webhook_endpoint.
    if (defaults.contains(key) && key != "webhookEndpoints" && key != "webhookName") out[key] = value;
  }
  // Must run before the tokens are handled: the comparison with the prior server below relies on
  // the normalised text, so an added trailing slash does not cost the user the token.
  out["server"] = base_url(out["server"], "ntfy-server");
  out["barkServer"] = base_url(out["barkServer"], "bark-server");
  for (const char* key : kSwitches) {
    if (!out[key].is_boolean()) throw InvalidInput(kSwitchFormat);
  }
  if (!printable_text(out["addressName"], 80)) throw FieldError("address-name", "网关名称应为不超过 80 字的单行文本");
  // ntfy topic and token.
  const Json& topic = out["topic"];
  // A topic that is not a string becomes "?", which the character test then refuses. An empty
  // topic passes here and is refused further down only if ntfy is switched on.
  const std::string topic_text = topic.is_string() ? topic.get<std::string>() : std::string("?");
  const bool topic_ok = topic_text.size() <= 64 && std::all_of(topic_text.begin(), topic_text.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                        });
  if (!topic_ok) throw FieldError("ntfy-topic", "ntfy 主题只允许 1–64 位字母、数字、下划线和短横线");
  if (!out["clickBase"].is_string()) throw FieldError("click-base", "通知跳转地址格式不正确");
  if (!out["clickBase"].get<std::string>().empty()) {
    const auto url = parse_outgoing_url(out["clickBase"].get<std::string>());
    // Unlike base_url, plain HTTP is accepted for any host, because this address is a link to open
    // and not a server that receives secrets from here.
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->has_user || url->has_password ||
        url->query || url->fragment || !visible_ascii_like(out["clickBase"].get<std::string>())) {
      throw FieldError("click-base", "通知跳转地址格式不正确");
    }
    out["clickBase"] = strip_trailing_slash(out["clickBase"].get<std::string>());
  }
  for (const char* key : {"clearToken", "clearBarkKey"}) {
    if (!bool_or_absent(changes, key)) throw InvalidInput("通知配置格式不正确");
  }
  const Json& token = changes.contains("token") ? changes["token"] : Json("");
  // Line breaks are refused because publish() places the token in the Authorization header.
  if (!token.is_string() || code_point_count(token.get<std::string>()) > 2000 ||
      token.get<std::string>().find_first_of("\r\n") != std::string::npos) {
    throw FieldError("ntfy-token", "ntfy Token 格式不正确");
  }
  // A token belongs to its server: when the server changes and no new token comes with it, the old
  // one is dropped, so it is not sent to the new host.
  out["token"] = secret_rule(changes, "token", text_of(prior, "token"),
                             flag(changes, "clearToken") || out["server"] != prior["server"]);
  if (out["enabled"] == true && out["topic"].get<std::string>().empty()) {
    throw FieldError("ntfy-topic", "开启通知前请填写 ntfy 主题");
  }
  // Bark.
  const Json& key = changes.contains("barkKey") ? changes["barkKey"] : Json("");
  // Refusing '/', '?' and '#' catches a whole push address pasted in place of the key.
  if (!printable_text(key, 2000) || key.get<std::string>().find_first_of(" \t/?#") != std::string::npos ||
      !visible_ascii_like(key.get<std::string>())) {
    throw FieldError("bark-key", "Bark Device Key 格式不正确，请仅填写密钥，不要粘贴完整推送地址");
  }
  out["barkKey"] = secret_rule(changes, "barkKey", text_of(prior, "barkKey"),
                               flag(changes, "clearBarkKey") || out["barkServer"] != prior["barkServer"]);
  if (out["barkEnabled"] == true && out["barkKey"].get<std::string>().empty()) {
    throw FieldError("bark-key", "开启 Bark 前请填写 Device Key；更换服务地址后需重新填写");
  }
  // PushPlus.
  if (!bool_or_absent(changes, "clearPushplusToken")) throw InvalidInput("PushPlus 配置格式不正确");
  const Json& push = changes.contains("pushplusToken") ? changes["pushplusToken"] : Json("");
  if (!printable_text(push, 2000) || !visible_ascii_like(push.get<std::string>())) {
    throw FieldError("pushplus-token", "PushPlus Token 格式不正确");
  }
  // This channel has no configurable server, so the clear flag is the only thing that removes the
  // token.
  out["pushplusToken"] = secret_rule(changes, "pushplusToken", text_of(prior, "pushplusToken"),
                                     flag(changes, "clearPushplusToken"));
  if (out["pushplusEnabled"] == true && out["pushplusToken"].get<std::string>().empty()) {
    throw FieldError("pushplus-token", "开启 PushPlus 前请填写 Token");
  }
  // The default webhook.
  Json given_webhook = Json::object();
  // Collects what the request itself contained, so that merge_webhook can tell an absent field
  // from a given one.
  for (const char* k : kWebhookFields) {
    if (changes.contains(k)) given_webhook[k] = changes[k];
  }
  for (const char* k : kWebhookClears) {
    if (changes.contains(k)) given_webhook[k] = changes[k];
  }
  // Must come after the general copy loop: it replaces the raw webhook values placed there, such
  // as a blank address, with the merged ones.
  out.update(merge_webhook(prior, given_webhook));
  write_json(settings_path(data_dir), out);
  return out;
}

std::pair<Json, std::string> save_webhook_endpoint(const std::filesystem::path& data_dir, const Json& request) {
  // Built once. A request with any other key is refused as a whole, whereas save_settings skips
  // unknown keys.
  static const std::vector<std::string> allowed = [] {
    std::vector<std::string> keys{"action", "webhookId", "webhookName"};
    for (const char* k : kWebhookFields) keys.emplace_back(k);
    for (const char* k : kWebhookClears) keys.emplace_back(k);
    return keys;
  }();
  if (!request.is_object() || !request.contains("action") ||
      (request["action"] != "upsert" && request["action"] != "delete")) {
    throw InvalidInput(kWebhookFormat);
  }
  for (const auto& [k, v] : request.items()) {
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) throw InvalidInput(kWebhookFormat);
  }
  std::lock_guard guard(settings_mutex());
  SessionFileLock file_lock(settings_path(data_dir));
  Json doc = read_settings(data_dir);
  if (!doc["webhookEndpoints"].is_array()) doc["webhookEndpoints"] = Json::array();
  // A reference into doc. It stays valid when the default webhook is updated below, because
  // read_settings has already put those keys in place and update() merely overwrites their values.
  Json& rows = doc["webhookEndpoints"];
  std::string selected;
  if (request["action"] == "delete") {
    if (request.size() != 2 || !request.contains("webhookId")) throw InvalidInput("Webhook 删除请求格式不正确");
    // Called for its checks alone: it throws for an id that is not a string or not known, so the
    // conversion on the next line cannot fail.
    webhook_config(doc, request["webhookId"]);  // must exist
    const std::string id = request["webhookId"].get<std::string>();
    if (id == kLegacyWebhookId) {
      // The default webhook has no record to remove, so deleting it resets its fields and its
      // name.
      doc.update(webhook_defaults());
      doc["webhookName"] = kDefaultWebhookName;
    } else {
      Json kept = Json::array();
      for (const auto& row : rows) {
        if (row.value("webhookId", "") != id) kept.push_back(row);
      }
      rows = kept;
    }
    // The selection after a delete is the default webhook if it is still in use, else the first
    // remaining extra one, else an empty string.
    if (legacy_visible(doc)) selected = kLegacyWebhookId;
    else if (!rows.empty()) selected = rows[0].value("webhookId", "");
  } else {
    Json prior;
    std::string id;
    if (!request.contains("webhookId")) {
      // The limit applies to creation only and does not count the default webhook, so existing
      // ones can be edited when the list is full.
      if (rows.size() >= kMaxExtraWebhooks) throw InvalidInput("最多配置 20 个额外 Webhook");
      id = random_id();
      prior = webhook_defaults();
      prior["webhookName"] = "";
    } else {
      prior = webhook_config(doc, request["webhookId"]);
      id = request["webhookId"].get<std::string>();
      // The pointer cannot be null here, because webhook_config above has already thrown for an
      // unknown id.
      prior["webhookName"] = id == kLegacyWebhookId ? doc.value("webhookName", kDefaultWebhookName)
                                                    : find_endpoint(doc, id)->value("webhookName", "");
    }
    // An edit without a name keeps the old one. A new webhook starts with an empty name, so
    // leaving it out fails the check below.
    const Json name = request.contains("webhookName") ? request["webhookName"] : prior["webhookName"];
    if (!printable_text(name, 80) || trim(name.get<std::string>()).empty()) {
      throw FieldError("webhook-name", "Webhook 名称应为不超过 80 字的单行文本");
    }
    // The whole request can be passed because merge_webhook copies the seven webhook fields and
    // ignores the action, id and name.
    Json merged = merge_webhook(prior, request);
    const std::string trimmed = trim(name.get<std::string>());
    if (id == kLegacyWebhookId) {
      doc.update(merged);
      doc["webhookName"] = trimmed;
    } else {
      Json record = Json{{"webhookId", id}, {"webhookName", trimmed}};
      record.update(merged);
      bool replaced = false;
      // Replacing the record in place keeps the webhook's position in the list; a new one goes to
      // the end.
      for (auto& row : rows) {
        if (row.value("webhookId", "") == id) {
          row = record;
          replaced = true;
        }
      }
      if (!replaced) rows.push_back(record);
    }
    selected = id;
  }
  write_json(settings_path(data_dir), doc);
  return {doc, selected};
}

// Returns all seven fields, with defaults for those missing. The id is taken as Json so that a raw
// request value can be passed and is type-checked here.
Json webhook_config(const Json& settings, const Json& id) {
  if (!id.is_string()) throw FieldError("webhook-id", "Webhook 标识无效");
  const std::string text = id.get<std::string>();
  Json out = webhook_defaults();
  if (text == kLegacyWebhookId) {
    for (const char* k : kWebhookFields) {
      if (settings.contains(k)) out[k] = settings[k];
    }
    return out;
  }
  const Json* row = find_endpoint(settings, text);
  if (row == nullptr) throw FieldError("webhook-id", "Webhook 不存在，请刷新列表");
  for (const char* k : kWebhookFields) {
    if (row->contains(k)) out[k] = (*row)[k];
  }
  return out;
}

Json webhook_channel_config(const Json& settings, const std::string& channel) {
  if (channel == "webhook") return webhook_config(settings, kLegacyWebhookId);
  // The prefix "webhook:" has 8 characters, so "webhook:ab12" gives the id "ab12".
  if (channel.starts_with("webhook:")) return webhook_config(settings, channel.substr(8));
  throw FieldError("webhook-id", "Webhook 标识无效");
}

Json visible_webhook(const Json& settings) {
  // The default webhook's view fills the top level, and the same view is repeated as the first
  // list row if that webhook is in use. The row must be built before the list is added to it, or
  // the list would contain itself in part.
  Json out = webhook_view(webhook_config(settings, kLegacyWebhookId));
  if (settings.contains("webhookEndpoints") && settings["webhookEndpoints"].is_array()) {
    Json list = Json::array();
    if (legacy_visible(settings)) {
      Json row{{"webhookId", kLegacyWebhookId}, {"webhookName", settings.value("webhookName", kDefaultWebhookName)}};
      row.update(out);
      list.push_back(row);
    }
    for (const auto& record : settings["webhookEndpoints"]) {
      if (!record.is_object()) continue;
      Json row{{"webhookId", record.value("webhookId", "")}, {"webhookName", record.value("webhookName", "")}};
      row.update(webhook_view(record));
      list.push_back(row);
    }
    out["webhookEndpoints"] = list;
  }
  return out;
}

std::string destination(const Json& settings, const std::string& channel) {
  if (channel == "ntfy") {
    // The access token is left out, so replacing it keeps the ntfy destination, whereas a new
    // server or topic makes another one.
    return target("ntfy", Json::array({strip_trailing_slash(text_of(settings, "server")), text_of(settings, "topic")}));
  }
  if (channel == "bark") {
    return target("bark", Json::array({strip_trailing_slash(text_of(settings, "barkServer")), text_of(settings, "barkKey")}));
  }
  if (channel == "pushplus") return target("pushplus", Json::array({text_of(settings, "pushplusToken")}));
  if (channel == "webhook") return webhook_target(settings);
  if (channel.starts_with("webhook:")) {
    const std::string id = channel.substr(8);
    const Json* row = find_endpoint(settings, id);
    if (row == nullptr) return "";
    // The id is hashed in, so two extra webhooks with identical settings still count as separate
    // destinations. A deleted one yields an empty string, which matches no stored target.
    return channel + ":" + sha256_hex(id + ":" + webhook_target(*row));
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> channels(const Json& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  // A channel must be switched on and have its essential value. The save functions enforce this
  // too, but a file read back is not validated, so it is tested again.
  auto on = [&](const char* key) { return settings.value(key, false) == true; };
  if (on("enabled") && !text_of(settings, "topic").empty()) out.emplace_back("ntfy", destination(settings, "ntfy"));
  if (on("barkEnabled") && !text_of(settings, "barkKey").empty()) out.emplace_back("bark", destination(settings, "bark"));
  if (on("pushplusEnabled") && !text_of(settings, "pushplusToken").empty()) {
    out.emplace_back("pushplus", destination(settings, "pushplus"));
  }
  if (on("webhookEnabled") && !text_of(settings, "webhookUrl").empty()) out.emplace_back("webhook", destination(settings, "webhook"));
  if (settings.contains("webhookEndpoints") && settings["webhookEndpoints"].is_array()) {
    for (const auto& row : settings["webhookEndpoints"]) {
      if (!row.is_object() || row.value("webhookEnabled", false) != true || text_of(row, "webhookUrl").empty()) continue;
      const std::string name = "webhook:" + row.value("webhookId", "");
      out.emplace_back(name, destination(settings, name));
    }
  }
  return out;
}

std::vector<std::string> secrets(const Json& settings) {
  std::vector<std::string> out;
  auto add = [&](const Json& object) {
    // One list serves both the top level and the webhook records: keys that a record does not have
    // read as empty and are skipped. The webhook address is included whole because it can contain
    // a token.
    for (const char* key : {"token", "barkKey", "pushplusToken", "webhookUrl", "webhookSignSecret"}) {
      if (!text_of(object, key).empty()) out.push_back(text_of(object, key));
    }
    if (object.contains("webhookHeaders") && object["webhookHeaders"].is_object()) {
      for (const auto& [k, v] : object["webhookHeaders"].items()) {
        // Every non-empty header value counts as secret, since nothing marks which header carries
        // a credential.
        if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
      }
    }
  };
  add(settings);
  if (settings.contains("webhookEndpoints") && settings["webhookEndpoints"].is_array()) {
    for (const auto& row : settings["webhookEndpoints"]) add(row);
  }
  return out;
}

}  // namespace pelorin::notifications
