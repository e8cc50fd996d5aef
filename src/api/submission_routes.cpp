#include "api/submission_routes.hpp"

namespace pelorin::api {

// No ledger actions are served yet: every one falls through to the dispatcher's not-found answer.
bool submission_action(Handler&, app::Vantry&, const std::string&, std::string_view, std::string_view, const Json*) {
  return false;
}

}  // namespace pelorin::api
