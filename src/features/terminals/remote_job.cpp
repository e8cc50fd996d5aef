/*
 * Runs one command through a runner process and copies its reported output into the job's buffer.
 * The read loop takes JSON lines from the link until a final result, a malformed line or the end
 * of the output, then shuts the link down and finishes the job. A second thread holds the timer
 * that kills the link at the run limit, while stop() first asks the runner to end.
 */
#include "features/terminals/remote_job.hpp"

#include <thread>

#include "features/terminals/output_text.hpp"

namespace pelorin::terminals {

std::shared_ptr<RemoteJob> RemoteJob::start(const RemoteTransport& transport, const std::string& root,
                                            const std::string& command, RemoteJobTiming timing) {
  std::shared_ptr<RemoteJob> job(new RemoteJob(root, command, timing));
  job->link_ = RunnerLink::start(transport.argv(runner_command("job", Json{{"root", root}, {"command", command}})));
  // link_ is set before either thread starts, so both use it without a lock; the shared pointer
  // each one captures keeps the job alive until its loop returns.
  std::thread([job] { job->read_loop(); }).detach();
  std::thread([job] { job->timer_loop(); }).detach();
  return job;
}

RemoteJob::~RemoteJob() = default;

void RemoteJob::read_loop() {
  std::string failure = kRemoteJobLost;
  std::optional<int> exit_code;
  while (auto line = link_->read_line()) {
    // A line that fails to parse leaves event null, so the field lookups give nullptr and the
    // check below ends the loop as garbled.
    Json event;
    try {
      event = Json::parse(*line);
    } catch (const Json::exception&) {
    }
    const auto field = [&](const char* name) -> const Json* {
      const auto it = event.is_object() ? event.find(name) : event.end();
      return event.is_object() && it != event.end() ? &*it : nullptr;
    };
    const Json* output = field("output");
    const Json* cursor = field("cursor");
    const Json* running = field("running");
    if (!output || !output->is_string() || !cursor || !cursor->is_number_integer() || cursor->get<long long>() < 0 ||
        !running || !running->is_boolean()) {
      failure = kRemoteJobGarbled;
      break;
    }
    const std::u32string text = from_utf8(output->get<std::string>());
    const Json* reset = field("reset");
    if (reset && reset->is_boolean() && reset->get<bool>()) {
      replace(text, cursor->get<std::int64_t>());
    } else if (!text.empty()) {
      append(text);
    }
    if (!running->get<bool>()) {
      const Json* code = field("exitCode");
      if (code && code->is_number_integer()) exit_code = code->get<int>();
      const Json* message = field("message");
      // A final result replaces the lost-link text even when it has no message: failure is then
      // empty.
      failure = message && message->is_string() ? message->get<std::string>() : std::string();
      break;
    }
  }
  link_->close_input();
  if (!link_->wait_exit(std::chrono::milliseconds(500))) {
    link_->kill();
    link_->wait_exit(std::chrono::seconds(2));
  }
  finish(exit_code, failure);
}

void RemoteJob::timer_loop() {
  run_timer(timing_.job.run_limit, [this] { link_->kill(); });
}

void RemoteJob::stop(const std::string& message) {
  if (!note_stop(message)) return;
  link_->send(Json{{"action", "stop"}});
  force_after(timing_.stop_grace);
}

}  // namespace pelorin::terminals
