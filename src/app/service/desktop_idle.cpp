// The desktop idle check: passive proof, before the desktop App is quit or its account changed,
// that no desktop-owned task is running or waiting. It follows each chat through a desktop runtime
// of its own (its own connection), so the service's follows are never disturbed. Saved rollouts and the service's own follow
// cache are not evidence of idleness.
#include <map>

#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "features/sessions/chat_normalization.hpp"

namespace pelorin::app {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// The exception type carries the verdict: kIdleBlocked and kIdleBusy go out as InvalidInput
// because work was found, the others as TaskStateUnavailable because idleness could not be proven.
constexpr const char* kIdleTimeout = "Codex 任务核验超时，仍有会话未检查，请稍后重试";
constexpr const char* kIdleBlocked = "Codex 有任务或待确认操作，请先处理后再关闭";
constexpr const char* kIdleUnreadable = "无法读取 Codex 桌面和 SSH 会话，请检查连接后重试";
constexpr const char* kIdleBusy = "Codex 有任务运行或等待确认，请先结束任务再关闭";
constexpr const char* kIdleUnknown = "无法确认 Codex 桌面任务状态，请检查桌面后重试";

// What the check's own connection has seen of one chat.
struct Record {
  std::string owner;
  Json state;
  std::optional<std::int64_t> revision;
  bool valid = false;
  // Independent of `valid`: a record can have held a good state and turn invalid later. It is
  // cleared only by a new expect(), and the check trusts a record only when `valid` is set and
  // this is not.
  bool invalid = false;
};

// Collects what the runtime's events report and lets the checking thread wait for it; one mutex
// guards the records and the lost flag. A chat must be announced with expect() before it is
// followed, as states of unknown chats are dropped.
class IdleProbe {
 public:
  void expect(const std::string& thread_id, const std::string& owner) {
    std::lock_guard lock(mutex_);
    records_[thread_id] = Record{owner, Json(), std::nullopt, false, false};
  }

  sessions::RuntimeEvents events() {
    sessions::RuntimeEvents events;
    // The callbacks hold `this`, so the probe has to outlive the runtime that was given them.
    // assert_desktop_idle declares the probe first, which destroys it last.
    events.state = [this](const sessions::StateChange& change) { on_state(change); };
    events.owners_changed = [this](const std::optional<std::string>& departed) {
      std::lock_guard lock(mutex_);
      // Without a departed owner no record changes and the waiters are merely woken to look again.
      if (departed) {
        for (auto& [id, record] : records_) {
          if (record.owner == *departed) record.invalid = true;
        }
      }
      changed_.notify_all();
    };
    events.connection_lost = [this] {
      std::lock_guard lock(mutex_);
      lost_ = true;
      changed_.notify_all();
    };
    return events;
  }

  // The record once it holds a valid state (or turned invalid, or the wait ran out).
  Record wait(const std::string& thread_id, std::chrono::milliseconds limit, bool& lost) {
    std::unique_lock lock(mutex_);
    // The first valid state ends the wait. If time runs out, the record comes back with both flags
    // false, which the caller counts as unknown.
    changed_.wait_for(lock, limit, [&] {
      const Record& record = records_[thread_id];
      return lost_ || record.valid || record.invalid;
    });
    lost = lost_;
    return records_[thread_id];
  }

 private:
  void on_state(const sessions::StateChange& change) {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(change.thread_id);
    if (found == records_.end()) return;
    Record& record = found->second;
    // A state from another source means that the chat no longer has the owner found for it, so
    // nothing known about it can serve as proof.
    if (change.source != record.owner) {
      record.invalid = true;
    } else {
      apply(found->first, record, change);
    }
    changed_.notify_all();
  }

  // Accepts an unbroken chain of states. After a snapshot at revision 5, a change from base 5 to 6
  // is applied; a change from base 4, or a snapshot at 3, makes the record invalid. A change
  // before any snapshot does too.
  static void apply(const std::string& thread_id, Record& record, const sessions::StateChange& change) {
    try {
      if (!change.revision) throw std::runtime_error("revision");
      if (record.revision && *change.revision < *record.revision) throw std::runtime_error("revision went back");
      if (!change.snapshot && (!record.revision || change.base_revision != record.revision)) {
        throw std::runtime_error("base revision");
      }
      // Computed aside first, so a change that fails to apply leaves the previous state and
      // revision in place.
      Json next = change.next(record.state);
      if (text_of(next, "id") != thread_id) throw std::runtime_error("thread id");
      record.state = std::move(next);
      record.revision = change.revision;
      record.valid = true;
    } catch (const std::exception&) {
      record.invalid = true;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Record> records_;
  bool lost_ = false;
};

// One sign is enough: the runtime status, an open request waiting for an answer, or a turn still
// in progress even when the status says otherwise.
bool busy(const Json& state) {
  const std::string status = text_of(state.value("threadRuntimeStatus", Json::object()), "type");
  if (status == "active" || status == "running" || status == "waiting" || status == "busy") return true;
  const auto requests = state.find("requests");
  if (requests != state.end() && requests->is_array() && !requests->empty()) return true;
  for (const auto& turn : sessions::ordered_turns(state)) {
    if (turn.is_object() && turn.value("status", "") == "inProgress") return true;
  }
  return false;
}

}  // namespace

// Throws unless idleness is shown for the listed chats; the one early return is for a missing
// desktop socket that the request allows. An uncertain chat does not stop the search, since a
// later one may prove to be busy, which is the more definite answer.
void Vantry::assert_desktop_idle(const IdleCheckRequest& request) {
  const auto deadline = Steady::now() + request.timeout;
  const auto remaining = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    // Running out of time proves nothing either way.
    if (left <= 0ms) throw TaskStateUnavailable(kIdleTimeout);
    return left;
  };
  // Asked at the start, after the chats are gathered and at the end, because work may begin while
  // the check runs.
  const auto check_blockers = [&] {
    remaining();
    if (idle_blockers_ && idle_blockers_(request.ids)) throw InvalidInput(kIdleBlocked);
  };
  check_blockers();

  // Only whether it can be read as an object matters; its contents are not used.
  const auto global_state = codex_home_ / ".codex-global-state.json";
  try {
    const Json state = read_json(global_state, Json::object());
    if (!state.is_object()) throw std::runtime_error("global state is not an object");
  } catch (const std::exception& e) {
    log_warning(std::string("Codex global state unreadable: ") + e.what());
    throw TaskStateUnavailable(kIdleUnreadable);
  }

  std::vector<std::string> threads;
  bool metadata_failed = false;
  remaining();
  if (request.ids) {
    for (const auto& id : *request.ids) {
      // One blank id voids the whole requested list, and the empty list then fails as unreadable
      // below.
      if (id.empty()) {
        metadata_failed = true;
        threads.clear();
        break;
      }
      threads.push_back(id);
    }
  } else {
    try {
      for (const auto& row : store_->lifecycle_threads()) {
        const std::string id = text_of(row, "id");
        if (id.empty()) throw std::runtime_error("lifecycle thread without an id");
        threads.push_back(id);
      }
    } catch (const std::exception& e) {
      // A store failure does not end the check yet. Live sessions are still examined and can prove
      // a running task; if they don't, the failure is reported at the very end.
      log_warning(std::string("Lifecycle threads unreadable: ") + e.what());
      metadata_failed = true;
      threads.clear();
    }
    for (const auto& session : live_snapshot()) {
      MutexLock lock(session->mutex);
      if (session->origin == "desktop" || (session->connected && session->owned_by(desktop_.get()))) {
        if (std::find(threads.begin(), threads.end(), session->id) == threads.end()) threads.push_back(session->id);
      }
    }
  }
  if (threads.empty() && metadata_failed) throw TaskStateUnavailable(kIdleUnreadable);
  check_blockers();

  // A connection of the check's own: its follows never disturb the service's.
  IdleProbe probe;
  codex::DesktopRuntime desktop(ipc_endpoint_, host_, probe.events(), ipc_options_);
  try {
    desktop.connect();
  } catch (const codex::IPCError& e) {
    if (e.cause == std::errc::no_such_file_or_directory) {
      if (request.allow_missing_ipc) return;
      // Whether the installed App is stopped cannot be verified on this platform yet, so a
      // stopped App stays unproven.
    }
    throw TaskStateUnavailable(kIdleUnknown);
  }

  bool unknown = false;
  try {
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const std::string& id = threads[i];
      // Half of an equal share of the time left, since finding the owner and waiting for its state
      // may each use it. With 20 s left and 5 chats that is 2000 ms each; with a single chat it is
      // 10 s, cut to 6 s and 4 s by the caps. Unused time goes to the later chats.
      const auto budget = remaining() / static_cast<long>(threads.size() - i) / 2;
      using Found = codex::DesktopRuntime::OwnerAnswer::Found;
      codex::DesktopRuntime::OwnerAnswer answer{Found::unanswered, {}};
      try {
        answer = desktop.find_owner(id, std::min<std::chrono::milliseconds>(6s, budget));
      } catch (const codex::IPCError&) {
      }
      const std::string& owner = answer.owner;
      if (answer.found == Found::unanswered) {
        unknown = true;
        continue;
      }
      if (answer.found == Found::nobody) {
        // No owner: idle, unless the service itself still believes one exists.
        if (auto session = live_session(id)) {
          MutexLock lock(session->mutex);
          // The desktop's answer contradicts what the service holds, so the chat is not counted as
          // idle.
          if (session->owner || session->desktop_restart_recommended) unknown = true;
        }
        continue;
      }
      if (owner.empty()) {
        unknown = true;
        continue;
      }
      // Must come before follow(): a first state arriving earlier would find no record and be
      // lost.
      probe.expect(id, owner);
      desktop.follow({id, owner});
      bool lost = false;
      const Record record =
          probe.wait(id, std::min({std::chrono::milliseconds(4s), budget, remaining()}), lost);
      if (lost) throw codex::IPCError(codex::ipc_text::kDisconnected);
      if (record.valid && !record.invalid && busy(record.state)) throw InvalidInput(kIdleBusy);
      // Idle has to be stated. A state with no status type, or one that busy() doesn't recognise,
      // counts as unknown.
      if (!record.valid || record.invalid ||
          text_of(record.state.value("threadRuntimeStatus", Json::object()), "type") != "idle") {
        unknown = true;
      }
    }
  } catch (const codex::IPCError& e) {
    log_warning(std::string("Desktop idle check lost the desktop: ") + e.what());
    throw TaskStateUnavailable(kIdleUnknown);
  }
  check_blockers();
  if (unknown) throw TaskStateUnavailable(kIdleUnknown);
  if (metadata_failed) throw TaskStateUnavailable(kIdleUnreadable);
}

}  // namespace pelorin::app
