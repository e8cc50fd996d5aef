// The credential store over the Windows Credential Manager, and the connection vault above it.
// Wine's Credential Manager is always there and takes blobs of any size; the logon session
// without a credential set (the store unavailable) and a refused write are injected at the
// system calls, and the piece limit of real Windows is checked by reading the stored pieces.
#include "platforms/credential_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/accounts/connection_vault.hpp"
#include "platforms/windows/credential_manager.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using accounts::ConnectionVault;
using windows::credential_calls;
using windows::credential_target;
using windows::kCredentialPieceBytes;

namespace {

fs::path make_temp_dir() {
  static std::atomic<int> counter{0};
  const fs::path dir = fs::temp_directory_path() /
                       ("pelorin-vault-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The blobs of an entry's pieces as stored, read past the store's own rules.
std::vector<std::string> stored_pieces(const std::string& service, const std::string& user) {
  std::vector<std::string> pieces;
  for (int piece = 1;; ++piece) {
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(credential_target(service, user, piece).c_str(), CRED_TYPE_GENERIC, 0, &credential)) break;
    pieces.emplace_back(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    ::CredFree(credential);
  }
  return pieces;
}

std::string failure_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& e) {
    return e.message();
  }
  return "(no failure)";
}

class CredentialManagerVault : public ::testing::Test {
 protected:
  void TearDown() override {
    credential_calls() = windows::CredentialCalls{};
    platforms::credential_erase(service_, "ssh-1");
    std::error_code ignored;
    fs::remove_all(data_dir_, ignored);
  }
  fs::path data_dir_ = make_temp_dir();
  std::string service_ = ConnectionVault::service_name(data_dir_);
  ConnectionVault vault_;
};

TEST_F(CredentialManagerVault, SaveReadAndDeleteKeepSecretsOnlyInTheStore) {
  const struct {
    const char* step;
    Json changes;
    Json expected;
  } steps[] = {
      {"first save", {{"password", "p1"}}, {{"password", "p1"}}},
      {"a passphrase keeps the password", {{"passphrase", "短语 pp"}}, {{"password", "p1"}, {"passphrase", "短语 pp"}}},
      {"clear with a token keeps only it", {{"clear", true}, {"tunnelToken", "tok"}}, {{"tunnelToken", "tok"}}},
      {"clear alone deletes the entry", {{"clear", true}}, Json::object()},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    vault_.save(data_dir_, "ssh-1", step.changes);
    EXPECT_EQ(vault_.read(data_dir_, "ssh-1"), step.expected);
    const bool stored = !step.expected.empty();
    EXPECT_EQ(platforms::credential_read(service_, "ssh-1").has_value(), stored);
    std::ifstream index(data_dir_ / "connection-vault.json");
    const std::string text((std::istreambuf_iterator<char>(index)), {});
    EXPECT_EQ(Json::parse(text).contains("ssh-1"), stored) << text;
    EXPECT_EQ(text.find("p1"), std::string::npos);
  }
  // The entry is a generic credential the system's own tools show under its label.
  vault_.save(data_dir_, "ssh-1", {{"password", "shown"}});
  PCREDENTIALW credential = nullptr;
  ASSERT_TRUE(::CredReadW(credential_target(service_, "ssh-1", 1).c_str(), CRED_TYPE_GENERIC, 0, &credential));
  EXPECT_EQ(std::wstring(credential->UserName), L"ssh-1");
  EXPECT_EQ(std::wstring(credential->Comment), L"Pelorin gateway connection ssh-1");
  ::CredFree(credential);
}

TEST_F(CredentialManagerVault, LongSecretsAreStoredInPiecesWithinTheSystemLimit) {
  const std::size_t sizes[] = {0, 1, kCredentialPieceBytes - 1, kCredentialPieceBytes, kCredentialPieceBytes + 1,
                               2 * kCredentialPieceBytes, 60001, 3};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string secret(size, '\0');
    for (std::size_t i = 0; i < size; ++i) secret[i] = static_cast<char>('a' + i % 26);
    // Each size is written over the one before, so pieces a longer secret left behind must go.
    platforms::credential_write(service_, "ssh-1", "label", secret);
    EXPECT_EQ(platforms::credential_read(service_, "ssh-1"), secret);
    const auto pieces = stored_pieces(service_, "ssh-1");
    EXPECT_EQ(pieces.size(), size / kCredentialPieceBytes + 1);
    for (const auto& piece : pieces) EXPECT_LE(piece.size(), kCredentialPieceBytes);
  }
  EXPECT_TRUE(platforms::credential_erase(service_, "ssh-1"));
  EXPECT_TRUE(stored_pieces(service_, "ssh-1").empty());
  EXPECT_FALSE(platforms::credential_erase(service_, "ssh-1"));

  // The longest fields the vault accepts, through the vault.
  std::string wide;
  for (int i = 0; i < 16384; ++i) wide += "密";
  const Json longest = {{"password", wide}, {"passphrase", std::string(16384, 'x')}};
  vault_.save(data_dir_, "ssh-1", longest);
  EXPECT_EQ(vault_.read(data_dir_, "ssh-1"), longest);
  EXPECT_GT(stored_pieces(service_, "ssh-1").size(), 20u);

  // A piece gone missing is a read failure, not a shorter secret.
  ASSERT_TRUE(::CredDeleteW(credential_target(service_, "ssh-1", 3).c_str(), CRED_TYPE_GENERIC, 0));
  EXPECT_EQ(failure_text([&] { vault_.read(data_dir_, "ssh-1"); }), "无法读取连接凭据，请解锁系统凭据存储后重试。");
}

// Injected refusals of the system calls.
DWORD g_error = 0;
int g_writes_allowed = 0;
BOOL WINAPI session_refused(DWORD, LPDWORD) {
  ::SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
  return FALSE;
}
BOOL WINAPI session_without_generic(DWORD count, LPDWORD persist) {
  for (DWORD i = 0; i < count; ++i) persist[i] = CRED_PERSIST_NONE;
  return TRUE;
}
BOOL WINAPI write_refused_after_some(PCREDENTIALW credential, DWORD flags) {
  if (g_writes_allowed-- > 0) return ::CredWriteW(credential, flags);
  ::SetLastError(g_error);
  return FALSE;
}

TEST_F(CredentialManagerVault, ARefusingStoreAnswersItsTextAndNothingIsWritten_RefusalsInjectedUnderWine) {
  const std::string unavailable = "系统凭据存储不可用，请解锁钥匙串或启用 Secret Service；不会明文保存密码。";
  const std::string save_failed = "无法保存连接凭据，请解锁系统凭据存储后重试。";
  const std::string long_secret(3 * kCredentialPieceBytes, 's');
  const struct {
    const char* name;
    void (*inject)();
    std::string expected;
  } cases[] = {
      {"no credential set in this logon session", [] { credential_calls().session_types = &session_refused; },
       unavailable},
      {"generic credentials not kept", [] { credential_calls().session_types = &session_without_generic; },
       unavailable},
      {"the session ends during the write",
       [] {
         g_error = ERROR_NO_SUCH_LOGON_SESSION;
         g_writes_allowed = 1;
         credential_calls().write = &write_refused_after_some;
       },
       unavailable},
      {"a write refused",
       [] {
         g_error = ERROR_INVALID_PARAMETER;
         g_writes_allowed = 0;
         credential_calls().write = &write_refused_after_some;
       },
       save_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    EXPECT_EQ(failure_text([&] { vault_.save(data_dir_, "ssh-1", {{"password", long_secret}}); }), c.expected);
    credential_calls() = windows::CredentialCalls{};
    EXPECT_FALSE(fs::exists(data_dir_ / "connection-vault.json"));
    EXPECT_EQ(vault_.read(data_dir_, "ssh-1"), Json::object());
    platforms::credential_erase(service_, "ssh-1");  // a piece written before the refusal
  }

  // Reading a saved connection while the store is unavailable answers the same text.
  vault_.save(data_dir_, "ssh-1", {{"password", "p"}});
  credential_calls().session_types = &session_refused;
  EXPECT_EQ(failure_text([&] { vault_.read(data_dir_, "ssh-1"); }), unavailable);
}

}  // namespace
