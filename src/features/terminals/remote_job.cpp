#include "features/terminals/remote_job.hpp"

#include <thread>

#include "features/terminals/output_text.hpp"

namespace pelorin::terminals {

std::shared_ptr<RemoteJob> RemoteJob::start(const RemoteTransport& transport, const std::string& root,
                                            const std::string& command, RemoteJobTiming timing) {
  std::shared_ptr<RemoteJob> job(new RemoteJob(root, command, timing));
  job->link_ = RunnerLink::start(transport.argv(runner_command("job", Json{{"root", root}, {"command", command}})));
  std::thread([job] { job->read_loop(); }).detach();
  std::thread([job] { job->timer_loop(); }).detach();
  return job;
}

RemoteJob::~RemoteJob() = default;

void RemoteJob::read_loop() {
  std::string failure = kRemoteJobLost;
  std::optional<int> exit_code;
  while (auto line = link_->read_line()) {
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
  const auto limit_at = std::chrono::steady_clock::now() + timing_.job.run_limit;
  std::unique_lock lock(mutex_);
  bool limit_hit = false;
  for (;;) {
    auto at = limit_hit ? std::chrono::steady_clock::time_point::max() : limit_at;
    if (force_at_ && *force_at_ < at) at = *force_at_;
    if (at == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock, [&] { return done_locked() || force_at_.has_value(); });
      if (done_locked()) return;
      continue;
    }
    if (changed_.wait_until(lock, at, [&] { return done_locked() || (force_at_ && *force_at_ < at); })) {
      if (done_locked()) return;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (force_at_ && now >= *force_at_) {
      force_at_.reset();
      link_->kill();
      continue;
    }
    if (!limit_hit && now >= limit_at) {
      limit_hit = true;
      lock.unlock();
      stop(kJobTimeLimit);
      lock.lock();
    }
  }
}

void RemoteJob::stop(const std::string& message) {
  if (!note_stop(message)) return;
  link_->send(Json{{"action", "stop"}});
  std::lock_guard lock(mutex_);
  if (!force_at_) force_at_ = std::chrono::steady_clock::now() + timing_.stop_grace;
  changed_.notify_all();
}

}  // namespace pelorin::terminals
