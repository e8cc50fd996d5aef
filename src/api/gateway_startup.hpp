// What the gateway's features register into while the program starts, through one object:
// their start-up and shutdown steps (in the order the program adds the features; see
// StartupSteps for the ordering and failure rules), their routes and seams (attached to the
// gateway's first listener as soon as it exists), and their chat actions (ChatActionTable). A
// feature offers one function, `add_<feature>(GatewayStartup&, …)`, that adds its steps; the
// program calls these in start-up order. The parts that later steps use (the listener, the login
// state, the chat service) are published here by the steps that make them.
// Threading: used by the start-up thread only, before the gateway serves and during shutdown.
// Connection threads read the chat action table once the gateway serves; nothing registers then.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/chat_actions.hpp"
#include "api/gateway_server.hpp"
#include "api/startup_steps.hpp"
#include "core/json.hpp"

namespace pelorin::auth {
class Auth;
}
namespace pelorin::app {
class Vantry;
}

namespace pelorin::api {

class GatewayStartup {
 public:
  // `config` is config.json as settled for this run.
  GatewayStartup(std::filesystem::path data_dir, Json config);
  GatewayStartup(const GatewayStartup&) = delete;
  GatewayStartup& operator=(const GatewayStartup&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const Json& config() const { return config_; }

  // ---- Registration ---------------------------------------------------------------------------
  void add_step(std::string name, std::function<void()> start, std::function<void()> stop = {}) {
    steps_.add(std::move(name), std::move(start), std::move(stop));
  }
  // Runs `attach` with the first listener once it is bound (at once when it already is): routes
  // are added and seams set before the gateway serves.
  void attach(std::function<void(GatewayServer&)> attach);
  ChatActionTable& chat_actions() { return *chat_actions_; }
  std::shared_ptr<const ChatActionTable> chat_action_table() const { return chat_actions_; }

  // ---- Parts shared between steps -------------------------------------------------------------
  // The first listener; set by its step, which then runs the attachments waiting for it.
  void set_listener(std::shared_ptr<GatewayServer> server);
  const std::shared_ptr<GatewayServer>& listener() const { return listener_; }
  std::shared_ptr<auth::Auth> login;   // the login state (add_login)
  std::shared_ptr<app::Vantry> chats;  // the local host's chat service (add_chats)

  // ---- Running --------------------------------------------------------------------------------
  // Starts every step in order; on a failure the started steps are stopped and it is rethrown.
  void start() { steps_.start(); }
  // Stops the started steps in reverse order, always to the end.
  bool stop() noexcept { return steps_.stop(); }

 private:
  const std::filesystem::path data_dir_;
  const Json config_;
  std::shared_ptr<ChatActionTable> chat_actions_ = std::make_shared<ChatActionTable>();
  std::vector<std::function<void(GatewayServer&)>> waiting_;
  std::shared_ptr<GatewayServer> listener_;
  StartupSteps steps_;  // last: stopped (when the program did not) before the parts above go
};

// The gateway's first listener: binds it as a step (a failure to bind stops start-up) and closes
// it at shutdown, after the steps that started later.
void add_first_listener(GatewayStartup& startup, ListenerOptions options);

}  // namespace pelorin::api
