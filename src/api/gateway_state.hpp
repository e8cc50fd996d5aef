// State that connection threads use, split from GatewayServer so that a thread can hold it by
// shared_ptr and outlive the listener object: GatewayShared is one per gateway (owned jointly by
// all its listeners and their connection threads), ListenerState one per listening socket.
// Locking: AllowedOrigins and RouteTable lock themselves; seams_mutex_ guards only the attached
// seam pointers; ConnectionRegistry and IdleConnections have their own mutexes. No lock is held
// while calling out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "api/admission_slots.hpp"
#include "api/allowed_origins.hpp"
#include "api/route_table.hpp"
#include "api/static_cache.hpp"
#include "core/json_fwd.hpp"

namespace pelorin::api {

class Authenticator;
class StaticFiles;

inline constexpr int kAdmissionLimit = 48;
inline constexpr int kTerminalSocketLimit = 8;

// Connections waiting for their next request with nothing of it received yet, in the order they
// became idle. When every admission slot is taken, a new connection takes the slot of the one
// idle longest: evict_oldest() shuts that socket down, and its thread, learning from leave() that
// it was evicted, ends without giving the slot back. A connection leaves (always, before its
// descriptor is closed) as soon as its wait ends.
class IdleConnections {
 public:
  // Records `fd` as idle; the number identifies this idle period.
  std::uint64_t enter(int fd);
  // Ends the idle period `id`; false when the connection was evicted meanwhile.
  bool leave(std::uint64_t id);
  // Evicts the connection idle longest, if any; its admission slot passes to the caller.
  bool evict_oldest();

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, int> idle_;  // idle period → descriptor, oldest first
  std::set<std::uint64_t> evicted_;    // evicted periods whose connection has not left yet
  std::uint64_t next_ = 0;
};

class GatewayShared {
 public:
  GatewayShared(std::string instance_id, const std::vector<std::string>& origins, std::filesystem::path web_dir,
                std::optional<std::filesystem::path> data_dir);

  const std::string instance_id;
  AllowedOrigins origins;
  AdmissionSlots admission{kAdmissionLimit};
  AdmissionSlots terminal_sockets{kTerminalSocketLimit};
  IdleConnections idle;
  std::atomic<bool> notifications_attached{false};
  const std::filesystem::path web_dir;
  const std::optional<std::filesystem::path> ui_language_file;  // only with a data directory
  RouteTable routes;
  StaticCache static_cache;

  std::shared_ptr<Authenticator> authenticator() const;
  void set_authenticator(std::shared_ptr<Authenticator> value);
  std::shared_ptr<StaticFiles> static_files() const;
  void set_static_files(std::shared_ptr<StaticFiles> value);
  // The clients the phone's navigation shows (the bootstrap's `enabledClients`); none: only Codex.
  using ClientList = std::function<Json()>;
  std::shared_ptr<const ClientList> enabled_clients() const;
  void set_enabled_clients(ClientList value);

  // "en" when ui-language.json says so, else "zh" (also on any read or parse failure).
  std::string ui_language() const;

 private:
  mutable std::mutex seams_mutex_;
  std::shared_ptr<Authenticator> authenticator_;
  std::shared_ptr<StaticFiles> static_files_;
  std::shared_ptr<const ClientList> enabled_clients_;
};

// The sockets of a listener's live connections, so that closing the listener can stop them.
// A descriptor is closed only through remove_and_close, under the same lock that
// shutdown_reads takes, so a closed (and possibly reused) number is never touched.
class ConnectionRegistry {
 public:
  void add(int fd);
  void remove_and_close(int fd);
  void shutdown_reads();
  // Waits until no connection is left or `timeout` passes; true when none is left.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> fds_;
};

struct ListenerState {
  std::shared_ptr<GatewayShared> shared;
  std::string host;       // the bound address
  int port = 0;           // the bound port
  std::string port_text;  // the same as text
  bool local_access = true;
  std::optional<std::filesystem::path> data_dir;
  std::filesystem::path web_dir;
  std::chrono::milliseconds head_deadline{0};  // for receiving a whole request head
  ConnectionRegistry connections;
};

}  // namespace pelorin::api
