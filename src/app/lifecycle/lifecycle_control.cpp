/*
 * Runs the gateway's side of a file-based control channel: it publishes a record, polls for files
 * addressed to that record and writes answers. One watcher thread looks for a stop request first
 * in each round, then takes the waiting requests, passing slow account work to detached threads.
 * The shared state is held by shared_ptr, so those threads may outlive the control object. Apart
 * from the two flags the mutex guards, closed and watcher_done, the watcher relies on state that
 * start() has filled in before launching it. Closing wakes the watcher, waits for a bounded time
 * and then removes the files.
 */
#include "app/lifecycle/lifecycle_control.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/lifecycle/lifecycle_files.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/random.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);
// The warning in close() spells this time out as "2 seconds", so change both together.
constexpr auto kCloseWait = std::chrono::seconds(2);

// Every action listed here needs its branch in account_handler(), whose last line sends anything
// unmatched to the cli-access handler.
bool is_account_kind(const std::string& action) {
  return action == "account" || action == "accounts" || action == "harness" || action == "desktop-sessions" ||
         action == "cli-access";
}

// The id becomes part of the response file's name, so dots, slashes and other punctuation are
// refused, as are empty ids and those over 64 characters.
bool plain_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Reads a request file and takes it: only the side whose unlink succeeds owns the request, so a
// controller that withdraws its request in time knows for sure that it was never handled.
std::optional<std::string> take_request(const fs::path& path) {
  std::string bytes;
  try {
    auto read = read_file_if_exists(path, {.no_follow = true, .limit = 16u << 20});
    if (!read) return std::nullopt;
    bytes = std::move(*read);
  } catch (const std::system_error& e) {
    // An oversized request is taken and dropped; a link or an unreadable file is left alone.
    if (e.code().value() != EFBIG) return std::nullopt;
  }
  // For an oversized file bytes is still empty here. It is deleted all the same, and the empty
  // text then fails to parse, so the request is dropped without an answer.
  if (::unlink(path.c_str()) != 0) return std::nullopt;
  return bytes;
}

Json value_of(const Json& payload) {
  const auto it = payload.find("value");
  if (it == payload.end() || it->is_null()) return Json::object();
  return *it;
}

// With no pairing handler there are no grants: every id asked about is expired. This keeps the
// controller's liveness probe (an empty `ids` array) answered.
Json no_pairing(const Json& payload) {
  const auto ids = payload.find("ids");
  if (payload.value("action", Json()) != "status" || ids == payload.end() || !ids->is_array())
    throw Refusal(kUpdateGatewayMessage);
  Json states = Json::object();
  std::size_t seen = 0;
  for (const auto& id : *ids) {
    // The count includes entries that are not strings, and those past the 64th get no state. For
    // ["a", 5, "b"] the result names "a" and "b" only.
    if (seen++ >= 64) break;
    if (id.is_string()) states[id.get<std::string>()] = "expired";
  }
  return Json{{"states", std::move(states)}};
}

}  // namespace

struct GatewayControl::State {
  fs::path data_dir;
  fs::path exchange_dir;
  Json record;
  ControlHandlers handlers;

  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
  bool closed = false;
  bool watcher_done = false;
  std::thread watcher;

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  void respond(const std::string& id, const Json& answer) {
    try {
      // Invalid UTF-8 in an answer is replaced instead of making dump() throw, so a handler that
      // returns odd bytes still gets its response written.
      write_exchange_file(exchange_dir, id, ".response", answer.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception& e) {
      log_warning(std::string("Control response could not be written: ") + e.what());
    }
  }

  // Runs one handler and turns its outcome into the response document.
  static Json answer(const ControlHandler& handler, const Json& argument, bool account_kind) {
    try {
      if (!handler) throw Refusal(kUpdateGatewayMessage);
      return Json{{"ok", true}, {"result", handler(argument)}};
    } catch (const Failure& e) {
      // A Failure carries a message meant for the user, so it is passed on for every kind of
      // request. The branches below hide the details of system and type errors for account kinds,
      // logging them and sending a fixed text, while other kinds receive the error's own words.
      return Json{{"ok", false}, {"error", e.message()}};
    } catch (const std::system_error& e) {
      if (account_kind) {
        log_exception("Local control request failed", std::current_exception());
        return Json{{"ok", false}, {"error", kLocalOperationFailed}};
      }
      return Json{{"ok", false}, {"error", e.what()}};
    } catch (const Json::type_error& e) {
      if (account_kind) {
        log_exception("Local control request failed", std::current_exception());
        return Json{{"ok", false}, {"error", kLocalOperationFailed}};
      }
      return Json{{"ok", false}, {"error", e.what()}};
    } catch (...) {
      log_exception("Local control request failed", std::current_exception());
      return Json{{"ok", false}, {"error", kLocalOperationFailed}};
    }
  }

  bool any_request_handler() const {
    const ControlHandlers& h = handlers;
    return h.pairing || h.devices || h.account || h.notifications || h.accounts || h.harness ||
           h.desktop_sessions || h.cli_access || h.network_adaptation;
  }

  bool any_account_handler() const {
    const ControlHandlers& h = handlers;
    return h.account || h.accounts || h.harness || h.desktop_sessions || h.cli_access;
  }

  // The returned handler may be empty, when only some account handlers are installed; answer()
  // turns that into an ok:false response instead of calling it.
  const ControlHandler& account_handler(const std::string& action) const {
    if (action == "account") return handlers.account;
    if (action == "accounts") return handlers.accounts;
    if (action == "harness") return handlers.harness;
    if (action == "desktop-sessions") return handlers.desktop_sessions;
    return handlers.cli_access;
  }

  // Runs apart from the watcher so that a slow account operation delays neither the stop request
  // nor other requests. The thread owns copies of its inputs and a share of the state, since
  // close() does not wait for it.
  static void handle_in_background(const std::shared_ptr<State>& self, std::string id, Json payload, std::string action) {
    std::thread([self, id = std::move(id), payload = std::move(payload), action = std::move(action)] {
      const Json response = answer(self->account_handler(action), value_of(payload), true);
      // A result that arrives after closing has begun is dropped, because the exchange directory
      // is being removed.
      if (!self->is_closed()) self->respond(id, response);
    }).detach();
  }

  void handle_requests(const std::shared_ptr<State>& self) {
    std::error_code ec;
    // Paths are collected before any is handled, because handling deletes request files and adds
    // response files in the directory being listed.
    std::vector<fs::path> requests;
    for (fs::directory_iterator it(exchange_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The suffix is 8 characters long, so a file named just ".request" is skipped and
      // "abc.request" gives the id "abc" below.
      if (name.size() > 8 && name.compare(name.size() - 8, 8, ".request") == 0) requests.push_back(it->path());
    }
    for (const auto& path : requests) {
      // Checked before each request so that closing does not have to sit through the rest of the
      // batch; requests not yet taken stay unhandled.
      if (is_closed()) return;
      const std::optional<std::string> bytes = take_request(path);
      if (!bytes) continue;
      std::string id = path.filename().string();
      id.resize(id.size() - 8);
      Json request;
      try {
        request = Json::parse(*bytes);
      } catch (const std::exception&) {
        continue;
      }
      // The file is already deleted at this point, so a request that names another gateway's
      // record or has a malformed id disappears without a response.
      if (!plain_id(id) || !request.is_object() || !request.contains("control") ||
          !same_record(request["control"], record))
        continue;
      Json payload = request.value("payload", Json::object());
      if (!payload.is_object()) payload = Json::object();
      const std::string action = payload.contains("action") && payload["action"].is_string()
                                     ? payload["action"].get<std::string>()
                                     : std::string();
      // If no account handler is installed at all, the request goes on to the pairing fallback
      // below and is refused there.
      if (is_account_kind(action) && any_account_handler()) {
        handle_in_background(self, std::move(id), std::move(payload), action);
        continue;
      }
      Json response;
      if (action == "devices" && handlers.devices) {
        response = answer(handlers.devices, value_of(payload), false);
      } else if (action == "notification-watches" && handlers.notifications) {
        response = answer(handlers.notifications, value_of(payload), false);
      } else if (action == "network-adaptation" && handlers.network_adaptation) {
        response = answer(handlers.network_adaptation, value_of(payload), false);
      } else {
        // Pairing gets the whole payload, not just its value. Unknown actions, and known ones
        // whose handler is absent, also land here; without a pairing handler, no_pairing refuses
        // everything but a status query.
        response = answer(handlers.pairing ? handlers.pairing : ControlHandler(no_pairing), payload, false);
      }
      respond(id, response);
    }
  }

  static void watch(const std::shared_ptr<State>& self) {
    const fs::path stop_path = self->data_dir / kStopRequestFile;
    const bool serve_requests = self->any_request_handler();
    for (;;) {
      if (self->is_closed()) break;
      // Only a stop file holding this gateway's own record counts, so one left for an earlier
      // gateway is ignored.
      if (same_record(read_record(stop_path), self->record)) {
        log_info("Stop requested through the control files");
        // Called without the mutex and on the watcher thread. A handler that waited for close()
        // would hold up the very thread close() is waiting for.
        if (self->handlers.shutdown) self->handlers.shutdown();
        break;
      }
      if (serve_requests) {
        try {
          self->handle_requests(self);
        } catch (...) {
          log_exception("Control watcher failed on a request", std::current_exception());
        }
      }
      std::unique_lock lock(self->mutex);
      // The predicate lets close() end the pause at once; otherwise the next round starts after
      // 200 ms.
      self->wake.wait_for(lock, kPollInterval, [&] { return self->closed; });
    }
    std::lock_guard lock(self->mutex);
    // Set on every way out of the loop, including after a stop request, when the thread has ended
    // but still needs close() to join it.
    self->watcher_done = true;
    self->wake.notify_all();
  }
};

GatewayControl::GatewayControl(fs::path data_dir) : state_(std::make_shared<State>()) {
  state_->data_dir = std::move(data_dir);
  state_->record = Json::object();
  state_->record["pid"] = static_cast<long long>(::getpid());
  state_->record["token"] = random_id(32);
}

GatewayControl::~GatewayControl() { close(); }

Json GatewayControl::record() const {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

void GatewayControl::start(ControlHandlers handlers) {
  State& s = *state_;
  std::string pattern = (s.data_dir / (std::string(kExchangePrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in the string itself and creates the directory for this
  // user only, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot create the control exchange directory");
  s.exchange_dir = pattern;
  try {
    Json& r = s.record;
    r["pairingDir"] = s.exchange_dir.filename().string();
    r["instanceId"] = handlers.instance_id;
    r["deviceManagement"] = static_cast<bool>(handlers.devices);
    r["desktopSessionsManagement"] = static_cast<bool>(handlers.desktop_sessions);
    r["harnessManagement"] = static_cast<bool>(handlers.harness);
    r["accountsManagement"] = static_cast<bool>(handlers.accounts);
    r["accountManagement"] = static_cast<bool>(handlers.account);
    r["cliAccessManagement"] = static_cast<bool>(handlers.cli_access);
    r["notificationManagement"] = static_cast<bool>(handlers.notifications);
    r["networkAdaptationManagement"] = static_cast<bool>(handlers.network_adaptation);
    // Moved only after the capability flags and instance id have been read from it, since a
    // moved-from handler may test as empty.
    s.handlers = std::move(handlers);
    std::error_code ignored;
    // The old stop request goes before the record is published; in the other order, a stop sent by
    // a controller that had just read the new record could be deleted.
    fs::remove(s.data_dir / kStopRequestFile, ignored);
    write_json(s.data_dir / kControlRecordFile, r);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(s.exchange_dir, ignored);
    throw;
  }
  // Stays false when anything above throws, so a later close() only marks the state closed and
  // touches no files.
  s.started = true;
  s.watcher = std::thread([self = state_] { State::watch(self); });
}

void GatewayControl::close() {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    if (s.closed || !s.started) {
      s.closed = true;
      return;
    }
    s.closed = true;
    s.wake.notify_all();
    // Waiting releases the mutex, which the watcher needs in order to see closed and to report
    // that it is done. The same condition variable carries both signals.
    s.wake.wait_for(lock, kCloseWait, [&] { return s.watcher_done; });
  }
  if (s.watcher.joinable()) {
    // A watcher stuck in a slow handler keeps the shared state alive and ends on its own.
    if (std::lock_guard lock(s.mutex); s.watcher_done) {
      s.watcher.join();
    } else {
      log_warning("Control watcher did not end within 2 seconds");
      s.watcher.detach();
    }
  }
  std::error_code ignored;
  fs::remove_all(s.exchange_dir, ignored);
  remove_if_record(s.data_dir / kStopRequestFile, s.record);
  remove_if_record(s.data_dir / kControlRecordFile, s.record);
}

}  // namespace pelorin::app
