/*
 * Carries goal calls over one child process that is kept between calls. Every goal method ends in
 * request(), which checks the method name, takes the lock, starts the child if there is none and
 * hands over to exchange_locked() for one question and answer. The start handshake uses the same
 * exchange. A failed write, a time-out or an ended child drops the session, so the next request
 * starts a new one; an error answer leaves it running.
 */
#include "clients/codex/goal_runtime.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "clients/codex/json_line_session.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace pelorin::codex {

namespace {

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower() is undefined for negative values, which bytes
  // of non-ASCII text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool goal_method_allowed(const std::string& method) {
  return method == "initialize" || method == "thread/goal/get" || method == "thread/goal/set" ||
         method == "thread/goal/clear";
}

// Tries the JSON-RPC code -32601, then a string code, then the message text in any case. A code
// that does not match falls through, so {"code": -32600, "message": "Method not found"} still
// gives true.
bool goal_method_missing(const Json& error) {
  if (!error.is_object()) return false;
  const auto code = error.find("code");
  if (code != error.end()) {
    if (code->is_number_integer() && code->get<std::int64_t>() == -32601) return true;
    if (code->is_string() && code->get<std::string>() == "method_not_found") return true;
  }
  return lower(text_of(error, "message")).find("method not found") != std::string::npos;
}

GoalRPC::GoalRPC(Options options) : options_(std::move(options)) {}

GoalRPC::~GoalRPC() { close(); }

bool GoalRPC::running() {
  MutexLock lock(mutex_);
  return session_ != nullptr;
}

void GoalRPC::close() {
  MutexLock lock(mutex_);
  close_locked();
}

void GoalRPC::close_locked() {
  if (!session_) return;
  // Moving the session out first leaves session_ null before the stop begins. With the default
  // grace the two waits can take about 4 s, all under the lock.
  auto session = std::move(session_);
  session->stop(options_.stop_grace, options_.stop_grace);
}

void GoalRPC::start_locked() {
  if (session_) return;
  // Thrown before the try, so that the caller sees this text and not kCannotConnect.
  if (!options_.executable) throw GoalUnavailable(goal_text::kNoRuntime);
  try {
    // Must be stored before the handshake, because exchange_locked() talks through session_.
    session_ = std::make_unique<JsonLineSession>(
        PipedChild::start({.argv = {options_.executable->string(), "app-server", "--listen", "stdio://"},
                           .cwd = options_.codex_home,
                           .env = {{"CODEX_HOME", options_.codex_home.string()}}}));
    exchange_locked("initialize",
                    {{"clientInfo", {{"name", "vantry_goal"}, {"version", "0.1"}}},
                     {"capabilities", {{"experimentalApi", true}}}},
                    options_.start_limit);
    // A notification with no answer to wait for, sent only after `initialize` has been answered.
    session_->send({{"method", "initialized"}});
  } catch (const std::exception& e) {
    log_warning(std::string("goal runtime could not start: ") + e.what());
    // Does nothing if the exchange has already closed the session; otherwise it removes a child
    // whose handshake was refused, so that no later call takes it for a started one.
    close_locked();
    throw GoalUnavailable(goal_text::kCannotConnect);
  }
}

Json GoalRPC::exchange_locked(const std::string& method, const Json& params, std::chrono::milliseconds limit) {
  std::int64_t id = 0;
  try {
    id = session_->send_request(method, params);
  } catch (const std::system_error& e) {
    log_warning(std::string("goal runtime write failed: ") + e.what());
    close_locked();
    throw GoalUnavailable(goal_text::kDisconnected);
  }
  const auto answer = session_->wait_answer(id, limit);
  using Kind = JsonLineSession::Answer::Kind;
  switch (answer.kind) {
    case Kind::timed_out:
      log_warning("goal runtime request timed out method=" + method);
      // Dropping the session means a late answer cannot meet a later request. The goal may still
      // have been changed.
      close_locked();
      throw GoalError(goal_text::kTimedOut);
    case Kind::ended:
      close_locked();
      throw GoalUnavailable(goal_text::kDisconnected);
    case Kind::error:
      log_warning("goal runtime refused method=" + method + " error=" + compact_json(answer.body));
      if (goal_method_missing(answer.body)) throw GoalUnsupported(goal_text::kUnsupported);
      throw GoalError(goal_text::kFailed);
    case Kind::result:
      break;
  }
  return answer.body;
}

Json GoalRPC::request(const std::string& method, const Json& params) {
  // `initialize` is on the allowed list but refused here, since only start_locked() may send it.
  if (!goal_method_allowed(method) || method == "initialize") throw GoalError(goal_text::kMethodRefused);
  // Held until the answer arrives. By default a first call can wait 15 s for the handshake and 15
  // s more for its answer, while close() and running() block.
  MutexLock lock(mutex_);
  start_locked();
  return exchange_locked(method, params, options_.request_limit);
}

Json GoalRPC::get_goal(const std::string& thread_id) { return request("thread/goal/get", {{"threadId", thread_id}}); }

Json GoalRPC::set_goal(const std::string& thread_id, const std::string& objective) {
  return request("thread/goal/set", {{"threadId", thread_id}, {"objective", objective}, {"status", "active"}});
}

Json GoalRPC::set_goal_status(const std::string& thread_id, const std::string& status) {
  return request("thread/goal/set", {{"threadId", thread_id}, {"status", status}});
}

Json GoalRPC::edit_goal(const std::string& thread_id, const std::string& objective, const Json& token_budget) {
  // An edit also sets the status to paused, so a goal that was active needs set_goal_status()
  // afterwards to run again. A null budget is left out of the request.
  Json params = {{"threadId", thread_id}, {"objective", objective}, {"status", "paused"}};
  if (!token_budget.is_null()) params["tokenBudget"] = token_budget;
  return request("thread/goal/set", params);
}

Json GoalRPC::clear_goal(const std::string& thread_id) {
  return request("thread/goal/clear", {{"threadId", thread_id}});
}

}  // namespace pelorin::codex
