// The saved-CLI runtime as an owner of chats: a CLI app-server that can resume a saved CLI thread,
// then delivers its states (RuntimeEvents::state, whole states) and runs its turns like any other
// owner. It never follows chats owned elsewhere. The runtime itself arrives with its own work;
// until then a service has none and CLI-origin chats without a desktop owner stay read-only.
// Implementations are called from any thread.
#pragma once

#include "features/sessions/chat_runtime.hpp"

namespace pelorin::app {

class CliRuntime : public sessions::ChatRuntime {
 public:
  const sessions::RuntimeCapabilities& capabilities() const final {
    static const sessions::RuntimeCapabilities cli{
        .name = "cli", .follows_owner = false, .resumes_saved = true, .carries_goals = true,
        .attachments_in_text = false};
    return cli;
  }
  // A CLI app-server can be reached or started.
  bool available() override = 0;
  // Resumes the saved CLI thread and returns its state record; throws the runtime's failure.
  Json resume(const std::string& thread_id) override = 0;
};

}  // namespace pelorin::app
