#include "api/lan_feature.hpp"

#include <unistd.h>

#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"

namespace pelorin::api {

namespace {

class ServerListener final : public network::LanListener {
 public:
  explicit ServerListener(std::shared_ptr<GatewayServer> server) : server_(std::move(server)) {}
  void serve() override { server_->serve_forever(std::chrono::milliseconds(500)); }
  void shutdown() override { server_->shutdown(); }
  void close() override { server_->server_close(); }

 private:
  std::shared_ptr<GatewayServer> server_;
};

}  // namespace

std::shared_ptr<LanFeature> add_lan(GatewayStartup& startup, LanOptions options) {
  auto feature = std::make_shared<LanFeature>();
  startup.add_step(
      "LAN listeners and network monitor",
      [&startup, feature, options = std::move(options)] {
        std::shared_ptr<GatewayServer> root = startup.listener();
        std::weak_ptr<GatewayServer> weak_root = root;
        const int port = root->port();
        ListenerOptions listener;
        listener.port = port;
        listener.web_dir = options.web_dir;
        listener.data_dir = startup.data_dir();
        listener.local_access = options.local_access;
        network::ListenerFactory factory = [weak_root, listener](const std::string& address, int bind_port) {
          auto live = weak_root.lock();
          if (!live) throw std::runtime_error("the gateway is closing");
          ListenerOptions own = listener;
          own.host = address;
          own.port = bind_port;
          return std::make_unique<ServerListener>(GatewayServer::create(own, live));
        };
        network::OriginSet origins{
            [weak_root] {
              auto live = weak_root.lock();
              return live ? live->allowed_origins() : std::vector<std::string>();
            },
            [weak_root](const std::string& origin) {
              if (auto live = weak_root.lock()) live->add_origin(origin);
            },
            [weak_root](const std::string& origin) {
              if (auto live = weak_root.lock()) live->remove_origin(origin);
            }};
        feature->manager = std::make_shared<network::DynamicListenerManager>(port, factory, origins);

        network::MonitorOptions monitor;
        monitor.data_dir = startup.data_dir();
        monitor.preferences = options.preferences;
        monitor.instance_id = root->instance_id();
        monitor.pid = ::getpid();
        monitor.enabled = network::read_adaptation_setting(startup.data_dir());
        if (options.enumerate) monitor.enumerate = options.enumerate;
        feature->monitor = std::make_shared<network::RuntimeNetworkMonitor>(monitor, feature->manager);
        feature->adaptation = std::make_shared<network::NetworkAdaptation>(startup.data_dir(), feature->monitor);
        try {
          feature->monitor->scan(true);
          feature->monitor->start();
        } catch (...) {
          feature->monitor->close();
          throw;
        }
      },
      [feature] {
        if (feature->monitor) feature->monitor->close();
      });
  return feature;
}

}  // namespace pelorin::api
