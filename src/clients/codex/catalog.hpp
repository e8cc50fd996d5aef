// The model and skill catalog of one Codex home: the lists the phone picks a chat's model, effort,
// Fast mode and skills from. They come from the catalog runtime (catalog_runtime.hpp) or, for a
// custom provider or an API-key login, from the provider's own API; answers are kept durably in
// the home's `.vantry` stores and served from there (`fresh`, or `stale` with one background
// refresh per identity) so that a repeated read starts no runtime.
//
// Threading: every public method may be called from any thread. The models lock serialises
// foreground model fetches; the skills lock guards the in-memory skill buckets; the refresh lock
// guards the background bookkeeping (which identities are refreshing, their threads). Background
// refreshes run on threads the catalog owns and joins in `stop_model_refresh` and the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/codex/catalog_store.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin {
class Clock;
}

namespace pelorin::codex {

class CatalogSession;

inline constexpr double kModelRefreshSeconds = 43200;
inline constexpr double kCatalogMemorySeconds = 300;
inline constexpr double kModelRetrySeconds = 60;

namespace catalog_text {
inline constexpr const char* kUnknownKind = "未知目录类型";
inline constexpr const char* kIdentityChanged = "模型接入已变化，请重试";
inline constexpr const char* kExtraAuth = "此 API 接入使用额外认证配置，请手动填写模型 ID";
inline constexpr const char* kNoBaseUrl = "未找到当前 API 地址，请检查接入配置";
inline constexpr const char* kNoHeader = "未找到当前 API 认证请求头，请检查接入环境变量";
inline constexpr const char* kNoKey = "未找到当前 API Key，请检查接入配置";
inline constexpr const char* kPlainHttp =
    "API 地址使用未加密的 HTTP，为保护 API Key 已拒绝读取模型列表；请改用 https:// 地址";
}  // namespace catalog_text

// A model id the runtime accepts: a letter or digit, then at most 199 of letters, digits and
// `_./:@+-`.
bool valid_model_id(const std::string& id);

// Whether credentials may be sent to `base_url`: https, or http to a loopback host.
bool credentials_allowed(const std::string& base_url);

// The phone's model row of a runtime row (`model`, `displayName`, `supportedReasoningEfforts`,
// ...): null for hidden rows and rows without a model.
Json public_model_row(const Json& raw);

// What one read of the runtime says about models: `models` (raw rows), `modelSource`,
// `modelError`, `fastMode`, `currentModel`, `currentEffort`. `environment` supplies the API keys
// and base URLs the configuration names; `auth_json` is the home's `auth.json` (null when absent).
struct ModelReadContext {
  std::string provider;
  std::map<std::string, std::string> environment;
  Json auth_json;
  std::string default_api_base = "https://api.openai.com/v1";
  // The provider's API listing (model_catalog.hpp by default): base URL, key, headers, query.
  std::function<Json(const std::string&, const std::string&, const Json&, const Json&)> discover;
};
Json read_models(CatalogSession& session, const std::filesystem::path& cwd, const ModelReadContext& context);

class Catalog {
 public:
  struct Options {
    std::filesystem::path codex_home;
    std::optional<std::filesystem::path> executable{};  // none: found by find_runtime on each use
    bool background_refresh = true;
    std::map<std::string, std::optional<std::string>> runtime_env{};  // more variables for the runtime
    std::function<std::map<std::string, std::string>()> environment{};  // default: this process's
    const Clock* clock = nullptr;                                         // default: the system clock
    std::chrono::milliseconds stop_grace{2000};
    std::string default_api_base = "https://api.openai.com/v1";
    std::function<Json(const std::string&, const std::string&, const Json&, const Json&)> discover{};
  };

  explicit Catalog(Options options);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // `kind` "models" or "skills" (else InvalidInput "未知目录类型").
  Json get_kind(const std::string& kind, const std::filesystem::path& cwd, bool refresh, const std::string& provider,
                const std::string& query, std::size_t offset, std::size_t limit, const std::vector<std::string>& ids);
  // Models and skills together.
  Json get(const std::filesystem::path& cwd, bool refresh, const std::string& provider);

  Json models(const std::filesystem::path& cwd, bool refresh, const std::string& provider);
  Json skills(const std::filesystem::path& cwd, bool refresh, const std::string& query, std::size_t offset,
              std::size_t limit, const std::vector<std::string>& ids);

  // The selected skills (first 8 distinct ids), verified unchanged on disk; a refusal other than
  // a retargeted link is retried once against a bucket refreshed from the runtime.
  std::vector<SkillRecord> validate_skills(const std::filesystem::path& cwd, const std::vector<std::string>& ids);

  // The permission facts of the runtime for `cwd` (thread_settings.hpp); empty when it cannot run.
  Json permission_facts(const std::filesystem::path& cwd);

  std::string model_identity(const std::filesystem::path& cwd, const std::string& provider);
  void invalidate_models();
  void stop_model_refresh();

  std::optional<std::filesystem::path> executable();
  // Catalog runtimes started so far.
  std::size_t runtimes_started() const;
  const std::filesystem::path& codex_home() const { return options_.codex_home; }

 private:
  std::unique_ptr<CatalogSession> start_session(const std::filesystem::path& cwd, bool permission_read = false);
  Json fetch_models(const std::filesystem::path& cwd, const std::string& provider);
  // Fetches and persists; returns the answer without its cache record.
  Json refresh_models(const std::filesystem::path& cwd, const std::string& provider, const std::string& identity);
  void schedule_refresh(const std::filesystem::path& cwd, const std::string& provider, const std::string& identity,
                        double due);
  SkillBucket refresh_skills(const std::filesystem::path& cwd);
  double now() const;

  const Options options_;
  ModelStore model_store_;
  SkillStore skill_store_;

  Mutex models_mutex_;
  Mutex skills_mutex_;
  std::map<std::string, std::pair<double, SkillBucket>> skill_memory_ GUARDED_BY(skills_mutex_);

  mutable Mutex refresh_mutex_;
  std::condition_variable_any refresh_wake_;
  bool stopping_ GUARDED_BY(refresh_mutex_) = false;
  // Identities (and skill buckets) with a background refresh, by when it is due.
  std::map<std::string, double> refreshing_ GUARDED_BY(refresh_mutex_);
  std::vector<std::thread> threads_ GUARDED_BY(refresh_mutex_);
  std::size_t runtimes_started_ GUARDED_BY(refresh_mutex_) = 0;
};

}  // namespace pelorin::codex
