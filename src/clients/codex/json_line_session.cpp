/*
 * Runs a request and answer exchange with a child process that prints one JSON value per line. The
 * reader thread splits the output into lines and queues the objects under the mutex, and
 * wait_answer takes them off the front until the wanted id turns up. The end of the output sets a
 * flag under the same mutex, which wakes a waiting caller.
 */
#include "clients/codex/json_line_session.hpp"

#include <algorithm>

#include "core/json_fields.hpp"
#include "core/process.hpp"

namespace pelorin::codex {

// The thread starts in the body because reader_ is declared before the mutex, queue and flag it
// uses; in the initialiser list it could run before they exist.
JsonLineSession::JsonLineSession(std::unique_ptr<PipedChild> child) : child_(std::move(child)) {
  reader_ = std::thread([this] { read_loop(); });
}

JsonLineSession::~JsonLineSession() { stop({}, {}); }

void JsonLineSession::send(const Json& message) { child_->sendall(compact_json(message) + "\n"); }

std::int64_t JsonLineSession::send_request(const std::string& method, const Json& params) {
  const std::int64_t id = next_id_++;
  send({{"id", id}, {"method", method}, {"params", params}});
  return id;
}

JsonLineSession::Answer JsonLineSession::wait_answer(std::int64_t id, std::chrono::milliseconds timeout) {
  // One deadline for the whole call, so skipped messages do not prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool skipped = false;
  MutexLock lock(mutex_);
  for (;;) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (!lock.wait_for(arrived_, left, [&]() REQUIRES(mutex_) { return !messages_.empty() || ended_; })) {
      return {Answer::Kind::timed_out, nullptr, skipped};
    }
    // The queue is looked at before the end is reported, so answers that came before the child
    // left are still delivered.
    if (messages_.empty()) return {Answer::Kind::ended, nullptr, skipped};
    Json message = std::move(messages_.front());
    messages_.pop_front();
    const Json* answer_id = field(message, "id");
    // Skipped messages are dropped for good: waiting for id 2 first loses a queued answer to id 1.
    // A message with a method is the child's own request, even if its id happens to match.
    if (answer_id == nullptr || *answer_id != Json(id) || message.contains("method")) {
      skipped = true;
      continue;
    }
    if (const Json* error = field(message, "error")) return {Answer::Kind::error, *error, skipped};
    const Json* result = field(message, "result");
    return {Answer::Kind::result, result != nullptr ? *result : Json::object(), skipped};
  }
}

void JsonLineSession::read_loop() {
  std::string buffer;
  char chunk[65536];
  try {
    for (;;) {
      const std::size_t n = child_->recv(chunk, sizeof chunk);
      if (n == 0) break;
      buffer.append(chunk, n);
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        // Parsing without exceptions lets a line that is not JSON be skipped without ending the
        // loop.
        Json message = Json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                   buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (message.is_discarded() || !message.is_object()) continue;
        MutexLock lock(mutex_);
        messages_.push_back(std::move(message));
        arrived_.notify_all();
      }
      // Keeps the unfinished last line for the next chunk to complete.
      buffer.erase(0, start);
    }
  } catch (const std::exception&) {
    // Shut down or a read error: the session has ended either way.
  }
  MutexLock lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

// The order matters: the reader may be blocked in recv, so the child is shut down before the join,
// and it is released only after the join because the reader still uses it.
bool JsonLineSession::stop(std::chrono::milliseconds exit_wait, std::chrono::milliseconds terminate_grace) {
  if (!child_) return true;
  child_->close_input();
  const bool left = child_->wait_exit(exit_wait);
  if (!left) child_->stop(terminate_grace);
  child_->shutdown();
  if (reader_.joinable()) reader_.join();
  child_.reset();
  return left;
}

}  // namespace pelorin::codex
