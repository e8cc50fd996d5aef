/*
 * Keeps one live session per chat id and joins it to the runtime that holds the chat, the desktop
 * App or the CLI. Callers enter through session(), activate() or target(); runtime events come
 * back through events_of() and update the session under its mutex. Changes to the connection go
 * together with a refreshed access record and changed(), which waiting threads rely on. Slow work
 * such as store reads, follows and resumes runs without the session mutex, so conditions are
 * tested again afterwards. attach_lock and activation_lock are taken before that mutex, and so is
 * the registry's mutex_. A maintenance thread retries connections, sends queued messages and drops
 * idle chats.
 */
#include "app/service/service.hpp"

#include <algorithm>
#include <exception>

#include "app/service/live_session.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "features/sessions/chat_normalization.hpp"
#include "features/sessions/session_store.hpp"

namespace pelorin::app {

using namespace std::chrono_literals;
using codex::IPCError;

namespace {

constexpr const char* kUnknownSshHost = "未知 SSH 主机";
constexpr const char* kInvalidThreadId = "会话标识无效";
constexpr const char* kCliReason =
    "未找到可用的 Codex CLI 后台服务或已安装的服务包；请先在电脑上安装或更新 Codex CLI，并运行一次。";
constexpr const char* kReadFailed = "读取会话失败，请重新连接或查看网关日志。";
constexpr const char* kOwnerMismatch = "现有 Codex App 连接与此会话不匹配，未连接";
constexpr const char* kAttachPending = "桌面连接检查未完成，请稍后重试。";
constexpr const char* kWaitingSnapshot = "正在等待原 Codex App 会话快照；未启动 CLI 后台服务。";
constexpr const char* kStopping = "网关正在停止；操作未发送，请稍后重试。";
constexpr const char* kCliNotResumed = "CLI 会话尚未恢复；操作未发送，请重试继续会话。";
constexpr const char* kDesktopLoading = "桌面仍在加载此聊天；操作未发送，请稍后重试。";
constexpr const char* kOpenFailed = "无法在电脑 Codex 中加载此聊天；操作未发送，请检查 Codex 是否已安装并运行。";
constexpr const char* kRebuildAdvice = "桌面执行连接尚未恢复，建议点击“重建连接”。操作未发送。";
constexpr const char* kNotDesktopChat = "此会话不使用桌面连接，请使用继续会话。";
constexpr const char* kRestartAdvice =
    "重建连接后仍无法连接原桌面会话。可在应用管理中正常退出并重新启动 Codex；退出前请核对任务。";
constexpr const char* kOpenFirst = "请先在桌面 App 打开此聊天";
constexpr const char* kOwnerDisconnected = "桌面会话连接已断开，正在等待重连";
constexpr const char* kIpcDisconnected = "桌面 App 连接已断开，正在等待重连";
constexpr const char* kResyncing = "同步状态发生变化，正在重新读取桌面快照";
constexpr const char* kCliLost = "CLI 连接已断开，请重新连接；未自动重发任何操作。";
constexpr const char* kOwnerUnavailable = "桌面执行连接不可用，可点击“重建连接”恢复；未确认操作不会自动重发。";

// The gap after a background refresh before the next unforced one, whether or not it connected.
constexpr auto kRetryDelay = 15s;
// The shortest gap between two background reads of the same chat's saved history.
constexpr auto kHistoryRetryDelay = 2s;
// How long after opening a chat's desktop link a further activation reports the state instead of
// opening the link again.
constexpr auto kNavigationGuard = 20s;
// Time since the last use after which a chat without viewers, watch or queued messages leaves the
// registry.
constexpr auto kIdleDrop = 300s;

// A change the chat cannot take.
struct RefusedChange : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void log_transition(const std::string& thread_id, const std::string& cause) {
  log_info("Codex connection transition thread=" + thread_id + " cause=" + cause);
}

}  // namespace

// ---- construction and shutdown ---------------------------------------------------------------

std::shared_ptr<Vantry> Vantry::create(VantryOptions options) {
  // start() is kept out of the constructor: its threads need a finished object, and
  // shared_from_this in for_host needs an owning shared_ptr.
  std::shared_ptr<Vantry> service(new Vantry(std::move(options)));
  service->start();
  return service;
}

Vantry::Vantry(VantryOptions options)
    : host_(options.host),
      codex_home_(options.codex_home),
      data_dir_(options.data_dir),
      clock_(options.clock != nullptr ? options.clock : &Clock::system()),
      accounts_(options.accounts),
      store_(options.store ? options.store : std::make_shared<sessions::SessionStore>(options.codex_home)),
      open_url_(options.open_url ? options.open_url : system_url_opener()),
      timing_(options.timing),
      // Queued and unconfirmed messages block quitting and switching as much as running tasks.
      idle_blockers_([this, extra = options.idle_blockers](const std::optional<std::vector<std::string>>& ids) {
        return submissions_block(ids) || (extra && extra(ids));
      }),
      maintenance_thread_(options.maintenance_thread),
      ipc_endpoint_(options.ipc_path ? *options.ipc_path : codex::ipc_endpoint(options.codex_home)),
      ipc_options_(options.ipc),
      cli_factory_(std::move(options.cli_runtime)),
      codex_bin_(options.codex_bin),
      ssh_alias_(std::move(options.ssh_alias)),
      ssh_env_(std::move(options.ssh_env)),
      goal_ledger_snapshot_(std::move(options.goal_ledger_snapshot)) {
  // The ledgers and uploads created below keep their files in this directory, so it has to exist
  // first.
  if (!data_dir_.empty()) create_private_directories(data_dir_);
  start_work_ = std::make_unique<StartWork>(data_dir_);
  try {
    index_fork_origins();
  } catch (const std::exception& e) {
    // Startup goes on without the fork origins; one unreadable record does not keep the service
    // down.
    log_warning(std::string("message actions unreadable: ") + e.what());
  }
  submissions_ = std::make_unique<SubmissionLedger>(data_dir_ / "submissions.json");
  // Goal commands that were pending or sent when the gateway stopped become unknown here.
  goal_commands_ = std::make_unique<GoalLedger>(data_dir_ / "goal-commands.json");
  uploads_ = std::make_unique<attachments::Uploads>(data_dir_, clock_);
  // The event handlers get a function that reads `desktop_` when called, not its value now,
  // because the runtime is still being built and the pointer is null at this point.
  desktop_ = std::make_unique<codex::DesktopRuntime>(ipc_endpoint_, host_, events_of([this] { return desktop_.get(); }),
                                                     ipc_options_);
  if (cli_factory_) cli_ = cli_factory_(events_of([this] { return cli_.get(); }), store_);
}

// Binds each event to the runtime that raised it, so the handlers can leave chats of the other
// runtime alone. Events that arrive while the getter still returns null are ignored.
sessions::RuntimeEvents Vantry::events_of(std::function<sessions::ChatRuntime*()> runtime) {
  sessions::RuntimeEvents events;
  events.state = [this, runtime](const sessions::StateChange& change) {
    if (auto* from = runtime()) on_state(*from, change);
  };
  events.owners_changed = [this, runtime](const std::optional<std::string>& departed) {
    if (auto* from = runtime()) on_owners_changed(*from, departed);
  };
  events.owner_unavailable = [this, runtime](const std::string& thread_id) {
    auto* from = runtime();
    const auto session = live_session(thread_id);
    if (from != nullptr && session) {
      invalidate(*session, kOwnerUnavailable, from, std::nullopt, "desktop_owner_unavailable");
    }
  };
  events.chat_lost = [this, runtime](const std::string& thread_id) {
    if (auto* from = runtime()) on_chat_lost(*from, thread_id);
  };
  events.connection_lost = [this, runtime] {
    if (auto* from = runtime()) on_connection_lost(*from);
  };
  return events;
}

void Vantry::start() {
  // Chats with queued messages are followed from the start, so the queue moves on when they
  // become idle, whether or not a phone is looking.
  std::vector<std::string> queued;
  {
    // The lock covers just the copy of the ids; find_or_create takes mutex_ afterwards, without
    // submit_lock held.
    MutexLock lock(submissions_->submit_lock);
    queued = submissions_->threads_with(SubmissionStatus::queued);
  }
  for (const auto& thread_id : queued) {
    // The check skips malformed ids in the ledger, for which find_or_create would throw and end
    // the startup.
    if (is_thread_id(thread_id)) find_or_create(thread_id);
  }
  // Started last, so the first maintenance pass already finds the chats with queued messages.
  if (maintenance_thread_) {
    maintenance_ = std::thread([this] { maintenance_loop(); });
    upload_cleanup_ = std::thread([this] { upload_cleanup_loop(); });
  }
}

Vantry::~Vantry() {
  close();
  // The runtimes' reader threads end with them, before anything they call into is gone.
  desktop_.reset();
  cli_.reset();
}

void Vantry::close() {
  // The first caller does the work. A later one, such as the destructor after an explicit close(),
  // returns at once.
  if (closed_.exchange(true)) return;
  {
    // An empty critical section, but needed: the maintenance loop tests closed_ under this mutex.
    // Passing through it means the loop has either seen the flag or is already waiting, so the
    // notify below cannot fall between its test and its wait.
    MutexLock lock(maintenance_mutex_);
  }
  maintenance_wake_.notify_all();
  const auto sessions = live_snapshot();
  // Waits such as wait_connected also test closed_, and have to be woken to notice it.
  for (const auto& session : sessions) session->wake();
  // Unfollowing only writes to the bus; whatever it misses the desktop drops with the connection.
  for (const auto& session : sessions) unfollow(session);
  // Closing the runtimes first fails their requests in flight (a start-turn may wait 90 s for
  // its answer), so the maintenance loop and background work below end promptly. Those
  // submissions stay unknown: never resent, settled from saved history later.
  desktop_->close();
  if (cli_) cli_->close();
  {
    // A goal request in flight ends within its own limit; the runtime is stopped after it.
    MutexLock lock(goal_runtime_mutex_);
    if (goal_runtime_) goal_runtime_->close();
  }
  if (maintenance_.joinable()) maintenance_.join();
  if (upload_cleanup_.joinable()) upload_cleanup_.join();
  tasks_.close();
  std::shared_ptr<HostDirectory> directory;
  {
    // The pointer is copied out so that the directory is closed without mutex_ held, which calls
    // into this service may need.
    MutexLock lock(mutex_);
    directory = directory_;
  }
  if (directory) directory->close();
}

std::string Vantry::host_label() const {
  if (host_ == "local") return "此电脑";
  return host_;
}

void Vantry::set_host_directory(std::shared_ptr<HostDirectory> directory) {
  MutexLock lock(mutex_);
  directory_ = std::move(directory);
}

// Only the local service looks up other hosts; a service for an SSH host knows just itself. A host
// the directory does not return ends in NotFound.
std::shared_ptr<Vantry> Vantry::for_host(const std::string& host, bool cached) {
  if (host == host_) return shared_from_this();
  std::shared_ptr<HostDirectory> directory;
  {
    MutexLock lock(mutex_);
    directory = directory_;
  }
  if (directory && host_ == "local") {
    if (auto service = directory->service(host, cached)) return service;
  }
  throw NotFound(kUnknownSshHost);
}

std::size_t Vantry::live_count() const {
  MutexLock lock(mutex_);
  return live_.size();
}

std::shared_ptr<LiveSession> Vantry::live_session(const std::string& thread_id) const {
  MutexLock lock(mutex_);
  const auto found = live_.find(thread_id);
  return found == live_.end() ? nullptr : found->second;
}

// The copies let callers lock each session in turn without holding mutex_, and keep a session
// alive that is dropped from the registry meanwhile.
std::vector<std::shared_ptr<LiveSession>> Vantry::live_snapshot() const {
  MutexLock lock(mutex_);
  std::vector<std::shared_ptr<LiveSession>> sessions;
  sessions.reserve(live_.size());
  for (const auto& [id, session] : live_) sessions.push_back(session);
  return sessions;
}

// ---- sessions and access -----------------------------------------------------------------------

std::shared_ptr<LiveSession> Vantry::find_or_create(const std::string& thread_id, bool* created) {
  // Has to come before the lookup: operator[] inserts an empty slot, and a bad id must not leave
  // one behind for live_snapshot to hand out.
  if (!is_thread_id(thread_id)) throw InvalidInput(kInvalidThreadId);
  MutexLock lock(mutex_);
  auto& slot = live_[thread_id];
  if (created != nullptr) *created = !slot;
  if (!slot) slot = std::make_shared<LiveSession>(thread_id, now(), desktop_.get());
  return slot;
}

// Reads the saved row once per chat. The store is read without the mutex, so two threads may both
// read; each then writes what the row says. After a store failure origin_verified stays false and
// the next call tries again, whereas NotFound goes to the caller.
void Vantry::load_origin(LiveSession& session) {
  {
    MutexLock lock(session.mutex);
    if (session.origin_verified) return;
  }
  Json row;
  try {
    row = store_->get(session.id);
  } catch (const NotFound&) {
    throw;
  } catch (const std::exception& e) {
    // The store may come back; the chat stays a desktop chat until it is read.
    log_warning(std::string("Chat origin unavailable: ") + e.what());
    MutexLock lock(session.mutex);
    refresh_access_locked(session);
    return;
  }
  MutexLock lock(session.mutex);
  // Anything but "cli" counts as desktop. The cwd and provider saved next to it are what
  // apply_change_locked later compares with a CLI chat's desktop owner.
  session.origin = text_of(row, "origin") == "cli" ? "cli" : "desktop";
  session.saved_cwd = text_field(row, "cwd");
  session.saved_provider = text_field(row, "model_provider");
  session.origin_verified = true;
  refresh_access_locked(session);
}

bool Vantry::cli_available() { return cli_ && cli_->available(); }

// Copies the fields that access depends on; the caller must hold the session's mutex, as
// refresh_access_locked's callers do.
Json Vantry::access_record(const std::string& origin, const LiveSession& session) {
  const LiveAccess live{session.connected, session.desktop_owner_probe.value_or(""),
                        session.runtime_can().carries_goals, session.native_goal_supported.value_or(false),
                        session.runtime_can().name};
  return access_fields(origin, &live);
}

Json Vantry::access_record(const std::string& origin) { return access_fields(origin, nullptr); }

// A desktop chat stays writable while unconnected; a CLI chat is writable only when connected. For
// example, an unconnected CLI chat with probe "absent" and no CLI available gets readOnly true,
// canReconnect false and kCliReason as the reason. A null `session` describes a chat known only by
// its origin.
Json Vantry::access_fields(const std::string& origin, const LiveAccess* session) {
  const bool cli = origin == "cli";
  const bool connected = session != nullptr && session->connected;
  const bool writable = !cli || connected;
  const std::string probe = session != nullptr ? session->probe : "";
  // A CLI chat whose desktop owner was found can reconnect through the desktop, even with no CLI
  // runtime on the computer.
  const bool can_reconnect = !cli || probe == "found" || cli_available();
  // A CLI-runtime chat reports its own support; other chats need this computer's goal runtime.
  const bool goal_runtime = goal_runtime_available();
  bool goal_support = false;
  if (session != nullptr && session->carries_goals) {
    goal_support = session->goal_supported;
  } else {
    goal_support = host_ == "local" && goal_runtime;
  }
  const bool configurable = !cli || connected;
  Json access = {{"source", origin},
                 {"runtime", connected ? Json(session->runtime) : Json()},
                 {"readOnly", !writable},
                 {"canSend", writable},
                 {"canInterrupt", writable},
                 {"canApprove", writable},
                 {"canReconnect", can_reconnect},
                 {"canConfigure", !cli},
                 {"canChangePermissions", configurable},
                 {"canChangeModel", configurable},
                 {"canSelectSkills", configurable},
                 {"canUseModes", configurable},
                 {"canUseGoal", (!cli && host_ == "local") || (connected && cli && goal_support)},
                 {"canUseSideChat", !cli},
                 {"canEditMessages", !cli},
                 {"reason", can_reconnect ? Json() : Json(kCliReason)}};
  return access;
}

// The access record is a stored copy. Whoever changes origin, connected, runtime or the owner
// probe has to call this in the same critical section, or readers see old permissions.
void Vantry::refresh_access_locked(LiveSession& session) { session.access = access_record(session.origin, session); }

// With `background`, work is only started and the session returned as it is. Otherwise the call
// may wait for the attachment and then reads saved history if there is nothing complete to show.
// `force` affects only the background refresh.
std::shared_ptr<LiveSession> Vantry::session(const std::string& thread_id, bool attach_now, bool background,
                                             bool force) {
  auto session = find_or_create(thread_id);
  load_origin(*session);
  {
    MutexLock lock(session->mutex);
    // Pushes back the idle drop in maintain_once.
    session->touched = now();
  }
  if (background) {
    if (attach_now) {
      refresh_async(session, force);
      refresh_saved_async(session);
    }
    return session;
  }
  bool connected = false;
  {
    MutexLock lock(session->mutex);
    connected = session->connected;
  }
  if (attach_now && !connected) attach(session, timing_.attach_wait);
  // True when there is no state of either kind, when only activity was followed, or when a CLI
  // chat is connected through the desktop but has no saved view yet. It is tested twice because
  // the store is read unlocked in between.
  const auto needs_history = [&]() REQUIRES(session->mutex) {
    return (session->state.is_null() && session->history_state.is_null()) || session->activity_only ||
           (session->origin == "cli" && session->runtime_can().follows_owner && session->connected &&
            session->saved_view.is_null());
  };
  int turn_limit = 0, item_limit = 0;
  {
    MutexLock lock(session->mutex);
    if (!needs_history()) return session;
    turn_limit = session->history_limit;
    item_limit = session->timeline_limit;
  }
  Json history = store_->history(thread_id, turn_limit, item_limit);
  MutexLock lock(session->mutex);
  // A snapshot or another reader may have filled the session during the read; then this history is
  // discarded.
  if (needs_history()) {
    session->set_history(std::move(history));
    session->activity_only = false;
  }
  return session;
}

// ---- attaching ---------------------------------------------------------------------------------

bool Vantry::wait_connected(LiveSession& session, std::chrono::milliseconds timeout) {
  // Returns the state at the end of the wait, so false means timeout or shutdown. A timeout of
  // zero simply polls. The session mutex must not be held by the caller.
  MutexLock lock(session.mutex);
  lock.wait_for(session.condition, timeout, [&]() REQUIRES(session.mutex) { return session.connected || closed_.load(); });
  return session.connected;
}

void Vantry::attach(const std::shared_ptr<LiveSession>& session, std::chrono::milliseconds timeout) {
  // One attachment per chat at a time. A second caller waits here and then usually finds the chat
  // connected. Failures are left in session->error rather than thrown, so callers look at
  // `connected` afterwards.
  std::lock_guard attaching(session->attach_lock);
  {
    MutexLock lock(session->mutex);
    if (session->connected || closed_) return;
  }
  // The origin decides which way to attach, so it is read before the branch.
  load_origin(*session);
  bool cli = false;
  {
    MutexLock lock(session->mutex);
    cli = session->origin == "cli";
  }
  if (cli) {
    attach_cli_origin(session, timeout);
  } else {
    attach_desktop(session, timeout);
  }
}

// Ends with one of three probes: "absent" when the desktop is unreachable or names no owner,
// "found" when an owner is followed, "unknown" after another error. Only "absent" lets
// activate_unlocked resume the chat in the CLI, so a chat the desktop may hold is not opened
// twice.
void Vantry::attach_cli_origin(const std::shared_ptr<LiveSession>& session, std::chrono::milliseconds timeout) {
  const auto settle = [&](const std::optional<std::string>& failure) {
    MutexLock lock(session->mutex);
    session->discovering = false;
    if (!failure) {
      // No desktop owner: the chat can be resumed in the CLI runtime.
      session->desktop_owner_probe = "absent";
      session->owner.reset();
      session->error.reset();
    } else {
      session->desktop_owner_probe = "unknown";
      session->error = *failure;
    }
    refresh_access_locked(*session);
    session->changed();
  };
  try {
    desktop_->connect();
  } catch (const IPCError&) {
    // No desktop to connect to means no desktop owner; this is the normal case on a computer that
    // only uses the CLI, and leaves no error.
    settle(std::nullopt);
    return;
  }
  try {
    const auto owner = desktop_->owner(session->id);
    if (!owner) {
      settle(std::nullopt);
      return;
    }
    // Caught below, which records the probe as "unknown" with this message.
    if (owner->empty()) throw IPCError(kOwnerMismatch);
    {
      MutexLock lock(session->mutex);
      // Owner and probe must be set before follow(): on_followed_state drops a CLI chat's changes
      // unless the probe is "found" and the sender is this owner. Without a revision, only a full
      // snapshot is accepted first.
      session->owner = *owner;
      session->revision.reset();
      session->desktop_owner_probe = "found";
      session->discovering = true;
    }
    desktop_->follow({session->id, *owner});
    // A timeout is not a failure. The probe stays "found", and a snapshot that arrives later still
    // connects the chat.
    wait_connected(*session, timeout);
  } catch (const IPCError& e) {
    settle(e.message());
  }
}

void Vantry::attach_desktop(const std::shared_ptr<LiveSession>& session, std::chrono::milliseconds timeout) {
  try {
    desktop_->connect();
    {
      // Set before the follow goes out, since the answer may arrive on another thread at once.
      // With `discovering` set, on_followed_state takes the sender of the first snapshot as the
      // owner.
      MutexLock lock(session->mutex);
      session->owner.reset();
      session->revision.reset();
      session->discovering = true;
    }
    // Untargeted: the owner answers with a snapshot, and we learn it from that.
    desktop_->follow({session->id, std::nullopt});
    wait_connected(*session, timeout);
  } catch (const IPCError& e) {
    MutexLock lock(session->mutex);
    session->discovering = false;
    session->connected = false;
    session->error = e.message();
    refresh_access_locked(*session);
    session->changed();
  }
}

// Reads with the session's current limits. A forced read replaces the history whatever the state;
// an unforced one gives way to a live connection and installs only what differs from the saved
// view.
void Vantry::read_saved_history(const std::shared_ptr<LiveSession>& session, bool force_install) {
  int turn_limit = 0, item_limit = 0;
  {
    MutexLock lock(session->mutex);
    turn_limit = session->history_limit;
    item_limit = session->timeline_limit;
  }
  Json history = store_->history(session->id, turn_limit, item_limit);
  MutexLock lock(session->mutex);
  if (force_install) {
    session->set_history(std::move(history));
    return;
  }
  // The chat may have connected while the store was being read; live state is newer than the file.
  if (session->connected) return;
  sessions::NormalizeOptions options;
  options.connected = false;
  options.item_limit = session->timeline_limit;
  options.extract_images = tool_image_extractor();
  // Compares normalised views rather than raw history, so differences that do not show in the view
  // cause no new installation.
  if (sessions::normalize_state(history, options) != session->saved_view) session->set_history(std::move(history));
}

void Vantry::refresh_async(const std::shared_ptr<LiveSession>& session, bool force) {
  bool needs_history = false;
  {
    MutexLock lock(session->mutex);
    // Checked and claimed under one lock, so of several callers one starts the refresh. A chat
    // that is connected but holds only activity is still let through.
    if ((session->connected && !session->activity_only) || session->connecting || closed_) return;
    if (!force && !session->activity_only && now() < session->retry_at) return;
    // An unconnected CLI chat is read again even with history present, because without a live
    // connection the saved copy is what it shows.
    needs_history = session->history_state.is_null() || session->activity_only ||
                    (session->origin == "cli" && !session->connected);
    session->connecting = true;
    session->owner_probe_inflight = true;
    session->changed();
  }
  const bool started = tasks_.start([this, session, needs_history] {
    struct Step {
      std::mutex mutex;
      std::condition_variable done_changed;
      bool done = false;
    };
    auto step = std::make_shared<Step>();
    const auto release = [&step] {
      {
        std::lock_guard lock(step->mutex);
        step->done = true;
      }
      step->done_changed.notify_all();
    };
    // A second thread looks for the owner while this one reads history. It holds back for up to
    // owner_history_wait, so a quick read is shown first, yet a slow one does not delay the
    // connection any longer than that.
    std::thread owner_probe([this, session, step] {
      {
        std::unique_lock lock(step->mutex);
        step->done_changed.wait_for(lock, timing_.owner_history_wait, [&] { return step->done; });
      }
      try {
        attach(session, timing_.attach_wait);
      } catch (const std::exception& e) {
        log_warning(std::string("Background attach failed: ") + e.what());
      }
      MutexLock lock(session->mutex);
      session->owner_probe_inflight = false;
      session->changed();
    });
    try {
      if (needs_history) {
        try {
          read_saved_history(session, true);
          MutexLock lock(session->mutex);
          session->history_retry_at = now() + kHistoryRetryDelay;
        } catch (const Failure& e) {
          // Not final: the attachment on the other thread can still bring a complete snapshot.
          // Other exceptions reach the outer catch and set kReadFailed.
          log_warning(std::string("Saved history unavailable; trying desktop snapshot: ") + e.what());
        }
      }
      MutexLock lock(session->mutex);
      session->activity_only = false;
    } catch (...) {
      log_exception("Background session read failed", std::current_exception());
      MutexLock lock(session->mutex);
      session->error = kReadFailed;
    }
    // Must come before join(), or the probe thread would sit out its whole wait after a read that
    // has already finished.
    release();
    owner_probe.join();
    // `connecting` is cleared only after the join, so no second refresh starts while the
    // attachment is still running.
    MutexLock lock(session->mutex);
    session->connecting = false;
    session->retry_at = now() + kRetryDelay;
    session->changed();
  });
  if (!started) {
    // The task was not accepted, so nothing else will clear the flags; left set, they would block
    // later refreshes.
    MutexLock lock(session->mutex);
    session->connecting = false;
    session->owner_probe_inflight = false;
    session->changed();
  }
}

void Vantry::refresh_saved_async(const std::shared_ptr<LiveSession>& session) {
  if (host_ != "local") return;  // SSH hosts refresh through their own cache
  {
    MutexLock lock(session->mutex);
    // Serves chats that are shown from saved history and not being connected. A chat without a
    // saved view is left to refresh_async, which does the first read.
    if (session->history_refreshing || closed_ || session->connected || session->connecting ||
        session->saved_view.is_null() || now() < session->history_retry_at)
      return;
    // Moved forward before the read starts, so failing reads are spaced out like successful ones.
    session->history_retry_at = now() + kHistoryRetryDelay;
    session->history_refreshing = true;
  }
  read_saved_in_background(session, false);
}

void Vantry::read_saved_in_background(const std::shared_ptr<LiveSession>& session, bool force_install) {
  const bool started = tasks_.start([this, session, force_install] {
    try {
      read_saved_history(session, force_install);
      // Runs after the history read, so unconfirmed messages are settled against the latest saved
      // turns.
      reconcile_submissions(session);
    } catch (const std::exception&) {
      // Store and file errors leave the saved view and the ledger as they are; a later refresh
      // tries again.
    }
    MutexLock lock(session->mutex);
    session->history_refreshing = false;
  });
  if (!started) {
    MutexLock lock(session->mutex);
    session->history_refreshing = false;
  }
}

// ---- activation --------------------------------------------------------------------------------

void Vantry::open_in_desktop(const std::string& thread_id) {
  // A refusal and an exception end alike for the caller, as kOpenFailed; the exception's text goes
  // to the log only.
  bool opened = false;
  try {
    opened = open_url_(thread_link(thread_id, host_));
  } catch (const std::exception& e) {
    log_warning(std::string("Desktop link could not be opened: ") + e.what());
  }
  if (!opened) throw IPCError(kOpenFailed);
}

std::shared_ptr<LiveSession> Vantry::activate(const std::string& thread_id) {
  // rebuild_connection already runs inside gated() and therefore calls activate_unlocked directly.
  return gated([&] { return activate_unlocked(thread_id); });
}

// Connects a chat in order of cost: an existing connection, the running background probe, a direct
// attach, and then either a CLI resume or the desktop link. Each step starts only if the one
// before left the chat unconnected.
std::shared_ptr<LiveSession> Vantry::activate_unlocked(const std::string& thread_id) {
  auto session = this->session(thread_id, true, true);
  // Two requests for one chat do not open or resume it twice; the second waits and then tests
  // `connected` first.
  std::lock_guard activation(session->activation_lock);
  {
    MutexLock lock(session->mutex);
    if (session->connected) return session;
    session->activating = true;
    session->changed();
  }
  // Clears the flag on each way out, including the many throws below.
  struct Done {
    LiveSession& session;
    ~Done() {
      MutexLock lock(session.mutex);
      session.activating = false;
      session.changed();
    }
  } done{*session};

  const auto error_or = [&](const char* fallback) {
    MutexLock lock(session->mutex);
    return IPCError(session->error.value_or(fallback));
  };
  try {
    bool still_running = false;
    {
      MutexLock lock(session->mutex);
      // The session() call above may have started a probe. Waiting for it saves a second attach;
      // if it is still running at the limit, the caller is told to retry.
      if (session->owner_probe_inflight) {
        lock.wait_for(session->condition, timing_.background_attach_wait, [&]() REQUIRES(session->mutex) {
          return !session->owner_probe_inflight || session->connected || closed_.load();
        });
        still_running = session->owner_probe_inflight && !session->connected && !closed_;
      }
    }
    if (still_running) throw IPCError(kAttachPending);
    attach(session, timing_.attach_wait);

    std::string origin, probe;
    {
      MutexLock lock(session->mutex);
      if (session->connected) return session;
      origin = session->origin;
      probe = session->desktop_owner_probe.value_or("");
    }
    // For a CLI chat "found" or "unknown" means that a desktop may hold it, so it is not resumed
    // here.
    if (origin == "cli" && probe != "absent") throw error_or(kWaitingSnapshot);
    if (closed_) throw IPCError(kStopping);

    if (origin == "cli") {
      // Taken so that no attachment runs alongside the resume. Both conditions are tested again,
      // because a background attach may have finished since they were read.
      std::lock_guard attaching(session->attach_lock);
      {
        MutexLock lock(session->mutex);
        if (session->connected) return session;
        if (session->desktop_owner_probe.value_or("") != "absent") {
          throw IPCError(session->error.value_or(kWaitingSnapshot));
        }
        // While set, on_followed_state ignores the desktop for this chat and on_resumed_state
        // accepts the CLI's first state.
        session->native_attaching = true;
      }
      struct Resuming {
        LiveSession& session;
        ~Resuming() {
          MutexLock lock(session.mutex);
          session.native_attaching = false;
        }
      } resuming{*session};
      if (!cli_) throw IPCError(kCliReason);
      Json state;
      try {
        // Failures are turned into IPCError, the type that the catch at the end handles and
        // callers of target() already expect.
        state = cli_->resume(thread_id);
      } catch (const IPCError&) {
        throw;
      } catch (const Failure& e) {
        throw IPCError(e.message());
      } catch (const std::exception& e) {
        throw IPCError(e.what());
      }
      // The answer takes the same path as later runtime events. That path may refuse it, for
      // instance when the id differs, hence the test of `connected` next.
      on_resumed_state(*cli_, thread_id, state);
      // Declared after `resuming` and so released first on return; the destructors of Resuming and
      // Done lock the same mutex.
      MutexLock lock(session->mutex);
      if (!session->connected) throw IPCError(kCliNotResumed);
      return session;
    }

    {
      MutexLock lock(session->mutex);
      // Opening the link again while the desktop is loading would only repeat the navigation.
      // rebuild_connection clears last_activation to get past this.
      if (session->last_activation && now() - *session->last_activation < kNavigationGuard) {
        throw IPCError(session->error.value_or(kDesktopLoading));
      }
      session->last_activation = now();
    }
    open_in_desktop(thread_id);
    const auto deadline = std::chrono::steady_clock::now() + timing_.activation_load;
    // Each round follows again, as the desktop may not have had the chat loaded for the previous
    // one. The deadline is tested after the attach, so at least one attempt is made even with a
    // very short limit.
    for (;;) {
      attach(session, timing_.activation_attach_wait);
      if (wait_connected(*session, 0ms)) return session;
      if (closed_ || std::chrono::steady_clock::now() >= deadline) break;
      if (wait_connected(*session, timing_.activation_pause)) return session;
    }
    throw IPCError(kDesktopLoading);
  } catch (const IPCError& e) {
    bool rebuild = false;
    {
      MutexLock lock(session->mutex);
      // For a local desktop chat, whatever went wrong is replaced by the advice to rebuild. CLI
      // chats and other hosts keep the specific message.
      rebuild = session->origin == "desktop" && host_ == "local";
      session->rebuild_recommended = rebuild;
    }
    if (rebuild) throw IPCError(kRebuildAdvice);
    throw;
  }
}

std::shared_ptr<LiveSession> Vantry::rebuild_connection(const std::string& thread_id) {
  return gated([&] {
    auto session = this->session(thread_id, true, true);
    {
      MutexLock lock(session->mutex);
      if (session->origin != "desktop" || host_ != "local") throw IPCError(kNotDesktopChat);
    }
    try {
      desktop_->reconnect();
      // The reconnect replaces the connection of all chats the desktop runtime serves, so their
      // navigation guard and retry delay are lifted too and the next refresh need not wait.
      for (const auto& live : live_snapshot()) {
        MutexLock lock(live->mutex);
        if (!live->owned_by(desktop_.get())) continue;
        live->last_activation.reset();
        live->retry_at = {};
      }
      return activate_unlocked(thread_id);
    } catch (const IPCError&) {
      MutexLock lock(session->mutex);
      // The chat may have been connected by an event while the error was on its way; that counts
      // as success.
      if (session->connected) return session;
      session->desktop_restart_recommended = true;
      session->error = kRestartAdvice;
      session->changed();
      throw IPCError(kRestartAdvice);
    }
  });
}

// The flag stays on a chat until a desktop state is accepted for it, so chats that have connected
// since are left out here.
bool Vantry::desktop_restart_recommended() {
  for (const auto& session : live_snapshot()) {
    MutexLock lock(session->mutex);
    if (session->desktop_restart_recommended && !session->connected) return true;
  }
  return false;
}

std::shared_ptr<LiveSession> Vantry::target(const std::string& thread_id) {
  auto session = activate(thread_id);
  MutexLock lock(session->mutex);
  // Tested again because the connection can drop between activate() returning and this lock.
  // Callers can rely on an owner being set at the moment of return.
  if (!session->connected || !session->owner) throw IPCError(session->error.value_or(kOpenFirst));
  return session;
}

bool Vantry::connected(const LiveSession& session) const {
  MutexLock lock(session.mutex);
  return session.connected;
}

// Copies runtime and owner under the mutex and sends without it, since the runtime's events need
// that mutex while a request is in flight. Failures of other types are turned into IPCError, so
// callers handle a single one.
Json Vantry::ask_owner(const std::shared_ptr<LiveSession>& session,
                       const std::function<Json(sessions::ChatRuntime&, const sessions::ChatHandle&)>& request) {
  return gated([&] {
    sessions::ChatRuntime* runtime = nullptr;
    sessions::ChatHandle chat{session->id, std::nullopt};
    {
      MutexLock lock(session->mutex);
      runtime = session->runtime;
      chat.owner = session->owner;
    }
    try {
      return request(*runtime, chat);
    } catch (const IPCError&) {
      throw;
    } catch (const Failure& e) {
      throw IPCError(e.message());
    } catch (const std::exception& e) {
      throw IPCError(e.what());
    }
  });
}

// ---- desktop events ----------------------------------------------------------------------------

void Vantry::reset_notifications() {
  {
    // The event is set after mutex_ is released, so a woken reader does not run straight into the
    // lock.
    MutexLock lock(mutex_);
    notification_cursor_ = 0;
    notification_boundary_.clear();
  }
  notification_event()->set();
}

void Vantry::on_owners_changed(sessions::ChatRuntime& from, const std::optional<std::string>& departed) {
  // Without a departed client the sessions stay as they are; with one, only those whose owner it
  // was are disconnected.
  if (departed) {
    for (const auto& session : live_snapshot()) {
      invalidate(*session, kOwnerDisconnected, &from, *departed, "desktop_client_disconnected");
    }
  }
  reset_notifications();
}

void Vantry::on_state(sessions::ChatRuntime& from, const sessions::StateChange& change) {
  if (from.capabilities().follows_owner) {
    on_followed_state(change);
    return;
  }
  if (closed_) return;
  Json state;
  try {
    // A runtime that does not follow an owner reports whole states, so the change is applied to
    // null rather than to the session's state.
    state = change.next(Json());
  } catch (const std::exception& e) {
    log_warning(std::string("Runtime state not taken: ") + e.what());
    return;
  }
  on_resumed_state(from, change.thread_id, state);
}

void Vantry::on_followed_state(const sessions::StateChange& change) {
  const auto session = live_session(change.thread_id);
  if (!session) return;
  {
    MutexLock lock(session->mutex);
    // A CLI chat takes desktop changes only after its desktop owner was found, and not while it is
    // being resumed or running in the CLI; two sources would otherwise overwrite each other's
    // state.
    if (session->origin == "cli") {
      if (session->native_attaching || (session->connected && session->runtime_can().resumes_saved)) return;
      if (session->desktop_owner_probe.value_or("") != "found") return;
    }
    // The first snapshot after an untargeted follow decides the owner. A delta cannot, as it needs
    // a state to build on.
    if (session->discovering && session->origin != "cli" && change.snapshot) {
      session->owner = change.source;
      session->discovering = false;
    }
    // Once an owner is known, changes from other clients are dropped.
    if (!session->owner || change.source != *session->owner) return;
    if (!apply_change_locked(*session, change)) return;
    // dirty_mutex_ is taken inside the session mutex here; code that needs both has to keep this
    // order.
    MutexLock dirty(dirty_mutex_);
    notification_dirty_.insert(session->id);
  }
  notification_event()->set();
}

// Builds and checks the next state completely before assigning it, so a refused change leaves the
// last good state on display. The caller holds the session mutex. A false result also means that
// the chat is now marked unconnected.
bool Vantry::apply_change_locked(LiveSession& session, const sessions::StateChange& change) {
  std::string reason = "snapshot_invalid";
  try {
    // A delta fits only the revision it was made from: with 5 held, one based on 4 is refused, as
    // is any delta when no revision is held. A snapshot skips this test.
    if (!change.snapshot && (!session.revision || change.base_revision != session.revision)) {
      reason = "revision_mismatch";
      throw RefusedChange("base revision mismatch");
    }
    Json next = change.next(session.state);
    if (!change.revision) throw RefusedChange("revision missing");
    if (text_of(next, "id") != session.id) {
      reason = "thread_id_mismatch";
      throw RefusedChange("state of another thread");
    }
    // The desktop's copy of a CLI chat must agree with the saved host, cwd and provider. If the
    // saved values were never read, the change is refused rather than taken unchecked.
    if (session.origin == "cli") {
      const std::string state_host = next.contains("hostId") ? text_of(next, "hostId") : host_;
      if (state_host != host_ || !session.saved_cwd || !session.saved_provider ||
          text_field(next, "cwd") != session.saved_cwd ||
          text_field(next, "modelProvider") != session.saved_provider) {
        reason = "owner_identity_mismatch";
        throw RefusedChange("state of another owner");
      }
    }
    // Read before the assignments, so the log gets one line per attachment and not one per change.
    const bool was_attached = session.connected && session.owned_by(desktop_.get());
    session.state = std::move(next);
    session.revision = change.revision;
    session.runtime = desktop_.get();
    session.connected = true;
    session.discovering = false;
    session.error.reset();
    session.rebuild_recommended = false;
    session.desktop_restart_recommended = false;
    refresh_access_locked(session);
    session.changed();
    if (!was_attached) log_transition(session.id, "desktop_owner_attached");
    return true;
  } catch (const std::exception&) {
    log_transition(session.id, reason);
    session.connected = false;
    // With no revision held, later deltas are refused as well, and only a snapshot brings the chat
    // back.
    session.revision.reset();
    session.error = session.origin == "cli" ? kOwnerMismatch : kResyncing;
    refresh_access_locked(session);
    session.changed();
    return false;
  }
}

// Marks a chat unconnected but leaves its state for display. A null `from` or an absent `owner`
// matches any; otherwise the chat must belong to that runtime and that owner, so a late event from
// an earlier connection does no harm to a new one.
void Vantry::invalidate(LiveSession& session, const std::string& message, const sessions::ChatRuntime* from,
                        const std::optional<std::string>& owner, const std::optional<std::string>& reason) {
  MutexLock lock(session.mutex);
  if (from != nullptr && !session.owned_by(from)) return;
  if (owner && session.owner != owner) return;
  if (session.connected && reason) log_transition(session.id, *reason);
  session.connected = false;
  session.rebuild_recommended = session.origin == "desktop" && host_ == "local";
  session.revision.reset();
  // A CLI chat followed through the desktop forgets its owner and probe, so a new attach has to
  // ask again before the CLI may resume it.
  if (session.origin == "cli" && session.runtime_can().follows_owner) {
    session.owner.reset();
    session.desktop_owner_probe.reset();
  }
  session.error = message;
  refresh_access_locked(session);
  session.changed();
}

void Vantry::on_connection_lost(sessions::ChatRuntime& from) {
  if (!from.capabilities().follows_owner) {
    on_chat_lost(from, std::nullopt);
    return;
  }
  reset_notifications();
  for (const auto& session : live_snapshot()) {
    bool followed = false;
    {
      MutexLock lock(session->mutex);
      // A CLI chat without a found desktop owner does not depend on this connection and keeps its
      // state and error.
      followed = session->origin != "cli" || session->desktop_owner_probe.value_or("") == "found";
    }
    if (followed) invalidate(*session, kIpcDisconnected, &from, std::nullopt, "desktop_ipc_disconnected");
  }
}

// Takes a whole state from the CLI runtime, both for the answer to resume() and for later events,
// and leaves chats with a desktop owner alone.
void Vantry::on_resumed_state(sessions::ChatRuntime& from, const std::string& thread_id, const Json& state) {
  if (text_of(state, "id") != thread_id || closed_) return;
  const auto session = live_session(thread_id);
  if (!session) return;
  {
    MutexLock lock(session->mutex);
    if (session->origin != "cli" || session->desktop_owner_probe.value_or("") == "found") return;
    // Accepted only during a resume or while attached to this runtime, so a late state cannot
    // revive a connection that was already given up.
    if (!session->native_attaching && !(session->connected && session->owned_by(&from))) return;
    const bool was_attached = session->connected && session->owned_by(&from);
    session->state = state;
    session->runtime = &from;
    // The CLI has no client id to name as owner; this value satisfies target(), which requires an
    // owner to be set.
    session->owner = "cli:" + thread_id;
    session->connected = true;
    session->discovering = false;
    session->error.reset();
    refresh_access_locked(*session);
    session->changed();
    if (!was_attached) log_transition(thread_id, "native_attached");
  }
  notification_event()->set();
}

void Vantry::on_chat_lost(sessions::ChatRuntime& from, const std::optional<std::string>& thread_id) {
  if (closed_) return;
  // Without a thread id the whole runtime is gone, and each chat it holds is disconnected.
  log_transition(thread_id.value_or("all"), thread_id ? "native_thread_revoked" : "native_proxy_disconnected");
  for (const auto& session : live_snapshot()) {
    if (thread_id && session->id != *thread_id) continue;
    {
      MutexLock lock(session->mutex);
      if (!session->owned_by(&from)) continue;
      // Goal support was reported by the lost connection and has to be learned again. The block
      // ends before invalidate(), which locks the same mutex.
      session->native_goal_supported.reset();
    }
    invalidate(*session, kCliLost, &from, std::nullopt, std::nullopt);
  }
}

// ---- maintenance -------------------------------------------------------------------------------

void Vantry::unfollow(const std::shared_ptr<LiveSession>& session) {
  // Reads what to unfollow under the mutex and calls the runtime after it. Chats that are neither
  // connected nor awaiting an owner, and those in a runtime without owners, need no call.
  sessions::ChatRuntime* followed = nullptr;
  sessions::ChatHandle chat{session->id, std::nullopt};
  {
    MutexLock lock(session->mutex);
    if ((session->connected || session->discovering) && session->runtime_can().follows_owner) {
      followed = session->runtime;
    }
    chat.owner = session->owner;
  }
  if (followed == nullptr) return;
  try {
    followed->unfollow(chat);
  } catch (const std::exception&) {
    // An owner forgets the followers of a lost connection by itself.
  }
}

// One pass over the chats; returns the time to wait before the next. While accounts are not ready,
// the chats are skipped and only the delay is worked out.
std::chrono::seconds Vantry::maintain_once() {
  bool ready = true;
  if (accounts_ != nullptr) {
    try {
      accounts_->check_ready();
    } catch (const std::exception&) {
      ready = false;  // an account switch or update handoff is under way
    }
  }
  if (ready && !closed_) {
    for (const auto& session : live_snapshot()) {
      if (closed_) break;
      const auto queued = queued_submissions(session->id);
      bool viewers = false, watched = false, connected = false, activity_only = false, idle = false;
      Clock::SteadyPoint touched, retry_at;
      {
        // The fields are copied so that sending, attaching and refreshing below run without the
        // mutex; each of those tests the state again itself.
        MutexLock lock(session->mutex);
        viewers = session->viewers > 0;
        watched = session->watched;
        connected = session->connected;
        activity_only = session->activity_only;
        touched = session->touched;
        retry_at = session->retry_at;
        idle = session->idle();
      }
      if (!queued.empty() && idle) {
        try {
          // At most one queued message per chat and pass; the next one waits until the chat is
          // found idle again.
          send_queued(session, queued.front());
        } catch (const std::exception& e) {
          log_warning(std::string("Queued message not sent: ") + e.what());
        }
      }
      // Unconfirmed messages are settled from saved history even when no phone is reading.
      start_receipt_refresh(session);
      if ((viewers || watched || !queued.empty()) && !connected) {
        // Chats that are merely watched for activity are followed without a history read, and with
        // no wait, so one chat does not hold up the pass. Their retry time is moved here because
        // refresh_async, which otherwise does it, is not used.
        if (activity_only && !viewers && queued.empty()) {
          if (now() < retry_at) continue;
          {
            MutexLock lock(session->mutex);
            session->retry_at = now() + kRetryDelay;
          }
          try {
            attach(session, 0ms);
          } catch (const std::exception& e) {
            log_warning(std::string("Activity follow failed: ") + e.what());
          }
        } else {
          refresh_async(session, false);
        }
      } else if (!viewers && !watched && queued.empty() && now() - touched >= kIdleDrop) {
        bool removed = false;
        {
          // A viewer or a queued message may have arrived since the copies were made, so the
          // conditions are tested again under both locks. mutex_ comes first, the session's mutex
          // second; taking them the other way round elsewhere could deadlock.
          MutexLock lock(mutex_);
          MutexLock session_lock(session->mutex);
          const auto found = live_.find(session->id);
          if (found != live_.end() && found->second == session && session->viewers == 0 && !session->watched &&
              queued_submissions(session->id).empty()) {
            live_.erase(found);
            removed = true;
          }
        }
        // Called after the locks are released, because unfollow() takes the session mutex itself.
        if (removed) unfollow(session);
      }
    }
  }
  MutexLock lock(maintenance_mutex_);
  // Without a desktop connection the delay doubles up to 30 s: 3, 6, 12, 24, 30. The first pass
  // that finds a connection sets it back to 3.
  maintenance_delay_ = desktop_->connection_id() ? 3s : std::min<std::chrono::seconds>(maintenance_delay_ * 2, 30s);
  return maintenance_delay_;
}

void Vantry::maintenance_loop() {
  std::chrono::seconds delay = 3s;
  while (!closed_) {
    {
      MutexLock lock(maintenance_mutex_);
      // The predicate covers a close() that came before the wait began, in which case this returns
      // at once.
      lock.wait_for(maintenance_wake_, delay, [&] { return closed_.load(); });
    }
    if (closed_) break;
    try {
      delay = maintain_once();
    } catch (...) {
      // An exception leaving the thread would end the process. The loop goes on with the previous
      // delay instead.
      log_exception("Chat maintenance pass failed", std::current_exception());
    }
  }
}

}  // namespace pelorin::app
