/*
 * Stores each secret as one or more generic credentials, split at kCredentialPieceBytes. Writing
 * cuts the secret, stores the pieces from last to first and then deletes surplus old ones; reading
 * starts at piece 1 and goes on for as long as pieces are full. credential_target gives each piece
 * its name, and the reads, writes, deletes and the session check go through the replaceable table
 * in credential_calls.
 */
#include "platforms/credential_store.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platforms/windows/credential_manager.hpp"

namespace pelorin::platforms {
namespace {

using windows::credential_calls;
using windows::credential_target;
using windows::kCredentialPieceBytes;

// The longest comment a credential takes (CRED_MAX_STRING_LENGTH), without its terminator.
constexpr std::size_t kCommentLimit = 255;

std::wstring wide(const std::string& text) {
  // MultiByteToWideChar rejects a length of 0, so without this an empty label or user name would
  // count as bad UTF-8.
  if (text.empty()) return {};
  // The first call measures and validates. MB_ERR_INVALID_CHARS makes malformed input fail instead
  // of being replaced, which could give two different names the same target.
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  if (size <= 0) throw CredentialStoreError("credential name is not UTF-8");
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// A failed call: a logon session without a credential set means the store cannot be used at all.
[[noreturn]] void raise(const char* what, DWORD error) {
  const std::string text = std::string("Credential Manager ") + what + " failed: error " + std::to_string(error);
  if (error == ERROR_NO_SUCH_LOGON_SESSION) throw CredentialStoreUnavailable(text);
  throw CredentialStoreError(text);
}

std::optional<std::string> read_piece(const std::wstring& target) {
  PCREDENTIALW credential = nullptr;
  if (!credential_calls().read(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    // Fetched at once, because a later system call could overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_FOUND) return std::nullopt;
    raise("read", error);
  }
  // Built from pointer and size, since the blob has no terminator and may contain zero bytes. The
  // copy must come before CredFree releases the buffer.
  std::string blob(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  ::CredFree(credential);
  return blob;
}

void write_piece(const std::wstring& target, const std::wstring& user, const std::wstring& comment,
                 std::string_view blob) {
  // The structure only borrows the strings and the blob; they belong to the caller and outlive the
  // call.
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(target.c_str());
  credential.UserName = const_cast<wchar_t*>(user.c_str());
  credential.Comment = const_cast<wchar_t*>(comment.c_str());
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!credential_calls().write(&credential, 0)) raise("write", ::GetLastError());
}

bool erase_piece(const std::wstring& target) {
  if (credential_calls().erase(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
  const DWORD error = ::GetLastError();
  // A missing piece is an ordinary answer here: erase_pieces_from relies on it to end its loop.
  if (error == ERROR_NOT_FOUND) return false;
  raise("delete", error);
}

// Deletes the pieces from `first` on, up to the first one that is not there.
void erase_pieces_from(const std::string& service, const std::string& user, int first) {
  for (int piece = first; erase_piece(credential_target(service, user, piece)); ++piece) {
  }
}

}  // namespace

void credential_store_open() {
  DWORD persist[CRED_TYPE_MAXIMUM] = {};
  if (!credential_calls().session_types(CRED_TYPE_MAXIMUM, persist)) {
    throw CredentialStoreUnavailable("Credential Manager unavailable: error " + std::to_string(::GetLastError()));
  }
  // Persistence levels are ordered: none 0, session 1, local machine 2, enterprise 3. write_piece
  // asks for local machine, so 0 and 1 are refused and 3 passes.
  if (persist[CRED_TYPE_GENERIC] < CRED_PERSIST_LOCAL_MACHINE) {
    throw CredentialStoreUnavailable("Credential Manager keeps no generic credentials in this logon session");
  }
}

std::optional<std::string> credential_read(const std::string& service, const std::string& user) {
  std::optional<std::string> secret = read_piece(credential_target(service, user, 1));
  if (!secret) return std::nullopt;
  std::size_t last = secret->size();
  // A full piece promises another. A secret of 6000 bytes is read as 2560, 2560 and 880, and the
  // 880 ends the loop.
  for (int piece = 2; last == kCredentialPieceBytes; ++piece) {
    const std::optional<std::string> next = read_piece(credential_target(service, user, piece));
    // After a full piece a gap means a damaged entry, so this throws rather than return a
    // shortened secret.
    if (!next) throw CredentialStoreError("Credential Manager entry is missing piece " + std::to_string(piece));
    *secret += *next;
    last = next->size();
  }
  return secret;
}

void credential_write(const std::string& service, const std::string& user, const std::string& label,
                      const std::string& secret) {
  // Both texts are converted before the first write, so invalid UTF-8 throws while the stored
  // entry is still untouched.
  const std::wstring user_name = wide(user);
  std::wstring comment = wide(label);
  if (comment.size() > kCommentLimit) comment.resize(kCommentLimit);
  // Every piece but the last is full; the last is shorter, possibly empty.
  std::vector<std::string_view> pieces;
  const std::string_view rest(secret);
  for (std::size_t at = 0;; at += kCredentialPieceBytes) {
    // With `at` equal to the length, substr gives an empty view and does not throw. A secret of
    // exactly 2560 bytes thus becomes a full piece and an empty one, and an empty secret becomes a
    // single empty piece.
    pieces.push_back(rest.substr(at, kCredentialPieceBytes));
    if (pieces.back().size() < kCredentialPieceBytes) break;
  }
  // The following pieces first, the entry's own credential last, then what an older, longer
  // secret left behind.
  for (std::size_t index = pieces.size(); index-- > 0;) {
    // Index 0 is piece 1. For a new entry, piece 1 appears only once the others exist, so an
    // interrupted write still reads as no entry.
    const int piece = static_cast<int>(index) + 1;
    write_piece(credential_target(service, user, piece), user_name, comment, pieces[index]);
  }
  // If three pieces were written over an older five, this deletes 4 and 5 and stops when 6 is not
  // found.
  erase_pieces_from(service, user, static_cast<int>(pieces.size()) + 1);
}

bool credential_erase(const std::string& service, const std::string& user) {
  const bool existed = erase_piece(credential_target(service, user, 1));
  // Runs even when piece 1 was absent, to remove following pieces left without it; the result
  // still reports piece 1 alone.
  erase_pieces_from(service, user, 2);
  return existed;
}

}  // namespace pelorin::platforms

namespace pelorin::windows {

CredentialCalls& credential_calls() {
  // One table for the whole process, handed out by reference, so a replaced call applies to all
  // later store operations until it is restored.
  static CredentialCalls calls;
  return calls;
}

std::wstring credential_target(const std::string& service, const std::string& user, int piece) {
  // Without this rule names could collide: service "a#2" at piece 1 and service "a" at piece 2
  // would both give "a#2/USER". The user part may contain either character, since the first "/"
  // ends the service part.
  if (service.find_first_of("/#") != std::string::npos) {
    throw std::invalid_argument("credential service names contain neither '/' nor '#'");
  }
  const std::string name = piece <= 1 ? service + "/" + user : service + "#" + std::to_string(piece) + "/" + user;
  return platforms::wide(name);
}

}  // namespace pelorin::windows
