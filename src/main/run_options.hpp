// The command line of gateway start-up. Parsing never binds or writes anything; a bad command
// line is a UsageError whose message is printed after the usage line (exit status 2).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin::run {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RunOptions {
  std::filesystem::path config;
  bool lan = false;
  bool tunnel = false;
  std::optional<std::string> ssh_target;
  int ssh_remote_port = 18787;
  std::filesystem::path cloudflared;
  std::optional<std::string> ipc_path;
  std::optional<std::filesystem::path> codex_bin;
  int port = 8787;
  std::vector<std::string> origins;
  bool set_password = false;
  bool no_auth = false;
  std::filesystem::path codex_home;
  bool help = false;
};

// `args` excludes the program name. `resource_root` supplies the defaults of --config and
// --cloudflared.
RunOptions parse_run_options(const std::vector<std::string>& args, const std::filesystem::path& resource_root);

std::string usage_line(const std::string& program);
std::string help_text(const std::string& program);

}  // namespace pelorin::run
