/*
 * Builds the JSON a desktop settings screen shows from the preferences, the configuration and the
 * status files in the data directory, and carries out its device, credential and notification
 * requests. snapshot is the centre: it takes one gateway status and accepts a gateway, tunnel or
 * connection record only through owned_status, so records left by an earlier process drop out.
 * Device requests take one of two routes: to the running gateway through request_pairing, or, when
 * none runs, straight to the login state under the data directory's lock. Settings are read again
 * on each call, so no cached copy has to be kept in step with the files.
 */
#include "app/desktop/desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/desktop/desktop_logs.hpp"
#include "app/lifecycle/lifecycle_files.hpp"
#include "app/lifecycle/lifecycle_requests.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "features/accounts/connection_vault.hpp"
#include "features/auth/auth.hpp"
#include "features/auth/login_settings.hpp"
#include "features/network/interfaces.hpp"
#include "features/network/system_network.hpp"
#include "features/notifications/channel_test.hpp"
#include "features/notifications/publishers.hpp"
#include "features/notifications/settings.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

namespace {

constexpr const char* kNotificationsFile = "notifications.json";
constexpr const char* kSaveConnectionFirst = "请先保存连接配置。";
constexpr const char* kWebhookReadFormat = "Webhook 地址读取请求格式不正确";

// A failed read and a value that is not an object both give {}, so callers can use value() at once
// and one damaged file does not stop a whole snapshot.
Json read_object(const fs::path& path) {
  try {
    const Json value = read_json(path, Json::object());
    return value.is_object() ? value : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// The regular-file test is needed because a directory can pass X_OK too. The error_code form makes
// a missing path answer false instead of throwing.
bool executable_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The notification settings as the settings screen may see them: channel secrets emptied, only
// their presence shown.
Json notifications_view(const Json& settings) {
  Json view = settings;
  // The flags are computed from `settings`, not from the copy being emptied: a token "abc" gives
  // hasToken true and token "".
  for (const auto& [key, flag] : {std::pair{"token", "hasToken"}, std::pair{"barkKey", "hasBarkKey"},
                                  std::pair{"pushplusToken", "hasPushplusToken"}}) {
    view[flag] = !text_of(settings, key).empty();
    view[key] = "";
  }
  // Merged last, so the webhook fields meant for display replace those copied from the settings.
  view.update(pelorin::notifications::visible_webhook(settings));
  return view;
}

// A status file of the running gateway counts only when it names the gateway's process.
Json owned_status(const fs::path& path, const GatewayStatus& status) {
  // Refusal is a null value, not {}, so callers test is_object() to tell whether the record
  // counts.
  if (!status.running) return Json();
  const Json value = read_record(path);
  if (!value.is_object() || value.value("pid", Json()) != status.pid) return Json();
  return value;
}

// The addresses at which the phone reaches the running gateway, as its entry-address messages list
// them: fixed connections (a server or Cloudflare one only while connected), the quick tunnel, then
// the LAN addresses; no duplicates.
Json entry_urls(const Json& prefs, const Json& external, const std::string& quick_url,
                std::vector<std::string> lan_addresses, int port) {
  Json urls = Json::array();
  // Trailing slashes go before the comparison, so the same address with and without one is listed
  // once. The first occurrence keeps its place, which makes the order of the add calls the order
  // of the result.
  const auto add = [&urls](std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty() && std::find(urls.begin(), urls.end(), Json(url)) == urls.end()) urls.push_back(url);
  };
  for (const auto& entry : prefs.value("connections", Json::array())) {
    if (!entry_enabled(entry)) continue;
    const std::string mode = text_of(entry, "accessMode");
    // `external` is keyed by connection id and holds only records of the running gateway, so a
    // connection without one counts as not connected.
    const Json state = external.value(text_of(entry, "id"), Json::object());
    const bool connected = state.is_object() && state.value("state", Json()) == "connected";
    if (mode == "nas" || mode == "external" || ((mode == "server" || mode == "cloudflare") && connected))
      add(text_of(entry, "publicUrl"));
  }
  add(quick_url);
  // The order is that of text, not of numbers: an address ending in .10 comes before its neighbour
  // ending in .9.
  std::sort(lan_addresses.begin(), lan_addresses.end());
  for (const auto& address : lan_addresses) add("http://" + address + ":" + std::to_string(port));
  return urls;
}

std::string first_line(const fs::path& path) {
  try {
    const std::string text = read_file(path);
    // Without a newline, find gives npos and substr takes the whole text. A Windows line end is
    // removed as well: "abc\r\n" gives "abc".
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

Desktop::Desktop(DesktopPaths paths, accounts::CredentialStore* store) : paths_(std::move(paths)) {
  // Made absolute before anything is built on it, so a later change of the working directory does
  // not move the files.
  paths_.data_dir = fs::absolute(expand_home(paths_.data_dir.string())).lexically_normal();
  create_private_directories(paths_.data_dir);
  vault_ = store ? std::make_unique<accounts::ConnectionVault>(*store) : std::make_unique<accounts::ConnectionVault>();
}

Desktop::~Desktop() { close_services(); }

Json Desktop::preferences() const { return read_preferences(paths_); }

GatewayStatus Desktop::status() const {
  const Json prefs = preferences();
  const Json port = prefs.value("port", Json());
  // A port that is missing or not an integer falls back to the default instead of failing the
  // status query.
  const int number = port.is_number_integer() ? port.get<int>() : kDefaultDesktopPort;
  return gateway_status(paths_.data_dir, number);
}

LoadedConfig Desktop::ensure_config() const { return app::ensure_config(config_path()); }

void Desktop::close_services() {
  // The in-process chat and integration services arrive with their own features; the login
  // state used for device management lives only for one request.
}

// False as long as no deadline is set.
bool Desktop::start_window_open() const {
  return start_deadline_ && std::chrono::steady_clock::now() < *start_deadline_;
}

// Finds a saved connection by its id and returns a copy; an unknown id and an unusable one give
// the same error.
Json Desktop::connection(const Json& preferences, const Json& id) const {
  // Without this test a null id would match an entry that has no id, because value() gives null
  // for the missing field.
  if (id.is_string()) {
    for (const auto& entry : preferences.value("connections", Json::array()))
      if (entry.is_object() && entry.value("id", Json()) == id) return entry;
  }
  throw InvalidInput(kSaveConnectionFirst);
}

Json Desktop::snapshot() {
  const Json config = ensure_config().config;
  const Json prefs = preferences();
  const int port = prefs["port"].is_number_integer() ? prefs["port"].get<int>() : kDefaultDesktopPort;
  // Taken once and used for every record below, so all parts of the snapshot are judged against
  // the same process.
  const GatewayStatus status = gateway_status(paths_.data_dir, port);
  const fs::path& dir = paths_.data_dir;
  const bool lan = prefs.value("lan", false) == true;

  // Network status of the running gateway, trusted only when it matches it and the preferences.
  Json network = owned_status(dir / "network-status.json", status);
  if (network.is_object()) {
    // With lan off the mode must be "off"; with it on, null lanInterfaces means "all" and anything
    // else "selected". A gateway still running under earlier preferences reports another mode, and
    // its record is then dropped.
    const std::string expected = !lan ? "off" : prefs["lanInterfaces"].is_null() ? "all" : "selected";
    if (network.value("instanceId", Json()) != status.instance_id || network.value("mode", Json()) != expected) {
      network = Json();
    } else {
      network.erase("updatedAt");
    }
  }
  // The running gateway's view of the adapters, else a fresh look; its served addresses, else what
  // a start would serve.
  std::vector<network::InterfaceRow> rows;
  // While no gateway runs, owned_status gives null, so the adapters are enumerated here and `rows`
  // is filled whenever the stopped branch below needs it.
  if (!(network.is_object() && network.contains("interfaces"))) rows = network::enumerate_interfaces();
  Json interfaces = Json::array();
  if (network.is_object() && network.contains("interfaces")) {
    interfaces = network["interfaces"];
  } else {
    for (const auto& row : rows) interfaces.push_back(network::row_json(row));
  }
  std::vector<std::string> lan_addresses;
  // For a running gateway only its own reported addresses count, and entries that do not parse as
  // IPv4 are skipped. If its record was dropped, the list stays empty and is not filled from the
  // adapters.
  if (status.running && network.is_object() && network.contains("addresses") && network["addresses"].is_array()) {
    for (const auto& address : network["addresses"])
      if (address.is_string() && network::parse_ipv4(address.get<std::string>()))
        lan_addresses.push_back(address.get<std::string>());
  } else if (!status.running) {
    try {
      network::LanPreferences scope;
      // Set whatever the preference says; whether the addresses are used is decided by the tests
      // of `lan` further down.
      scope.lan = true;
      scope.lan_interfaces = network::selected_interfaces(prefs.value("lanInterfaces", Json()));
      lan_addresses = network::desired_addresses(scope, rows);
    } catch (const std::exception&) {
      // a selection that does not validate shows no address; saving it again reports why
    }
  }

  std::vector<std::string> hosts;
  // A missing localAccess counts as on; only an explicit false removes the local hosts.
  if (prefs.value("localAccess", true) != false) hosts = {"127.0.0.1", "localhost"};
  if (lan) hosts.insert(hosts.end(), lan_addresses.begin(), lan_addresses.end());

  const Json tunnel_status = owned_status(dir / "cloudflare-status.json", status);
  std::string quick_url;
  const fs::path quick_file = dir / fs::u8path(kQuickTunnelUrlFile);
  // The URL file does not say which process wrote it, so it is believed only when the tunnel
  // status belongs to this gateway and says "ready".
  if (status.running && prefs.value("tunnel", false) == true && fs::exists(quick_file) &&
      tunnel_status.is_object() && tunnel_status.value("state", Json()) == "ready") {
    const std::string line = first_line(quick_file);
    if (line.rfind("https://", 0) == 0) quick_url = line;
  }
  Json urls = Json::array();
  for (const auto& url : fixed_public_urls(prefs["connections"])) urls.push_back(url + "/");
  if (!quick_url.empty()) urls.push_back(quick_url);
  // localhost is passed over because the loopback address already gives the link to this computer.
  for (const auto& host : hosts)
    if (host != "localhost") urls.push_back("http://" + host + ":" + std::to_string(port) + "/");

  Json external = Json::object();
  for (const auto& entry : prefs["connections"]) {
    const std::string id = text_of(entry, "id");
    if (id.empty()) continue;
    // A connection with id "a1" reports in ssh-status-a1.json. One without an accepted record is
    // left out of `external` altogether.
    const Json value = owned_status(dir / ("ssh-status-" + id + ".json"), status);
    if (value.is_object()) external[id] = value;
  }

  const Json auth = config.value("auth", Json::object());
  Json auth_view = Json::object();
  // Only these three fields are copied, so the rest of the auth section stays out of the snapshot.
  // Each has its own default, and an auth value that is not an object gets all three.
  auth_view["username"] = auth.is_object() && auth.contains("username") ? auth["username"] : Json("admin");
  auth_view["mode"] = auth.is_object() && auth.contains("mode") ? auth["mode"] : Json("password");
  auth_view["sessionHours"] =
      auth.is_object() && auth.contains("sessionHours") ? auth["sessionHours"] : Json(auth::kDefaultSessionHours);

  Json adaptation = read_object(dir / "network-adaptation.json");
  const Json enabled = adaptation.value("enabled", Json());

  Json out = Json::object();
  out["preferences"] = prefs;
  out["auth"] = auth_view;
  out["origins"] = config.value("origins", Json::array());
  out["notifications"] = notifications();
  out["watches"] = watch_list();
  // Empty while the gateway is stopped, although `urls` then still lists what a start would serve.
  // LAN addresses are withheld when lan is off.
  out["notificationUrls"] = status.running ? entry_urls(prefs, external, quick_url, lan ? lan_addresses : std::vector<std::string>{}, port)
                                           : Json::array();
  out["securityNotificationStatus"] = read_object(dir / "security-notifications.json");
  out["addressNotificationStatus"] = read_object(dir / "address-notifications.json");
  out["notificationStatus"] = read_object(dir / "notification-status.json");
  out["dataDir"] = dir.string();
  out["credentialsAvailable"] = fs::exists(first_login_path(dir));
  out["networkInterfaces"] = interfaces;
  out["networkStatus"] = network;
  // Only a stored boolean true counts as enabled; a number, a text or a missing field gives false.
  out["networkAdaptation"] = Json{{"enabled", enabled.is_boolean() && enabled.get<bool>()}, {"running", status.running}};
  out["runtime"] = status.to_json();
  out["urls"] = urls;
  out["externalStatus"] = external;
  const std::string cloudflared = text_of(prefs, "cloudflared");
  out["cloudflared"] = Json{{"path", cloudflared}, {"available", executable_file(cloudflared)}};
  // Null means that this gateway has no tunnel record. With a record, url stays null until the
  // tunnel has a usable address, so the screen can tell the two states apart.
  if (tunnel_status.is_object()) {
    Json quick = tunnel_status;
    quick["url"] = quick_url.empty() ? Json() : Json(quick_url);
    out["quickTunnel"] = quick;
  } else {
    out["quickTunnel"] = nullptr;
  }
  return out;
}

Json Desktop::notifications() const { return notifications_view(pelorin::notifications::read_settings(paths_.data_dir)); }

Json Desktop::logs() {
  const Json prefs = preferences();
  // Taken from the stored settings, not from notifications(), whose secrets are already emptied:
  // redact needs the real values to find them in the logs.
  const std::vector<std::string> secrets = notification_secrets(read_object(paths_.data_dir / kNotificationsFile));
  std::vector<std::pair<std::string, fs::path>> sources = {{"Gateway", paths_.data_dir / kGatewayLogFile},
                                                           {"Cloudflare", paths_.data_dir / "tunnel.log"}};
  for (const auto& entry : prefs["connections"]) {
    const std::string id = text_of(entry, "id");
    // Only server connections get an ssh-tunnel log here. A slash in the id would turn the file
    // name into a path through another directory, so such an entry is skipped.
    if (id.empty() || text_of(entry, "accessMode") != "server" || id.find('/') != std::string::npos) continue;
    const std::string name = text_of(entry, "name");
    sources.emplace_back(name.empty() ? id : name, paths_.data_dir / ("ssh-tunnel-" + id + ".log"));
  }
  Json sections = Json::array();
  std::string text;
  for (const auto& [name, path] : sources) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    // Redaction comes before the text is stored, so the sections and the joined text both carry
    // the redacted form.
    const std::string body = redact(newest_records_first(log_tail(path)), secrets);
    // The blank line depends on text already collected, not on the position in the list, since
    // missing log files are skipped.
    if (!text.empty()) text += "\n\n";
    text += "--- " + name + " ---\n" + body;
    sections.push_back(Json{{"name", name}, {"text", body}});
  }
  return Json{{"sections", sections}, {"text", text}};
}

// No lock is taken when a gateway runs. Otherwise it waits up to two seconds and throws Refusal if
// the directory is still held; the caller keeps the returned lock for as long as it works on the
// files.
std::optional<DataDirectoryLock> Desktop::hold_directory(const GatewayStatus& status) const {
  if (status.running) return std::nullopt;
  auto lock = DataDirectoryLock::acquire(paths_.data_dir, std::chrono::seconds(2));
  if (!lock) throw Refusal(kDirectoryBusy);
  return lock;
}

Json Desktop::devices(const Json& request) {
  const GatewayStatus st = status();
  if (st.running) {
    // The running gateway must announce device management in its record; without that the request
    // is refused before anything is sent.
    if (st.record.value("deviceManagement", false) != true) throw Refusal("请重新启动网关以启用设备管理");
    close_services();
    // From here start_window_open answers false until a new deadline is set.
    start_deadline_.reset();
    const Json action = request.is_object() ? request.value("action", Json("list")) : Json("list");
    // The last argument is false only for a listing. A request that is not an object, or has no
    // action, counts as "list".
    return request_pairing(paths_.data_dir, Json{{"action", "devices"}, {"value", request}}, control_timeouts::devices,
                           action != "list");
  }
  // A record without a running gateway leaves its state unclear, so the login files are not opened
  // directly.
  if (st.record.is_object()) throw Refusal("网关状态暂不可用，请稍后刷新设备列表");
  // Taken before the configuration is read and held as a local until manage has returned, so
  // reading and changing the login state happen under one lock.
  const auto directory = hold_directory(st);
  const Json config = ensure_config().config;
  auth::Auth login_state(config.value("auth", Json::object()), paths_.data_dir);
  return login_state.manage(request);
}

// Answers one of three forms: a channel gives a single webhook URL, an id gives that connection's
// stored secrets, and neither gives the notification tokens with the first login password.
Json Desktop::read_credentials(const Json& request) {
  if (!request.is_object()) throw InvalidInput(kWebhookReadFormat);
  const Json settings = read_object(paths_.data_dir / kNotificationsFile);
  if (request.contains("channel")) {
    // Any other key is refused, so a request naming both a channel and a connection id fails here
    // and never reaches the second form.
    for (const auto& [key, value] : request.items())
      if (key != "channel" && key != "webhookId") throw InvalidInput(kWebhookReadFormat);
    // A missing webhookId and an explicit null both select "legacy".
    const Json id = request.value("webhookId", Json("legacy"));
    if (request["channel"] != "webhook" || !(id.is_string() || id.is_null())) throw InvalidInput(kWebhookReadFormat);
    const Json config = pelorin::notifications::webhook_config(settings, id.is_null() ? Json("legacy") : id);
    return Json{{"webhookUrl", text_of(config, "webhookUrl")}};
  }
  if (request.contains("id")) {
    const Json entry = connection(preferences(), request["id"]);
    // connection() matches only text ids, so the conversion to a string cannot fail here.
    return vault_->read(paths_.data_dir, entry["id"].get<std::string>());
  }
  return Json{{"token", text_of(settings, "token")},
              {"barkKey", text_of(settings, "barkKey")},
              {"pushplusToken", text_of(settings, "pushplusToken")},
              {"password", first_login_password(paths_.data_dir)}};
}

Json Desktop::test_notification(const Json& request) {
  namespace nt = pelorin::notifications;
  const Json channel_value = request.value("channel", Json("ntfy"));
  const std::string channel = channel_value.is_string() ? channel_value.get<std::string>() : "";
  const Json settings = nt::read_settings(paths_.data_dir);
  if (channel == "address") {
    std::vector<std::string> urls;
    // The list is the snapshot's own, so the test uses the same addresses the screen shows; with
    // the gateway stopped it is empty.
    for (const auto& url : snapshot().value("notificationUrls", Json::array()))
      if (url.is_string()) urls.push_back(url.get<std::string>());
    return Json{{"message", nt::send_address_test(settings, urls)}};
  }
  // A name such as "webhook:abc" is refused even if it has a display name: a single webhook is
  // chosen by channel "webhook" together with webhookId.
  if (nt::channel_display_name(channel).empty() || channel.starts_with("webhook:")) throw InvalidInput("未知通知通道");
  if (request.contains("webhookId") && channel != "webhook") throw InvalidInput("Webhook 标识只适用于 Webhook 测试");
  const std::string accepted = nt::send_channel_test(settings, channel, request.value("webhookId", Json()));
  return Json{{"message", accepted + " 已接受测试通知，请在手机确认是否收到"}};
}

Json Desktop::webhook_endpoint(const Json& request) {
  // The answer is built from the document that the save returned, in its display form, with the id
  // of the selected webhook added.
  auto [document, selected] = pelorin::notifications::save_webhook_endpoint(paths_.data_dir, request);
  Json out = pelorin::notifications::visible_webhook(document);
  out["selectedWebhookId"] = selected;
  return out;
}

Json Desktop::connection_credentials(const Json& request) {
  // A request that is not an object becomes a null id, for which connection() throws, so
  // request.value below runs only on an object. Secrets are thus stored only for a connection
  // already in the preferences.
  const Json id = request.is_object() ? request.value("id", Json()) : Json();
  const Json entry = connection(preferences(), id);
  vault_->save(paths_.data_dir, entry["id"].get<std::string>(), request.value("secrets", Json::object()));
  return Json{{"message", "连接凭据已保存到系统凭据存储。"}};
}

}  // namespace pelorin::app
