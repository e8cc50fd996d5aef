/*
 * Lists the processes with ps and refuses as soon as one of this user's looks like the Claude CLI.
 * Names and paths that ps shows settle the plain cases; interpreters and version-like names need a
 * closer look at /proc for the executable link and the script argument. A listing that fails or
 * has a row that does not parse is refused too, since a missed process would look like none.
 */
#include "clients/claude/process_census.hpp"

#include <unistd.h>

#include <regex>
#include <sstream>
#include <system_error>

#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/process.hpp"

namespace pelorin::claude {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRunning = "仍有 Claude CLI 进程运行，请先在原终端结束";

std::string start_of(long pid) {
  auto stat = read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string value;
  // The loop needs no body: each pass overwrites value, so the twentieth token behind the command
  // name, field 22 (the start time), is what remains.
  for (int i = 3; i <= 22 && fields >> value; ++i) {
  }
  return value;
}

bool claude_path(const std::string& path, const CliProfile& profile) {
  static const std::regex versions(R"(\.local/share/claude/versions/[^/]+)");
  return path.find("@anthropic-ai/claude-code/") != std::string::npos ||
         path.find("Caskroom/claude-code/") != std::string::npos || std::regex_search(path, versions) ||
         path == profile.binary.string();
}

bool claude_script(const std::string& arg) {
  const std::string name = fs::path(arg).filename().string();
  return arg.find("@anthropic-ai/claude-code/") != std::string::npos ||
         arg.find("/claude-code/") != std::string::npos || name == "claude" || name == "claude.js" ||
         name == "claude.cjs" || name == "claude.mjs";
}

// The first script argument of a node, nodejs or bun command line.
std::string first_script(const std::vector<std::string>& args) {
  // Index 0 is the interpreter itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // With inline code there is no script file to judge.
    if (arg == "-e" || arg == "--eval" || arg == "-p" || arg == "--print") return {};
    // These options take the next argument as their value, so that is skipped too: node -r
    // ./hook.js cli.js gives cli.js.
    if (arg == "-r" || arg == "--require" || arg == "--import" || arg == "--loader") {
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') continue;
    return arg;
  }
  return {};
}

}  // namespace

void assert_no_cli_running(const CliProfile& profile) {
  ProcessResult listing;
  try {
    listing = run_process({.argv = {"ps", "-axo", "uid=,pid=,comm="}, .env = {{"LC_ALL", "C"}},
                           .timeout = std::chrono::seconds(5)});
  } catch (const std::exception&) {
    throw Refusal("Claude 原生进程清单不完整");
  }
  if (!listing.ok()) throw Refusal("Claude 原生进程清单不完整");
  // Linux cuts a process's command name to 15 bytes, so the configured name is cut alike before
  // the two are compared.
  const std::string binary_name = profile.binary.filename().string().substr(0, 15);
  static const std::regex version_like(R"(\d+\.\d+\.\d+.*)");
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    std::istringstream row(line);
    long uid = -1, pid = -1;
    std::string comm;
    // The command is read as the rest of the line because it may hold spaces.
    if (!(row >> uid >> pid) || !std::getline(row >> std::ws, comm) || comm.empty()) {
      throw Refusal("Claude 原生进程清单不完整");
    }
    if (uid != static_cast<long>(::getuid()) || pid == ::getpid()) continue;
    const std::string name = fs::path(comm).filename().string();
    if (name == "claude" || name == "claude.exe" || name == "claude-code") throw Refusal(kRunning);
    if (claude_path(comm, profile)) throw Refusal(kRunning);
    const bool interpreter = name == "node" || name == "nodejs" || name == "bun";
    // An executable stored under versions/ may show its version as its name, for example 1.2.3, so
    // such names go on to the path check.
    if (!interpreter && name != binary_name && !std::regex_match(name, version_like)) continue;
    // The link and the command line are separate reads. The start time taken before and after them
    // shows whether the PID passed to another process in between.
    const std::string before = start_of(pid);
    std::error_code ec;
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    std::vector<std::string> args;
    if (auto cmdline = read_file_if_exists("/proc/" + std::to_string(pid) + "/cmdline")) {
      std::string arg;
      std::istringstream parts(*cmdline);
      while (std::getline(parts, arg, '\0')) args.push_back(arg);
    }
    if (before.empty() || start_of(pid) != before) continue;  // gone or replaced meanwhile
    // When the link cannot be read, the script check below is all that remains.
    if (!ec && claude_path(exe, profile)) throw Refusal(kRunning);
    if (interpreter && claude_script(first_script(args))) throw Refusal("仍有 Claude CLI 脚本进程运行，请先在原终端结束");
  }
}

}  // namespace pelorin::claude
