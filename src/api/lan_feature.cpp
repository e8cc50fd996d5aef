/*
 * Builds the start-up step that ties the first listener to the network code. The listener manager
 * receives a factory that turns an address into a further GatewayServer, and callbacks that read
 * and edit the first server's origins. The monitor is given that manager, and the adaptation
 * object, which the two routes call, is given the monitor. The callbacks hold the first server
 * weakly, so each one must cope with finding it gone.
 */
#include "api/lan_feature.hpp"

#include <unistd.h>

#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/handler.hpp"
#include "api/route_table.hpp"
#include "core/failure.hpp"
#include "features/auth/auth.hpp"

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

constexpr const char* kInvalidRequest = "网络变化自动恢复请求无效";

// GET/POST /api/network-adaptation: a signed-in phone reads the opt-in and, on a gateway with a
// password, changes it.
void add_adaptation_routes(RouteTable& routes, std::weak_ptr<LanFeature> feature, bool passwordless) {
  routes.add("GET", PathMatcher::exact("/api/network-adaptation"), [feature, passwordless](Handler& h) {
    if (h.request().has_query()) throw InvalidInput(kInvalidRequest);
    // The route table holds the feature weakly, so a stored route does not keep it alive; the lock
    // keeps it for this one request.
    auto live = feature.lock();
    if (!live || !live->adaptation) {
      h.output(503, Json{{"error", "此网关暂不支持网络变化自动恢复"}});
      return true;
    }
    Json out = live->adaptation->control(Json{{"action", "status"}});
    // The reply of control() is extended here, since whether the phone may edit depends on the
    // password mode captured at registration.
    out["canEdit"] = !passwordless;
    h.output(200, out);
    return true;
  });
  routes.add("POST", PathMatcher::exact("/api/network-adaptation"), [feature, passwordless](Handler& h) {
    if (h.request().has_query()) throw InvalidInput(kInvalidRequest);
    const Json body = h.read_json();
    auto live = feature.lock();
    if (!live || !live->adaptation) {
      h.output(503, Json{{"error", "此网关暂不支持网络变化自动恢复"}});
      return true;
    }
    if (passwordless) throw Refusal("请启用密码保护后更改网络恢复设置");
    // Accepts exactly one boolean member: {"enabled": true} passes, while {"enabled": 1} or a
    // second key is refused. The contains() test must stay ahead of the lookup, because body is
    // const and cannot gain a missing key.
    if (body.size() != 1 || !body.contains("enabled") || !body["enabled"].is_boolean())
      throw InvalidInput(kInvalidRequest);
    Json out = live->adaptation->control(Json{{"action", "set"}, {"enabled", body["enabled"]}});
    out["canEdit"] = true;
    h.output(200, out);
    return true;
  });
}

}  // namespace

std::shared_ptr<LanFeature> add_lan(GatewayStartup& startup, LanOptions options) {
  // Created before the step runs, so the caller and both step functions share one object; its
  // three members stay null until the step fills them.
  auto feature = std::make_shared<LanFeature>();
  // The step captures startup by reference, so that object must still exist when the step runs.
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
          // Each listener gets its own copy of the settings, differing in host and port alone.
          ListenerOptions own = listener;
          own.host = address;
          own.port = bind_port;
          return std::make_unique<ServerListener>(GatewayServer::create(own, live));
        };
        network::OriginSet origins{
            [weak_root] {
              auto live = weak_root.lock();
              // Once the first server is gone the list reads as empty, and the two edits below do
              // nothing.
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
          // A failed scan or start closes the monitor before the error goes on to the caller of
          // the step.
          feature->monitor->close();
          throw;
        }
        add_adaptation_routes(root->routes(), feature, startup.login && startup.login->passwordless());
      },
      [feature] {
        // The monitor is still null if the step never ran or failed before creating it.
        if (feature->monitor) feature->monitor->close();
      });
  return feature;
}

}  // namespace pelorin::api
