/*
 * Turns the argument list into `RunOptions` and produces the usage and help texts. One table
 * describes the options: the parser looks names up in it to learn whether a value must follow, and
 * both texts are generated from it. Parsing scans all the arguments first, then handles help,
 * unrecognized arguments and the port range in that order, and last fills in the defaults that
 * depend on the environment or the disk. Bad input leaves as a `UsageError`.
 */
#include "main/run_options.hpp"

#include <charconv>
#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelorin::run {

namespace {

struct OptionSpec {
  const char* name;
  const char* metavar;  // nullptr for a flag
  const char* help;
};

// Usage and help list the options in this order. A new row also needs a branch in
// parse_run_options, otherwise the option is accepted and its value dropped.
constexpr OptionSpec kOptions[] = {
    {"--config", "CONFIG", "配置文件路径；其所在目录为数据目录"},
    {"--lan", nullptr, "监听局域网；默认只监听本机"},
    {"--tunnel", nullptr, "同时启动 Cloudflare 临时 HTTPS 外网入口"},
    {"--ssh-target", "SSH_TARGET", "自有服务器的已有 SSH Host 别名或 user@hostname"},
    {"--ssh-remote-port", "SSH_REMOTE_PORT", "SSH 服务器回环监听端口"},
    {"--cloudflared", "CLOUDFLARED", "Cloudflare 客户端路径"},
    {"--ipc-path", "IPC_PATH", "桌面 IPC 地址；Windows 为本机命名管道路径"},
    {"--codex-bin", "CODEX_BIN", "桌面 App 的 Codex 可执行文件路径"},
    {"--port", "PORT", "监听端口（默认 8787）"},
    {"--origin", "ORIGIN", "允许的 HTTPS 穿透源，例如 https://phone.example.com"},
    {"--set-password", nullptr, "交互式设置登录密码，不启动服务"},
    {"--no-auth", nullptr, "本次运行明确关闭账号密码验证"},
    {"--codex-home", "CODEX_HOME", "Codex 数据目录（默认 CODEX_HOME 或 ~/.codex）"},
};

// Only the full name matches: "--conf" does not stand for "--config". The result points into the
// constant table, so it stays valid for the whole run.
const OptionSpec* find_option(std::string_view name) {
  for (const auto& spec : kOptions)
    if (name == spec.name) return &spec;
  return nullptr;
}

// The whole text must be a decimal number that fits an int. from_chars takes a minus but no plus,
// so a leading plus is skipped by hand: "+80" gives 80. "80x" fails because parsing stops before
// the end, and 99999999999 fails as out of range.
int parse_int(const std::string& option, const std::string& text) {
  int value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (text.empty() || ec != std::errc() || ptr != end)
    throw UsageError("argument " + option + ": invalid int value: '" + text + "'");
  return value;
}

// An empty variable counts as unset; with neither CODEX_HOME nor HOME the result is /.codex.
fs::path default_codex_home() {
  if (const char* env = std::getenv("CODEX_HOME"); env && *env) return fs::path(env);
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".codex";
}

// The locally installed client under the resource root when it exists, else the same name on
// the executable search path, else the resource-root path (so the error names where it belongs).
fs::path default_cloudflared(const fs::path& resource_root) {
  const fs::path local = resource_root / ".local" / "bin" / "cloudflared";
  if (fs::exists(local)) return local;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // Empty PATH entries are skipped, not taken as the current directory: "/a::/b" tests only
      // /a/cloudflared and /b/cloudflared.
      if (!dir.empty()) {
        const fs::path candidate = fs::path(std::string(dir)) / "cloudflared";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return local;
}

}  // namespace

std::string usage_line(const std::string& program) {
  std::string line = "usage: " + program + " [-h]";
  for (const auto& spec : kOptions) {
    line += " [";
    line += spec.name;
    if (spec.metavar) {
      line += ' ';
      line += spec.metavar;
    }
    line += ']';
  }
  return line;
}

std::string help_text(const std::string& program) {
  std::string text = usage_line(program) + "\n\nRezoz Ora vaze\n\noptions:\n  -h, --help            显示此帮助并退出\n";
  for (const auto& spec : kOptions) {
    std::string left = std::string("  ") + spec.name + (spec.metavar ? std::string(" ") + spec.metavar : "");
    // Descriptions start after 22 characters. "  --port PORT" has 13 and is padded; "
    // --ssh-target SSH_TARGET" has 25, so its description moves to an indented line of its own.
    if (left.size() < 22) left.resize(22, ' ');
    else left += "\n" + std::string(22, ' ');
    text += left + spec.help + "\n";
  }
  return text;
}

RunOptions parse_run_options(const std::vector<std::string>& args, const fs::path& resource_root) {
  RunOptions options;
  bool cloudflared_given = false;
  bool codex_home_given = false;
  bool config_given = false;
  std::vector<std::string> unrecognized;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      // The split is at the first "=", so a value may itself contain that sign.
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    const OptionSpec* spec = find_option(name);
    if (!spec) {
      // Collected instead of thrown at once, so that one message names them all. A word after an
      // unknown option lands here too, as it is looked up like any other argument.
      unrecognized.push_back(arg);
      continue;
    }
    std::string value;
    if (spec->metavar) {
      // A separate value may be empty or a lone "-" but not otherwise begin with a dash: "--config
      // --lan" fails for want of a value, while "--config=--lan" takes "--lan" as the path.
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-' || args[i + 1] == "-")) {
        value = args[++i];
      } else {
        throw UsageError(std::string("argument ") + spec->name + ": expected one argument");
      }
    } else if (inline_value) {
      throw UsageError(std::string("argument ") + spec->name + ": ignored explicit argument '" + *inline_value + "'");
    }

    // When an option is repeated the last value wins, except for --origin, which adds to a list.
    if (name == "--config") {
      options.config = value;
      config_given = true;
    } else if (name == "--lan") {
      options.lan = true;
    } else if (name == "--tunnel") {
      options.tunnel = true;
    } else if (name == "--ssh-target") {
      options.ssh_target = value;
    } else if (name == "--ssh-remote-port") {
      options.ssh_remote_port = parse_int(name, value);
    } else if (name == "--cloudflared") {
      options.cloudflared = value;
      cloudflared_given = true;
    } else if (name == "--ipc-path") {
      options.ipc_path = value;
    } else if (name == "--codex-bin") {
      options.codex_bin = fs::path(value);
    } else if (name == "--port") {
      options.port = parse_int(name, value);
    } else if (name == "--origin") {
      options.origins.push_back(value);
    } else if (name == "--set-password") {
      options.set_password = true;
    } else if (name == "--no-auth") {
      options.no_auth = true;
    } else if (name == "--codex-home") {
      options.codex_home = value;
      codex_home_given = true;
    }
  }
  // Help outranks unrecognized arguments and a port out of range, but a missing or malformed value
  // has already thrown inside the loop.
  if (options.help) return options;
  if (!unrecognized.empty()) {
    std::string joined;
    for (const auto& arg : unrecognized) joined += (joined.empty() ? "" : " ") + arg;
    throw UsageError("unrecognized arguments: " + joined);
  }
  if (options.port < 1 || options.port > 65535) throw UsageError("端口必须为 1–65535");
  // The flags tell "not given" from "given as empty", which the values alone could not. Filling in
  // defaults here also spares the PATH search when --cloudflared was given.
  if (!config_given) options.config = resource_root / ".local" / "config.json";
  if (!cloudflared_given) options.cloudflared = default_cloudflared(resource_root);
  if (!codex_home_given) options.codex_home = default_codex_home();
  return options;
}

}  // namespace pelorin::run
