/*
 * Creates the chat service inside a start-up step, fills the shared action table and leaves the
 * routes to callbacks that receive the server. The login state is read while the step runs, so
 * `startup.login` must be published before then; a null login counts as not passwordless.
 */
#include "api/chat_feature.hpp"

#include "api/archive_routes.hpp"
#include "api/chat_routes.hpp"
#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/goal_routes.hpp"
#include "api/start_work_routes.hpp"
#include "api/submission_routes.hpp"
#include "app/service/service.hpp"
#include "features/auth/auth.hpp"

namespace pelorin::api {

namespace {

void register_chats(GatewayStartup& startup) {
  ChatRoutesOptions options;
  options.service = startup.chats;
  options.passwordless = startup.login && startup.login->passwordless();  // --no-auth included
  add_chat_actions(startup.chat_actions(), options.live);
  add_submission_actions(startup.chat_actions());
  add_start_work_actions(startup.chat_actions());
  add_goal_actions(startup.chat_actions());
  add_archive_actions(startup.chat_actions());
  options.actions = startup.chat_action_table();
  // Built before `options` is moved into the callback below, after which its service could no
  // longer be read from it.
  StartWorkRoutesOptions start_work{.service = options.service, .passwordless = options.passwordless};
  startup.attach([options = std::move(options)](GatewayServer& server) { attach_chat_routes(server, options); });
  startup.attach([start_work](GatewayServer& server) { add_start_work_routes(server.routes(), start_work); });
}

}  // namespace

void add_chats(GatewayStartup& startup, std::function<std::shared_ptr<app::Vantry>()> create) {
  startup.add_step(
      "Chat service",
      [&startup, create = std::move(create)] {
        startup.chats = create();
        try {
          register_chats(startup);
        } catch (...) {
          // Registration failed after create() succeeded: the new service is closed, then the same
          // exception goes on.
          startup.chats->close();
          throw;
        }
      },
      [&startup] {
        // Null when create() threw or has not run.
        if (startup.chats) startup.chats->close();
      });
}

}  // namespace pelorin::api
