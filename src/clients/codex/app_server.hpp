// The client of a Codex app-server that is already running and owned by someone else, reached
// through Codex's own proxy command (`codex app-server proxy --sock <socket>`), which relays the
// child's standard input and output to the control socket. This side performs the WebSocket
// handshake and speaks JSON-RPC over it. It never starts a daemon, never resumes or changes
// threads on its own, and never sends a request twice: a request whose result is unknown fails
// with AppServerUnknownResult and is left to the caller.
//
// Thread-safe. Locks, in the order taken: the connect lock (serialises connect and close; held
// while `initialize` waits, which the reader completes without it) → the main lock (pending
// requests, the current session, the server's answer). Whole frames are kept apart by the
// WebSocket connection's own send lock. Callbacks run on the reader thread without any lock
// held; they must not wait for an answer of the same client, nor call `close`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/codex/app_server_error.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin::codex {

inline constexpr std::size_t kAppServerMaxOutgoing = 16777216;  // largest message sent
inline constexpr std::size_t kAppServerMaxIncoming = 67108864;  // largest frame and message received

class CodexAppServer {
 public:
  using MessageCallback = std::function<void(const Json& message)>;
  using DisconnectCallback = std::function<void()>;

  // Every member has a default, so designated initializers may name only what they change.
  struct Options {
    std::string cli = "codex";
    // The proxy command; empty: `<cli> app-server proxy --sock <socket>`.
    std::vector<std::string> command{};
    // Variables set (or unset) for the proxy child.
    std::map<std::string, std::optional<std::string>> env{};
    bool check_socket = true;  // refuse before starting anything when the socket is absent
    std::string client_name = "vantry";
    std::chrono::milliseconds stop_grace{2000};  // TERM, this long, KILL, this long again
  };

  // `socket` must be absolute (std::invalid_argument "An absolute existing control socket path
  // is required").
  CodexAppServer(std::filesystem::path socket, MessageCallback on_event, MessageCallback on_server_request,
                 DisconnectCallback on_disconnect, Options options);
  CodexAppServer(std::filesystem::path socket, MessageCallback on_event, MessageCallback on_server_request,
                 DisconnectCallback on_disconnect);
  // Closes; joins every reader thread.
  ~CodexAppServer();
  CodexAppServer(const CodexAppServer&) = delete;
  CodexAppServer& operator=(const CodexAppServer&) = delete;

  // Starts the proxy, shakes hands and initializes within `timeout`, unless connected already;
  // returns the server's initialize answer. AppServerUnavailable when nothing could be reached,
  // AppServerUnsupported for an unexpected answer; any failure closes the client again.
  Json connect(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Sends one request and returns its `result`. Never retried. A time-out is
  // AppServerUnavailable for a `replay_safe` request and AppServerUnknownResult otherwise; a
  // lost connection is AppServerUnknownResult; an error answer is ArchiveRejected (archive
  // methods), AppServerUnsupported (-32601) or AppServerError.
  Json request(const std::string& method, const Json& params, std::chrono::milliseconds timeout,
               bool replay_safe = false);
  Json request(const std::string& method, const Json& params) {
    return request(method, params, std::chrono::seconds(15));
  }

  // Answers a request the server sent (`on_server_request`), once the caller has authorised it.
  void respond(const Json& id, const Json& result);
  void respond_error(const Json& id, const Json& error);

  // The ids of threads loaded in that runtime (loading is not ownership). Connects first.
  std::vector<std::string> loaded_threads(std::size_t limit = 200);
  bool is_loaded(const std::string& thread_id);

  // Disconnects this client and stops the proxy child; the daemon is never stopped.
  void close();

  std::optional<Json> server_info() const;
  const std::filesystem::path& socket_path() const { return socket_; }

 private:
  struct Session;
  struct Slot;

  std::shared_ptr<Session> open_session(std::chrono::milliseconds timeout) REQUIRES(connect_mutex_);
  void read_loop(const std::shared_ptr<Session>& session);
  void dispatch(const std::shared_ptr<Session>& session, const Json& message);
  void lose(const std::shared_ptr<Session>& session);
  void send_message(const std::shared_ptr<Session>& session, const Json& message);
  void close_locked() REQUIRES(connect_mutex_);
  void join_retired();

  const std::filesystem::path socket_;
  const MessageCallback on_event_;
  const MessageCallback on_server_request_;
  const DisconnectCallback on_disconnect_;
  const Options options_;

  Mutex connect_mutex_ ACQUIRED_BEFORE(main_mutex_);
  mutable Mutex main_mutex_;
  std::condition_variable_any answered_;
  std::shared_ptr<Session> current_ GUARDED_BY(main_mutex_);
  std::optional<Json> server_info_ GUARDED_BY(main_mutex_);
  // A slot's fields are read and written only with main_mutex_ held too.
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_ GUARDED_BY(main_mutex_);
  std::int64_t next_id_ GUARDED_BY(main_mutex_) = 1;
  // Ended sessions whose reader is still to be joined.
  std::vector<std::shared_ptr<Session>> retired_ GUARDED_BY(main_mutex_);
};

}  // namespace pelorin::codex
