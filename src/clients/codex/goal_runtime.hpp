// GoalRPC: the long-lived goal runtime of the local Codex home — `codex app-server --listen
// stdio://` started on first use and kept, which may only read, set or clear a thread's goal. It
// never loads, resumes or runs a thread. Wire method names and request shapes of goal calls live
// here (and in the CLI runtime); the chat service speaks of goals in its own terms.
//
// Thread-safe: one lock serialises starting, every request and closing, so at most one request is
// in flight; the runtime's reader thread only queues its lines (JsonLineSession).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin::codex {

class JsonLineSession;

// A goal operation did not complete; its outcome may be uncertain (time-out) or a plain failure.
struct GoalError : DesktopUnavailable {
  explicit GoalError(std::string message) : DesktopUnavailable(std::move(message), "goal") {}
};
// The goal service could not be reached, or went away: nothing is known of the request.
struct GoalUnavailable : GoalError {
  explicit GoalUnavailable(std::string message) : GoalError(std::move(message)) {}
};
// This Codex cannot do native goals at all.
struct GoalUnsupported : GoalError {
  explicit GoalUnsupported(std::string message) : GoalError(std::move(message)) {}
};

namespace goal_text {
inline constexpr const char* kNoRuntime = "找不到桌面 App 的 Codex 运行时";
inline constexpr const char* kCannotConnect = "无法连接 Codex 原生目标服务，请检查电脑端 Codex";
inline constexpr const char* kMethodRefused = "目标接口只允许读取、设置或取消目标";
inline constexpr const char* kTimedOut = "Codex 原生目标操作超时";
inline constexpr const char* kDisconnected = "Codex 原生目标服务已断开";
inline constexpr const char* kUnsupported = "桌面 Codex 版本不支持原生目标模式";
inline constexpr const char* kFailed = "Codex 原生目标操作未完成，请检查电脑端 Codex";
}  // namespace goal_text

// The goal calls a chat's goal goes through: the goal runtime, or the CLI runtime for chats it
// owns. Results are the runtime's answers as given (the goal, or an envelope holding it).
class GoalCalls {
 public:
  virtual ~GoalCalls() = default;
  virtual Json get_goal(const std::string& thread_id) = 0;
  // Creates the goal, active.
  virtual Json set_goal(const std::string& thread_id, const std::string& objective) = 0;
  // "active" or "paused".
  virtual Json set_goal_status(const std::string& thread_id, const std::string& status) = 0;
  // Replaces the objective of a paused goal, keeping its token budget when given.
  virtual Json edit_goal(const std::string& thread_id, const std::string& objective, const Json& token_budget) = 0;
  virtual Json clear_goal(const std::string& thread_id) = 0;
};

// Only these methods may reach the goal runtime.
bool goal_method_allowed(const std::string& method);

class GoalRPC final : public GoalCalls {
 public:
  struct Options {
    std::optional<std::filesystem::path> executable{};  // none: GoalUnavailable kNoRuntime
    std::filesystem::path codex_home{};
    std::chrono::milliseconds request_limit{15000};
    std::chrono::milliseconds start_limit{15000};
    std::chrono::milliseconds stop_grace{2000};  // after closing input; then TERM, this long, KILL
  };

  explicit GoalRPC(Options options);
  ~GoalRPC() override;
  GoalRPC(const GoalRPC&) = delete;
  GoalRPC& operator=(const GoalRPC&) = delete;

  Json get_goal(const std::string& thread_id) override;
  Json set_goal(const std::string& thread_id, const std::string& objective) override;
  Json set_goal_status(const std::string& thread_id, const std::string& status) override;
  Json edit_goal(const std::string& thread_id, const std::string& objective, const Json& token_budget) override;
  Json clear_goal(const std::string& thread_id) override;

  // Sends one request (starting the runtime when needed) and returns its `result`. GoalError for
  // a refused method (kMethodRefused) and for any failure as described in goal_text.
  Json request(const std::string& method, const Json& params);
  // Stops the runtime (it is started again on the next request). Idempotent.
  void close();
  bool running();

 private:
  void start_locked() REQUIRES(mutex_);
  void close_locked() REQUIRES(mutex_);
  Json exchange_locked(const std::string& method, const Json& params, std::chrono::milliseconds limit)
      REQUIRES(mutex_);

  const Options options_;
  Mutex mutex_;
  std::unique_ptr<JsonLineSession> session_ GUARDED_BY(mutex_);
};

// Classifies an error answer of a goal call: true when it means "this method does not exist".
bool goal_method_missing(const Json& error);

}  // namespace pelorin::codex
