#include "main/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>

#include "api/auth_routes.hpp"
#include "api/chat_feature.hpp"
#include "api/desktop_session_routes.hpp"
#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/lan_feature.hpp"
#include "api/notification_routes.hpp"
#include "api/pair_routes.hpp"
#include "api/terminal_routes.hpp"
#include "api/web_assets.hpp"
#include "api/attachment_routes.hpp"
#include "api/workspace_routes.hpp"
#include "api/catalog_routes.hpp"
#include "api/settings_routes.hpp"
#include "app/lifecycle/data_directory.hpp"
#include "app/lifecycle/gateway_config.hpp"
#include "app/service/service.hpp"
#include "clients/claude/claude_adapter.hpp"
#include "core/failure.hpp"
#include "core/https_client.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "features/auth/password_record.hpp"
#include "features/network/legacy_selection.hpp"
#include "features/network/system_network.hpp"
#include "main/gateway_steps.hpp"
#include "main/pairing_terminal.hpp"
#include "main/resources.hpp"
#include "main/run_options.hpp"

namespace fs = std::filesystem;

namespace pelorin::run {

namespace {

void say(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

std::string shell_quote(const std::string& text) {
  if (!text.empty() && text.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./:=@%+,") ==
                           std::string::npos)
    return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Reads one line from standard input without echoing it when it is a terminal.
std::string read_secret(const char* prompt) {
  std::cerr << prompt << std::flush;
  termios saved{};
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << '\n' << std::flush;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string origin_host(const std::string& origin) {
  const auto scheme_end = origin.find("://");
  std::string authority = scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
  if (!authority.empty() && authority.front() == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

struct Settled {
  fs::path config_path;
  fs::path data_dir;
  Json config;
  std::string auth_mode;
  std::vector<std::string> allowed_origins;  // sorted
  bool local_access = true;
  network::LanPreferences lan;
  // The data directory is this gateway's for its whole life (released when the process ends).
  std::optional<app::DataDirectoryLock> directory_lock;
  std::vector<std::string> directory_warnings;
};

// Steps that may still end with a usage error; nothing is bound yet. Nothing is returned when
// the run is complete without serving (a password change).
std::optional<Settled> settle(const RunOptions& options, const std::string& program) {
  Settled s;
  s.config_path = fs::absolute(options.config).lexically_normal();
  s.data_dir = s.config_path.parent_path();

  // Features that this version does not have yet are refused plainly instead of being ignored.
  if (options.tunnel) throw UsageError("此版本尚未提供 Cloudflare 临时外网入口（--tunnel）");
  if (options.ssh_target) throw UsageError("此版本尚未提供 SSH 转发（--ssh-target）");

  ::umask(077);
  create_private_directories(s.data_dir);
  // Nothing of the directory is read before it is ours: a second gateway would load and rewrite
  // the same ledgers and control files behind the first one's back. A desktop controller holds the
  // lock only for a moment, hence the short wait.
  s.directory_lock = app::DataDirectoryLock::acquire(s.data_dir, std::chrono::seconds(2));
  if (!s.directory_lock) {
    const std::string pid = app::recorded_gateway_pid(s.data_dir);
    throw std::runtime_error(pid.empty() ? "数据目录正被另一个网关或桌面控制操作使用：" + s.data_dir.string()
                                         : "数据目录已被另一个正在运行的网关使用（进程 " + pid + "）：" +
                                               s.data_dir.string());
  }
  s.directory_warnings = app::tidy_data_directory(s.data_dir);

  const std::string set_password_command =
      shell_quote(program) + " --config " + shell_quote(s.config_path.string()) + " --set-password";
  app::LoadedConfig loaded = app::load_or_create_config(s.config_path, set_password_command);
  s.config = std::move(loaded.config);

  if (options.set_password) {
    const std::string first = read_secret("新密码（至少 12 位）：");
    const std::string second = read_secret("再次输入：");
    if (code_point_count(first) < 12 || first != second) throw UsageError("密码太短或两次输入不一致");
    Json& auth = s.config["auth"];
    if (!auth.is_object()) auth = Json::object();
    auth["mode"] = "password";
    auth::apply_password_record(auth, auth::make_password_record(first));
    app::save_config(s.config_path, s.config);
    std::error_code ec;
    fs::remove(app::first_login_path(s.data_dir), ec);
    say("密码已更新。请重新启动网关。");
    return std::nullopt;
  }

  // The network as it is now: the older address selection becomes an adapter selection once.
  const std::vector<network::InterfaceRow> rows = network::enumerate_interfaces();
  s.config = network::migrate_legacy_interfaces(s.config_path, rows);

  const Json auth = s.config.value("auth", Json::object());
  s.auth_mode = auth.is_object() && auth.contains("mode") && auth["mode"].is_string() ? auth["mode"].get<std::string>()
                                                                                      : std::string();
  if (s.auth_mode != "password" && s.auth_mode != "none") throw UsageError("auth.mode 只能为 password 或 none");
  if (options.no_auth) s.auth_mode = "none";
  // Every device on the network reaches a LAN listener: without a password that is the computer.
  if (options.lan && s.auth_mode == "none") throw UsageError(network::kLanNeedsPassword);

  s.lan.lan = options.lan;
  s.lan.port = options.port;
  try {
    s.lan.lan_addresses = network::selected_addresses(s.config.value("lanAddresses", Json()));
    const Json interfaces = s.config.value("lanInterfaces", Json());
    if (!interfaces.is_null()) {
      s.lan.lan_interfaces = network::selected_interfaces(interfaces);
    } else if (s.lan.lan_addresses) {
      if (auto ids = network::migrate_addresses_to_interfaces(rows, *s.lan.lan_addresses)) s.lan.lan_interfaces = ids;
    }
  } catch (const InvalidInput& e) {
    throw UsageError(e.message());
  }

  std::vector<std::string> extra;
  const Json origins = s.config.value("origins", Json::array());
  const char* origin_error = "额外 origin 必须是完整 HTTPS 源且不能有路径";
  if (!origins.is_array()) throw UsageError(origin_error);
  for (const auto& origin : origins) {
    if (!origin.is_string()) throw UsageError(origin_error);
    extra.push_back(origin.get<std::string>());
  }
  extra.insert(extra.end(), options.origins.begin(), options.origins.end());
  for (const auto& origin : extra) {
    try {
      app::validate_extra_origin(origin);
    } catch (const InvalidInput& e) {
      throw UsageError(e.message());
    }
  }

  std::set<std::string> allowed(extra.begin(), extra.end());
  for (const char* host : {"127.0.0.1", "localhost"})
    allowed.insert(std::string("http://") + host + ":" + std::to_string(options.port));
  s.allowed_origins.assign(allowed.begin(), allowed.end());
  s.local_access = !(s.config.contains("localAccess") && s.config["localAccess"].is_boolean() &&
                     !s.config["localAccess"].get<bool>());
  return s;
}

api::ListenerOptions listener_options(const RunOptions& options, const Settled& s, const fs::path& root) {
  api::ListenerOptions listener;
  listener.host = "127.0.0.1";
  listener.port = options.port;
  listener.web_dir = web_directory(root);
  listener.data_dir = s.data_dir;
  listener.local_access = s.local_access;
  listener.origins = s.allowed_origins;
  return listener;
}

app::VantryOptions chat_options(const RunOptions& options, const Settled& s) {
  app::VantryOptions chat;
  chat.codex_home = options.codex_home;
  chat.data_dir = s.data_dir;
  if (options.ipc_path) chat.ipc_path = fs::path(*options.ipc_path);
  chat.codex_bin = options.codex_bin;
  chat.cli_runtime = app::local_cli_runtime({.codex_home = options.codex_home, .app_runtime = options.codex_bin});
  return chat;
}

void print_banner(const api::GatewayServer& server, const Settled& s) {
  say(std::string(app::kProductName) + "已启动");
  for (const auto& origin : server.allowed_origins()) {
    const std::string host = origin_host(origin);
    if (!s.local_access && (host == "127.0.0.1" || host == "localhost")) continue;
    say("  " + origin);
  }
  if (!s.directory_warnings.empty()) say("警告：数据目录可被电脑上的其他用户访问，请将其权限改为 700：" + s.data_dir.string());
  say(std::string("登录方式：") + (s.auth_mode == "none" ? "免密（已显式启用）" : "账号密码"));
  const fs::path first_login = app::first_login_path(s.data_dir);
  if (fs::exists(first_login)) say("首次登录凭据：" + first_login.string());
}

}  // namespace

int run_gateway(const std::string& program, const std::vector<std::string>& args, const StartupExtras& extras) {
  const fs::path root = resource_root();
  RunOptions options;
  Settled settled;
  try {
    options = parse_run_options(args, root);
    if (options.help) {
      std::cout << help_text(program) << std::flush;
      return 0;
    }
    std::optional<Settled> result = settle(options, program);
    if (!result) return 0;
    settled = std::move(*result);
  } catch (const UsageError& e) {
    std::cerr << usage_line(program) << '\n' << program << ": error: " << e.what() << '\n' << std::flush;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << program << ": error: " << e.what() << '\n' << std::flush;
    return 1;
  }

  configure_logging();
  for (const auto& warning : settled.directory_warnings) log_warning(warning);
  // ---- Access entries handed over by the desktop controller replace the file's ----
  const Json entries = extras.connections ? *extras.connections : settled.config.value("connections", Json::array());
  if (entries.is_array() && !entries.empty())
    log_warning("Access entries are not served by this version; they are ignored");
  // ---- end of access entries ----

  // The start-up steps, in order; shutdown runs them backwards, always to the end.
  api::GatewayStartup startup(settled.data_dir, settled.config);
  auto control = add_lifecycle_control(startup);  // closed as the very last step
  // Built before binding: a bad sessionHours, a sessions file whose policy no longer validates or
  // a bad assets.json stops start-up with its own message.
  Json auth_settings = settled.config.value("auth", Json::object());
  if (!auth_settings.is_object()) auth_settings = Json::object();
  auth_settings["mode"] = settled.auth_mode;  // --no-auth changes the mode for this run only
  api::add_login(startup, std::move(auth_settings));
  api::add_web_files(startup, web_directory(root));
  startup.add_step("Outgoing HTTPS trust", [&root] {
    // Outgoing HTTPS also trusts the CA bundle shipped among the program's resources.
    if (const fs::path bundle = root / "cacert.pem"; fs::exists(bundle)) set_program_ca_bundle(bundle);
  });
  api::add_first_listener(startup, listener_options(options, settled, root));
  api::add_chats(startup, [&options, &settled] { return app::Vantry::create(chat_options(options, settled)); });
  auto pairing = api::add_pairing(startup);
  api::add_workspace(startup);
  api::add_attachments(startup);
  // Claude Code chats of this computer; the other agents' adapters are not built yet, and their
  // integrations answer that they are not available.
  auto desktop_sessions = api::add_desktop_sessions(startup, [](const fs::path& integration_dir) {
    api::IntegrationAdapters adapters;
    adapters["claude"] = std::make_shared<claude::ClaudeAdapter>(integration_dir / "claude", integration_dir / "uploads");
    return adapters;
  });
  api::add_terminals(startup);
  auto notifications = api::add_notifications(startup, desktop_sessions);
  api::add_catalog(startup);
  api::add_thread_settings(startup);
  add_pid_file(startup);
  api::LanOptions lan_options;
  lan_options.preferences = settled.lan;
  lan_options.local_access = settled.local_access;
  lan_options.web_dir = web_directory(root);
  auto lan = api::add_lan(startup, std::move(lan_options));
  api::add_address_notifications(startup, lan);
  add_stop_signal(startup);
  startup.add_step("Banner", [&startup, &settled] { print_banner(*startup.listener(), settled); });
  if (settled.lan.lan) add_pairing_terminal(startup, pairing, lan);
  ControlExtras extras_control;
  extras_control.pairing = [pairing](const Json& payload) {
    if (!pairing->pairing) throw InvalidInput("未知操作");
    return pairing->pairing->control(payload);
  };
  extras_control.network_adaptation = [lan](const Json& value) {
    if (!lan->adaptation) throw InvalidInput("网络变化自动恢复请求无效");
    return lan->adaptation->control(value);
  };
  extras_control.notifications = api::notification_control(notifications);
  publish_lifecycle_control(startup, control, std::move(extras_control));  // started last before serving

  try {
    startup.start();
  } catch (const std::exception& e) {
    std::cerr << program << ": error: " << e.what() << '\n' << std::flush;
    return 1;
  }
  int status = 0;
  try {
    startup.listener()->serve_forever();
  } catch (...) {
    log_exception("Gateway stopped after a failure", std::current_exception());
    status = 1;
  }
  startup.listener()->shutdown();
  startup.stop();
  return status;
}

}  // namespace pelorin::run
