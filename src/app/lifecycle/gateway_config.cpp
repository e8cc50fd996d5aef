/*
 * Creates, reads and saves the gateway configuration, and keeps the generated password readable in
 * a text file beside it. Both public creation functions share one template and differ only in the
 * callback that writes that text file. The configuration receives a record made from the password,
 * while the plain password goes to the callback and back to the caller. The password reader
 * depends on the exact line prefix the writers use, so the two must change together.
 */
#include "app/lifecycle/gateway_config.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/random.hpp"
#include "core/session_file_lock.hpp"
#include "features/auth/password_record.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

namespace {

Json read_config_object(const fs::path& config_path) {
  // The fallback is a null value, which is not an object, so a read that yields it ends in the
  // same error as a file holding an array or a string.
  Json config = read_json(config_path, Json());
  if (!config.is_object()) throw std::runtime_error("Configuration is not a JSON object: " + config_path.string());
  return config;
}

// Creates the configuration when it is missing; `write_first_login` writes the credentials file.
template <class WriteFirstLogin>
LoadedConfig load_or_create(const fs::path& config_path, WriteFirstLogin write_first_login) {
  if (fs::exists(config_path)) return {read_config_object(config_path), false, {}};

  create_private_directories(config_path.parent_path());
  // Created under the lock, so a desktop controller creating it at the same moment wins or loses
  // cleanly instead of both writing a different password.
  SessionFileLock lock(config_path);
  // Looked up again because another process may have created the file while this one waited for
  // the lock; its password must then stand, and created stays false.
  if (fs::exists(config_path)) return {read_config_object(config_path), false, {}};

  LoadedConfig loaded;
  loaded.created = true;
  loaded.generated_password = random_urlsafe(18);
  Json auth = Json::object();
  auth["mode"] = "password";
  auth["username"] = "admin";
  auth::apply_password_record(auth, auth::make_password_record(loaded.generated_password));
  loaded.config = Json::object();
  loaded.config["auth"] = std::move(auth);
  loaded.config["origins"] = Json::array();
  write_json(config_path, loaded.config);
  write_first_login(loaded.generated_password);
  return loaded;
}

}  // namespace

LoadedConfig load_or_create_config(const fs::path& config_path, std::string_view set_password_command) {
  return load_or_create(config_path, [&](const std::string& password) {
    write_first_login_file(config_path.parent_path(), password, set_password_command);
  });
}

LoadedConfig ensure_config(const fs::path& config_path) {
  return load_or_create(config_path, [&](const std::string& password) {
    std::string text = kProductName;
    text += "\n账号：admin\n密码：";
    text += password;
    text += "\n";
    write_file_atomic(first_login_path(config_path.parent_path()), text);
  });
}

std::string first_login_password(const fs::path& data_dir) {
  std::string text;
  try {
    text = read_file(first_login_path(data_dir));
  } catch (const std::exception&) {
    return {};
  }
  // This must match the text of both writers byte for byte. The later "修改密码：" line does not match,
  // because the prefix has to stand at the start of a line.
  const std::string_view prefix = "密码：";
  std::size_t at = 0;
  // Each pass cuts out one line: the last may lack a newline, in which case end becomes the text
  // size and the next start lies past it, ending the loop. A trailing "\r" is dropped, so a file
  // saved with Windows line ends gives the same password.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return {};
}

void save_config(const fs::path& config_path, const Json& config) {
  // The lock covers the write alone; the given document replaces the whole file, including
  // settings that changed since the caller read it.
  SessionFileLock lock(config_path);
  write_json(config_path, config);
}

// The name holds non-ASCII characters, so it is converted explicitly from UTF-8 instead of through
// the platform's narrow encoding.
fs::path first_login_path(const fs::path& data_dir) { return data_dir / fs::u8path(kFirstLoginFileName); }

void write_first_login_file(const fs::path& data_dir, std::string_view password, std::string_view set_password_command) {
  std::string text;
  text += kProductName;
  text += "\n账号：admin\n密码：";
  text += password;
  text += "\n\n仅用于此网关，与 Codex 模型登录无关。\n修改密码：";
  text += set_password_command;
  text += "\n";
  write_file_atomic(first_login_path(data_dir), text);
}

void validate_extra_origin(std::string_view origin) {
  static constexpr const char* kMessage = "额外 origin 必须是完整 HTTPS 源且不能有路径";
  constexpr std::string_view scheme = "https://";
  if (origin.substr(0, scheme.size()) != scheme) throw InvalidInput(kMessage);
  std::string_view authority = origin.substr(scheme.size());
  if (authority.empty() || authority.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos)
    throw InvalidInput(kMessage);
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    // A closing bracket at index 1 means "[]", an empty address. For "[::1]:8443" the bracket is
    // at 4, giving host "::1" and port "8443".
    if (close == std::string_view::npos || close == 1) throw InvalidInput(kMessage);
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw InvalidInput(kMessage);
      port = rest.substr(1);
      if (port.empty()) throw InvalidInput(kMessage);
    }
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') throw InvalidInput(kMessage);
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      // The split is at the first colon, so an unbracketed "::1" leaves an empty host, and "a:1:2"
      // leaves port "1:2", which the number check rejects.
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) throw InvalidInput(kMessage);
    }
    if (host.empty()) throw InvalidInput(kMessage);
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') throw InvalidInput(kMessage);
  }
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be consumed and in range: "443" passes, while "80x" stops early, "+80"
    // does not parse, "0" is too small and a number too large for unsigned reports an error.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
      throw InvalidInput(kMessage);
  }
}

}  // namespace pelorin::app
