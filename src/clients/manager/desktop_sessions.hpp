// DesktopSessions: the one object through which the phone reaches the chats of the other desktop
// agents ("claude", "deepseek"). It holds one adapter per integration (IntegrationAdapter),
// admits only a fixed allowlist of operations, and gives every mutation a durable, at-most-once
// receipt (ReceiptStore): a mutation whose outcome is unconfirmed is never dispatched again, and a
// retry under the same request id answers the recorded outcome. Around that it shares identical
// concurrent reads (each caller gets its own copy), decorates chats with the gateway's display
// metadata and pins, fills list rows with turn activity in the background, binds a chat's
// workspace for file and terminal access (DesktopWorkspace), and hands live chat rows to
// notification watches. It never runs an agent itself.
//
// Locks, in the order they are taken: the client lock (re-entrant: the terminal manager's
// creation) → an integration's lock (re-entrant; held for a change window, by workspace and
// terminal operations of a binding) → the read lock or a receipt database's lock (leaves, never
// held across an adapter call). Reads take no integration lock: they are invalidated by epochs.
// A change window bumps the integration's read epoch (so a read that starts inside it is not
// shared); a rebinding window (client management, accounts) also bumps the binding epoch, which
// refuses every read and binding that overlapped it with "客户端状态已变化，请重试".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/service/keyed_ledger.hpp"
#include "clients/manager/archive_record.hpp"
#include "clients/manager/display_metadata.hpp"
#include "clients/manager/integration_adapter.hpp"
#include "clients/manager/model_catalogs.hpp"
#include "clients/manager/receipt_store.hpp"
#include "core/json.hpp"
#include "features/attachments/tool_images.hpp"
#include "features/attachments/uploads.hpp"
#include "features/terminals/terminal_manager.hpp"

namespace pelorin::clients {

inline constexpr const char* kClientStateChanged = "客户端状态已变化，请重试";
inline constexpr const char* kIntegrationDisabled = "此应用已关闭，请在应用管理中开启";
inline constexpr const char* kManagerClosed = "客户端连接已关闭";

class DesktopSessions;

struct DesktopSessionsOptions {
  // The gateway's data directory; the integration directory is `desktop-sessions/` inside it.
  std::filesystem::path data_dir;
  // "claude" and/or "deepseek"; an integration without an adapter answers that it is not available.
  std::map<std::string, std::shared_ptr<IntegrationAdapter>> adapters;
  // The serving gateway's manager (notification rows are read only there).
  bool gateway_running = false;
  // Detail reads per background activity refresh.
  std::size_t activity_reads = 8;
  // The terminals of bound workspaces.
  terminals::TerminalManagerOptions terminals;
  // Wall-clock seconds of the model catalogs (empty: the system clock).
  std::function<double()> clock;
};

// A chat of another desktop bound to its project directory on this computer. Its identifier
// takes the place of a chat id for the workspace and terminal routes.
class DesktopWorkspace {
 public:
  DesktopWorkspace(DesktopSessions& sessions, std::string provider, std::string sid, std::string root);

  const std::string& provider() const { return provider_; }
  const std::string& sid() const { return sid_; }
  const std::string& root() const { return root_; }
  // The UUID version 5 (URL namespace) of provider + ":" + chat id.
  const std::string& identifier() const { return identifier_; }
  std::string host() const { return "local"; }
  // {cwd: root} for its own identifier only ("会话标识不一致").
  Json get(const std::string& identifier) const;
  // Runs a workspace operation under the integration lock, once the integration is still enabled.
  void run(const std::function<void()>& work) const;
  // A terminal action of the terminal manager for the login `owner`.
  Json terminal(const std::string& owner, const std::string& action, const Json& params) const;

 private:
  DesktopSessions& sessions_;
  const std::string provider_, sid_, root_, identifier_;
};

class DesktopSessions {
 public:
  explicit DesktopSessions(DesktopSessionsOptions options);
  ~DesktopSessions();
  DesktopSessions(const DesktopSessions&) = delete;
  DesktopSessions& operator=(const DesktopSessions&) = delete;

  // One allowlisted operation on `provider`'s chat `sid` (none for list, projects, create and
  // account). Reads answer their (decorated) data, writes their outcome record.
  Json call(const std::string& provider, const std::string& action, const std::optional<std::string>& sid,
            Json body = Json::object());
  // The list read with `vantryPinned` on each row and turn activity from the cache.
  Json list_with_activity(const std::string& provider);
  // provider → the adapter's status ({"connected": false} when it cannot be read).
  Json status();
  // Live chat rows of the enabled, connected integrations, for notification watches.
  Json notification_rows();
  bool enabled(const std::string& provider);
  // Refuses (Refusal) when `provider` is switched off.
  void require_enabled(const std::string& provider);
  // The enabled providers among "codex", "claude", "deepseek", in that order.
  Json navigation_clients();
  // The chat's workspace on this computer (chats of other hosts are refused).
  std::shared_ptr<DesktopWorkspace> workspace_vantry(const std::string& provider, const std::string& sid);
  // A history image of the chat by its 64-hex id (registered by a detail read of that chat):
  // {previewBytes, previewMime, previewSha256, name}, read through the adapter's "image" action.
  Json image_preview(const std::string& provider, const std::string& sid, const std::string& image_id);
  // The user settles a mutation left "unknown" by ignoring it (it then no longer blocks archiving).
  Json ignore(const std::string& provider, const std::string& sid, const Json& request_id);
  attachments::DesktopUploads& uploads() { return uploads_; }
  // The one terminal manager of bound workspaces, made on first use.
  std::shared_ptr<terminals::TerminalManager> terminal_manager();
  const std::filesystem::path& directory() const { return directory_; }

  // Directory projects (manager_projects.cpp): a directory chosen with the picker, saved for an
  // environment of `provider` (its key from the projects read), answered in public form.
  Json register_project(const std::string& provider, const Json& environment, const Json& path, const Json& create);
  // The picker's listing of `path` in that environment (a new folder `name` made first).
  Json project_directories(const std::string& provider, const Json& environment, const Json& path,
                           const Json& hidden, const Json& name, const Json& identity);
  // The agent's own trust of a registered project's directory.
  Json project_trust(const std::string& provider, const Json& project_key, const Json& confirmed);

  // A change window on an integration; client management and account operations open rebinding
  // ones. Held by the caller for the whole change.
  class ChangeWindow {
   public:
    ChangeWindow(DesktopSessions& sessions, const std::string& integration, bool rebinding);
    ~ChangeWindow();
    ChangeWindow(const ChangeWindow&) = delete;
    ChangeWindow& operator=(const ChangeWindow&) = delete;

   private:
    DesktopSessions& sessions_;
    std::string integration_;
    bool rebinding_;
  };

  // Stops reads, activity refreshes and terminals, waits for open change windows, closes the
  // adapters and the receipt databases. Idempotent.
  void close();

 private:
  friend class DesktopWorkspace;
  struct Integration {
    std::recursive_mutex lock;
    std::uint64_t read_epoch = 0;
    std::uint64_t read_changes = 0;
    std::uint64_t binding_epoch = 0;
    std::uint64_t binding_changes = 0;
  };
  struct Activity {
    Json signature;
    Json fields;
  };
  struct CachedRoot {
    std::chrono::steady_clock::time_point at;
    Json row;
    std::uint64_t binding_epoch = 0;
  };

  Integration& integration(const std::string& name);
  IntegrationAdapter& adapter(const std::string& provider);
  ReceiptStore& receipts(const std::string& provider);
  app::KeyedLedger& pins(const std::string& provider);
  Json settings();
  std::string display_scope(const std::string& provider, const Json& row);
  std::string archive_scope(const std::string& provider, const std::string& sid);

  Json shared_read(const std::string& provider, const std::string& action, const std::optional<std::string>& sid,
                   const Json& body);
  void after_detail(const std::string& provider, const std::optional<std::string>& sid, Json& answer);
  Json decorate(const std::string& provider, const std::string& action, Json answer);
  Json projects(const std::string& provider, Json answer);
  Json environments(const std::string& provider);
  // Environment rows with their keys, private fields kept (manager_projects.cpp).
  Json environment_rows(const std::string& provider);
  Json select_environment(const std::string& provider, const Json& key, bool preflight);
  // Registered projects of `provider` whose environment is still among `environments`.
  void append_registered(const std::string& provider, const Json& environments, Json& projects);
  // A create body naming a registered project gains `directoryProject` (checked again first).
  Json creation_body(const std::string& provider, Json body);
  Json pin(const std::string& provider, const std::string& sid, const Json& body);
  Json metadata(const std::string& provider, const std::string& action, const std::string& sid, const Json& body);
  Json archive(const std::string& provider, const std::string& sid, const Json& body);
  Json write(const std::string& provider, const std::string& action, const std::optional<std::string>& sid,
             Json body);
  void enrich_activity(const std::string& provider, Json& rows, std::uint64_t binding_epoch,
                       IntegrationAdapter* adapter);
  void refresh_activity(const std::string& provider, std::vector<std::pair<std::string, Json>> candidates,
                        std::uint64_t binding_epoch, IntegrationAdapter* adapter);

  const DesktopSessionsOptions options_;
  const std::filesystem::path directory_;
  std::map<std::string, std::shared_ptr<IntegrationAdapter>> adapters_;
  std::map<std::string, std::unique_ptr<Integration>> integrations_;
  std::map<std::string, std::unique_ptr<app::KeyedLedger>> pins_;
  DisplayMetadata display_;
  RenameCommands renames_;
  std::map<std::string, std::unique_ptr<ArchiveRecord>> archives_;
  attachments::DesktopUploads uploads_;
  app::KeyedLedger projects_;  // projects/projects.json: registered directory projects
  attachments::HistoryImages history_images_;

  std::recursive_mutex client_lock_;
  std::shared_ptr<terminals::TerminalManager> terminals_;  // GUARDED_BY(client_lock_)

  std::mutex read_lock_;
  bool closed_ = false;
  std::map<std::string, std::shared_future<Json>> in_flight_;
  std::map<std::string, Activity> activity_;
  std::set<std::string> refreshing_;
  std::map<std::string, std::thread> refresh_threads_;
  std::map<std::string, CachedRoot> roots_;

  std::unique_ptr<ReceiptStore> default_receipts_;
  std::map<std::string, std::unique_ptr<ReceiptStore>> extra_receipts_;
  std::map<std::string, std::string> receipt_errors_;

  // The chat's model identity now (nullopt: the adapter keeps no catalog for it).
  std::optional<ChatModelIdentity> model_identity(const std::string& provider, const std::string& sid);
  std::unique_ptr<ModelCatalogs> models_;
};

}  // namespace pelorin::clients
