/*
 * Holds back work that needs the first listener until that listener exists, and supplies the step
 * that binds and later closes it.
 */
#include "api/gateway_startup.hpp"


namespace pelorin::api {

GatewayStartup::GatewayStartup(std::filesystem::path data_dir, Json config)
    : data_dir_(std::move(data_dir)), config_(std::move(config)) {}

void GatewayStartup::attach(std::function<void(GatewayServer&)> attach) {
  if (listener_) {
    attach(*listener_);
  } else {
    waiting_.push_back(std::move(attach));
  }
}

void GatewayStartup::set_listener(std::shared_ptr<GatewayServer> server) {
  listener_ = std::move(server);
  // The list is moved out first: a callback that calls attach() again runs at once, since
  // listener_ is set, without altering the list being walked.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& attach : waiting) attach(*listener_);
}

void add_first_listener(GatewayStartup& startup, ListenerOptions options) {
  startup.add_step(
      "Gateway listener",
      [&startup, options = std::move(options)] {
        auto server = GatewayServer::create(options);
        try {
          startup.set_listener(server);
        } catch (...) {
          // If an attachment throws, the bound socket is closed before the error goes on.
          server->server_close();
          throw;
        }
      },
      [&startup] {
        if (startup.listener()) startup.listener()->server_close();
      });
}

}  // namespace pelorin::api
