// The integration manager against a scripted adapter: at-most-once writes, shared reads and their
// invalidation, pins, archive, workspace bindings and the activity refresh.
#include "clients/manager/desktop_sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "../../core/test_support.hpp"
#include "clients/manager/write_requests.hpp"
#include "core/json_file.hpp"
#include "core/sqlite.hpp"
#include "scripted_adapter.hpp"

namespace pelorin::clients {
namespace {

using test_support::TempDir;
using testing::ScriptedAdapter;

// Lower-case canonical form. Other tests spell the same UUID differently to tell equal ids from
// equal request bodies.
constexpr const char* kRequest = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr const char* kChat = "chat-1";

// A message carrying refusal text of the given failure kind.
template <class E>
std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  return "(no failure)";
}

// A one-shot gate a scripted handler waits on.
struct Gate {
  // Guards open and waiting; both sides share the one condition variable.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(m);
    // Counted before blocking, so a test can tell that the handler has been entered. The count is
    // not lowered again and therefore means arrivals, not current waiters.
    ++waiting;
    cv.notify_all();
    // The predicate covers spurious wake-ups and a release that came first: once open is set,
    // later handlers pass straight through.
    cv.wait(lock, [&] { return open; });
  }
  void wait_for_waiters(int n) {
    std::unique_lock lock(m);
    // The five-second bound keeps a handler that is not reached from hanging the test here. The
    // result is not reported, so the checks that follow have to expose a timeout.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

class DesktopSessionsTest : public ::testing::Test {
 protected:
  DesktopSessionsTest() {
    std::filesystem::create_directories(dir_ / "desktop-sessions");
    // Just "claude" is switched on. RoutingRefusals rewrites this file later to switch it off
    // again.
    write_json(dir_ / "desktop-sessions" / "settings.json", Json{{"enabled", {{"claude", true}}}});
    project_ = dir_ / "project";
    std::filesystem::create_directories(project_);
    adapter_ = std::make_shared<ScriptedAdapter>(dir_ / "desktop-sessions" / "claude");
    // One idle chat on this computer and one that names a host, for the workspace test. A test
    // that calls on("list") again replaces this handler.
    adapter_->on("list", [this](const std::string&, const Json&) {
      return Json{{"sessions", Json::array({{{"id", kChat}, {"cwd", project_.string()}, {"status", "idle"}},
                                            {{"id", "ssh-chat"}, {"cwd", project_.string()}, {"host", "build-box"}}})}};
    });
    DesktopSessionsOptions options;
    options.data_dir = dir_.path();
    // No adapter is registered for "deepseek", which the refusal tests use as an application that
    // is not available.
    options.adapters = {{"claude", adapter_}};
    options.gateway_running = true;
    sessions_ = std::make_unique<DesktopSessions>(options);
  }

  Json send(const Json& extra = Json::object(), const std::string& id = kRequest) {
    Json body = {{"id", id}, {"text", "hello"}};
    // Fields in extra replace the defaults, so {"text", "other"} overrides "hello". An argument
    // written as {} arrives as null, not as an object, and leaves the body unchanged.
    if (extra.is_object()) body.update(extra);
    return sessions_->call("claude", "send", kChat, body);
  }

  // Declared first and so destroyed last, after sessions_ and adapter_, which work with files
  // below this directory.
  TempDir dir_;
  std::filesystem::path project_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::unique_ptr<DesktopSessions> sessions_;
};

TEST_F(DesktopSessionsTest, RepeatedRequestAnswersTheStoredOutcomeWithOneDispatch) {
  adapter_->on("send", [](const std::string&, const Json&) { return Json{{"status", "accepted"}}; });
  EXPECT_EQ(send(), (Json{{"status", "accepted"}}));
  // The handler would give the same answer again, so equal results prove nothing by themselves;
  // the count on the next line shows that the second one came from the record.
  EXPECT_EQ(send(), (Json{{"status", "accepted"}}));
  ASSERT_EQ(adapter_->calls("send").size(), 1u);
  EXPECT_EQ(adapter_->calls("send")[0].body["id"], kRequest);

  // The fingerprint covers the body as received: another text, or the same id in another
  // accepted form, is another operation.
  for (const auto& [extra, id] : std::vector<std::pair<Json, std::string>>{
           {Json{{"text", "other"}}, kRequest},
           {Json::object(), "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"},
           {Json::object(), "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}"}}) {
    EXPECT_EQ(failure_text<InvalidInput>([&] { send(extra, id); }), "相同请求 ID 不能用于不同操作") << id;
  }
  // Still one: the three reused ids were refused before the adapter was reached.
  EXPECT_EQ(adapter_->calls("send").size(), 1u);
  // The {} leaves the default body in place, so the malformed id is the sole reason for the
  // refusal.
  EXPECT_EQ(failure_text<InvalidInput>([&] { send({}, "not-a-uuid"); }), "请求 ID 无效");
}

TEST_F(DesktopSessionsTest, UnconfirmedOutcomeIsKeptBlocksArchivingUntilIgnored) {
  adapter_->on("send", [](const std::string&, const Json&) -> Json { throw VantryUnavailable("桌面未确认"); });
  const Json unknown = {{"status", "unknown"}, {"id", kRequest}, {"message", "桌面未确认"}};
  // A dispatch that fails without confirmation is returned as an outcome, not thrown, because the
  // message may have arrived. The exception's text becomes the message.
  EXPECT_EQ(send(), unknown);
  EXPECT_EQ(send(), unknown);  // answered from the record, never resent
  EXPECT_EQ(adapter_->calls("send").size(), 1u);

  adapter_->on("archive-state", [](const std::string&, const Json&) {
    // The adapter reports an idle chat that is fit for archiving, so the refusal below can come
    // only from the unknown send kept in the gateway's own record.
    return Json{{"capabilities", {"archive", "unarchive"}}, {"runtimeKnown", true}, {"status", "idle"},
                {"archiveSafe", true}, {"requests", Json::array()}};
  });
  adapter_->on("archive", [](const std::string&, const Json&) { return Json{{"status", "accepted"}}; });
  const Json archive = {{"id", "11111111-2222-4333-8444-555555555555"}, {"archived", true}};
  EXPECT_EQ(failure_text<Refusal>([&] { sessions_->call("claude", "archive", kChat, archive); }),
            "此接入有排队或待核对操作，请先在原客户端处理");
  EXPECT_TRUE(adapter_->calls("archive").empty());

  // Only an unknown outcome of this chat can be ignored, and only once.
  EXPECT_EQ(failure_text<InvalidInput>([&] { sessions_->ignore("claude", "chat-2", kRequest); }),
            "只能忽略结果待核对的请求");
  // Ignoring settles the record without a new dispatch: the same send then answers "ignored", and
  // the chat no longer counts as having an operation to check.
  EXPECT_EQ(sessions_->ignore("claude", kChat, kRequest)["status"], "ignored");
  EXPECT_EQ(failure_text<InvalidInput>([&] { sessions_->ignore("claude", kChat, kRequest); }),
            "只能忽略结果待核对的请求");
  EXPECT_EQ(send()["status"], "ignored");

  // The same archive body, id included, that was refused above now goes through. A refusal before
  // dispatch must therefore not be stored as the outcome of its request id.
  const Json done = sessions_->call("claude", "archive", kChat, archive);
  EXPECT_EQ(done["status"], "accepted");
  EXPECT_EQ(done["id"], kChat);
  // The request id serves the gateway's record and is taken out of the body the adapter receives.
  EXPECT_EQ(adapter_->calls("archive").at(0).body, (Json{{"archived", true}}));
  EXPECT_EQ(sessions_->call("claude", "archive", kChat, archive), done);
  EXPECT_EQ(adapter_->calls("archive").size(), 1u);
}

TEST_F(DesktopSessionsTest, ReadShowingTheRequestSettlesItsUnknownOutcome) {
  adapter_->on("send", [](const std::string&, const Json&) -> Json { throw std::runtime_error("pipe closed"); });
  // An ordinary exception is reported with the general text, whereas VantryUnavailable in the test
  // above passes its own message on.
  EXPECT_EQ(send()["message"], kUnknownOutcome);
  adapter_->on("detail", [](const std::string&, const Json&) {
    // The transcript holds a user message whose uuid equals the request id, which is evidence that
    // the unconfirmed send did arrive.
    return Json{{"session", {{"id", kChat}}},
                {"messages", Json::array({{{"role", "user"}, {"uuid", kRequest}, {"text", "hello"}}})}};
  });
  // The result is not used; the read itself moves the stored outcome from unknown to accepted.
  sessions_->call("claude", "detail", kChat, Json::object());
  EXPECT_EQ(send()["status"], "accepted");
  EXPECT_EQ(adapter_->calls("send").size(), 1u);
}

TEST_F(DesktopSessionsTest, PreflightBlockIsRecordedBlocked) {
  // This exception type yields "blocked" instead of "unknown", so the outcome is certain. It is
  // stored all the same: repeating the id does not try the resume again.
  adapter_->on("resume", [](const std::string&, const Json&) -> Json { throw ResumePreflightBlocked("进程仍在运行"); });
  const Json blocked = {{"status", "blocked"}, {"id", kRequest}, {"message", "进程仍在运行"}};
  const Json body = {{"id", kRequest}};
  EXPECT_EQ(sessions_->call("claude", "resume", kChat, body), blocked);
  EXPECT_EQ(sessions_->call("claude", "resume", kChat, body), blocked);
  EXPECT_EQ(adapter_->calls("resume").size(), 1u);
}

TEST_F(DesktopSessionsTest, BusyReceiptDatabaseRefusesBeforeAnythingIsRecorded) {
  auto other = sqlite::Database::open(dir_ / "desktop-sessions" / "requests.sqlite");
  // A second connection holds the exclusive lock, as another gateway on the same file would, so
  // the request cannot be recorded. Sending without a record would break the at-most-once rule.
  other.exec("BEGIN EXCLUSIVE");
  EXPECT_EQ(failure_text<VantryUnavailable>([&] { send(); }), "接入的操作记录正被另一网关占用，请停止旧网关后重试");
  // The lock is dropped before the count, which then shows that the refused request left no row
  // behind.
  other.exec("ROLLBACK");
  EXPECT_TRUE(adapter_->calls("send").empty());
  auto rows = other.prepare("SELECT COUNT(*) FROM requests");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_int64(0), 0);
}

TEST_F(DesktopSessionsTest, MessageLengthAndAttachmentLimits) {
  const Json image = {{"url", "data:image/png;base64,AA=="}, {"name", "a.png"}};
  struct Case {
    Json extra;
    const char* refusal;  // null: accepted
  };
  // The limits are tested on both sides: 100000 characters pass and 100001 do not, and 6 images +
  // 4 files = 10 pass while 6 + 5 = 11 do not. Text may be empty when an attachment is present,
  // but blank text alone is refused.
  const std::vector<Case> cases = {
      {{{"text", std::string(100000, 'a')}}, nullptr},
      {{{"text", std::string(99999, 'a') + "\xE4\xBD\xA0"}}, nullptr},  // code points, not bytes
      {{{"text", std::string(100001, 'a')}}, "请输入 1–100000 字的消息"},
      {{{"text", " \n\t"}}, "请输入 1–100000 字的消息"},
      {{{"text", ""}, {"resolvedImages", Json::array({image})}}, nullptr},
      {{{"resolvedImages", Json(std::vector<Json>(6, image))}, {"resolvedFiles", Json(std::vector<Json>(4, image))}},
       nullptr},
      {{{"resolvedImages", Json(std::vector<Json>(6, image))}, {"resolvedFiles", Json(std::vector<Json>(5, image))}},
       "每条消息最多添加 10 个不同附件"},
      {{{"text", 5}}, "请输入 1–100000 字的消息"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own id, since another body under a used id would be refused as a
    // different operation. The single digit at the end allows for ten cases.
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(n++);
    if (c.refusal) {
      EXPECT_EQ(failure_text<InvalidInput>([&] { send(c.extra, id); }), c.refusal) << c.extra.dump().substr(0, 80);
    } else {
      EXPECT_NO_THROW(send(c.extra, id)) << c.extra.dump().substr(0, 80);
    }
  }
  // One dispatch for each of the four cases without a refusal; the refused ones did not reach the
  // adapter.
  EXPECT_EQ(adapter_->calls("send").size(), 4u);
}

TEST_F(DesktopSessionsTest, IdenticalConcurrentReadsShareOneCall) {
  Gate gate;
  adapter_->on("detail", [&](const std::string&, const Json&) {
    gate.wait();
    return Json{{"session", {{"id", kChat}}}, {"messages", Json::array()}};
  });
  auto first = std::async(std::launch::async, [&] { return sessions_->call("claude", "detail", kChat, Json::object()); });
  // The first read must be inside the adapter before the second starts, otherwise there would be
  // no running call to join.
  gate.wait_for_waiters(1);
  auto second = std::async(std::launch::async, [&] { return sessions_->call("claude", "detail", kChat, Json::object()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the second read joins meanwhile
  gate.release();
  Json a = first.get(), b = second.get();
  EXPECT_EQ(adapter_->calls("detail").size(), 1u);
  EXPECT_EQ(a, b);
  a["session"]["id"] = "changed";  // each caller owns its copy
  EXPECT_EQ(b["session"]["id"], kChat);
  // The adapter's answer has no such key; the manager adds it to the detail.
  EXPECT_EQ(b["modelCatalogIdentity"], "");
}

TEST_F(DesktopSessionsTest, ReadOverlappingARebindingIsRefused) {
  Gate gate;
  adapter_->on("detail", [&](const std::string&, const Json&) {
    gate.wait();
    return Json{{"session", {{"id", kChat}}}};
  });
  auto read = std::async(std::launch::async, [&] { return sessions_->call("claude", "detail", kChat, Json::object()); });
  gate.wait_for_waiters(1);
  {
    // The window opens and closes while the read is held in the adapter. By the time the answer
    // arrives no rebinding is running, so the read must notice that one happened since it began.
    DesktopSessions::ChangeWindow scan(*sessions_, "claude", true);
  }
  gate.release();
  EXPECT_EQ(failure_text<VantryUnavailable>([&] { read.get(); }), kClientStateChanged);

  // A non-rebinding change does not spoil a read; a binding asked for while a rebinding runs is refused.
  EXPECT_NO_THROW(sessions_->call("claude", "detail", kChat, Json::object()));
  // This window stays open until the test ends, so the binding is asked for in the middle of a
  // rebinding.
  DesktopSessions::ChangeWindow scan(*sessions_, "claude", true);
  EXPECT_EQ(failure_text<VantryUnavailable>([&] { sessions_->workspace_vantry("claude", kChat); }), kClientStateChanged);
}

TEST_F(DesktopSessionsTest, WorkspaceIsBoundOnlyForChatsOfThisComputer) {
  const auto binding = sessions_->workspace_vantry("claude", kChat);
  EXPECT_EQ(binding->root(), project_.string());
  // A binding answers to its own identifier, not to the chat id it was made from, as the next
  // check shows.
  EXPECT_EQ(binding->get(binding->identifier()), (Json{{"cwd", project_.string()}}));
  EXPECT_EQ(failure_text<InvalidInput>([&] { binding->get(kChat); }), "会话标识不一致");
  EXPECT_EQ(failure_text<VantryUnavailable>([&] { sessions_->workspace_vantry("claude", "ssh-chat"); }),
            "此主机的工作区暂不可用");
  EXPECT_EQ(failure_text<InvalidInput>([&] { sessions_->workspace_vantry("claude", "nobody"); }), "桌面会话不存在");
  // Reused for a burst of requests: one list.
  sessions_->workspace_vantry("claude", kChat);
  // Three lists for kChat, "ssh-chat" and "nobody"; the repeated kChat request reuses the first
  // binding and adds none.
  EXPECT_EQ(adapter_->calls("list").size(), 3u);
}

TEST_F(DesktopSessionsTest, HistoryImagesAreServedOnlyForTheChatThatShowedThem) {
  // A 1×1 PNG, as a transcript's image block holds it.
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
  adapter_->on("detail", [](const std::string& sid, const Json&) {
    // The event carries the chat id, so the images of two chats have different native references
    // and should get different ids.
    const Json image = {{"type", "image"}, {"name", "图片"}, {"_nativeImage", {{"event", "e-" + sid}, {"part", 1}}}};
    return Json{{"session", {{"id", sid}}},
                {"messages", Json::array({{{"id", "m1"}, {"role", "user"}, {"attachments", Json::array({image})}}})}};
  });
  std::string media = "image/png";
  adapter_->on("image", [&](const std::string&, const Json& body) {
    // Only chat-1's event yields image data. "@@" is not valid base64 and leads to the content
    // error expected for chat-2. The media type is captured by reference so that the test can
    // change it later.
    return Json{{"mediaType", media}, {"data", body["source"]["event"] == "e-chat-1" ? png : "@@"}};
  });
  const Json detail = sessions_->call("claude", "detail", kChat, Json::object());
  const Json& shown = detail["messages"][0]["attachments"][0];
  // The native reference stays on the gateway's side; the client sees an opaque id of 64
  // characters in its place.
  EXPECT_FALSE(shown.contains("_nativeImage"));
  const std::string id = shown.value("desktopId", "");
  ASSERT_EQ(id.size(), 64u);

  const Json preview = sessions_->image_preview("claude", kChat, id);
  EXPECT_EQ(preview["previewMime"], "image/png");
  // Bytes 1 to 3 of a PNG signature spell "PNG", so this checks that the base64 data was decoded.
  EXPECT_EQ(preview["previewBytes"].get<std::string>().substr(1, 3), "PNG");
  // The id is turned back into the reference that the transcript held, which is what the adapter
  // is asked for.
  EXPECT_EQ(adapter_->calls("image").at(0).body, (Json{{"source", {{"event", "e-chat-1"}, {"part", 1}}}}));

  const std::string other = sessions_->call("claude", "detail", "chat-2", Json::object())["messages"][0]
                                ["attachments"][0]["desktopId"];
  struct Case {
    std::string sid, id, error;
  };
  // Upper-case or shortened ids are malformed. A well-formed id that is unknown and one that
  // belongs to another chat get the same answer, so the reply does not reveal that the id exists
  // elsewhere. The last case finds its reference and fails later, on the content.
  for (const Case& c : std::vector<Case>{{kChat, std::string(64, 'A'), "桌面图片标识无效"},
                                         {kChat, id.substr(1), "桌面图片标识无效"},
                                         {kChat, std::string(64, '0'), "图片引用已失效，请刷新聊天后重试"},
                                         {kChat, other, "图片引用已失效，请刷新聊天后重试"},
                                         {"chat-2", other, "原生图片内容无效"}}) {
    EXPECT_EQ(failure_text<Failure>([&] { sessions_->image_preview("claude", c.sid, c.id); }), c.error) << c.id;
  }
  media = "image/jpeg";  // bytes that are not what the transcript says they are
  // The same id was previewed successfully above. The failure now shows that the adapter is asked
  // again and that its declared type is compared with the actual bytes.
  EXPECT_EQ(failure_text<Failure>([&] { sessions_->image_preview("claude", kChat, id); }), "原生图片格式不支持预览");
  EXPECT_EQ(failure_text<Failure>([&] { sessions_->image_preview("deepseek", kChat, id); }),
            "此应用已关闭，请在应用管理中开启");
}

TEST_F(DesktopSessionsTest, PinBodiesAndListDecorations) {
  struct Case {
    Json body;
    bool ok;
  };
  // A clientId needs a revision beside it, an unknown key spoils the body, and pinned itself is
  // required.
  const std::vector<Case> cases = {
      {{{"pinned", true}}, true},
      {{{"pinned", true}, {"clientId", "a1b2c3d4-0000-4000-8000-000000000001"}, {"revision", 1}}, true},
      {{{"pinned", true}, {"extra", 1}}, false},
      {{{"pinned", true}, {"clientId", "a1b2c3d4-0000-4000-8000-000000000001"}}, false},
      {Json::object(), false},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_EQ(sessions_->call("claude", "pin", kChat, c.body)["vantryPinned"], true) << c.body.dump();
    } else {
      EXPECT_EQ(failure_text<InvalidInput>([&] { sessions_->call("claude", "pin", kChat, c.body); }), "聊天置顶设置无效")
          << c.body.dump();
    }
  }
  const Json listed = sessions_->list_with_activity("claude");
  // The refused bodies that followed the accepted pins did not undo them, and the neighbouring
  // chat stays unpinned.
  EXPECT_EQ(listed["sessions"][0]["vantryPinned"], true);
  EXPECT_EQ(listed["sessions"][1]["vantryPinned"], false);
}

TEST_F(DesktopSessionsTest, ListActivityIsFilledInTheBackground) {
  adapter_->on("detail", [](const std::string& sid, const Json&) {
    return Json{{"session", {{"id", sid}}}, {"turns", Json::array({{{"id", "t-1"}, {"status", "completed"}}})}};
  });
  const Json first = sessions_->list_with_activity("claude");
  EXPECT_FALSE(first["sessions"][0].contains("turnStatus"));  // never waits for transcripts
  // One transcript read for each of the two listed chats, started by the list call above and
  // finished after it returned.
  ASSERT_TRUE(test_support::eventually([&] { return adapter_->calls("detail").size() == 2; }));
  // The list is polled because a finished adapter call does not yet mean that its result has been
  // stored. Each poll is also a chance for a needless reread, which the count below rules out.
  ASSERT_TRUE(test_support::eventually(
      [&] { return sessions_->list_with_activity("claude")["sessions"][0].value("turnStatus", "") == "completed"; }));
  EXPECT_EQ(adapter_->calls("detail").size(), 2u);  // unchanged rows are not read again
}

TEST_F(DesktopSessionsTest, RoutingRefusals) {
  struct Case {
    std::string provider, action;
    std::optional<std::string> sid;
    Json body;
    std::string text;
  };
  // Each row is refused on its own account: "image" is an adapter action that image_preview uses
  // but that cannot be called directly, 513 characters exceed the length of a chat id, and
  // disconnect is accepted only together with archived set to true.
  const std::vector<Case> cases = {
      {"codex", "list", std::nullopt, {}, "不支持的桌面操作"},
      {"claude", "image", kChat, {}, "不支持的桌面操作"},
      {"claude", "detail", std::nullopt, {}, "会话标识无效"},
      {"claude", "detail", std::string(513, 'x'), {}, "会话标识无效"},
      {"claude", "create", std::nullopt, {{"id", kRequest}, {"directoryProject", {}}}, "项目目录必须通过目录选择器登记"},
      {"claude", "archive", kChat, {{"id", kRequest}, {"archived", false}, {"disconnect", true}}, "归档请求格式无效"},
      {"claude", "archive", kChat, {{"id", kRequest}, {"archived", "yes"}}, "归档请求格式无效"},
      {"claude", "fork", kChat, {{"id", kRequest}, {"messageId", " "}}, "请选择原会话中可分支的消息"},
      {"claude", "create", std::nullopt, {{"id", kRequest}, {"title", std::string(121, 'a')}}, "聊天名称不能超过 120 字"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text<Failure>([&] { sessions_->call(c.provider, c.action, c.sid, c.body); }), c.text)
        << c.provider << " " << c.action;
  }
  EXPECT_EQ(failure_text<Refusal>([&] { sessions_->call("deepseek", "list", std::nullopt); }), "此应用的接入暂不可用");
  // The running manager must notice the new settings without being rebuilt, so switching an
  // application off takes effect with the next call.
  write_json(dir_ / "desktop-sessions" / "settings.json", Json{{"enabled", {{"claude", false}}}});
  EXPECT_EQ(failure_text<Refusal>([&] { send(); }), kIntegrationDisabled);
  // Switching claude off removes it from the navigation, while codex remains listed.
  EXPECT_EQ(sessions_->navigation_clients(), Json::array({"codex"}));
}

TEST_F(DesktopSessionsTest, RenamesAreGatewayTitlesUnlessTheAgentRenamesNatively) {
  const Json rename = {{"id", kRequest}, {"title", "  Plan  "}};
  // The surrounding blanks are trimmed before the title is stored.
  EXPECT_EQ(sessions_->call("claude", "rename", kChat, rename)["title"], "Plan");
  const Json row = sessions_->call("claude", "list", std::nullopt)["sessions"][0];
  EXPECT_EQ(row["title"], "Plan");
  // Marks the title as one kept by the gateway; the adapter is not told, as the next check
  // confirms.
  EXPECT_EQ(row["renameScope"], "vantry");
  EXPECT_TRUE(adapter_->calls("rename").empty());

  // With the native capability the agent renames, once per request id, and the alias goes.
  std::string title = "Old";
  adapter_->on("list", [&](const std::string&, const Json&) {
    // title is captured by reference, so a native rename shows up in the next list, as it would in
    // the real client.
    return Json{{"sessions", Json::array({{{"id", kChat}, {"title", title}, {"capabilities", {{"rename", true}}}}})}};
  });
  adapter_->on("rename", [&](const std::string&, const Json& body) {
    title = body["title"].get<std::string>();
    return Json{{"status", "accepted"}};
  });
  const Json native = {{"id", "22222222-3333-4444-8555-666666666666"}, {"title", "New"}};
  // The adapter answers "accepted", but the caller gets "confirmed". Repeating the id below
  // returns the stored outcome without a second rename.
  EXPECT_EQ(sessions_->call("claude", "rename", kChat, native)["status"], "confirmed");
  EXPECT_EQ(sessions_->call("claude", "rename", kChat, native)["scope"], "native");
  EXPECT_EQ(adapter_->calls("rename").size(), 1u);
  const Json renamed = sessions_->call("claude", "list", std::nullopt)["sessions"][0];
  // Had the gateway's alias "Plan" been kept, it would hide the agent's own title here.
  EXPECT_EQ(renamed["title"], "New");
  EXPECT_FALSE(renamed.contains("renameScope"));
}

TEST_F(DesktopSessionsTest, ArchiveWaitsForAKnownQuietChat) {
  // A state that permits archiving. The cases below change one key each, so a refusal can be
  // traced to that key.
  const Json quiet = {{"capabilities", {"archive", "unarchive"}}, {"runtimeKnown", true}, {"status", "idle"},
                      {"archiveSafe", true}, {"requests", Json::array()}};
  auto with = [&](const char* key, const Json& value) {
    Json state = quiet;
    state[key] = value;
    return state;
  };
  struct Case {
    Json state;
    bool disconnect;
    const char* refusal;  // null: dispatched
  };
  // An unknown runtime state is refused even with disconnect, whereas a chat known to be active
  // may be archived that way. Being able to archive is not enough either: without "unarchive" the
  // chat could not be brought back.
  const std::vector<Case> cases = {
      {with("capabilities", {"archive"}), false, "当前接入尚未确认原生归档和恢复能力"},
      {with("runtimeKnown", false), true, "聊天有运行、排队、审批或未知状态，请先在原客户端处理"},
      {with("status", "active"), false, "聊天有运行、排队、审批或未知状态，请先在原客户端处理"},
      {with("requests", Json::array({"approval"})), false, "聊天有运行、排队、审批或未知状态，请先在原客户端处理"},
      {with("status", "active"), true, nullptr},  // disconnecting may archive a running chat
      {quiet, false, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Registered anew for each case. The handler refers to c, which is valid because the call is
    // made within the same iteration.
    adapter_->on("archive-state", [&](const std::string&, const Json&) { return c.state; });
    // A fresh id for each case, so that no stored outcome of an earlier one is returned instead.
    Json body = {{"id", "33333333-4444-4555-8666-77777777777" + std::to_string(n++)}, {"archived", true}};
    if (c.disconnect) body["disconnect"] = true;
    if (c.refusal) {
      EXPECT_EQ(failure_text<Refusal>([&] { sessions_->call("claude", "archive", kChat, body); }), c.refusal)
          << c.state.dump();
    } else {
      EXPECT_EQ(sessions_->call("claude", "archive", kChat, body)["id"], kChat) << c.state.dump();
    }
  }
  EXPECT_EQ(adapter_->calls("archive").size(), 2u);
  // The first dispatch is the active chat with disconnect. The flag is passed on to the adapter,
  // while the request id is not.
  EXPECT_EQ(adapter_->calls("archive")[0].body, (Json{{"archived", true}, {"disconnect", true}}));
}

TEST(WriteRequests, FingerprintsMatchPythonsJsonByteForByte) {
  // Known answers from python3: hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()
  EXPECT_EQ(operation_fingerprint("claude", "send", "s-1",
                                  Json{{"id", kRequest},
                                       {"text", "你好 \"quote\" é"},
                                       {"resolvedImages", Json::array({{{"b", 1.5}, {"a", nullptr}}})},
                                       {"z", true}}),
            "75aac91480cf0b9cf201d51af3470515a48b2443b78689575726de7795498f9c");
  EXPECT_EQ(operation_fingerprint("deepseek", "create", nullptr,
                                  Json{{"id", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}, {"title", "😀"}}),
            "d15d8c6658e30d83da8e89ddeb003799c53238a0a9b98510718900e3947a9141");
}

TEST(WriteRequests, RequestIdsInEveryFormPythonAccepts) {
  const std::string canonical = kRequest;
  // Upper case, braces, the urn:uuid: prefix and missing hyphens all lead to the same lower-case,
  // hyphenated form.
  for (const char* text : {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",
                           "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", "urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                           "0f1e2d3c4b5a49788695a4b3c2d1e0f9"}) {
    EXPECT_EQ(canonical_uuid(text), canonical) << text;
  }
  // Empty text, 31 digits instead of 32, and a character that is not hexadecimal. These give an
  // empty optional, not an exception, so the caller decides how to refuse.
  for (const char* text : {"", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg"}) {
    EXPECT_EQ(canonical_uuid(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace pelorin::clients
