// Chat watches of the other desktops' chats in the gateway: the integration manager seen by the
// notification service (its live chat rows and chat details), and the phone's route for one such
// chat's notification choices, GET/POST /api/desktop-sessions/PROVIDER/notifications?sessionId=.
// Threading: the route runs on connection threads; the manager and the service are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json_fwd.hpp"

namespace pelorin::clients {
class DesktopSessions;
}
namespace pelorin::notifications {
class DesktopChats;
}

namespace pelorin::api {

class Handler;
class QueryParams;

// A chat's notification choices: (provider, chat id, body or null) → the policy answer.
using DesktopNotificationPolicy =
    std::function<Json(const std::string& provider, const std::string& chat_id, const Json& value)>;

// The manager as the notification service reads it.
std::shared_ptr<notifications::DesktopChats> manager_chats(std::shared_ptr<clients::DesktopSessions> sessions);

// Answers the route: 503 "桌面会话接入不可用" without the notification service (`policy` empty);
// the provider must be enabled; then the chat's choices for host "desktop:" + provider.
void serve_desktop_notifications(Handler& h, clients::DesktopSessions& sessions, const std::string& provider,
                                 const QueryParams& query, const DesktopNotificationPolicy& policy);

}  // namespace pelorin::api
