// Starts tests/fakes/recording_http.py on a free loopback port for one test and stops it after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "core/https_client.hpp"
#include "core/json.hpp"
#include "core/random.hpp"

extern char** environ;

namespace pelorin::notifications::testing {

class RecordingServer {
 public:
  RecordingServer() {
    // Without the variable the script is looked up from the current directory, so the tests must
    // then start in the source root.
    const char* root = std::getenv("PELORIN_SOURCE_ROOT");
    const std::string script = std::string(root ? root : ".") + "/tests/fakes/recording_http.py";
    port_file_ = std::filesystem::temp_directory_path() / ("recording-http-" + random_id(6));
    std::string file = port_file_.string();
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), file.data(), nullptr};
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Waits at most 200 × 25 ms, or 5 s, for the server to report its port. If the file never
    // appears, the read below fails and port_ stays 0.
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream in(port_file_);
    in >> port_;
  }
  ~RecordingServer() {
    // The check matters: kill() with -1 would signal every process the user may signal. waitpid()
    // then reaps the child so that no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(port_file_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces the answers (each {"status", "body", "headers"}) and clears the record.
  void script(const Json& answers, const Json& fallback = Json{{"status", 200}, {"body", "{}"}}) {
    https_request({.method = "POST", .url = url() + "/__script",
                   .body = Json{{"answers", answers}, {"default", fallback}}.dump()});
  }
  // Gives a snapshot; call it again after further sends or a new script().
  Json requests() const {
    return Json::parse(https_request({.url = url() + "/__requests"}).body);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path port_file_;
};

}  // namespace pelorin::notifications::testing
