// Failures of the app-server clients. Their texts are English diagnostics for the log; the
// runtime that uses a client turns them into the phone's sentences. What matters to callers is
// the kind: whether the request may have reached the runtime.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace pelorin::codex {

struct AppServerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The server answered the request with an error.
struct AppServerError : AppServerFailure {
  AppServerError(const std::string& message, Json error) : AppServerFailure(message), error(std::move(error)) {}
  Json error;
};

// Nothing was sent, or a read-only request failed: safe to try again later.
struct AppServerUnavailable : AppServerFailure {
  using AppServerFailure::AppServerFailure;
};

// The request may have reached the runtime: it must never be sent again.
struct AppServerUnknownResult : AppServerFailure {
  using AppServerFailure::AppServerFailure;
};

// The server lacks the method (error -32601) or spoke an unexpected protocol.
struct AppServerUnsupported : AppServerFailure {
  using AppServerFailure::AppServerFailure;
};

// The runtime answered `thread/archive` or `thread/unarchive` with an explicit error. `reason`
// is `active_writer` (another client holds the chat), `unsupported` (-32601) or
// `native_rejected`; the text is the phone's sentence for it.
struct ArchiveRejected : ArchiveRefused {
  explicit ArchiveRejected(Json error);
  Json error;
};

// Whether `method` is answered with ArchiveRejected on an error.
bool is_archive_method(const std::string& method);

}  // namespace pelorin::codex
