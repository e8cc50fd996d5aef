/*
 * Asks an API for its model list and reduces the answer to uniform rows. model_catalog builds the
 * URL and headers, sends the request, turns each kind of failure into a user-facing text and hands
 * a 2xx body to parse_model_catalog, which filters, deduplicates and sorts the rows. The shorter
 * overloads and model_ids all go through the full model_catalog. Header problems are raised as
 * InvalidInput before anything is sent; failures of the request or its answer are raised as
 * DesktopUnavailable.
 */
#include "clients/codex/model_catalog.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "core/failure.hpp"
#include "core/https_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace pelorin::codex {
namespace {

// Thrown with InvalidInput, since the configuration is at fault; the other texts go through fail.
constexpr const char* kBadHeaders = "API 认证请求头格式无效，请检查接入配置";
constexpr const char* kTooLarge = "上游模型列表过大，请手动填写模型 ID";
constexpr const char* kIncompatible = "上游未返回兼容的模型列表，请手动填写模型 ID";
constexpr const char* kNoModels = "上游未返回可用模型，请手动填写模型 ID";
constexpr const char* kRefused = "上游拒绝访问，请检查 API Key 和模型列表权限";
constexpr const char* kRedirect = "上游要求跳转，请填写最终 API 地址后重试";
constexpr const char* kNoList = "上游暂不提供模型列表，请检查 API 地址或手动填写模型 ID";
constexpr const char* kUnreachable = "无法连接上游，请检查 API 地址、网络和证书后重试";

// The effort names accepted from a row's list; others are dropped without an error.
constexpr std::array<const char*, 8> kEfforts = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
// Read in this order, which is therefore the order of the resulting efforts.
constexpr std::array<const char*, 5> kCapabilityEfforts = {"low", "medium", "high", "xhigh", "max"};

[[noreturn]] void fail(const char* text) { throw DesktopUnavailable(text, "catalog"); }

// Lets a flag be written in several JSON types: true, 1 and "yes" count as set, while null, 0, ""
// and an empty array do not. Any non-empty string counts, even "false".
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Accepts 1 to 200 bytes, beginning with an ASCII letter or digit, so "org/model:1" passes while
// "-model" and ids with spaces do not.
bool is_model_id(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) {
    return alnum(c) || c == '_' || c == '.' || c == '/' || c == ':' || c == '@' || c == '+' || c == '-';
  });
}

// The pointer leads into the object itself, so it is valid only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Reads the efforts from the first form the row has: an explicit list under either key, else the
// capabilities object. A list key that is present settles the matter even when its value is null
// or not an array; the result is then empty and capabilities are not consulted.
Json efforts_of(const Json& row) {
  Json efforts = Json::array();
  auto keep = [&](const std::string& name) {
    const bool known = std::find_if(kEfforts.begin(), kEfforts.end(), [&](const char* e) { return name == e; }) !=
                       kEfforts.end();
    // Keeps the upstream order and the first of any duplicates.
    if (known && std::find(efforts.begin(), efforts.end(), Json(name)) == efforts.end()) efforts.push_back(name);
  };
  const Json* listed = member(row, "supportedReasoningEfforts");
  if (listed == nullptr) listed = member(row, "supported_reasoning_levels");
  if (listed != nullptr) {
    if (!listed->is_array()) return efforts;
    for (const auto& element : *listed) {
      if (element.is_string()) {
        keep(element.get<std::string>());
      } else if (element.is_object()) {
        const Json* name = member(element, "reasoningEffort");
        if (name == nullptr) name = member(element, "effort");
        if (name != nullptr && name->is_string()) keep(name->get<std::string>());
      }
    }
    return efforts;
  }
  const Json* capabilities = member(row, "capabilities");
  const Json* effort = capabilities != nullptr && capabilities->is_object() ? member(*capabilities, "effort") : nullptr;
  // Compares with the JSON value true, so 1 or "true" does not count as supported, neither here
  // nor for the single efforts below.
  if (effort == nullptr || !effort->is_object() || effort->value("supported", Json(false)) != true) return efforts;
  for (const char* name : kCapabilityEfforts) {
    const Json* entry = member(*effort, name);
    if (entry != nullptr && entry->is_object() && entry->value("supported", Json(false)) == true) efforts.push_back(name);
  }
  return efforts;
}

// Takes the first of the three keys that holds a string, passing over values of other types, and
// falls back to the id.
Json name_of(const Json& row, const std::string& id) {
  for (const char* key : {"displayName", "display_name", "name"}) {
    const Json* name = member(row, key);
    if (name != nullptr && name->is_string()) return *name;
  }
  return id;
}

// Encodes byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives
// "a+b%2F%C3%A9". The unsigned char keeps the table indexes below within 0 to 15.
std::string form_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A string goes in without JSON quotes; other values use their JSON text, such as true or 12.
std::string query_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The characters HTTP allows in a header name. Spaces, colons, line breaks and non-ASCII bytes are
// refused, as is an empty name.
bool is_token(const std::string& name) {
  static const std::string extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string::npos;
  });
}

// The value as Latin-1 bytes (how header values go on the wire); refused when a character has no
// Latin-1 form, or for CR and LF.
std::string latin1_header_value(const Json& value) {
  if (!value.is_string()) throw InvalidInput(kBadHeaders);
  const std::string& text = value.get_ref<const std::string&>();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A line break in a value would end the header early and start another one.
    if (c == '\r' || c == '\n') throw InvalidInput(kBadHeaders);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Joins the two UTF-8 bytes into one: "é" is C3 A9, and 3 << 6 | 0x29 gives E9. The lead
      // bytes C2 and C3 cover exactly U+0080 to U+00FF; any other lead byte ends in the refusal
      // below.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      throw InvalidInput(kBadHeaders);
    }
  }
  return out;
}

}  // namespace

// Tells "not a model list" from "a list without usable models": the first covers bad JSON and a
// wrong shape, the second a list whose rows were all skipped. A single bad row is passed over
// without failing the rest.
Json parse_model_catalog(const std::string& body) {
  Json payload;
  try {
    payload = Json::parse(body);
  } catch (const Json::exception&) {
    fail(kIncompatible);
  }
  const Json* rows = nullptr;
  const char* id_field = "id";
  if (payload.is_object()) {
    // An object holding both keys is read by its data. Under models the id is taken from slug
    // instead of id.
    if (!payload.contains("data") && payload.contains("models")) {
      rows = &payload["models"];
      id_field = "slug";
    } else {
      rows = member(payload, "data");
    }
  } else if (payload.is_array()) {
    rows = &payload;
  }
  if (rows == nullptr || !rows->is_array()) fail(kIncompatible);

  // The map's key order is what sorts the result by id.
  std::map<std::string, Json> by_id;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    // Hidden and retired rows are skipped before the duplicate check, so they do not claim an id
    // that a later visible row carries.
    if (truthy(row.value("hidden", Json())) || row.value("visibility", Json()) == "hide" ||
        row.value("lifecycle", Json()) == "retired") {
      continue;
    }
    const Json* id = member(row, id_field);
    if (id == nullptr || !id->is_string() || !is_model_id(id->get<std::string>())) continue;
    const std::string model = id->get<std::string>();
    if (by_id.count(model) != 0) continue;  // the first row of an id wins
    Json efforts = efforts_of(row);
    const Json* preferred = member(row, "defaultReasoningEffort");
    if (preferred == nullptr) preferred = member(row, "default_reasoning_level");
    Json default_effort = nullptr;
    // A default is kept only if it is among the efforts that survived filtering, so callers can
    // rely on finding it there; otherwise it stays null.
    if (preferred != nullptr && preferred->is_string() &&
        std::find(efforts.begin(), efforts.end(), *preferred) != efforts.end()) {
      default_effort = *preferred;
    }
    by_id.emplace(model, Json{{"id", model},
                              {"name", name_of(row, model)},
                              {"efforts", std::move(efforts)},
                              {"defaultEffort", std::move(default_effort)}});
  }
  if (by_id.empty()) fail(kNoModels);
  Json result = Json::array();
  for (auto& [id, row] : by_id) result.push_back(std::move(row));
  return result;
}

Json model_catalog(const std::string& base_url, const std::string& key, const Json& headers, const Json& query) {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now, so a base ending in "/v1" or "/v1//" leads to "/v1/models"
  // alike.
  url += "/models";
  if (query.is_object() && !query.empty()) {
    std::string text;
    for (const auto& [name, value] : query.items()) {
      // Names are encoded like values: {"a b": "x&y", "n": 1} becomes "a+b=x%26y&n=1".
      text += (text.empty() ? "" : "&") + form_encode(name) + "=" + form_encode(query_text(value));
    }
    url += "?" + text;
  }

  std::vector<std::pair<std::string, std::string>> sent;
  // Adds a header in place of any earlier one of the same name, compared without regard to case as
  // HTTP does. Name and value are checked before the old entry is removed.
  auto add = [&](const std::string& name, const Json& value) {
    if (!is_token(name)) throw InvalidInput(kBadHeaders);
    const std::string bytes = latin1_header_value(value);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    sent.erase(std::remove_if(sent.begin(), sent.end(),
                              [&](const auto& header) {
                                std::string other = header.first;
                                std::transform(other.begin(), other.end(), other.begin(),
                                               [](unsigned char c) { return std::tolower(c); });
                                return other == lower;
                              }),
               sent.end());
    sent.emplace_back(name, bytes);
  };
  // Configured headers take the place of the key: with at least one of them, no Authorization is
  // made from key. An empty object counts as none, and anything but an object or null is refused.
  if (headers.is_object() && !headers.empty()) {
    for (const auto& [name, value] : headers.items()) add(name, value);
  } else if (!headers.is_null() && !headers.is_object()) {
    throw InvalidInput(kBadHeaders);
  } else if (!key.empty()) {
    add("Authorization", "Bearer " + key);
  }
  // Added last, so these two replace configured headers of the same name, whatever their case.
  add("Accept", "application/json");
  add("User-Agent", "Vantry");

  HttpsResponse answer;
  try {
    answer = https_request(HttpsRequest{.url = url,
                                        .headers = sent,
                                        .connect_timeout = std::chrono::seconds(12),
                                        .timeout = std::chrono::seconds(12),
                                        .max_response_bytes = kModelListLimit});
  } catch (const HttpsError& e) {
    // An oversized list has its own text, which suggests typing the id by hand. For other failures
    // the cause goes to the log and the user sees a general text.
    if (e.kind() == HttpsError::Kind::too_large) fail(kTooLarge);
    log_warning(std::string("Model list unreachable: ") + e.what());
    fail(kUnreachable);
  }
  // Refusals and redirects are picked out first because the user can act on them; other statuses
  // outside 200 to 299 share one text, and only the status is logged, not the body.
  if (answer.status == 401 || answer.status == 403) fail(kRefused);
  if (answer.status >= 300 && answer.status <= 399) fail(kRedirect);
  if (answer.status < 200 || answer.status >= 300) {
    log_warning("Model list answered HTTP " + std::to_string(answer.status));
    fail(kNoList);
  }
  return parse_model_catalog(answer.body);
}

// Null headers and query mean bearer authorization from key, if there is one, and no query string.
Json model_catalog(const std::string& base_url, const std::string& key) {
  return model_catalog(base_url, key, Json(), Json());
}

std::vector<std::string> model_ids(const std::string& base_url, const std::string& key, const Json& headers) {
  std::vector<std::string> ids;
  // The loop keeps the returned array alive while it runs. Each row has a string id, since
  // parse_model_catalog builds them that way.
  for (const auto& row : model_catalog(base_url, key, headers, Json())) ids.push_back(row["id"].get<std::string>());
  return ids;
}

std::vector<std::string> model_ids(const std::string& base_url, const std::string& key) {
  return model_ids(base_url, key, Json());
}

}  // namespace pelorin::codex
