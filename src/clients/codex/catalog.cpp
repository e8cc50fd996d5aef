/*
 * Answers requests for the model list and the skill list, from stored copies where possible and
 * from a runtime session otherwise. A model read takes the effective config, picks the runtime's
 * own list or the provider's API as source, and reduces the rows to one public shape. Answers are
 * stored under an identity that is computed again after the fetch, so a result is not filed under
 * settings that changed meanwhile. Background threads renew ageing entries; they share
 * refreshing_, stopping_ and threads_ under refresh_mutex_. Where models_mutex_ and refresh_mutex_
 * are both held, models_mutex_ is taken first.
 */
#include "clients/codex/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include "clients/codex/catalog_config.hpp"
#include "clients/codex/catalog_runtime.hpp"
#include "clients/codex/catalog_skills.hpp"
#include "clients/codex/model_catalog.hpp"
#include "clients/codex/thread_settings.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"

namespace pelorin::codex {
namespace fs = std::filesystem;
namespace {

// Bounds the paging loop when a server keeps returning a cursor: 10 pages of 100 rows means at
// most 1000 rows are asked for.
constexpr int kModelPages = 10;
// Applies to each page request, not to the whole lookup, so ten slow pages could take about 20
// seconds.
constexpr std::chrono::seconds kEffortLookup{2};

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Gives a string or null and nothing else, so a number or object under the key is treated as if it
// were absent.
Json text_or_null(const Json& object, const char* key) {
  const Json* value = field(object, key);
  return value != nullptr && value->is_string() ? *value : Json(nullptr);
}

struct Url {
  std::string scheme, host, rest;
  bool userinfo = false, query = false;
};

std::optional<Url> parse_url(const std::string& text) {
  static const std::regex pattern(R"(^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)([^?#]*)(\?[^#]*)?(#.*)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  Url url;
  url.scheme = lower(m[1]);
  std::string authority = m[2];
  url.userinfo = authority.find('@') != std::string::npos;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 host keeps its brackets: "[::1]:8080" gives "[::1]". Without a closing bracket, find
    // returns npos, npos + 1 wraps to 0 and the host is empty, which discover_models refuses.
    url.host = authority.substr(0, authority.find(']') + 1);
  } else {
    url.host = authority.substr(0, authority.find(':'));
  }
  url.host = lower(url.host);
  url.rest = m[3];
  url.query = m[4].matched || m[5].matched;
  return url;
}

// Expects the host as parse_url leaves it, in lower case and with brackets: "[::1]" matches, a
// bare "::1" does not.
bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  static const std::regex v4(R"(^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
  return std::regex_match(host, v4);
}

// Collects the pages in server order and ends when nextCursor is missing or not a string. A
// failing page throws away the rows read so far, because the exception leaves the function.
Json list_runtime_models(CatalogSession& session, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
  Json rows = Json::array();
  Json cursor = nullptr;
  for (int page = 0; page < kModelPages; ++page) {
    Json params = {{"limit", 100}, {"includeHidden", false}};
    if (!cursor.is_null()) params["cursor"] = cursor;
    const Json answer = session.request("model/list", params, timeout);
    for (const auto& row : array_field(answer, "data")) rows.push_back(row);
    cursor = text_or_null(answer, "nextCursor");
    if (cursor.is_null()) break;
  }
  return rows;
}

// Refused API discovery: the answer carries the text and no models.
struct Refused {
  // The struct has no base class, so a handler for std::exception does not catch it; read_models
  // catches it by type and puts the text into modelError.
  std::string text;
};

std::string environment_value(const ModelReadContext& context, const std::string& name) {
  const auto found = context.environment.find(name);
  return found == context.environment.end() ? std::string() : found->second;
}

// Lists models from the provider's own API. Address, headers and key are settled first, and a
// setting that cannot be honoured throws Refused before a request goes out. The session serves
// only to fill in missing reasoning efforts.
Json discover_models(CatalogSession& session, const Json& effective, const std::string& provider,
                     const ModelReadContext& context) {
  const Json& definition = object_field(object_field(effective, "model_providers"), provider);
  for (const char* key : {"auth", "gateway_oauth", "aws"}) {
    if (present(definition, key) != nullptr) throw Refused{catalog_text::kExtraAuth};
  }
  std::string base = text_of(definition, "base_url");
  // Only "openai" may go without its own base_url. The fallbacks run from the config's
  // openai_base_url through the environment variable to the default passed in by the caller.
  if (base.empty() && provider == "openai") {
    base = text_of(effective, "openai_base_url");
    if (base.empty()) base = environment_value(context, "OPENAI_BASE_URL");
    if (base.empty()) base = context.default_api_base;
  }
  const auto url = parse_url(base);
  if (base.empty() || !url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() ||
      url->userinfo || url->query) {
    throw Refused{catalog_text::kNoBaseUrl};
  }
  // A key or an authentication header is never sent in the clear beyond this machine.
  if (!credentials_allowed(base)) throw Refused{catalog_text::kPlainHttp};

  Json headers = Json::object();
  for (const auto& [name, value] : object_field(definition, "http_headers").items()) {
    // Names are lowered so that one header cannot appear twice in different case. An entry from
    // env_http_headers below therefore replaces one of the same name here.
    if (value.is_string()) headers[lower(name)] = value;
  }
  for (const auto& [name, variable] : object_field(definition, "env_http_headers").items()) {
    const std::string value = variable.is_string() ? environment_value(context, variable.get<std::string>()) : "";
    // An unset variable stops discovery instead of sending the request without a header that the
    // config asks for.
    if (value.empty()) throw Refused{catalog_text::kNoHeader};
    headers[lower(name)] = value;
  }
  // The first source that is configured decides: env_key, then the bearer token, then the OpenAI
  // key from auth.json or the environment. A named env_key whose variable is empty is refused and
  // does not fall through to the next source. An "openai" provider with headers of its own may go
  // without a key, since those may carry the login.
  std::string key;
  if (const auto env_key = text_field(definition, "env_key"); env_key && !env_key->empty()) {
    key = environment_value(context, *env_key);
    if (key.empty()) throw Refused{catalog_text::kNoKey};
  } else if (const auto bearer = text_field(definition, "experimental_bearer_token"); bearer && !bearer->empty()) {
    key = *bearer;
  } else if (is_true(definition, "requires_openai_auth") || (provider == "openai" && headers.empty())) {
    key = text_of(context.auth_json, "OPENAI_API_KEY");
    if (key.empty()) key = environment_value(context, "OPENAI_API_KEY");
    if (key.empty()) throw Refused{catalog_text::kNoKey};
  }
  // With custom headers present the key is also written as a header, replacing a configured
  // "authorization". Without any, discover gets the key alone and null for the headers.
  if (!key.empty() && !headers.empty()) headers["authorization"] = "Bearer " + key;

  const Json query = object_field(definition, "query_params");
  const auto discover = context.discover ? context.discover
                                         : [](const std::string& b, const std::string& k, const Json& h, const Json& q) {
                                             return model_catalog(b, k, h, q);
                                           };
  Json listed;
  try {
    listed = discover(base, key, headers.empty() ? Json() : headers, query.empty() ? Json() : query);
  } catch (const Failure& error) {
    throw Refused{error.message()};
  }

  // The API rows are rebuilt with the field names of model/list, so that public_model_row can
  // treat both sources alike.
  Json runtime_rows = Json::array();
  Json rows = Json::array();
  bool missing_efforts = false;
  for (const auto& row : listed) {
    Json efforts = Json::array();
    for (const auto& effort : array_field(row, "efforts")) efforts.push_back({{"reasoningEffort", effort}});
    missing_efforts = missing_efforts || efforts.empty();
    rows.push_back({{"model", row.value("id", "")},
                    {"displayName", row.value("name", Json(nullptr))},
                    {"supportedReasoningEfforts", efforts},
                    {"defaultReasoningEffort", row.value("defaultEffort", Json(nullptr))}});
  }
  if (missing_efforts) {
    try {
      // The effort lookup is optional. If the runtime fails or exceeds the short timeout, the
      // listed models are still returned, with their effort lists left empty.
      runtime_rows = list_runtime_models(session, kEffortLookup);
    } catch (const std::exception&) {
      runtime_rows = Json::array();
    }
    for (auto& row : rows) {
      // Efforts reported by the API are kept. Only empty lists are filled, from the first runtime
      // row whose model id is exactly equal; with no such row the list stays empty.
      if (!row["supportedReasoningEfforts"].empty()) continue;
      for (const auto& listed_row : runtime_rows) {
        if (text_of(listed_row, "model") != row["model"].get<std::string>()) continue;
        row["supportedReasoningEfforts"] = array_field(listed_row, "supportedReasoningEfforts");
        row["defaultReasoningEffort"] = text_or_null(listed_row, "defaultReasoningEffort");
        break;
      }
    }
  }
  return rows;
}

// Reports fast mode as not allowed but still passes on the configured service tier.
Json fast_off(const std::string& provider, const Json& effective) {
  return {{"allowed", false}, {"provider", provider}, {"defaultServiceTier", text_or_null(effective, "service_tier")}};
}

// Works on its own copy of the answer. The stores receive the answer before this step, so "kind"
// and "cache" describe one reply and are not saved.
Json with_cache(Json answer, const char* state, double updated_at, const std::string& identity) {
  answer["kind"] = "models";
  answer["cache"] = {{"state", state}, {"updatedAt", updated_at}, {"identity", identity}};
  return answer;
}

// Keeps first-seen order: "a", "", "a", "b" becomes "a", "b". Empty and repeated ids are skipped
// before the size check, so they do not use up the kMaxSelectedSkills limit.
std::vector<std::string> first_distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    if (out.size() == kMaxSelectedSkills) break;
    out.push_back(id);
  }
  return out;
}

// A skill bucket built from an older gateway's `skill-cache.json`.
SkillBucket legacy_bucket(const Json& cache, const std::string& bucket_id) {
  SkillBucket bucket;
  bucket.bucket_id = bucket_id;
  for (const auto& row : cache) {
    if (!row.is_object()) continue;
    SkillRecord record;
    record.path = text_of(row, "path");
    record.name = text_of(row, "name");
    if (record.path.empty() || record.name.empty()) continue;
    // Older rows may lack an id. The hash of the path gives the same id on each read, so a
    // selection made earlier still matches.
    record.skill_id = text_or(row, "id", sha256_hex(record.path));
    record.display_name = text_or(row, "displayName", record.name);
    record.description = text_of(row, "description");
    record.scope = text_of(row, "scope");
    record.search_text = lower(record.name + "\n" + record.display_name + "\n" + record.description);
    bucket.skills.push_back(std::move(record));
  }
  return bucket;
}

}  // namespace

bool valid_model_id(const std::string& id) {
  // One leading letter or digit plus up to 199 further characters, so 200 at most; an empty id
  // fails.
  static const std::regex pattern(R"(^[A-Za-z0-9][A-Za-z0-9_./:@+-]{0,199}$)");
  return std::regex_match(id, pattern);
}

bool credentials_allowed(const std::string& base_url) {
  const auto url = parse_url(base_url);
  if (!url) return false;
  return url->scheme == "https" || (url->scheme == "http" && loopback_host(url->host));
}

// Returns null for a row that is hidden, is not an object or has no id under "model" or "id";
// read_models leaves such rows out.
Json public_model_row(const Json& raw) {
  if (!raw.is_object() || is_true(raw, "hidden")) return nullptr;
  std::string id = trim(text_of(raw, "model"));
  if (id.empty()) id = trim(text_of(raw, "id"));
  if (id.empty()) return nullptr;
  Json efforts = Json::array();
  for (const auto& effort : array_field(raw, "supportedReasoningEfforts")) {
    // An effort may be a plain string or an object with reasoningEffort. Other shapes become null
    // and are dropped, as are repeats.
    const Json name = effort.is_string() ? effort : text_or_null(effort, "reasoningEffort");
    if (name.is_string() && std::find(efforts.begin(), efforts.end(), name) == efforts.end()) efforts.push_back(name);
  }
  Json fast_tier = nullptr;
  for (const auto& tier : array_field(raw, "serviceTiers")) {
    const std::string tier_id = tier.is_string() ? tier.get<std::string>() : text_of(tier, "id");
    const std::string name = lower(trim(text_of(tier, "name")));
    if (tier_id == "fast" || tier_id == "priority" || name == "fast" || name == "priority") {
      // The first tier recognised by id or name wins, and its id is preferred. A tier with id "t1"
      // and name "Priority" gives "t1"; one with no id and the name " Fast " gives "fast".
      fast_tier = tier_id.empty() ? Json(name) : Json(tier_id);
      break;
    }
  }
  const std::string name = text_of(raw, "displayName");
  return {{"id", id},
          {"name", name.empty() ? id : name},
          {"description", text_of(raw, "description")},
          {"efforts", efforts},
          {"defaultEffort", text_or_null(raw, "defaultReasoningEffort")},
          {"isDefault", is_true(raw, "isDefault")},
          {"fastTier", fast_tier},
          {"defaultServiceTier", text_or_null(raw, "defaultServiceTier")}};
}

Json read_models(CatalogSession& session, const fs::path& cwd, const ModelReadContext& context) {
  const Json config_answer = session.request("config/read", {{"cwd", cwd.string()}, {"includeLayers", false}});
  const Json& config = object_field(config_answer, "config");
  const Json effective = effective_config(config);
  // The provider from the config and the requested one are kept apart. Magpie management and
  // model_catalog_json count only when the two agree, since they belong to the configured
  // provider.
  const std::string configured = selected_provider(effective);
  const std::string provider = selected_provider(effective, context.provider);
  Json answer = {{"modelSource", "codex"},
                 {"modelError", nullptr},
                 {"currentModel", text_or_null(effective, "model")},
                 {"currentEffort", text_or_null(effective, "model_reasoning_effort")}};
  Json raw = Json::array();

  if (magpie_managed(effective) && provider == configured) {
    raw = list_runtime_models(session);
    answer["modelSource"] = "magpie";
    answer["fastMode"] = fast_off(provider, effective);
  } else {
    const bool custom = custom_provider(effective, provider);
    const bool catalog_file = !text_of(effective, "model_catalog_json").empty() && provider == configured;
    Json account = nullptr;
    // The account matters only when neither a custom provider nor a catalog file has settled the
    // source, so the request is skipped otherwise and account stays null.
    if (!custom && !catalog_file) account = session.request("account/read", {{"refreshToken", false}});
    const bool api_key = text_of(object_field(account, "account"), "type") == "apiKey";
    // A catalog file wins over API discovery: a custom provider with a file is listed by the
    // runtime, one without a file through its API. An API-key account follows the same rule.
    if ((custom || api_key) && !catalog_file) {
      answer["modelSource"] = "api";
      answer["fastMode"] = fast_off(provider, effective);
      try {
        raw = discover_models(session, effective, provider, context);
      } catch (const Refused& refused) {
        answer["modelError"] = refused.text;
      }
    } else {
      raw = list_runtime_models(session);
      Json requirements = nullptr;
      try {
        // A runtime that cannot answer this must not cost the caller the model list, so the
        // failure is swallowed and fast_mode receives null requirements.
        requirements = session.request("configRequirements/read", Json::object())["requirements"];
      } catch (const std::exception&) {
      }
      try {
        answer["fastMode"] = fast_mode(config, requirements, account, provider);
      } catch (const std::exception&) {
        answer["fastMode"] = fast_off(provider, effective);
      }
    }
  }
  Json models = Json::array();
  for (const auto& row : raw) {
    Json row_public = public_model_row(row);
    if (!row_public.is_null()) models.push_back(std::move(row_public));
  }
  answer["models"] = std::move(models);
  return answer;
}

// The stores read options_.codex_home, not the moved-from parameter. This needs options_ to be
// declared before both stores in the class, because members are built in declaration order.
Catalog::Catalog(Options options)
    : options_(std::move(options)), model_store_(options_.codex_home), skill_store_(options_.codex_home) {}

// The background threads use this object, and destroying a std::thread that is still joinable ends
// the program, so they are joined first.
Catalog::~Catalog() { stop_model_refresh(); }

double Catalog::now() const { return (options_.clock != nullptr ? *options_.clock : Clock::system()).now(); }

std::optional<fs::path> Catalog::executable() {
  if (options_.executable) return options_.executable;
  return find_runtime();
}

std::size_t Catalog::runtimes_started() const {
  MutexLock lock(refresh_mutex_);
  return runtimes_started_;
}

std::string Catalog::model_identity(const fs::path& cwd, const std::string& provider) {
  return desktop_model_identity(options_.codex_home, cwd, provider,
                                options_.environment ? options_.environment() : process_environment());
}

std::unique_ptr<CatalogSession> Catalog::start_session(const fs::path& cwd, bool permission_read) {
  CatalogSession::Options session;
  session.permission_read = permission_read;
  session.executable = executable();
  session.cwd = cwd.empty() ? options_.codex_home : cwd;
  session.codex_home = options_.codex_home;
  session.env = options_.runtime_env;
  session.stop_grace = options_.stop_grace;
  if (session.executable) {
    MutexLock lock(refresh_mutex_);
    // Counted before the start, so an attempt that fails is included; a missing executable is not.
    ++runtimes_started_;
  }
  return CatalogSession::start(std::move(session));
}

// Best effort: any std::exception is logged and gives an empty object, so callers must cope with
// absent facts. The five seconds apply to each request.
Json Catalog::permission_facts(const fs::path& cwd) {
  try {
    auto session = start_session(cwd, true);
    Json facts = read_permission_facts(
        [&](const std::string& method, const Json& params) {
          return session->request(method, params, std::chrono::seconds(5));
        },
        (cwd.empty() ? options_.codex_home : cwd).string());
    session->close();
    return facts;
  } catch (const std::exception& error) {
    log_warning(std::string("permission facts unavailable: ") + error.what());
    return Json::object();
  }
}

// Fetches without looking at the stored copy. Both callers hold models_mutex_, so one model fetch
// runs at a time in this object.
Json Catalog::fetch_models(const fs::path& cwd, const std::string& provider) {
  ModelReadContext context;
  context.provider = provider;
  context.environment = options_.environment ? options_.environment() : process_environment();
  if (auto text = read_file_if_exists(options_.codex_home / "auth.json")) {
    // Parsing with exceptions turned off gives a discarded value for malformed text. It is
    // replaced by null, so a broken auth.json counts as having no key.
    context.auth_json = Json::parse(*text, nullptr, false);
    if (context.auth_json.is_discarded()) context.auth_json = nullptr;
  }
  context.default_api_base = options_.default_api_base;
  context.discover = options_.discover;
  log_info("catalog fetch start kind=models cwd=" + cwd.string() + " provider=" + provider);
  auto session = start_session(cwd);
  Json answer = read_models(*session, cwd, context);
  session->close();
  return answer;
}

Json Catalog::refresh_models(const fs::path& cwd, const std::string& provider, const std::string& identity) {
  MutexLock lock(models_mutex_);
  Json answer = fetch_models(cwd, provider);
  // The config can change while the runtime answers. Storing the result then would file it under
  // settings it does not belong to.
  if (model_identity(cwd, provider) != identity) throw CatalogError(catalog_text::kIdentityChanged);
  // An answer with an error text is thrown, not saved. The last good copy survives and the
  // background loop plans another try.
  if (!answer["modelError"].is_null()) throw CatalogError(answer["modelError"].get<std::string>());
  const double at = now();
  try {
    model_store_.put(identity, at, answer);
  } catch (const std::exception& error) {
    log_warning(std::string("model catalog not saved: ") + error.what());
  }
  return answer;
}

// Keeps one thread for each identity, with its due time in refreshing_. If a refresh waits for
// 1300, a call with 1000 moves it forward and a call with 1500 changes nothing.
void Catalog::schedule_refresh(const fs::path& cwd, const std::string& provider, const std::string& identity,
                               double due) {
  if (!options_.background_refresh) return;
  MutexLock lock(refresh_mutex_);
  if (stopping_) return;
  const auto known = refreshing_.find(identity);
  if (known != refreshing_.end()) {
    // One refresh per identity: an earlier due time moves the waiting one forward.
    if (due <= known->second) {
      known->second = due;
      // All the waiting threads share this condition variable, so each is woken and checks its own
      // due time again.
      refresh_wake_.notify_all();
    }
    return;
  }
  refreshing_[identity] = due;
  threads_.emplace_back([this, cwd, provider, identity] {
    for (;;) {
      {
        MutexLock wait(refresh_mutex_);
        while (!stopping_) {
          // Read again on each pass, because schedule_refresh may have moved it. With a due time
          // of 1000 and a clock at 940 the thread waits up to 60 seconds, or until stopping_ is
          // set.
          const double at = refreshing_.at(identity);
          const double delay = at - now();
          if (delay <= 0) break;
          wait.wait_for(refresh_wake_, std::chrono::duration<double>(delay),
                        [&]() REQUIRES(refresh_mutex_) { return stopping_ || refreshing_.at(identity) <= now(); });
        }
        if (stopping_) break;
      }
      // After a config change this refresh has no purpose; the next read computes the new identity
      // and plans its own.
      if (model_identity(cwd, provider) != identity) break;
      try {
        refresh_models(cwd, provider, identity);
        break;
      } catch (const std::exception& error) {
        log_warning(std::string("background model refresh failed: ") + error.what());
        MutexLock retry(refresh_mutex_);
        // The entry stays in the map with a later time, so the same thread retries and no second
        // one is started.
        refreshing_[identity] = now() + kModelRetrySeconds;
      }
    }
    MutexLock done(refresh_mutex_);
    // Until the entry is gone, schedule_refresh starts no new thread for this identity.
    refreshing_.erase(identity);
  });
}

Json Catalog::models(const fs::path& cwd, bool refresh, const std::string& provider) {
  const std::string identity = model_identity(cwd, provider);
  auto persisted = [&]() -> std::optional<Json> {
    const auto stored = model_store_.get(identity);
    if (!stored) return std::nullopt;
    const bool stale = now() - stored->updated_at >= kModelRefreshSeconds;
    // A stale copy is returned at once with its refresh due immediately; a fresh one has its
    // refresh planned for the moment it ages out. Reading is thus what keeps the refreshes going.
    schedule_refresh(cwd, provider, identity, stale ? now() : stored->updated_at + kModelRefreshSeconds);
    return with_cache(stored->value, stale ? "stale" : "fresh", stored->updated_at, identity);
  };
  if (!refresh) {
    if (auto answer = persisted()) return *answer;
  }
  MutexLock lock(models_mutex_);
  // Looks a second time because another call may have stored the answer while this one waited for
  // the lock, which saves a runtime start.
  if (!refresh) {
    if (auto answer = persisted()) return *answer;
  }
  // Read even for a forced refresh, as the fallback if the fetch fails. stale_with dereferences
  // it, so it may be called only when a stored copy exists.
  const auto stored = model_store_.get(identity);
  auto stale_with = [&](const std::string& error) {
    Json answer = with_cache(stored->value, "stale", stored->updated_at, identity);
    answer["modelError"] = error;
    return answer;
  };
  Json answer;
  try {
    answer = fetch_models(cwd, provider);
  } catch (const Failure& error) {
    if (stored) return stale_with(error.message());
    throw;
  }
  if (model_identity(cwd, provider) != identity) throw CatalogError(catalog_text::kIdentityChanged);
  const double at = now();
  if (!answer["modelError"].is_null()) {
    if (stored) return stale_with(answer["modelError"].get<std::string>());
    // With no stored copy the error is returned with an empty model list. It is neither saved nor
    // scheduled, so the next call fetches again.
    return with_cache(std::move(answer), "fresh", at, identity);
  }
  try {
    model_store_.put(identity, at, answer);
  } catch (const std::exception& error) {
    log_warning(std::string("model catalog not saved: ") + error.what());
  }
  schedule_refresh(cwd, provider, identity, at + kModelRefreshSeconds);
  return with_cache(std::move(answer), "fresh", at, identity);
}

SkillBucket Catalog::refresh_skills(const fs::path& cwd) {
  log_info("catalog fetch start kind=skills cwd=" + cwd.string());
  auto session = start_session(cwd);
  const auto exe = executable();
  SkillBucket bucket = refresh_skill_bucket(*session, skill_store_, options_.codex_home, cwd,
                                            exe ? runtime_version(*exe) : std::string(), now());
  session->close();
  // Taken only for the memory write, so readers of cached skills are not held up while the runtime
  // works.
  MutexLock lock(skills_mutex_);
  skill_memory_[bucket.bucket_id] = {now(), bucket};
  return bucket;
}

// Looks in memory, then on disk, then in the legacy cache, and starts a runtime only when all
// three have nothing. With refresh set it goes straight to the runtime and keeps the others as
// fallbacks.
Json Catalog::skills(const fs::path& cwd, bool refresh, const std::string& query, std::size_t offset,
                     std::size_t limit, const std::vector<std::string>& ids) {
  const std::string bucket_id = skill_bucket_id(options_.codex_home, cwd);
  auto answer_of = [&](const SkillBucket& bucket, const char* state, bool background) {
    const SkillPage page = skill_page(bucket, query, offset, limit);
    return Json{{"skills", page.skills},
                {"selectedSkills", first_distinct(ids)},
                {"kind", "skills"},
                {"errors", bucket.errors},
                {"total", page.total},
                {"offset", page.offset},
                {"limit", page.limit},
                {"cache",
                 {{"state", state},
                  {"updatedAt", bucket.refreshed_at},
                  {"bucketId", bucket_id},
                  {"backgroundRefresh", background}}}};
  };
  auto background = [&] {
    if (!options_.background_refresh) return false;
    // The prefix keeps skill entries apart from model identities in the shared map. The value 0 is
    // a mere marker, since this thread runs at once, and a failure is logged without a retry.
    const std::string key = "skills:" + bucket_id;
    MutexLock lock(refresh_mutex_);
    if (stopping_ || refreshing_.count(key) != 0) return true;
    refreshing_[key] = 0;
    threads_.emplace_back([this, cwd, key] {
      try {
        refresh_skills(cwd);
      } catch (const std::exception& error) {
        log_warning(std::string("background skill refresh failed: ") + error.what());
      }
      MutexLock done(refresh_mutex_);
      refreshing_.erase(key);
    });
    return true;
  };

  std::optional<SkillBucket> stored;
  if (!refresh) {
    {
      MutexLock lock(skills_mutex_);
      const auto found = skill_memory_.find(bucket_id);
      if (found != skill_memory_.end() && now() - found->second.first < kCatalogMemorySeconds) {
        // Two ages are compared: how long the copy has been in memory, and when the skills were
        // last refreshed. A copy loaded from disk a moment ago can still be stale.
        const bool fresh = now() - found->second.second.refreshed_at < kCatalogMemorySeconds;
        return answer_of(found->second.second, fresh ? "fresh" : "stale", false);
      }
    }
    stored = skill_store_.read(bucket_id);
    if (stored) {
      {
        MutexLock lock(skills_mutex_);
        skill_memory_[bucket_id] = {now(), *stored};
      }
      if (now() - stored->refreshed_at < kCatalogMemorySeconds) return answer_of(*stored, "fresh", false);
      return answer_of(*stored, "stale", background());
    }
    if (auto legacy = skill_store_.legacy_cache()) return answer_of(legacy_bucket(*legacy, bucket_id), "legacy", background());
  } else {
    stored = skill_store_.read(bucket_id);
  }
  try {
    return answer_of(refresh_skills(cwd), "fresh", false);
  } catch (const Failure& error) {
    // After a failed refresh the disk copy is preferred to the legacy one, and the reason travels
    // in refreshError. With neither, the failure reaches the caller.
    if (stored) {
      Json answer = answer_of(*stored, "stale", false);
      answer["refreshError"] = error.message();
      return answer;
    }
    if (auto legacy = skill_store_.legacy_cache()) {
      Json answer = answer_of(legacy_bucket(*legacy, bucket_id), "legacy", false);
      answer["refreshError"] = error.message();
      return answer;
    }
    throw;
  }
}

std::vector<SkillRecord> Catalog::validate_skills(const fs::path& cwd, const std::vector<std::string>& ids) {
  const std::string bucket_id = skill_bucket_id(options_.codex_home, cwd);
  std::optional<SkillBucket> bucket = skill_store_.read(bucket_id);
  if (bucket) {
    try {
      return check_skills(*bucket, ids);
    } catch (const SkillRefused& refused) {
      // A refusal marked retry may come from an outdated bucket, so it leads to one refresh and a
      // second check. Other refusals, and a refusal by that second check, go to the caller.
      if (!refused.retry) throw;
    }
  }
  return check_skills(refresh_skills(cwd), ids);
}

Json Catalog::get_kind(const std::string& kind, const fs::path& cwd, bool refresh, const std::string& provider,
                       const std::string& query, std::size_t offset, std::size_t limit,
                       const std::vector<std::string>& ids) {
  if (kind == "models") return models(cwd, refresh, provider);
  if (kind == "skills") return skills(cwd, refresh, query, offset, limit, ids);
  throw InvalidInput(catalog_text::kUnknownKind);
}

Json Catalog::get(const fs::path& cwd, bool refresh, const std::string& provider) {
  Json models_answer = models(cwd, refresh, provider);
  Json skills_answer = skills(cwd, refresh, "", 0, 0, {});
  return {{"models", models_answer["models"]},          {"skills", skills_answer["skills"]},
          {"errors", skills_answer["errors"]},          {"fastMode", models_answer.value("fastMode", Json())},
          {"modelSource", models_answer["modelSource"]}, {"modelError", models_answer["modelError"]},
          {"currentModel", models_answer["currentModel"]}, {"currentEffort", models_answer["currentEffort"]}};
}

void Catalog::invalidate_models() {
  {
    // A fetch holds this lock until its result is stored, so clearing waits for it and removes
    // that result too. The locks are taken one after the other, not nested.
    MutexLock lock(models_mutex_);
    model_store_.clear();
  }
  MutexLock lock(skills_mutex_);
  skill_memory_.clear();
}

void Catalog::stop_model_refresh() {
  std::vector<std::thread> threads;
  {
    // The flag and the swap share one lock with the check in schedule_refresh, so no thread can be
    // added to the list after it was taken.
    MutexLock lock(refresh_mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  refresh_wake_.notify_all();
  // Joined without refresh_mutex_, which the threads need to see the flag and erase their entries;
  // holding it here would deadlock. A refresh already under way is waited for.
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace pelorin::codex
