// The operating system's credential store: entries addressed by a service name and a user name,
// each holding one secret text. Each platform library defines these functions: the Secret Service
// on the session bus (libsecret) in platforms/linux; the macOS Keychain and the Windows Credential
// Manager in their folders. The build links the one of its platform.
// There is never a fallback to a file. Safe from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace pelorin::platforms {

// The store cannot be reached at all (no session bus, no Secret Service, locked and no way to
// unlock). The text is an English cause for the log.
struct CredentialStoreUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// One operation failed (the store itself was reached). English cause for the log.
struct CredentialStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws CredentialStoreUnavailable unless the store can be used now.
void credential_store_open();
// The secret of (service, user), or nullopt when there is no entry.
std::optional<std::string> credential_read(const std::string& service, const std::string& user);
// Creates or replaces the entry; `label` is what the system's own tools show for it.
void credential_write(const std::string& service, const std::string& user, const std::string& label,
                      const std::string& secret);
// Deletes the entry; false when there was none.
bool credential_erase(const std::string& service, const std::string& user);

}  // namespace pelorin::platforms
