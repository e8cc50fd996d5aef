// A listening socket of the gateway and its serving loop: admission (48 connections per gateway,
// shared by all its listeners; when all are taken, the connection idle longest between requests
// gives its slot to the new one), one thread per connection, and the gateway-wide state that the
// first listener creates and later listeners share.
// Thread-safety: shutdown(), add_origin()/remove_origin(), allowed_origins() and the seam setters
// may be called from any thread. serve_forever() runs on one thread at a time; server_close()
// must not race with create(). Connection threads hold the state they use by shared_ptr, so
// destroying the GatewayServer never frees what a running connection still touches.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "api/route_table.hpp"

namespace pelorin::api {

class Authenticator;
class StaticFiles;
class GatewayShared;
class AdmissionSlots;
struct ListenerState;

struct ListenerOptions {
  std::string host = "127.0.0.1";  // numeric address only
  int port = 8787;                 // 0 picks an ephemeral port (see port())
  std::filesystem::path web_dir;
  std::optional<std::filesystem::path> data_dir;
  bool local_access = true;
  std::vector<std::string> origins;  // the allowed origins (used by the first listener only)
  // How long a connection may take to send a whole request head (idle time before it included).
  std::chrono::milliseconds head_deadline = std::chrono::seconds(20);
};

class GatewayServer {
 public:
  // Binds (backlog 128, address reuse); throws std::system_error on failure. shared == nullptr
  // makes this the first listener, which creates the gateway-wide state from options.origins;
  // a later listener shares the first's state.
  static std::shared_ptr<GatewayServer> create(ListenerOptions options,
                                               std::shared_ptr<GatewayServer> shared = nullptr);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Accepts connections until shutdown() is called or a stop signal was requested; `poll` bounds
  // how long a pending request to stop can go unnoticed.
  void serve_forever(std::chrono::milliseconds poll = std::chrono::milliseconds(500));
  // Ends the serving loop (now or, if it is not running yet, as soon as it starts). Does not wait.
  void shutdown();
  // Stops the loop if running, closes the listening socket, shuts down the reading side of every
  // open connection and waits (about 5 s at most) for their threads. Idempotent.
  void server_close();

  int port() const;
  const std::string& host() const;
  const std::string& instance_id() const;
  std::vector<std::string> allowed_origins() const;  // sorted
  void add_origin(const std::string& origin);
  void remove_origin(const std::string& origin);
  RouteTable& routes();
  void set_authenticator(std::shared_ptr<Authenticator> authenticator);
  void set_static_files(std::shared_ptr<StaticFiles> files);
  std::string ui_language() const;  // "en" or "zh"
  AdmissionSlots& terminal_slots();
  void set_notifications_attached(bool attached);
  std::shared_ptr<GatewayShared> shared_state() const;
  // Open connections of this listener.
  std::size_t connection_count() const;

 private:
  GatewayServer() = default;
  void accept_ready();

  std::shared_ptr<ListenerState> state_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that shutdown() signals
  std::atomic<bool> stop_{false};
  std::mutex loop_mutex_;
  std::condition_variable loop_done_;
  bool serving_ = false;
  bool closed_ = false;
};

}  // namespace pelorin::api
