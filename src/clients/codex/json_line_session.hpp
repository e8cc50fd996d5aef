// A runtime child spoken to in JSON lines over its stdio: a reader thread queues every object
// line it prints, a request waits for the answer with its id (skipping notifications and other
// answers), and stopping ends input, waits, then terminates it. The owner turns outcomes into
// its own errors and texts.
// Thread-safe for one requesting thread beside the reader thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin {
class PipedChild;
}

namespace pelorin::codex {

class JsonLineSession {
 public:
  // What waiting for an answer found. `skipped`: other messages came first.
  struct Answer {
    enum class Kind { result, error, timed_out, ended } kind;
    Json body;  // the `result` (an empty object when none) or the `error`
    bool skipped = false;
  };

  // Takes the started child and starts reading it.
  explicit JsonLineSession(std::unique_ptr<PipedChild> child);
  ~JsonLineSession();
  JsonLineSession(const JsonLineSession&) = delete;
  JsonLineSession& operator=(const JsonLineSession&) = delete;

  // One line. Throws std::system_error when the child's input is gone.
  void send(const Json& message);
  // Sends a request with the next id; the id.
  std::int64_t send_request(const std::string& method, const Json& params);
  // Waits up to `timeout` for the answer with `id`.
  Answer wait_answer(std::int64_t id, std::chrono::milliseconds timeout);
  // Ends input and waits `exit_wait` for the child to leave, else terminates it (killing it after
  // `terminate_grace`); true when it left by itself. Later calls return true at once.
  bool stop(std::chrono::milliseconds exit_wait, std::chrono::milliseconds terminate_grace);

 private:
  void read_loop();

  std::unique_ptr<PipedChild> child_;
  std::thread reader_;
  std::int64_t next_id_ = 1;

  Mutex mutex_;
  std::condition_variable_any arrived_;
  std::deque<Json> messages_ GUARDED_BY(mutex_);
  bool ended_ GUARDED_BY(mutex_) = false;
};

}  // namespace pelorin::codex
