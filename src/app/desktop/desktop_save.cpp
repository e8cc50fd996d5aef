// Desktop::save: the settings screen's save of desktop preferences and gateway configuration
// together, validated field by field, under the configuration's session-file lock.
#include <arpa/inet.h>

#include <set>

#include "app/desktop/desktop.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/session_file_lock.hpp"
#include "core/utf8.hpp"
#include "features/auth/auth.hpp"
#include "features/auth/login_settings.hpp"
#include "features/auth/password_record.hpp"
#include "features/network/interfaces.hpp"
#include "features/network/legacy_selection.hpp"
#include "features/network/system_network.hpp"
#include "features/notifications/settings.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

namespace {

constexpr std::size_t kMaxListEntries = 256;

// Strips ASCII whitespace at both ends; a blank text gives an empty string. For "  ab " begin is 2
// and end is 3, so two characters are taken from index 2.
std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end + 1 - begin);
}

bool usable_lan_ipv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  const uint32_t value = ntohl(address.s_addr);
  return (value >> 24) != 127 && value != 0 && (value >> 28) != 0xE && value != 0xFFFFFFFFu;
}

// lanAddresses: null or at most 256 usable LAN IPv4 addresses, duplicates dropped.
Json lan_addresses(const Json& value) {
  static constexpr const char* kMessage = "请选择有效的局域网 IPv4 地址";
  if (value.is_null()) return value;
  // The limit counts the raw items before duplicates are dropped, so 257 copies of one address are
  // refused.
  if (!value.is_array() || value.size() > kMaxListEntries) throw FieldError("lan-scope", kMessage);
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& item : value) {
    if (!item.is_string()) throw FieldError("lan-scope", kMessage);
    const std::string address = trim(item.get<std::string>());
    if (!usable_lan_ipv4(address)) throw FieldError("lan-scope", kMessage);
    if (seen.insert(address).second) out.push_back(address);
  }
  return out;
}

// lanInterfaces: null or at most 256 non-blank ids of at most 256 characters, trimmed, deduplicated.
Json lan_interfaces(const Json& value) {
  static constexpr const char* kMessage = "请选择有效的局域网网卡";
  if (value.is_null()) return value;
  if (!value.is_array() || value.size() > kMaxListEntries) throw FieldError("lan-scope", kMessage);
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& item : value) {
    if (!item.is_string()) throw FieldError("lan-scope", kMessage);
    const std::string id = trim(item.get<std::string>());
    // Length is counted in code points, so an adapter id in Chinese gets the same 256 characters
    // as an ASCII one.
    if (id.empty() || code_point_count(id) > 256) throw FieldError("lan-scope", kMessage);
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Checks the form of a path text, not whether the path exists. An empty string passes, which lets
// the optional paths stay unset.
void check_path_text(const Json& value, const char* field) {
  if (!value.is_string()) throw FieldError(field, "路径格式不正确");
  const std::string& text = value.get_ref<const std::string&>();
  // An embedded NUL would cut the path short in system calls. UTF-8 validity is tested before the
  // code points are counted, and the limit of 4096 is in code points, not bytes.
  if (text.find('\0') != std::string::npos || !is_valid_utf8(text) || code_point_count(text) > 4096)
    throw FieldError(field, "路径格式不正确");
}

// Returns a copy. The fallback stands in for an absent key or a non-object parent; a key that is
// present with null yields null, so callers still have to check the type.
Json member_or(const Json& object, const char* key, const Json& fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

}  // namespace

// Steps 1 to 6 merge and check without writing any settings, so a bad field or a refusal there
// leaves the stored values as they were. Changes begin with step 7: stale services are closed,
// then notification settings, configuration and desktop.json are written in that order. A new
// check that can reject the request therefore belongs before step 7.
Json Desktop::save(const Json& request) {
  const Json request_prefs = member_or(request, "preferences", Json::object());
  const Json request_auth = member_or(request, "auth", Json::object());
  ensure_config();
  {
    // Held over the whole read, check and write sequence. With a shorter hold, another user of
    // this lock could change the configuration after it was read, and the write at the end would
    // overwrite that change.
    SessionFileLock lock(config_path());
    Json config = read_json(config_path(), Json::object());
    if (!config.is_object()) throw std::runtime_error("Configuration is not a JSON object");
    const Json current = preferences();

    // 1. The new preferences: only keys that the current ones have.
    Json prefs = current;
    // A `preferences` value that is not an object changes nothing, and keys unknown to the current
    // set are dropped silently.
    if (request_prefs.is_object())
      for (const auto& [key, value] : request_prefs.items())
        if (current.contains(key)) prefs[key] = value;
    if (!prefs["connections"].is_array()) prefs["connections"] = current["connections"];
    // An older shell sends only the address selection: carry it onto today's adapters. A selection
    // that no single adapter explains keeps the addresses and never widens to every adapter.
    if (request_prefs.is_object()) {
      const bool gives_interfaces = request_prefs.contains("lanInterfaces");
      // request_prefs is const, and the const operator[] must not be used on an absent key, hence
      // the contains test first. The condition below relies on short-circuiting for the same
      // reason.
      const Json& addresses = request_prefs.contains("lanAddresses") ? request_prefs["lanAddresses"] : Json();
      // Migration runs when the interfaces are absent or null while addresses are given. An
      // explicit interface list wins over the addresses.
      if ((!gives_interfaces || request_prefs["lanInterfaces"].is_null()) && !addresses.is_null()) {
        const Json record = Json{{"lanAddresses", addresses}};
        const auto migrated = network::migrated_selection(record, Json(), network::enumerate_interfaces());
        prefs["lanInterfaces"] = migrated ? *migrated : Json();
      }
    }
    bool quick = false;
    for (const auto& entry : prefs["connections"])
      if (entry_enabled(entry) && entry.value("accessMode", std::string()) == "quick") quick = true;
    // Derived from the merged entries, so a `tunnel` value sent in the request has no effect.
    prefs["tunnel"] = quick;

    // 2. Field checks.
    const Json& port = prefs["port"];
    // The type test comes first, so 8080.0 or "8080" is refused. Reading as long long keeps 70000
    // intact for the range test, where a 16-bit read would wrap it to 4464.
    if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535)
      throw FieldError("port", "端口必须为 1–65535");
    // The cleaned lists replace the raw ones, so the comparison with a running gateway and both
    // files below see trimmed values without duplicates.
    prefs["lanAddresses"] = lan_addresses(prefs["lanAddresses"]);
    prefs["lanInterfaces"] = lan_interfaces(prefs["lanInterfaces"]);
    for (const char* key : {"lan", "tunnel", "autoStart", "localAccess"})
      if (!prefs[key].is_boolean()) throw InvalidInput("网络开关格式不正确");
    for (const auto& [key, field] : {std::pair{"codexHome", "codex-home"}, std::pair{"codexBin", "codex-bin"},
                                     std::pair{"ipcPath", "ipc-path"}, std::pair{"cloudflared", "cloudflared"}})
      check_path_text(prefs[key], field);
    {
      std::error_code ec;
      // The check expands `~`, but the preference keeps the text as entered. An empty value passes
      // the text check and is refused here, and the error_code overload reports an unreadable path
      // as a missing directory.
      if (!fs::is_directory(expand_home(prefs["codexHome"].get<std::string>()), ec))
        throw FieldError("codex-home", "Codex 数据目录不存在");
    }

    // 3. A running gateway keeps its network and paths.
    const GatewayStatus status = gateway_status(data_dir(), current["port"].is_number_integer()
                                                                ? current["port"].get<int>()
                                                                : kDefaultDesktopPort);
    // Kept in a local so that whatever it holds stays held until the writes at the end of this
    // block are done.
    const auto directory = hold_directory(status);
    // The status was asked on the port of the current preferences, since a running gateway was not
    // started with the one being requested. Every merged key except autoStart must equal its
    // current value, including the derived `tunnel` and any migrated interfaces.
    if (status.running) {
      for (const auto& [key, value] : prefs.items())
        if (key != "autoStart" && (!current.contains(key) || current[key] != value))
          throw Refusal("请先停止网关再更改网络或运行路径，以免正在使用的地址失效");
    }

    // 4. Login.
    const Json old_auth = config.value("auth", Json::object());
    // Mode and username have no fallback to the stored login: leaving either out gives null and
    // fails the check below, so the shell must send both with each save.
    const Json mode = member_or(request_auth, "mode", Json());
    const Json username = member_or(request_auth, "username", Json());
    if (!(mode == "password" || mode == "none") || !username.is_string() ||
        trim(username.get<std::string>()).empty() || code_point_count(username.get<std::string>()) > 200)
      throw FieldError("username", "请填写有效的登录账号和登录方式");
    // Revoking is the default; a request has to send false to ask for the bindings to be kept.
    const Json revoke = member_or(request_auth, "revokeBoundDevices", Json(true));
    if (!revoke.is_boolean()) throw FieldError("revoke-bound-devices", "设备撤销选项格式不正确");
    // The session length falls back from the request to the stored configuration and then to the
    // built-in default.
    const Json configured_hours = member_or(old_auth, "sessionHours", Json(auth::kDefaultSessionHours));
    const int hours = at_field("session-hours", [&] {
      return auth::session_hours(member_or(request_auth, "sessionHours", configured_hours));
    });
    const Json password = member_or(request_auth, "password", Json(""));
    if (!password.is_string()) throw FieldError("password", "新密码至少需要 12 个字符");
    const std::string new_password = password.get<std::string>();
    // Empty means that the password stays as it is. Otherwise 12 to 1000 code points are needed,
    // so twelve Chinese characters suffice although they take 36 bytes.
    if (!new_password.empty() && (code_point_count(new_password) < 12 || code_point_count(new_password) > 1000))
      throw FieldError("password", "新密码至少需要 12 个字符");

    // A LAN listener is reachable by every device on the network: never without a password.
    if (prefs["lan"] == true && mode == "none") throw InvalidInput(network::kLanNeedsPassword);

    // 5. Phone bindings survive a password change only on request and with the same login.
    const std::string old_mode = member_or(old_auth, "mode", Json("password")).is_string()
                                     ? member_or(old_auth, "mode", Json("password")).get<std::string>()
                                     : std::string();
    const Json old_username = member_or(old_auth, "username", Json(""));
    // Needs a new password, an explicit false for revoking, password mode before and after, and
    // the same username apart from surrounding blanks. A changed username or a switch from `none`
    // takes the plain write in step 9.
    const bool keep_bindings = !new_password.empty() && !revoke.get<bool>() && old_mode == "password" &&
                               mode == "password" && old_username.is_string() &&
                               trim(old_username.get<std::string>()) == trim(username.get<std::string>());
    // port_occupied counts as well: something that answers like a gateway is on the port but could
    // not be matched to the control record.
    if (keep_bindings && (status.running || status.port_occupied))
      throw Refusal("请先停止网关再更改密码并保留手机绑定");

    // 6. Origins.
    const Json requested_origins = member_or(request, "origins", config.value("origins", Json::array()));
    if (!requested_origins.is_array()) throw FieldError("origins", "额外 HTTPS 源格式不正确");
    // Fixed URLs of the old entries are taken out of the requested origins and those of the new
    // entries appended, so a removed entry leaves no origin behind. With old URL A, new URL C and
    // requested [A, B] the result is [B, C]. An unchanged save of [B, A] with A still fixed gives
    // [B, A] again, which the order-sensitive comparison below needs while the gateway runs.
    const std::vector<std::string> old_fixed = fixed_public_urls(current["connections"]);
    const std::vector<std::string> new_fixed = fixed_public_urls(prefs["connections"]);
    std::vector<std::string> origins;
    for (const auto& item : requested_origins) {
      if (!item.is_string()) throw FieldError("origins", "额外 HTTPS 源格式不正确");
      std::string origin = trim(item.get<std::string>());
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      at_field("origins", [&] { validate_extra_origin(origin); });
      // Validation has already run at this point, so even an origin that is about to be dropped
      // must be well formed.
      if (std::find(old_fixed.begin(), old_fixed.end(), origin) != old_fixed.end()) continue;
      if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(origin);
    }
    for (const auto& url : new_fixed)
      if (std::find(origins.begin(), origins.end(), url) == origins.end()) origins.push_back(url);
    Json origins_json(origins);
    if (status.running && origins_json != config.value("origins", Json::array()))
      throw Refusal("请先停止网关再更改 HTTPS 地址，保存后重新启动");

    // 7. Other Codex paths make the in-process services stale.
    for (const char* key : {"codexHome", "codexBin", "ipcPath"})
      if (prefs[key] != current[key]) {
        close_services();
        break;
      }

    // 8. The notification settings (validated and saved whole; secrets left empty are kept).
    if (const Json n = member_or(request, "notifications", Json::object()); !n.is_null()) {
      if (!n.is_object()) throw InvalidInput("通知配置格式不正确");
      // Null and an empty object both mean that the request leaves the notification settings
      // alone.
      if (!n.empty()) pelorin::notifications::save_settings(data_dir(), n);
    }

    // 9. The configuration.
    Json new_auth = old_auth.is_object() ? old_auth : Json::object();
    // Starting from the old record keeps the stored password data and any other auth keys when no
    // new password is given.
    new_auth["mode"] = mode;
    new_auth["username"] = trim(username.get<std::string>());
    new_auth["sessionHours"] = hours;
    if (!new_password.empty()) auth::apply_password_record(new_auth, auth::make_password_record(new_password));
    config["auth"] = new_auth;
    config["origins"] = origins_json;
    // The first enabled fixed entry supplies the single public URL; without one it is written as
    // an empty string, which clears an earlier value.
    config["publicUrl"] = new_fixed.empty() ? std::string() : new_fixed.front();
    config["connections"] = prefs["connections"];
    config["lanAddresses"] = prefs["lanAddresses"];
    config["lanInterfaces"] = prefs["lanInterfaces"];
    config["localAccess"] = prefs["localAccess"];
    if (keep_bindings) {
      // The configuration write is handed over as a callback together with the old and new login,
      // so the file changes as part of carrying the bindings over.
      auth::Auth::preserve_trusted_on_password_change(old_auth, new_auth, data_dir(),
                                                      [&] { write_json(config_path(), config); });
    } else {
      write_json(config_path(), config);
    }

    // 10. The preferences, and the first-login file that no longer tells the password. Keys this
    // version does not own stay as they were; an interface selection nobody made is not written,
    // so that an older address selection can still be carried over.
    const Json saved = read_json(data_dir() / kPreferencesFile, Json::object());
    // Owned keys come from the merged preferences and all others from the file as saved. The file
    // is read again because the merged set has already lost the legacy keys. A request that names
    // a key this version does not own cannot alter it.
    Json record = Json::object();
    for (const auto& [key, value] : prefs.items())
      if (owned_preference(key)) record[key] = value;
    if (saved.is_object()) {
      for (const auto& [key, value] : saved.items())
        if (!owned_preference(key)) record[key] = value;
      const bool chosen = request_prefs.is_object() && request_prefs.contains("lanInterfaces");
      // A null that was sent explicitly, or a key already in the file, is kept; just the null
      // filled in as a default is dropped.
      if (!saved.contains("lanInterfaces") && !chosen && record["lanInterfaces"].is_null())
        record.erase("lanInterfaces");
    }
    write_preferences(data_dir(), record);
    if (!new_password.empty()) {
      std::error_code ignored;
      // The new settings are already stored, so a file that is absent or cannot be removed does
      // not turn the save into a failure.
      fs::remove(first_login_path(data_dir()), ignored);
    }
  }
  return snapshot();
}

}  // namespace pelorin::app
