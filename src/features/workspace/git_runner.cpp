/*
 * Starts git as a child process with a controlled command line and environment, and turns its
 * outcome into a GitResult or a user-facing error. A nonzero exit code is returned for the caller
 * to judge; a program that can't be started and a time-out are thrown. The filter lookup is itself
 * such a call, and its pairs are meant to be passed back through the config of a later read, where
 * they override the repository's own filter settings.
 */
#include <string_view>
#include <system_error>

#include "core/failure.hpp"
#include "core/process.hpp"
#include "features/workspace/git.hpp"

extern char** environ;

namespace pelorin::workspace {

namespace {

constexpr const char* kNoGit = "此电脑或 SSH 服务器未安装 Git";
constexpr const char* kReadTimeout = "Git 读取超时，请在电脑上检查仓库后重试";
constexpr const char* kWriteTimeout = "Git 操作结果未确认，请刷新状态和历史后再决定是否重试";
constexpr const char* kConfigUnreadable = "无法读取 Git 配置，请在电脑上检查仓库";

// Fixed options. Signatures are never shown (showing one runs the repository's gpg.program),
// optional locks are not taken by reads, no protocol may fetch anything.
const std::vector<std::string> kReadOptions = {
    "--no-pager", "--no-optional-locks", "--literal-pathspecs", "-c", "core.fsmonitor=false",
    "-c", "core.untrackedCache=false", "-c", "protocol.allow=never", "-c", "log.showSignature=false"};
// Leaves out the read-only options and adds gc.auto=0, which keeps a commit or merge from setting
// off automatic garbage collection.
const std::vector<std::string> kWriteOptions = {
    "--no-pager", "--literal-pathspecs", "-c", "core.fsmonitor=false", "-c", "protocol.allow=never",
    "-c", "gc.auto=0", "-c", "log.showSignature=false"};

}  // namespace

GitResult run_git(const std::string& cwd, const GitCall& call) {
  ProcessOptions options;
  options.argv = {"git"};
  const auto& fixed = call.write ? kWriteOptions : kReadOptions;
  // These options belong to git itself and must stand before the subcommand, which is the first
  // element of the caller's arguments.
  options.argv.insert(options.argv.end(), fixed.begin(), fixed.end());
  options.argv.insert(options.argv.end(), call.args.begin(), call.args.end());
  options.cwd = cwd;
  // Whatever the gateway's own environment says about git (GIT_DIR, GIT_CONFIG_*, hooks…) must not
  // reach the repository's commands.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.substr(0, 4) != "GIT_") continue;
    options.env[std::string(text.substr(0, text.find('=')))] = std::nullopt;
  }
  // Set after the loop above, because an inherited variable of the same name has just been marked
  // for removal and this assignment replaces that mark. LC_ALL=C keeps git's output untranslated.
  options.env["GIT_OPTIONAL_LOCKS"] = "0";
  options.env["GIT_TERMINAL_PROMPT"] = "0";
  options.env["GIT_NO_LAZY_FETCH"] = "1";
  options.env["LC_ALL"] = "C";
  if (!call.config.empty()) {
    options.env["GIT_CONFIG_COUNT"] = std::to_string(call.config.size());
    for (std::size_t i = 0; i < call.config.size(); ++i) {
      options.env["GIT_CONFIG_KEY_" + std::to_string(i)] = call.config[i].first;
      options.env["GIT_CONFIG_VALUE_" + std::to_string(i)] = call.config[i].second;
    }
  }
  options.stdin_data = call.input;
  options.timeout = call.write ? std::chrono::seconds(30) : std::chrono::seconds(10);
  // One byte above the caller's limit is requested, so output of exactly the limit counts as
  // complete and anything longer shows up as truncated below.
  options.output_limit = call.limit + 1;
  options.kill_grace = std::chrono::milliseconds(500);
  ProcessResult result;
  try {
    result = run_process(options);
  } catch (const std::system_error&) {
    throw InvalidInput(kNoGit);
  }
  if (result.timed_out) throw InvalidInput(call.write ? kWriteTimeout : kReadTimeout);
  GitResult out;
  out.exit_code = result.exit_code;
  out.truncated = result.out.size() > call.limit;
  if (out.truncated) result.out.resize(call.limit);
  out.out = std::move(result.out);
  return out;
}

std::vector<std::pair<std::string, std::string>> neutral_filters(const std::string& cwd) {
  const GitResult found = run_git(
      cwd, {.args = {"config", "-z", "--name-only", "--get-regexp", "^filter\\..*\\.(clean|process|required)$"}});
  // Exit code 1 means that no key matched, which is the normal case without filters and gives an
  // empty list. A truncated list is an error, since a filter missing from it would stay active.
  if ((found.exit_code != 0 && found.exit_code != 1) || found.truncated) throw InvalidInput(kConfigUnreadable);
  std::vector<std::pair<std::string, std::string>> keys;
  std::size_t start = 0;
  while (start < found.out.size()) {
    std::size_t end = found.out.find('\0', start);
    if (end == std::string::npos) end = found.out.size();
    std::string key = found.out.substr(start, end - start);
    while (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty()) {
      // "filter.lfs.required" ends in the nine characters ".required" and gets "false"; otherwise
      // git would fail on a required filter whose command is empty. "filter.lfs.clean" gets an
      // empty command.
      const bool required = key.size() >= 9 && key.compare(key.size() - 9, 9, ".required") == 0;
      keys.emplace_back(std::move(key), required ? "false" : "");
    }
    start = end + 1;
  }
  return keys;
}

}  // namespace pelorin::workspace
