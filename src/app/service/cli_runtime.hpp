// The saved-CLI runtime of this computer as the chat service builds it: the CLI app-server
// daemon of the service's Codex home (clients/codex/cli_runtime.hpp), which resumes a saved CLI
// chat when the phone explicitly continues it, then delivers its states as whole snapshots and
// runs its turns like any other owner. It never follows chats owned elsewhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "features/sessions/chat_runtime.hpp"
#include "features/sessions/chat_store.hpp"

namespace pelorin::app {

// Builds a host's saved-CLI runtime with the events it reports and the host's chat store (whose
// saved rows it checks before resuming a chat).
using CliRuntimeFactory = std::function<std::unique_ptr<sessions::ChatRuntime>(
    sessions::RuntimeEvents events, std::shared_ptr<sessions::ChatStore> store)>;

struct LocalCliOptions {
  std::filesystem::path codex_home;
  // The desktop App's own runtime: the last place a `codex` is looked for (found when not given).
  std::optional<std::filesystem::path> app_runtime{};
  // A configured CLI path; none or "codex": the managed package, PATH, ~/.local/bin, the App's.
  std::optional<std::string> configured{};
};

// The runtime of `options.codex_home` on this computer: the managed daemon package, or a `codex`
// found on the gateway's PATH or in the user's home, joined through its control socket.
CliRuntimeFactory local_cli_runtime(LocalCliOptions options);

}  // namespace pelorin::app
