// What the chat service needs of the saved-CLI runtime: a CLI app-server that can resume a saved
// CLI thread and then delivers its states and answers the same follower requests as the desktop.
// The runtime itself arrives with its own work; until then a service has none and CLI-origin
// chats without a desktop owner stay read-only. Implementations are called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/json_fwd.hpp"

namespace pelorin::app {

// How a runtime reports to its service: every new state of an attached thread, and the loss of
// one thread (its id) or of the whole connection (nullopt). Called on the runtime's reader thread;
// they never wait for the runtime.
struct CliRuntimeCallbacks {
  std::function<void(const std::string& thread_id, const Json& state)> state;
  std::function<void(const std::optional<std::string>& thread_id)> disconnected;
};

class CliRuntime {
 public:
  virtual ~CliRuntime() = default;
  // A CLI app-server can be reached or started.
  virtual bool available() = 0;
  // Resumes the saved CLI thread and returns its state record; throws the runtime's failure.
  virtual Json attach(const std::string& thread_id, bool explicit_resume) = 0;
  // A follower request answered by the CLI app-server; returns its result.
  virtual Json call(const std::string& thread_id, const std::string& method, const Json& params,
                    std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};

}  // namespace pelorin::app
