/*
 * Routes the integration manager's actions to the local Claude Code sessions held by ClaudeCli,
 * and answers for Claude Desktop with fixed "not connected" values or refusals. call handles the
 * general actions itself and forwards the rest when ClaudeCli knows the session. Creating a chat
 * goes through create_cli, which turns a project choice into a folder, origin and optional
 * identity checks before handing over to ClaudeCli.
 */
#include "clients/claude/claude_adapter.hpp"

#include <set>
#include <system_error>

#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/uuid.hpp"

namespace pelorin::claude {
namespace fs = std::filesystem;

namespace {
constexpr const char* kDesktopUnreachable = "Claude Desktop 文件桥接未连接或不支持此操作";

std::size_t utf8_length(const std::string& text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so this counts code points:
  // "中" is three bytes, E4 B8 AD, and adds 1.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}
}

ClaudeAdapter::ClaudeAdapter(fs::path directory, fs::path upload_root, ProfileResolver resolver)
    : directory_(std::move(directory)),
      cli_(std::make_unique<ClaudeCli>(std::move(upload_root), std::move(resolver))) {
  create_private_directories(directory_);
}

// An earlier explicit close() is followed by this one, so ClaudeCli::close has to tolerate a
// second call.
ClaudeAdapter::~ClaudeAdapter() { close(); }

void ClaudeAdapter::close() { cli_->close(); }

// The connection fields describe Claude Desktop and are constant here; just the two cli fields are
// read from ClaudeCli.
Json ClaudeAdapter::status() {
  const Json cli = cli_->status();
  return {{"connected", false},
          {"configured", false},
          {"capabilities", Json::object()},
          {"setupState", "unavailable"},
          {"desktopSupported", false},
          {"reason", "此网关尚未接入 Claude Desktop；可使用本机 Claude Code 会话"},
          {"cliAvailable", cli["cliAvailable"]},
          {"cliAuthReady", cli["cliAuthReady"]}};
}

// Projects are not stored anywhere: they are the distinct working folders of the listed sessions.
// Without a profile or a ready login the list is empty rather than an error.
Json ClaudeAdapter::cli_projects() {
  const auto profile = cli_->profile();
  Json projects = Json::array();
  if (!profile || !cli_->login_ready(*profile)) return projects;
  std::set<std::string> dirs;
  const Json listing = cli_->listing();
  for (const auto& row : listing["sessions"]) {
    const std::string cwd = text_of(row, "cwd");
    std::error_code ec;
    // The set drops duplicates and sorts the folders. Those since deleted are skipped, and the
    // error_code form keeps an unreadable path from throwing.
    if (!cwd.empty() && fs::is_directory(cwd, ec)) dirs.insert(cwd);
  }
  for (const auto& cwd : dirs) {
    // uuid5 gives the same key for the same origin and folder each time, which lets create_cli
    // rebuild the list and find the phone's choice by key. With the origin in the hashed name, the
    // same folder under another profile gets another key.
    projects.push_back({{"key", uuid5(kClaudeNamespace, "cli:project:" + profile->origin + ":" + cwd)},
                        {"name", fs::path(cwd).filename().string() + " · Claude Code"},
                        {"cwd", cwd},
                        {"surface", "cli"},
                        {"host", "local"},
                        {"origin", profile->origin},
                        {"createRequiresMessage", true}});
  }
  return projects;
}

Json ClaudeAdapter::project_environments() {
  Json environments = Json::array();
  const auto profile = cli_->profile();
  if (!profile) return environments;
  const auto auth = auth_status(*profile);
  if (!logged_in(auth)) return environments;
  // The fingerprint joins the origin in scope, so a change of account changes the scope even when
  // the profile stays the same.
  const std::string fingerprint = account_fingerprint(*profile, auth);
  environments.push_back({{"surface", "cli"},
                          {"host", "local"},
                          {"hostLabel", "此电脑"},
                          {"name", "Claude Code · 此电脑"},
                          {"scope", profile->origin + "|" + fingerprint},
                          {"origin", profile->origin},
                          {"accountFingerprint", fingerprint},
                          {"createRequiresMessage", true}});
  return environments;
}

Json ClaudeAdapter::create_cli(const Json& body) {
  const Json* message = field(body, "firstMessage");
  // "text" stands in when firstMessage is missing or null. A firstMessage of another type, such as
  // a number, is refused by the next check and does not fall back.
  if (message == nullptr || message->is_null()) message = field(body, "text");
  if (message == nullptr || !message->is_string() ||
      message->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos ||
      utf8_length(message->get<std::string>()) > 100000) {
    throw clients::ResumePreflightBlocked("首条消息不能为空");
  }
  // The folder comes from a directory project the manager checked again (with the identity and
  // account it was chosen with), or from a folder of this profile's own chats; never from the
  // phone's text.
  Json project;
  if (const Json* chosen = field(body, "directoryProject"); chosen != nullptr && chosen->is_object()) {
    if (text_of(*chosen, "surface") != "cli" || text_of(*chosen, "host") != "local") {
      throw clients::ResumePreflightBlocked(kDesktopUnreachable);
    }
    project = *chosen;
  } else {
    const std::string key = text_of(body, "projectKey");
    for (const Json& row : cli_projects()) {
      // An empty key matches nothing, so a request without a choice ends in the refusal below.
      if (!key.empty() && text_of(row, "key") == key) project = row;
    }
    if (!project.is_object()) throw clients::ResumePreflightBlocked("请选择桌面已有项目");
  }
  // Rows from cli_projects carry neither a directory identity nor an account fingerprint, so both
  // optionals stay empty for them and are filled just from a directory project.
  std::optional<Json> directory;
  if (const Json* identity = field(project, "directoryIdentity"); identity != nullptr && identity->is_object()) {
    directory = *identity;
  }
  std::optional<std::string> account;
  if (auto fingerprint = text_field(project, "accountFingerprint")) account = *fingerprint;
  return cli_->create(text_of(project, "cwd"), text_of(project, "origin"), message->get<std::string>(), directory,
                      account);
}

// Order matters: the actions answered here come before the session lookup, so they work with an
// empty or unknown sid. What remains needs a session that ClaudeCli contains.
Json ClaudeAdapter::call(const std::string& action, const std::string& sid, const Json& body) {
  if (action == "status") return status();
  if (action == "list") {
    Json listing = cli_->listing();
    listing["desktopConnected"] = false;
    return listing;
  }
  if (action == "projects") {
    Json projects = cli_projects();
    // The origin stays on this side; create_cli gets it back by looking up the key.
    for (Json& row : projects) row.erase("origin");
    return {{"projects", std::move(projects)}, {"createRequiresMessage", true}};
  }
  if (action == "create") return create_cli(body);
  // Trusting a workspace is a Claude Desktop confirmation; Claude Code needs none from here.
  if (action == "project-trust") throw clients::VantryUnavailable("当前客户端不支持远程确认工作区，请在原客户端确认");
  if (!sid.empty() && cli_->contains(sid)) return cli_->call(action, sid, body);
  // resume gets the preflight exception type, the one create_cli also throws; other actions on an
  // unknown session report the service as unavailable.
  if (action == "resume") throw clients::ResumePreflightBlocked(kDesktopUnreachable);
  throw clients::VantryUnavailable(kDesktopUnreachable);
}

std::optional<Json> ClaudeAdapter::model_identity(const std::string& sid) {
  if (sid.empty() || !cli_->contains(sid)) return std::nullopt;
  return cli_->model_identity(sid);
}

}  // namespace pelorin::claude
