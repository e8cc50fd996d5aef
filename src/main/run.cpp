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
#include "api/chat_routes.hpp"  // chat routes
#include "api/gateway_server.hpp"
#include "api/web_assets.hpp"
#include "app/lifecycle/gateway_config.hpp"
#include "app/service/service.hpp"  // chat service
#include "app/lifecycle/lifecycle_control.hpp"  // lifecycle control
#include "core/failure.hpp"
#include "core/https_client.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/stop_signal.hpp"
#include "core/utf8.hpp"
#include "features/auth/password_record.hpp"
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

std::string read_pid_file(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return {};
  }
}

// gateway.pid is removed only while it still names this process: another gateway that took the
// data directory over keeps its own file.
void remove_pid_file_if_ours(const fs::path& path) {
  if (read_pid_file(path) == std::to_string(::getpid())) {
    std::error_code ec;
    fs::remove(path, ec);
  }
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
};

// Steps that may still end with a usage error; nothing is bound yet. Nothing is returned when
// the run is complete without serving (a password change).
std::optional<Settled> settle(const RunOptions& options, const std::string& program) {
  Settled s;
  s.config_path = fs::absolute(options.config).lexically_normal();
  s.data_dir = s.config_path.parent_path();

  // Features that this version does not have yet are refused plainly instead of being ignored.
  if (options.lan) throw UsageError("此版本尚未提供局域网监听（--lan）");
  if (options.tunnel) throw UsageError("此版本尚未提供 Cloudflare 临时外网入口（--tunnel）");
  if (options.ssh_target) throw UsageError("此版本尚未提供 SSH 转发（--ssh-target）");

  ::umask(077);
  create_private_directories(s.data_dir);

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

  const Json auth = s.config.value("auth", Json::object());
  s.auth_mode = auth.is_object() && auth.contains("mode") && auth["mode"].is_string() ? auth["mode"].get<std::string>()
                                                                                      : std::string();
  if (s.auth_mode != "password" && s.auth_mode != "none") throw UsageError("auth.mode 只能为 password 或 none");
  if (options.no_auth) s.auth_mode = "none";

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

void print_banner(const api::GatewayServer& server, const Settled& s) {
  say(std::string(app::kProductName) + "已启动");
  for (const auto& origin : server.allowed_origins()) {
    const std::string host = origin_host(origin);
    if (!s.local_access && (host == "127.0.0.1" || host == "localhost")) continue;
    say("  " + origin);
  }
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
  // ---- Access entries handed over by the desktop controller replace the file's ----
  const Json entries = extras.connections ? *extras.connections : settled.config.value("connections", Json::array());
  if (entries.is_array() && !entries.empty())
    log_warning("Access entries are not served by this version; they are ignored");
  // ---- end of access entries ----

  // ---- Chat service (Vantry): built before the listeners, closed before their sockets ---------
  std::shared_ptr<app::Vantry> chats;
  try {
    app::VantryOptions chat_options;
    chat_options.codex_home = options.codex_home;
    chat_options.data_dir = settled.data_dir;
    if (options.ipc_path) chat_options.ipc_path = fs::path(*options.ipc_path);
    chat_options.codex_bin = options.codex_bin;
    chats = app::Vantry::create(std::move(chat_options));
  } catch (const std::exception& e) {
    log_error(std::string("Chat service could not start: ") + e.what());
    std::cerr << program << ": error: " << e.what() << '\n' << std::flush;
    return 1;
  }
  // ---- end of chat service ----

  api::ListenerOptions listener;
  listener.host = "127.0.0.1";
  listener.port = options.port;
  listener.web_dir = web_directory(root);
  listener.data_dir = settled.data_dir;
  listener.local_access = settled.local_access;
  listener.origins = settled.allowed_origins;

  // ---- Login state and web files (owned by the first listener) ---------------------------------
  // Built before binding: a bad sessionHours, a sessions file whose policy no longer validates or
  // a bad assets.json stops start-up with its own message.
  std::shared_ptr<auth::Auth> login_state;
  std::shared_ptr<api::WebAssets> web_assets;
  try {
    Json auth_settings = settled.config.value("auth", Json::object());
    if (!auth_settings.is_object()) auth_settings = Json::object();
    auth_settings["mode"] = settled.auth_mode;  // --no-auth changes the mode for this run only
    login_state = std::make_shared<auth::Auth>(auth_settings, settled.data_dir);
    web_assets = std::make_shared<api::WebAssets>(listener.web_dir);
  } catch (const std::exception& e) {
    log_error(std::string("Gateway could not start: ") + e.what());
    std::cerr << program << ": error: " << e.what() << '\n' << std::flush;
    return 1;
  }
  // Outgoing HTTPS also trusts the CA bundle shipped among the program's resources.
  if (const fs::path bundle = root / "cacert.pem"; fs::exists(bundle)) set_program_ca_bundle(bundle);
  // ---- end of login state and web files ---------------------------------------------------------

  std::shared_ptr<api::GatewayServer> server;
  try {
    server = api::GatewayServer::create(listener);
    api::attach_auth(*server, login_state);
    api::attach_web_assets(*server, web_assets);
    // ---- Chat routes ----
    {
      api::ChatRoutesOptions chat_routes;
      chat_routes.service = chats;
      chat_routes.passwordless = login_state->passwordless();  // --no-auth included
      api::attach_chat_routes(*server, std::move(chat_routes));
    }
    // ---- end of chat routes ----
  } catch (const std::exception& e) {
    log_error(std::string("Gateway listener could not start: ") + e.what());
    std::cerr << program << ": error: " << e.what() << '\n' << std::flush;
    chats->close();  // chat service
    return 1;
  }

  const fs::path pid_path = settled.data_dir / "gateway.pid";
  // ---- Lifecycle control: built here, started last before serving, closed as the last step ----
  app::GatewayControl control(settled.data_dir);
  // ---- end of lifecycle control ----
  int status = 0;
  try {
    write_file_atomic(pid_path, std::to_string(::getpid()));
    StopSignal::install();
    print_banner(*server, settled);
    // ---- Lifecycle control: stop requests and forwarded device management ----
    {
      app::ControlHandlers handlers;
      handlers.shutdown = [weak = std::weak_ptr<api::GatewayServer>(server)] {
        if (auto live = weak.lock()) live->shutdown();
      };
      handlers.instance_id = server->instance_id();
      handlers.devices = [login_state](const Json& request) { return login_state->manage(request); };
      control.start(std::move(handlers));
    }
    // ---- end of lifecycle control ----
    server->serve_forever();
  } catch (...) {
    log_exception("Gateway stopped after a failure", std::current_exception());
    status = 1;
  }

  // Shutdown, always to the end.
  server->shutdown();
  chats->close();  // chat service: after the workers, before the listener sockets
  server->server_close();
  remove_pid_file_if_ours(pid_path);
  control.close();  // lifecycle control: always the very last step
  return status;
}

}  // namespace pelorin::run
