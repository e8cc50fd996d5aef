// Runs tests/fakes/fake_desktop.py as a process for C++ tests: a fresh Codex home, the fake's bus
// socket in it, and a client of its control socket to script the desktop side (snapshots,
// patches, answers, faults) and to read its frame log. Shared by every test that needs a desktop.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/process.hpp"

namespace pelorin::fakes {

// A fresh private directory, removed with everything in it at the end.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelorin-desktop-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `condition` until it holds or `limit` passes; true when it held.
template <class Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The interpreter behind `python3`, resolved once: version-manager shims cost most of a second
// per start, and every fake is a Python program.
inline const std::string& python_interpreter() {
  static const std::string interpreter = [] {
    ProcessOptions options;
    options.argv = {"python3", "-c", "import sys; print(sys.executable)"};
    try {
      const auto result = run_process(options);
      std::string path = result.out;
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      return result.ok() && !path.empty() ? path : std::string("python3");
    } catch (const std::exception&) {
      return std::string("python3");
    }
  }();
  return interpreter;
}

class FakeDesktopProcess {
 public:
  explicit FakeDesktopProcess(const Json& script = Json::object()) {
    const char* root = std::getenv("PELORIN_SOURCE_ROOT");
    if (root == nullptr) throw std::runtime_error("PELORIN_SOURCE_ROOT is not set");
    const auto ready = home_ / "fake-desktop-ready.json";
    ProcessOptions options;
    options.argv = std::vector<std::string>{python_interpreter(),
                    (std::filesystem::path(root) / "tests" / "fakes" / "fake_desktop.py").string(),
                    "--codex-home", home_.path().string(),
                    "--script", "-",
                    "--log", (home_ / "fake-desktop-frames.jsonl").string(),
                    "--ready-file", ready.string(),
                    "--parent-pid", std::to_string(::getpid())};
    options.env["PYTHONDONTWRITEBYTECODE"] = "1";
    options.stdin_data = script.dump();
    pid_ = spawn_detached(options, home_ / "fake-desktop.log");
    if (!poll_until([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(20))) {
      throw std::runtime_error("the fake desktop did not start: " + read_log());
    }
    std::ifstream in(ready);
    const Json announced = Json::parse(in);
    socket_ = announced.at("socket").get<std::string>();
    control_ = connect_control(announced.at("control").get<std::string>());
  }

  ~FakeDesktopProcess() {
    try {
      command({{"do", "stop"}});
    } catch (...) {
    }
    if (control_ >= 0) ::close(control_);
    // The fake exits on "stop"; kill it only when it did not.
    if (!poll_until([&] { return !running(pid_); }, std::chrono::seconds(3))) ::kill(pid_, SIGKILL);
  }
  FakeDesktopProcess(const FakeDesktopProcess&) = delete;
  FakeDesktopProcess& operator=(const FakeDesktopProcess&) = delete;

  const std::filesystem::path& codex_home() const { return home_.path(); }
  const std::filesystem::path& socket() const { return socket_; }

  // One control command ({"do": ...}); throws when the fake refuses it.
  Json command(const Json& request) {
    std::lock_guard lock(mutex_);
    const std::string line = request.dump() + "\n";
    if (::send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("fake desktop control write failed");
    }
    std::string answer;
    char c = 0;
    while (::recv(control_, &c, 1, 0) == 1 && c != '\n') answer += c;
    const Json parsed = Json::parse(answer);
    if (!parsed.value("ok", false)) {
      throw std::runtime_error("fake desktop refused " + request.dump() + ": " + parsed.value("error", ""));
    }
    return parsed;
  }

  // Frames the fake received (direction "in") or sent ("out"), optionally of one method.
  Json frames(const std::string& method = "", const std::string& direction = "in") {
    Json request = {{"do", "frames"}, {"direction", direction}};
    if (!method.empty()) request["method"] = method;
    return command(request).at("frames");
  }
  int count(const std::string& method) { return command({{"do", "count"}, {"method", method}}).at("count"); }
  // Waits (on the fake's side) until `method` arrived `times` times in all.
  void wait_for(const std::string& method, int times = 1) {
    command({{"do", "wait"}, {"method", method}, {"count", times}});
  }
  Json problems() { return command({{"do", "problems"}}).at("problems"); }

 private:
  // False once the process is gone or a zombie waiting for whoever adopted it.
  static bool running(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'Z';
  }

  std::string read_log() {
    std::ifstream in(home_ / "fake-desktop.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static int connect_control(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot reach the fake desktop's control socket");
    }
    return fd;
  }

  TempHome home_;
  pid_t pid_ = -1;
  std::filesystem::path socket_;
  int control_ = -1;
  std::mutex mutex_;
};

}  // namespace pelorin::fakes
