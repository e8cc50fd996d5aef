// The runtime of chats started in the Codex CLI: nobody owns them, so when the phone explicitly
// continues one we join it through the Codex app-server daemon of its home (locally its control
// socket through `codex app-server proxy`, on an SSH host the same proxy run through `ssh`),
// resume it there and keep a state record per joined chat, shaped like the desktop's, folded from
// the daemon's notifications and re-read after every write.
//
// Passive reads never start or resume anything. A daemon is started at most once per failed
// connection (start lock + start generation). A write whose result is unknown is never repeated.
//
// Thread-safe. One re-entrant lock guards every map and is released while the daemon answers;
// explicit attaches are serialised per chat. Notifications, server requests and the disconnect
// arrive on the client's reader thread; refreshes run on their own threads, joined by close().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/codex/app_server.hpp"
#include "clients/codex/goal_runtime.hpp"
#include "core/json.hpp"
#include "features/sessions/chat_runtime.hpp"

namespace pelorin::codex {

// ---- where the CLI is ----

// The root of the managed daemon package in `codex_home` (it may not exist).
std::filesystem::path managed_package_root(const std::filesystem::path& codex_home);
// The managed package's executable, when its `current` entry holds an executable one.
std::optional<std::filesystem::path> managed_executable(const std::filesystem::path& codex_home);

struct CliSearch {
  std::filesystem::path codex_home;
  std::filesystem::path home;                     // the user's home directory
  std::string path;                               // the PATH searched for `codex`
  std::optional<std::string> configured;          // a configured CLI path; "codex" means: search
  std::optional<std::filesystem::path> app_runtime;  // the runtime inside the desktop App
};
// The executable to run; AppServerUnavailable "Configured Codex CLI is unavailable" or
// "Codex CLI executable is unavailable".
std::filesystem::path select_cli_executable(const CliSearch& search);

// ---- SSH hosts ----

// One POSIX shell word that stands for `text` exactly.
std::string shell_quote(const std::string& text);
// False for aliases that are empty, start with '-' or contain whitespace.
bool valid_ssh_alias(const std::string& alias);
// `ssh … <alias> exec "$SHELL" -lc <quoted script>`; std::invalid_argument for a refused alias.
std::vector<std::string> ssh_command(const std::string& alias, const std::string& script);
// The remote scripts: connect to the daemon through the proxy; start the installed daemon.
// Both exit 73 when no CLI is found.
std::string remote_proxy_script();
std::string remote_daemon_start_script();
// The short-lived runtime on the host (`app-server --listen stdio://`), started in `cwd` when that
// is a directory there, else in the host's Codex home; exits 73 when no CLI is found.
std::string remote_runtime_script(const std::string& cwd);

// The wait before the next refresh attempt after `current` (0.25 s, ×4, at most 15 s).
std::chrono::milliseconds next_refresh_delay(std::chrono::milliseconds current,
                                             std::chrono::milliseconds ceiling = std::chrono::seconds(15));

// ---- the runtime ----

// The saved row of a chat as the chat store lists it.
struct SavedCliThread {
  std::string origin;    // "cli" for chats started in the CLI
  std::string cwd;
  std::string provider;  // model provider
};

class CliSessions {
 public:
  using StateCallback = std::function<void(const std::string& thread_id, const Json& state)>;
  using DisconnectCallback = std::function<void(const std::optional<std::string>& thread_id)>;
  using SavedLookup = std::function<std::optional<SavedCliThread>(const std::string& thread_id)>;

  struct Options {
    std::filesystem::path codex_home{};
    std::optional<std::string> ssh_alias{};  // none: this computer
    CliSearch search{};                      // local executable choice (codex_home is filled in)
    // Variables set for every child (proxy, daemon start). Never logged.
    std::map<std::string, std::optional<std::string>> env{};
    SavedLookup saved{};
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds start_timeout{25000};
    std::chrono::milliseconds request_timeout{30000};
    std::chrono::milliseconds refresh_retry{250};
    std::chrono::milliseconds refresh_retry_max{15000};
    std::chrono::milliseconds stop_grace{2000};
  };

  CliSessions(Options options, StateCallback on_state, DisconnectCallback on_disconnect);
  ~CliSessions();
  CliSessions(const CliSessions&) = delete;
  CliSessions& operator=(const CliSessions&) = delete;

  // SSH hosts always; locally when the control socket or a managed package exists.
  bool available() const;
  // Without `explicit_attach` nothing is started or resumed and the result is none.
  std::optional<Json> attach(const std::string& thread_id, bool explicit_attach);
  // Starts a new chat in `cwd` (locally an existing directory: InvalidInput "CLI 项目目录不存在"),
  // names it `title` and joins it; its state. `on_start` runs just before `thread/start` is sent
  // (nothing native has happened before it), `on_created` once the answer's id, directory and
  // provider are verified, before anything else; a failure after `on_start` may have made the chat.
  struct CreateCallbacks {
    std::function<void()> on_start;                             // just before `thread/start` is sent
    std::function<void(const std::string& thread_id)> on_created;  // its id, before anything else
  };
  Json create(const std::string& cwd, const std::string& title, const CreateCallbacks& callbacks);
  // Follower request → app-server request; the result.
  Json call(const std::string& thread_id, const std::string& method, const Json& params);
  // Reads the chat again and merges what events delivered meanwhile; the new state.
  Json refresh(const std::string& thread_id);
  std::optional<Json> state(const std::string& thread_id) const;
  bool joined(const std::string& thread_id) const;
  // A goal request for a joined chat (`thread/goal/get`, `thread/goal/set`, `thread/goal/clear`
  // with its threadId); reads are replay-safe. The app-server's failures as they are.
  Json goal_request(const std::string& thread_id, const std::string& method, Json params);
  // The archive change of a chat of this runtime (see archive_thread in thread_runtime.hpp):
  // connects and checks the home now and, without `disconnect`, that every id of `subtree` is
  // archivable and none has a request waiting here (ArchiveNotSent otherwise). The returned change
  // refuses to run on another connection than this one; with `disconnect` it first stops the
  // subtree's work and runs `check_scope`, then sends thread/archive.
  std::function<void()> archive_call(const std::string& thread_id, bool archived, const std::vector<std::string>& subtree,
                                     bool disconnect, std::function<void()> check_scope = {});
  // How many times this runtime started a daemon.
  int daemon_starts() const { return daemon_starts_.load(); }
  void close();

 private:
  struct Refresh;

  CodexAppServer& client();
  Json connect_explicit();
  void start_daemon();
  void check_home(const Json& info);
  Json attach_explicit(const std::string& thread_id);
  Json build_state(const Json& thread, const std::string& thread_id) const;
  void on_event(const Json& message);
  void on_server_request(const Json& message);
  void on_lost();
  void invalidate(const std::string& thread_id, std::uint64_t generation);
  void forget(const std::string& thread_id);
  void deliver(const std::string& thread_id);
  void require_joined(const std::string& thread_id, const char* message);
  void queue_refresh(const std::string& thread_id);
  void refresh_loop(const std::string& thread_id, const std::shared_ptr<Refresh>& job);
  Json inputs(const Json& params) const;
  Json request(const std::string& method, const Json& params, bool replay_safe);

  const Options options_;
  const StateCallback on_state_;
  const DisconnectCallback on_disconnect_;

  std::mutex client_mutex_;
  std::unique_ptr<CodexAppServer> client_;
  std::mutex start_mutex_;
  std::uint64_t start_generation_ = 0;  // guarded by start_mutex_
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<int> daemon_starts_{0};
  std::optional<std::string> remote_home_;

  mutable std::recursive_mutex mutex_;
  std::uint64_t generation_ = 1;  // the current connection; bumped when it is lost
  std::map<std::string, std::uint64_t> joined_;
  std::set<std::string> attaching_;
  std::map<std::string, Json> metadata_;
  std::map<std::string, Json> states_;
  std::map<std::string, Json> requests_;  // request id (dumped) → the server request
  std::set<std::string> consumed_;
  std::map<std::string, std::shared_ptr<Refresh>> refreshing_;
  // Refresh threads with their jobs; finished ones are joined when the next one starts.
  std::vector<std::pair<std::shared_ptr<Refresh>, std::thread>> refresh_threads_;
  std::map<std::string, std::shared_ptr<std::mutex>> attach_locks_;
  bool closed_ = false;
};

// CliSessions as an owner of chats for the chat service: it resumes a saved chat and then owns it;
// its states arrive as whole snapshots. Not following; a joined chat's goal goes through it.
class CliRuntime final : public sessions::ChatRuntime, public GoalCalls {
 public:
  CliRuntime(CliSessions::Options options, sessions::RuntimeEvents events);
  ~CliRuntime() override;

  const sessions::RuntimeCapabilities& capabilities() const override;
  bool available() override { return sessions_->available(); }
  void close() override { sessions_->close(); }

  Json resume(const std::string& thread_id) override;
  Json start_turn(const sessions::ChatHandle& chat, const sessions::TurnRequest& turn) override;
  Json steer_turn(const sessions::ChatHandle& chat, const sessions::TurnRequest& turn) override;
  Json interrupt(const sessions::ChatHandle& chat, const Json& turn_id) override;
  Json answer(const sessions::ChatHandle& chat, const sessions::Answer& answer) override;
  Json load_full_history(const sessions::ChatHandle& chat) override;
  Json update_settings(const sessions::ChatHandle& chat, const Json& settings) override;
  Json edit_last_user_turn(const sessions::ChatHandle& chat, const std::string& turn_id, const std::string& text,
                           const Json& service_tier) override;

  CliSessions& sessions() { return *sessions_; }

  // ---- new chats ----
  // Starts a chat in `cwd` (a directory of this computer) and joins it; its state afterwards.
  // Nothing native has happened until `on_start` runs: a failure before it can be retried, one
  // after it may have created the chat. `on_created` gets the id as soon as the daemon names it.
  Json create(const std::string& cwd, const std::string& title, const CliSessions::CreateCallbacks& callbacks) {
    return sessions_->create(cwd, title, callbacks);
  }

  // Goals of joined chats: GoalUnsupported "当前 CLI runtime 不支持原生目标" when the app-server
  // lacks them, GoalUnavailable "CLI runtime 目标操作结果未知，请刷新后确认" when the outcome is
  // unknown or the chat not joined, GoalError "CLI runtime 目标操作未完成" otherwise.
  Json get_goal(const std::string& thread_id) override;
  Json set_goal(const std::string& thread_id, const std::string& objective) override;
  Json set_goal_status(const std::string& thread_id, const std::string& status) override;
  Json edit_goal(const std::string& thread_id, const std::string& objective, const Json& token_budget) override;
  Json clear_goal(const std::string& thread_id) override;
  // True when reading the chat's goal works (goals are offered only then).
  bool supports_goal(const std::string& thread_id);

 private:
  const sessions::RuntimeEvents events_;
  std::unique_ptr<CliSessions> sessions_;
};

}  // namespace pelorin::codex
