/*
 * Answers model and skill requests for one chat: it reads the chat's view for directory, provider
 * and current settings, then queries the catalog kept for the service's Codex home. The catalogs
 * sit in one process-wide map, filled on first use behind the registry's mutex. Unless just skills
 * were asked for, the chat's own values are then laid over the answer.
 */
#include "app/service/chat_catalog.hpp"

#include <map>
#include <mutex>

#include "app/service/service.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"

namespace pelorin::app {
namespace {

constexpr const char* kRemoteCatalog = "此主机暂不提供模型与 Skill 目录";

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<codex::Catalog>> catalogs;
};

Registry& registry() {
  static Registry* shared = new Registry();  // never destroyed: refresh threads may outlive main
  return *shared;
}

Json chat_view(Vantry& service, const std::string& thread_id) {
  ViewRequest request;
  request.attach = false;
  request.background = false;
  return *service.shared_view(thread_id, request);
}

}  // namespace

std::shared_ptr<codex::Catalog> catalog_for(const std::filesystem::path& codex_home) {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  // A new home starts as a null entry and is filled before the lock goes, so two first callers
  // share one catalog.
  auto& catalog = shared.catalogs[codex_home];
  if (!catalog) catalog = std::make_shared<codex::Catalog>(codex::Catalog::Options{.codex_home = codex_home});
  return catalog;
}

void stop_all_catalogs() {
  std::vector<std::shared_ptr<codex::Catalog>> catalogs;
  {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    for (auto& [home, catalog] : shared.catalogs) catalogs.push_back(catalog);
  }
  // Stopped from a copy of the list, so catalog_for() is not held up meanwhile.
  for (auto& catalog : catalogs) catalog->stop_model_refresh();
}

std::filesystem::path chat_catalog_directory(Vantry& service, const std::string& thread_id) {
  const std::string cwd = text_of(chat_view(service, thread_id), "cwd");
  return cwd.empty() ? service.codex_home() : std::filesystem::path(cwd);
}

Json chat_catalog(Vantry& service, const std::string& thread_id, const CatalogRequest& request) {
  if (service.host() != "local") throw DesktopUnavailable(kRemoteCatalog, "remote-host");
  const Json view = chat_view(service, thread_id);
  const std::string cwd_text = text_of(view, "cwd");
  const std::filesystem::path cwd = cwd_text.empty() ? service.codex_home() : std::filesystem::path(cwd_text);
  const std::string provider = text_of(view, "provider");
  auto catalog = catalog_for(service.codex_home());
  // With an empty kind, query, offset, limit and ids are ignored.
  Json answer = request.kind.empty()
                    ? catalog->get(cwd, request.refresh, provider)
                    : catalog->get_kind(request.kind, cwd, request.refresh, provider, request.query, request.offset,
                                        request.limit, request.ids);
  if (request.kind != "skills") {
    // The chat's own values win over the configuration's.
    if (!text_of(view, "model").empty()) answer["currentModel"] = view["model"];
    if (!text_of(view, "effort").empty()) answer["currentEffort"] = view["effort"];
    if (answer.contains("fastMode") && answer["fastMode"].is_object()) {
      const std::string fast_provider = text_or(answer["fastMode"], "provider", "openai");
      // Fast mode belongs to the provider the answer names, or openai if it names none. A chat
      // with no known provider keeps the catalog's verdict.
      if (!provider.empty() && provider != fast_provider) answer["fastMode"]["allowed"] = false;
    }
    // Unlike model and effort, this is copied whenever the key exists, even when null.
    if (view.contains("serviceTier")) answer["currentServiceTier"] = view["serviceTier"];
  }
  return answer;
}

}  // namespace pelorin::app
