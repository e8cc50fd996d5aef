/*
 * Runs JSON-RPC over a WebSocket carried by a child process's standard streams. connect() starts
 * the child, upgrades the stream, starts a reader thread and then sends initialize through the
 * ordinary request path. A request parks a slot in pending_ and sleeps on answered_ until the
 * reader fills it, the session ends or time runs out. Whichever of lose() and close_locked() first
 * takes the session out of current_ fails the open slots and parks the session in retired_, whose
 * reader is joined by a later close or connect.
 */
#include "clients/codex/app_server.hpp"

#include <future>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/websocket.hpp"
#include "core/websocket_handshake.hpp"

namespace pelorin::codex {
namespace {

constexpr std::size_t kHandshakeHeadLimit = 8192;

constexpr const char* kClosed = "Codex app-server connection is closed";
constexpr const char* kLost = "Codex runtime connection closed; request result is unknown";
constexpr const char* kWriteFailed = "Codex runtime connection failed; request result is unknown";

websocket::Limits wire_limits() {
  websocket::Limits limits;
  limits.max_frame = kAppServerMaxIncoming;
  limits.max_message = kAppServerMaxIncoming;
  limits.max_outgoing = kAppServerMaxOutgoing;
  return limits;
}

}  // namespace

// The connection works on the child's streams, so it is declared after the child and destroyed
// before it. Destroying a thread that is still joinable terminates the process, which is why ended
// sessions wait in retired_ for their join.
struct CodexAppServer::Session {
  std::unique_ptr<PipedChild> child;
  std::unique_ptr<websocket::Connection> ws;
  std::thread reader;
};

// Shared by the waiting request and pending_. Once done is set, either message holds the answer or
// lost is true; the first outcome stands.
struct CodexAppServer::Slot {
  bool done = false;
  bool lost = false;
  Json message;
};

CodexAppServer::CodexAppServer(std::filesystem::path socket, MessageCallback on_event,
                               MessageCallback on_server_request, DisconnectCallback on_disconnect)
    : CodexAppServer(std::move(socket), std::move(on_event), std::move(on_server_request), std::move(on_disconnect),
                     Options{}) {}

CodexAppServer::CodexAppServer(std::filesystem::path socket, MessageCallback on_event,
                               MessageCallback on_server_request, DisconnectCallback on_disconnect, Options options)
    : socket_(std::move(socket)),
      on_event_(std::move(on_event)),
      on_server_request_(std::move(on_server_request)),
      on_disconnect_(std::move(on_disconnect)),
      options_(std::move(options)) {
  if (!socket_.is_absolute()) throw std::invalid_argument("An absolute existing control socket path is required");
}

CodexAppServer::~CodexAppServer() {
  MutexLock connect_lock(connect_mutex_);
  close_locked();
}

Json CodexAppServer::connect(std::chrono::milliseconds timeout) {
  MutexLock connect_lock(connect_mutex_);
  {
    MutexLock lock(main_mutex_);
    if (current_ && server_info_) return *server_info_;
  }
  // Needed even when no session is current: a session ended by lose() still has a reader to join
  // before the next one starts.
  close_locked();
  if (options_.check_socket && !std::filesystem::exists(socket_)) {
    throw AppServerUnavailable("Codex app-server control socket is unavailable");
  }
  std::shared_ptr<Session> session = open_session(timeout);
  {
    // Must be set before the reader starts: dispatch() drops messages of a session that is not
    // current, and request() refuses to send without one.
    MutexLock lock(main_mutex_);
    current_ = session;
  }
  // The thread holds its own reference, so the session outlives the loop even after current_ is
  // cleared.
  session->reader = std::thread([this, session] { read_loop(session); });
  try {
    const Json params = {{"clientInfo", {{"name", options_.client_name}, {"version", "1"}}},
                         {"capabilities", {{"experimentalApi", true}}}};
    Json answer = request("initialize", params, timeout, true);
    if (!answer.is_object() || text_of(answer, "codexHome").empty()) {
      throw AppServerUnsupported("Unexpected app-server initialize response");
    }
    send_message(session, {{"method", "initialized"}, {"params", Json::object()}});
    MutexLock lock(main_mutex_);
    // The reader may have lost the session since the answer came. Storing the answer then would
    // leave server_info_ set with no connection behind it.
    if (current_ != session) throw AppServerUnavailable(kClosed);
    server_info_ = answer;
    return answer;
  } catch (...) {
    // Unwinding has already released main_mutex_ here, which matters because close_locked() takes
    // it itself.
    close_locked();
    throw;
  }
}

std::shared_ptr<CodexAppServer::Session> CodexAppServer::open_session(std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = options_.command;
  if (argv.empty()) argv = {options_.cli, "app-server", "proxy", "--sock", socket_.string()};
  auto session = std::make_shared<Session>();
  try {
    session->child = PipedChild::start({.argv = argv, .env = options_.env});
  } catch (const std::exception& error) {
    log_warning(std::string("Codex app-server proxy could not start: ") + error.what());
    throw AppServerUnavailable("Could not connect to the existing Codex runtime");
  }

  websocket::ClientRequest upgrade;
  upgrade.key = websocket::new_client_key();
  PipedChild* child = session->child.get();
  // On its own thread, so that a proxy that never answers costs no more than the time-out.
  auto handshake = std::async(std::launch::async, [child, upgrade] {
    child->sendall(websocket::client_request_text(upgrade));
    return websocket::read_http_head(*child, kHandshakeHeadLimit);
  });
  if (handshake.wait_for(timeout) != std::future_status::ready) {
    session->child->stop(options_.stop_grace);  // ends the handshake's read
    // Waits for the handshake thread to end, since it still uses the raw child pointer and the
    // throw below frees the session. Its own error is dropped in favour of the time-out.
    try {
      handshake.get();
    } catch (const std::exception&) {
    }
    throw AppServerUnavailable("Codex control socket handshake timed out");
  }
  try {
    websocket::check_server_response(handshake.get(), upgrade);
  } catch (const websocket::HandshakeError& error) {
    log_warning(std::string("Codex control socket handshake refused: ") + error.what());
    session->child->stop(options_.stop_grace);
    // A closed stream counts as unreachable, while the other handshake errors count as an
    // unexpected answer. Failures of another type, such as a failed write, are unreachable too.
    if (error.kind == websocket::HandshakeError::Kind::rejected) {
      throw AppServerUnsupported("Codex control socket rejected WebSocket handshake");
    }
    if (error.kind == websocket::HandshakeError::Kind::closed) {
      throw AppServerUnavailable("Codex control socket WebSocket handshake failed");
    }
    throw AppServerUnsupported("Codex control socket WebSocket handshake failed");
  } catch (const std::exception& error) {
    log_warning(std::string("Codex control socket handshake failed: ") + error.what());
    session->child->stop(options_.stop_grace);
    throw AppServerUnavailable("Codex control socket WebSocket handshake failed");
  }
  session->ws = std::make_unique<websocket::Connection>(*session->child, websocket::Role::client, wire_limits());
  return session;
}

Json CodexAppServer::request(const std::string& method, const Json& params, std::chrono::milliseconds timeout,
                             bool replay_safe) {
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Session> session;
  std::int64_t id = 0;
  {
    MutexLock lock(main_mutex_);
    if (!current_) throw AppServerUnavailable(kClosed);
    session = current_;
    // The counter is not reset on reconnect, so an id is not reused by a later session.
    id = next_id_++;
    // Registered before sending, because the answer can arrive before this thread starts to wait.
    pending_[id] = slot;
  }
  // Takes main_mutex_, so it must be called without that lock.
  const auto forget = [&] {
    MutexLock lock(main_mutex_);
    pending_.erase(id);
  };
  const std::string body =
      compact_json({{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}});
  // Checked before any byte leaves, so the failure is a definite "not sent" rather than an unknown
  // result. Exactly 16777216 bytes still passes.
  if (body.size() > kAppServerMaxOutgoing) {
    forget();
    throw AppServerUnavailable("App-server message is too large");
  }
  // Sent without main_mutex_, so a slow write does not keep the reader from delivering other
  // answers. After a failed write, part or all of the message may have gone out, hence the unknown
  // result.
  try {
    session->ws->send_text(body);
  } catch (const std::exception& error) {
    forget();
    log_warning(std::string("Codex app-server write failed: ") + error.what());
    throw AppServerUnknownResult(kWriteFailed);
  }

  Json answer;
  {
    MutexLock lock(main_mutex_);
    // All requests share one condition variable, so each wake-up checks this request's own slot.
    // The check is repeated at the deadline, so an answer already stored by then still counts.
    const bool arrived = lock.wait_for(answered_, timeout, [&] { return slot->done; });
    // Removed on time-out too: a late answer then finds no entry and dispatch() drops it.
    pending_.erase(id);
    if (!arrived) {
      if (replay_safe) throw AppServerUnavailable("Codex runtime read timed out");
      throw AppServerUnknownResult("Codex runtime response timed out; request may have completed");
    }
    if (slot->lost) throw AppServerUnknownResult(kLost);
    answer = std::move(slot->message);
  }
  if (const Json* error = field(answer, "error")) {
    // Tested before the code, so an archive method answered with -32601, JSON-RPC's "method not
    // found", is still ArchiveRejected.
    if (is_archive_method(method)) throw ArchiveRejected(*error);
    const Json* code = field(*error, "code");
    const std::string message = text_or(*error, "message", "App-server request failed");
    if (code != nullptr && code->is_number_integer() && code->get<long long>() == -32601) {
      throw AppServerUnsupported(message);
    }
    throw AppServerError(message, *error);
  }
  const Json* result = field(answer, "result");
  return result != nullptr ? *result : Json::object();
}

// For messages that expect no answer, so no slot is registered and a failure is known only from
// the write itself.
void CodexAppServer::send_message(const std::shared_ptr<Session>& session, const Json& message) {
  const std::string body = compact_json(message);
  if (body.size() > kAppServerMaxOutgoing) throw AppServerUnavailable("App-server message is too large");
  try {
    session->ws->send_text(body);
  } catch (const std::exception& error) {
    log_warning(std::string("Codex app-server write failed: ") + error.what());
    throw AppServerUnknownResult(kWriteFailed);
  }
}

// Copies the session pointer under the lock and writes without it, so a simultaneous disconnect
// cannot free the connection during the send. The id is passed back unchanged, whatever its JSON
// type.
void CodexAppServer::respond(const Json& id, const Json& result) {
  std::shared_ptr<Session> session;
  {
    MutexLock lock(main_mutex_);
    session = current_;
  }
  if (!session) throw AppServerUnavailable(kClosed);
  send_message(session, {{"id", id}, {"result", result}});
}

void CodexAppServer::respond_error(const Json& id, const Json& error) {
  std::shared_ptr<Session> session;
  {
    MutexLock lock(main_mutex_);
    session = current_;
  }
  if (!session) throw AppServerUnavailable(kClosed);
  send_message(session, {{"id", id}, {"error", error}});
}

// Blocks in receive() until a message comes or the child is stopped. Each way out leads to lose(),
// which releases the requests still waiting.
void CodexAppServer::read_loop(const std::shared_ptr<Session>& session) {
  try {
    for (;;) {
      const websocket::Message message = session->ws->receive();
      if (message.type == websocket::Opcode::close) break;
      Json parsed = Json::parse(message.data);
      dispatch(session, parsed);
    }
  } catch (const websocket::ProtocolError& error) {
    log_warning(std::string("Invalid Codex WebSocket frame: ") + error.what());
  } catch (const std::exception&) {
    // End of stream, a read error, undecodable JSON or a failing callback: the connection ends.
  }
  lose(session);
}

// Sorts messages by their fields. {"id":7,"result":{}} fills slot 7, {"id":7,"method":"m"} is a
// request from the server, whose ids are unrelated to ours, and {"method":"m"} is an event. The
// lock's scope ends before the callbacks run, so a callback may call respond().
void CodexAppServer::dispatch(const std::shared_ptr<Session>& session, const Json& message) {
  if (!message.is_object()) return;
  const Json* id = field(message, "id");
  const bool answer = message.contains("result") || message.contains("error");
  const bool has_method = message.contains("method");
  {
    MutexLock lock(main_mutex_);
    if (current_ != session) return;  // from an older child
    if (id != nullptr && answer) {
      // Our ids are integers, so an answer with another kind of id cannot belong to a pending
      // request.
      if (!id->is_number_integer()) return;
      const auto it = pending_.find(id->get<std::int64_t>());
      if (it != pending_.end() && !it->second->done) {
        it->second->message = message;
        it->second->done = true;
        answered_.notify_all();
      }
      return;
    }
  }
  if (id != nullptr && has_method) {
    if (on_server_request_) on_server_request_(message);
  } else if (has_method) {
    if (on_event_) on_event_(message);
  }
}

// Runs on the reader thread. If close_locked() took the session first, nothing is left to do and
// on_disconnect_ is not called, so a deliberate close is not reported as a loss.
void CodexAppServer::lose(const std::shared_ptr<Session>& session) {
  bool was_current = false;
  {
    MutexLock lock(main_mutex_);
    was_current = current_ == session;
    if (was_current) {
      current_.reset();
      server_info_.reset();
      for (auto& [id, slot] : pending_) {
        // An answer that has arrived is kept, even if its waiter has not woken yet.
        if (slot->done) continue;
        slot->done = true;
        slot->lost = true;
      }
      answered_.notify_all();
      // A thread cannot join itself, so the session is left for the next connect or close.
      retired_.push_back(session);
    }
  }
  if (!was_current) return;
  session->child->stop(options_.stop_grace);
  log_info("Codex app-server connection lost");
  if (on_disconnect_) on_disconnect_();
}

void CodexAppServer::close() {
  MutexLock connect_lock(connect_mutex_);
  close_locked();
}

// The order matters: clearing current_ makes the reader's lose() a no-op, stopping the child ends
// its blocked receive(), and only then can the join finish.
void CodexAppServer::close_locked() {
  std::shared_ptr<Session> session;
  {
    MutexLock lock(main_mutex_);
    session = std::exchange(current_, nullptr);
    server_info_.reset();
    for (auto& [id, slot] : pending_) {
      if (slot->done) continue;
      slot->done = true;
      slot->lost = true;
    }
    answered_.notify_all();
    if (session) retired_.push_back(session);
  }
  if (session) session->child->stop(options_.stop_grace);
  join_retired();
}

void CodexAppServer::join_retired() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    MutexLock lock(main_mutex_);
    sessions.swap(retired_);
  }
  // Joined without main_mutex_, because a reader on its way out still needs that lock in lose().
  for (const auto& session : sessions) {
    if (session->reader.joinable() && session->reader.get_id() != std::this_thread::get_id()) session->reader.join();
  }
}

// Follows nextCursor page by page; limit is the size asked for each page, not a cap on the total.
// Entries may be plain strings or objects with an id, and others are skipped.
std::vector<std::string> CodexAppServer::loaded_threads(std::size_t limit) {
  connect();
  std::vector<std::string> ids;
  std::set<std::string> cursors;
  Json cursor;
  for (;;) {
    Json params = {{"limit", limit}};
    if (!cursor.is_null()) params["cursor"] = cursor;
    const Json page = request("thread/loaded/list", params, std::chrono::seconds(15), true);
    const Json* data = field(page, "data");
    if (data == nullptr || !data->is_array()) throw AppServerUnsupported("Unexpected loaded thread list response");
    for (const Json& entry : *data) {
      if (entry.is_string()) {
        ids.push_back(entry.get<std::string>());
      } else if (const auto id = text_field(entry, "id")) {
        ids.push_back(*id);
      }
    }
    const Json* next = field(page, "nextCursor");
    if (next == nullptr || next->is_null() || (next->is_string() && next->get<std::string>().empty())) break;
    // Stops an endless loop when the server hands out a cursor again: after A, B, A the third page
    // throws.
    if (!cursors.insert(next->dump()).second) throw AppServerUnsupported("Repeated loaded thread cursor");
    cursor = *next;
  }
  return ids;
}

// Fetches the whole list on each call, with at least one round trip, and connects first if needed.
bool CodexAppServer::is_loaded(const std::string& thread_id) {
  const std::vector<std::string> ids = loaded_threads();
  return std::find(ids.begin(), ids.end(), thread_id) != ids.end();
}

std::optional<Json> CodexAppServer::server_info() const {
  MutexLock lock(main_mutex_);
  return server_info_;
}

}  // namespace pelorin::codex
