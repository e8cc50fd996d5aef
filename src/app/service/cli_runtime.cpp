#include "app/service/cli_runtime.hpp"

#include <cstdlib>

#include "clients/codex/catalog_runtime.hpp"
#include "clients/codex/cli_runtime.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"

namespace pelorin::app {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

CliRuntimeFactory local_cli_runtime(LocalCliOptions options) {
  return [options = std::move(options)](sessions::RuntimeEvents events, std::shared_ptr<sessions::ChatStore> store) {
    codex::CliSessions::Options cli;
    cli.codex_home = options.codex_home;
    cli.search.codex_home = options.codex_home;
    cli.search.home = environment("HOME");
    cli.search.path = environment("PATH");
    cli.search.configured = options.configured;
    cli.search.app_runtime = options.app_runtime ? options.app_runtime : codex::find_runtime();
    // Tests shorten the wait for the daemon's answers, as they do for the short-lived runtime.
    if (const long ms = std::strtol(environment("PELORIN_RUNTIME_TIMEOUT_MS").c_str(), nullptr, 10); ms > 0) {
      cli.request_timeout = std::chrono::milliseconds(ms);
    }
    // The saved row as the store lists it; a chat the store cannot read is not resumed.
    cli.saved = [store](const std::string& thread_id) -> std::optional<codex::SavedCliThread> {
      try {
        const Json row = store->get(thread_id);
        return codex::SavedCliThread{text_of(row, "origin"), text_of(row, "cwd"), text_of(row, "model_provider")};
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    return std::make_unique<codex::CliRuntime>(std::move(cli), std::move(events));
  };
}

}  // namespace pelorin::app
