// The desktop controller's pieces that need no running gateway: log grouping and redaction, and
// the credential operations over a fake credential store.
#include "app/desktop/desktop.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../../core/test_support.hpp"
#include "app/desktop/desktop_logs.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "features/accounts/connection_vault.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using namespace pelorin::app;
using test_support::TempDir;

namespace {

TEST(DesktopLogs, GroupsFailureReportsAndPutsNewestRecordsFirst) {
  const std::string text =
      "10:00 INFO one\n"
      "10:01 ERROR two\n"
      "Traceback (most recent call last):\n"
      "  File \"a.py\", line 3, in f\n"
      "json.decoder.JSONDecodeError: Expecting value\n"
      "\n"
      "The above exception was the direct cause of the following exception:\n"
      "\tdetail\n"
      "RuntimeError: outer\n"
      "10:02 INFO three\n"
      "Notice: stays a record of its own\n";
  EXPECT_EQ(newest_records_first(text),
            "Notice: stays a record of its own\n"
            "10:02 INFO three\n"
            "10:01 ERROR two\n"
            "Traceback (most recent call last):\n"
            "  File \"a.py\", line 3, in f\n"
            "json.decoder.JSONDecodeError: Expecting value\n"
            "\n"
            "The above exception was the direct cause of the following exception:\n"
            "\tdetail\n"
            "RuntimeError: outer\n"
            "10:00 INFO one");
}

TEST(DesktopLogs, TailDropsThePartialFirstLineAndReplacesBadBytes) {
  TempDir dir;
  write_file_atomic(dir / "a.log", "first line\nsecond \xff line\nthird\n");
  EXPECT_EQ(log_tail(dir / "a.log", 18), "third\n");  // the cut falls inside "second …"
  EXPECT_EQ(log_tail(dir / "a.log"), "first line\nsecond \xef\xbf\xbd line\nthird\n");
  EXPECT_EQ(log_tail(dir / "missing.log"), "");
}

TEST(DesktopLogs, RedactsWebhookPartsLongestFirst) {
  const Json settings = {
      {"token", "tok"},
      {"webhookUrl", "https://h.example/hook/ABCDEFGH99/x?k=v1&empty="},
      {"webhookHeaders", {{"Authorization", "Bearer HDR-SECRET"}}},
      {"webhookEndpoints", Json::array({{{"webhookUrl", "https://other.example/"}, {"webhookSignSecret", "sig"}}})},
  };
  const auto secrets = notification_secrets(settings);
  EXPECT_EQ(redact("posted https://h.example/hook/ABCDEFGH99/x?k=v1&empty= ok", secrets), "posted [REDACTED] ok");
  EXPECT_EQ(redact("segment ABCDEFGH99 alone; path /hook/ABCDEFGH99/x", secrets),
            "segment [REDACTED] alone; path [REDACTED]");
  EXPECT_EQ(redact("query k=v1&empty= and v1, header HDR-SECRET, tok, sig", secrets),
            "query [REDACTED] and [REDACTED], header [REDACTED], [REDACTED], [REDACTED]");
  // A bare "/" path and short segments ("hook", "x") are not secrets.
  EXPECT_EQ(redact("GET / hook x", secrets), "GET / hook x");
}

class FakeStore : public accounts::CredentialStore {
 public:
  void open() override {}
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    const auto it = entries.find(service + "/" + user);
    return it == entries.end() ? std::nullopt : std::optional(it->second);
  }
  void write(const std::string& service, const std::string& user, const std::string&, const std::string& secret) override {
    entries[service + "/" + user] = secret;
  }
  void erase(const std::string& service, const std::string& user) override { entries.erase(service + "/" + user); }
  std::map<std::string, std::string> entries;
};

TEST(DesktopCredentials, ConnectionSecretsGoToTheVaultOnlyForSavedConnections) {
  TempDir dir;
  FakeStore store;
  write_json(dir / "desktop.json", Json{{"connections", Json::array({{{"id", "srv"}, {"accessMode", "server"}}})}});
  Desktop desktop(DesktopPaths{dir.path(), {}, {}}, &store);

  for (const Json& request : {Json{{"id", "other"}, {"secrets", {{"password", "p"}}}}, Json::object()}) {
    try {
      desktop.connection_credentials(request);
      ADD_FAILURE() << "accepted " << request.dump();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), "请先保存连接配置。");
    }
  }
  EXPECT_EQ(desktop.connection_credentials(Json{{"id", "srv"}, {"secrets", {{"password", "pw-1"}}}}),
            (Json{{"message", "连接凭据已保存到系统凭据存储。"}}));
  EXPECT_EQ(desktop.connection_credentials(Json{{"id", "srv"}, {"secrets", {{"passphrase", "pp"}}}})["message"],
            "连接凭据已保存到系统凭据存储。");
  EXPECT_EQ(desktop.read_credentials(Json{{"id", "srv"}}), (Json{{"password", "pw-1"}, {"passphrase", "pp"}}));
  EXPECT_EQ(store.entries.size(), 1u);
  // Nothing of the secrets lands in the data directory's own files.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find("pw-1"), std::string::npos) << entry.path();
  }
}

}  // namespace
