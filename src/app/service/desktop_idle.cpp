// The desktop idle check: passive proof, before the desktop App is quit or its account changed,
// that no desktop-owned task is running or waiting. It follows each chat on a connection of its
// own, so the service's follows are never disturbed. Saved rollouts and the service's own follow
// cache are not evidence of idleness.
#include <map>

#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "clients/codex/json_patch.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "features/sessions/chat_normalization.hpp"

namespace pelorin::app {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kIdleTimeout = "Codex 任务核验超时，仍有会话未检查，请稍后重试";
constexpr const char* kIdleBlocked = "Codex 有任务或待确认操作，请先处理后再关闭";
constexpr const char* kIdleUnreadable = "无法读取 Codex 桌面和 SSH 会话，请检查连接后重试";
constexpr const char* kIdleBusy = "Codex 有任务运行或等待确认，请先结束任务再关闭";
constexpr const char* kIdleUnknown = "无法确认 Codex 桌面任务状态，请检查桌面后重试";

std::string text_of(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What the check's own connection has seen of one chat.
struct Record {
  std::string owner;
  Json state;
  std::optional<std::int64_t> revision;
  bool valid = false;
  bool invalid = false;
};

class IdleProbe {
 public:
  explicit IdleProbe(const std::string& host) : host_(host) {}

  void expect(const std::string& thread_id, const std::string& owner) {
    std::lock_guard lock(mutex_);
    records_[thread_id] = Record{owner, Json(), std::nullopt, false, false};
  }

  void on_event(const Json& message) {
    const std::string method = text_of(message, "method");
    const Json params = message.value("params", Json::object());
    std::lock_guard lock(mutex_);
    if (method == "client-status-changed") {
      if (text_of(params, "status") == "disconnected") {
        for (auto& [id, record] : records_) {
          if (record.owner == text_of(params, "clientId")) record.invalid = true;
        }
      }
    } else if (method == "thread-stream-state-changed" && text_of(params, "hostId") == host_) {
      const auto found = records_.find(text_of(params, "conversationId"));
      if (found == records_.end()) return;
      Record& record = found->second;
      const Json version = message.value("version", Json());
      if (!version.is_number_integer() || version.get<int>() != codex::kStateChangeVersion ||
          text_of(message, "sourceClientId") != record.owner) {
        record.invalid = true;
      } else {
        apply(found->first, record, params.value("change", Json::object()));
      }
    }
    changed_.notify_all();
  }

  void on_lost() {
    std::lock_guard lock(mutex_);
    lost_ = true;
    changed_.notify_all();
  }

  // The record once it holds a valid state (or turned invalid, or the wait ran out).
  Record wait(const std::string& thread_id, std::chrono::milliseconds limit, bool& lost) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      const Record& record = records_[thread_id];
      return lost_ || record.valid || record.invalid;
    });
    lost = lost_;
    return records_[thread_id];
  }

 private:
  static void apply(const std::string& thread_id, Record& record, const Json& change) {
    try {
      const Json revision = change.value("revision", Json());
      if (!revision.is_number_integer()) throw codex::PatchError("revision");
      const auto next_revision = revision.get<std::int64_t>();
      if (record.revision && next_revision < *record.revision) throw codex::PatchError("revision went back");
      Json next;
      const std::string type = text_of(change, "type");
      if (type == "snapshot") {
        next = change.value("conversationState", Json());
      } else if (type == "patches") {
        const Json base = change.value("baseRevision", Json());
        if (!record.revision || !base.is_number_integer() || base.get<std::int64_t>() != *record.revision) {
          throw codex::PatchError("base revision");
        }
        next = codex::apply_patches(record.state, change.value("patches", Json()));
      } else {
        throw codex::PatchError("change type");
      }
      if (text_of(next, "id") != thread_id) throw codex::PatchError("thread id");
      record.state = std::move(next);
      record.revision = next_revision;
      record.valid = true;
    } catch (const std::exception&) {
      record.invalid = true;
    }
  }

  const std::string host_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Record> records_;
  bool lost_ = false;
};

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

void Vantry::assert_desktop_idle(const IdleCheckRequest& request) {
  const auto deadline = Steady::now() + request.timeout;
  const auto remaining = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    // Running out of time proves nothing either way.
    if (left <= 0ms) throw TaskStateUnavailable(kIdleTimeout);
    return left;
  };
  const auto check_blockers = [&] {
    remaining();
    if (idle_blockers_ && idle_blockers_(request.ids)) throw InvalidInput(kIdleBlocked);
  };
  check_blockers();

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
      log_warning(std::string("Lifecycle threads unreadable: ") + e.what());
      metadata_failed = true;
      threads.clear();
    }
    for (const auto& session : live_snapshot()) {
      std::lock_guard lock(session->mutex);
      if (session->origin == "desktop" || (session->connected && session->owned_by(desktop_.get()))) {
        if (std::find(threads.begin(), threads.end(), session->id) == threads.end()) threads.push_back(session->id);
      }
    }
  }
  if (threads.empty() && metadata_failed) throw TaskStateUnavailable(kIdleUnreadable);
  check_blockers();

  auto probe = std::make_shared<IdleProbe>(host_);
  codex::DesktopIPC ipc(
      ipc_endpoint_, [probe](const Json& message) { probe->on_event(message); }, [probe] { probe->on_lost(); },
      ipc_options_);
  try {
    ipc.connect();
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
      const auto budget = remaining() / static_cast<long>(threads.size() - i) / 2;
      std::string owner;
      try {
        const Json response = ipc.request("thread-owner-discovery", Json{{"hostId", host_}, {"conversationId", id}},
                                          std::nullopt, host_, std::min<std::chrono::milliseconds>(6s, budget));
        owner = text_of(response, "handledByClientId");
      } catch (const codex::IPCError& e) {
        if (e.message() != "no-client-found") {
          unknown = true;
          continue;
        }
        // No owner: idle, unless the service itself still believes one exists.
        if (auto session = live_session(id)) {
          std::lock_guard lock(session->mutex);
          if (session->owner || session->desktop_restart_recommended) unknown = true;
        }
        continue;
      }
      if (owner.empty()) {
        unknown = true;
        continue;
      }
      probe->expect(id, owner);
      ipc.follow(id, owner, true, host_);
      bool lost = false;
      const Record record =
          probe->wait(id, std::min({std::chrono::milliseconds(4s), budget, remaining()}), lost);
      if (lost) throw codex::IPCError(codex::ipc_text::kDisconnected);
      if (record.valid && !record.invalid && busy(record.state)) throw InvalidInput(kIdleBusy);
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
