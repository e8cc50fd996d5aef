// A command job on a remote host: the runner program runs the command there and reports read
// results as JSON lines, which replace or extend this job's buffer. Losing the link before the
// final result ends the job with a message that sends the user to check the host, because the
// command may have run: it is never started again.
// Thread-safe like CommandJob; a reader thread and a timer thread run per job and keep it alive.
#pragma once

#include <memory>

#include "features/terminals/command_job.hpp"
#include "features/terminals/remote_link.hpp"

namespace pelorin::terminals {

inline constexpr const char* kRemoteJobLost = "SSH 连接已断开，请检查服务器上的执行结果；不要直接重复执行。";
inline constexpr const char* kRemoteJobGarbled = "SSH 输出异常，请检查服务器上的执行结果。";

struct RemoteJobTiming {
  JobTiming job{};
  std::chrono::milliseconds stop_grace = std::chrono::seconds(4);  // after "stop", then the link is killed
};

class RemoteJob final : public CommandJob, public std::enable_shared_from_this<RemoteJob> {
 public:
  // Starts the runner through `transport`. Throws std::system_error when it cannot be started.
  static std::shared_ptr<RemoteJob> start(const RemoteTransport& transport, const std::string& root,
                                          const std::string& command, RemoteJobTiming timing = {});
  ~RemoteJob() override;
  void stop(const std::string& message = kJobStopped) override;

 private:
  RemoteJob(std::string root, std::string command, RemoteJobTiming timing)
      : CommandJob(std::move(root), std::move(command)), timing_(timing) {}
  void read_loop();
  void timer_loop();

  const RemoteJobTiming timing_;
  std::unique_ptr<RunnerLink> link_;
};

}  // namespace pelorin::terminals
