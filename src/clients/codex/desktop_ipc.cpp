/*
 * Keeps one framed JSON connection to the Codex desktop app and matches answers to requests across
 * threads. connect() opens a stream, starts its reader thread and then sends the initialize
 * handshake through the ordinary request() path. A request waits on a slot in pending_ until the
 * reader completes it, while broadcasts and discovery requests go through dispatch(). Whichever
 * thread drops the current transport, disconnect() fails the waiting requests and reports the loss
 * once. Locks nest with event_mutex_ outside main_mutex_, and main_mutex_ outside a slot's own
 * mutex.
 */
#include "clients/codex/desktop_ipc.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "clients/codex/ipc_frame.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace pelorin::codex {
namespace {

using namespace std::chrono_literals;

// follow() dereferences the version looked up for this name, so its entry in the version table
// must stay.
constexpr const char* kFollowingChanged = "thread-stream-following-changed";

// Reads whose time-out means no live state was obtained (nothing was changed).
bool is_read_method(const std::string& method) {
  // A method missing from this list is treated as a write: its time-out is reported as
  // kResponseTimeout, not kReadTimeout.
  return method == "initialize" || method == "thread-owner-discovery" ||
         method == "thread-follower-load-complete-history";
}

// A missing key and a non-string value both read as an empty string, so callers treat empty as
// absent.
std::string text_field(const Json& message, const char* key) {
  const auto found = message.find(key);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whitespace around the value means nothing; skipping it here is far cheaper than in the parser.
Json parse_frame(const std::string& body) {
  // For the four bytes of " {}\n", begin stops at 1 and end at 3, leaving "{}". A body of
  // whitespace alone leaves begin equal to end, and the parser then throws on the empty range.
  std::size_t begin = 0;
  std::size_t end = body.size();
  while (begin < end && is_json_space(body[begin])) ++begin;
  while (end > begin && is_json_space(body[end - 1])) --end;
  return Json::parse(body.begin() + static_cast<std::ptrdiff_t>(begin),
                     body.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

// The versions are those for the local host; request() raises some of them for remote hosts. An
// unknown method gives none, which request() turns into kUnsupported before anything is sent.
std::optional<int> ipc_method_version(const std::string& method) {
  static const std::map<std::string, int, std::less<>> versions = {
      {"initialize", 0},
      {"thread-owner-discovery", 1},
      {"thread-follower-start-turn", 2},
      {"thread-follower-edit-last-user-turn", 2},
      {"thread-follower-update-thread-settings", 2},
      {"thread-follower-load-complete-history", 1},
      {"thread-follower-steer-turn", 1},
      {"thread-follower-interrupt-turn", 4},
      {"thread-follower-command-approval-decision", 1},
      {"thread-follower-file-approval-decision", 1},
      {"thread-follower-permissions-request-approval-response", 1},
      {"thread-follower-submit-user-input", 1},
      {"thread-follower-submit-mcp-server-elicitation-response", 1},
      {kFollowingChanged, 1},
  };
  const auto found = versions.find(method);
  if (found == versions.end()) return std::nullopt;
  return found->second;
}

// Shared by current_, the reader thread and anyone writing or disconnecting, so the stream object
// outlives its removal from current_. Transports are compared by pointer, which keeps a late
// reader of an old connection from tearing down a newer one.
struct DesktopIPC::Transport {
  explicit Transport(std::unique_ptr<ByteStream> stream) : stream(std::move(stream)) {}
  std::unique_ptr<ByteStream> stream;
  std::atomic<bool> finished{false};
};

// One-shot completion of a request: a response, or the failure that ended the wait.
struct DesktopIPC::Slot {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  Json response;
  std::optional<std::string> failure;

  // False when the slot was completed already.
  bool complete(Json value, std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex);
      // A response and a disconnect can race for the same slot; the first one wins and the second
      // changes nothing.
      if (done) return false;
      done = true;
      response = std::move(value);
      failure = std::move(error);
    }
    done_changed.notify_all();
    return true;
  }
};

DesktopIPC::DesktopIPC(std::filesystem::path endpoint, EventCallback on_event, DisconnectCallback on_disconnect)
    : DesktopIPC(std::move(endpoint), std::move(on_event), std::move(on_disconnect), Options{}) {}

DesktopIPC::DesktopIPC(std::filesystem::path endpoint, EventCallback on_event, DisconnectCallback on_disconnect,
                       Options options)
    : endpoint_(std::move(endpoint)),
      on_event_(std::move(on_event)),
      on_disconnect_(std::move(on_disconnect)),
      options_(std::move(options)) {}

DesktopIPC::~DesktopIPC() {
  // Must not run on a reader thread, for example inside an event callback, because that thread
  // would be joining itself.
  close();
  std::list<std::pair<std::shared_ptr<Transport>, std::thread>> readers;
  {
    std::lock_guard lock(readers_mutex_);
    // The list is moved out first so that readers_mutex_ is not held during the joins.
    readers.swap(readers_);
  }
  for (auto& [transport, thread] : readers) {
    transport->stream->shutdown();
    if (thread.joinable()) thread.join();
  }
}

std::optional<std::string> DesktopIPC::client_id() const {
  std::lock_guard lock(main_mutex_);
  return client_id_;
}

bool DesktopIPC::is_current(const std::shared_ptr<Transport>& transport) const {
  std::lock_guard lock(main_mutex_);
  return current_ == transport;
}

void DesktopIPC::connect() {
  // Held through the handshake, so a second caller waits here and then returns early with the
  // finished connection.
  std::lock_guard connecting(connect_mutex_);
  std::shared_ptr<Transport> stale;
  {
    std::lock_guard lock(main_mutex_);
    if (shut_down_) throw IPCError(ipc_text::kDisconnected);
    if (current_ && client_id_) return;
    stale = current_;
  }
  if (stale) disconnect(stale);

  std::unique_ptr<ByteStream> stream;
  try {
    stream = options_.connector ? options_.connector(endpoint_, 5s) : connect_stream(endpoint_, 5s);
  } catch (const std::system_error& e) {
    log_info(std::string("Codex desktop IPC unavailable: ") + e.what());
    throw IPCError(ipc_text::kNotConnected, e.code());
  } catch (const std::exception& e) {
    log_info(std::string("Codex desktop IPC unavailable: ") + e.what());
    throw IPCError(ipc_text::kNotConnected);
  }
  auto transport = std::make_shared<Transport>(std::move(stream));
  {
    std::lock_guard lock(main_mutex_);
    // shut_down() may have run while the stream was being opened, when its close() had no
    // transport to drop yet. Without this second look the new connection would survive the
    // shutdown.
    if (shut_down_) {
      transport->stream->close();
      throw IPCError(ipc_text::kDisconnected);
    }
    current_ = transport;
  }
  // The reader must run, and current_ must be set, before the handshake: the answer to initialize
  // arrives through read_loop(), which ignores answers on a transport that is not current.
  start_reader(transport);
  try {
    const Json response = request("initialize", Json{{"clientType", "vantry"}}, std::nullopt, "local", 5s);
    const auto result = response.find("result");
    std::string id = result != response.end() && result->is_object() ? text_field(*result, "clientId") : "";
    if (id.empty()) {
      log_warning("Codex desktop IPC initialize answered without a client id");
      throw IPCError(ipc_text::kNotConnected);
    }
    std::lock_guard lock(main_mutex_);
    // The connection can be lost between the answer and this point; storing the id anyway would
    // leave client_id_ set without its transport.
    if (current_ != transport) throw IPCError(ipc_text::kDisconnected);
    client_id_ = std::move(id);
  } catch (...) {
    disconnect(transport);
    throw;
  }
}

void DesktopIPC::reconnect() {
  {
    // This scope ends before connect() takes the same mutex. If another thread connects in the
    // gap, connect() simply returns with that connection.
    std::lock_guard connecting(connect_mutex_);
    std::shared_ptr<Transport> old;
    {
      std::lock_guard lock(main_mutex_);
      old = current_;
    }
    if (old) disconnect(old);
  }
  connect();
}

// Drops only the present connection, and a later connect() may open another. It does not take
// connect_mutex_, so it can also cut short a handshake in progress.
void DesktopIPC::close() {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(main_mutex_);
    transport = current_;
  }
  if (transport) disconnect(transport);
}

void DesktopIPC::shut_down() {
  {
    std::lock_guard lock(main_mutex_);
    // Set before close(), so a connect() under way either sees the flag or has already published
    // its transport for close() to drop.
    shut_down_ = true;
  }
  close();
}

void DesktopIPC::send(const Json& message) {
  const std::string bytes = frame_bytes(frame_body(message));
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(main_mutex_);
    transport = current_;
  }
  // Keeps frames from concurrent senders from interleaving. main_mutex_ is already released, so a
  // slow write does not stop the reader from completing answers.
  std::lock_guard writing(write_mutex_);
  if (!transport) throw IPCError(ipc_text::kDisconnected);
  try {
    transport->stream->sendall(bytes);
  } catch (const std::system_error& e) {
    log_warning(std::string("Codex desktop IPC write failed: ") + e.what());
    throw IPCError(ipc_text::kWriteFailed, e.code());
  }
}

Json DesktopIPC::request(const std::string& method, const Json& params, const std::optional<std::string>& target,
                         const std::string& host, std::chrono::milliseconds timeout) {
  const auto known = ipc_method_version(method);
  if (!known) throw IPCError(ipc_text::kUnsupported);
  const bool remote = host != "local";
  // For example, thread-follower-start-turn goes out as version 2 locally and 3 on a remote host,
  // while thread-owner-discovery stays at 1 on both.
  const int version = *known + (remote && method.starts_with("thread-follower-") ? 1 : 0);

  const std::string request_id = uuid4();
  auto slot = std::make_shared<Slot>();
  Json message = {{"type", "request"}, {"requestId", request_id}, {"sourceClientId", nullptr},
                  {"method", method},  {"version", version},      {"params", params},
                  {"timeoutMs", timeout.count()}};
  if (target) message["targetClientId"] = *target;
  if (remote) message["hostId"] = host;
  {
    std::lock_guard lock(main_mutex_);
    if (method != "initialize" && client_id_) message["sourceClientId"] = *client_id_;
    // Registered before sending, since the answer may arrive before the wait below begins.
    pending_[request_id] = slot;
  }
  // Removes the slot on every way out, including a failed send or a time-out. It is declared
  // before the slot lock so that it is destroyed after it: taking main_mutex_ while still holding
  // the slot's mutex could deadlock with the reader or disconnect(), which lock in the opposite
  // order.
  struct Unregister {
    DesktopIPC& ipc;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(ipc.main_mutex_);
      ipc.pending_.erase(id);
    }
  } unregister{*this, request_id};

  send(message);
  std::unique_lock lock(slot->mutex);
  // Waits longer than the timeoutMs given to the peer: initialize announces 5000 ms but is waited
  // for 5000 ms plus response_grace. The predicate also catches an answer that came before the
  // wait.
  if (!slot->done_changed.wait_for(lock, timeout + options_.response_grace, [&] { return slot->done; })) {
    throw IPCError(is_read_method(method) ? ipc_text::kReadTimeout : ipc_text::kResponseTimeout);
  }
  if (slot->failure) throw IPCError(*slot->failure);
  // Any other resultType, or none, is a failure carrying the peer's error text when there is one.
  if (text_field(slot->response, "resultType") == "success") return std::move(slot->response);
  const std::string error = text_field(slot->response, "error");
  throw IPCError(error.empty() ? ipc_text::kNotCompleted : error);
}

// Connects first if needed. An empty result means the successful answer named no handling client;
// a failed discovery throws instead.
std::string DesktopIPC::owner(const std::string& thread_id, const std::string& host) {
  connect();
  const Json response = request("thread-owner-discovery", Json{{"hostId", host}, {"conversationId", thread_id}},
                                std::nullopt, host, 6s);
  return text_field(response, "handledByClientId");
}

// A broadcast gets no answer, so returning means only that it was written. It does not connect by
// itself and throws kDisconnected when there is no connection.
void DesktopIPC::follow(const std::string& thread_id, const std::optional<std::string>& owner, bool enabled,
                        const std::string& host) {
  Json message = {{"type", "broadcast"},
                  {"sourceClientId", nullptr},
                  {"method", kFollowingChanged},
                  {"version", *ipc_method_version(kFollowingChanged)},
                  {"params", {{"hostId", host}, {"conversationId", thread_id}, {"following", enabled}}}};
  if (owner) message["targetClientIds"] = Json::array({*owner});
  if (auto id = client_id()) message["sourceClientId"] = *id;
  send(message);
}

void DesktopIPC::start_reader(const std::shared_ptr<Transport>& transport) {
  std::lock_guard lock(readers_mutex_);
  for (auto it = readers_.begin(); it != readers_.end();) {
    // The flag is set at the very end of read_loop(), so this join waits only for the thread to
    // return. Clearing here keeps reconnects from piling up ended threads.
    if (it->first->finished) {
      it->second.join();
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
  readers_.emplace_back(transport, std::thread([this, transport] { read_loop(transport); }));
}

void DesktopIPC::read_loop(const std::shared_ptr<Transport>& transport) {
  try {
    for (;;) {
      auto body = read_frame(*transport->stream);
      if (!body) break;
      const Json message = parse_frame(*body);
      // Frees the raw frame before the message is handled, so a large one is not held twice during
      // the callback.
      body.reset();
      if (!message.is_object()) continue;
      const std::string type = text_field(message, "type");
      if (type == "response") {
        // Held while completing, so the waiting request cannot erase the slot from pending_
        // meanwhile.
        std::lock_guard lock(main_mutex_);
        if (current_ != transport) break;
        const auto slot = pending_.find(text_field(message, "requestId"));
        // Late answers, and answers to nothing we asked, are dropped.
        if (slot != pending_.end()) slot->second->complete(message, std::nullopt);
      } else if (type == "client-discovery-request" || type == "broadcast") {
        dispatch(transport, message);
      }
    }
  } catch (const FrameLengthError& e) {
    log_warning("Codex desktop IPC frame rejected: bytes=" + std::to_string(e.length) +
                " limit=" + std::to_string(MAX_FRAME));
  } catch (const std::exception& e) {
    log_info(std::string("Codex desktop IPC reader ended: ") + e.what());
  } catch (...) {
    log_warning("Codex desktop IPC reader ended by an unknown exception");
  }
  // Every exit from the loop ends here, so one malformed frame also costs the connection and fails
  // its waiting requests.
  disconnect(transport);
  transport->finished = true;
}

void DesktopIPC::dispatch(const std::shared_ptr<Transport>& transport, const Json& message) {
  // Held across the check and the callback. disconnect() takes it before clearing current_, so no
  // event of a transport is delivered after its loss was reported.
  std::lock_guard events(event_mutex_);
  std::optional<std::string> own_id;
  {
    std::lock_guard lock(main_mutex_);
    if (current_ != transport) return;
    own_id = client_id_;
  }
  if (text_field(message, "type") == "client-discovery-request") {
    // The gateway never claims to handle anything.
    const Json reply = {{"type", "client-discovery-response"},
                        {"requestId", message.contains("requestId") ? message["requestId"] : Json()},
                        {"response", {{"canHandle", false}}}};
    try {
      send(reply);
    } catch (const IPCError&) {
      // The reader notices the lost transport itself.
    }
    return;
  }
  const auto targets = message.find("targetClientIds");
  // A missing, null or empty list addresses everyone. With own id "b", a list of "a" and "b"
  // passes and a list of "a" is dropped; before the handshake there is no own id, so no non-empty
  // list passes.
  if (targets != message.end() && !targets->is_null()) {
    if (!targets->is_array()) return;
    if (!targets->empty()) {
      bool listed = false;
      for (const auto& target : *targets) {
        listed = listed || (own_id && target.is_string() && target.get<std::string>() == *own_id);
      }
      if (!listed) return;
    }
  }
  // An exception from the callback ends this transport (the reader disconnects it).
  if (on_event_) on_event_(message);
}

void DesktopIPC::disconnect(const std::shared_ptr<Transport>& transport) {
  // Done before waiting for event_mutex_, so that a read or write blocked on this stream can end.
  // The closing thread and the transport's reader may both get here, so this must tolerate
  // repeats.
  transport->stream->shutdown();
  transport->stream->close();
  std::lock_guard events(event_mutex_);
  bool was_current = false;
  {
    std::lock_guard lock(main_mutex_);
    if (current_ == transport) {
      was_current = true;
      current_.reset();
      client_id_.reset();
      // Slots are only completed here; each request() erases its own entry when it wakes.
      for (auto& [id, slot] : pending_) slot->complete(Json(), std::string(ipc_text::kDisconnected));
    }
  }
  if (!was_current || !on_disconnect_) return;
  try {
    on_disconnect_();
  } catch (const std::exception& e) {
    log_warning(std::string("Codex desktop IPC disconnect callback failed: ") + e.what());
  }
}

}  // namespace pelorin::codex
