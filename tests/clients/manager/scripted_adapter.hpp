// A scripted integration adapter for the manager's tests: each action answers through a handler
// the test sets (default: an empty object), and every call is recorded.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clients/manager/integration_adapter.hpp"

namespace pelorin::clients::testing {

// Tests set handlers and read records while the manager may call from a background thread, so
// handlers_, calls_ and environments_ share one mutex. status_ is a plain public member outside
// that lock.
class ScriptedAdapter : public IntegrationAdapter {
 public:
  using Handler = std::function<Json(const std::string& sid, const Json& body)>;
  struct Call {
    std::string action, sid;
    Json body;
  };

  explicit ScriptedAdapter(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::filesystem::create_directories(directory_);
  }

  // A later handler for the same action replaces the earlier one, which lets a test change an
  // answer midway.
  void on(const std::string& action, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[action] = std::move(handler);
  }
  // Returns copies in call order, so the result stays valid while more calls arrive. An empty
  // action selects all calls.
  std::vector<Call> calls(const std::string& action = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (action.empty() || c.action == action) out.push_back(c);
    }
    return out;
  }

  Json call(const std::string& action, const std::string& sid, const Json& body) override {
    // The handler is copied under the lock and run after it is released. A handler may then use
    // on() or calls() itself, which would deadlock with the mutex still held. Recording comes
    // first, so a call whose handler throws is counted too.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({action, sid, body});
      const auto it = handlers_.find(action);
      if (it != handlers_.end()) handler = it->second;
    }
    return handler ? handler(sid, body) : Json::object();
  }
  Json status() override { return status_; }
  std::filesystem::path directory() const override { return directory_; }
  Json project_environments() override {
    std::lock_guard lock(mutex_);
    return environments_;
  }
  void set_environments(Json rows) {
    std::lock_guard lock(mutex_);
    environments_ = std::move(rows);
  }

  Json status_ = {{"connected", true}};

 private:
  const std::filesystem::path directory_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
  Json environments_ = Json::array();
};

}  // namespace pelorin::clients::testing
