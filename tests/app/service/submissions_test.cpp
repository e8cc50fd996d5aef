// Messages, approvals, the queue and receipts against the fake desktop: at most once under
// repeated ids, lost answers and restarts; refusals that record nothing; the queue in order; the
// queue editor's versions; each kind of request answered once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json_file.hpp"
#include "service_fixture.hpp"

using namespace pelorin;
using namespace pelorin::app;
using namespace pelorin::app::testing;
using namespace std::chrono_literals;

namespace {

// The tests use this one method name to count captured frames, to read them back and to script the
// desktop's answer, so all three have to agree on the exact string.
constexpr const char* kStartTurn = "thread-follower-start-turn";

bool is_connected(const LiveSession& s) { return s.connected; }

// Wraps a chat state in the envelope the fake desktop is seeded with. Every chat starts at
// revision 1 under the same owner.
Json conversation(Json state) { return {{"state", std::move(state)}, {"owner", "owner-1"}, {"revision", 1}}; }

// Gives a fixed id in UUID layout: %012d pads the last group, so sid(1) ends in 000000000001. The
// text is 36 characters plus the terminator, which fits the 40-byte buffer for any int that is not
// negative.
std::string sid(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "5ab00000-0000-4000-8000-%012d", n);
  return buffer;
}

// The failure text of `body`, or "" when it succeeded.
template <class Body>
std::string failure_of(Body&& body) {
  // Only Failure is turned into text. Any other exception type passes through, so a test that
  // expects a particular refusal cannot mistake another kind of error for it.
  try {
    body();
  } catch (const Failure& e) {
    return e.message();
  }
  return "";
}

// The clientUserMessageId of every start-turn the desktop received, in order.
std::vector<std::string> started_ids(fakes::FakeDesktopProcess& desktop) {
  // The ids keep the order of the captured frames, so comparing the whole vector checks order,
  // count and absence of repeats in one step.
  std::vector<std::string> ids;
  for (const auto& frame : desktop.frames(kStartTurn)) {
    ids.push_back(frame["frame"]["params"]["turnStart"]["request"]["clientUserMessageId"]);
  }
  return ids;
}

// Builds a JSON Patch with a single replace operation: the outer braces make the array and the
// inner ones the operation object. It replaces the whole status object, not just its type.
Json status_patch(const std::string& status) {
  return {{{"op", "replace"}, {"path", "/threadRuntimeStatus"}, {"value", {{"type", status}}}}};
}

// Reads the ledger from disk instead of asking the service, so assertions on it cover what a
// restart would find. Entries are keyed by chat id, a colon and the message id.
Json ledger_file(ServiceRig& rig) {
  return read_json(rig.desktop().codex_home() / "gateway-data" / "submissions.json", Json::object());
}

// A service rig with one chat that is already connected when the constructor returns. The member
// order matters: id must be declared before rig, because rig's initializer calls state(), which
// reads id.
struct ConnectedChat {
  // Seeds the desktop with the chat before the session is opened. It throws when the chat does not
  // connect, because the fatal gtest assertions cannot be used in a constructor.
  explicit ConnectedChat(const std::string& status = "idle", Json requests = Json::array(),
                         Json turns = Json::array(), const Json& home = Json::object())
      : id(tid(40)), rig(Json{{id, conversation(state(status, std::move(requests), std::move(turns)))}}, home) {
    session = rig.service->session(id);
    if (!rig.wait(session, is_connected)) throw std::runtime_error("chat not connected");
  }
  // Builds on the live_state helper and adds the pending requests and a model name. The plan test
  // later finds that model name in the turn it starts.
  Json state(const std::string& status, Json requests, Json turns) const {
    Json s = live_state(id, std::move(turns), status);
    s["requests"] = std::move(requests);
    s["latestModel"] = "gpt-test";
    return s;
  }
  // Applies patches on the desktop and returns once the service has seen them, so a test can act
  // on the new state straight away.
  void patch(const Json& patches) {
    // The revision is read under the session's mutex and before the command goes out. Read
    // afterwards, it could already be the new value, and the wait below would then run to its
    // timeout.
    const auto before = [&] {
      std::lock_guard lock(session->mutex);
      return session->revision;
    }();
    rig.desktop().command({{"do", "patches"}, {"thread", id}, {"patches", patches}});
    // The result is not checked here; if the patch never arrives, the caller's next assertion is
    // what shows it.
    rig.wait(session, [&](const LiveSession& s) { return s.revision != before; });
  }
  std::string id;
  ServiceRig rig;
  std::shared_ptr<LiveSession> session;
};

}  // namespace

// The same id is sent in two spellings and must count as one message. The repeat comes after the
// connection is gone, so its answer can come only from what the service recorded.
TEST(Submissions, RepeatedIdStartsOneTurnEvenWithTheDesktopGone) {
  ConnectedChat chat;
  auto& rig = chat.rig;
  std::string upper = sid(1);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // sid(1) begins with 5ab00000, which becomes 5AB00000 and then AAB00000 here. The lower-case
  // form is therefore aab00000 and so on, and that is the spelling expected in the answer, the
  // ledger key and the outgoing turn.
  upper[0] = 'A';  // the phone's id in upper case
  std::string lower = upper;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);

  const Json first = rig.service->send(chat.id, "hello", upper);
  EXPECT_EQ(first["status"], "accepted");
  EXPECT_EQ(first["id"], lower);
  EXPECT_EQ(ledger_file(rig)[chat.id + ":" + lower]["status"], "accepted");
  const Json request = rig.desktop().frames(kStartTurn).at(0)["frame"]["params"]["turnStart"];
  EXPECT_EQ(request["request"]["input"], Json::parse(R"([{"type":"text","text":"hello","text_elements":[]}])"));
  EXPECT_EQ(request["request"]["clientUserMessageId"], lower);
  EXPECT_EQ(request["context"]["inheritThreadSettings"], true);

  // The desktop goes away: a repeat still answers at once, without activating anything.
  rig.desktop().command({{"do", "drop"}});
  // Without this wait the repeat could still run over the old connection and prove nothing about
  // answering offline.
  ASSERT_TRUE(rig.wait(chat.session, [](const LiveSession& s) { return !s.connected; }));
  const Json again = rig.service->send(chat.id, "hello", lower);
  EXPECT_EQ(again, (Json{{"status", "accepted"}, {"duplicate", true}, {"id", lower}}));
  // Still empty after the repeat: a duplicate is answered without opening the chat in the desktop
  // app.
  EXPECT_TRUE(rig.opened().empty());
  EXPECT_EQ(started_ids(rig.desktop()), std::vector<std::string>{lower});

  // The same id with other content, even content this build cannot send, says so.
  EXPECT_EQ(failure_of([&] { rig.service->send(chat.id, "hello!", upper); }), "同一消息标识不能用于不同内容");
  SendOptions files;
  // The text is unchanged and only the attachment differs. The refusals test shows such an
  // attachment normally gets its own message, so the id conflict has to be found before
  // attachments are checked.
  files.attachments = Json::array({sid(9)});
  EXPECT_EQ(failure_of([&] { rig.service->send(chat.id, "hello", lower, files); }), "同一消息标识不能用于不同内容");
}

// Each case must fail with its exact message and leave no trace in the ledger or on the desktop.
// The busy case alone must raise SubmissionRefused; the others are plain failures.
TEST(Submissions, RefusalsRecordAndSendNothing) {
  // The chat is running a turn, so a plain send with default options is refused as busy. The other
  // cases still get their own messages, which shows that content and mode are checked before the
  // busy state.
  ConnectedChat chat("active");
  auto& rig = chat.rig;
  SendOptions busy;
  SendOptions attachments;
  attachments.attachments = Json::array({sid(8)});
  SendOptions references;
  references.references = Json::array({{{"path", "a.txt"}}});
  SendOptions skills;
  // Nine skills, one more than the limit of eight named in the message.
  for (int i = 0; i < 9; ++i) skills.skills.push_back("skill-" + std::to_string(i));
  SendOptions goal;
  goal.work_mode = "goal";
  SendOptions bad_mode;
  bad_mode.mode = "later";
  struct Case {
    const char* name;
    Json text;
    SendOptions options;
    std::string message;
    bool refused;  // SubmissionRefused: nothing recorded or sent
  };
  // The references case has empty text, yet the reference error is expected and not the one about
  // text length. The blank case shows that a space and a newline do not count as a message.
  const std::vector<Case> cases = {
      {"busy", "hi", busy, "Codex 正在执行。请选择「排队发送」或「补充当前任务」。", true},
      {"attachments", "hi", attachments, "附件已不可用，请重新上传", false},
      {"references", "", references, "项目文件引用无效，请重新选择", false},
      {"skills", "hi", skills, "最多选择 8 个 Skill", false},
      {"goal", "hi", goal, "找不到桌面 App 的 Codex 运行时", false},
      {"blank", " \n", busy, "请输入 1–100000 字的消息", false},
      {"mode", "hi", bad_mode, "未知发送方式", false},
  };
  // The cases use ids sid(10) to sid(16). The first of them is sent again further down as a steer,
  // which works only if the busy refusal did not claim it.
  int n = 10;
  for (const auto& c : cases) {
    const std::string id = sid(n++);
    // The SubmissionRefused handler stands first so that the busy refusal is told apart from the
    // general Failure below it; each handler then checks that the case expected its kind.
    try {
      rig.service->send(chat.id, c.text, id, c.options);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const SubmissionRefused& e) {
      EXPECT_TRUE(c.refused) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
    } catch (const Failure& e) {
      EXPECT_FALSE(c.refused) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
    // Nothing recorded: the same id is free for another mode.
    EXPECT_EQ(rig.service->message_management(chat.id, Json::array({id}))["receipts"][0]["status"], "notFound");
  }
  EXPECT_EQ(rig.desktop().count(kStartTurn), 0);
  EXPECT_FALSE(ledger_file(rig).contains(chat.id + ":" + sid(10)));

  // Steering the running turn goes out as a steer; steering an idle chat is refused.
  EXPECT_EQ(rig.service->send(chat.id, "more", sid(10), {.mode = "steer"})["status"], "accepted");
  const Json steer = rig.desktop().frames("thread-follower-steer-turn").at(0)["frame"]["params"];
  EXPECT_EQ(steer["clientUserMessageId"], sid(10));
  EXPECT_EQ(steer["restoreMessage"]["request"]["input"][0]["text"], "more");
  chat.patch(status_patch("idle"));
  // A fresh id is used here, because a repeat of sid(10) could be answered as a duplicate before
  // the chat's state is looked at.
  EXPECT_EQ(failure_of([&] { rig.service->send(chat.id, "more", sid(30), {.mode = "steer"}); }),
            "当前任务已经结束，请使用普通发送");
}

// The ledger is written before anything goes to the desktop. In the other order, a failed save
// would leave a started turn with no record, and a repeat of the id could start a second one.
TEST(Submissions, FailedLedgerSaveSendsNothing) {
  ConnectedChat chat;
  auto& rig = chat.rig;
  // A directory where the ledger must go makes every save fail.
  const auto file = rig.desktop().codex_home() / "gateway-data" / "submissions.json";
  // This makes submissions.json itself a directory. The child inside keeps it from being empty, so
  // clearing it takes remove_all below.
  std::filesystem::create_directories(file / "blocker");
  EXPECT_THROW(rig.service->send(chat.id, "hello", sid(1)), std::exception);
  EXPECT_EQ(rig.desktop().count(kStartTurn), 0);
  std::filesystem::remove_all(file);
  // Nothing was kept in memory either: the same id is sent normally now.
  EXPECT_EQ(rig.service->send(chat.id, "hello", sid(1))["status"], "accepted");
  EXPECT_EQ(rig.desktop().count(kStartTurn), 1);
}

// When the answer is lost, the service cannot tell whether the turn began. It keeps the message as
// unknown, refuses to send it again, and settles it only from evidence in saved history.
TEST(Submissions, LostAnswerStaysUnknownUntilSavedHistoryShowsIt) {
  using namespace pelorin::sessions::testing;
  const std::string id = tid(41);
  // Saved history already carries the message's receipt (the desktop wrote it before the
  // answer was lost on the way back).
  Json records = Json::array({session_meta(id), task_started("t1"), user_line("hello"),
                              item_completed(id, "t1", {{"type", "UserMessage"}, {"id", "u1"}, {"client_id", sid(2)}}),
                              assistant_line("hi"), task_complete("t1")});
  // The thread row and the rollout name the same path, which ties the saved chat to its records.
  // The client_id in those records equals sid(2), the id sent below, and that is how the receipt
  // can be matched.
  const Json home = {{"states", {{{"threads", {saved_chat(id, 1'700'000'000'000, "sessions/r.jsonl")}}}}},
                     {"rollouts", {{{"path", "sessions/r.jsonl"}, {"records", records}}}}};
  ServiceRig rig(Json{{id, conversation(live_state(id))}}, home);
  auto session = rig.service->session(id);
  ASSERT_TRUE(rig.wait(session, is_connected));
  // The desktop still receives the start-turn, so it is counted, but its answer never comes back.
  rig.desktop().command({{"do", "set-answer"}, {"method", kStartTurn}, {"answer", {{"drop", true}}}});

  EXPECT_THROW(rig.service->send(id, "hello", sid(2)), codex::IPCError);
  // The repeat reports the recorded state instead of throwing again or starting another turn.
  EXPECT_EQ(rig.service->send(id, "hello", sid(2))["status"], "unknown");
  // The idle check sees the unconfirmed message.
  EXPECT_THROW(rig.service->assert_desktop_idle({.timeout = 2s, .ids = std::vector<std::string>{id}}), InvalidInput);

  // A view reads the saved history in the background and settles the receipt; nothing is resent.
  rig.service->view(id, {.attach = false});
  // The history is read in the background, so the receipt changes some time after view() returns;
  // polling allows up to five seconds for it.
  const auto settled = fakes::poll_until(
      [&] { return rig.service->message_management(id, Json::array({sid(2)}))["receipts"][0]["status"] == "accepted"; },
      5s);
  EXPECT_TRUE(settled);
  // Once settled, the message leaves the view's list of pending submissions.
  EXPECT_EQ(rig.service->view(id, {.attach = false})["submissions"], Json::array());
  EXPECT_EQ(rig.desktop().count(kStartTurn), 1);
}

// Follows three queued messages through a cancellation, a restart on the same data and two
// dispatches. The fake desktop is told to turn active on each start-turn, so every further
// dispatch needs a new change to idle.
TEST(Submissions, QueueDispatchesInOrderOnlyWhenIdleAndSurvivesARestart) {
  ConnectedChat chat("active");
  auto& rig = chat.rig;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(rig.service->send(chat.id, "q" + std::to_string(i), sid(i), {.mode = "queue"})["status"], "queued");
  }
  EXPECT_EQ(rig.service->cancel_queued(chat.id, sid(3))["status"], "cancelled");
  // Cancelling is not repeatable: an entry that has left the queue is refused, even when a
  // cancellation is what removed it.
  EXPECT_EQ(failure_of([&] { rig.service->cancel_queued(chat.id, sid(3)); }), "此消息已离开队列，请查看会话");
  const Json rows = rig.service->view(chat.id, {.attach = false})["submissions"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Json{{"id", sid(1)}, {"text", "q1"}, {"status", "queued"}}));
  rig.service->maintain_once();
  EXPECT_EQ(rig.desktop().count(kStartTurn), 0);  // still running
  EXPECT_THROW(rig.service->assert_desktop_idle({.timeout = 2s}), InvalidInput);

  // A restart on the same data directory follows the chat for its queue.
  rig.service->close();
  VantryOptions options;
  options.codex_home = rig.desktop().codex_home();
  options.data_dir = rig.desktop().codex_home() / "gateway-data";
  options.clock = &rig.clock;
  // With no background thread, passes over the queue happen only where the test calls
  // maintain_once, which keeps the counts below exact.
  options.maintenance_thread = false;
  rig.service = Vantry::create(std::move(options));
  // No session was requested from the new service; the one it follows comes from the queued
  // entries in the ledger.
  ASSERT_EQ(rig.service->live_count(), 1u);
  auto session = rig.service->live_session(chat.id);
  rig.service->maintain_once();
  ASSERT_TRUE(rig.wait(session, is_connected));

  // Each start-turn makes the chat active; the next entry waits for idle again.
  rig.desktop().command({{"do", "set-answer"},
                         {"method", kStartTurn},
                         {"answer", {{"then", {{{"do", "patches"}, {"thread", chat.id}, {"patches", status_patch("active")}}}}}}});
  // Turns the chat idle, runs a pass, waits for the chat to become active and runs a second pass.
  // That second pass must send nothing, so one call moves the queue on by at most one entry: the
  // first sends sid(1), the second sid(2).
  const auto idle_then_pass = [&](std::chrono::milliseconds turn_wait) {
    rig.desktop().command({{"do", "patches"}, {"thread", chat.id}, {"patches", status_patch("idle")}});
    rig.wait(session, [](const LiveSession& s) { return s.state["threadRuntimeStatus"]["type"] == "idle"; });
    rig.service->maintain_once();
    // The result is ignored on purpose of the last call: with the queue empty no turn starts, the
    // chat stays idle and the wait simply runs out after 200 ms.
    rig.wait(session, [](const LiveSession& s) { return s.state["threadRuntimeStatus"]["type"] == "active"; },
             turn_wait);
    rig.service->maintain_once();
  };
  idle_then_pass(5s);
  EXPECT_EQ(started_ids(rig.desktop()), std::vector<std::string>{sid(1)});
  idle_then_pass(5s);
  EXPECT_EQ(started_ids(rig.desktop()), (std::vector<std::string>{sid(1), sid(2)}));
  idle_then_pass(200ms);
  EXPECT_EQ(rig.desktop().count(kStartTurn), 2);  // the withdrawn one never goes
}

// A desktop may leave the runtime status out (or its type); the chat shows that as idle, and its
// queue moves on as for "idle". Any other status holds the queue.
TEST(Submissions, QueueDispatchesWhenTheStatusIsAbsent) {
  struct Case {
    const char* name;
    Json status;  // null: no threadRuntimeStatus at all
    bool dispatched;
  };
  const std::vector<Case> cases = {
      {"absent", Json(), true},
      {"without type", Json::object(), true},
      {"notLoaded", {{"type", "notLoaded"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own rig, so the same chat and message ids can be used again without
    // duplicates between cases.
    const std::string id = tid(42);
    Json state = live_state(id);
    if (c.status.is_null()) {
      state.erase("threadRuntimeStatus");
    } else {
      state["threadRuntimeStatus"] = c.status;
    }
    ServiceRig rig(Json{{id, conversation(state)}});
    auto session = rig.service->session(id);
    ASSERT_TRUE(rig.wait(session, is_connected));
    EXPECT_EQ(rig.service->send(id, "later", sid(7), {.mode = "queue"})["status"], "queued");
    rig.service->maintain_once();
    EXPECT_EQ(started_ids(rig.desktop()), c.dispatched ? std::vector<std::string>{sid(7)} : std::vector<std::string>{});
    // Checks the other side of the dispatch: an entry is either sent and gone from the queue, or
    // unsent and still in it.
    EXPECT_EQ(rig.service->queued_submissions(id).empty(), c.dispatched);
  }
}

// Shutdown does not wait for start-turns the desktop never answers: a phone's send and a queued
// dispatch of the maintenance loop both fail at once, stay unknown, and are never sent again.
TEST(Submissions, CloseDoesNotWaitForUnansweredTurns) {
  const std::string sent = tid(43), queued = tid(44);
  // Two chats are used so that a direct send and a queued dispatch can both be waiting at once.
  // The real maintenance thread is switched on here, because close() has to end a dispatch running
  // on it.
  ServiceRig rig(Json{{sent, conversation(live_state(sent))}, {queued, conversation(live_state(queued))}}, Json::object(),
                 [](VantryOptions& options) { options.maintenance_thread = true; });
  for (const auto& id : {sent, queued}) ASSERT_TRUE(rig.wait(rig.service->session(id), is_connected));
  rig.desktop().command({{"do", "set-answer"}, {"method", kStartTurn}, {"answer", {{"silence", true}}}});
  EXPECT_EQ(rig.service->send(queued, "from the queue", sid(11), {.mode = "queue"})["status"], "queued");
  std::string phone_failure = "none";
  // The send blocks while the desktop stays silent, so it needs its own thread. The main thread
  // reads phone_failure only after the join, so the string needs no lock.
  std::thread phone([&] { phone_failure = failure_of([&] { rig.service->send(sent, "hello", sid(10)); }); });
  // Both start-turns reach the desktop (the maintenance loop's first pass comes within seconds).
  rig.desktop().command({{"do", "wait"}, {"method", kStartTurn}, {"count", 2}, {"timeout", 10}});

  // The clock starts after both start-turns have arrived, so the three seconds measure the
  // shutdown and not the time the maintenance loop took to begin.
  const auto started = std::chrono::steady_clock::now();
  rig.service->close();
  phone.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_NE(phone_failure, "");
  const Json ledger = ledger_file(rig);
  EXPECT_EQ(ledger[sent + ":" + sid(10)]["status"], "unknown");
  EXPECT_EQ(ledger[queued + ":" + sid(11)]["status"], "unknown");

  // A new service on the same data directory sends neither again.
  VantryOptions options;
  options.codex_home = rig.desktop().codex_home();
  options.data_dir = rig.desktop().codex_home() / "gateway-data";
  options.clock = &rig.clock;
  options.maintenance_thread = false;
  rig.service = Vantry::create(std::move(options));
  for (const auto& id : {sent, queued}) ASSERT_TRUE(rig.wait(rig.service->session(id), is_connected));
  // Both chats are connected and idle again, so a pass would send the queued message if it were
  // still waiting. An entry marked unknown does not go back to the queue.
  rig.service->maintain_once();
  EXPECT_EQ(rig.service->send(sent, "hello", sid(10))["status"], "unknown");
  // Still two: one for each chat, both from before the restart.
  EXPECT_EQ(rig.desktop().count(kStartTurn), 2);
}

// A change to the queue must name the current account and version, and an edit also carries its
// own id. Each successful call returns a new snapshot, whose version the next call has to use.
TEST(Submissions, QueueEditorChecksAccountVersionAndEditIds) {
  ConnectedChat chat("active");
  auto& rig = chat.rig;
  // Gives the service an account to derive an identity from; the calls below need one that is not
  // empty.
  std::ofstream(rig.desktop().codex_home() / "auth.json") << R"({"OPENAI_API_KEY": "sk-test"})";
  for (int i = 1; i <= 3; ++i) rig.service->send(chat.id, "q" + std::to_string(i), sid(i), {.mode = "queue"});
  Json snapshot = rig.service->message_management(chat.id, Json::array());
  const std::string account = snapshot["draftAccountIdentity"];
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(snapshot["capabilities"]["edit"], true);
  // Fills in the account and the version of the latest snapshot, which is captured by reference
  // and so follows every reassignment. A version already in the body is kept, which is how the
  // stale case gets through.
  const auto manage = [&](Json body) {
    body["expectedAccount"] = account;
    if (!body.contains("version")) body["version"] = snapshot["version"];
    return rig.service->manage_messages(chat.id, body);
  };

  snapshot = manage({{"action", "reorder"}, {"ids", {sid(3), sid(1), sid(2)}}});
  std::vector<std::string> order;
  for (const auto& row : snapshot["queue"]) order.push_back(row["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{sid(3), sid(1), sid(2)}));

  const std::string edit = "ed170000-0000-4000-8000-000000000001";
  // Kept from before the edit below, so it is exactly one change behind when the withdrawal tries
  // to use it.
  const Json stale = snapshot["version"];
  snapshot = manage({{"action", "edit"}, {"id", sid(1)}, {"text", "q1 edited"}, {"editId", edit}});
  EXPECT_EQ(failure_of([&] { manage({{"version", stale}, {"action", "withdraw"}, {"id", sid(2)}}); }),
            "消息队列已变化，请刷新后重试");
  // The version is current here, so the refusal comes from the reused edit id alone, even though
  // the text is new.
  EXPECT_EQ(failure_of([&] { manage({{"action", "edit"}, {"id", sid(1)}, {"text", "again"}, {"editId", edit}}); }),
            "此编辑请求已处理，请刷新后核对");
  EXPECT_EQ(failure_of([&] { manage({{"action", "withdraw"}, {"id", sid(2)}, {"extra", 1}}); }), "消息管理参数无效");
  // Calls the service directly, because the helper would overwrite the wrong account with the
  // right one.
  EXPECT_EQ(failure_of([&] {
              rig.service->manage_messages(chat.id, {{"expectedAccount", "other"}, {"version", snapshot["version"]},
                                                     {"action", "withdraw"}, {"id", sid(2)}});
            }),
            "账号接入已变化，请刷新会话后重试");
  // Uses the version returned by the edit. That it still works shows that the four refused calls
  // in between did not change the queue's version.
  snapshot = manage({{"action", "withdraw"}, {"id", sid(2)}});
  EXPECT_EQ(snapshot["queue"].size(), 2u);

  // Receipts come back in the order of the ids asked for, so they can be checked by index.
  const Json receipts = rig.service->message_management(chat.id, Json::array({sid(1), sid(2), sid(7)}))["receipts"];
  EXPECT_EQ(receipts[0]["edit"], (Json{{"id", edit}, {"text", "q1 edited"}, {"status", "applied"}}));
  EXPECT_EQ(receipts[1]["status"], "cancelled");
  EXPECT_EQ(receipts[2]["status"], "notFound");
  // The ledger keeps the new order and the edit across a restart of the file.
  const Json file = ledger_file(rig);
  // The expected order is 3, 1, 2, while sorting by key would give 1, 2, 3. The queue's order is
  // therefore carried by the order of the entries in the file, and the Json type has to keep it.
  // The withdrawn sid(2) stays as an entry.
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{chat.id + ":" + sid(3), chat.id + ":" + sid(1), chat.id + ":" + sid(2)}));
  EXPECT_EQ(file[chat.id + ":" + sid(1)]["text"], "q1 edited");
}

// For each kind, a bad answer is refused without using up the request, a good one reaches the
// desktop under that kind's own method, and a repeat is refused.
TEST(Submissions, EachRequestKindIsAnsweredOnce) {
  // One id is the number 7 while the rest are strings, so the payload checks also show that an id
  // keeps its JSON type on the way back.
  const Json requests = Json::parse(R"([
    {"id": "c1", "method": "item/commandExecution/requestApproval", "params": {"command": "ls", "availableDecisions": ["accept", "decline"]}},
    {"id": 7, "method": "item/fileChange/requestApproval", "params": {}},
    {"id": "p1", "method": "item/permissions/requestApproval", "params": {"permissions": {"network": true}}},
    {"id": "u1", "method": "item/tool/requestUserInput", "params": {"questions": [{"id": "q1", "question": "Why?"}]}},
    {"id": "e1", "method": "mcpServer/elicitation/request", "params": {"mode": "form", "message": "Name?",
      "requestedSchema": {"type": "object", "properties": {"name": {"type": "string", "maxLength": 5}, "age": {"type": "integer"}}, "required": ["name"]}}},
    {"id": "x1", "method": "item/other/request", "params": {}}
  ])");
  ConnectedChat chat("active", requests);
  auto& rig = chat.rig;
  struct Case {
    Json id;
    Json bad;
    std::string bad_message;
    Json good;
    const char* method;
    Json payload;
  };
  // In c1, cancel is refused because the request offers only accept and decline. Accepting p1
  // returns the permissions that were asked for, limited to the turn. In u1 the plain list of
  // answers is wrapped in an object per question. In e1, nick is not in the schema, while 3.0
  // passes as an integer.
  const std::vector<Case> cases = {
      {"c1", {{"decision", "cancel"}}, "该审批不支持所选操作", {{"decision", "accept"}},
       "thread-follower-command-approval-decision", {{"requestId", "c1"}, {"decision", "accept"}}},
      {7, {{"decision", "always"}}, "只支持本次批准、拒绝或取消", {{"decision", "decline"}},
       "thread-follower-file-approval-decision", {{"requestId", 7}, {"decision", "decline"}}},
      {"p1", {{"decision", "cancel"}}, "请选择批准或拒绝", {{"decision", "accept"}},
       "thread-follower-permissions-request-approval-response",
       {{"requestId", "p1"}, {"response", {{"permissions", {{"network", true}}}, {"scope", "turn"}}}}},
      {"u1", {{"answers", {{"q1", Json::array()}}}}, "答案不完整或格式不正确", {{"answers", {{"q1", {"because"}}}}},
       "thread-follower-submit-user-input",
       {{"requestId", "u1"}, {"response", {{"answers", {{"q1", {{"answers", {"because"}}}}}}}}}},
      {"e1", {{"action", "accept"}, {"content", {{"name", "Al"}, {"nick", "x"}}}}, "表单字段不完整",
       {{"action", "accept"}, {"content", {{"name", "Al"}, {"age", 3.0}}}},
       "thread-follower-submit-mcp-server-elicitation-response",
       {{"requestId", "e1"}, {"response", {{"action", "accept"}, {"content", {{"name", "Al"}, {"age", 3.0}}}}}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The good answer further down works only if this refusal leaves the request open.
    EXPECT_EQ(failure_of([&] { rig.service->respond(chat.id, c.id, c.bad); }), c.bad_message) << c.method;
    // The desktop takes the answer and drops the request from the state.
    rig.desktop().command({{"do", "set-answer"},
                           {"method", c.method},
                           {"answer", {{"then", {{{"do", "patches"}, {"thread", chat.id},
                                                  {"patches", {{{"op", "remove"}, {"path", "/requests/0"}}}}}}}}}});
    // Taken before the answer is sent, because the patch that removes the request can arrive as
    // soon as the desktop has it. Removing index 0 is right every time, since the cases follow the
    // order of the list.
    const auto before = chat.session->revision;
    rig.service->respond(chat.id, c.id, c.good);
    ASSERT_TRUE(rig.wait(chat.session, [&](const LiveSession& s) { return s.revision != before; }));
    Json frame = rig.desktop().frames(c.method).at(0)["frame"]["params"];
    EXPECT_EQ(frame["conversationId"], chat.id);
    // The chat id is checked on its own and removed, so the comparison with the payload is exact
    // and would catch any extra field.
    frame.erase("conversationId");
    EXPECT_EQ(frame, c.payload) << c.method;
    EXPECT_EQ(failure_of([&] { rig.service->respond(chat.id, c.id, c.good); }), "此请求已处理或已过期") << c.method;
    EXPECT_EQ(rig.desktop().count(c.method), 1);
  }
  // x1 is still in the chat's state, so this refusal is about its kind and not about an expired
  // request.
  EXPECT_EQ(failure_of([&] { rig.service->respond(chat.id, "x1", {{"decision", "accept"}}); }),
            "此类请求请在桌面 App 中处理");
}

// A plan answer starts a turn, so it follows the rules for messages: the same action again is a
// duplicate, and a different action on the same plan is a conflict.
TEST(Submissions, PlanAnsweredTwiceIsADuplicateAndAnotherActionIsRefused) {
  const Json requests = Json::parse(
      R"([{"id": "plan-1", "method": "item/plan/requestImplementation", "params": {"turnId": "t1", "planContent": "1. do it"}}])");
  ConnectedChat chat("idle", requests);
  auto& rig = chat.rig;
  const Json first = rig.service->respond(chat.id, "plan-1", {{"action", "implement"}});
  EXPECT_EQ(first["status"], "accepted");
  const Json request = rig.desktop().frames(kStartTurn).at(0)["frame"]["params"]["turnStart"]["request"];
  EXPECT_EQ(request["input"][0]["text"], "Implement the following plan:\n\n1. do it");
  EXPECT_EQ(request["collaborationMode"]["mode"], "default");
  // The model comes from latestModel in the chat's state, as set by ConnectedChat.
  EXPECT_EQ(request["collaborationMode"]["settings"]["model"], "gpt-test");

  rig.desktop().command({{"do", "drop"}});
  // Nothing removed the plan from the chat's state, so it is the recorded answer that prevents a
  // second turn.
  EXPECT_EQ(rig.service->respond(chat.id, "plan-1", {{"action", "implement"}})["duplicate"], true);
  EXPECT_EQ(failure_of([&] { rig.service->respond(chat.id, "plan-1", {{"action", "revise"}, {"text", "no"}}); }),
            "此计划已经提交了不同操作，请查看会话结果");
  EXPECT_EQ(rig.desktop().count(kStartTurn), 1);
}

TEST(Submissions, InterruptStopsTheRunningTurn) {
  ConnectedChat chat("active", Json::array(), Json::array({live_turn("t1"), live_turn("t2", "inProgress")}));
  auto& rig = chat.rig;
  rig.service->interrupt(chat.id);
  const Json params = rig.desktop().frames("thread-follower-interrupt-turn").at(0)["frame"]["params"];
  EXPECT_EQ(params["mode"], "user-stop");
  // The stop names the turn in progress, here the second of two, so it is tied to that turn and
  // not to whichever runs when it arrives.
  EXPECT_EQ(params["expectedTurnId"], "t2");
  chat.patch({{{"op", "replace"}, {"path", "/turns/1/status"}, {"value", "interrupted"}}});
  // Only the turn's own status was patched; the chat's runtime status is still active. Whether
  // there is something to stop is therefore decided by the turns.
  EXPECT_EQ(failure_of([&] { rig.service->interrupt(chat.id); }), "当前没有可停止的任务");
}

// A stop holds what is queued: the chat turns idle and nothing leaves until the user lets the
// queue go, and the hold is in the ledger file, so a restart cannot undo it either.
TEST(Submissions, StopHoldsTheQueueUntilReleased) {
  ConnectedChat chat("active", Json::array(), Json::array({live_turn("t1", "inProgress")}));
  auto& rig = chat.rig;
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(rig.service->send(chat.id, "q" + std::to_string(i), sid(i), {.mode = "queue"})["status"], "queued");
  }
  rig.service->interrupt(chat.id);
  const Json stored = ledger_file(rig);
  EXPECT_EQ(stored[SubmissionLedger::key(chat.id, sid(1))]["_held"], true);
  EXPECT_EQ(stored[SubmissionLedger::key(chat.id, sid(2))]["_held"], true);
  // Both the turn and the runtime status change, so the chat is truly idle and the hold is all
  // that keeps the next pass from sending.
  chat.patch({{{"op", "replace"}, {"path", "/turns/0/status"}, {"value", "interrupted"}},
              {{"op", "replace"}, {"path", "/threadRuntimeStatus"}, {"value", {{"type", "idle"}}}}});
  rig.service->maintain_once();
  EXPECT_EQ(rig.desktop().count(kStartTurn), 0);
  const Json rows = rig.service->view(chat.id, {.attach = false})["submissions"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Json{{"id", sid(1)}, {"text", "q1"}, {"status", "queued"}, {"held", true}}));

  // The result counts the entries let go by this call, so a second release finds none and returns
  // 0 without failing.
  EXPECT_EQ(rig.service->release_queue(chat.id)["released"], 2);
  EXPECT_EQ(rig.service->release_queue(chat.id)["released"], 0);
  EXPECT_FALSE(rig.service->view(chat.id, {.attach = false})["submissions"][0].contains("held"));
  rig.service->maintain_once();
  // Both entries are free and the chat is idle, yet one pass sends just the first; the second
  // stays behind it in the queue.
  EXPECT_EQ(started_ids(rig.desktop()), std::vector<std::string>{sid(1)});
}
