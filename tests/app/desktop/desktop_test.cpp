// The desktop controller's pieces: log grouping and redaction, the credential operations over a
// fake credential store, the notification test sends, and the watch list with the gateway stopped
// and with a gateway answering on the control files.
#include "app/desktop/desktop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "../../core/test_support.hpp"
#include "app/desktop/desktop_logs.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "features/accounts/connection_vault.hpp"
#include "../../features/notifications/recording_server.hpp"
#include "../../features/sessions/codex_home_fixture.hpp"
#include "app/lifecycle/lifecycle_control.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // The eleven lines form four records, which are reversed while the lines inside each keep their
  // order. The blank line and the unindented lines of the chained traceback stay with "10:01 ERROR
  // two". "Notice: ..." has the shape of an exception line but follows an ordinary record, so it
  // stands alone. The final newline of the input is not carried over.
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
  // The file has 11 + 14 + 6 = 31 bytes. A tail of 18 starts at offset 13, two bytes into the
  // second line, so the other 12 bytes of that line are dropped and the 6 of "third" remain.
  write_file_atomic(dir / "a.log", "first line\nsecond \xff line\nthird\n");
  EXPECT_EQ(log_tail(dir / "a.log", 18), "third\n");  // the cut falls inside "second …"
  // The whole file fits here, so the first line is kept. The byte ff is not valid UTF-8 and
  // becomes the replacement character, three bytes long.
  EXPECT_EQ(log_tail(dir / "a.log"), "first line\nsecond \xef\xbf\xbd line\nthird\n");
  // A log that does not exist yet reads as empty and does not throw.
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
  // The address contains the path, and the path contains the long segment. Were the segment
  // replaced first, the longer texts would no longer match and the host and the rest of the path
  // would stay readable.
  EXPECT_EQ(redact("posted https://h.example/hook/ABCDEFGH99/x?k=v1&empty= ok", secrets), "posted [REDACTED] ok");
  EXPECT_EQ(redact("segment ABCDEFGH99 alone; path /hook/ABCDEFGH99/x", secrets),
            "segment [REDACTED] alone; path [REDACTED]");
  // The query is hidden as a whole and its value v1 also on its own. The header's secret is found
  // without the word "Bearer", and the signing secret comes from an entry of webhookEndpoints. The
  // parameter "empty" has no value and must not add an empty secret, since that would match
  // everywhere.
  EXPECT_EQ(redact("query k=v1&empty= and v1, header HDR-SECRET, tok, sig", secrets),
            "query [REDACTED] and [REDACTED], header [REDACTED], [REDACTED], [REDACTED]");
  // A bare "/" path and short segments ("hook", "x") are not secrets.
  EXPECT_EQ(redact("GET / hook x", secrets), "GET / hook x");
}

// Keeps secrets in a map under "service/user" and drops the unnamed third argument of write. A
// missing entry reads as nullopt, and erasing one does nothing. The map is public so that tests
// can count what was stored.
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
  // Declared before the Desktop, which is given its address, so that it is destroyed after it.
  FakeStore store;
  write_json(dir / "desktop.json", Json{{"connections", Json::array({{{"id", "srv"}, {"accessMode", "server"}}})}});
  Desktop desktop(DesktopPaths{dir.path(), {}, {}}, &store);

  // An unknown id and a request without any id get the same answer: secrets are accepted only for
  // a connection listed in desktop.json, here "srv".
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
  // The second save carried only the passphrase, yet the password is still there: a save merges
  // into what is stored.
  EXPECT_EQ(desktop.read_credentials(Json{{"id", "srv"}}), (Json{{"password", "pw-1"}, {"passphrase", "pp"}}));
  // Both secrets share one entry of the store, so saving the second had to read and rewrite the
  // first.
  EXPECT_EQ(store.entries.size(), 1u);
  // Nothing of the secrets lands in the data directory's own files.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // Subfolders are skipped, because read_file needs a regular file.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find("pw-1"), std::string::npos) << entry.path();
  }
}

TEST(DesktopNotifications, TestSendsAndWebhookAddressReads) {
  TempDir dir;
  FakeStore store;
  notifications::testing::RecordingServer server;
  // The id of the second webhook. The default one has no id and is addressed by leaving webhookId
  // out.
  const std::string extra(32, 'c');
  write_json(dir / "notifications.json",
             Json{{"enabled", true}, {"server", server.url()}, {"topic", "desk"}, {"token", "tok"},
                  {"webhookUrl", server.url() + "/default"},
                  {"webhookEndpoints", Json::array({{{"webhookId", extra}, {"webhookName", "团队"},
                                                     {"webhookUrl", server.url() + "/team"}}})}});
  Desktop desktop(DesktopPaths{dir.path(), {}, {}}, &store);

  // A request without a channel tests ntfy.
  EXPECT_EQ(desktop.test_notification(Json::object())["message"], "ntfy 已接受测试通知，请在手机确认是否收到");
  EXPECT_EQ(desktop.test_notification(Json{{"channel", "webhook"}, {"webhookId", extra}})["message"],
            "Webhook 已接受测试通知，请在手机确认是否收到");
  const Json seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // ntfy gets its topic inside the JSON body. The second request went to "/team", which shows that
  // webhookId chose the endpoint and not the default address.
  EXPECT_EQ(Json::parse(seen[0]["body"].get<std::string>())["topic"], "desk");
  EXPECT_EQ(seen[1]["path"], "/team");

  // A webhook is chosen by webhookId alone: "webhook:" followed by an id is no channel, and an id
  // next to another channel is refused instead of ignored. None of these cases may send anything.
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
  // The server now answers with status 500, and that has to come out as an error and not as the
  // usual success message.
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
  // An unknown id, another channel and an extra key are each refused, so this read gives out
  // nothing but a webhook's address.
  for (const Json& request : {Json{{"channel", "webhook"}, {"webhookId", "gone"}}, Json{{"channel", "ntfy"}},
                              Json{{"channel", "webhook"}, {"token", true}}}) {
    EXPECT_THROW(desktop.read_credentials(request), InvalidInput) << request.dump();
  }
}

// A loopback port nothing listens on, so the status check goes on to the control files.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the system pick a free one, and getsockname reads back which it
  // was. The socket never listens and is closed at once, so a connection to that port finds
  // nobody.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Objects compared without regard to the order of their keys.
nlohmann::json same_keys(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Returns the message of the E that the call throws, or "(accepted)" if it throws nothing, which
// equals none of the expected texts. An exception of another type passes through and fails the
// test, so the type is checked along with the message.
template <class E>
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.message();
  }
  return "(accepted)";
}

// The ids differ in their last character. SetUp takes the text from position 34 of the 36 as the
// folder name, so this chat lives in "/work/0a" and the next in "/work/0b".
const std::string kNamed = "019a0000-0000-7000-8000-00000000000a";
const std::string kUnnamed = "019a0000-0000-7000-8000-00000000000b";
const std::string kGone = "019a0000-0000-7000-8000-00000000000c";
const std::string kRemote = "019a0000-0000-7000-8000-00000000000d";

// A data directory whose Codex home knows two of the three local chats on the watch list, plus
// a chat on an SSH host.
class DesktopWatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json threads = Json::array();
    // kGone is left out, which makes it a deleted chat. kUnnamed has neither name nor title, so
    // the list has to supply a text of its own.
    for (const auto& [id, name, title] : {std::tuple{kNamed, "修复登录", "fix login"}, std::tuple{kUnnamed, "", ""}}) {
      threads.push_back({{"id", id}, {"name", name}, {"title", title}, {"cwd", "/work/" + id.substr(34)},
                         {"updated_at", 1700000000}, {"updated_at_ms", 1700000000000}, {"model_provider", "openai"},
                         {"originator", "Codex Desktop"}, {"source", "vscode"}, {"archived", 0}});
    }
    home_.build({{"states", Json::array({{{"threads", threads}}})}});
    write_json(dir_ / "desktop.json", Json{{"port", unused_port()}, {"codexHome", home_.path().string()}});
    // The rows hold outdated titles and the folder "/old", so a test can tell what is refreshed
    // from the Codex home and what is taken from the row.
    write_json(dir_ / "notification-watches.json",
               Json::array({row(kNamed, "local", "旧标题"), row(kGone, "local", "已删除"),
                            row(kUnnamed, "local", ""), row(kRemote, "build-box", "远程任务")}));
    write_json(dir_ / "notification-policies.json",
               Json{{"requests", true}, {"completion", false}, {"chats", Json::object()}});
  }
  static Json row(const std::string& id, const std::string& host, const std::string& title) {
    // The null means that the row makes no choice of its own. The list then shows the completion
    // default of the policy file, false in this fixture.
    return Json{{"id", id}, {"host", host}, {"notifyOnCompletion", Json()}, {"title", title}, {"cwd", "/old"}};
  }
  static std::vector<std::string> ids(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& row : answer["watches"]) out.push_back(row["id"]);
    return out;
  }

  TempDir dir_;
  sessions::testing::CodexHome home_;
  FakeStore store_;
};

TEST_F(DesktopWatchesTest, StoppedGatewayChangesTheListInProcess) {
  Desktop desktop(DesktopPaths{dir_.path(), {}, {}}, &store_);
  const Json listed = desktop.notification_watches(Json{{"action", "list"}});
  EXPECT_EQ(ids(listed), (std::vector<std::string>{kNamed, kUnnamed, kRemote}));  // the deleted chat is left out
  // Title and folder come from the Codex home and not from the row, and the chat's name goes
  // before its title "fix login".
  EXPECT_EQ(same_keys(listed["watches"][0]),
            same_keys(Json{{"id", kNamed}, {"host", "local"}, {"hostLabel", "此电脑"}, {"title", "修复登录"},
                           {"cwd", "/work/0a"}, {"notifyOnCompletion", false}}));
  EXPECT_EQ(listed["watches"][1]["title"], "未命名聊天");
  // Rows of other hosts keep what was copied into them.
  EXPECT_EQ(listed["watches"][2]["hostLabel"], "build-box");
  EXPECT_EQ(listed["watches"][2]["title"], "远程任务");
  // The snapshot has to show the same rows as the list action, or two views of the desktop would
  // disagree.
  EXPECT_EQ(desktop.snapshot()["watches"], listed["watches"]);

  const Json updated =
      desktop.notification_watches(Json{{"action", "update"}, {"id", kNamed}, {"host", "local"}, {"notifyOnCompletion", true}});
  EXPECT_EQ(updated["watches"][0]["notifyOnCompletion"], true);
  EXPECT_EQ(ids(updated), ids(listed));  // the row keeps its place
  const Json removed = desktop.notification_watches(Json{{"action", "remove"}, {"id", kRemote}, {"host", "build-box"}});
  EXPECT_EQ(ids(removed), (std::vector<std::string>{kNamed, kUnnamed}));
  // A chat taken off the list stays silent instead of falling back to the defaults.
  EXPECT_EQ(read_json(dir_ / "notification-policies.json", Json())["chats"]["build-box|" + kRemote],
            (Json{{"requests", "off"}, {"completion", "off"}}));

  // The first case repeats the removal made above and so depends on it having worked. The others
  // have a key too many, an unknown action, a text where a boolean belongs, or no action at all.
  const std::vector<std::pair<Json, std::string>> refused{
      {Json{{"action", "remove"}, {"id", kRemote}, {"host", "build-box"}}, "该会话的通知监控已移除，请刷新列表"},
      {Json{{"action", "list"}, {"id", kNamed}}, "通知监控操作格式不正确"},
      {Json{{"action", "add"}, {"id", kNamed}, {"host", "local"}}, "通知监控操作格式不正确"},
      {Json{{"action", "update"}, {"id", kNamed}, {"host", "local"}, {"notifyOnCompletion", "yes"}}, "通知监控操作格式不正确"},
      {Json{{"id", kNamed}, {"host", "local"}}, "通知监控操作格式不正确"},
  };
  for (const auto& [request, message] : refused)
    EXPECT_EQ(message_of<InvalidInput>([&] { desktop.notification_watches(request); }), message) << request.dump();

  // A control record without a gateway answering it: nothing is changed behind its back.
  write_json(dir_ / "gateway-control.json", Json{{"pid", 1}, {"token", "t"}, {"pairingDir", ".pairing-x"}});
  // The record exists but neither the port nor the control files answer, so the gateway's state is
  // unknown. A change is then refused with Refusal, the type for a request that is well formed but
  // cannot be done now.
  EXPECT_EQ(message_of<Refusal>([&] {
              desktop.notification_watches(Json{{"action", "remove"}, {"id", kNamed}, {"host", "local"}});
            }),
            "网关状态暂不可用，请稍后刷新");
  // Listing only reads the files, so it still works, and kNamed is still there after the refused
  // removal.
  EXPECT_EQ(ids(desktop.notification_watches(Json{{"action", "list"}})), (std::vector<std::string>{kNamed, kUnnamed}));
}

TEST_F(DesktopWatchesTest, RunningGatewayGetsTheChangeAndTheFileIsListed) {
  // Declared before the gateway because the handler appends to it by reference.
  Json forwarded = Json::array();
  GatewayControl gateway(dir_.path());
  ControlHandlers handlers;
  handlers.instance_id = "gw-1";
  handlers.notifications = [&](const Json& request) -> Json {
    forwarded.push_back(request);
    // The gateway owns the list while it runs and rewrites the file itself.
    write_json(dir_ / "notification-watches.json", Json::array({row(kUnnamed, "local", "")}));
    // The empty list differs on purpose from the file just written: the one row expected below can
    // only have come from the file.
    return Json{{"watches", Json::array()}};
  };
  gateway.start(handlers);
  Desktop desktop(DesktopPaths{dir_.path(), {}, {}}, &store_);
  // Stops the test here if the gateway is not seen, since the change would otherwise take another
  // path and the later failures would mislead.
  ASSERT_TRUE(desktop.status().running);

  // Three of the four rows, as the deleted chat is left out here too.
  EXPECT_EQ(ids(desktop.notification_watches(Json{{"action", "list"}})).size(), 3u);
  EXPECT_TRUE(forwarded.empty());  // reading never bothers the gateway
  const Json request{{"action", "remove"}, {"id", kNamed}, {"host", "local"}};
  const Json answer = desktop.notification_watches(request);
  // The request arrives once and unchanged.
  EXPECT_EQ(forwarded, Json::array({request}));
  EXPECT_EQ(same_keys(answer["watches"]),
            same_keys(Json::array({{{"id", kUnnamed}, {"host", "local"}, {"hostLabel", "此电脑"},
                                    {"title", "未命名聊天"}, {"cwd", "/work/0b"}, {"notifyOnCompletion", false}}})));
  // Closed before the next one starts, as both use the control files of the same directory.
  gateway.close();

  // A gateway that does not offer watch control is asked to restart, not bypassed.
  GatewayControl older(dir_.path());
  ControlHandlers without;
  without.instance_id = "gw-2";
  // Only devices is set, so this gateway does answer but has no handler for notifications. That is
  // a different case from the record nobody answers, and it has its own message.
  without.devices = [](const Json&) { return Json::object(); };
  older.start(without);
  EXPECT_EQ(message_of<Refusal>([&] { desktop.notification_watches(request); }), "请重新启动网关以管理会话通知");
}

}  // namespace
