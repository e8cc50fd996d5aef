// Typed failures. Every operation reports a failure by throwing one of these, carrying the
// complete user-facing sentence exactly as the phone or desktop must show it. Only the HTTP
// layer and the stdio interface turn them into answers; causes go to the log, never the phone.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace pelorin {

enum class FailureKind {
  invalid_input,        // 400
  refusal,              // 403
  login_refused,        // 403 with loginStatus
  not_found,            // 404 "找不到这个会话"
  terminal_missing,     // 404 code terminal_missing
  submission_refused,   // 400 code send_not_submitted
  archive_refused,      // 409 code archive_rejected + reason
  desktop_unavailable,  // 409 code desktop_unavailable
};

class Failure : public std::runtime_error {
 public:
  Failure(FailureKind kind, std::string message)
      : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}
  FailureKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  FailureKind kind_;
  std::string message_;
};

struct InvalidInput : Failure {
  explicit InvalidInput(std::string message) : Failure(FailureKind::invalid_input, std::move(message)) {}
};

struct Refusal : Failure {
  explicit Refusal(std::string message) : Failure(FailureKind::refusal, std::move(message)) {}
};

// A login refusal also answers the client's current login status (a JSON object, as text).
struct LoginRefused : Failure {
  LoginRefused(std::string message, std::string login_status_json)
      : Failure(FailureKind::login_refused, std::move(message)),
        login_status_json(std::move(login_status_json)) {}
  std::string login_status_json;
};

inline constexpr const char* kNotFoundMessage = "找不到这个会话";

struct NotFound : Failure {
  explicit NotFound(std::string message = kNotFoundMessage)
      : Failure(FailureKind::not_found, std::move(message)) {}
};

struct TerminalMissing : Failure {
  explicit TerminalMissing(std::string message) : Failure(FailureKind::terminal_missing, std::move(message)) {}
};

struct SubmissionRefused : Failure {
  explicit SubmissionRefused(std::string message)
      : Failure(FailureKind::submission_refused, std::move(message)) {}
};

struct ArchiveRefused : Failure {
  ArchiveRefused(std::string message, std::string reason)
      : Failure(FailureKind::archive_refused, std::move(message)), reason(std::move(reason)) {}
  std::string reason;
};

// The desktop side (IPC, goals, catalog, remote host, chat creation, chat store, accounts) cannot
// serve the request right now. `source` names which, for the log.
struct DesktopUnavailable : Failure {
  DesktopUnavailable(std::string message, std::string source = "desktop")
      : Failure(FailureKind::desktop_unavailable, std::move(message)), source(std::move(source)) {}
  std::string source;
};

// Invalid input that belongs to one field of a settings form (and, for access entries, one
// connection).
struct FieldError : InvalidInput {
  FieldError(std::string field, std::string message, std::string connection_id = {})
      : InvalidInput(std::move(message)), field(std::move(field)), connection_id(std::move(connection_id)) {}
  std::string field;
  std::string connection_id;
};

// Runs a validation; an invalid-input failure from it becomes a FieldError for `field`.
template <class F>
decltype(auto) at_field(const std::string& field, F&& validate, const std::string& connection_id = {}) {
  try {
    return std::forward<F>(validate)();
  } catch (const FieldError&) {
    throw;
  } catch (const InvalidInput& e) {
    throw FieldError(field, e.message(), connection_id);
  }
}

}  // namespace pelorin
