// Phone notifications in the gateway: the chat-watch notification service started with the
// gateway (over the local host's chat service), and its routes — the channel settings and their
// test sends, the common settings, the extra webhooks, the defaults, and each chat's
// notification choices (/api/sessions/CHAT/notifications).
// Channel changes need a gateway with a password: otherwise a phone could make the gateway send
// chosen requests to services on this computer. Secrets are never answered.
// Threading: routes run on connection threads; they take the feature's settings lock around a
// settings change, never while a test message is being sent (up to 8 s).
#pragma once

#include <functional>
#include <memory>

#include "core/json_fwd.hpp"

namespace pelorin::notifications {
class Notifications;
}

namespace pelorin::api {

class GatewayStartup;
struct LanFeature;

struct NotificationFeature;
struct DesktopSessionTargets;

// Adds the start-up step (after the chat service) and the routes. With `desktop` (the integration
// manager's targets), the service also watches the other desktops' chats and serves their
// notification choices.
std::shared_ptr<NotificationFeature> add_notifications(GatewayStartup& startup,
                                                       std::shared_ptr<DesktopSessionTargets> desktop = {});

// Entry-address messages while the gateway runs: its LAN addresses (and its fixed public address),
// once the gateway answers its own health check. Added after the LAN step.
void add_address_notifications(GatewayStartup& startup, std::shared_ptr<LanFeature> lan);

// The desktop controller's watch-list requests while the gateway runs: {action: "list"}, or a
// watch change ({id, host, action "remove"} / {id, host, action "update", notifyOnCompletion});
// answers {watches}.
std::function<Json(const Json&)> notification_control(std::shared_ptr<NotificationFeature> feature);

}  // namespace pelorin::api
