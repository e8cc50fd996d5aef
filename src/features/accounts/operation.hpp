// The `operation` wrapper put around a service object's chat operations: inside the operation
// gate's entry for the operation's host, it asks the account manager whether chat changes may run
// now, then runs the operation. Without an account manager the operation runs ungated.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/accounts/operation_gate.hpp"

namespace pelorin::accounts {

// What the wrapper needs of the account manager. Called from any thread.
class OperationAccounts {
 public:
  virtual ~OperationAccounts() = default;
  virtual OperationGate& gate() = 0;
  // The hook the integration manager installs to refuse Codex operations while the Codex
  // integration is disabled; does nothing when none is installed. Throws its refusal.
  virtual void require_client_enabled() {}
  // Refuses chat changes while an account switch or a desktop-update handoff is under way.
  virtual void check_ready() = 0;
};

inline constexpr const char* kInvalidHost = "运行主机无效";

// The host id of an operation: the value of the argument that names it (or the object's own host,
// or the host of a project key, as the caller resolved it). Anything but a string is refused.
inline std::string operation_host(const Json& host) {
  if (!host.is_string()) throw InvalidInput(kInvalidHost);
  return host.get<std::string>();
}

// Runs `body` under the gate entry of `host` ("local", an SSH host alias, or "wsl:<id>").
template <class Body>
decltype(auto) operation(OperationAccounts* accounts, const std::string& host, Body&& body) {
  if (accounts == nullptr) return std::forward<Body>(body)();
  auto entry = accounts->gate().host(host);
  accounts->require_client_enabled();
  accounts->check_ready();
  return std::forward<Body>(body)();
}

template <class Body>
decltype(auto) operation(OperationAccounts* accounts, const Json& host, Body&& body) {
  if (accounts == nullptr) return std::forward<Body>(body)();
  return operation(accounts, operation_host(host), std::forward<Body>(body));
}

}  // namespace pelorin::accounts
