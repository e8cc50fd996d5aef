/*
 * Checks the JSON bodies of the chat settings actions and passes their values to the service,
 * answering 200 with what it returns. Bad input leaves as an exception before the service is
 * called. add_thread_settings supplies the password check that add_settings_actions hands on to
 * the permissions action.
 */
#include "api/settings_routes.hpp"

#include "api/chat_actions.hpp"
#include "api/gateway_startup.hpp"
#include "api/handler.hpp"
#include "app/service/service.hpp"
#include "clients/codex/thread_settings.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/auth/auth.hpp"

namespace pelorin::api {

namespace {

// Says that full access needs the gateway's password protection switched on.
constexpr const char* kFullAccessPasswordless = "完全访问权限需要启用网关密码保护";

void change_permissions(const ChatActionCall& c, bool passwordless) {
  const Json& body = *c.body;
  // Unknown keys are refused, so a misspelt "confirmed" is reported rather than read as false.
  for (const auto& [key, value] : body.items()) {
    if (key != "preset" && key != "expectedRuntime" && key != "confirmed") {
      throw InvalidInput(codex::settings_text::kBadPreset);
    }
  }
  const Json preset = body.value("preset", Json());
  // Absent means not confirmed; any type but boolean is refused below.
  const Json confirmed = body.value("confirmed", Json(false));
  const Json expected = body.value("expectedRuntime", Json());
  if (!preset.is_string() || !confirmed.is_boolean() || !(expected.is_null() || expected.is_string())) {
    throw InvalidInput(codex::settings_text::kBadPreset);
  }
  if (passwordless && preset == "full-access") throw Refusal(kFullAccessPasswordless);
  std::optional<std::string> runtime;
  if (expected.is_string()) runtime = expected.get<std::string>();
  c.h.output(200, c.service.permissions(c.chat_id, preset.get<std::string>(), confirmed.get<bool>(), runtime));
}

void change_settings(const ChatActionCall& c) {
  const Json& body = *c.body;
  const Json model = body.value("model", Json());
  const Json effort = body.value("effort", Json());
  std::optional<bool> fast_mode;
  // An absent fastMode stays nullopt, distinct from false; an explicit null is refused.
  if (body.contains("fastMode")) {
    if (!body["fastMode"].is_boolean()) throw InvalidInput(codex::settings_text::kBadFastMode);
    fast_mode = body["fastMode"].get<bool>();
  }
  if (!model.is_string()) throw InvalidInput(codex::settings_text::kBadModel);
  if (!effort.is_string()) throw InvalidInput(codex::settings_text::kBadEffort);
  c.h.output(200, c.service.settings(c.chat_id, model.get<std::string>(), effort.get<std::string>(), fast_mode));
}

}  // namespace

void add_settings_actions(ChatActionTable& actions, std::function<bool()> passwordless) {
  actions.add("GET", "permissions", [](const ChatActionCall& c) { c.h.output(200, c.service.permission_options(c.chat_id)); });
  // passwordless is called for each request, not once at registration, so a later change in the
  // login state counts.
  actions.add("POST", "permissions", [passwordless](const ChatActionCall& c) { change_permissions(c, passwordless()); });
  actions.add("POST", "settings", change_settings);
}

// The lambda keeps a reference, so `startup` must outlive the registered actions.
void add_thread_settings(GatewayStartup& startup) {
  // The login state is built by its own start-up step: asked when a request comes.
  add_settings_actions(startup.chat_actions(),
                       [&startup] { return startup.login && startup.login->passwordless(); });  // --no-auth included
}

}  // namespace pelorin::api
