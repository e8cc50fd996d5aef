// IntegrationAdapter: what the integration manager (`DesktopSessions`) calls on each agent it
// routes to ("claude", "deepseek"). An adapter answers with plain JSON maps and reports failures
// with the typed failures below; it never records receipts (the manager does) and never decides
// what the phone may call (the manager's allowlist does).
//
// Thread safety: every member may be called from any thread at any time, also concurrently; an
// adapter guards its own state and never holds a lock of its own across a child process wait.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace pelorin::clients {

// The desktop agent is disconnected or cannot confirm an operation.
struct VantryUnavailable : Refusal {
  explicit VantryUnavailable(std::string message) : Refusal(std::move(message)) {}
};

// No task evidence: distinct from a known busy task or an ambiguous process.
struct TaskStateUnavailable : Refusal {
  explicit TaskStateUnavailable(std::string message) : Refusal(std::move(message)) {}
};

// A native operation was refused before it was dispatched or before a process was started; the
// manager records such an outcome as "blocked", never as "unknown".
struct ResumePreflightBlocked : VantryUnavailable {
  explicit ResumePreflightBlocked(std::string message) : VantryUnavailable(std::move(message)) {}
};

class IntegrationAdapter {
 public:
  virtual ~IntegrationAdapter() = default;

  // One operation on a chat (`sid` empty for list, projects, create, account, status) with its
  // body (an object, possibly empty). Reads answer their data; writes answer an outcome record
  // such as {"status": "accepted"} or {"status": "ready", "result": {"id": ...}}.
  virtual Json call(const std::string& action, const std::string& sid, const Json& body) = 0;
  // The adapter's status map ({"connected": ..., ...}); never waits on a child process.
  virtual Json status() = 0;
  // The adapter's own directory inside the gateway's integration directory.
  virtual std::filesystem::path directory() const = 0;
  // The agent's home (its data directory), when the adapter has one.
  virtual std::optional<std::string> home() const { return std::nullopt; }
  // A receipt database of the adapter's own (a reused connector's), when it has one.
  virtual std::optional<std::filesystem::path> receipts_path() const { return std::nullopt; }
  // The places a new chat can be started: rows {surface, host, hostLabel, name, scope, ...}.
  virtual Json project_environments() = 0;
  // What decides which models chat `sid` would really run with, for the model catalogs:
  // {parts: [...], live: the chat's runtime is running, refreshable: it can list its models}.
  // nullopt when this adapter keeps no model catalog for such a chat; a refusal when the chat's
  // configuration moved under it.
  virtual std::optional<Json> model_identity(const std::string& /*sid*/) { return std::nullopt; }
  // Stops everything the adapter started (owned processes, threads). Idempotent.
  virtual void close() {}
};

}  // namespace pelorin::clients
