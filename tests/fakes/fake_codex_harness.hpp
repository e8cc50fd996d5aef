// Runs tests/fakes/fake_codex.py for C++ tests: the fake app-server daemon on a Unix socket in a
// fresh Codex home, its scenario file and event log, and the command lines that reach it (the
// proxy) or run the stdio app-server. Knobs are the fake's environment variables (see its header).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "fake_desktop_harness.hpp"

namespace pelorin::fakes {

inline std::filesystem::path fake_codex_script() {
  const char* root = std::getenv("PELORIN_SOURCE_ROOT");
  if (root == nullptr) throw std::runtime_error("PELORIN_SOURCE_ROOT is not set");
  return std::filesystem::path(root) / "tests" / "fakes" / "fake_codex.py";
}

class FakeCodex {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  FakeCodex() {
    std::filesystem::create_directories(codex_home());
    set_scenario(Json::object());
  }
  ~FakeCodex() { stop_daemon(); }
  FakeCodex(const FakeCodex&) = delete;
  FakeCodex& operator=(const FakeCodex&) = delete;

  std::filesystem::path codex_home() const { return home_ / "codex-home"; }
  std::filesystem::path socket_path() const {
    return codex_home() / "app-server-control" / "app-server-control.sock";
  }
  std::filesystem::path log_path() const { return home_ / "events.jsonl"; }

  // Re-read by the fake for every request, so it may change while the daemon runs.
  void set_scenario(const Json& scenario) const {
    std::ofstream(home_ / "scenario.json") << scenario.dump();
  }

  // The environment every fake process gets, plus `knobs`.
  Env environment(const Env& knobs = {}) const {
    Env env = {{"CODEX_HOME", codex_home().string()},
               {"FAKE_CODEX_SCENARIO", (home_ / "scenario.json").string()},
               {"FAKE_CODEX_LOG", log_path().string()}};
    for (const auto& [name, value] : knobs) env[name] = value;
    return env;
  }

  // Writes a `codex` executable beside the Codex home that runs the fake with this fake's
  // scenario and log (the caller sets CODEX_HOME), as the gateway starts the real one; `extra`
  // goes in before the fake starts (say, an export). Returns its path.
  std::filesystem::path executable(const std::string& extra = {}) const {
    const std::filesystem::path script = codex_home().parent_path() / "codex";
    std::ofstream out(script);
    out << "#!/bin/sh\n";
    for (const auto& [name, value] : environment()) {
      if (value && name != "CODEX_HOME") out << "export " << name << "='" << *value << "'\n";
    }
    out << extra;
    out << "exec '" << python_interpreter() << "' '" << fake_codex_script().string() << "' \"$@\"\n";
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }

  std::vector<std::string> command(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {python_interpreter(), fake_codex_script().string()});
    return arguments;
  }

  // Starts `app-server daemon run` in the foreground and waits for its socket.
  void start_daemon(const Env& knobs = {}) {
    std::filesystem::remove(socket_path());
    daemon_ = PipedChild::start(
        {.argv = command({"app-server", "daemon", "run", "--sock", socket_path().string()}), .env = environment(knobs)});
    if (!poll_until([&] { return std::filesystem::exists(socket_path()); }, std::chrono::seconds(10))) {
      throw std::runtime_error("the fake app-server daemon did not start");
    }
  }
  // Also ends a daemon that `app-server daemon start` left in the background.
  void stop_daemon() {
    if (daemon_) daemon_->stop(std::chrono::milliseconds(500));
    daemon_.reset();
    std::ifstream pid_file(socket_path().parent_path() / "daemon.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove(socket_path(), ignored);
  }

  // Every logged event, in order; `event` filters by kind ("request", "pong", "start", ...).
  std::vector<Json> events(const std::string& event = {}) const {
    std::vector<Json> found;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      Json entry = Json::parse(line, nullptr, false);
      if (entry.is_discarded()) continue;
      if (event.empty() || entry.value("event", "") == event) found.push_back(std::move(entry));
    }
    return found;
  }
  std::size_t requests(const std::string& method) const {
    std::size_t count = 0;
    for (const Json& entry : events("request")) count += entry.value("method", "") == method;
    return count;
  }

 private:
  TempHome home_;
  std::unique_ptr<PipedChild> daemon_;
};

}  // namespace pelorin::fakes
