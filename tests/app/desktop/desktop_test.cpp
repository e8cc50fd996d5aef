// The desktop controller's pieces that need no running gateway: log grouping and redaction, the
// credential operations over a fake credential store, and the notification test sends.
#include "app/desktop/desktop.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../../core/test_support.hpp"
#include "app/desktop/desktop_logs.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "features/accounts/connection_vault.hpp"
#include "../../features/notifications/recording_server.hpp"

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

TEST(DesktopNotifications, TestSendsAndWebhookAddressReads) {
  TempDir dir;
  FakeStore store;
  notifications::testing::RecordingServer server;
  const std::string extra(32, 'c');
  write_json(dir / "notifications.json",
             Json{{"enabled", true}, {"server", server.url()}, {"topic", "desk"}, {"token", "tok"},
                  {"webhookUrl", server.url() + "/default"},
                  {"webhookEndpoints", Json::array({{{"webhookId", extra}, {"webhookName", "团队"},
                                                     {"webhookUrl", server.url() + "/team"}}})}});
  Desktop desktop(DesktopPaths{dir.path(), {}, {}}, &store);

  EXPECT_EQ(desktop.test_notification(Json::object())["message"], "ntfy 已接受测试通知，请在手机确认是否收到");
  EXPECT_EQ(desktop.test_notification(Json{{"channel", "webhook"}, {"webhookId", extra}})["message"],
            "Webhook 已接受测试通知，请在手机确认是否收到");
  const Json seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Json::parse(seen[0]["body"].get<std::string>())["topic"], "desk");
  EXPECT_EQ(seen[1]["path"], "/team");

  const std::vector<std::pair<Json, std::string>> refused{
      {Json{{"channel", "sms"}}, "未知通知通道"},
      {Json{{"channel", "webhook:" + extra}}, "未知通知通道"},
      {Json{{"channel", "bark"}, {"webhookId", extra}}, "Webhook 标识只适用于 Webhook 测试"},
      {Json{{"channel", "webhook"}, {"webhookId", "gone"}}, "Webhook 不存在，请刷新列表"},
      // No gateway runs, so there is no entry address to send.
      {Json{{"channel", "address"}}, "请先启动网关，并启用局域网或等待外网入口就绪。"},
  };
  for (const auto& [request, message] : refused) {
    try {
      desktop.test_notification(request);
      ADD_FAILURE() << "accepted " << request.dump();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), message) << request.dump();
    }
  }
  server.script(Json::array(), Json{{"status", 500}, {"body", "{}"}});
  try {
    desktop.test_notification(Json{{"channel", "ntfy"}});
    ADD_FAILURE() << "a refused test was reported as sent";
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), "ntfy 测试失败，请检查服务地址、认证和网络");
  }

  // The explicit read of one webhook's address, for the desktop's edit form.
  EXPECT_EQ(desktop.read_credentials(Json{{"channel", "webhook"}}), (Json{{"webhookUrl", server.url() + "/default"}}));
  EXPECT_EQ(desktop.read_credentials(Json{{"channel", "webhook"}, {"webhookId", extra}})["webhookUrl"],
            server.url() + "/team");
  for (const Json& request : {Json{{"channel", "webhook"}, {"webhookId", "gone"}}, Json{{"channel", "ntfy"}},
                              Json{{"channel", "webhook"}, {"token", true}}}) {
    EXPECT_THROW(desktop.read_credentials(request), InvalidInput) << request.dump();
  }
}

}  // namespace
