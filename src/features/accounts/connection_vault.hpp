// The connection vault: secrets of connections (SSH passwords and passphrases, tunnel tokens) live
// only in the operating system's credential store, never in our files. The data directory keeps
// just an index (`connection-vault.json`: connection id → true) so that reads of connections
// without secrets never touch the store. Entries are addressed by a service name derived from the
// data directory, so two data directories never share them.
//
// Keeps no state of its own; the index is rewritten whole on every save, so callers serialise
// saves of one connection.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json_fwd.hpp"

namespace pelorin::accounts {

// The native credential store behind the vault (replaceable in tests).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Each throws platforms::CredentialStoreUnavailable (platforms/<os>/credential_store.hpp) when
  // the store cannot be reached, or another std::exception when one operation fails.
  virtual void open() = 0;
  virtual std::optional<std::string> read(const std::string& service, const std::string& user) = 0;
  virtual void write(const std::string& service, const std::string& user, const std::string& label,
                     const std::string& secret) = 0;
  virtual void erase(const std::string& service, const std::string& user) = 0;
};

// The operating system's store: Secret Service, Keychain or Credential Manager.
CredentialStore& system_credential_store();

inline constexpr const char* kVaultUnavailable =
    "系统凭据存储不可用，请解锁钥匙串或启用 Secret Service；不会明文保存密码。";
inline constexpr const char* kVaultReadFailed = "无法读取连接凭据，请解锁系统凭据存储后重试。";
inline constexpr const char* kVaultSaveFailed = "无法保存连接凭据，请解锁系统凭据存储后重试。";
inline constexpr const char* kVaultBadFields = "连接凭据格式不正确";
inline constexpr const char* kVaultBadClear = "清除凭据开关格式不正确";

class ConnectionVault {
 public:
  explicit ConnectionVault(CredentialStore& store = system_credential_store()) : store_(store) {}

  // The stored fields (`password`, `passphrase`, `tunnelToken`) of a connection, as a JSON object;
  // empty when none are stored.
  Json read(const std::filesystem::path& data_dir, const std::string& connection_id) const;
  // `changes` may give any of the three fields (an empty text leaves that field as it was) and
  // `clear` (start from nothing instead of the stored fields).
  void save(const std::filesystem::path& data_dir, const std::string& connection_id, const Json& changes) const;

  // The store's service name for a data directory: the application prefix, ".", and 24 hex digits
  // of the SHA-256 of the directory's resolved path.
  static std::string service_name(const std::filesystem::path& data_dir);

 private:
  CredentialStore& store_;
};

}  // namespace pelorin::accounts
