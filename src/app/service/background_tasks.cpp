/*
 * Runs each piece of work on its own thread and joins it later, either when the next start() finds
 * it finished or when close() drains the list.
 */
#include "app/service/background_tasks.hpp"

#include <exception>

#include "core/log.hpp"

namespace pelorin::app {

void BackgroundTasks::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      // The worker set done under mutex_, which is held here, so just its exit remains to wait
      // for.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool BackgroundTasks::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  reap_locked();
  auto done = std::make_shared<bool>(false);
  Task task;
  task.done = done;
  task.thread = std::thread([this, work = std::move(work), done] {
    try {
      work();
    } catch (...) {
      log_exception("Background task failed", std::current_exception());
    }
    std::lock_guard finished(mutex_);
    *done = true;
  });
  tasks_.push_back(std::move(task));
  return true;
}

void BackgroundTasks::close() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (tasks_.empty()) return;
      running.swap(tasks_);
    }
    // Joined without mutex_, because a finishing worker must take it.
    for (auto& task : running) task.thread.join();
  }
}

}  // namespace pelorin::app
