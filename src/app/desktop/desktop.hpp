// Desktop: the desktop controller behind the private stdio interface. It reads the preferences,
// checks the gateway's status, builds the settings snapshot, saves settings, starts the gateway
// as a detached `serve` child and stops it cooperatively, and answers management requests:
// forwarded to a running gateway through the control files, or performed in-process on the data
// directory while it is stopped.
//
// One Desktop per process, used from one thread. Several controller processes may work on one
// data directory at once; they coordinate through the session-file locks of the shared files and
// by forwarding to the running gateway.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/desktop/desktop_preferences.hpp"
#include "app/desktop/desktop_status.hpp"
#include "app/lifecycle/data_directory.hpp"
#include "app/lifecycle/gateway_config.hpp"
#include "core/json.hpp"

namespace pelorin::accounts {
class CredentialStore;
class ConnectionVault;
}  // namespace pelorin::accounts

namespace pelorin::app {

inline constexpr std::chrono::seconds kStartWindow{30};
inline constexpr const char* kGatewayLogFile = "gateway.log";
inline constexpr const char* kDirectoryBusy = "数据目录正被另一个网关使用，请先停止它再操作";
// Past this size gateway.log is rotated, keeping one older generation (gateway.log.1).
inline constexpr std::uintmax_t kGatewayLogLimit = 5 * 1024 * 1024;

class Desktop {
 public:
  // `paths.data_dir` may be relative or start with `~`; it is made absolute and created with
  // mode 0700. `store` replaces the system credential store (tests).
  explicit Desktop(DesktopPaths paths, accounts::CredentialStore* store = nullptr);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::filesystem::path& data_dir() const { return paths_.data_dir; }
  std::filesystem::path config_path() const { return paths_.data_dir / "config.json"; }

  Json preferences() const;
  GatewayStatus status() const;
  // Creates config.json (and the short first-login file) when it is missing.
  LoadedConfig ensure_config() const;

  Json snapshot();
  Json save(const Json& request);
  Json start(const Json& request);
  Json stop();
  Json logs();
  Json devices(const Json& request);
  Json pairing(const Json& request);
  Json network_adaptation(const Json& request);
  Json read_credentials(const Json& request);
  // A test message on one channel, or (`channel` "address") the current entry addresses on every
  // enabled channel.
  Json test_notification(const Json& request);
  // Creates, changes or deletes one extra webhook (or resets the default one); answers the public
  // webhook view and the selected webhook id.
  Json webhook_endpoint(const Json& request);
  Json connection_credentials(const Json& request);
  // The explicit watch list: {action "list"}, or a change of one watch ({id, host, action
  // "remove"} / {id, host, action "update", notifyOnCompletion}) made by the running gateway or,
  // while it is stopped, in-process. Answers {watches}.
  Json notification_watches(const Json& request);

  // Closes the in-process services (at the end of a management stream, before a start).
  void close_services();

  // The data directory's lock for a change made in-process while no gateway this controller
  // manages is running; nothing when `status` says one runs (it holds the lock and the change is
  // forwarded or allowed by it). Refusal when another gateway holds the directory.
  std::optional<DataDirectoryLock> hold_directory(const GatewayStatus& status) const;
  // The notification settings as the settings screen sees them: channel secrets emptied, only
  // their presence shown.
  Json notifications() const;

 private:
  bool start_window_open() const;
  Json connection(const Json& preferences, const Json& id) const;
  // notification-watches.json with each row's hostLabel, local rows' title and cwd from the chat
  // store (chats that no longer exist left out) and notifyOnCompletion as a boolean.
  Json watch_list() const;

  DesktopPaths paths_;
  std::unique_ptr<accounts::ConnectionVault> vault_;
  std::optional<std::chrono::steady_clock::time_point> start_deadline_;
};

}  // namespace pelorin::app
