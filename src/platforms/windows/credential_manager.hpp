// How the credential store (platforms/credential_store.hpp) uses the Windows Credential Manager.
//
// Entries are generic credentials of this logon session, persisted on this computer. One entry
// is addressed by the target name "SERVICE/USER" and carries USER as its user name and the label
// as its comment. A credential holds at most kCredentialPieceBytes bytes, so a longer secret is
// kept in pieces: the entry's own credential holds the first piece, and "SERVICE#2/USER",
// "SERVICE#3/USER", … the following ones. Every piece but the last is full; the last is shorter
// (possibly empty), which is how a reader knows where the secret ends. Service names therefore
// contain neither "/" nor "#".
//
// The store reaches the system through the calls below, which tests replace to make the system
// refuse in ways a test machine cannot (a logon session without a credential set).
#pragma once

#include <windows.h>
#include <wincred.h>

#include <cstddef>
#include <string>

namespace pelorin::windows {

// The largest blob Windows accepts in one credential (CRED_MAX_CREDENTIAL_BLOB_SIZE).
inline constexpr std::size_t kCredentialPieceBytes = 5 * 512;

struct CredentialCalls {
  decltype(&::CredReadW) read = &::CredReadW;
  decltype(&::CredWriteW) write = &::CredWriteW;
  decltype(&::CredDeleteW) erase = &::CredDeleteW;
  decltype(&::CredGetSessionTypes) session_types = &::CredGetSessionTypes;
};

// The calls the store uses now; a test swaps them and restores them afterwards.
CredentialCalls& credential_calls();

// The target name of an entry's piece (1 is the entry's own credential). Throws
// std::invalid_argument for a service name with "/" or "#".
std::wstring credential_target(const std::string& service, const std::string& user, int piece);

}  // namespace pelorin::windows
