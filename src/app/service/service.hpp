// Vantry: the chat service object of one execution host. It follows chats live through their
// owners (ChatRuntime: the desktop App's follower, the saved-CLI runtime), keeps each chat's
// LiveSession, applies the states the owners send, recovers lost connections in its maintenance
// loop, and answers what the phone reads: chat views, timeline pages, lists, activity, live
// updates (LiveWatch), the notification feed and the desktop idle check. The HTTP routes call
// these operations directly; every one is thread-safe. A chat's LiveSession is defined here only
// so that the lock rules below can name its lock: callers outside the service never take its locks.
//
// Locks, outermost first: the account operation gate of the host (gated operations only) → a
// chat's action lock → activation lock → attach lock → the chat's condition lock (LiveSession).
// The service lock guards the live map, origins, listed ids, the notification bookkeeping and
// the background flags; it is held only briefly, and when a chat's condition lock is needed too
// the service lock is taken first (never the other way round). Neither a chat's condition lock
// nor the service lock is ever held during a runtime request, a store read or a child process;
// the attach and activation locks are, since they serialise exactly those. A runtime's reader
// thread delivers its events (the desktop's with the IPC event lock held); it takes the service
// lock, then (after releasing it) a chat's condition lock, and never waits for a runtime answer. The
// submission ledger's lock is a leaf below all of these (taken inside a chat's action lock, and
// sometimes inside its condition lock); it is never held across a desktop request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/service/archive.hpp"
#include "app/service/background_tasks.hpp"
#include "app/service/cli_runtime.hpp"
#include "app/service/desktop_link.hpp"
#include "app/service/goals_ledger.hpp"
#include "app/service/goals_model.hpp"
#include "app/service/host_directory.hpp"
#include "app/service/live_session.hpp"
#include "app/service/notification_event.hpp"
#include "app/service/start_work.hpp"
#include "app/service/submission_ledger.hpp"
#include "clients/codex/desktop_ipc.hpp"
#include "clients/codex/desktop_runtime.hpp"
#include "clients/codex/goal_runtime.hpp"
#include "clients/codex/thread_runtime.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/accounts/operation.hpp"
#include "features/attachments/artifacts.hpp"
#include "features/attachments/uploads.hpp"
#include "features/sessions/chat_runtime.hpp"
#include "features/sessions/chat_store.hpp"

namespace pelorin::app {

class Vantry;

// The state of desktop tasks could not be proven (the idle check); nothing may be quit or switched.
struct TaskStateUnavailable : DesktopUnavailable {
  explicit TaskStateUnavailable(std::string message) : DesktopUnavailable(std::move(message), "task-state") {}
};

// Real-time waits of following and activation. The defaults are the product's; tests shorten them.
struct ServiceTiming {
  std::chrono::milliseconds attach_wait{1500};
  std::chrono::milliseconds owner_history_wait{100};
  std::chrono::milliseconds background_attach_wait{8000};
  std::chrono::milliseconds activation_attach_wait{750};
  std::chrono::milliseconds activation_pause{250};
  std::chrono::milliseconds activation_load{20000};
  // The goal runtime's answer limit, and the pause before a lost goal read is tried once more.
  std::chrono::milliseconds goal_request{15000};
  std::chrono::milliseconds goal_retry{250};
};

struct VantryOptions {
  std::string host = "local";
  std::filesystem::path codex_home;
  std::filesystem::path data_dir;
  // The desktop IPC endpoint; the Codex home's by default.
  std::optional<std::filesystem::path> ipc_path;
  std::optional<std::filesystem::path> codex_bin;
  // Time stamps (retries, idleness, navigation) come from here; the system clock by default.
  Clock* clock = nullptr;
  // Gated operations run inside the account operation gate; none: ungated.
  accounts::OperationAccounts* accounts = nullptr;
  // The saved chats of the host; a SessionStore on the Codex home by default.
  std::shared_ptr<sessions::ChatStore> store;
  // Opens desktop links; the system's opener by default.
  UrlOpener open_url;
  codex::DesktopIPC::Options ipc;
  // Builds the saved-CLI runtime (local_cli_runtime on this computer); none: CLI-origin chats
  // can only be followed through the desktop.
  CliRuntimeFactory cli_runtime;
  // Runs the maintenance loop and the upload clean-up on their own threads (tests drive
  // maintain_once() and collect_uploads() instead).
  bool maintenance_thread = true;
  // Blockers of the idle check beyond the desktop's own state (running or waiting chats, queued
  // or unknown submissions of the ledgers): true when any exists for `ids` on this host (all
  // hosts when `ids` is nullopt).
  std::function<bool(const std::optional<std::vector<std::string>>& ids)> idle_blockers;
  // The goal command ledger's entries as an object keyed "<thread id>:<request id>", read before
  // an archive is dispatched (never under the submission ledger's lock); none: the service's own
  // goal command ledger (tests put entries of their own here).
  std::function<Json()> goal_ledger_snapshot;
  ServiceTiming timing;
  // An SSH host's service: the alias its runtime is reached by (`ssh … <alias>`), and the
  // variables set for the ssh client. None: this computer (or a host reached otherwise).
  std::optional<std::string> ssh_alias;
  std::map<std::string, std::optional<std::string>> ssh_env;
};

struct ViewRequest {
  bool attach = true;
  bool background = false;
  bool force = false;
};

// What the phone sends with a message besides its text and submission id, as it arrived (the
// service validates every field). Null means "not given".
struct SendOptions {
  Json mode = "send";                 // "send", "steer" or "queue"
  Json skills = Json::array();        // selected skills
  Json work_mode{};                     // "default", "plan" or "goal"
  Json plan_response{};                 // {requestId, action[, text]} when answering a plan
  Json attachments{};                   // upload ids
  Json references{};                    // project file references
  Json ui_locale{};
};

struct ChatListRequest {
  std::string query{};
  std::int64_t limit = 100;
  std::int64_t offset = 0;
  bool archived = false;
  std::string source = "all";
  bool include_sources = false;
  bool local_only = false;
  std::optional<std::string> host_label{};
  std::optional<std::string> entry{};
  bool pin_order = false;
};

// One row of a chat list, already written as a JSON object's text (`head` then `tail`: the part
// shared by every request of one saved state, and this request's live fields, which rows without
// a live chat share), with what lists are ordered by. `id` lies in what `head` keeps alive.
struct ListedRow {
  std::shared_ptr<const std::string> head;
  std::shared_ptr<const std::string> tail;
  bool pinned = false;
  std::int64_t recency = 0;
  std::string_view id;
  std::string host;
};

struct ChatListResult {
  std::vector<ListedRow> rows;
  Json sources = Json::array();  // sorted; filled only when include_sources
  Json host_errors = Json::array();

  // The rows as the text of one JSON array appended to `out`, and as values.
  void append_rows_text(std::string& out) const;
  std::size_t rows_text_size() const;
  Json rows_json() const;
};

struct IdleCheckRequest {
  std::chrono::milliseconds timeout{20000};
  std::optional<std::vector<std::string>> ids{};
  bool allow_missing_ipc = false;
  bool allow_stopped_app = false;
};

// One live-update request's hold on a chat: it counts as a viewer of the chat (which keeps the
// chat followed) from Vantry::watch until it is destroyed, and waits for the chat's changes.
// Used by one thread; its waits take the chat's condition lock and release it while waiting.
class LiveWatch {
 public:
  struct Change {
    bool differs = false;  // the awaited difference holds
    bool closed = false;   // the service is closing
    std::int64_t sequence = 0;
  };

  ~LiveWatch();
  LiveWatch(const LiveWatch&) = delete;
  LiveWatch& operator=(const LiveWatch&) = delete;

  // Waits at most `timeout` until the chat's change count differs from `after` (or, when `epoch`
  // is given, its timeline epoch differs from it), the service closes, or `stop` (when given) is
  // set; whoever sets `stop` calls the waker() afterwards.
  Change wait(std::int64_t after, std::chrono::milliseconds timeout,
              const std::optional<std::string>& epoch = std::nullopt, const std::atomic<bool>* stop = nullptr);
  // Wakes the waits on this chat (from any thread, also after this watch is gone).
  std::function<void()> waker() const;
  // Waits `duration` unless the service closes or `stop` (as for wait()) is set first.
  void pause(std::chrono::milliseconds duration, const std::atomic<bool>* stop = nullptr);

 private:
  friend class Vantry;
  LiveWatch(std::shared_ptr<Vantry> service, std::shared_ptr<LiveSession> session);

  std::shared_ptr<Vantry> service_;
  std::shared_ptr<LiveSession> session_;
};

class Vantry : public std::enable_shared_from_this<Vantry> {
 public:
  static std::shared_ptr<Vantry> create(VantryOptions options);
  ~Vantry();
  Vantry(const Vantry&) = delete;
  Vantry& operator=(const Vantry&) = delete;

  const std::string& host() const { return host_; }
  std::string host_label() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& codex_home() const { return codex_home_; }
  sessions::ChatStore& store() const { return *store_; }
  codex::DesktopIPC& ipc() { return desktop_->ipc(); }
  Clock& clock() const { return *clock_; }

  // Installs the SSH hosts and WSL environments (local service only).
  void set_host_directory(std::shared_ptr<HostDirectory> directory);

  // This service for its own host, else the directory's service for an SSH host or "wsl:" id;
  // NotFound "未知 SSH 主机" otherwise.
  std::shared_ptr<Vantry> for_host(const std::string& host, bool cached = false);

  // ---- following ----

  // The chat's live record. Background mode (every read of the phone) returns at once and
  // refreshes on other threads; foreground mode attaches (briefly) and reads saved history when
  // nothing else is there. InvalidInput for an id that is not a thread id; the store's NotFound
  // for an inaccessible thread.
  std::shared_ptr<LiveSession> session(const std::string& thread_id, bool attach = true, bool background = false,
                                       bool force = false);
  // Connects the chat for a phone action, opening it in the desktop App when needed (gated).
  std::shared_ptr<LiveSession> activate(const std::string& thread_id);
  // Replaces the IPC transport and activates the chat (gated; local desktop chats only).
  std::shared_ptr<LiveSession> rebuild_connection(const std::string& thread_id);
  bool desktop_restart_recommended();
  // A connected chat with an owner, for every write; IPCError otherwise.
  std::shared_ptr<LiveSession> target(const std::string& thread_id);
  // The chat is connected to its owner now.
  bool connected(const LiveSession& session) const;

  // One pass of the maintenance loop; returns the delay before the next one.
  std::chrono::seconds maintain_once();

  // Orderly shutdown within moments: wakes every waiter, unfollows what is followed, closes the
  // runtimes (requests in flight fail as of unknown outcome), then stops the maintenance loop and
  // background threads. Idempotent.
  void close();
  bool closed() const { return closed_.load(); }

  // ---- what the phone reads ----

  // Follows the chat in the background (as a read of the phone does) and counts a viewer of it
  // while the returned watch lives. InvalidInput / NotFound as session().
  LiveWatch watch(const std::string& thread_id);

  Json view(const std::string& thread_id, const ViewRequest& request = {});
  // The same view, shared: built once per change of the chat for every phone that follows it.
  std::shared_ptr<const Json> shared_view(const std::string& thread_id, const ViewRequest& request = {});
  // That view as compact JSON text, written once per change for every stream that sends it.
  std::shared_ptr<const std::string> shared_view_text(const std::string& thread_id, const ViewRequest& request = {});
  // mode "page" (options limit, before), "changes" (after, epoch, start), "detail" (cursor,
  // offset, version).
  Json timeline_read(const std::string& thread_id, const std::string& mode = "page",
                     const Json& options = Json::object());
  ChatListResult list(const ChatListRequest& request = {});
  Json host_errors() const;
  Json activity(const Json& ids);
  Json subagents(const std::string& thread_id, const std::optional<std::string>& agent_id = std::nullopt);
  Json discovery_diagnostics(const std::optional<std::string>& thread_id = std::nullopt);

  // ---- the notification worker ----

  std::shared_ptr<NotificationEvent> notification_event() const;
  void share_notification_event(std::shared_ptr<NotificationEvent> event);
  Json notification_candidates();
  Json notification_updates();
  std::shared_ptr<LiveSession> notification_session(const std::string& thread_id);
  bool release_notification_session(const std::shared_ptr<LiveSession>& session);

  // ---- what the phone sends (submissions.cpp) ----

  // ---- thread settings (chat_settings.cpp) ----

  // The permission presets the chat may switch to, each with the reason it is unavailable
  // (Linux checks: this build on Linux, local host).
  Json permission_options(const std::string& thread_id);
  // Applies a permission preset through the chat's owner (gated): {applied, confirmed,
  // permissionMode}. `full-access` needs `confirmed`; that is checked before anything is asked.
  Json permissions(const std::string& thread_id, const std::string& preset, bool confirmed,
                   const std::optional<std::string>& expected_runtime = std::nullopt);
  // Applies a model and effort, and Fast mode when given (gated): {applied, confirmed, model,
  // effort[, serviceTier]}.
  Json settings(const std::string& thread_id, const std::string& model, const std::string& effort,
                std::optional<bool> fast_mode = std::nullopt);

  // Records the message under its submission id and sends it (mode "send" or "steer") or queues
  // it ("queue"): {status: queued, id}, {status: accepted, id, result}, or for a repeated id
  // {status, duplicate: true, id} without anything sent again (gated). SubmissionRefused
  // guarantees nothing was recorded or sent.
  Json send(const std::string& thread_id, const Json& text, const Json& submission_id,
            const SendOptions& options = {});
  // Answers a pending approval, question, permission request, plan or form.
  Json respond(const std::string& thread_id, const Json& request_id, const Json& response);
  // Stops the running turn.
  Json interrupt(const std::string& thread_id);
  // Asks the owner for the chat's complete history.
  Json full_history(const std::string& thread_id);
  // Withdraws a message that is still queued.
  Json cancel_queued(const std::string& thread_id, const Json& submission_id);
  // A stop holds the chat's queued messages (they wait for the user instead of leaving when the
  // chat turns idle); this lets them go again, in queue order. Answers {released: count}.
  Json release_queue(const std::string& thread_id);
  // Declares the outcome of an unconfirmed message irrelevant (gated).
  Json ignore_submission(const std::string& thread_id, const Json& submission_id);
  // The queue editor's snapshot, with the receipts of `receipt_ids` (at most 16 UUIDs).
  Json message_management(const std::string& thread_id, const Json& receipt_ids);
  // Reorders, edits, withdraws or ignores entries of the chat's queue (gated); the new snapshot.
  Json manage_messages(const std::string& thread_id, const Json& body);
  // Marks the chat's unconfirmed messages that its saved history shows as received accepted.
  void reconcile_submissions(const std::shared_ptr<LiveSession>& session);
  // True when a queued or unconfirmed message exists for one of `thread_ids` (any when nullopt).
  bool submissions_block(const std::optional<std::vector<std::string>>& thread_ids);
  // Submission ids of the chat that are still queued, in queue order.
  std::vector<std::string> queued_submissions(const std::string& thread_id);

  // ---- native goals (goals.cpp) ----

  // Pauses ("paused") or resumes ("active") the chat's goal under the phone's request id (gated);
  // a resume then sends the activation message once. Answers the command answer.
  Json set_goal_status(const std::string& thread_id, const Json& status, const Json& request_id,
                       const Json& ui_locale, const Json& expected);
  Json cancel_goal(const std::string& thread_id, const Json& request_id, const Json& expected);
  Json edit_goal(const std::string& thread_id, const Json& objective, const Json& request_id, const Json& expected);
  // The goal command ledger; readers outside the goal code use only its snapshot().
  const GoalLedger& goal_commands() const { return *goal_commands_; }
  // Goals of desktop chats can be changed here: the host is this computer and its runtime exists.
  bool goal_runtime_available() const;

  // ---- attachments, artifacts and images (chat_attachments.cpp) ----

  // Stores a file the phone attaches to a message in the chat's private uploads.
  Json upload(const std::string& thread_id, const std::string& upload_id, const std::string& name,
              std::string_view bytes);
  Json upload_thumb(const std::string& thread_id, const std::string& upload_id, std::string_view bytes,
                    std::int64_t width, std::int64_t height);
  attachments::UploadPreview upload_preview(const std::string& thread_id, const std::string& upload_id,
                                            const std::string& variant);
  // A file the chat references (NotFound "文件不属于此聊天的工作目录" otherwise).
  attachments::ArtifactRecord artifact(const std::string& thread_id, const std::string& artifact_id);
  // An image the chat showed: a tool output's image (bytes) or a local image file (path).
  struct ImagePreview {
    std::string kind;  // "tool" or "desktop"
    std::string bytes;
    std::filesystem::path path;
    std::string mime;
    std::string sha256;
    std::string name;
  };
  ImagePreview desktop_image_preview(const std::string& thread_id, const std::string& image_id);
  // Removes expired uploads that no pending message names; returns how many.
  int collect_uploads();
  attachments::Uploads& uploads() { return *uploads_; }
  // ---- starting work from the phone (creations.cpp, project_service.cpp) ----

  // Creates a chat in the project `project_key` (or an independent one) under the phone's request
  // id (gated): {id, host, opened, message}. A repeated id answers what the first one created.
  Json create_chat(const Json& project_key, const Json& title, const Json& request_id, const Json& kind);
  // Forks at an answer, or edits a user message in place or into a fork (gated).
  Json message_action(const std::string& thread_id, const Json& body);
  // The chat this one was forked from: {id, title, turnId, host}, or null.
  Json fork_origin(const std::string& thread_id);
  // The projects new chats can be made in: the gateway's own and the desktop's.
  Json projects();
  Json project_environments() const;
  // The host whose service serves the project `key` (InvalidInput "请选择电脑 App 中已保存的项目").
  std::string project_host(const Json& key);
  // Validates (and with `create` makes) a directory and keeps it as a project.
  Json register_project(const Json& path, const Json& create, const Json& kind);
  Json project_directories(const Json& path, const Json& hidden, const Json& name, const Json& identity);
  // Reads, and when confirmed writes, the desktop's trust of a project's directory.
  Json project_trust(const Json& key, const Json& confirmed, const Json& confirmation);
  // The gateway's own pin of a chat: {id, vantryPinned, clientId, revision, host}.
  Json pin(const std::string& thread_id, const Json& pinned, const Json& client_id, const Json& revision);
  // Renames a chat through a short-lived runtime, under a receipt (gated): {id, host, title}.
  Json rename(const std::string& thread_id, const Json& title, const Json& request_id);
  // The desktop's sidebar organization of a chat (its native project and section); with a change
  // {id, kind, targetId, expectedId}, applied first under a receipt (gated).
  Json organization(const std::string& thread_id, const Json& change);
  // The chats this environment pinned.
  std::set<std::string> pinned_chats();

  // ---- archiving (archive_service.cpp) ----

  // Archives or unarchives the chat with its sub-agent subtree under the phone's request id
  // (gated): {id, archived, status: confirmed, host}. `disconnect` (null: not given) stops the
  // work of a CLI chat before archiving it.
  Json archive(const std::string& thread_id, const Json& archived, const Json& request_id,
               const Json& disconnect = nullptr);
  // The chat's archive flag and the archive requests of uncertain outcome that its current flags
  // do not prove yet: {id, host, archived, pending: [{requestId, archived}]}.
  Json archive_state(const std::string& thread_id);

  // Proves that no desktop task is running or waiting; InvalidInput when one is (the user must
  // act), TaskStateUnavailable when it cannot be proven. Run inside the account operation gate.
  void assert_desktop_idle(const IdleCheckRequest& request = {});

  // ---- for tests and diagnostics ----
  std::size_t live_count() const;
  std::shared_ptr<LiveSession> live_session(const std::string& thread_id) const;

 private:
  explicit Vantry(VantryOptions options);
  void start();

  template <class Body>
  decltype(auto) gated(Body&& body) {
    return accounts::operation(accounts_, host_, std::forward<Body>(body));
  }

  Clock::SteadyPoint now() const { return clock_->steady(); }
  std::shared_ptr<LiveSession> find_or_create(const std::string& thread_id, bool* created = nullptr);
  void load_origin(LiveSession& session);
  // The access record of a chat of `origin`: as it stands for `session` (its lock held), or for a
  // chat that is not live.
  Json access_record(const std::string& origin, const LiveSession& session) REQUIRES(session.mutex);
  Json access_record(const std::string& origin);
  // What a live chat adds to its access record, read under its lock.
  struct LiveAccess {
    bool connected = false;
    std::string probe;
    bool carries_goals = false;
    bool goal_supported = false;
    std::string runtime;
  };
  Json access_fields(const std::string& origin, const LiveAccess* live);
  void refresh_access_locked(LiveSession& session) REQUIRES(session.mutex);
  bool cli_available();

  void attach(const std::shared_ptr<LiveSession>& session, std::chrono::milliseconds timeout);
  void attach_cli_origin(const std::shared_ptr<LiveSession>& session, std::chrono::milliseconds timeout);
  void attach_desktop(const std::shared_ptr<LiveSession>& session, std::chrono::milliseconds timeout);
  // Waits on the chat's condition until it is connected or the service closes.
  bool wait_connected(LiveSession& session, std::chrono::milliseconds timeout);
  void read_saved_history(const std::shared_ptr<LiveSession>& session, bool force_install);
  void refresh_async(const std::shared_ptr<LiveSession>& session, bool force);
  void refresh_saved_async(const std::shared_ptr<LiveSession>& session);
  // Reads the saved history and reconciles receipts on a background thread; clears
  // `history_refreshing` (which the caller has set) when done.
  void read_saved_in_background(const std::shared_ptr<LiveSession>& session, bool force_install);
  std::shared_ptr<LiveSession> activate_unlocked(const std::string& thread_id);
  void open_in_desktop(const std::string& thread_id);

  // A request to the chat's owner (gated), with the owner's failures as IPCError.
  Json ask_owner(const std::shared_ptr<LiveSession>& session,
                 const std::function<Json(sessions::ChatRuntime&, const sessions::ChatHandle&)>& request);

  // The events of the runtime that `runtime` returns once it exists (null until then).
  sessions::RuntimeEvents events_of(std::function<sessions::ChatRuntime*()> runtime);
  void on_state(sessions::ChatRuntime& from, const sessions::StateChange& change);
  void on_followed_state(const sessions::StateChange& change);
  void on_resumed_state(sessions::ChatRuntime& from, const std::string& thread_id, const Json& state);
  void on_owners_changed(sessions::ChatRuntime& from, const std::optional<std::string>& departed);
  void on_connection_lost(sessions::ChatRuntime& from);
  void on_chat_lost(sessions::ChatRuntime& from, const std::optional<std::string>& thread_id);
  bool apply_change_locked(LiveSession& session, const sessions::StateChange& change) REQUIRES(session.mutex);
  // Disconnects the chat unless another runtime (than `from`) or another owner (than `owner`) has it.
  void invalidate(LiveSession& session, const std::string& message, const sessions::ChatRuntime* from,
                  const std::optional<std::string>& owner, const std::optional<std::string>& reason);
  void reset_notifications();
  void unfollow(const std::shared_ptr<LiveSession>& session);
  std::vector<std::shared_ptr<LiveSession>> live_snapshot() const;
  void maintenance_loop();

  // Starting work (creations.cpp).
  codex::ThreadRuntime::Options runtime_options(const std::filesystem::path& cwd, std::string failure = {}) const;
  Json project_record(const std::string& key);
  void confirm_desktop_project(const std::string& request_id, Json& entry, Json& project);
  // A CLI chat made in the CLI runtime and joined at once (creation ledger locked by the caller).
  void create_cli_thread(const std::string& request_id, Json& entry, const Json& project);
  // Appends a CLI project for each directory of this computer's CLI chats not listed yet.
  void add_cli_projects(Json& rows);
  Json fork_settings(const Json& state);
  void index_fork_origins();

  // Archiving (archive_service.cpp).
  Json archive_flags_record(const std::string& thread_id);
  std::vector<std::string> subtree_ids(const std::string& thread_id);
  ArchiveCommands::Change prepare_archive(const std::string& thread_id, bool archived, bool disconnect, bool cli,
                                          const std::string& cwd);

  // Submissions (submissions.cpp).
  Json dispatch(const std::shared_ptr<LiveSession>& session, const std::string& submission_id);
  void send_queued(const std::shared_ptr<LiveSession>& session, const std::string& submission_id);
  // Marks (or unmarks) every queued message of the chat as held; how many changed.
  std::size_t hold_queue(const std::string& thread_id, bool hold);
  void start_receipt_refresh(const std::shared_ptr<LiveSession>& session);
  // Reconciles the chat's receipts and starts a receipt refresh (every view and timeline read).
  void settle_receipts(const std::shared_ptr<LiveSession>& session);
  // The view's `submissions`; takes the ledger lock (a chat's condition lock may be held).
  Json submission_rows(const std::string& thread_id);
  // Adds the names of files sent with a message to the user rows of `view` (condition lock held).
  void add_submission_attachments(Json& view, const std::string& thread_id);
  Json management_snapshot_locked(const std::string& thread_id, const std::string& identity,
                                   const std::vector<std::string>& receipts) REQUIRES(submissions_->submit_lock);
  std::string chat_account_identity(const std::shared_ptr<LiveSession>& session);

  // The artifacts of the chat's current or saved state (its lock is taken).
  std::map<std::string, attachments::ArtifactRecord> artifacts_of(LiveSession& session);
  // Gives local image attachments of the rows of `view` their preview ids and upload details
  // (the chat's condition lock held).
  void annotate_attachments(Json& view, const std::string& thread_id);
  void upload_cleanup_loop();

  // Goals (goals.cpp). The goal lock is taken after a chat's action lock and before either
  // ledger lock; see goals.cpp.
  std::optional<std::filesystem::path> goal_executable() const;
  codex::GoalRPC& goal_runtime();
  bool goal_runtime_started();
  bool in_cli_runtime(LiveSession& session);
  // A goal call through the chat's runtime; reads are tried once more after a lost runtime.
  Json goal_call(LiveSession& session, const std::function<Json(codex::GoalCalls&)>& call, bool read);
  // The chat's goal now; `strict`: a goal that cannot be proven present or absent is GoalUnavailable.
  NativeGoalRead native_goal_state(LiveSession& session, bool strict);
  void check_goal_support(LiveSession& session);
  Json goal_command(LiveSession& session, GoalAction action, const std::string& objective, const Json& request_id,
                    const std::string& locale, const Json& expected);
  void fail_goal_command(LiveSession& session, const std::string& request_id, GoalCommandEvent event,
                         const std::string& error, GoalAction action);
  void reconcile_goal_commands(LiveSession& session);
  Json goal_control(const std::string& thread_id, GoalAction action, const std::string& objective,
                    const Json& request_id, const std::string& locale, const Json& expected);
  void cancel_goal_activations(const std::string& thread_id);
  // Goal mode of send(): creates the goal from the message (the action lock is taken here).
  Json send_goal_message(const std::shared_ptr<LiveSession>& session, const std::string& text,
                         const std::string& submission_id, const std::string& locale);
  // The activation message of a confirmed create or resume (the action lock held): {id, status},
  // or null when nothing is to be sent.
  Json send_goal_activation(const std::shared_ptr<LiveSession>& session, const Json& answer, GoalAction action,
                            const std::string& locale);
  // Records and sends (or queues, while the chat runs) one activation message; the action lock held.
  Json send_activation_locked(const std::shared_ptr<LiveSession>& session, const std::string& text,
                              const std::string& id, const Json& activation);
  void goal_changed(LiveSession& session);
  void remember_native_goal(const std::string& thread_id, NativeGoalRead read);
  // Reconciles open goal commands (unless one is in flight) and refreshes the saved goal the
  // chat's views show (every view and timeline read).
  void settle_goals(const std::shared_ptr<LiveSession>& session);
  // A viewed chat in the CLI runtime re-reads its goal there (at most every 2 s, on a background
  // thread) and shows it as the live `threadGoal`, so a goal changed in the terminal reaches the phone.
  void reread_cli_goal(const std::shared_ptr<LiveSession>& session);
  friend class LiveWatch;
  Json goal_activation_ids(const std::string& thread_id);
  void add_goal_fields_locked(LiveSession& session, Json& view) REQUIRES(session.mutex);
  Json goal_submission_locked(LiveSession& session, Json& view) REQUIRES(session.mutex);

  // Views (chat_views.cpp).
  std::shared_ptr<const Json> session_view_locked(LiveSession& session, const std::string& identity)
      REQUIRES(session.mutex);
  Json decorate_view_locked(LiveSession& session, Json normalized) REQUIRES(session.mutex);
  std::string draft_account_identity(const std::string& provider);
  // A saved list made ready for the phone: every row decorated and written once per state of the
  // store, without the two fields that follow the live chats (`connected`, `access`), which each
  // request adds.
  struct PreparedRow {
    std::string head;  // the row's JSON text without its closing brace
    std::string id;
    std::string origin;         // as saved
    std::string access_origin;  // "cli" or "desktop"
    bool pinned = false;
    std::int64_t recency = 0;
  };
  struct PreparedList {
    std::shared_ptr<const Json> source;  // the store's list it was made from
    std::string label;
    std::vector<PreparedRow> rows;
  };
  std::shared_ptr<const PreparedList> prepared_list(std::shared_ptr<const Json> rows, const std::string& label);
  void list_source(const ChatListRequest& request, const std::string& label, ChatListResult& out);
  // A saved row with its host, project, recency and title; the live fields are added per request.
  Json decorate_row(Json row, const std::string& label) const;
  void start_activity_follow(std::vector<std::shared_ptr<LiveSession>> sessions);

  const std::string host_;
  const std::filesystem::path codex_home_;
  const std::filesystem::path data_dir_;
  Clock* const clock_;
  accounts::OperationAccounts* const accounts_;
  const std::shared_ptr<sessions::ChatStore> store_;
  const UrlOpener open_url_;
  const ServiceTiming timing_;
  const std::function<bool(const std::optional<std::vector<std::string>>&)> idle_blockers_;
  const bool maintenance_thread_;
  const std::filesystem::path ipc_endpoint_;
  const codex::DesktopIPC::Options ipc_options_;
  CliRuntimeFactory cli_factory_;
  // The chat's uploads (their own lock) and the thread that expires them.
  std::unique_ptr<attachments::Uploads> uploads_;
  std::thread upload_cleanup_;
  // The submission ledger (its own lock; see the top of this file).
  std::unique_ptr<SubmissionLedger> submissions_;
  // Goal commands: the goal lock serialises them (and reconciliation) per service; the ledger has
  // its own leaf lock. The goal runtime is made on first use (its own lock inside).
  std::recursive_mutex goal_lock_;
  std::unique_ptr<GoalLedger> goal_commands_;
  Mutex goal_runtime_mutex_;
  std::unique_ptr<codex::GoalRPC> goal_runtime_ GUARDED_BY(goal_runtime_mutex_);
  // Where the goal runtime's executable was last found (looked for again after a few seconds).
  mutable Mutex goal_exec_mutex_;
  mutable std::optional<std::filesystem::path> goal_exec_ GUARDED_BY(goal_exec_mutex_);
  mutable std::optional<Clock::SteadyPoint> goal_exec_at_ GUARDED_BY(goal_exec_mutex_);
  // The saved goal each chat's views show, as last read (a leaf lock).
  Mutex goal_view_mutex_;
  std::map<std::string, NativeGoalRead> native_goals_ GUARDED_BY(goal_view_mutex_);
  // The last re-read of each CLI-runtime chat's goal, and those under way.
  std::map<std::string, Clock::SteadyPoint> cli_goal_reads_ GUARDED_BY(goal_view_mutex_);
  std::set<std::string> cli_goal_reading_ GUARDED_BY(goal_view_mutex_);
  // The chats' owners: the desktop App's follower (every chat's runtime until another takes it
  // over) and the saved-CLI runtime (may be none). Both outlive every LiveSession's use of them.
  std::unique_ptr<codex::DesktopRuntime> desktop_;
  std::unique_ptr<sessions::ChatRuntime> cli_;
  // The desktop App's runtime executable (found on each use when not configured).
  const std::optional<std::filesystem::path> codex_bin_;
  const std::optional<std::string> ssh_alias_;
  const std::map<std::string, std::optional<std::string>> ssh_env_;
  std::unique_ptr<StartWork> start_work_;
  // Archive receipts (their own re-entrant lock; see archive.hpp) and the goal ledger's snapshot.
  std::unique_ptr<ArchiveCommands> archives_ = std::make_unique<ArchiveCommands>(data_dir_);
  std::function<Json()> goal_ledger_snapshot_;

  std::atomic<bool> closed_{false};
  BackgroundTasks tasks_;

  // The service lock.
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<LiveSession>> live_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> origins_ GUARDED_BY(mutex_);
  std::set<std::string> listed_ GUARDED_BY(mutex_);
  Json host_errors_ GUARDED_BY(mutex_) = Json::array();
  std::shared_ptr<HostDirectory> directory_ GUARDED_BY(mutex_);
  bool activity_following_ GUARDED_BY(mutex_) = false;
  std::int64_t notification_cursor_ GUARDED_BY(mutex_) = 0;
  std::optional<std::string> notification_client_id_ GUARDED_BY(mutex_);
  std::set<std::string> notification_boundary_ GUARDED_BY(mutex_);
  std::shared_ptr<NotificationEvent> notification_event_ GUARDED_BY(mutex_) = std::make_shared<NotificationEvent>();
  int notification_slots_ GUARDED_BY(mutex_) = 4;

  // Chats whose live state changed since the notification worker last asked. A leaf lock: taken
  // while a chat's condition lock is held, so the change and its mark are seen together.
  Mutex dirty_mutex_;
  std::set<std::string> notification_dirty_ GUARDED_BY(dirty_mutex_);

  // Prepared lists, most recently used first (a leaf lock).
  Mutex prepared_mutex_;
  std::list<std::shared_ptr<const PreparedList>> prepared_ GUARDED_BY(prepared_mutex_);

  // Draft identities by provider, with the signature of the account files they were read from.
  Mutex draft_mutex_;
  std::map<std::string, std::pair<std::string, std::string>> draft_cache_ GUARDED_BY(draft_mutex_);

  // The maintenance loop.
  Mutex maintenance_mutex_;
  std::condition_variable_any maintenance_wake_;
  std::chrono::seconds maintenance_delay_ GUARDED_BY(maintenance_mutex_){3};
  std::thread maintenance_;
};

}  // namespace pelorin::app
