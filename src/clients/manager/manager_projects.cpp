// Directory projects of the other desktops: the places an adapter says a new chat can start
// (its environments, keyed by surface, host and a digest of their scope), directories chosen
// with the picker and saved for one environment in `projects/projects.json`, and the agent's own
// trust of such a directory. A saved project is only used again after its environment is found
// under the same key (same agent profile and account) and its directory still has the identity
// it had when it was chosen.
//
// Only directories of this computer are browsed and checked here; an environment on another host
// is refused plainly.
#include <algorithm>

#include "app/service/projects.hpp"
#include "clients/manager/desktop_sessions.hpp"
#include "core/crypto.hpp"
#include "core/json_fields.hpp"

namespace pelorin::clients {

namespace {

constexpr const char* kEnvironmentChanged = "运行环境或账号已变化，请重新选择项目";
constexpr const char* kBadTrust = "工作区确认格式无效";
constexpr const char* kChooseAgain = "请重新选择项目目录";
constexpr const char* kRemoteHost = "此主机的项目目录暂不可用";
constexpr const char* kUnsupported = "不支持的桌面操作";

std::string text_or_default(const Json& row, const char* key, const std::string& fallback) {
  const std::string value = text_of(row, key);
  return value.empty() ? fallback : value;
}

Json public_form(Json row) {
  for (const char* key : {"scope", "origin", "alias", "directoryIdentity", "accountFingerprint"}) row.erase(key);
  return row;
}

}  // namespace

Json DesktopSessions::environment_rows(const std::string& provider) {
  Json out = Json::array();
  Json rows = adapter(provider).project_environments();
  if (!rows.is_array()) return out;
  for (Json row : rows) {
    if (!row.is_object()) continue;
    const std::string surface = text_or_default(row, "surface", "desktop");
    // Other surfaces are scoped by the account's model identity, which is not computed yet: such
    // a row is left out.
    if (surface != "cli") continue;
    row["key"] = surface + "|" + text_or_default(row, "host", "local") + "|" +
                 sha256_hex(text_of(row, "scope")).substr(0, 24);
    out.push_back(std::move(row));
  }
  return out;
}

// The environment under `key`, private fields kept. A key that no longer names one means the
// profile or account changed since the phone listed it; before a dispatch that is a refusal that
// sent nothing (`preflight`).
Json DesktopSessions::select_environment(const std::string& provider, const Json& key, bool preflight) {
  require_enabled(provider);
  if (key.is_string()) {
    for (Json& row : environment_rows(provider)) {
      if (row["key"] == key) return std::move(row);
    }
  }
  if (preflight) throw ResumePreflightBlocked(kEnvironmentChanged);
  throw InvalidInput(kEnvironmentChanged);
}

Json DesktopSessions::register_project(const std::string& provider, const Json& environment, const Json& path,
                                       const Json& create) {
  if (provider != "claude" && provider != "deepseek") throw InvalidInput(kUnsupported);
  adapter(provider);
  std::lock_guard lock(integration(provider).lock);
  const Json env = select_environment(provider, environment, false);
  const std::string host = text_or_default(env, "host", "local");
  if (host != "local") throw VantryUnavailable(kRemoteHost);
  const Json identity = app::project_directory(path, create);
  const std::string cwd = text_of(identity, "cwd");
  const std::string surface = text_or_default(env, "surface", "desktop");
  const std::string env_key = env["key"].get<std::string>();
  const std::string key = provider + "|" + app::gateway_project_key(host, cwd, surface == "cli" ? "cli" : "desktop");
  Json project = {{"key", key},
                  {"host", host},
                  {"hostLabel", text_of(env, "hostLabel")},
                  {"name", app::path_name(cwd)},
                  {"cwd", cwd},
                  {"directoryIdentity", identity},
                  {"scope", provider + "|" + env_key},
                  {"provider", provider},
                  {"environment", env_key},
                  {"surface", surface},
                  {"createRequiresMessage", env.value("createRequiresMessage", true)}};
  std::lock_guard ledger(projects_.mutex);
  projects_.put(key, project);
  return public_form(std::move(project));
}

Json DesktopSessions::project_directories(const std::string& provider, const Json& environment, const Json& path,
                                          const Json& hidden, const Json& name, const Json& identity) {
  if (provider != "claude" && provider != "deepseek") throw InvalidInput(kUnsupported);
  adapter(provider);
  std::lock_guard lock(integration(provider).lock);
  const Json env = select_environment(provider, environment, false);
  if (text_or_default(env, "host", "local") != "local") throw VantryUnavailable(kRemoteHost);
  return app::directory_listing(path, hidden, name, identity);
}

Json DesktopSessions::project_trust(const std::string& provider, const Json& project_key, const Json& confirmed) {
  if (provider != "claude" && provider != "deepseek") throw InvalidInput(kUnsupported);
  if (!confirmed.is_boolean() || !project_key.is_string() || project_key.get<std::string>().empty()) {
    throw InvalidInput(kBadTrust);
  }
  IntegrationAdapter& agent = adapter(provider);
  ChangeWindow window(*this, provider, false);
  Json project;
  {
    std::lock_guard ledger(projects_.mutex);
    if (const Json* found = projects_.find(project_key.get<std::string>())) project = *found;
  }
  if (!project.is_object() || text_of(project, "provider") != provider) throw InvalidInput(kChooseAgain);
  Json merged = select_environment(provider, project["environment"], false);
  const Json* identity = field(project, "directoryIdentity");
  if (text_or_default(merged, "host", "local") != "local") throw VantryUnavailable(kRemoteHost);
  app::project_directory(project["cwd"], Json(false), identity);
  merged.update(project);
  return agent.call("project-trust", "", Json{{"directoryProject", merged}, {"confirmed", confirmed}});
}

void DesktopSessions::append_registered(const std::string& provider, const Json& environments, Json& projects) {
  Json saved;
  try {
    std::lock_guard ledger(projects_.mutex);
    saved = projects_.entries();
  } catch (const Failure&) {
    return;  // an unreadable registry lists no saved projects; registering again says why
  }
  for (const auto& item : saved.items()) {
    const Json& project = item.value();  // a plain reference: lambdas below capture it
    if (!project.is_object() || text_of(project, "provider") != provider) continue;
    const bool current = std::any_of(environments.begin(), environments.end(), [&](const Json& env) {
      return env.value("key", Json()) == project.value("environment", Json()) &&
             text_or_default(env, "host", "local") == text_or_default(project, "host", "local");
    });
    if (!current) continue;
    // A directory the adapter already offers (a folder of earlier chats) is listed once: as the
    // saved project, whose directory is checked again when a chat is created in it.
    const std::string cwd = text_of(project, "cwd");
    projects.erase(std::remove_if(projects.begin(), projects.end(),
                                  [&](const Json& row) {
                                    return row.is_object() && text_of(row, "cwd") == cwd &&
                                           text_or_default(row, "surface", "desktop") ==
                                               text_or_default(project, "surface", "desktop");
                                  }),
                   projects.end());
    projects.push_back(public_form(project));
  }
}

Json DesktopSessions::creation_body(const std::string& provider, Json body) {
  const Json key = body.value("projectKey", Json());
  if (!key.is_string()) return body;
  Json project;
  {
    std::lock_guard ledger(projects_.mutex);
    if (const Json* found = projects_.find(key.get<std::string>())) project = *found;
  }
  if (!project.is_object() || text_of(project, "provider") != provider) return body;
  Json merged = select_environment(provider, project["environment"], true);
  try {
    app::project_directory(project["cwd"], Json(false), field(project, "directoryIdentity"));
  } catch (const InvalidInput& e) {
    throw ResumePreflightBlocked(e.message());
  }
  merged.update(project);
  body["directoryProject"] = std::move(merged);
  return body;
}

}  // namespace pelorin::clients
