// One Claude Code process the gateway started and owns, spoken to in stream-JSON lines over its
// standard input and output. A reader thread ("claude-cli-reader") takes in control responses,
// permission requests and their withdrawals, the init and status reports, and the live events;
// callers write control requests, user messages and permission answers.
// Thread-safe: every member may be called from any thread; writes are serialised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/manager/integration_adapter.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin {
class PipedChild;
}

namespace pelorin::claude {

// The CLI answered a control request with an error; `reason` is its own text (for the log and
// for recognising an unsupported request).
struct ControlRefused : clients::VantryUnavailable {
  explicit ControlRefused(std::string reason_text)
      : VantryUnavailable("Claude Code 控制请求未确认，请检查原会话"), reason(std::move(reason_text)) {}
  std::string reason;
};

struct CliLaunch {
  std::vector<std::string> argv{};
  std::map<std::string, std::optional<std::string>> env{};
  std::filesystem::path cwd{};
  std::string session{};
  std::string origin{};
};

class CliProcess {
 public:
  struct Approval {
    std::string id;
    std::string tool;
    Json input;
  };

  // Starts the child and waits (up to `init_limit`) for its initialize answer. Throws
  // VantryUnavailable (or the error the reader set) and leaves nothing running on failure.
  static std::shared_ptr<CliProcess> start(const CliLaunch& launch,
                                           std::chrono::milliseconds init_limit = std::chrono::seconds(30));
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // One control request (`request` holds its subtype and fields); the response's body.
  Json control(const Json& request, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Marks the turn active and writes a user message.
  void send_user(const Json& content, const std::string& uuid);
  // Removes the approval (false when it is not pending), then writes the answer.
  bool answer_approval(const std::string& id, const Json& response);
  // Ends input and waits for the child to leave: true when it exited with one of `codes`.
  // Ends it by force when `limit` passes.
  std::optional<int> finish(std::chrono::milliseconds limit);
  void close();

  const std::string& origin() const { return launch_.origin; }
  const std::string& session() const { return launch_.session; }
  bool alive() const;
  bool active() const;
  std::string error() const;
  std::optional<Approval> approval(const std::string& id) const;
  std::vector<Approval> approvals() const;
  Json live_events() const;
  std::string model() const;
  std::string permission_mode() const;
  // The CLI confirmed a change of mode.
  void confirmed_permission_mode(const std::string& mode);
  // The model the process read back after a change (shown until its next message names one).
  void confirmed_model(const std::string& model);
  Json catalog() const;
  void set_catalog_models(const Json& models);
  bool models_unlisted() const;
  void mark_models_unlisted();
  // Waits up to `limit` for the turn to end and approvals to clear.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  explicit CliProcess(CliLaunch launch, std::unique_ptr<PipedChild> child);
  void read_loop();
  void handle(const Json& message);
  void write_line(const Json& message);
  void fail(const std::string& message);

  const CliLaunch launch_;
  std::unique_ptr<PipedChild> child_;
  std::thread reader_;
  Mutex write_mutex_;

  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, Json> responses_ GUARDED_BY(mutex_);
  std::vector<Approval> approvals_ GUARDED_BY(mutex_);
  Json live_events_ GUARDED_BY(mutex_) = Json::array();
  bool active_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool models_unlisted_ GUARDED_BY(mutex_) = false;
  std::string model_ GUARDED_BY(mutex_);
  std::string permission_mode_ GUARDED_BY(mutex_);
  Json catalog_ GUARDED_BY(mutex_) = Json::object();
  std::string error_ GUARDED_BY(mutex_);
};

}  // namespace pelorin::claude
