// The ordered start-up and shutdown of the gateway's parts. Steps start in the order they were
// added; shutdown stops the started ones in reverse order, so a part started later is stopped
// earlier, and it always runs to the end: a stop that fails is logged and the next one still runs.
// A step whose start fails cleans up after itself; it is not stopped, the steps before it are.
// Threading: used by one thread (the program's main thread); steps run on that thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pelorin::api {

class StartupSteps {
 public:
  StartupSteps() = default;
  StartupSteps(const StartupSteps&) = delete;
  StartupSteps& operator=(const StartupSteps&) = delete;
  ~StartupSteps();  // stop()

  // Appends a step; `stop` may be empty. Steps are added before start().
  void add(std::string name, std::function<void()> start, std::function<void()> stop = {});

  // Starts the steps in order. When one throws, its failure is logged under the step's name, the
  // steps started before it are stopped, and the failure is rethrown as it was.
  void start();

  // Stops the started steps in reverse order, each once. Never throws; returns false when a stop
  // failed (each failure is logged). Calling it again does nothing.
  bool stop() noexcept;

 private:
  struct Step {
    std::string name;
    std::function<void()> start;
    std::function<void()> stop;
  };
  std::vector<Step> steps_;
  std::size_t started_ = 0;
};

}  // namespace pelorin::api
