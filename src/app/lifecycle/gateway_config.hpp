// The gateway configuration file (config.json) and the first-login credentials file beside it.
// The desktop controller writes the same configuration file, so every save holds the
// session-file lock and replaces the file atomically under a unique temporary name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::app {

inline constexpr const char* kFirstLoginFileName = "首次登录.txt";
inline constexpr const char* kProductName = "Rezoz Ora vaze";

struct LoadedConfig {
  Json config;
  bool created = false;             // this call created the file
  std::string generated_password;   // set when created
};

// Reads the configuration; when it does not exist, creates it with user "admin", password login,
// a fresh password record and no extra origins, and writes the first-login file that tells the
// generated password and `set_password_command`. A file that is not a JSON object is a failure.
LoadedConfig load_or_create_config(const std::filesystem::path& config_path,
                                   std::string_view set_password_command);

// The desktop controller's form: the same creation, but the first-login file holds only the
// product name, the user name and the password (three lines).
LoadedConfig ensure_config(const std::filesystem::path& config_path);

// Whole-file save under the session-file lock.
void save_config(const std::filesystem::path& config_path, const Json& config);

std::filesystem::path first_login_path(const std::filesystem::path& data_dir);
void write_first_login_file(const std::filesystem::path& data_dir, std::string_view password,
                            std::string_view set_password_command);
// The password of the first-login file: the text after "密码：" on its first line that begins
// with it; empty when there is none (or no file).
std::string first_login_password(const std::filesystem::path& data_dir);

// Checks an extra allowed origin: scheme https, a host name, an optional port and nothing else
// (no path, not even "/", no query, fragment or user information). Throws InvalidInput.
void validate_extra_origin(std::string_view origin);

}  // namespace pelorin::app
