/*
 * Connects the phone notification service to the gateway: chats are read through an adapter over
 * the chat service, and HTTP handlers change the stored settings the service works from. Routes
 * and the chat action are registered early and hold the shared feature weakly. The start-up step
 * later fills that feature with the adapter, the optional desktop source and the running service,
 * so requests that need the service are refused until then. Handlers that save settings hold
 * settings_lock while doing so, and channel or webhook changes then wake the worker. A second
 * start-up step announces the gateway's entry addresses.
 */
#include "api/notification_routes.hpp"

#include <mutex>

#include "api/chat_actions.hpp"
#include "api/desktop_notifications.hpp"
#include "api/desktop_session_routes.hpp"
#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/handler.hpp"
#include "api/lan_feature.hpp"
#include "api/route_table.hpp"
#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "core/failure.hpp"
#include "core/https_client.hpp"
#include "core/json.hpp"
#include "features/auth/auth.hpp"
#include "features/notifications/address_alerts.hpp"
#include "features/notifications/channel_test.hpp"
#include "features/notifications/notifications.hpp"
#include "features/notifications/outgoing_url.hpp"
#include "features/notifications/publishers.hpp"
#include "features/notifications/security_alerts.hpp"
#include "features/notifications/settings.hpp"
#include "features/notifications/webhook_template.hpp"
#include "features/sessions/chat_normalization.hpp"

namespace pelorin::api {

namespace nt = pelorin::notifications;

namespace {

constexpr const char* kNoWorker = "当前网关未启用通知服务";

// The local host's chat service as seen by the notification service.
// What a watch needs of a connected chat's state. The caller holds the chat's lock.
void read_state(nt::ChatLook& look, const Json& state) {
  // A title or cwd of another type, such as null, reads as an empty string rather than throwing.
  look.title = state.value("title", Json("")).is_string() ? state.value("title", "") : "";
  look.cwd = state.value("cwd", Json("")).is_string() ? state.value("cwd", "") : "";
  for (const auto& request : sessions::pending_requests(state)) {
    const Json id_value = request.is_object() ? request.value("id", Json()) : Json();
    // Ids that are not strings are kept as their JSON text, so a numeric id 7 becomes "7".
    // Requests without an id are left out because nothing could identify them later.
    if (!id_value.is_null()) look.requests.push_back(id_value.is_string() ? id_value.get<std::string>() : id_value.dump());
  }
  const Json runtime = state.value("threadRuntimeStatus", Json::object());
  look.active = runtime.is_object() && runtime.value("type", Json("")) == "active";
  for (const auto& turn : sessions::ordered_turns(state)) {
    if (!turn.is_object()) continue;
    const Json error = turn.value("error", Json());
    // The turn's id comes from turnId, then id, then an empty string. willRetry is true only when
    // error is an object that says so; a turn without an error gives false.
    Json row{{"turnId", turn.value("turnId", turn.value("id", Json("")))},
             {"status", turn.value("status", Json(""))},
             {"willRetry", error.is_object() && error.value("willRetry", false)}};
    // Copied only when present, so a row without endReason still shows that the turn had none.
    if (turn.contains("endReason")) row["endReason"] = turn["endReason"];
    look.turns.push_back(row);
  }
}

// Adapts the chat service to the ChatSource interface the notification worker pulls from. It
// answers for the service's own host only, and shares ownership of the service so the worker can't
// outlive it.
class ServiceChats : public nt::ChatSource {
 public:
  explicit ServiceChats(std::shared_ptr<app::Vantry> service) : service_(std::move(service)) {}

  Json updates() override { return service_->notification_updates(); }
  Json candidates() override { return service_->notification_candidates(); }

  std::optional<nt::ChatLook> follow(const std::string& host, const std::string& id) override {
    // An empty result means a foreign host or no session to follow. A session that exists but is
    // offline still gives a look, with connected false.
    if (host != service_->host()) return std::nullopt;
    const auto session = service_->notification_session(id);
    if (!session) return std::nullopt;
    nt::ChatLook look;
    // Held until the look is complete, so the connection flags and the copied state belong to the
    // same moment.
    MutexLock lock(session->mutex);
    look.connected = session->connected && session->state.is_object();
    // Probing covers both a connection attempt in progress and the period up to the probe
    // deadline, so a chat can be probing while it is not yet connected.
    look.probing = session->notification_connecting ||
                   std::chrono::steady_clock::now() < session->notification_probe_until;
    if (look.connected) read_state(look, session->state);
    return look;
  }

  bool release(const std::string& host, const std::string& id) override {
    // Another host's chat, or one with no live session, counts as released because nothing is held
    // here. False comes only from release_notification_session itself.
    if (host != service_->host()) return true;
    const auto session = service_->live_session(id);
    return !session || service_->release_notification_session(session);
  }

  bool exists(const std::string& host, const std::string& id) override {
    if (host != service_->host()) return false;
    // A store lookup that throws is treated like a missing row, so the caller gets false instead
    // of an exception.
    try {
      const Json row = service_->store().get(id);
      return !row.is_null();
    } catch (const std::exception&) {
      return false;
    }
  }

  void wait(std::chrono::milliseconds ms) override {
    const auto event = service_->notification_event();
    event->wait_for(ms);
    // Cleared once the wait is over, so one wake does not keep cutting later waits short. Several
    // wakes during the same wait merge into one.
    event->clear();
  }
  void wake() override { service_->notification_event()->set(); }

 private:
  std::shared_ptr<app::Vantry> service_;
};

// Describes one channel to the generic route code. The field list is both the set of keys a POST
// may carry and, less the secret and the clear flags, the set of keys channel_answer sends back.
struct ChannelSpec {
  std::string name;     // display name
  std::vector<std::string> fields;
  // Settings key whose value channel_answer replaces with a boolean stored under marker.
  std::string secret;
  std::string marker;
};

const std::map<std::string, ChannelSpec>& channel_specs() {
  // Built once on first use and unchanged afterwards, so connection threads can read it without a
  // lock. The keys are also the path segments of the channel routes, so renaming one changes its
  // URL.
  static const std::map<std::string, ChannelSpec> specs{
      {"ntfy", {"ntfy", {"enabled", "server", "topic", "token", "clearToken"}, "token", "hasToken"}},
      {"bark", {"Bark", {"barkEnabled", "barkServer", "barkKey", "clearBarkKey"}, "barkKey", "hasBarkKey"}},
      {"pushplus", {"PushPlus", {"pushplusEnabled", "pushplusToken", "clearPushplusToken"}, "pushplusToken", "hasPushplusToken"}},
      {"webhook",
       {"Webhook",
        {"webhookEnabled", "webhookUrl", "webhookHeaders", "webhookBodyTemplate", "webhookProvider", "webhookSignEnabled",
         "webhookSignSecret", "clearWebhookUrl", "clearWebhookHeaders", "clearWebhookSignSecret"},
        "webhookUrl",
        "hasWebhookUrl"}},
  };
  return specs;
}

Json channel_answer(const std::string& channel, const Json& settings) {
  // Webhook settings have their own visible form, so the generic field copy below is not used for
  // them.
  if (channel == "webhook") return nt::visible_webhook(settings);
  const ChannelSpec& spec = channel_specs().at(channel);
  Json out = Json::object();
  for (const auto& field : spec.fields) {
    // For ntfy this leaves enabled, server and topic, drops token and clearToken, and the marker
    // adds hasToken.
    if (field == spec.secret || field.starts_with("clear")) continue;
    out[field] = settings[field];
  }
  out[spec.marker] = settings.value(spec.secret, "") != "";
  return out;
}

}  // namespace

// State shared by the routes, the chat action and the worker. Members are destroyed in reverse
// order, so service goes before source and desktop, which it holds as raw pointers; keep it
// declared after them.
struct NotificationFeature {
  std::filesystem::path data_dir;
  std::shared_ptr<ServiceChats> source;
  std::shared_ptr<nt::DesktopChats> desktop;
  std::shared_ptr<nt::Notifications> service;
  // Starts as true, so channel changes count as forbidden until the start-up step has looked at
  // the login.
  bool passwordless = true;
  std::mutex settings_lock;  // the worker's lock for settings changes from routes
};

namespace {

// Turns the weak reference into an owning one for the length of a request, so the feature can't
// vanish halfway. It throws when the feature is gone or its service was never created.
std::shared_ptr<NotificationFeature> live(const std::weak_ptr<NotificationFeature>& weak) {
  auto feature = weak.lock();
  if (!feature || !feature->service) throw InvalidInput(kNoWorker);
  return feature;
}

// Channels (and with them addresses on this computer) change only behind a password.
void check_change_allowed(const NotificationFeature& feature, const Json&) {
  if (feature.passwordless) throw Refusal("请启用密码保护后更改通知通道");
}

// Serves reads, changes and test sends for one channel. The channel name must be a key of
// channel_specs, since at() throws for others; older_path only changes the wording of errors.
void channel_route(Handler& h, const std::weak_ptr<NotificationFeature>& weak, const std::string& channel, bool test,
                   bool older_path) {
  const bool post = h.request().method() == "POST";
  // Test paths are registered for GET as well, so a GET reaches this point and gets a 405 with an
  // explanation.
  if (test && !post) {
    h.output(405, Json{{"error", "需要 POST 请求"}});
    return;
  }
  auto feature = live(weak);
  const ChannelSpec& spec = channel_specs().at(channel);
  if (test) {
    const Json body = h.read_json();
    Json settings;
    {
      // The lock covers just the settings read; the test then works on this copy, so changes made
      // meanwhile don't affect it.
      std::lock_guard lock(feature->settings_lock);
      settings = nt::read_settings(feature->data_dir);
    }
    // The send itself happens outside every lock.
    std::string accepted;
    try {
      // Only webhook has several endpoints to choose from, so the other channels pass null as the
      // id.
      accepted = nt::send_channel_test(settings, channel, channel == "webhook" ? body.value("webhookId", Json()) : Json());
    } catch (const nt::WebhookDeliveryError&) {
      throw;
    } catch (const nt::DeliveryError&) {
      // Clients of the older path get one fixed PushPlus message in place of the delivery error;
      // on the newer path the error passes through unchanged.
      if (older_path) throw InvalidInput("PushPlus 测试失败，请检查 Token 和网络");
      throw;
    }
    h.output(200, Json{{"ok", true}, {"message", accepted + " 已接受测试通知"}});
    return;
  }
  Json settings;
  if (post) {
    const Json body = h.read_json();
    const std::string format = older_path ? "PushPlus 配置格式不正确" : "通知配置格式不正确";
    if (!body.is_object()) throw InvalidInput(format);
    // The whole body is checked before anything is saved, so one bad key rejects the request
    // without a partial change. Sending barkKey to the ntfy route fails this way, and so does
    // clearToken given as the string "true", because clear flags must be real booleans.
    for (const auto& [key, value] : body.items()) {
      if (std::find(spec.fields.begin(), spec.fields.end(), key) == spec.fields.end()) throw InvalidInput(format);
      if (key.starts_with("clear") && !value.is_boolean()) throw InvalidInput(format);
    }
    check_change_allowed(*feature, body);
    std::lock_guard lock(feature->settings_lock);
    settings = nt::save_settings(feature->data_dir, body);
    // Ends the worker's current wait early, so the new settings are not left until the wait times
    // out.
    feature->source->wake();
  } else {
    settings = nt::read_settings(feature->data_dir);
  }
  h.output(200, channel_answer(channel, settings));
}

void add_routes(RouteTable& routes, std::weak_ptr<NotificationFeature> weak) {
  for (const auto& entry : channel_specs()) {
    // Copied into each handler, because the handlers run long after this loop has ended.
    const std::string channel = entry.first;
    const std::string base = "/api/notifications/channels/" + channel;
    for (const char* method : {"GET", "POST"}) {
      routes.add(method, PathMatcher::exact(base), [weak, channel](Handler& h) {
        channel_route(h, weak, channel, false, false);
        return true;
      });
      routes.add(method, PathMatcher::exact(base + "/test"), [weak, channel](Handler& h) {
        channel_route(h, weak, channel, true, false);
        return true;
      });
    }
  }
  for (const char* method : {"GET", "POST"}) {
    // Older PushPlus paths, served by the same code with older_path set.
    routes.add(method, PathMatcher::exact("/api/notifications/pushplus"), [weak](Handler& h) {
      channel_route(h, weak, "pushplus", false, true);
      return true;
    });
    routes.add(method, PathMatcher::exact("/api/notifications/pushplus/test"), [weak](Handler& h) {
      channel_route(h, weak, "pushplus", true, true);
      return true;
    });
    routes.add(method, PathMatcher::exact("/api/notifications/channels/common"), [weak](Handler& h) {
      auto feature = live(weak);
      // One list with two uses: the keys a POST may contain and the keys sent back after either
      // method.
      static const std::vector<std::string> fields{"includeTitle", "clickBase", "securityEnabled", "addressEnabled",
                                                   "addressName"};
      Json settings;
      if (h.request().method() == "POST") {
        const Json body = h.read_json();
        for (const auto& [key, value] : body.items()) {
          if (std::find(fields.begin(), fields.end(), key) == fields.end()) throw InvalidInput("通知配置格式不正确");
        }
        std::lock_guard lock(feature->settings_lock);
        settings = nt::save_settings(feature->data_dir, body);
      } else {
        settings = nt::read_settings(feature->data_dir);
      }
      Json out = Json::object();
      for (const auto& f : fields) out[f] = settings[f];
      h.output(200, out);
      return true;
    });
    routes.add(method, PathMatcher::exact("/api/notifications/defaults"), [weak](Handler& h) {
      auto feature = live(weak);
      // A GET hands the service a null value and a POST its body, so a single call handles both.
      const Json body = h.request().method() == "POST" ? h.read_json() : Json();
      h.output(200, feature->service->defaults(body));
      return true;
    });
    // What the settings screen shows under each channel: when it last delivered and its last
    // delivery error, plus the worker's own error. Targets (digests of destinations) stay inside.
    routes.add(method, PathMatcher::exact("/api/notifications/status"), [weak](Handler& h) {
      if (h.request().method() != "GET") {
        h.output(405, Json{{"error", "需要 GET 请求"}});
        return true;
      }
      auto feature = live(weak);
      const Json status = feature->service->status();
      Json channels = Json::object();
      for (const auto& [channel, target] : nt::channels(nt::read_settings(feature->data_dir))) {
        const Json record = status.value(channel, Json::object());
        // A stored record counts only if it was made for the destination now configured. After a
        // topic change, for example, the old target no longer matches, and the channel shows a
        // null lastSent and an empty error instead of the former destination's result.
        const bool current = record.is_object() && record.value("target", "") == target;
        channels[channel] = {{"lastSent", current ? record.value("lastSent", Json()) : Json()},
                             {"error", current ? record.value("error", Json("")) : Json("")}};
      }
      h.output(200, Json{{"error", status.value("error", Json(""))}, {"channels", channels}});
      return true;
    });
    routes.add(method, PathMatcher::exact("/api/notifications/channels/webhook/endpoints"), [weak](Handler& h) {
      if (h.request().method() != "POST") {
        h.output(405, Json{{"error", "需要 POST 请求"}});
        return true;
      }
      auto feature = live(weak);
      const Json body = h.read_json();
      check_change_allowed(*feature, body);
      std::lock_guard lock(feature->settings_lock);
      // The saved document and the id of the selected endpoint come back together, so the answer
      // matches this save even if another request is waiting for the lock.
      auto [doc, selected] = nt::save_webhook_endpoint(feature->data_dir, body);
      Json out = nt::visible_webhook(doc);
      out["selectedWebhookId"] = selected;
      feature->source->wake();
      h.output(200, out);
      return true;
    });
    routes.add(method, PathMatcher::exact("/api/notifications/channels/webhook/url"), [weak](Handler& h) {
      if (h.request().method() != "POST") {
        h.output(405, Json{{"error", "需要 POST 请求"}});
        return true;
      }
      auto feature = live(weak);
      const Json body = h.read_json();
      // Accepts either an empty object or one with webhookId as its single key; an empty object
      // falls back to the id "legacy" below.
      if (!body.is_object() || body.size() > 1 || (body.size() == 1 && !body.contains("webhookId"))) {
        throw InvalidInput("Webhook 地址读取请求格式不正确");
      }
      std::lock_guard lock(feature->settings_lock);
      const Json config = nt::webhook_config(nt::read_settings(feature->data_dir), body.value("webhookId", Json("legacy")));
      // Answers the stored address itself, unlike the channel reads, which go through
      // visible_webhook.
      h.output(200, Json{{"webhookUrl", config.value("webhookUrl", "")}});
      return true;
    });
  }
}

// The address a notification opens when the settings name none: the configured public URL, else
// the first https origin the gateway answers to, else the first that is not this computer.
std::function<std::string()> click_base(GatewayStartup& startup) {
  const std::string public_url = startup.config().value("publicUrl", "");
  std::weak_ptr<GatewayServer> weak = startup.listener();
  // The public URL is fixed when this function is built, but the origins are asked for at each
  // call, so later changes to them are picked up. The server is held weakly; once it is gone the
  // result is empty.
  return [public_url, weak]() -> std::string {
    if (!public_url.empty()) return public_url;
    const auto server = weak.lock();
    if (!server) return "";
    const std::vector<std::string> origins = server->allowed_origins();
    for (const auto& origin : origins)
      if (origin.starts_with("https://")) return origin;
    for (const auto& origin : origins) {
      const std::size_t start = origin.find("://");
      if (start == std::string::npos) continue;
      std::string host = origin.substr(start + 3);
      host = host.substr(0, host.starts_with("[") ? host.find(']') + 1 : host.find(':'));
      if (!host.empty() && host != "127.0.0.1" && host != "localhost" && host != "[::1]") return origin;
    }
    return "";
  };
}

}  // namespace

// Returns the feature before it is usable: service stays null until the start-up step runs, and
// for good if there is no chat service.
std::shared_ptr<NotificationFeature> add_notifications(GatewayStartup& startup,
                                                       std::shared_ptr<DesktopSessionTargets> desktop) {
  auto feature = std::make_shared<NotificationFeature>();
  std::weak_ptr<NotificationFeature> weak = feature;
  startup.chat_actions().add(
      "*", "notifications",
      [weak](const ChatActionCall& c) {
        auto feature = weak.lock();
        // Chat screens ask for this even when the service isn't running, so they get a plain "not
        // available" answer instead of an error.
        if (!feature || !feature->service) {
          c.h.output(200, Json{{"available", false}, {"watching", false}, {"notifyOnCompletion", false}});
          return;
        }
        const Json body = c.h.request().method() == "POST" ? c.h.read_json() : Json();
        c.h.output(200, feature->service->policy(c.chat_id, c.service.host(), body));
      },
      {.reads_own_body = true});
  startup.attach([weak](GatewayServer& server) { add_routes(server.routes(), weak); });
  startup.add_step(
      "Notifications",
      [feature, &startup, desktop] {
        feature->data_dir = startup.data_dir();
        // A gateway without a login object counts as passwordless, which makes
        // check_change_allowed refuse.
        feature->passwordless = !startup.login || startup.login->passwordless();
        if (!startup.chats) return;
        feature->source = std::make_shared<ServiceChats>(startup.chats);
        if (desktop && desktop->sessions) feature->desktop = manager_chats(desktop->sessions);
        auto security = std::make_shared<nt::SecurityNotifications>(feature->data_dir);
        // Takes source and desktop as raw pointers, so both must be set before this and outlive
        // the service. The desktop pointer is null when no desktop sessions were given.
        feature->service = std::make_shared<nt::Notifications>(nt::NotificationOptions{
            .data_dir = feature->data_dir,
            .source = feature->source.get(),
            .desktop = feature->desktop.get(),
            .now = {},
            .send = {},
            .fallback_click_base = click_base(startup),
            .after_drain = [security] { security->scan(); }});
        feature->service->start();
        if (feature->desktop) {
          // Held weakly so that the policy callback stored in the desktop targets does not keep
          // the feature alive.
          std::weak_ptr<NotificationFeature> weak = feature;
          desktop->notification_policy = [weak](const std::string& provider, const std::string& chat_id, const Json& value) {
            auto live = weak.lock();
            if (!live || !live->service) throw InvalidInput(kNoWorker);
            // The "desktop:" prefix on the host keeps these chats apart from those of the local
            // host, even if two chat ids are equal.
            return live->service->policy(chat_id, "desktop:" + provider, value);
          };
        }
        // Set only after the service has started; the early return above leaves it untouched.
        if (auto listener = startup.listener()) listener->set_notifications_attached(true);
      },
      [feature] {
        // The stop half of the step also runs when start returned early, so service may be null
        // here.
        if (feature->service) feature->service->close();
      });
  return feature;
}

std::function<Json(const Json&)> notification_control(std::shared_ptr<NotificationFeature> feature) {
  std::weak_ptr<NotificationFeature> weak = feature;
  return [weak](const Json& request) {
    auto live = weak.lock();
    if (!live || !live->service) throw InvalidInput(kNoWorker);
    // Only an object holding nothing but action "list" skips control(). With a second key it is
    // handed to control() like a change. Either way the reply is the watch list as it stands
    // afterwards.
    if (!(request.is_object() && request.size() == 1 && request.value("action", Json()) == "list")) {
      live->service->control(request);
    }
    return Json{{"watches", live->service->watches()}};
  };
}

void add_address_notifications(GatewayStartup& startup, std::shared_ptr<LanFeature> lan) {
  // The start and stop functions are separate closures, so they share this holder. Start fills it,
  // and it stays empty if there was no listener.
  auto alerts = std::make_shared<std::unique_ptr<nt::AddressNotifications>>();
  startup.add_step(
      "Entry-address notifications",
      [&startup, alerts, lan] {
        const auto listener = startup.listener();
        if (!listener) return;
        const int port = listener->port();
        const std::string instance = listener->instance_id();
        const std::string public_url = startup.config().value("publicUrl", "");
        // Copies the port, instance id and public URL, so later calls don't reach back into
        // startup.
        auto current = [port, instance, public_url, lan]() -> std::vector<std::string> {
          // Nothing is announced until the gateway answers its own health check.
          try {
            const auto answer = https_request({.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health",
                                               .connect_timeout = std::chrono::milliseconds(2000),
                                               .timeout = std::chrono::milliseconds(2000),
                                               .max_response_bytes = 65536});
            const Json body = Json::parse(answer.body, nullptr, false);
            // The instance id must match as well as the status, so a different process answering
            // on this port gives no addresses. A body that isn't JSON parses to a discarded value,
            // which fails the object test.
            if (answer.status != 200 || !body.is_object() || body.value("instanceId", "") != instance) return {};
          } catch (const std::exception&) {
            return {};
          }
          std::vector<std::string> urls;
          // One trailing slash is dropped, so the public URL has the same form as the LAN URLs it
          // is compared with below.
          if (!public_url.empty()) urls.push_back(public_url.back() == '/' ? public_url.substr(0, public_url.size() - 1) : public_url);
          if (lan && lan->manager) {
            for (const auto& address : lan->manager->addresses()) {
              if (nt::is_loopback_host(address) || address == "0.0.0.0") continue;
              const std::string url = "http://" + address + ":" + std::to_string(port);
              if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
            }
          }
          return urls;
        };
        *alerts = std::make_unique<nt::AddressNotifications>(startup.data_dir(), current, instance);
        (*alerts)->start();
      },
      [alerts] {
        if (*alerts) (*alerts)->close();
      });
}

}  // namespace pelorin::api
