/*
 * Runs one action per process: the arguments are parsed first, then control goes to the gateway,
 * to a line-by-line request loop or to a single request. Except for serve, results and failures
 * leave as one JSON line each on standard output, built by the same success and failure helpers.
 * One-shot requests and the management loop share a dispatcher, which refuses names it has no
 * branch for. Input is bounded while it is being read, before any JSON parsing. Wrong usage exits
 * with 2 and a failed start or one-shot action with 1, whereas a failed request inside a loop is
 * answered and the loop goes on.
 */
#include "main/desktop_main.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "app/desktop/desktop.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "main/resources.hpp"
#include "main/run.hpp"

namespace fs = std::filesystem;

namespace pelorin::desktop {

namespace {

constexpr std::size_t kRequestLimit = 100000;      // characters of a one-shot request
constexpr std::size_t kSecretsLimit = 1000000;     // characters of serve's connection secrets
constexpr std::size_t kStreamLineLimit = 200000;   // characters of a stream line (a request and its wrapper)
constexpr const char* kNotInThisVersion = "此版本尚未提供该管理操作";

// Kept apart from the other failures because run_desktop answers it with the usage line on
// standard error and exit code 2, not with JSON.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Actions reached through the controller operation of the same name; each takes a JSON request.
const std::set<std::string>& request_actions() {
  // Membership also decides whether a one-shot run reads standard input, so an action added here
  // makes its caller supply a body or close the input.
  static const std::set<std::string> actions = {
      "start",   "service-access", "read-credentials", "server-setup",         "connection-credentials",
      "save",    "webhook-endpoint", "deployment",     "export-deployment",    "check-entry",
      "devices", "pairing",        "account",          "accounts",             "cli-access",
      "harness", "desktop-sessions", "notification-watches", "transfer-settings", "network-adaptation",
      "test-notification"};
  return actions;
}

bool known_action(const std::string& action) {
  static const std::set<std::string> others = {"serve",    "management-stream", "snapshot-stream", "snapshot",
                                               "stop",     "logs",              "update-prepare",  "update-apply"};
  return others.count(action) > 0 || request_actions().count(action) > 0;
}

struct Command {
  std::string action;
  std::optional<std::string> data_dir;
  std::optional<std::string> plan;
  bool secrets_stdin = false;
};

std::string usage_line(const std::string& program) {
  return "usage: " + program + " ACTION --data-dir DIR [--plan PATH] [--connection-secrets-stdin]";
}

// args must hold at least the action, as at(0) throws otherwise. Unknown arguments are collected
// rather than refused at once, so an invalid action is reported first, then all unknown arguments
// together, then a missing data directory. A repeated option keeps its last value.
Command parse(const std::vector<std::string>& args) {
  Command command;
  command.action = args.at(0);
  std::vector<std::string> unrecognized;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Accepts both spellings: "--plan=x" yields "x" and leaves i alone, while "--plan x" takes the
    // next argument and advances i so the loop does not see it again. "--plan=" yields an empty
    // value.
    auto value_of = [&](const std::string& name) -> std::string {
      if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) return arg.substr(name.size() + 1);
      if (i + 1 >= args.size()) throw UsageError("argument " + name + ": expected one argument");
      return args[++i];
    };
    if (arg == "--data-dir" || arg.rfind("--data-dir=", 0) == 0) {
      command.data_dir = value_of("--data-dir");
    } else if (arg == "--plan" || arg.rfind("--plan=", 0) == 0) {
      command.plan = value_of("--plan");
    } else if (arg == "--connection-secrets-stdin") {
      command.secrets_stdin = true;
    } else {
      unrecognized.push_back(arg);
    }
  }
  if (!known_action(command.action)) throw UsageError("argument ACTION: invalid choice: '" + command.action + "'");
  if (!unrecognized.empty()) {
    std::string joined;
    for (const auto& arg : unrecognized) joined += (joined.empty() ? "" : " ") + arg;
    throw UsageError("unrecognized arguments: " + joined);
  }
  // "--data-dir=" counts as missing too, so later code can dereference data_dir without a check.
  if (!command.data_dir || command.data_dir->empty())
    throw UsageError("the following arguments are required: --data-dir");
  return command;
}

// The compact dump has no raw line breaks, so one answer is exactly one line. Invalid UTF-8 is
// replaced because dump would otherwise throw, and the flush lets a reader on a pipe see the
// answer at once.
void print(const Json& answer) {
  std::cout << answer.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

Json success(Json result) { return Json{{"ok", true}, {"result", std::move(result)}}; }

// The failure answer: the failure's own sentence, and the field it belongs to when there is one.
Json failure_answer(const std::exception_ptr& error) {
  // This general sentence stands for any exception that is neither a FieldError nor a Failure; the
  // details of such an exception go to the log only.
  std::string message = "网关操作失败，请查看本机日志";
  Json validation;
  try {
    std::rethrow_exception(error);
  } catch (const FieldError& e) {
    message = e.message();
    // The connection id is null when the error names none. For other failures validation as a
    // whole stays null.
    validation = Json{{"field", e.field}, {"connectionId", e.connection_id.empty() ? Json() : Json(e.connection_id)}};
  } catch (const Failure& e) {
    message = e.message();
  } catch (...) {
    log_exception("Desktop operation failed", error);
  }
  return Json{{"ok", false}, {"error", message}, {"validation", validation}};
}

// UTF-8 continuation bytes look like 10xxxxxx, so counting the remaining bytes counts characters:
// C3 A9 is two bytes but one character.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// Standard input to its end, or nothing as soon as it holds more than `limit` characters (the
// rest is then left unread).
std::optional<std::string> read_input_within(std::size_t limit) {
  std::string text;
  std::size_t characters = 0;
  char chunk[65536];
  // The last chunk is usually short, which makes read() fail although bytes arrived; gcount()
  // keeps that chunk from being lost. The following pass reads nothing and ends the loop.
  while (std::cin.read(chunk, sizeof chunk) || std::cin.gcount() > 0) {
    const auto n = static_cast<std::size_t>(std::cin.gcount());
    // A character split across two chunks is still counted once, since only its first byte counts.
    characters += static_cast<std::size_t>(std::count_if(chunk, chunk + n, starts_character));
    if (characters > limit) return std::nullopt;
    text.append(chunk, n);
  }
  return text;
}

// A skipped line is distinct from the end of input, so a caller can answer it with an error and
// keep reading.
enum class LineRead { line, too_long, end };

// The next line of standard input without its newline. A line longer than `limit` characters is
// skipped to its end without being kept (too_long).
LineRead read_line_within(std::string& line, std::size_t limit) {
  line.clear();
  std::streambuf& in = *std::cin.rdbuf();
  bool any = false;
  std::size_t characters = 0;
  for (;;) {
    const int c = in.sbumpc();
    // A last line without a newline is still delivered; end is reported only when not a single
    // byte was left.
    if (c == std::char_traits<char>::eof()) return any ? LineRead::line : LineRead::end;
    any = true;
    if (c == '\n') return LineRead::line;
    // A line of exactly limit characters passes, and the first byte of the next character triggers
    // the skip. Draining up to the newline makes the next call start at a fresh line instead of in
    // the middle of this one.
    if (starts_character(static_cast<char>(c)) && ++characters > limit) {
      for (int rest = in.sbumpc(); rest != std::char_traits<char>::eof() && rest != '\n'; rest = in.sbumpc()) {
      }
      return LineRead::too_long;
    }
    line.push_back(static_cast<char>(c));
  }
}

// One JSON value making up the whole text: a NUL byte would end the parser's input early and hide
// what follows it, so text holding one is malformed. Throws what Json::parse throws.
Json parse_whole(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("bytes after the JSON value");
  return Json::parse(text);
}

// A request body: at most 100000 characters of a JSON object; empty means an empty object.
Json parse_request(const std::optional<std::string>& text) {
  // No text is how read_input_within reports input over the limit.
  if (!text) throw InvalidInput("管理请求过长");
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json request;
  try {
    request = parse_whole(*text);
  } catch (const std::exception&) {
    // Parser errors and the refusal of NUL bytes both end here, so the caller sees one sentence
    // for any malformed body.
    throw InvalidInput("管理请求格式不正确");
  }
  if (!request.is_object()) throw InvalidInput("管理请求格式不正确");
  return request;
}

// Shared by one-shot runs and the management loop, so a new branch serves both once their own name
// lists admit the action. snapshot, stop and logs ignore the request.
Json call(app::Desktop& desktop, const std::string& action, const Json& request) {
  if (action == "snapshot") return desktop.snapshot();
  if (action == "save") return desktop.save(request);
  if (action == "start") return desktop.start(request);
  if (action == "stop") return desktop.stop();
  if (action == "logs") return desktop.logs();
  if (action == "devices") return desktop.devices(request);
  if (action == "pairing") return desktop.pairing(request);
  if (action == "network-adaptation") return desktop.network_adaptation(request);
  if (action == "notification-watches") return desktop.notification_watches(request);
  if (action == "read-credentials") return desktop.read_credentials(request);
  if (action == "test-notification") return desktop.test_notification(request);
  if (action == "webhook-endpoint") return desktop.webhook_endpoint(request);
  if (action == "connection-credentials") return desktop.connection_credentials(request);
  // Reached by names the callers accept but no branch handles, "deployment" for one.
  throw Refusal(kNotInThisVersion);
}

app::DesktopPaths paths_for(const Command& command) {
  return app::DesktopPaths{fs::path(*command.data_dir), resource_root(), executable_path()};
}

// Answers each non-blank line with one JSON line, in order. A failure is answered as well and does
// not end the loop; only the end of input does, and the services are closed then.
int management_stream(app::Desktop& desktop) {
  // Narrower than the one-shot list: "pairing" is a known action but is refused here.
  static const std::set<std::string> allowed = {"accounts", "account", "cli-access", "desktop-sessions",
                                                "start",    "stop",    "save"};
  std::string line;
  for (LineRead read; (read = read_line_within(line, kStreamLineLimit)) != LineRead::end;) {
    if (read == LineRead::line && line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      if (read == LineRead::too_long) throw InvalidInput("管理请求过长");
      Json parsed;
      try {
        parsed = parse_whole(line);
      } catch (const std::exception&) {
        throw InvalidInput("不支持的本机管理操作");
      }
      // Anything but an object yields a null action and is refused just below, so the payload
      // lookup runs on objects only; value() throws on other types.
      const Json action = parsed.is_object() ? parsed.value("action", Json()) : Json();
      if (!action.is_string() || allowed.count(action.get<std::string>()) == 0)
        throw InvalidInput("不支持的本机管理操作");
      Json payload = parsed.value("payload", Json::object());
      // null and "" count as no payload. Other values are passed on unchanged, so a desktop
      // operation may receive something that is not an object.
      if (payload.is_null() || (payload.is_string() && payload.get<std::string>().empty())) payload = Json::object();
      print(success(action == "stop" ? desktop.stop() : call(desktop, action.get<std::string>(), payload)));
    } catch (...) {
      print(failure_answer(std::current_exception()));
    }
  }
  desktop.close_services();
  return 0;
}

int snapshot_stream(app::Desktop& desktop) {
  std::string line;
  for (LineRead read; (read = read_line_within(line, kStreamLineLimit)) != LineRead::end;) {
    if (read == LineRead::line && line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      if (read == LineRead::too_long) throw InvalidInput("不支持的状态查询");
      Json parsed;
      try {
        parsed = parse_whole(line);
      } catch (const std::exception&) {
        throw InvalidInput("不支持的状态查询");
      }
      // The object must have this one key: {"action":"snapshot"} passes, while the same object
      // with an added "payload" is refused.
      if (!(parsed.is_object() && parsed.size() == 1 && parsed.value("action", Json()) == "snapshot"))
        throw InvalidInput("不支持的状态查询");
      print(success(desktop.snapshot()));
    } catch (...) {
      print(failure_answer(std::current_exception()));
    }
  }
  return 0;
}

// `serve`: the gateway's command line built from the preferences; the connection entries and
// their secrets are handed over directly, never through the command line.
int serve(const std::string& program, const Command& command) {
  run::StartupExtras extras;
  std::vector<std::string> args;
  try {
    // The controller object lives only inside this block. What the gateway needs is copied to args
    // and extras, and the object is destroyed before the gateway starts.
    app::Desktop desktop(paths_for(command));
    const Json prefs = desktop.preferences();
    if (command.secrets_stdin) {
      // Standard input is read to its end, so the sender has to close it before startup can go on.
      // Blank input leaves connection_secrets as it was.
      const std::optional<std::string> input = read_input_within(kSecretsLimit);
      if (!input) throw InvalidInput("连接凭据过长");
      const std::string& text = *input;
      if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        try {
          extras.connection_secrets = parse_whole(text);
        } catch (const std::exception&) {
          throw InvalidInput("连接凭据格式不正确");
        }
        if (!extras.connection_secrets.is_object()) throw InvalidInput("连接凭据格式不正确");
      }
    }
    // A missing or non-string preference becomes "", which below means that the optional flag is
    // left out.
    auto text = [&](const char* key) {
      const Json value = prefs.value(key, Json());
      return value.is_string() ? value.get<std::string>() : std::string();
    };
    const Json port = prefs.value("port", Json());
    args.push_back("--config=" + desktop.config_path().string());
    // A port that is missing or not an integer falls back to the default.
    args.push_back("--port=" + (port.is_number_integer() ? std::to_string(port.get<long long>())
                                                         : std::to_string(app::kDefaultDesktopPort)));
    args.push_back("--codex-home=" + app::expand_home(text("codexHome")));
    if (prefs.value("lan", false) == true) args.push_back("--lan");
    if (prefs.value("tunnel", false) == true) args.push_back("--tunnel");
    if (!text("cloudflared").empty()) args.push_back("--cloudflared=" + text("cloudflared"));
    if (!text("ipcPath").empty()) args.push_back("--ipc-path=" + text("ipcPath"));
    if (!text("codexBin").empty()) args.push_back("--codex-bin=" + text("codexBin"));
    extras.connections = prefs.value("connections", Json::array());
  } catch (const Failure& e) {
    // Startup errors are plain text on standard error, unlike the JSON answers of the other
    // actions.
    std::cerr << program << ": error: " << e.message() << '\n' << std::flush;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << program << ": error: " << e.what() << '\n' << std::flush;
    return 1;
  }
  // Started by the controller, standard error is gateway.log: keep it to a bounded size.
  rotate_stderr_log(fs::path(*command.data_dir) / app::kGatewayLogFile, app::kGatewayLogLimit);
  return run::run_gateway(program, args, extras);
}

}  // namespace

// The umask is narrowed before any action runs, so files created from then on give group and
// others no access. serve branches off before the logging setup and the controller below, as it
// builds a controller of its own.
int run_desktop(const std::string& program, const std::vector<std::string>& args) {
  Command command;
  try {
    command = parse(args);
  } catch (const UsageError& e) {
    std::cerr << usage_line(program) << '\n' << program << ": error: " << e.what() << '\n' << std::flush;
    return 2;
  }
  ::umask(077);
  if (command.action == "serve") return serve(program, command);
  configure_logging();

  std::unique_ptr<app::Desktop> desktop;
  try {
    // A controller that cannot be built is answered as JSON for the stream actions too, before
    // they read a line.
    desktop = std::make_unique<app::Desktop>(paths_for(command));
  } catch (...) {
    print(failure_answer(std::current_exception()));
    return 1;
  }
  if (command.action == "management-stream") return management_stream(*desktop);
  if (command.action == "snapshot-stream") return snapshot_stream(*desktop);
  try {
    Json request = Json::object();
    // "update-prepare" reads a body although it is not in the list. The remaining one-shot actions
    // leave standard input alone, so "stop" or "logs" does not wait for a caller that keeps it
    // open.
    if (request_actions().count(command.action) || command.action == "update-prepare")
      request = parse_request(read_input_within(kRequestLimit));
    print(success(call(*desktop, command.action, request)));
    return 0;
  } catch (...) {
    print(failure_answer(std::current_exception()));
    return 1;
  }
}

}  // namespace pelorin::desktop
