/*
 * Runs start callbacks forwards and stop callbacks backwards over one list, with started_ counting
 * the steps that are up and so marking where either direction continues.
 */
#include "api/startup_steps.hpp"

#include <exception>

#include "core/log.hpp"

namespace pelorin::api {

StartupSteps::~StartupSteps() { stop(); }

void StartupSteps::add(std::string name, std::function<void()> start, std::function<void()> stop) {
  steps_.push_back(Step{std::move(name), std::move(start), std::move(stop)});
}

void StartupSteps::start() {
  for (; started_ < steps_.size(); ++started_) {
    Step& step = steps_[started_];
    try {
      if (step.start) step.start();
    } catch (...) {
      log_exception(step.name + " could not start", std::current_exception());
      // started_ has not yet counted the failing step, so this stops only those before it.
      stop();
      throw;
    }
  }
}

bool StartupSteps::stop() noexcept {
  bool clean = true;
  while (started_ > 0) {
    // Lowered before the call, so a stop that throws is not tried twice.
    Step& step = steps_[--started_];
    if (!step.stop) continue;
    try {
      step.stop();
    } catch (...) {
      clean = false;
      log_exception("Shutdown step failed: " + step.name, std::current_exception());
    }
  }
  return clean;
}

}  // namespace pelorin::api
