// A method-restricted app-server client over a byte stream that the caller has already opened
// and verified (the shared server of a WSL environment). It speaks WebSocket as a client and
// JSON-RPC over it, strictly: anything unexpected from the server ends the connection. Only the
// allowlisted thread, turn and catalog methods may be sent, and nothing is ever sent twice.
//
// Thread-safe. The main lock guards the pending requests and the closed flag; whole frames are
// kept apart by the WebSocket connection's send lock. The event callback runs on the reader
// thread without any lock held and must not wait for an answer of the same client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "clients/codex/ipc_error.hpp"
#include "core/byte_stream.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin::websocket {
class Connection;
}  // namespace pelorin::websocket

namespace pelorin::codex {

inline constexpr std::size_t kSharedServerMaxOutgoing = 67108864;
inline constexpr std::size_t kSharedServerMaxIncoming = 67108864;

// The server answered with an error ("WSL Codex 拒绝此操作，请检查原会话状态和版本"); `error` is its own.
struct SharedServerRejected : IPCError {
  SharedServerRejected(std::string message, Json error) : IPCError(std::move(message)), error(std::move(error)) {}
  Json error;
};

class SharedServer {
 public:
  using EventCallback = std::function<void(const Json& message)>;

  // Whether `method` may be sent.
  static bool allowed(const std::string& method);

  // Takes the stream over. `event` receives every message with a `method` (notifications and the
  // server's requests) and, once the connection has ended, {"method": "vantry/disconnected"}.
  SharedServer(std::unique_ptr<ByteStream> stream, EventCallback event,
               std::chrono::milliseconds initialize_timeout = std::chrono::seconds(10));
  ~SharedServer();
  SharedServer(const SharedServer&) = delete;
  SharedServer& operator=(const SharedServer&) = delete;

  // Handshake, reader, `initialize` and `initialized`. IPCError; any failure closes.
  SharedServer& start();
  // `result` of the answer (an empty object when absent). IPCError with the channel's texts;
  // ArchiveRejected for an error answer to an archive method.
  Json request(const std::string& method, const Json& params,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends the connection and joins the reader.
  void close();

 private:
  struct Slot;
  Json call(const std::string& method, const Json& params, std::chrono::milliseconds timeout);
  void read_loop();
  void end();

  const std::unique_ptr<ByteStream> stream_;
  const EventCallback event_;
  const std::chrono::milliseconds initialize_timeout_;
  std::unique_ptr<websocket::Connection> ws_;
  std::thread reader_;

  Mutex mutex_;
  std::condition_variable_any answered_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::int64_t next_id_ GUARDED_BY(mutex_) = 1;
  // A slot's fields are read and written only with mutex_ held too.
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_ GUARDED_BY(mutex_);
};

}  // namespace pelorin::codex
