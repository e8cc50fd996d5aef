// A chat service against the fake desktop: the fake's Codex home gets saved chats from the Codex
// home builder, the service follows chats over the fake's bus, desktop links go to a recorder,
// and time stamps come from a manual clock. Waits are on the chats' own conditions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../features/sessions/codex_home_fixture.hpp"
#include "../../fakes/fake_desktop_harness.hpp"
#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace pelorin::app::testing {

using sessions::testing::tid;

inline Json user_item(const std::string& id, const std::string& text) {
  return {{"type", "userMessage"}, {"id", id}, {"content", {{{"type", "text"}, {"text", text}}}}};
}

inline Json live_turn(const std::string& id, const std::string& status = "completed") {
  return {{"turnId", id},
          {"status", status},
          {"items", {user_item("u-" + id, "question " + id), {{"type", "agentMessage"}, {"id", "a-" + id}, {"text", "answer " + id}}}}};
}

// A desktop state record as the owner streams it.
inline Json live_state(const std::string& id, Json turns = Json::array(), const std::string& status = "idle") {
  return {{"id", id},          {"title", "Live chat"},       {"cwd", "/work"},
          {"modelProvider", "openai"}, {"threadRuntimeStatus", {{"type", status}}}, {"turns", std::move(turns)},
          {"requests", Json::array()}};
}

// A saved desktop chat row with its rollout of `records`.
inline Json saved_chat(const std::string& id, std::int64_t updated_ms, const std::string& rollout) {
  return {{"id", id},
          {"name", "Saved " + id.substr(id.size() - 2)},
          {"cwd", "/work"},
          {"updated_at", updated_ms / 1000},
          {"updated_at_ms", updated_ms},
          {"model_provider", "openai"},
          {"originator", "Codex Desktop"},
          {"source", "vscode"},
          {"archived", 0},
          {"rollout", rollout}};
}

class ServiceRig {
 public:
  // `conversations`: thread id -> {state, owner, revision} as the fake desktop's script takes them.
  explicit ServiceRig(const Json& conversations = Json::object(), const Json& home = Json::object(),
                      const std::function<void(VantryOptions&)>& tweak = {})
      : desktop_(Json{{"conversations", conversations}}) {
    if (!home.empty()) build_home(home);
    VantryOptions options;
    options.codex_home = desktop_.codex_home();
    options.data_dir = desktop_.codex_home() / "gateway-data";
    options.clock = &clock;
    options.maintenance_thread = false;
    options.open_url = [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      return on_open ? on_open(url) : true;
    };
    options.timing.attach_wait = std::chrono::milliseconds(1500);
    options.timing.activation_load = std::chrono::milliseconds(300);
    options.timing.activation_attach_wait = std::chrono::milliseconds(100);
    options.timing.activation_pause = std::chrono::milliseconds(20);
    if (tweak) tweak(options);
    service = Vantry::create(std::move(options));
  }
  ~ServiceRig() {
    if (service) service->close();
  }

  void build_home(const Json& spec) {
    const auto file = desktop_.codex_home() / "home-spec.json";
    std::ofstream(file) << spec.dump();
    ProcessOptions options;
    options.argv = {sessions::testing::python(),
                    (sessions::testing::source_root() / "tests/fakes/codex_home.py").string(), file.string(),
                    desktop_.codex_home().string()};
    options.timeout = std::chrono::seconds(60);
    const auto result = run_process(options);
    if (!result.ok()) throw std::runtime_error("codex_home.py failed: " + result.err);
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // Waits on the chat's condition until `ready` holds (under its lock).
  template <class Ready>
  bool wait(const std::shared_ptr<LiveSession>& session, Ready ready,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(session->mutex);
    return session->condition.wait_for(lock, limit, [&] { return ready(*session); });
  }

  fakes::FakeDesktopProcess& desktop() { return desktop_; }

  ManualClock clock;
  std::function<bool(const std::string&)> on_open;
  std::shared_ptr<Vantry> service;

 private:
  fakes::FakeDesktopProcess desktop_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace pelorin::app::testing
