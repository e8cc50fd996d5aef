/*
 * Lets the notification service read desktop chats through the integration manager, and answers
 * the phone's request for one chat's notification choices. The adapter only forwards to the
 * manager it shares. The route works from the other side: it asks the manager whether the provider
 * is enabled, then leaves the answer to the policy callback.
 */
#include "api/desktop_notifications.hpp"

#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "clients/manager/desktop_sessions.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/notifications/desktop_watches.hpp"

namespace pelorin::api {

namespace {

constexpr const char* kUnavailable = "桌面会话接入不可用";

class ManagerChats : public notifications::DesktopChats {
 public:
  explicit ManagerChats(std::shared_ptr<clients::DesktopSessions> sessions) : sessions_(std::move(sessions)) {}

  Json rows() override { return sessions_->notification_rows(); }
  Json detail(const std::string& provider, const std::string& id) override {
    return sessions_->call(provider, "detail", id, Json::object());
  }
  bool enabled(const std::string& provider) override { return sessions_->enabled(provider); }
  void require_enabled(const std::string& provider) override { sessions_->require_enabled(provider); }

 private:
  std::shared_ptr<clients::DesktopSessions> sessions_;
};

}  // namespace

std::shared_ptr<notifications::DesktopChats> manager_chats(std::shared_ptr<clients::DesktopSessions> sessions) {
  return std::make_shared<ManagerChats>(std::move(sessions));
}

void serve_desktop_notifications(Handler& h, clients::DesktopSessions& sessions, const std::string& provider,
                                 const QueryParams& query, const DesktopNotificationPolicy& policy) {
  const bool post = h.request().method() == "POST";
  if (!post && h.request().method() != "GET") {
    h.output(405, Json{{"error", "请求方式无效"}});
    return;
  }
  // A POST body is read before the policy check, so even the 503 answer comes after it; a GET
  // hands the policy null in place of a body.
  const Json body = post ? h.read_json() : Json();
  if (!policy) {
    h.output(503, Json{{"error", kUnavailable}});
    return;
  }
  // The manager's refusals (switched off, a chat it cannot read) answer 400 with their sentence.
  try {
    sessions.require_enabled(provider);
    // Inside the try as well, so a refusal by the policy also becomes a 400; a missing sessionId
    // reaches it as an empty string.
    h.output(200, policy(provider, query.value_or("sessionId", ""), body));
  } catch (const Refusal& e) {
    throw InvalidInput(e.message());
  }
}

}  // namespace pelorin::api
