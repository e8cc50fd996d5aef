// The gateway's follower client of the Codex desktop App's local IPC bus. It never owns a thread:
// it learns which client owns one, asks that owner to stream the thread's state to it, and sends
// the owner follower requests. One object per chat service; any number of threads may call it.
//
// Locks, in the order they are taken: event lock (held while a broadcast or a disconnect is
// delivered, and while a discovery reply is sent) → main lock (pending requests, current transport
// and client id) → write lock (whole frames). The connect lock serialises connect() and the close
// step of reconnect(); it is held while `initialize` waits, which the reader thread completes
// without taking it. The event and disconnect callbacks run on a reader thread (or the closing
// thread) with the event lock held: they must not wait for a response of the same DesktopIPC.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/byte_stream.hpp"
#include "clients/codex/ipc_error.hpp"
#include "core/json_fwd.hpp"

namespace pelorin::codex {

// The version of `thread-stream-state-changed` the gateway understands. Broadcasts of any other
// version are still delivered: the chat service must drop its chats on them rather than keep
// following a desktop it no longer understands.
inline constexpr int kStateChangeVersion = 11;

// The request methods and their versions; `thread-stream-following-changed` is a broadcast.
// Returns nullopt for a method outside the table.
std::optional<int> ipc_method_version(const std::string& method);

// `ipc/ipc.sock` in the Codex home; the fixed named pipe on Windows.
std::filesystem::path ipc_endpoint(const std::filesystem::path& codex_home);

class DesktopIPC {
 public:
  using EventCallback = std::function<void(const Json& message)>;
  using DisconnectCallback = std::function<void()>;
  using Connector = std::function<std::unique_ptr<ByteStream>(const std::filesystem::path&,
                                                              std::chrono::milliseconds)>;

  struct Options {
    // Opens the transport; the platform's by default (tests inject a stricter peer check).
    Connector connector;
    // How long a request waits beyond its own time-out for the answer.
    std::chrono::milliseconds response_grace{1000};
  };

  DesktopIPC(std::filesystem::path endpoint, EventCallback on_event, DisconnectCallback on_disconnect);
  DesktopIPC(std::filesystem::path endpoint, EventCallback on_event, DisconnectCallback on_disconnect,
             Options options);
  // Closes the transport and joins every reader thread.
  ~DesktopIPC();
  DesktopIPC(const DesktopIPC&) = delete;
  DesktopIPC& operator=(const DesktopIPC&) = delete;

  // Opens the transport and initializes, unless connected already. IPCError "桌面 App 未连接，请打开
  // Codex App。" (with the OS error as cause) when the endpoint cannot be opened.
  void connect();
  // Replaces this follower's transport (the desktop owner is never told to stop) and connects.
  void reconnect();
  // Disconnects the current transport.
  void close();
  // Shutdown: disconnects for good. Requests in flight fail at once (as on a lost connection,
  // "桌面连接已断开": the desktop may have them), and every later connect or request fails
  // without touching the bus.
  void shut_down();

  // Sends a request and returns the whole response on success; IPCError otherwise. `host` other
  // than "local" adds `hostId` and raises the version of `thread-follower-*` methods by one.
  Json request(const std::string& method, const Json& params,
               const std::optional<std::string>& target = std::nullopt, const std::string& host = "local",
               std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Connects, then asks the bus which client owns `thread_id` (empty when none is named).
  std::string owner(const std::string& thread_id, const std::string& host = "local");
  // Asks `owner` (or, when unknown, every client) to start or stop streaming the thread to us.
  void follow(const std::string& thread_id, const std::optional<std::string>& owner, bool enabled = true,
              const std::string& host = "local");

  // One frame as it is (used by request and follow). IPCError "消息过大", "桌面连接已断开", or
  // "桌面连接已断开；请检查会话后再决定是否重发。" on a transport error.
  void send(const Json& message);

  std::optional<std::string> client_id() const;
  const std::filesystem::path& endpoint() const { return endpoint_; }

 private:
  struct Transport;
  struct Slot;

  void start_reader(const std::shared_ptr<Transport>& transport);
  void read_loop(const std::shared_ptr<Transport>& transport);
  void dispatch(const std::shared_ptr<Transport>& transport, const Json& message);
  void disconnect(const std::shared_ptr<Transport>& transport);
  bool is_current(const std::shared_ptr<Transport>& transport) const;

  const std::filesystem::path endpoint_;
  const EventCallback on_event_;
  const DisconnectCallback on_disconnect_;
  const Options options_;

  std::mutex connect_mutex_;
  std::recursive_mutex event_mutex_;
  mutable std::recursive_mutex main_mutex_;
  std::mutex write_mutex_;

  // Guarded by main_mutex_.
  std::shared_ptr<Transport> current_;
  std::optional<std::string> client_id_;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  bool shut_down_ = false;

  // Reader threads, joined at destruction (finished ones are joined as new ones start).
  std::mutex readers_mutex_;
  std::list<std::pair<std::shared_ptr<Transport>, std::thread>> readers_;
};

}  // namespace pelorin::codex
