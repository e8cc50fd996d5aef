// GatewayControl: the running gateway's side of local lifecycle control. It publishes the control
// record (process id, a fresh random token, the exchange directory and the management
// capabilities), watches for a stop request and for management requests from desktop controllers
// in its private exchange directory, answers each in a response file, and removes the record as
// the very last step of shutdown, which is how a controller learns that a stop is complete.
//
// Threads: one watcher thread polls every 0.2 s and handles the stop request and ordinary
// requests one at a time; account-kind requests (account, accounts, harness, desktop-sessions,
// cli-access) each run on a thread of their own. Handlers take their own locks and must stay
// callable until close() returns and, for account-kind handlers, until their requests finish
// (they hold what they need by shared_ptr). start() and close() are called from one thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace pelorin::app {

using ControlHandler = std::function<Json(const Json&)>;

// Every handler may be absent; a present one sets its capability flag in the record.
struct ControlHandlers {
  std::function<void()> shutdown;      // ends the serving loop; must not wait for shutdown
  ControlHandler pairing;              // the whole payload
  std::string instance_id;
  ControlHandler devices;              // deviceManagement
  ControlHandler account;              // accountManagement
  ControlHandler notifications;        // notificationManagement
  ControlHandler accounts;             // accountsManagement
  ControlHandler harness;              // harnessManagement
  ControlHandler desktop_sessions;     // desktopSessionsManagement
  ControlHandler cli_access;           // cliAccessManagement
  ControlHandler network_adaptation;   // networkAdaptationManagement
};

inline constexpr const char* kUpdateGatewayMessage = "请更新网关";
inline constexpr const char* kLocalOperationFailed = "本地操作未完成，请检查运行状态后重试";

class GatewayControl {
 public:
  // Builds the record's process id and token; touches no file yet.
  explicit GatewayControl(std::filesystem::path data_dir);
  ~GatewayControl();  // close()
  GatewayControl(const GatewayControl&) = delete;
  GatewayControl& operator=(const GatewayControl&) = delete;

  // Creates the exchange directory, completes the record, deletes a leftover stop request,
  // writes gateway-control.json and starts the watcher. Throws std::system_error when the files
  // cannot be written (nothing is left behind then).
  void start(ControlHandlers handlers);
  // Stops the watcher (waiting up to 2 s), removes the exchange directory, and deletes the stop
  // request and the record, each only while it still holds this gateway's record. Idempotent.
  void close();

  Json record() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::app
