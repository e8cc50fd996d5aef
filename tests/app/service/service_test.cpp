// The chat service against the fake desktop: following and owner discovery, patches and their
// revisions, lost connections, activation, maintenance, and what the phone reads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/service/desktop_link.hpp"
#include "service_fixture.hpp"

using namespace pelorin;
using namespace pelorin::app;
using namespace pelorin::app::testing;
using namespace std::chrono_literals;

namespace {

// These texts tell two losses apart: a revision gap in one chat gives kResyncing, the loss of the
// shared connection gives kIpcLost. They are compared whole, so a changed wording in the service
// must be changed here too.
constexpr const char* kResyncing = "同步状态发生变化，正在重新读取桌面快照";
constexpr const char* kIpcLost = "桌面 App 连接已断开，正在等待重连";

// Reads the field without locking, because rig.wait calls it with the session's mutex already
// held.
bool is_connected(const LiveSession& s) { return s.connected; }

// Builds one entry of the fake desktop's script. The revision starts at 1, so the first patch that
// applies brings a session to 2, which several tests wait for.
Json conversation(Json state, const std::string& owner = "owner-7") {
  return {{"state", std::move(state)}, {"owner", owner}, {"revision", 1}};
}

}  // namespace

TEST(ChatService, LearnsTheOwnerFromItsSnapshotAndIgnoresOtherSenders) {
  const std::string id = tid(1);
  ServiceRig rig(Json{{id, conversation(live_state(id, {live_turn("t1")}))}});
  auto session = rig.service->session(id);
  ASSERT_TRUE(rig.wait(session, is_connected));
  {
    // The lock lives in its own block because rig.wait takes the same mutex further down.
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(session->owner, "owner-7");
    EXPECT_EQ(session->revision, 1);
  }
  // Following went out to everybody and nobody was asked who owns the chat.
  EXPECT_EQ(rig.desktop().count("thread-owner-discovery"), 0);
  const Json follow = rig.desktop().frames("thread-stream-following-changed").at(0).at("frame");
  EXPECT_FALSE(follow.contains("targetClientIds"));

  // Another client's snapshot is not the owner's word.
  Json other = live_state(id);
  other["title"] = "Impostor";
  // Revision 5 makes a wrongly accepted snapshot show: the session would then stand at 5, the
  // owner's patch on revision 1 would not fit, and the wait for revision 2 would fail.
  rig.desktop().command({{"do", "set-conversation"}, {"thread", id}, {"state", other}, {"owner", "owner-7"}, {"revision", 5}});
  rig.desktop().command({{"do", "snapshot"}, {"thread", id}, {"source", "intruder"}});
  // The owner's patch on top of its own revision applies.
  rig.desktop().command({{"do", "set-conversation"}, {"thread", id}, {"state", live_state(id, {live_turn("t1")})}, {"owner", "owner-7"}, {"revision", 1}});
  rig.desktop().command({{"do", "patches"}, {"thread", id}, {"patches", {{{"op", "replace"}, {"path", "/title"}, {"value", "Renamed"}}}}});
  ASSERT_TRUE(rig.wait(session, [](const LiveSession& s) { return s.revision == 2; }));
  const Json view = rig.service->view(id, {.attach = false});
  EXPECT_EQ(view["title"], "Renamed");
  EXPECT_EQ(view["status"], "idle");
  EXPECT_EQ(view["connectionError"], nullptr);
  EXPECT_EQ(view["host"], "local");
  EXPECT_EQ(view["hostLabel"], "此电脑");
  EXPECT_EQ(view["access"]["canSend"], true);
}

TEST(ChatService, BaseRevisionMismatchDisconnectsUntilAFreshSnapshot) {
  const std::string id = tid(2);
  ServiceRig rig(Json{{id, conversation(live_state(id, {live_turn("t1")}))}});
  auto session = rig.service->session(id);
  ASSERT_TRUE(rig.wait(session, is_connected));

  // The session stands at revision 1, so a patch based on 7 means that changes in between were
  // missed. It must disconnect rather than apply the patch to a state it does not fit.
  rig.desktop().command({{"do", "patches"}, {"thread", id}, {"baseRevision", 7},
                         {"patches", {{{"op", "replace"}, {"path", "/title"}, {"value", "x"}}}}});
  ASSERT_TRUE(rig.wait(session, [](const LiveSession& s) { return !s.connected; }));
  Json view = rig.service->view(id, {.attach = false});
  EXPECT_EQ(view["connectionError"], kResyncing);
  EXPECT_EQ(view["status"], "notLoaded");
  // A revision gap is cured by reading a new snapshot, so the phone is not told to rebuild the
  // connection.
  EXPECT_EQ(view["rebuildRecommended"], false);

  // A forced refresh follows again; the owner's snapshot reconnects the chat.
  rig.service->view(id, {.background = true, .force = true});
  ASSERT_TRUE(rig.wait(session, is_connected));
  view = rig.service->view(id, {.attach = false});
  // The title of the patch that did not fit arrives with the new snapshot, which shows that the
  // whole state was read again.
  EXPECT_EQ(view["title"], "x");
  EXPECT_EQ(view["connectionError"], nullptr);
}

TEST(ChatService, StateStreamOfAnotherVersionDropsEveryChat) {
  const std::string a = tid(3), b = tid(4);
  // The chats have different owners, so nothing in the second chat's own stream can explain its
  // disconnect below.
  ServiceRig rig(Json{{a, conversation(live_state(a))}, {b, conversation(live_state(b), "owner-8")}});
  auto first = rig.service->session(a);
  auto second = rig.service->session(b);
  ASSERT_TRUE(rig.wait(first, is_connected));
  ASSERT_TRUE(rig.wait(second, is_connected));

  rig.desktop().command({{"do", "snapshot"}, {"thread", a}, {"version", 10}});
  // Only the first chat's snapshot carried the other version. Both must drop, because the state
  // stream they share can no longer be read.
  for (const auto& session : {first, second}) {
    ASSERT_TRUE(rig.wait(session, [](const LiveSession& s) { return !s.connected; }));
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(session->error, kIpcLost);
    // Here a new snapshot would not help, so unlike after a revision gap the rebuild is
    // recommended.
    EXPECT_TRUE(session->rebuild_recommended);
  }
}

TEST(ChatService, ActivationsWithinTwentySecondsOpenTheDesktopOnce) {
  const std::string id = tid(5);
  // The desktop does not have the chat open.
  ServiceRig rig(Json::object(), Json::object(), [](VantryOptions& o) { o.timing.attach_wait = 200ms; });
  // The manual clock stands still between this activation and the next, so both fall within the
  // same twenty seconds and only this one opens the link. The shortened attach wait keeps the two
  // failures quick.
  EXPECT_THROW(rig.service->activate(id), codex::IPCError);
  try {
    rig.service->activate(id);
    FAIL() << "the second activation should fail";
  } catch (const codex::IPCError& e) {
    EXPECT_EQ(e.message(), "桌面执行连接尚未恢复，建议点击“重建连接”。操作未发送。");
  }
  EXPECT_EQ(rig.opened(), std::vector<std::string>{"codex://threads/" + id});

  // Twenty seconds later the desktop is asked again; this time it opens the chat.
  rig.clock.advance(21s);
  // The rig calls this while holding the mutex that guards its list of opened links, so calling
  // rig.opened() in here would lock up. The chat is set up before the return, so the fake has it
  // by the time the activation goes on.
  rig.on_open = [&](const std::string&) {
    rig.desktop().command({{"do", "set-conversation"}, {"thread", id}, {"state", live_state(id)}, {"owner", "owner-9"}});
    return true;
  };
  auto session = rig.service->activate(id);
  // With a limit of zero the condition is checked without waiting, so this passes only if activate
  // returned with the chat already connected.
  EXPECT_TRUE(rig.wait(session, is_connected, 0ms));
  EXPECT_EQ(rig.opened().size(), 2u);
  // Connected now: a further activation needs no navigation.
  rig.service->activate(id);
  EXPECT_EQ(rig.opened().size(), 2u);
  EXPECT_EQ(rig.service->target(id)->owner, "owner-9");
}

TEST(DesktopLink, HostIdIsPercentEncoded) {
  EXPECT_EQ(thread_link(tid(1), "local"), "codex://threads/" + tid(1));
  // Each byte outside the plain set is encoded on its own: the space becomes %20, the slash %2F,
  // and ü gives two escapes, %C3%BC, for its two UTF-8 bytes. A bare & would end the hostId value
  // and start another parameter. The local host above gets no query at all.
  EXPECT_EQ(thread_link(tid(1), "dev box/1&x=ü"), "codex://threads/" + tid(1) + "?hostId=dev%20box%2F1%26x%3D%C3%BC");
}

TEST(ChatService, MaintenanceBacksOffWithoutTheDesktopAndDropsIdleChats) {
  const std::string id = tid(6), watched = tid(7);
  ServiceRig rig(Json{{id, conversation(live_state(id))}, {watched, conversation(live_state(watched))}});
  std::vector<long> delays;
  // The delay starts at 6 and doubles until it is capped at 30: 6, 12, 24, then 30 in place of 48.
  for (int i = 0; i < 6; ++i) delays.push_back(rig.service->maintain_once().count());
  EXPECT_EQ(delays, (std::vector<long>{6, 12, 24, 30, 30, 30}));

  auto idle = rig.service->session(id);
  auto viewed = rig.service->session(watched);
  ASSERT_TRUE(rig.wait(idle, is_connected));
  ASSERT_TRUE(rig.wait(viewed, is_connected));
  {
    std::lock_guard lock(viewed->mutex);
    viewed->viewers = 1;  // an open stream
  }
  // With the desktop connected the delay drops to 3 at once; nothing of the earlier back-off
  // remains.
  EXPECT_EQ(rig.service->maintain_once().count(), 3);

  // The two steps enclose the idle limit: after 299 seconds both chats are still there, after 301
  // the one without a viewer is gone.
  rig.clock.advance(299s);
  rig.service->maintain_once();
  EXPECT_EQ(rig.service->live_count(), 2u);
  rig.clock.advance(2s);
  rig.service->maintain_once();
  EXPECT_EQ(rig.service->live_session(id), nullptr);
  EXPECT_NE(rig.service->live_session(watched), nullptr);
  // The idle chat's owner was told to stop streaming it.
  rig.desktop().wait_for("thread-stream-following-changed", 3);
  // Opening the two chats sent one follow each, so the third frame, which is the last, has to be
  // the stop.
  const Json last = rig.desktop().frames("thread-stream-following-changed").back().at("frame");
  EXPECT_EQ(last["params"]["conversationId"], id);
  EXPECT_EQ(last["params"]["following"], false);
  // The stop goes to the owner alone, whereas a first follow is sent without a target.
  EXPECT_EQ(last["targetClientIds"], Json::array({"owner-7"}));
}

TEST(ChatService, DisconnectedChatShowsItsSavedHistoryAsNotLoaded) {
  using namespace pelorin::sessions::testing;
  const std::string id = tid(8);
  Json records = turns_records(2);
  // This turn is started but has no record of its end, so the view must show it as in progress
  // even though the chat itself reads as not loaded.
  records.push_back(task_started("t-open"));
  records.push_back(user_line("still running"));
  const Json home = {{"states", {{{"threads", {saved_chat(id, 1'700'000'000'000, "sessions/a.jsonl")}}}}},
                     {"rollouts", {{{"path", "sessions/a.jsonl"}, {"records", records}}}}};
  // The fake desktop has no such conversation, so the view first waits for an owner in vain. The
  // shorter wait keeps the test quick.
  ServiceRig rig({}, home, [](VantryOptions& o) { o.timing.attach_wait = 200ms; });
  const Json view = rig.service->view(id);
  EXPECT_EQ(view["status"], "notLoaded");
  EXPECT_EQ(view["requests"], Json::array());
  EXPECT_EQ(view["loadingHistory"], false);
  ASSERT_EQ(view["turns"].size(), 2u);  // the saved history's last two turns
  EXPECT_EQ(view["turns"][1]["id"], "t-open");
  EXPECT_EQ(view["turns"][1]["status"], "inProgress");
  EXPECT_FALSE(view["turns"][1]["messages"][0].contains("_firstUser"));
  EXPECT_EQ(view["access"]["source"], "desktop");
}

TEST(ChatService, LiveTurnsFollowTheOlderSavedTurnsWhenLiveHistoryIsIncomplete) {
  using namespace pelorin::sessions::testing;
  const std::string id = tid(9);
  Json records = turns_records(4);  // t0..t3; the saved view keeps the last two
  const Json usage = {{"last_token_usage", {{"total_tokens", 1234}}}, {"model_context_window", 200000}};
  // Token usage is put only in the saved records. The view can therefore get its 1234 tokens from
  // nowhere else, and marks the figure as cached.
  records.push_back(Json{{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", usage}}}});
  const Json home = {{"states", {{{"threads", {saved_chat(id, 1'700'000'000'000, "sessions/b.jsonl")}}}}},
                     {"rollouts", {{{"path", "sessions/b.jsonl"}, {"records", records}}}}};
  Json live = live_state(id, {live_turn("t3"), live_turn("t4", "inProgress")}, "active");
  // This says that the live turns do not reach back to the start of the chat, which is why older
  // saved turns have to be placed before them.
  live["turnsPagination"] = {{"hasLoadedOldest", false}};
  ServiceRig rig(Json{{id, conversation(live)}}, home);
  // The phone's first read fetches saved history and follows at the same time.
  rig.service->view(id, {.background = true});
  auto session = rig.service->live_session(id);
  // The background view returns before its work is done. All three conditions are needed, or the
  // next read could see live turns without the saved ones, or the reverse.
  ASSERT_TRUE(rig.wait(session, [](const LiveSession& s) {
    return s.connected && !s.saved_view.is_null() && !s.connecting;
  }));
  const Json view = rig.service->view(id, {.attach = false});
  std::vector<std::string> ids;
  for (const auto& turn : view["turns"]) ids.push_back(turn["id"]);
  // The saved window holds t2 and t3, the live state t3 and t4. The shared t3 appears once and the
  // order stays oldest first.
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "t3", "t4"}));
  EXPECT_EQ(view["status"], "active");
  EXPECT_EQ(view["contextUsage"]["usedTokens"], 1234);
  EXPECT_EQ(view["contextUsage"]["cached"], true);
  // Turns t0 and t1 are still in the saved file but outside the window of two, so there is more to
  // load.
  EXPECT_EQ(view["savedHistoryMore"], true);

  // The timeline reads the same merged window.
  const Json page = rig.service->timeline_read(id);
  ASSERT_FALSE(page["rows"].empty());
  EXPECT_EQ(page["rows"].back()["turnId"], "t4");
  EXPECT_EQ(page["meta"]["host"], "local");
  // A view built for many phones at one change counter is built once.
  const Json again = rig.service->view(id, {.attach = false});
  EXPECT_EQ(again["sequence"], view["sequence"]);
  EXPECT_EQ(again["turns"], view["turns"]);
}

TEST(ChatService, ActivityTakesAtMostFiveHundredListedIds) {
  using namespace pelorin::sessions::testing;
  const std::string listed = tid(10), unlisted = tid(11);
  const Json home = {{"states", {{{"threads", {saved_chat(listed, 1'700'000'000'000, "sessions/c.jsonl")}}}}},
                     {"rollouts", {{{"path", "sessions/c.jsonl"}, {"records", turns_records(1)}}}}};
  ServiceRig rig({}, home);
  Json too_many = Json::array();
  // One id above the limit. The whole request is refused rather than cut down to the first 500.
  for (int i = 0; i < 501; ++i) too_many.push_back(tid(i));
  try {
    rig.service->activity(too_many);
    FAIL() << "501 ids must be refused";
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), "会话状态请求无效");
  }
  const auto listing = rig.service->list().rows_json();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["title"], "Saved 10");
  EXPECT_EQ(listing[0]["recency"], 1'700'000'000'000);
  EXPECT_EQ(listing[0]["projectKey"], "unassigned");
  EXPECT_EQ(listing[0]["access"]["readOnly"], false);
  // Three ids go in and one row comes out: the repeated id is answered once, and the unlisted one
  // is left out without an error.
  const Json rows = rig.service->activity(Json::array({listed, unlisted, listed}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], listed);
  // Nobody follows this chat, so its status cannot be known, while its recency still comes from
  // the saved row.
  EXPECT_EQ(rows[0]["status"], "unknown");
  EXPECT_EQ(rows[0]["recency"], 1'700'000'000'000);
  EXPECT_THROW(rig.service->list({.source = "other"}), InvalidInput);
}

TEST(ChatService, NotificationFeedReportsEachChangeOnce) {
  using namespace pelorin::sessions::testing;
  const std::string a = tid(12), b = tid(13);
  // Both chats carry the same update time, so the feed has to handle a tie: it must report both
  // the first time and neither after that.
  const Json home = {{"states", {{{"threads", {saved_chat(a, 1'700'000'000'000, "sessions/d.jsonl"),
                                               saved_chat(b, 1'700'000'000'000, "sessions/e.jsonl")}}}}},
                     {"rollouts", {{{"path", "sessions/d.jsonl"}, {"records", turns_records(1)}},
                                   {{"path", "sessions/e.jsonl"}, {"records", turns_records(1)}}}}};
  ServiceRig rig(Json{{a, conversation(live_state(a))}}, home);
  // A set makes the comparison independent of row order. It also hides repeats within one answer,
  // so a row reported twice in a single call would not show here.
  const auto ids = [](const Json& records) {
    std::set<std::string> out;
    for (const auto& r : records) out.insert(r["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(rig.service->notification_candidates()), (std::set<std::string>{a, b}));
  // Both rows carry exactly the cursor now: neither is reported again.
  EXPECT_TRUE(rig.service->notification_candidates().empty());
  // A new desktop connection starts over.
  rig.desktop().command({{"do", "drop"}});
  // The service notices the drop on its own time, which shows as a missing client id. Asking
  // sooner could still meet the old connection, whose cursor would leave the answer empty.
  ASSERT_TRUE(fakes::poll_until([&] { return !rig.service->ipc().client_id(); }, 5s));
  EXPECT_EQ(ids(rig.service->notification_candidates()), (std::set<std::string>{a, b}));

  // Live changes of a watched chat are reported once each.
  auto session = rig.service->notification_session(a);
  ASSERT_TRUE(rig.wait(session, is_connected));
  // The result is dropped on purpose: this call takes up the changes that came with following the
  // chat, so that the next one can report only the new title.
  rig.service->notification_updates();
  rig.desktop().command({{"do", "patches"}, {"thread", a}, {"patches", {{{"op", "replace"}, {"path", "/title"}, {"value", "t"}}}}});
  // Waiting for revision 2 makes sure the patch has arrived before the feed is read.
  ASSERT_TRUE(rig.wait(session, [](const LiveSession& s) { return s.revision == 2; }));
  EXPECT_EQ(rig.service->notification_updates(), Json::array({{{"id", a}, {"host", "local"}}}));
  EXPECT_TRUE(rig.service->notification_updates().empty());
  // Released, a chat that only a watch held is no longer followed. A release that finds the
  // chat's attach still finishing answers false, to be asked again.
  ASSERT_TRUE(fakes::poll_until([&] { return rig.service->release_notification_session(session); }, 5s));
  std::lock_guard lock(session->mutex);
  EXPECT_FALSE(session->connected);
}

TEST(ChatService, UnknownHostsAreRefused) {
  ServiceRig rig;
  EXPECT_EQ(rig.service->for_host("local"), rig.service);
  try {
    rig.service->for_host("dev-box");
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_EQ(e.message(), "未知 SSH 主机");
  }
  EXPECT_THROW(rig.service->session("not-a-thread"), InvalidInput);
}

namespace {

// A saved-CLI runtime that resumes any chat it is asked for.
class FakeCliRuntime final : public sessions::ChatRuntime {
 public:
  explicit FakeCliRuntime(sessions::RuntimeEvents events) : events_(std::move(events)) {}
  const sessions::RuntimeCapabilities& capabilities() const override {
    // Static because the method hands out a reference, which must stay valid after the call. The
    // flag resumes_saved marks a runtime that can take up a saved chat.
    static const sessions::RuntimeCapabilities cli{.name = "cli", .resumes_saved = true};
    return cli;
  }
  bool available() override { return true; }
  Json resume(const std::string& thread_id) override {
    // Counting here lets the test tell whether the service resumed the chat in this runtime or
    // left it to the desktop.
    ++attaches;
    return {{"id", thread_id}, {"cwd", "/work"}, {"modelProvider", "openai"}, {"threadRuntimeStatus", {{"type", "idle"}}}};
  }
  Json start_turn(const sessions::ChatHandle&, const sessions::TurnRequest&) override { return Json::object(); }
  Json steer_turn(const sessions::ChatHandle&, const sessions::TurnRequest&) override { return Json::object(); }
  Json interrupt(const sessions::ChatHandle&, const Json&) override { return Json::object(); }
  Json answer(const sessions::ChatHandle&, const sessions::Answer&) override { return Json::object(); }
  Json load_full_history(const sessions::ChatHandle&) override { return Json::object(); }
  void close() override {}
  std::atomic<int> attaches{0};

 private:
  sessions::RuntimeEvents events_;
};

// Starts from a saved desktop chat and changes only originator and source, the two fields that
// make it a CLI chat.
Json cli_home(const std::string& id) {
  Json row = saved_chat(id, 1'700'000'000'000, "sessions/cli.jsonl");
  row["originator"] = "codex-tui";
  row["source"] = "cli";
  return {{"states", {{{"threads", {row}}}}},
          {"rollouts", {{{"path", "sessions/cli.jsonl"}, {"records", pelorin::sessions::testing::turns_records(1)}}}}};
}

}  // namespace

TEST(ChatService, CliChatResumesInTheCliRuntimeOnlyWithoutADesktopOwner) {
  // Both rounds use the same saved CLI chat. They differ only in whether the fake desktop has the
  // conversation, so that alone decides between the runtimes.
  for (const bool desktop_owns_it : {false, true}) {
    SCOPED_TRACE(desktop_owns_it ? "desktop owner" : "no desktop owner");
    const std::string id = tid(30);
    // A plain pointer to an object that the service owns, so it may be used only while the rig
    // lives. It is declared before the rig because the factory writes to it by reference.
    FakeCliRuntime* runtime = nullptr;
    const Json conversations = desktop_owns_it ? Json{{id, conversation(live_state(id))}} : Json::object();
    ServiceRig rig(conversations, cli_home(id), [&](VantryOptions& o) {
      o.timing.attach_wait = 300ms;
      o.cli_runtime = [&](sessions::RuntimeEvents events, std::shared_ptr<sessions::ChatStore>) {
        auto made = std::make_unique<FakeCliRuntime>(std::move(events));
        // The pointer is taken before ownership passes to the service with the return.
        runtime = made.get();
        return made;
      };
    });
    auto session = rig.service->activate(id);
    // Declared after the rig and the session, so it is released before the rig's destructor closes
    // the service.
    std::lock_guard lock(session->mutex);
    EXPECT_TRUE(session->connected);
    EXPECT_EQ(session->runtime_can().name, desktop_owns_it ? "desktop" : "cli");
    EXPECT_EQ(session->owner, desktop_owns_it ? "owner-7" : "cli:" + id);
    // The pointer is followed in both rounds, so the runtime must have been made even when the
    // desktop owns the chat; it is just not asked to resume.
    EXPECT_EQ(runtime->attaches.load(), desktop_owns_it ? 0 : 1);
    EXPECT_EQ(session->access["readOnly"], false);
    EXPECT_TRUE(rig.opened().empty());  // a CLI chat is never opened in the desktop App
  }
}

TEST(ChatService, LiveWatchCountsAViewerAndWakesOnChangeOrClose) {
  const std::string id = tid(31);
  ServiceRig rig(Json{{id, conversation(live_state(id))}});
  auto session = rig.service->session(id);
  ASSERT_TRUE(rig.wait(session, is_connected));
  const auto viewers = [&] {
    std::lock_guard lock(session->mutex);
    return session->viewers;
  };
  std::int64_t sequence = 0;
  std::string epoch;
  {
    // Sequence and epoch are read under one lock so that they describe the same state; the waits
    // below compare against them.
    std::lock_guard lock(session->mutex);
    sequence = session->sequence;
    epoch = session->timeline.epoch();
  }
  {
    // The watch counts as a viewer for as long as it lives. The surrounding block ends it, so that
    // the count can be checked to be back at 0.
    auto watch = rig.service->watch(id);
    EXPECT_EQ(viewers(), 1);
    // Nothing new: the wait runs out with the same sequence.
    const auto quiet = watch.wait(sequence, 50ms, epoch);
    EXPECT_FALSE(quiet.differs);
    EXPECT_EQ(quiet.sequence, sequence);
    // An epoch the chat does not have differs at once.
    EXPECT_TRUE(watch.wait(sequence, 5s, std::string("other-epoch")).differs);

    rig.desktop().command({{"do", "patches"}, {"thread", id},
                           {"patches", {{{"op", "replace"}, {"path", "/title"}, {"value", "Renamed"}}}}});
    // The wait starts from the old sequence, so a patch that landed before the call still counts
    // as a difference and no change is missed.
    const auto changed = watch.wait(sequence, 5s);
    EXPECT_TRUE(changed.differs);
    EXPECT_GT(changed.sequence, sequence);

    // Closing the service ends waits and pauses long before their time.
    std::thread closer([&] {
      // The short sleep gives the main thread time to enter its wait, so that close has to wake a
      // thread that is already waiting.
      std::this_thread::sleep_for(50ms);
      // The rig's destructor calls close once more, so this test also relies on a second close
      // being harmless.
      rig.service->close();
    });
    const auto start = std::chrono::steady_clock::now();
    // Starting from the latest sequence leaves no change pending, so closing is what has to end
    // this wait.
    const auto closing = watch.wait(changed.sequence, 10s);
    // The service is already closed by now, so the pause has to return at once instead of starting
    // its ten seconds.
    watch.pause(10s);
    closer.join();
    EXPECT_TRUE(closing.closed);
    // Left to run out, the wait and the pause would take 20 seconds together; staying under 5
    // shows that both were cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_EQ(viewers(), 0);
}
