// Desktop::start and Desktop::stop: the gateway as a detached `serve` child of this program, and
// its cooperative stop through the control files. Secrets reach the child only on its standard
// input; nothing is ever signalled or killed.
#include <unistd.h>

#include "app/desktop/desktop.hpp"
#include "app/lifecycle/lifecycle_files.hpp"
#include "app/lifecycle/lifecycle_requests.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "features/accounts/connection_vault.hpp"
#include "features/network/interfaces.hpp"
#include "features/network/legacy_selection.hpp"
#include "features/network/system_network.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

namespace {

bool executable_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && executable_file((fs::path(std::string(dir)) / name).string())) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

bool text_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

constexpr const char* kSwitchPhases[] = {"preparing", "stopping", "applying", "starting", "verifying", "restoring"};

}  // namespace

Json Desktop::start(const Json& request) {
  ensure_config();
  const GatewayStatus current = status();
  if (current.running) return Json{{"started", false}, {"message", "已连接正在运行的网关"}};
  // A gateway this controller does not manage owns the directory: a second one would refuse.
  if (DataDirectoryLock::held_elsewhere(data_dir())) throw Refusal(kDirectoryBusy);
  close_services();
  // The older address selection becomes an adapter selection before the preferences are read.
  network::migrate_legacy_interfaces(config_path(), network::enumerate_interfaces());
  const Json prefs = preferences();
  {
    std::error_code ec;
    if (!fs::is_directory(expand_home(prefs.value("codexHome", std::string())), ec))
      throw Refusal("请先选择存在的 Codex 数据目录");
  }

  const Json& connections = prefs["connections"];
  for (const auto& entry : connections) {
    if (!entry_enabled(entry)) continue;
    const std::string mode = entry.value("accessMode", std::string());
    if ((mode == "quick" || mode == "cloudflare") && !executable_file(prefs.value("cloudflared", std::string())))
      throw Refusal("未找到可运行的 cloudflared，请在“运行配置”中一键安装并保存，或关闭临时 Cloudflare 连接。");
  }
  for (const auto& entry : connections) {
    if (entry_enabled(entry) && entry.value("accessMode", std::string()) == "server" && !on_search_path("ssh"))
      throw Refusal("未找到 OpenSSH 客户端；请先安装或启用系统 SSH 客户端");
  }

  // Credentials: what the request gives, over what the vault holds.
  const Json given = request.is_object() ? request.value("connectionSecrets", Json::object()) : Json::object();
  Json resolved = Json::object();
  for (const auto& entry : connections) {
    if (!entry_enabled(entry) || !entry.contains("id") || !entry["id"].is_string()) continue;
    const std::string id = entry["id"].get<std::string>();
    const std::string mode = entry.value("accessMode", std::string());
    const std::string ssh_auth = entry.value("sshAuth", std::string());
    if (mode != "cloudflare" && !(mode == "server" && ssh_auth != "config")) continue;
    Json secrets = vault_->read(data_dir(), id);
    if (given.is_object() && given.contains(id) && given[id].is_object())
      for (const auto& [key, value] : given[id].items())
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) secrets[key] = value;
    if (mode == "cloudflare" && !text_field(secrets, "tunnelToken"))
      throw FieldError("tunnelToken", "请先填写并保存 Cloudflare Tunnel Token。", id);
    if (mode == "server" && ssh_auth == "password" && !text_field(secrets, "password"))
      throw FieldError("password", "请先填写并保存 SSH 密码。", id);
    resolved[id] = std::move(secrets);
  }

  // Preferences the gateway of this version cannot serve are refused here, not by a child that
  // would exit right after the start was reported.
  if (prefs.value("lan", false) == true) {
    const Json auth_settings = ensure_config().config.value("auth", Json::object());
    const Json mode = auth_settings.is_object() ? auth_settings.value("mode", Json()) : Json();
    if (mode == "none") throw Refusal(network::kLanNeedsPassword);
    // Every address the gateway will listen on is tried first, so a taken port or a vanished
    // adapter is reported here instead of by a child that exits right after the start.
    network::LanPreferences lan;
    lan.lan = true;
    lan.port = prefs["port"].get<int>();
    lan.lan_interfaces = network::selected_interfaces(prefs.value("lanInterfaces", Json()));
    lan.lan_addresses = network::selected_addresses(prefs.value("lanAddresses", Json()));
    for (const auto& address : network::bindings(lan, network::enumerate_interfaces()))
      if (!network::can_bind(address, lan.port))
        throw Refusal("所选网卡地址不可用或端口已被占用，请检查网卡与端口；不会自动开放其他网卡");
  }
  if (prefs.value("tunnel", false) == true)
    throw Refusal("此版本尚未提供 Cloudflare 临时外网入口，请关闭临时 Cloudflare 连接后再启动网关。");

  ProcessOptions options;
  options.argv = {paths_.program.string(), "serve", "--data-dir", data_dir().string(), "--connection-secrets-stdin"};
  options.cwd = data_dir();
  options.stdin_data = resolved.dump();
  rotate_log_file(data_dir() / kGatewayLogFile, kGatewayLogLimit);
  const pid_t pid = spawn_detached(options, data_dir() / kGatewayLogFile);
  log_info("Gateway started as process " + std::to_string(pid));
  start_deadline_ = std::chrono::steady_clock::now() + kStartWindow;
  return Json{{"started", true}, {"pid", pid}, {"message", "正在启动网关"}};
}

Json Desktop::stop() {
  const Json record = read_record(data_dir() / kControlRecordFile);
  if (record.is_object() && record.value("accountsManagement", false) == true) {
    Json phase;
    try {
      const Json accounts = request_pairing(data_dir(), Json{{"action", "accounts"}, {"value", Json::object()}},
                                            control_timeouts::switch_check);
      if (accounts.is_object() && accounts.contains("switch") && accounts["switch"].is_object())
        phase = accounts["switch"].value("phase", Json());
    } catch (const std::exception&) {
      // An account list that cannot be read does not hold the stop back.
    }
    for (const char* busy : kSwitchPhases)
      if (phase == busy) throw Refusal("请等待账号切换完成后再停止网关");
  }
  request_stop(data_dir());
  start_deadline_.reset();
  return Json{{"message", "网关已停止"}};
}

}  // namespace pelorin::app
