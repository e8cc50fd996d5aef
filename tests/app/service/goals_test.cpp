// Native goals: the command plan, the command ledger's states, the activation texts, and goal
// commands against the fake desktop and the fake goal runtime — never a second request for a
// repeated or duplicate command, an uncertain outcome closed only by a later read, and the
// activation message sent once (queued while the chat runs, withdrawn when the goal pauses).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../../fakes/fake_codex_harness.hpp"
#include "app/service/goals_ledger.hpp"
#include "app/service/goals_model.hpp"
#include "core/json_file.hpp"
#include "core/sqlite.hpp"
#include "service_fixture.hpp"

using namespace pelorin;
using namespace pelorin::app;
using namespace pelorin::app::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each goal built here carries the same creation time. The activation id check further down relies
// on that to make two goals with different text count as one.
Json goal(const std::string& objective, const std::string& status) {
  return {{"objective", objective}, {"status", status}, {"createdAtMs", 1700000000000}};
}

TEST(GoalPlan, DecidesEachActionAgainstTheCurrentGoal) {
  using D = GoalPlan::Decision;
  struct Case {
    GoalAction action;
    std::string objective;
    Json current;
    D decision;
    std::string message;
  };
  // Creation is blocked by an unfinished goal, not by the mere presence of one: no goal and a
  // complete goal both give execute. The objective is compared without its outer spaces, so " Ship
  // it " against an active "Ship it" is a duplicate, yet the same text against a paused goal is
  // invalid. Pause and resume count as duplicates when the goal is already in the wanted status.
  const Case cases[] = {
      {GoalAction::create, "Ship it", nullptr, D::execute, ""},
      {GoalAction::create, "Ship it", goal("Old", "complete"), D::execute, ""},
      {GoalAction::create, " Ship it ", goal("Ship it", "active"), D::duplicate, ""},
      {GoalAction::create, "Ship it", goal("Ship it", "paused"), D::invalid, "此聊天已有未完成目标，请先处理当前目标"},
      {GoalAction::cancel, "", nullptr, D::duplicate, ""},
      {GoalAction::cancel, "Other", goal("Ship it", "active"), D::invalid, "目标已发生变化，请刷新后重试"},
      {GoalAction::cancel, "Ship it", goal("Ship it", "blocked"), D::execute, ""},
      {GoalAction::edit, "New", goal("Ship it", "active"), D::invalid, "请先暂停目标，再修改目标内容"},
      {GoalAction::edit, "Ship it", goal("Ship it", "paused"), D::duplicate, ""},
      {GoalAction::edit, "New", goal("Ship it", "paused"), D::execute, ""},
      {GoalAction::pause, "Ship it", nullptr, D::invalid, "当前聊天没有可操作的目标"},
      {GoalAction::pause, "Other", goal("Ship it", "active"), D::invalid, "目标已发生变化，请刷新后重试"},
      {GoalAction::pause, "Ship it", goal("Ship it", "paused"), D::duplicate, ""},
      {GoalAction::pause, "Ship it", goal("Ship it", "usageLimited"), D::execute, ""},
      {GoalAction::pause, "Ship it", goal("Ship it", "complete"), D::invalid, "目标当前状态不支持暂停"},
      {GoalAction::resume, "Ship it", goal("Ship it", "active"), D::duplicate, ""},
      {GoalAction::resume, "Ship it", goal("Ship it", "paused"), D::execute, ""},
      {GoalAction::resume, "Ship it", goal("Ship it", "blocked"), D::invalid, "目标当前状态不支持恢复"},
  };
  for (const auto& c : cases) {
    // The current goal goes through normalize_goal first, so the nullptr rows reach the plan as
    // "no goal" and the others in normalized form.
    const GoalPlan plan = plan_goal_command(c.action, c.objective, normalize_goal(c.current));
    // The action and the goal are printed on failure because the rows share this one assertion and
    // would otherwise look alike.
    EXPECT_EQ(plan.decision, c.decision) << to_string(c.action) << " " << c.current.dump();
    EXPECT_EQ(plan.message, c.message) << to_string(c.action) << " " << c.current.dump();
  }
}

// A saved row uses snake_case keys and may sit under "goal"; normalizing turns it into the
// camelCase shape that the rest of the tests compare against.
TEST(GoalPlan, NormalizesSavedRowsAndStatusAliases) {
  const Json row = {{"thread_id", "t"}, {"goal_id", "g"}, {"objective", "Ship"}, {"status", "usage_limited"},
                    {"created_at_ms", 1700000001999}};
  const Json normalized = normalize_goal({{"goal", row}});
  EXPECT_EQ(normalized["status"], "usageLimited");
  EXPECT_EQ(normalized["goalId"], "g");
  // Identity pairs the objective with the creation time in whole seconds, rounded down:
  // 1700000001999 ms becomes 1700000001, not 1700000002.
  EXPECT_EQ(goal_identity(normalized), Json::array({"Ship", 1700000001}));
  // A blank objective or an unrecognised status yields null instead of a half-filled goal, so
  // callers have one value to test for "no goal".
  EXPECT_TRUE(normalize_goal({{"objective", "  "}, {"status", "active"}}).is_null());
  EXPECT_TRUE(normalize_goal({{"objective", "x"}, {"status", "finished"}}).is_null());
}

TEST(GoalPlan, LocalesChooseTheActivationText) {
  // Spaces, case and region do not matter for English: " en-GB " and "EN" both end as en-US. A
  // language without texts of its own, such as fr-FR, falls back to zh-CN, as does a null locale.
  EXPECT_EQ(normalize_locale(" en-GB "), "en-US");
  EXPECT_EQ(normalize_locale("EN"), "en-US");
  EXPECT_EQ(normalize_locale("fr-FR"), "zh-CN");
  EXPECT_EQ(normalize_locale(nullptr), "zh-CN");
  EXPECT_EQ(activation_text(normalize_locale("en-GB"), GoalAction::create),
            "Goal created. Start working on it now. Do not create it again.");
  EXPECT_EQ(activation_text("zh-CN", GoalAction::resume), "目标已恢复。请继续执行当前目标。");
  // The id names the transition, else the goal.
  const std::string thread = tid(1);
  // Thread, request and goal are equal here, so the action alone must make the two ids differ; a
  // create and a resume under one request must not share an activation.
  EXPECT_NE(activation_id(thread, GoalAction::create, "r1", goal("a", "active")),
            activation_id(thread, GoalAction::resume, "r1", goal("a", "active")));
  // With an empty request id the goal stands in for it, and neither its objective nor its status
  // may change the result.
  EXPECT_EQ(activation_id(thread, GoalAction::resume, "", goal("a", "active")),
            activation_id(thread, GoalAction::resume, "", goal("b", "paused")));  // same creation time
}

TEST(GoalLedger, StatesMoveOnlyAsTheTableAllows) {
  using S = GoalCommandState;
  using E = GoalCommandEvent;
  // An empty "from" means no entry exists yet, and an empty "to" means the move is refused.
  struct Case {
    std::optional<S> from;
    E event;
    std::optional<S> to;
  };
  // Unknown can still be confirmed, but it refuses send and fail: the request may have taken
  // effect, so neither a resend nor a verdict of failure is justified. Pending may go straight to
  // confirmed, which covers a command that turns out to need no call. Confirmed and failed are
  // shown refusing a later event.
  const Case cases[] = {
      {std::nullopt, E::record, S::pending}, {std::nullopt, E::send, std::nullopt},
      {S::pending, E::send, S::sent},        {S::pending, E::confirm, S::confirmed},
      {S::pending, E::fail, S::failed},      {S::sent, E::lose, S::unknown},
      {S::sent, E::restart, S::unknown},     {S::unknown, E::confirm, S::confirmed},
      {S::unknown, E::send, std::nullopt},   {S::unknown, E::fail, std::nullopt},
      {S::confirmed, E::lose, std::nullopt}, {S::failed, E::confirm, std::nullopt},
      {S::pending, E::record, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_goal_state(c.from, c.event), c.to)
        << (c.from ? to_string(*c.from) : "none") << " " << static_cast<int>(c.event);
  }
}

TEST(GoalLedger, StartUpTurnsPendingAndSentIntoUnknown) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("goal-ledger-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "goal-commands.json";
  // The file is written before the ledger exists, so the constructor meets entries left behind as
  // if by an earlier run. Neither pending nor sent can be trusted then, since that run may have
  // ended around the request.
  write_json(file, {{"t:a", {{"state", "pending"}}}, {"t:b", {{"state", "sent"}}}, {"t:c", {{"state", "confirmed"}}}});
  GoalLedger ledger(file);
  const Json snapshot = ledger.snapshot();
  EXPECT_EQ(snapshot["t:a"]["state"], "unknown");
  EXPECT_EQ(snapshot["t:b"]["state"], "unknown");
  EXPECT_EQ(snapshot["t:c"]["state"], "confirmed");
  // Reading the file again shows that the change to unknown was saved and not just made in memory.
  EXPECT_EQ(read_json(file, Json())["t:b"]["state"], "unknown");
  // A change that throws leaves the entries and the file as they were.
  {
    MutexLock lock(ledger.lock);
    // "t" and "a" name the entry t:a, which already exists. Recording is the first move of a new
    // command, so it throws here instead of overwriting the old outcome.
    EXPECT_THROW(ledger.commit([](GoalLedger::Change& change) { change.record("t", "a", Json::object()); }),
                 std::logic_error);
  }
  EXPECT_EQ(ledger.snapshot(), snapshot);
  fs::remove_all(dir);
}

// ---- against the fakes -------------------------------------------------------------------------

Json conversation(Json state) { return {{"state", std::move(state)}, {"owner", "owner-1"}, {"revision", 1}}; }

// Pads the number to twelve digits, so rid(1) ends in 000000000001. The text is 36 characters plus
// the terminator, which fits the 40-byte buffer.
std::string rid(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "90a10000-0000-4000-8000-%012d", n);
  return buffer;
}

// Returns the message of a Failure, or an empty string when the body finishes, so comparing with
// "" asserts success. Other exception types pass through to the caller.
template <class Body>
std::string failure_of(Body&& body) {
  try {
    body();
  } catch (const Failure& e) {
    return e.message();
  }
  return "";
}

// A connected desktop chat whose goal calls reach the fake goal runtime (a `codex` wrapper that
// runs fake_codex.py with the fake's scenario and request log).
struct GoalChat {
  explicit GoalChat(const std::string& status = "idle", const Json& goals = Json::array())
      : id(tid(60)),
        rig(Json{{id, conversation(state(status))}}, Json::object(), [this, &goals](VantryOptions& options) {
              write_goals(options.codex_home, goals);
              options.codex_bin = wrapper();
              // This bounds a goal call that gets no answer, so the hanging set in the timeout
              // test gives up after about a second and a half.
              options.timing.goal_request = 1500ms;
              options.timing.goal_retry = 10ms;
            }) {
    session = rig.service->session(id);
    // Throws because a constructor cannot use gtest's ASSERT macros, which return from the
    // function. The test then stops here instead of running on against a chat that is not
    // connected.
    if (!rig.wait(session, [](const LiveSession& s) { return s.connected; })) throw std::runtime_error("not connected");
  }
  // Called while rig is still being built, so it may use id, which is initialized earlier, but not
  // rig or session.
  Json state(const std::string& status) const {
    Json s = live_state(id, Json::array(), status);
    s["latestModel"] = "gpt-test";
    return s;
  }
  // Codex's saved goals, as codex_home.py writes them (without starting Python).
  static void write_goals(const fs::path& home, const Json& goals) {
    // Without goals no database file is made, so those tests start from a missing store and not
    // from an empty table.
    if (goals.empty()) return;
    auto db = sqlite::Database::open(home / "goals_1.sqlite");
    db.exec("CREATE TABLE thread_goals (thread_id, goal_id, objective, status, token_budget, tokens_used, "
            "time_used_seconds, created_at_ms, updated_at_ms)");
    for (const auto& goal : goals) {
      // The token and time columns are left out of the insert and stay NULL. A new statement is
      // prepared for each row, so no bindings carry over from the one before.
      auto insert = db.prepare("INSERT INTO thread_goals (thread_id, goal_id, objective, status, created_at_ms) "
                               "VALUES (?, ?, ?, ?, ?)");
      insert.bind(1, goal["thread_id"].get<std::string>()).bind(2, goal["goal_id"].get<std::string>());
      insert.bind(3, goal["objective"].get<std::string>()).bind(4, goal["status"].get<std::string>());
      insert.bind(5, goal["created_at_ms"].get<std::int64_t>());
      insert.step();
    }
  }
  fs::path wrapper() {
    return codex.executable();
  }
  // Reads the ledger from disk, so the assertions check what was saved. A file that does not exist
  // yet reads as an empty object.
  Json commands() { return read_json(rig.desktop().codex_home() / "gateway-data" / "goal-commands.json", Json::object()); }
  Json submissions() { return read_json(rig.desktop().codex_home() / "gateway-data" / "submissions.json", Json::object()); }
  void set_status(const std::string& status) {
    // The revision is taken before the patch is sent; taken afterwards, a quick update could
    // already be counted in it and the wait would miss the change. The lambda also releases the
    // session mutex before the command and the wait.
    const auto before = [&] {
      std::lock_guard lock(session->mutex);
      return session->revision;
    }();
    rig.desktop().command({{"do", "patches"}, {"thread", id},
                           {"patches", {{{"op", "replace"}, {"path", "/threadRuntimeStatus"}, {"value", {{"type", status}}}}}}});
    rig.wait(session, [&](const LiveSession& s) { return s.revision != before; });
  }
  // Creates a goal the way a chat message does: work_mode "goal" turns the text into the
  // objective.
  Json send_goal(const std::string& text, const std::string& request, const std::string& locale = "zh-CN") {
    SendOptions options;
    options.work_mode = "goal";
    options.ui_locale = locale;
    return rig.service->send(id, text, request, options);
  }

  // Declaration order matters. Members are built top to bottom, and the rig's setup uses id and
  // the fake's executable; they are destroyed in reverse, so the fake outlives the service that
  // calls it.
  fakes::FakeCodex codex;
  std::string id;
  ServiceRig rig;
  std::shared_ptr<LiveSession> session;
};

// The thread must equal the id of the GoalChat that loads the row, which is why callers pass
// tid(60).
Json saved_goal(const std::string& thread, const std::string& objective, const std::string& status) {
  return {{"thread_id", thread}, {"goal_id", "g-1"}, {"objective", objective}, {"status", status},
          {"created_at_ms", 1700000000000}};
}

TEST(GoalCommands, CreatesByMessageOnceAndSendsTheActivationOnce) {
  GoalChat chat;
  const Json answer = chat.send_goal("Ship the release", rid(1), "en-GB");
  EXPECT_EQ(answer["status"], "accepted");
  EXPECT_EQ(answer["confirmed"], true);
  EXPECT_EQ(answer["result"]["objective"], "Ship the release");
  // ASSERT and not EXPECT, because the activation id read next has no meaning unless the
  // activation was accepted.
  ASSERT_EQ(answer["activation"]["status"], "accepted");
  const std::string activation = answer["activation"]["id"];
  EXPECT_EQ(chat.submissions()[chat.id + ":" + activation]["text"],
            "Goal created. Start working on it now. Do not create it again.");
  // The repeated id answers its recorded outcome; a duplicate create asks nothing either.
  const Json again = chat.send_goal("Ship the release", rid(1), "en-GB");
  EXPECT_EQ(again["duplicate"], true);
  // A new request id has no recorded outcome to replay, so this duplicate is found by comparing
  // the objective with the goal that is now active.
  const Json duplicate = chat.send_goal("Ship the release", rid(2));
  EXPECT_EQ(duplicate["duplicate"], true);
  // Counted after all three sends: one set and one started turn show that neither kind of repeat
  // reached the runtime or the desktop.
  EXPECT_EQ(chat.codex.requests("thread/goal/set"), 1u);
  EXPECT_EQ(chat.rig.desktop().frames("thread-follower-start-turn").size(), 1u);
  // The activation is hidden from the phone's rows but named in the view.
  const Json view = chat.rig.service->view(chat.id);
  EXPECT_NE(std::find(view["goalActivationIds"].begin(), view["goalActivationIds"].end(), activation),
            view["goalActivationIds"].end());
  EXPECT_EQ(view["goalRuntimeAvailable"], true);
  EXPECT_EQ(view["goal"]["objective"], "Ship the release");
  // The same id with another objective is refused.
  EXPECT_EQ(failure_of([&] { chat.send_goal("Something else", rid(1)); }), "同一目标操作标识不能用于不同内容");
}

TEST(GoalCommands, DuplicateCreateAgainstTheSavedGoalMakesNoCall) {
  const std::string thread = tid(60);
  GoalChat chat("idle", Json::array({saved_goal(thread, "Ship it", "active")}));
  const Json answer = chat.send_goal("  Ship it ", rid(3));
  EXPECT_EQ(answer["duplicate"], true);
  EXPECT_EQ(answer["confirmed"], true);
  EXPECT_EQ(chat.codex.requests("thread/goal/set"), 0u);
  // A duplicate that makes no call is still recorded and closed, so repeating its id later has an
  // outcome to answer with.
  EXPECT_EQ(chat.commands()[thread + ":" + rid(3)]["state"], "confirmed");
}

TEST(GoalCommands, ATimedOutSetStaysUnknownUntilALaterReadProvesIt) {
  GoalChat chat;
  // The fake applies the goal but never answers. The command has really succeeded while the
  // service sees nothing but a timeout.
  chat.codex.set_scenario({{"answers", {{"thread/goal/set", {{"hang", true}, {"apply", true}}}}}});
  EXPECT_EQ(failure_of([&] { chat.send_goal("Write the docs", rid(4)); }), "Codex 原生目标操作超时");
  const std::string key = chat.id + ":" + rid(4);
  EXPECT_EQ(chat.commands()[key]["state"], "unknown");
  // A view reads the goal (the fake applied it) and closes the command.
  chat.rig.service->view(chat.id);
  const Json entry = chat.commands()[key];
  EXPECT_EQ(entry["state"], "confirmed");
  // Marks an outcome proved by reading the goal back, as opposed to one taken from the set's own
  // answer.
  EXPECT_EQ(entry["response"]["reconciled"], true);
  // Asking again answers the recorded outcome and sends nothing.
  const Json again = chat.send_goal("Write the docs", rid(4));
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["status"], "accepted");
  EXPECT_EQ(chat.codex.requests("thread/goal/set"), 1u);
}

TEST(GoalCommands, FaultsOfTheRuntimeAreTypedAndNeverResent) {
  GoalChat chat;
  // An error reply is a definite answer, so the command ends as failed. The exit set up further
  // down gives no reply, so the same call then ends as unknown.
  chat.codex.set_scenario({{"answers", {{"thread/goal/set", {{"error", {{"code", -32601}, {"message", "nope"}}}}}}}});
  EXPECT_EQ(failure_of([&] { chat.send_goal("A", rid(5)); }), "当前 Codex 版本不支持原生目标模式");
  EXPECT_EQ(chat.commands()[chat.id + ":" + rid(5)]["state"], "failed");
  chat.codex.set_scenario({{"answers", {{"thread/goal/set", {{"exit", 0}}}}}});
  EXPECT_EQ(failure_of([&] { chat.send_goal("B", rid(6)); }), "Codex 原生目标服务已断开");
  EXPECT_EQ(chat.commands()[chat.id + ":" + rid(6)]["state"], "unknown");
  // Repeating the unknown command returns its recorded outcome instead of throwing or trying
  // again. The total of two sets is therefore one for "A" and one for "B".
  EXPECT_EQ(failure_of([&] { chat.send_goal("B", rid(6)); }), "");
  EXPECT_EQ(chat.codex.requests("thread/goal/set"), 2u);
}

TEST(GoalCommands, AnActivationQueuedWhileTheChatRunsIsWithdrawnOnPause) {
  const std::string thread = tid(60);
  // The chat starts with a running turn, so the activation message cannot be sent at once and has
  // to wait in the queue.
  GoalChat chat("active", Json::array({saved_goal(thread, "Ship it", "paused")}));
  const Json resumed = chat.rig.service->set_goal_status(thread, "active", rid(7), "zh-CN", nullptr);
  EXPECT_EQ(resumed["status"], "active");
  ASSERT_EQ(resumed["activation"]["status"], "queued");
  const std::string key = thread + ":" + resumed["activation"]["id"].get<std::string>();
  EXPECT_EQ(chat.submissions()[key]["text"], "目标已恢复。请继续执行当前目标。");
  EXPECT_TRUE(chat.rig.service->view(thread)["submissions"].empty());  // hidden from the queue
  const Json paused = chat.rig.service->set_goal_status(thread, "paused", rid(8), "zh-CN", nullptr);
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(chat.submissions()[key]["status"], "cancelled");
  // Going idle and running a maintenance pass gives a queued message its chance to go out. That no
  // turn starts shows the cancelled one is really dropped, not merely relabelled.
  chat.set_status("idle");
  chat.rig.service->maintain_once();
  EXPECT_TRUE(chat.rig.desktop().frames("thread-follower-start-turn").empty());
}

TEST(GoalCommands, ControlsOnOneChatFromTwoThreadsEachRunOnce) {
  const std::string thread = tid(60);
  GoalChat chat("active", Json::array({saved_goal(thread, "Ship it", "active")}));
  // Sized up front so each thread writes its own element; no lock is needed, and the vector is not
  // read until both threads have joined.
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // The two request ids differ, so the second pause cannot be answered from the first one's
      // record and must be settled by the goal's status.
      outcomes[i] = failure_of([&] { chat.rig.service->set_goal_status(thread, "paused", rid(20 + i), "zh-CN", nullptr); });
      // Adds a goal read that can overlap the other thread's pause, so reads and controls are
      // exercised together.
      chat.rig.service->view(thread);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", ""}));
  // One pause was sent; the other found the goal paused already.
  EXPECT_EQ(chat.codex.requests("thread/goal/set"), 1u);
  const Json commands = chat.commands();
  EXPECT_EQ(commands[thread + ":" + rid(20)]["state"], "confirmed");
  EXPECT_EQ(commands[thread + ":" + rid(21)]["state"], "confirmed");
  EXPECT_EQ(chat.rig.service->view(thread)["goal"]["status"], "paused");
}

TEST(GoalCommands, RefusesBadInputBeforeAnythingIsRecorded) {
  GoalChat chat;
  // rid(9) is reused with different content on purpose: had one refusal been recorded, the next
  // call could fail for reusing the id instead of for its own input.
  EXPECT_EQ(failure_of([&] { chat.rig.service->set_goal_status(chat.id, "done", rid(9), nullptr, nullptr); }), "目标状态无效");
  EXPECT_EQ(failure_of([&] { chat.rig.service->cancel_goal(chat.id, rid(9), "x"); }), "目标状态无效");
  EXPECT_EQ(failure_of([&] { chat.rig.service->edit_goal(chat.id, " ", rid(9), nullptr); }), "请输入 1–4000 字的目标内容");
  // The status is valid this time, so the call gets past the input check and stops at the chat
  // having no goal.
  EXPECT_EQ(failure_of([&] { chat.rig.service->set_goal_status(chat.id, "paused", rid(9), nullptr, nullptr); }),
            "当前聊天没有目标");
  SendOptions options;
  options.work_mode = "goal";
  // The text is well within the length limit, so the queue mode alone causes the refusal.
  options.mode = "queue";
  EXPECT_EQ(failure_of([&] { chat.rig.service->send(chat.id, "x", rid(10), options); }),
            "目标需在当前任务结束后直接发送，且不超过 4000 字");
  EXPECT_EQ(chat.codex.requests("thread/goal/set"), 0u);
}

}  // namespace
