// Short-lived threads of a service object (background refreshes, owner probes, notification
// probes). Each runs to its end; close() waits for every one and refuses new ones, so shutdown
// leaves none behind. Thread-safe.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pelorin::app {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { close(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `work` on a thread of its own (exceptions escaping it are logged and dropped); false
  // (and nothing runs) once closed.
  bool start(std::function<void()> work);
  // Refuses new work and waits for every running thread, including ones they started meanwhile.
  void close();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  void reap_locked();

  std::mutex mutex_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace pelorin::app
