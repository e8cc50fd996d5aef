/*
 * Routes each operation on a claude or deepseek desktop chat to its adapter and adds the gateway's
 * own pins, aliases, sections and receipts. Reads go through shared_read, where identical
 * concurrent requests share one adapter call. Changes that reach an adapter run inside a
 * ChangeWindow, which holds the integration lock and advances epochs so that later reads do not
 * join older ones. read_lock_ guards the epochs, caches and closed flag, and is taken after an
 * integration or client lock, never before. close() sets the flag first, then stops threads,
 * terminals, adapters and stores in that order.
 */
#include "clients/manager/desktop_sessions.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "app/service/projects.hpp"
#include "clients/manager/file_mentions.hpp"
#include "clients/manager/history_images.hpp"
#include "clients/manager/write_requests.hpp"
#include "core/crypto.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/python_json.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "features/workspace/workspace.hpp"

namespace pelorin::clients {

namespace {

// Archive scopes, rename keys and workspace identifiers are derived from this value. Changing it
// would make existing stored records unreachable.
constexpr const char* kUrlNamespace = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kUnsupported = "不支持的桌面操作";
constexpr const char* kBadSession = "会话标识无效";
constexpr const char* kPickerOnly = "项目目录必须通过目录选择器登记";
constexpr const char* kBadPin = "聊天置顶设置无效";
constexpr const char* kBadArchive = "归档请求格式无效";
constexpr const char* kNoArchiveCapability = "当前接入尚未确认原生归档和恢复能力";
constexpr const char* kChatBusy = "聊天有运行、排队、审批或未知状态，请先在原客户端处理";
constexpr const char* kOpenReceipts = "此接入有排队或待核对操作，请先在原客户端处理";
constexpr const char* kRowUnreadable = "原会话暂不可读，请刷新列表后重试";
constexpr const char* kNoSession = "桌面会话不存在";
constexpr const char* kWrongIdentifier = "会话标识不一致";
constexpr const char* kNotAvailable = "此应用的接入暂不可用";
constexpr const char* kReceiptsGone = "此前接入的操作记录不可用，请重新扫描";
constexpr const char* kTooMany = "每条消息最多添加 10 个不同附件";
constexpr const char* kRemoteWorkspace = "此主机的工作区暂不可用";
constexpr const char* kWslWorkspace = "WSL Claude Code 工作区暂不可用";
constexpr const char* kWorkspaceRoot = "会话工作目录不可用";
constexpr const char* kNoModelIdentity = "此应用的模型身份暂不可用，请在原客户端中更改模型设置";
constexpr const char* kNoAccounts = "此应用的账号信息暂不可用";
constexpr const char* kAccountSwitched = "账号已切换，请重新打开模型设置";
constexpr const char* kNativeProjects = "此应用的原生项目设置暂不可用";
constexpr const char* kCreateInClient = "请在原客户端中创建项目";
constexpr auto kRootReuse = std::chrono::seconds(10);

// "access" and "organization" appear in both sets. For access, call() decides by whether the body
// has a mode; organization goes to metadata(), where an empty body means a read.
const std::set<std::string> kReads = {"access", "account", "detail", "catalog", "list", "organization", "projects"};
const std::set<std::string> kWrites = {"access", "archive", "resume", "pin",   "send",         "stop",
                                       "settings", "rename", "respond", "fork", "organization", "create"};

// Codex has an Integration entry for locking and enablement but no adapter here, so it does not
// count as a provider.
bool is_provider(const std::string& provider) { return provider == "claude" || provider == "deepseek"; }

void check_sid(const std::optional<std::string>& sid) {
  // The limit counts code points, not bytes, so an id of 512 multi-byte characters still passes.
  if (!sid || sid->empty() || code_point_count(*sid) > 512) throw InvalidInput(kBadSession);
}

// Missing, non-string and empty values all give the fallback. An empty host therefore reads as
// "local" wherever that is the default.
std::string text_field(const Json& value, const char* key, const std::string& fallback = {}) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>() : fallback;
}

// Only an explicit false counts. An answer that does not mention its connection is treated as
// usable.
bool disconnected(const Json& answer) {
  return answer.is_object() && answer.contains("connected") && answer["connected"] == false;
}

// Points into the given answer so that callers can edit rows in place. The pointer is valid only
// as long as that answer is, and null means the answer holds no row list.
Json* rows_of(Json& answer) {
  if (answer.is_array()) return &answer;
  if (answer.is_object() && answer.contains("sessions") && answer["sessions"].is_array()) return &answer["sessions"];
  return nullptr;
}

// Ids a detail answer shows for the user's own messages (their client-chosen identities).
std::set<std::string> user_message_ids(const Json& answer) {
  std::set<std::string> ids;
  auto collect = [&](const Json& list) {
    if (!list.is_array()) return;
    for (const Json& item : list) {
      if (!item.is_object()) continue;
      // Items may carry the speaker under role or under type. The type is consulted only when role
      // is missing or empty.
      const std::string role = text_field(item, "role", text_field(item, "type"));
      if (role != "user") continue;
      for (const char* key : {"uuid", "id", "requestId"}) {
        // Ids are put in canonical form so that they can match receipt ids. Values that are not
        // UUIDs are skipped.
        if (auto id = canonical_uuid(text_field(item, key))) ids.insert(*id);
      }
    }
  };
  if (answer.is_object()) {
    collect(answer.value("messages", Json()));
    if (answer.contains("session") && answer["session"].is_object()) collect(answer["session"].value("events", Json()));
  }
  return ids;
}

}  // namespace

// ---- DesktopWorkspace ---------------------------------------------------------------------------

DesktopWorkspace::DesktopWorkspace(DesktopSessions& sessions, std::string provider, std::string sid, std::string root)
    : sessions_(sessions),
      provider_(std::move(provider)),
      sid_(std::move(sid)),
      root_(std::move(root)),
      identifier_(uuid5(kUrlNamespace, provider_ + ":" + sid_)) {}

Json DesktopWorkspace::get(const std::string& identifier) const {
  if (identifier != identifier_) throw InvalidInput(kWrongIdentifier);
  return Json{{"cwd", root_}};
}

// Holds the integration lock for the whole of work, so no change window of another thread can open
// meanwhile. write() calls this inside its own window, so the lock has to be re-entrant.
void DesktopWorkspace::run(const std::function<void()>& work) const {
  std::lock_guard lock(sessions_.integration(provider_).lock);
  sessions_.require_enabled(provider_);
  work();
}

Json DesktopWorkspace::terminal(const std::string& owner, const std::string& action, const Json& params) const {
  {
    // The lock covers only the enablement check. It is released before the terminal action, so a
    // slow action does not block changes to the integration.
    std::lock_guard lock(sessions_.integration(provider_).lock);
    sessions_.require_enabled(provider_);
  }
  return sessions_.terminal_manager()->action(owner, identifier_, root_, action, params);
}

// ---- change windows -----------------------------------------------------------------------------

DesktopSessions::ChangeWindow::ChangeWindow(DesktopSessions& sessions, const std::string& integration, bool rebinding)
    : sessions_(sessions), integration_(integration), rebinding_(rebinding) {
  // The integration lock comes first and read_lock_ second, and it may block until another window
  // closes. While read_changes is above zero, shared_read neither joins nor publishes reads, since
  // their answers might predate the change.
  Integration& state = sessions_.integration(integration_);
  state.lock.lock();
  std::lock_guard read(sessions_.read_lock_);
  ++state.read_epoch;
  ++state.read_changes;
  if (rebinding_) {
    ++state.binding_epoch;
    ++state.binding_changes;
  }
}

DesktopSessions::ChangeWindow::~ChangeWindow() {
  Integration& state = sessions_.integration(integration_);
  {
    std::lock_guard read(sessions_.read_lock_);
    ++state.read_epoch;
    --state.read_changes;
    if (rebinding_) {
      // The second step catches reads begun inside a rebinding window. If the epoch goes 4, 5, 6,
      // a read that noted 5 fails its final comparison even when it finishes after the window has
      // closed.
      ++state.binding_epoch;
      --state.binding_changes;
    }
  }
  state.lock.unlock();
}

// ---- construction -------------------------------------------------------------------------------

DesktopSessions::DesktopSessions(DesktopSessionsOptions options)
    : options_(std::move(options)),
      directory_(options_.data_dir / "desktop-sessions"),
      adapters_(options_.adapters),
      display_(directory_),
      renames_(directory_),
      uploads_(directory_),
      projects_(directory_ / "projects" / "projects.json") {
  std::filesystem::create_directories(directory_);
  ::chmod(directory_.c_str(), 0700);
  create_private_directories(directory_ / "projects");
  for (const char* provider : {"claude", "deepseek"}) {
    std::filesystem::create_directories(directory_ / provider);
    pins_[provider] = std::make_unique<app::KeyedLedger>(directory_ / provider / "session-pins.json");
  }
  // Drops null adapters and unknown names, so the code below can use each remaining adapter
  // without checking it.
  for (auto it = adapters_.begin(); it != adapters_.end();) {
    it = is_provider(it->first) && it->second ? std::next(it) : adapters_.erase(it);
  }
  for (const auto& [provider, adapter] : adapters_) {
    archives_[provider] = std::make_unique<ArchiveRecord>(adapter->directory());
  }
  // Codex is included so that close() can take its lock like the others.
  for (const char* name : {"codex", "claude", "deepseek"}) integrations_[name] = std::make_unique<Integration>();
  const auto default_file = directory_ / "requests.sqlite";
  default_receipts_ = std::make_unique<ReceiptStore>(default_file);
  for (const auto& [provider, adapter] : adapters_) {
    const auto own = adapter->receipts_path();
    if (!own) continue;
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(*own, ec);
    // An adapter that names the default file shares the store already open. Otherwise one database
    // would be opened twice.
    if (!ec && resolved == std::filesystem::weakly_canonical(default_file, ec)) continue;
    try {
      extra_receipts_[provider] = std::make_unique<ReceiptStore>(*own, false);
    } catch (const std::exception& e) {
      log_warning(std::string("desktop sessions: receipt database of ") + provider + " unavailable: " + e.what());
      // The error is remembered so that receipts() refuses this provider. Falling back to the
      // default store would miss its earlier requests and could let a repeat through.
      receipt_errors_[provider] = kReceiptsGone;
    }
  }
  // Both callbacks capture this object, which is why close() shuts the catalogs down before
  // anything they might call.
  models_ = std::make_unique<ModelCatalogs>(
      directory_,
      [this](const std::string& provider, const std::string& sid, const Json& body) {
        return shared_read(provider, "catalog", sid, body);
      },
      [this](const std::string& provider, const std::string& sid) { return model_identity(provider, sid); },
      options_.clock);
}

// Returns nothing when the adapter has no identity or gives one without parts. Callers treat that
// as unknown, not as an empty account.
std::optional<ChatModelIdentity> DesktopSessions::model_identity(const std::string& provider, const std::string& sid) {
  const auto found = adapter(provider).model_identity(sid);
  if (!found || !found->is_object() || !found->contains("parts")) return std::nullopt;
  return ChatModelIdentity{ModelCatalogs::digest((*found)["parts"]), found->value("live", false),
                           found->value("refreshable", false)};
}

DesktopSessions::~DesktopSessions() { close(); }

DesktopSessions::Integration& DesktopSessions::integration(const std::string& name) {
  const auto it = integrations_.find(name);
  if (it == integrations_.end()) throw InvalidInput(kUnsupported);
  return *it->second;
}

IntegrationAdapter& DesktopSessions::adapter(const std::string& provider) {
  const auto it = adapters_.find(provider);
  if (it == adapters_.end()) throw VantryUnavailable(kNotAvailable);
  return *it->second;
}

// The recorded error is tested first. Only a provider without a separate store, and without an
// error, uses the default one.
ReceiptStore& DesktopSessions::receipts(const std::string& provider) {
  if (const auto error = receipt_errors_.find(provider); error != receipt_errors_.end()) {
    throw VantryUnavailable(error->second);
  }
  const auto extra = extra_receipts_.find(provider);
  return extra != extra_receipts_.end() ? *extra->second : *default_receipts_;
}

// Throws std::out_of_range for a name other than claude or deepseek, so callers must have checked
// the provider already.
app::KeyedLedger& DesktopSessions::pins(const std::string& provider) { return *pins_.at(provider); }

// An unreadable or non-object file acts like an empty one. enabled() then falls back to its
// defaults, with codex on and the others off.
Json DesktopSessions::settings() {
  try {
    Json value = read_json(directory_ / "settings.json", Json::object());
    return value.is_object() ? value : Json::object();
  } catch (const std::exception& e) {
    log_warning(std::string("desktop sessions: settings unreadable: ") + e.what());
    return Json::object();
  }
}

// ---- enablement ---------------------------------------------------------------------------------

bool DesktopSessions::enabled(const std::string& provider) {
  // No WSL entry registry exists yet: a "wsl:" id names nothing that could be enabled.
  if (provider.starts_with("wsl:")) return false;
  const Json all = settings();
  const auto map = all.find("enabled");
  if (map != all.end() && map->is_object()) {
    const auto value = map->find(provider);
    // Only a boolean is accepted. A value such as "true" or 1 is ignored and the default applies.
    if (value != map->end() && value->is_boolean()) return value->get<bool>();
  }
  return provider == "codex";
}

void DesktopSessions::require_enabled(const std::string& provider) {
  if (!enabled(provider)) throw Refusal(kIntegrationDisabled);
}

Json DesktopSessions::navigation_clients() {
  Json out = Json::array();
  for (const char* provider : {"codex", "claude", "deepseek"}) {
    if (enabled(provider)) out.push_back(provider);
  }
  return out;
}

// ---- scopes -------------------------------------------------------------------------------------

std::string DesktopSessions::display_scope(const std::string& provider, const Json& row) {
  IntegrationAdapter& a = adapter(provider);
  // These parts identify where a chat lives. Changing the adapter's directory or home, or the
  // row's host or backend, gives a new scope, and aliases kept under the old one no longer apply.
  // A JSON array keeps the parts apart whatever characters they contain.
  const Json parts = Json::array({provider, a.directory().string(), a.home().value_or(""),
                                  text_field(row, "host", "local"), text_field(row, "backend", "desktop")});
  return python_json_dumps(parts, {.sort_keys = true, .ensure_ascii = false});
}

// Works from the chat id alone, without a row, so archive() can find its record even when the chat
// is missing from the list.
std::string DesktopSessions::archive_scope(const std::string& provider, const std::string& sid) {
  IntegrationAdapter& a = adapter(provider);
  const Json parts = Json::array({provider, a.directory().string(), a.home().value_or(""), sid});
  return uuid5(kUrlNamespace, python_json_dumps(parts));
}

// ---- routing ------------------------------------------------------------------------------------

Json DesktopSessions::call(const std::string& provider, const std::string& action,
                           const std::optional<std::string>& sid, Json body) {
  // Validation comes before routing, so the handlers below can rely on a known provider, a known
  // action, an object body and, where needed, a checked chat id.
  if (!is_provider(provider) || (!kReads.count(action) && !kWrites.count(action))) throw InvalidInput(kUnsupported);
  if (body.is_null()) body = Json::object();
  if (!body.is_object()) throw InvalidInput(kUnsupported);
  // These four actions concern the whole integration or a chat that does not exist yet, so they
  // may come without an id. The branches below that dereference sid rely on this test.
  if (action != "list" && action != "projects" && action != "create" && action != "account") check_sid(sid);
  if (body.contains("directoryProject") || body.contains("projectDirectory")) throw InvalidInput(kPickerOnly);
  // Called only for its exception: a provider without an adapter is refused here, before pin()
  // could touch its ledger.
  adapter(provider);
  if (action == "pin") return pin(provider, *sid, body);
  if (action == "archive") return archive(provider, *sid, body);
  if (action == "rename" || action == "organization") return metadata(provider, action, *sid, body);
  if (action == "account") throw VantryUnavailable(kNoAccounts);
  // The models section goes through its own catalog, which comes back to shared_read through the
  // constructor's callback. Other catalog sections are ordinary reads.
  if (action == "catalog" && body.value("section", Json()) == "models") return models_->chat(provider, *sid, body);
  const bool read = kReads.count(action) && (action != "access" || !body.contains("mode"));
  // Decoration works on this caller's own copy after the shared read, so it can use the current
  // aliases even when the adapter answer was shared.
  if (read) return decorate(provider, action, shared_read(provider, action, sid, body));
  return write(provider, action, sid, std::move(body));
}

// ---- shared reads -------------------------------------------------------------------------------

Json DesktopSessions::shared_read(const std::string& provider, const std::string& action,
                                  const std::optional<std::string>& sid, const Json& body) {
  IntegrationAdapter* owner_adapter = &adapter(provider);
  Integration& state = integration(provider);
  std::uint64_t binding_epoch = 0;
  std::string key;
  std::shared_future<Json> shared;
  std::optional<std::promise<Json>> promise;
  bool published = false;
  {
    std::lock_guard lock(read_lock_);
    if (closed_) throw VantryUnavailable(kManagerClosed);
    binding_epoch = state.binding_epoch;
    // The read epoch keeps a read after a write from joining one begun before it: the first might
    // have epoch 3 and the second epoch 5. Sorted keys make the order of body members irrelevant,
    // and a missing chat id stays distinct from an empty one.
    key = python_json_dumps(Json::array({provider, std::to_string(reinterpret_cast<std::uintptr_t>(owner_adapter)),
                                         state.read_epoch, action, sid ? Json(*sid) : Json(), body}),
                            {.sort_keys = true, .ensure_ascii = false});
    // During a change the read still runs, but privately: it joins nobody and nobody can join it.
    const bool quiet = state.read_changes == 0;
    const auto found = quiet ? in_flight_.find(key) : in_flight_.end();
    if (found != in_flight_.end()) {
      shared = found->second;
    } else {
      // The caller that finds no matching read becomes its owner and must fulfil the promise, or
      // the callers that joined would wait forever.
      promise.emplace();
      shared = promise->get_future().share();
      if (quiet) {
        in_flight_[key] = shared;
        published = true;
      }
    }
  }
  if (promise) {
    try {
      // Runs without read_lock_, so a slow adapter does not hold up other reads or the epoch
      // bookkeeping.
      Json answer = owner_adapter->call(action, sid.value_or(""), body);
      // Done once by the owner before publishing, so joined callers receive the adjusted answer
      // and receipts are settled once per adapter call.
      if (action == "detail") after_detail(provider, sid, answer);
      promise->set_value(std::move(answer));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    // The entry is removed after success and failure alike. The map shares reads in progress and
    // is not a cache, so the next identical request asks the adapter again.
    if (published) {
      std::lock_guard lock(read_lock_);
      const auto found = in_flight_.find(key);
      if (found != in_flight_.end()) in_flight_.erase(found);
    }
  }
  Json copy = shared.get();  // a deep copy for this caller; the adapter's failure is everyone's
  std::lock_guard lock(read_lock_);
  const auto now = adapters_.find(provider);
  // The answer is discarded if the integration was rebound or closed during the read, because it
  // may describe another account or directory. An ordinary write advances only the read epoch and
  // does not cause this.
  if (closed_ || state.binding_epoch != binding_epoch || state.binding_changes > 0 || now == adapters_.end() ||
      now->second.get() != owner_adapter) {
    throw VantryUnavailable(kClientStateChanged);
  }
  return copy;
}

void DesktopSessions::after_detail(const std::string& provider, const std::optional<std::string>& sid, Json& answer) {
  if (!answer.is_object()) return;
  if (answer.contains("messages") && answer["messages"].is_array()) {
    for (Json& message : answer["messages"]) {
      if (message.is_object() && text_field(message, "role") == "user") show_file_mentions(message);
    }
  }
  if (sid) bind_history_images(history_images_, provider, *sid, answer);
  // The last turn of an older or partial page need not be the newest, so such an answer must not
  // set the session's current turn.
  const bool older_page = answer.contains("historyBefore") ||
                          (answer.contains("history") && answer["history"].is_object() &&
                           answer["history"].value("hasMore", false) == true);
  if (!older_page && answer.contains("turns") && answer["turns"].is_array() && !answer["turns"].empty() &&
      answer.contains("session") && answer["session"].is_object()) {
    const Json& last = answer["turns"].back();
    if (last.is_object()) {
      // With turns ending in {"id":"t7","status":"inProgress"}, the session gets turnId "t7" and
      // turnStatus "inProgress". refresh_activity later picks up these two fields.
      if (last.contains("id")) answer["session"]["turnId"] = last["id"];
      if (last.contains("status")) answer["session"]["turnStatus"] = last["status"];
    }
  }
  // A read that shows a request's message settles an outcome left unknown.
  if (!sid) return;
  // Settling is a side effect, so a receipt store failure is logged and the detail answer is still
  // delivered.
  try {
    ReceiptStore& store = receipts(provider);
    const auto open = store.unknown_of(provider, *sid);
    if (open.empty()) return;
    for (const std::string& id : user_message_ids(answer)) {
      // Only ids still unknown for this same chat are settled. Other user messages in the answer
      // are ignored.
      if (open.count(id)) store.settle_proven(id);
    }
  } catch (const std::exception& e) {
    log_warning(std::string("desktop sessions: receipts not settled: ") + e.what());
  }
}

// Alters only list, detail and projects answers. Other actions pass through unchanged, as does a
// list answer without rows.
Json DesktopSessions::decorate(const std::string& provider, const std::string& action, Json answer) {
  if (action == "list") {
    if (Json* rows = rows_of(answer)) {
      for (Json& row : *rows) display_.decorate(display_scope(provider, row), row);
    }
  } else if (action == "detail" && answer.is_object()) {
    if (answer.contains("session") && answer["session"].is_object()) {
      display_.decorate(display_scope(provider, answer["session"]), answer["session"]);
    }
    // The draft account identity is not computed by this gateway yet: it stays empty.
    answer["modelCatalogIdentity"] = "";
    if (answer.contains("session") && answer["session"].is_object()) {
      try {
        // The identity is computed now rather than taken from the shared answer. write() later
        // compares it with the one a settings request sends back.
        const auto id = model_identity(provider, text_field(answer["session"], "id"));
        if (id) answer["modelCatalogIdentity"] = id->identity;
      } catch (const std::exception&) {
        // An identity that cannot be computed is answered empty.
      }
    }
    answer["draftAccountIdentity"] = "";
    answer.erase("draftContinuation");
  } else if (action == "projects") {
    return projects(provider, std::move(answer));
  }
  return answer;
}

Json DesktopSessions::environments(const std::string& provider) {
  Json out = environment_rows(provider);
  for (Json& row : out) {
    // These keys are removed from each row before it leaves the class.
    for (const char* key : {"scope", "origin", "alias", "directoryIdentity", "accountFingerprint"}) row.erase(key);
  }
  return out;
}

Json DesktopSessions::projects(const std::string& provider, Json answer) {
  if (!answer.is_object()) return answer;
  const Json envs = environments(provider);
  if (answer.contains("projects") && answer["projects"].is_array()) {
    for (Json& project : answer["projects"]) {
      if (!project.is_object()) continue;
      const std::string host = text_field(project, "host", "local");
      const std::string surface = text_field(project, "surface", "desktop");
      for (const Json& env : envs) {
        // A project without host or surface counts as local and desktop, as does an environment
        // row. If several environments match, the last one wins.
        if (text_field(env, "host", "local") == host && text_field(env, "surface", "desktop") == surface) {
          project["environment"] = env["key"];
        }
      }
    }
  }
  // Guarantees an array, so that registered projects can be appended even when the adapter
  // reported none.
  if (!answer.contains("projects") || !answer["projects"].is_array()) answer["projects"] = Json::array();
  append_registered(provider, envs, answer["projects"]);
  answer["environments"] = envs;
  return answer;
}

// ---- pins, metadata, archive --------------------------------------------------------------------

Json DesktopSessions::pin(const std::string& provider, const std::string& sid, const Json& body) {
  require_enabled(provider);
  // The size tests make the two shapes exact: {pinned} alone, or pinned with both clientId and
  // revision. An extra or missing key is refused.
  const bool plain = body.size() == 1 && body.contains("pinned");
  const bool synced = body.size() == 3 && body.contains("pinned") && body.contains("clientId") && body.contains("revision");
  if (!plain && !synced) throw InvalidInput(kBadPin);
  app::KeyedLedger& store = pins(provider);
  std::lock_guard lock(store.mutex);
  // The plain shape passes null for clientId and revision. Only the gateway's ledger is touched,
  // under its own lock, so no change window is opened.
  return app::set_pin(store, provider, sid, body["pinned"], body.value("clientId", Json()), body.value("revision", Json()));
}

Json DesktopSessions::metadata(const std::string& provider, const std::string& action, const std::string& sid,
                               const Json& body) {
  ChangeWindow window(*this, provider, false);
  require_enabled(provider);
  IntegrationAdapter& a = adapter(provider);
  // Asks the adapter directly instead of going through shared_read, so the row is read inside this
  // window and cannot come from an earlier request.
  auto fresh_row = [&]() -> Json {
    Json listed = a.call("list", "", Json::object());
    if (Json* rows = rows_of(listed)) {
      for (Json& row : *rows) {
        if (row.is_object() && row.value("id", Json()) == Json(sid)) return row;
      }
    }
    throw VantryUnavailable(kRowUnreadable);
  };
  const Json row = fresh_row();
  const std::string scope = display_scope(provider, row);
  const Json capabilities = row.value("capabilities", Json::object());
  if (action == "rename") {
    // Without a native rename capability the title becomes a local alias and the adapter is not
    // asked to change anything.
    if (!capabilities.is_object() || capabilities.value("rename", false) != true) {
      Json change = body;
      change["kind"] = "rename";
      return display_.change(scope, sid, change);
    }
    const std::string scoped = uuid5(kUrlNamespace, scope + "\n" + sid);
    Json answer = renames_.perform(
        scoped, body,
        [&] {
          // The row is listed again when perform() asks for the current state, rather than reusing
          // the row from above, and only these fields are passed on.
          const Json current = fresh_row();
          Json out = Json::object();
          for (const char* key : {"title", "id", "cwd", "host", "backend", "provider", "modelProvider"}) {
            if (current.contains(key)) out[key] = current[key];
          }
          return out;
        },
        [&](const Json& title) { return a.call("rename", sid, title); });
    // Reached only if perform() returned, so a rename that throws leaves the local alias in place.
    display_.clear_alias(scope, sid);
    return answer;
  }
  const bool native = capabilities.is_object() && capabilities.value("organization", false) == true;
  Json snapshot = display_.snapshot(scope, sid);
  // An empty body is a read. Without the native capability the local snapshot is the whole answer.
  if (body.empty()) {
    if (!native) return snapshot;
    Json merged = a.call("organization", sid, Json{{"operation", "read"}});
    if (!merged.is_object()) merged = Json::object();
    const Json sections = snapshot["sections"], section = snapshot["sectionId"];
    // update() overwrites equal keys, so the order matters: local values replace native ones, and
    // the scope labels are set last so that neither source can override them.
    merged.update(snapshot);
    merged.update(Json{{"sections", sections}, {"sectionId", section}, {"scope", "native"},
                       {"projectScope", "native"}, {"sectionScope", "vantry"}});
    return merged;
  }
  const std::string kind = text_field(body, "kind");
  // Sections are always kept by the gateway, even for a chat with native organization. The
  // remaining kinds are local only when the native capability is absent.
  if (!native || kind == "section" || kind == "create-section") return display_.change(scope, sid, body);
  if (kind == "project") throw VantryUnavailable(kNativeProjects);
  throw InvalidInput(kCreateInClient);
}

Json DesktopSessions::archive(const std::string& provider, const std::string& sid, const Json& body) {
  // Exact shapes again: id and archived, with disconnect as the only optional member. The type
  // tests follow because the code below reads these values without checking.
  const bool shape = (body.size() == 2 && body.contains("id") && body.contains("archived")) ||
                     (body.size() == 3 && body.contains("id") && body.contains("archived") && body.contains("disconnect"));
  if (!shape || !body["archived"].is_boolean() || !body["id"].is_string() ||
      !canonical_uuid(body["id"].get<std::string>()) ||
      (body.contains("disconnect") && !body["disconnect"].is_boolean())) {
    throw InvalidInput(kBadArchive);
  }
  const bool archived = body["archived"].get<bool>();
  const bool disconnect = body.value("disconnect", false);
  // Disconnecting makes sense only together with archiving, so {"archived": false, "disconnect":
  // true} is refused.
  if (disconnect && !archived) throw InvalidInput(kBadArchive);
  ChangeWindow window(*this, provider, false);
  require_enabled(provider);
  IntegrationAdapter& a = adapter(provider);
  // The canonical form lets differently written copies of one UUID find the same archive record.
  const Json request = {{"id", *canonical_uuid(body["id"].get<std::string>())}, {"archived", archived},
                        {"disconnect", disconnect}};
  // perform() runs this only for an id it has not recorded. A repeat therefore gets its stored
  // outcome even if the chat has since become busy.
  auto check = [&] {
    const Json state = a.call("archive-state", sid, Json::object());
    const Json caps = state.value("capabilities", Json::array());
    // Adapters may report capabilities as an array of names or as an object of flags, and both
    // forms are understood.
    auto has = [&](const char* name) {
      if (caps.is_array()) return std::find(caps.begin(), caps.end(), Json(name)) != caps.end();
      return caps.is_object() && caps.value(name, false) == true;
    };
    // Both directions are required even to archive, so a chat is not archived where it could not
    // be restored.
    if (!has("archive") || !has("unarchive")) throw Refusal(kNoArchiveCapability);
    const std::string status = text_field(state, "status");
    const Json pending = state.value("requests", Json::array());
    bool safe = state.value("runtimeKnown", false) == true && (status == "idle" || status == "active");
    // Without disconnect the chat must also be idle, reported as archivable and free of pending
    // requests. An active chat with a known runtime is thus refused normally but passes this test
    // with disconnect.
    if (!disconnect) {
      safe = safe && state.value("archiveSafe", false) == true && status == "idle" &&
             (pending.is_null() || (pending.is_array() && pending.empty()));
    }
    if (!safe) throw Refusal(kChatBusy);
    if (receipts(provider).has_open()) throw Refusal(kOpenReceipts);
  };
  auto dispatch = [&] {
    Json sent = {{"archived", archived}};
    if (disconnect) sent["disconnect"] = true;
    return a.call("archive", sid, sent);
  };
  Json outcome = archives_.at(provider)->perform(archive_scope(provider, sid), request, check, dispatch);
  // The stored record keeps the request id. Only the returned copy carries the chat id instead.
  outcome["id"] = sid;
  return outcome;
}

// ---- writes -------------------------------------------------------------------------------------

Json DesktopSessions::write(const std::string& provider, const std::string& action,
                            const std::optional<std::string>& sid, Json body) {
  // The id, body and fingerprint are settled before the window opens, so a malformed request is
  // refused without waiting for the integration lock.
  const std::string id = request_id_of(body);
  validate_write(action, body);
  // Covers the body as the client sent it, before references are resolved, so a repeat gives the
  // same fingerprint even if the referenced files have changed.
  const std::string fingerprint = operation_fingerprint(provider, action, sid ? Json(*sid) : Json(), body);
  body["id"] = id;
  ChangeWindow window(*this, provider, false);
  const Json all = settings();
  if (all.contains("enabled") && all["enabled"].is_object() && all["enabled"].value(provider, Json()) == false) {
    throw Refusal(kIntegrationDisabled);
  }
  if (action == "settings" && body.contains("modelCatalogIdentity")) {
    const auto id = model_identity(provider, *sid);
    if (!id) throw VantryUnavailable(kNoModelIdentity);
    const Json& given = body["modelCatalogIdentity"];
    // The client must send back the identity it was shown. A different one means the account
    // changed since then, and applying the setting could affect the wrong one.
    if (!given.is_string() || given.get<std::string>().empty() || given.get<std::string>() != id->identity) {
      throw VantryUnavailable(kAccountSwitched);
    }
  }
  Json reference_files = Json::array();
  if (action == "send" && body.contains("references") && body["references"].is_array() && !body["references"].empty()) {
    // Works inside this window because the window does not rebind: workspace_vantry refuses only
    // while a binding change is in progress.
    const auto binding = workspace_vantry(provider, *sid);
    binding->run([&] {
      const Json resolved = workspace::operate(binding->root(), "references", {{"references", body["references"]}});
      reference_files = resolved.is_array() ? resolved : resolved.value("files", Json::array());
    });
  }
  if (action == "send") {
    const auto count = [&](const char* key) {
      return body.contains(key) && body[key].is_array() ? body[key].size() : std::size_t{0};
    };
    // References are counted after resolving, together with images and files. A message over the
    // limit is refused before a receipt exists, so its id remains usable.
    if (reference_files.size() + count("resolvedImages") + count("resolvedFiles") > kMaxMessageAttachments) {
      throw InvalidInput(kTooMany);
    }
  }
  ReceiptStore& store = receipts(provider);
  // A stored outcome ends the request here, so a repeat does not reach the adapter. Everything
  // that may refuse without sending has to stay above this line.
  if (auto stored = store.begin(id, fingerprint, provider, sid.value_or(""))) return *stored;
  if (!reference_files.empty()) {
    // The adapter receives the resolved files in place of the raw references. The fingerprint was
    // taken earlier and is not affected.
    body.erase("references");
    body["resolvedReferences"] = reference_files;
  }
  Json outcome;
  try {
    outcome = adapter(provider).call(action, sid.value_or(""), action == "create" ? creation_body(provider, body) : body);
  } catch (const ResumePreflightBlocked& e) {
    // The preflight stopped the request, so it gets the definite status "blocked" rather than
    // "unknown".
    outcome = {{"status", "blocked"}, {"id", id}, {"message", e.message()}};
  } catch (const Refusal& e) {
    // The receipt is already open and a refusal does not prove that nothing was delivered, so the
    // outcome stays unknown. A later detail read that shows the message can settle it through
    // after_detail.
    outcome = {{"status", "unknown"}, {"id", id}, {"message", e.message()}};
  } catch (const std::exception& e) {
    log_warning(std::string("desktop sessions: ") + provider + " " + action + " failed: " + e.what());
    outcome = {{"status", "unknown"}, {"id", id}, {"message", kUnknownOutcome}};
  }
  store.finish(id, outcome);
  return outcome;
}

Json DesktopSessions::ignore(const std::string& provider, const std::string& sid, const Json& request_id) {
  if (!is_provider(provider)) throw InvalidInput(kUnsupported);
  check_sid(sid);
  // The id is wrapped in an object so that it passes the same validation as the id of a write.
  const std::string id = request_id_of(Json{{"id", request_id}});
  ChangeWindow window(*this, provider, false);
  require_enabled(provider);
  return receipts(provider).ignore(provider, sid, id);
}

// ---- list with activity -------------------------------------------------------------------------

Json DesktopSessions::list_with_activity(const std::string& provider) {
  // The adapter and binding epoch are noted before the list is read and compared again at the end,
  // so rows and activity of two different bindings are never mixed in one answer.
  IntegrationAdapter* noted = &adapter(provider);
  std::uint64_t binding_epoch = 0;
  {
    std::lock_guard lock(read_lock_);
    binding_epoch = integration(provider).binding_epoch;
  }
  Json answer = call(provider, "list", std::nullopt, Json::object());
  if (Json* rows = rows_of(answer)) {
    Json pinned;
    {
      app::KeyedLedger& store = pins(provider);
      // The pinned ids are copied under the ledger lock, which is released before the rows are
      // marked and before read_lock_ is taken.
      std::lock_guard lock(store.mutex);
      pinned = app::pinned_ids(store, provider);
    }
    for (Json& row : *rows) {
      if (!row.is_object()) continue;
      row["vantryPinned"] = std::find(pinned.begin(), pinned.end(), row.value("id", Json())) != pinned.end();
    }
    if (!disconnected(answer)) enrich_activity(provider, *rows, binding_epoch, noted);
  }
  std::lock_guard lock(read_lock_);
  const auto now = adapters_.find(provider);
  if (integration(provider).binding_epoch != binding_epoch || now == adapters_.end() || now->second.get() != noted) {
    throw VantryUnavailable(kClientStateChanged);
  }
  return answer;
}

// Fills rows from cached activity and starts a background refresh for the rest, so a list never
// waits for detail reads. A new chat shows its turn fields only on a later list.
void DesktopSessions::enrich_activity(const std::string& provider, Json& rows, std::uint64_t binding_epoch,
                                      IntegrationAdapter* adapter) {
  std::vector<std::pair<std::string, Json>> fresh, changed;
  std::lock_guard lock(read_lock_);
  // Uses the same lock under which close() sets the flag, so no refresh thread can start after
  // close() has collected them.
  if (closed_ || integration(provider).binding_epoch != binding_epoch) return;
  // With the epoch in the key, entries from an earlier binding can never match a row of this one.
  const std::string prefix = provider + "\n" + std::to_string(binding_epoch) + "\n";
  std::set<std::string> listed;
  for (Json& row : rows) {
    const std::string id = text_field(row, "id");
    if (id.empty()) continue;
    const std::string key = prefix + id;
    listed.insert(key);
    const Json signature = Json::array({row.value("updatedAt", Json()), row.value("status", Json())});
    const auto cached = activity_.find(key);
    if (cached == activity_.end()) {
      fresh.emplace_back(id, signature);
      continue;
    }
    for (const char* field : {"turnId", "turnStatus"}) {
      // Cached fields are shown even if they prove stale below, so the row keeps its last known
      // turn until the refresh replaces it.
      if (cached->second.fields.contains(field)) row[field] = cached->second.fields[field];
    }
    // The second test catches a turn cached as inProgress while the row is no longer active, even
    // though its signature has not changed. Otherwise the turn would appear to run forever.
    const bool stale = cached->second.signature != signature ||
                       (cached->second.fields.value("turnStatus", Json()) == "inProgress" &&
                        row.value("status", Json()) != "active");
    if (stale) changed.emplace_back(id, signature);
  }
  for (auto it = activity_.begin(); it != activity_.end();) {
    // Removes this provider's entries for chats no longer listed, including those of older epochs.
    // The newline in the prefix keeps other providers' entries out.
    const bool mine = it->first.starts_with(provider + "\n");
    it = mine && !listed.count(it->first) ? activity_.erase(it) : std::next(it);
  }
  // Only one refresh per provider runs at a time. Rows skipped now are found again on a later
  // list.
  if (refreshing_.count(provider) || (fresh.empty() && changed.empty())) return;
  fresh.insert(fresh.end(), changed.begin(), changed.end());
  // New rows come before changed ones, so a small limit serves chats without any activity first.
  // With a limit of 3, two new and four changed rows give two new and one changed.
  if (fresh.size() > options_.activity_reads) fresh.resize(options_.activity_reads);
  refreshing_.insert(provider);
  auto& slot = refresh_threads_[provider];
  // Joining under read_lock_ cannot deadlock: the old thread cleared its mark while holding this
  // lock and takes no lock afterwards.
  if (slot.joinable()) slot.join();  // the previous refresh has finished (its mark is cleared)
  slot = std::thread([this, provider, fresh, binding_epoch, adapter] {
    refresh_activity(provider, fresh, binding_epoch, adapter);
  });
}

void DesktopSessions::refresh_activity(const std::string& provider, std::vector<std::pair<std::string, Json>> candidates,
                                       std::uint64_t binding_epoch, IntegrationAdapter* adapter) {
  // Linux thread names hold 15 characters plus the terminator, and a longer name would be
  // rejected. The result is "desktop-activit" for both providers.
  pthread_setname_np(pthread_self(), ("desktop-activity-" + provider).substr(0, 15).c_str());
  const std::string prefix = provider + "\n" + std::to_string(binding_epoch) + "\n";
  for (const auto& [id, signature] : candidates) {
    {
      // Checked before each candidate, so a close or rebinding stops the loop early. The break
      // still reaches the final lines, which clear the mark.
      std::lock_guard lock(read_lock_);
      const auto now = adapters_.find(provider);
      if (closed_ || integration(provider).binding_epoch != binding_epoch || now == adapters_.end() ||
          now->second.get() != adapter) {
        break;
      }
    }
    try {
      // Joins a detail read already in progress for the same chat and also settles its receipts
      // through after_detail.
      const Json detail = shared_read(provider, "detail", id, Json::object());
      if (disconnected(detail)) continue;
      Json fields = Json::object();
      if (detail.is_object() && detail.contains("session") && detail["session"].is_object()) {
        for (const char* field : {"turnId", "turnStatus"}) {
          if (detail["session"].contains(field)) fields[field] = detail["session"][field];
        }
      }
      std::lock_guard lock(read_lock_);
      // Stores the signature seen in the list, not one from the detail, so a change made during
      // the read shows up as a mismatch next time. Empty fields are stored too, which avoids
      // rereading an unchanged chat.
      if (integration(provider).binding_epoch == binding_epoch) activity_[prefix + id] = Activity{signature, fields};
    } catch (const std::exception&) {
      // A refusal or I/O failure leaves the row without activity fields.
    }
  }
  std::lock_guard lock(read_lock_);
  // Must be the thread's last step, since enrich_activity may join this thread as soon as the mark
  // is gone.
  refreshing_.erase(provider);
}

// ---- workspace ----------------------------------------------------------------------------------

std::shared_ptr<DesktopWorkspace> DesktopSessions::workspace_vantry(const std::string& provider, const std::string& sid) {
  if (!is_provider(provider)) throw InvalidInput(kUnsupported);
  require_enabled(provider);
  check_sid(sid);
  const std::string key = provider + "\n" + sid;
  Integration& state = integration(provider);
  std::uint64_t epoch = 0;
  std::optional<Json> row;
  {
    std::lock_guard lock(read_lock_);
    if (state.binding_changes > 0) throw VantryUnavailable(kClientStateChanged);
    epoch = state.binding_epoch;
    const auto cached = roots_.find(key);
    // A row is reused only for the same binding and for less than ten seconds. The steady clock
    // keeps changes of the system time from stretching that.
    if (cached != roots_.end() && cached->second.binding_epoch == epoch &&
        std::chrono::steady_clock::now() - cached->second.at < kRootReuse) {
      row = cached->second.row;
    }
  }
  if (!row) {
    Json listed = call(provider, "list", std::nullopt, Json::object());
    if (Json* rows = rows_of(listed)) {
      for (const Json& candidate : *rows) {
        if (candidate.is_object() && candidate.value("id", Json()) == Json(sid)) row = candidate;
      }
    }
    if (!row) throw InvalidInput(kNoSession);
    std::lock_guard lock(read_lock_);
    // The list was read without the lock, so the epoch is compared again before caching. A row of
    // the old binding must not be stored as current.
    if (state.binding_epoch != epoch || state.binding_changes > 0) throw VantryUnavailable(kClientStateChanged);
    roots_[key] = CachedRoot{std::chrono::steady_clock::now(), *row, epoch};
  }
  const std::string host = text_field(*row, "host", "local");
  // Only a chat of this computer gets a workspace here: a row of another host names a directory
  // there, and binding it locally would open this computer's files instead.
  if (host.starts_with("wsl-claude:")) throw VantryUnavailable(kWslWorkspace);
  if (host != "local") throw VantryUnavailable(kRemoteWorkspace);
  const std::string root = text_field(*row, "cwd");
  std::error_code ec;
  // Checked on every call, even with a cached row, because the directory can vanish in between.
  // The overload with an error code reports failure as false instead of throwing.
  if (root.empty() || root.front() != '/' || !std::filesystem::is_directory(root, ec)) {
    throw VantryUnavailable(kWorkspaceRoot);
  }
  return std::make_shared<DesktopWorkspace>(*this, provider, sid, root);
}

// Uses the same history_images_ that after_detail passes to bind_history_images for this provider
// and chat.
Json DesktopSessions::image_preview(const std::string& provider, const std::string& sid, const std::string& image_id) {
  if (!is_provider(provider)) throw InvalidInput(kUnsupported);
  require_enabled(provider);
  check_sid(sid);
  {
    std::lock_guard lock(read_lock_);
    if (closed_) throw VantryUnavailable(kManagerClosed);
  }
  return history_image_preview(history_images_, adapter(provider), provider, sid, image_id);
}

std::shared_ptr<terminals::TerminalManager> DesktopSessions::terminal_manager() {
  // client_lock_ is held across the closed check and the creation. close() sets the flag first and
  // takes this lock later, so a manager is either created in time to be closed or not created at
  // all.
  std::lock_guard lock(client_lock_);
  {
    std::lock_guard read(read_lock_);
    if (closed_) throw VantryUnavailable(kManagerClosed);
  }
  if (!terminals_) terminals_ = std::make_shared<terminals::TerminalManager>(options_.terminals);
  return terminals_;
}

// ---- status, notifications, close ---------------------------------------------------------------

Json DesktopSessions::status() {
  Json out = Json::object();
  for (const char* provider : {"claude", "deepseek"}) {
    try {
      Json value = adapter(provider).status();
      out[provider] = value.is_object() ? value : Json{{"connected", false}};
    } catch (const std::exception&) {
      out[provider] = Json{{"connected", false}};
    }
  }
  return out;
}

Json DesktopSessions::notification_rows() {
  Json out = Json::array();
  {
    std::lock_guard lock(read_lock_);
    if (!options_.gateway_running || closed_) return out;
  }
  for (const char* provider : {"claude", "deepseek"}) {
    try {
      if (!enabled(provider)) continue;
      const Json state = adapter(provider).status();
      // Claude also counts as usable when only its command line tool is available. The other
      // provider has to be connected.
      const bool usable = state.value("connected", false) == true ||
                          (std::string(provider) == "claude" && state.value("cliAvailable", false) == true);
      if (!usable) continue;
      Json listed = shared_read(provider, "list", std::nullopt, Json::object());
      if (disconnected(listed)) continue;
      if (Json* rows = rows_of(listed)) {
        for (Json& row : *rows) {
          if (text_field(row, "id").empty()) continue;
          // The original host is replaced by a marker for the integration, such as
          // "desktop:claude". This changes only the copy made for this caller.
          row["host"] = std::string("desktop:") + provider;
          row["provider"] = provider;
          out.push_back(std::move(row));
        }
      }
    } catch (const std::exception&) {
      // This integration is skipped this round.
    }
  }
  return out;
}

void DesktopSessions::close() {
  {
    std::lock_guard lock(read_lock_);
    // Later calls return at once, which lets the destructor call this after an explicit close.
    if (closed_) return;
    closed_ = true;
  }
  models_->close();
  std::map<std::string, std::thread> threads;
  {
    std::lock_guard lock(read_lock_);
    // The threads are moved out under the lock and joined without it, because refresh_activity
    // needs read_lock_ to finish.
    threads.swap(refresh_threads_);
  }
  for (auto& [provider, thread] : threads) {
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<terminals::TerminalManager> terminals;
  {
    std::lock_guard lock(client_lock_);
    terminals.swap(terminals_);
  }
  if (terminals) terminals->close();
  // Waits for open change windows, so no write is between its receipt and its adapter call when
  // the adapters close. Any new code that takes several integration locks has to follow this
  // order.
  std::unique_lock codex(integration("codex").lock), deepseek(integration("deepseek").lock),
      claude(integration("claude").lock);
  for (auto& [provider, adapter] : adapters_) {
    // One adapter that fails to close is logged and does not keep the others open.
    try {
      adapter->close();
    } catch (const std::exception& e) {
      log_warning(std::string("desktop sessions: closing ") + provider + ": " + e.what());
    }
  }
  // The receipt stores close last, after the writes that record into them have ended and the
  // adapters are shut.
  for (auto& [provider, store] : extra_receipts_) store->close();
  default_receipts_->close();
}

}  // namespace pelorin::clients
