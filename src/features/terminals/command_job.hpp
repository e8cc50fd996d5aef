// A command job: one shell command run in a chat's directory with its output captured, stopped
// on request or after its time limit. The local job runs `/bin/sh -c COMMAND` in a session of its
// own, so stopping it reaches every process it started: SIGTERM to the group, SIGKILL one second
// later when it has not ended.
// Thread-safe: every member may be called from any thread. Each job has its own lock over its
// buffer; a reader thread and a timer thread run per job and keep it alive until it has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "core/json.hpp"
#include "features/terminals/output_text.hpp"

namespace pelorin::terminals {

inline constexpr std::size_t kJobKeptCharacters = 262144;
inline constexpr const char* kJobStopped = "已停止";
inline constexpr const char* kJobTimeLimit = "命令已达到 30 分钟运行上限";

struct JobTiming {
  std::chrono::milliseconds run_limit = std::chrono::minutes(30);
  std::chrono::milliseconds kill_grace = std::chrono::seconds(1);
};

class CommandJob {
 public:
  virtual ~CommandJob() = default;

  // The read result from `after`: output, cursor, truncated, reset, running, exitCode, message.
  Json read(std::int64_t after) const;
  // Ends the job with `message` (nothing when it has ended already).
  virtual void stop(const std::string& message = kJobStopped) = 0;
  bool done() const;
  // Waits up to `limit` for the end; true when ended.
  bool wait(std::chrono::milliseconds limit) const;

  const std::string& command() const { return command_; }
  const std::string& root() const { return root_; }

 protected:
  CommandJob(std::string root, std::string command) : root_(std::move(root)), command_(std::move(command)) {}
  void append(std::u32string_view text);
  void replace(std::u32string_view text, std::int64_t end);
  // Records the exit code and the message (when none is set yet) and sets done.
  void finish(std::optional<int> exit_code, const std::string& message = {});
  // Sets the message unless one is set; false when the job has ended.
  bool note_stop(const std::string& message);
  bool done_locked() const { return done_; }  // with mutex_ held
  // The timer thread's loop until the job ends: stop(kJobTimeLimit) once `run_limit` has passed,
  // and `force_kill` (called with mutex_ held) when a stop's grace has run out.
  void run_timer(std::chrono::milliseconds run_limit, const std::function<void()>& force_kill);
  // After a stop: `force_kill` follows in `grace` unless the job ends first.
  void force_after(std::chrono::milliseconds grace);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;

 private:
  const std::string root_;
  const std::string command_;
  // Under mutex_: when a stop asked for the forced end if the job lives on.
  std::optional<std::chrono::steady_clock::time_point> force_at_;
  OutputText text_{kJobKeptCharacters};
  std::optional<int> exit_code_;
  std::string message_;
  bool done_ = false;
};

class LocalJob final : public CommandJob, public std::enable_shared_from_this<LocalJob> {
 public:
  // Starts the command. Throws std::system_error when the shell cannot be started.
  static std::shared_ptr<LocalJob> start(const std::string& root, const std::string& command, JobTiming timing = {});
  void stop(const std::string& message = kJobStopped) override;
  pid_t pid() const { return pid_; }

 private:
  LocalJob(std::string root, std::string command, JobTiming timing)
      : CommandJob(std::move(root), std::move(command)), timing_(timing) {}
  void read_loop(int fd);
  void timer_loop();

  const JobTiming timing_;
  pid_t pid_ = -1;
};

}  // namespace pelorin::terminals
