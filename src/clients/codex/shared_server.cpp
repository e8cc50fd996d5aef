/*
 * Multiplexes JSON-RPC calls from concurrent callers over one WebSocket connection. A caller
 * registers a slot under a fresh id, sends its frame and sleeps on a condition variable; the
 * reader thread matches each answer to its slot by id and hands messages that carry a method to
 * the event callback. start() has to finish before requests are made, since it creates both the
 * connection and the reader. Whatever ends the reader also fails the calls still waiting. An ended
 * channel stays ended, because closed_ is never reset.
 */
#include "clients/codex/shared_server.hpp"

#include <set>
#include <utility>

#include "clients/codex/app_server_error.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/websocket.hpp"
#include "core/websocket_handshake.hpp"

namespace pelorin::codex {
namespace {

constexpr std::size_t kHandshakeHeadLimit = 16384;

constexpr const char* kDisconnected = "WSL 控制通道已断开";
constexpr const char* kLost = "WSL 控制通道已断开，操作结果待核对";
constexpr const char* kWriteFailed = "WSL 写入结果未确认，请检查原会话，不要重复提交";
constexpr const char* kTimedOut = "WSL 操作超时，写入结果未确认；请检查原会话";
constexpr const char* kRejected = "WSL Codex 拒绝此操作，请检查原会话状态和版本";

}  // namespace

// Owned jointly by the waiting call and the pending map, so erasing the map entry leaves the
// caller's copy valid. `done` means the wait is over for either reason; `lost` tells a connection
// that ended from an answer that arrived.
struct SharedServer::Slot {
  bool done = false;
  bool lost = false;
  Json message;
};

bool SharedServer::allowed(const std::string& method) {
  static const std::set<std::string> methods = {
      "thread/archive", "thread/unarchive", "thread/loaded/list", "thread/list", "thread/read",
      "thread/items/list", "thread/turns/list", "thread/start", "thread/resume", "thread/name/set",
      "thread/settings/update", "thread/backgroundTerminals/list", "thread/backgroundTerminals/clean",
      "thread/goal/get", "thread/goal/set", "thread/goal/clear", "turn/start", "turn/steer", "turn/interrupt",
      "model/list", "skills/list", "account/read", "config/read", "configRequirements/read",
      "permissionProfile/list", "experimentalFeature/list"};
  return methods.count(method) != 0;
}

SharedServer::SharedServer(std::unique_ptr<ByteStream> stream, EventCallback event,
                           std::chrono::milliseconds initialize_timeout)
    : stream_(std::move(stream)), event_(std::move(event)), initialize_timeout_(initialize_timeout) {}

// The reader uses this object's members, so it has to be joined before they are destroyed.
SharedServer::~SharedServer() { close(); }

SharedServer& SharedServer::start() {
  try {
    websocket::ClientRequest upgrade;
    upgrade.key = websocket::new_client_key();
    stream_->sendall(websocket::client_request_text(upgrade));
    const websocket::HttpHead head = websocket::read_http_head(*stream_, kHandshakeHeadLimit);
    websocket::check_server_response(head, upgrade, {.exact_status_line = true, .require_upgrade_headers = true});
  } catch (const websocket::HandshakeError& error) {
    log_warning(std::string("WSL control channel handshake refused: ") + error.what());
    close();
    if (error.kind == websocket::HandshakeError::Kind::closed) throw IPCError(kDisconnected);
    if (error.kind == websocket::HandshakeError::Kind::too_large) throw IPCError("WSL 控制通道握手过大");
    throw IPCError("WSL 控制通道身份握手失败");
  } catch (const std::exception& error) {
    log_warning(std::string("WSL control channel handshake failed: ") + error.what());
    close();
    throw IPCError(kDisconnected);
  }
  websocket::Limits limits;
  limits.max_frame = kSharedServerMaxIncoming;
  limits.max_message = kSharedServerMaxIncoming;
  limits.max_outgoing = kSharedServerMaxOutgoing;
  limits.allow_binary = false;
  ws_ = std::make_unique<websocket::Connection>(*stream_, websocket::Role::client, limits);
  // Has to run before `initialize` is sent: call() waits for an answer that only read_loop() can
  // deliver. The loop uses ws_ at once, so the connection is built first.
  reader_ = std::thread([this] { read_loop(); });
  try {
    const Json params = {{"clientInfo", {{"name", "vantry_wsl"}, {"version", "0.2"}}},
                         {"capabilities", {{"experimentalApi", true}}}};
    // Goes through call() because `initialize` is not on the allowlist that request() enforces.
    call("initialize", params, initialize_timeout_);
    ws_->send_text(compact_json({{"method", "initialized"}, {"params", Json::object()}}));
  } catch (const IPCError&) {
    close();
    throw;
  } catch (const std::exception& error) {
    log_warning(std::string("WSL control channel failed to initialize: ") + error.what());
    close();
    throw IPCError(kDisconnected);
  }
  return *this;
}

Json SharedServer::request(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
  if (!allowed(method)) throw IPCError("不支持的 WSL 会话操作");
  return call(method, params, timeout);
}

Json SharedServer::call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
  auto slot = std::make_shared<Slot>();
  std::int64_t id = 0;
  {
    MutexLock lock(mutex_);
    if (closed_ || !ws_) throw IPCError(kDisconnected);
    id = next_id_++;
    // Registered before the frame is sent. A fast answer would otherwise find no slot, be dropped,
    // and leave the call to time out.
    pending_[id] = slot;
  }
  const auto forget = [&] {
    MutexLock lock(mutex_);
    pending_.erase(id);
  };
  const std::string body =
      compact_json({{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}});
  // Checked before any byte is sent, so this failure, unlike a failed write, leaves no doubt about
  // whether the server saw the request.
  if (body.size() > kSharedServerMaxOutgoing) {
    forget();
    throw IPCError("WSL 控制消息过大");
  }
  try {
    ws_->send_text(body);
  } catch (const std::exception& error) {
    forget();
    log_warning(std::string("WSL control channel write failed: ") + error.what());
    throw IPCError(kWriteFailed);
  }
  Json answer;
  {
    MutexLock lock(mutex_);
    // The predicate absorbs spurious wakeups and notifications meant for other calls, and returns
    // at once if the answer came before the wait began.
    const bool arrived = lock.wait_for(answered_, timeout, [&] { return slot->done; });
    // After a timeout this makes a late answer find no slot, so the reader ignores it.
    pending_.erase(id);
    if (!arrived) throw IPCError(kTimedOut);
    if (slot->lost) throw IPCError(kLost);
    answer = std::move(slot->message);
  }
  if (const Json* error = field(answer, "error")) {
    if (is_archive_method(method)) throw ArchiveRejected(*error);
    throw SharedServerRejected(kRejected, *error);
  }
  const Json* result = field(answer, "result");
  return result != nullptr && !result->is_null() ? *result : Json::object();
}

void SharedServer::read_loop() {
  try {
    for (;;) {
      const websocket::Message message = ws_->receive();
      if (message.type == websocket::Opcode::close) break;
      const Json parsed = Json::parse(message.data);
      if (!parsed.is_object()) break;
      const Json* id = field(parsed, "id");
      // An answer has an id and no method. For example, {"id":7,"result":{}} completes call 7,
      // while {"id":7,"method":"x"} is a request from the server and goes to the callback.
      if (id != nullptr && (parsed.contains("result") || parsed.contains("error")) && !parsed.contains("method")) {
        MutexLock lock(mutex_);
        if (id->is_number_integer()) {
          const auto it = pending_.find(id->get<std::int64_t>());
          if (it != pending_.end() && !it->second->done) {
            it->second->message = parsed;
            it->second->done = true;
            answered_.notify_all();
          }
        }
        // Answers with an unknown or non-integer id are dropped without ending the connection.
        continue;
      }
      if (parsed.contains("method") && event_) event_(parsed);
    }
  } catch (const websocket::ProtocolError& error) {
    log_warning(std::string("WSL control channel frame refused: ") + error.what());
  } catch (const std::exception&) {
    // End of stream, a read error or undecodable JSON: the connection ends.
  }
  // Waiting calls are released before the disconnect event, so a slow handler does not delay them.
  end();
  if (event_) {
    try {
      // An exception leaving the thread function would terminate the process, so handler errors
      // are only logged.
      event_({{"method", "vantry/disconnected"}});
    } catch (const std::exception& error) {
      log_warning(std::string("WSL disconnect handler failed: ") + error.what());
    }
  }
}

void SharedServer::end() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
    for (auto& [id, slot] : pending_) {
      // An answer that arrived before the end is kept: its caller may not have woken yet and still
      // gets the result.
      if (slot->done) continue;
      slot->done = true;
      slot->lost = true;
    }
    answered_.notify_all();
  }
  stream_->shutdown();
}

void SharedServer::close() {
  end();
  stream_->close();
  // The event callback may call close() on the reader thread, and a thread cannot join itself. The
  // join is then left to a later close() from another thread.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

}  // namespace pelorin::codex
