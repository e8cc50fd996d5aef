/*
 * Drives DesktopIPC against a fake desktop process on a real socket. A test steers the fake with
 * JSON commands, makes calls on the client, then compares the failure texts, the frames the fake
 * logged and what the callbacks stored in Recorder. Callbacks and replies arrive on other threads,
 * so tests wait for a count of events, disconnects or frames before they check results. Those
 * counts and the fake's log add up over a whole test, including across several clients, so
 * expected numbers are totals.
 */
#include "clients/codex/desktop_ipc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "clients/codex/ipc_frame.hpp"
#include "platforms/posix/unix_socket_stream.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "fake_desktop_harness.hpp"

using namespace pelorin;
using namespace pelorin::codex;
using namespace std::chrono_literals;
using pelorin::fakes::FakeDesktopProcess;

namespace {

// The fake looks chats up by this id, so the script, the commands and the requests must all use
// the same value.
constexpr const char* kThread = "0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Revision 7 comes back in the following test, as the snapshot's revision and as the baseRevision
// of the first patch.
Json one_chat(const std::string& host = "local") {
  return {{"conversations",
           {{kThread,
             {{"owner", "owner-1"}, {"hostId", host}, {"revision", 7},
              {"state", {{"id", kThread}, {"status", "idle"}, {"turns", Json::array()}}}}}}}};
}

// What the callbacks saw, with a way to wait for it.
struct Recorder {
  // Both callbacks hold this while they write, and the waiting helpers hold it while they test
  // their condition, so a notification sent before the wait begins is not lost.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> events;
  int disconnects = 0;

  // The returned callback keeps a pointer to this Recorder, which must therefore outlive the
  // client that holds the callback.
  DesktopIPC::EventCallback on_event() {
    return [this](const Json& message) {
      std::lock_guard lock(mutex);
      events.push_back(message);
      changed.notify_all();
    };
  }
  DesktopIPC::DisconnectCallback on_disconnect() {
    return [this] {
      std::lock_guard lock(mutex);
      ++disconnects;
      changed.notify_all();
    };
  }
  // Here n is the total since the Recorder was made, not the number still to come. It returns true
  // at once if that many have arrived, and false after 10 seconds, so callers assert on the
  // result.
  bool wait_events(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
  // Also a running total: a test that uses several clients must add to the earlier count, as the
  // frame length test does with before + 1.
  bool wait_disconnects(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return disconnects >= n; });
  }
  // An event without a marker gives a null entry instead of being skipped, so an unexpected
  // message still breaks an exact comparison.
  std::vector<Json> markers() {
    std::lock_guard lock(mutex);
    std::vector<Json> seen;
    for (const auto& e : events) seen.push_back(e["params"].value("marker", Json()));
    return seen;
  }
};

// Only IPCError becomes text; another exception type passes through and fails the test. The fixed
// string for success makes a missing failure show up as an ordinary mismatch.
template <class F>
std::string failure_text(F&& call) {
  try {
    call();
  } catch (const IPCError& e) {
    return e.message();
  }
  return "(no failure)";
}

// Leaves targetClientIds out, which means the message is for everyone; tests that need an address
// add the field themselves.
Json broadcast(const std::string& marker) {
  return {{"type", "broadcast"}, {"sourceClientId", "owner-1"}, {"method", "test-marker"},
          {"version", 1}, {"params", {{"marker", marker}}}};
}

// The clients are locals of the test bodies, so they are destroyed, with their callbacks, before
// the recorder and the fake desktop they use.
class DesktopIPCTest : public ::testing::Test {
 protected:
  explicit DesktopIPCTest(Json script = one_chat()) : desktop(script) {}

  // Connecting is left to the test, through connect() or a first call such as owner(). That leaves
  // time to script the handshake answer beforehand.
  std::unique_ptr<DesktopIPC> make_ipc(DesktopIPC::Options options = {}) {
    return std::make_unique<DesktopIPC>(desktop.socket(), recorder.on_event(), recorder.on_disconnect(),
                                        std::move(options));
  }

  FakeDesktopProcess desktop;
  Recorder recorder;
};

TEST_F(DesktopIPCTest, HandshakeSendsInitializeOnceAndLearnsTheClientId) {
  auto ipc = make_ipc();
  ipc->connect();
  ipc->connect();  // connected already: nothing is sent
  EXPECT_EQ(ipc->client_id(), "gateway-1");
  const Json frames = desktop.frames("initialize");
  // An assertion that stops the test, because the next line indexes the first entry. A count of
  // one also proves that the second connect() sent nothing.
  ASSERT_EQ(frames.size(), 1u);
  // A log entry wraps the frame as sent under "frame" and adds fields of its own, such as the byte
  // count other tests read.
  const Json& init = frames[0]["frame"];
  EXPECT_EQ(init["type"], "request");
  EXPECT_TRUE(is_thread_id(init["requestId"].get<std::string>()));
  // The client has no identity yet at this point: it learns its id from the answer to this very
  // request.
  EXPECT_TRUE(init["sourceClientId"].is_null());
  EXPECT_EQ(init["version"], 0);
  EXPECT_EQ(init["params"], Json({{"clientType", "vantry"}}));
  EXPECT_EQ(init["timeoutMs"], 5000);
  EXPECT_FALSE(init.contains("targetClientId"));
  EXPECT_FALSE(init.contains("hostId"));
  EXPECT_EQ(ipc_endpoint("/home/u/.codex"), std::filesystem::path("/home/u/.codex/ipc/ipc.sock"));
}

// The message shown to the user is the same for several connection failures, so the cause is what
// tells them apart. Here it is a missing file; in the next test it is a denied permission.
TEST_F(DesktopIPCTest, AbsentEndpointIsReportedWithTheFileNotFoundCause) {
  DesktopIPC ipc(desktop.codex_home() / "ipc" / "missing.sock", nullptr, nullptr);
  try {
    ipc.connect();
    FAIL() << "connected";
  } catch (const IPCError& e) {
    EXPECT_EQ(e.message(), "桌面 App 未连接，请打开 Codex App。");
    EXPECT_EQ(e.cause, std::errc::no_such_file_or_directory);
  }
}

TEST_F(DesktopIPCTest, PeerOfAnotherUserIsRefusedBeforeAnyFrame) {
  DesktopIPC::Options options;
  // Expects a peer whose user id is one above our own, for example 1001 when running as 1000. The
  // fake runs as the current user, so the check fails without a second account.
  options.connector = [](const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    return std::unique_ptr<ByteStream>(posix::UnixSocketStream::connect(path, timeout, ::geteuid() + 1));
  };
  auto ipc = make_ipc(options);
  try {
    ipc->connect();
    FAIL() << "connected";
  } catch (const IPCError& e) {
    EXPECT_EQ(e.message(), "桌面 App 未连接，请打开 Codex App。");
    EXPECT_EQ(e.cause, std::errc::permission_denied);
  }
  // No initialize frame in the log shows that the refusal comes before the client has written
  // anything.
  EXPECT_EQ(desktop.count("initialize"), 0);
  EXPECT_FALSE(ipc->client_id());
}

TEST_F(DesktopIPCTest, VersionsTargetsAndHostIdFollowTheHost) {
  desktop.command({{"do", "set-conversation"}, {"thread", kThread}, {"owner", "owner-9"}, {"hostId", "ssh-dev"},
                   {"state", {{"id", kThread}}}});
  auto ipc = make_ipc();
  // There was no connect() before this: owner() opens the connection itself and then sends the
  // discovery request.
  EXPECT_EQ(ipc->owner(kThread, "ssh-dev"), "owner-9");
  ipc->request("thread-follower-interrupt-turn", {{"conversationId", kThread}}, "owner-9", "ssh-dev", 30s);
  desktop.command({{"do", "set-conversation"}, {"thread", kThread}, {"owner", "owner-1"}, {"hostId", "local"},
                   {"state", {{"id", kThread}}}});
  EXPECT_EQ(ipc->owner(kThread), "owner-1");
  // Host and timeout are left to their defaults here, which the last expected row and the 15000 ms
  // check below pin down.
  const Json response = ipc->request("thread-follower-interrupt-turn",
                                     {{"conversationId", kThread}, {"mode", "user-stop"}}, "owner-1");
  EXPECT_EQ(response["resultType"], "success");  // the whole response comes back
  EXPECT_EQ(desktop.problems(), Json::array());

  struct Expect {
    std::string method;
    int version;
    Json host_id;  // null: absent
    Json target;
  };
  // One row for each of the four calls above, in order. The interrupt request uses version 5 with
  // a remote host and version 4 without one, while discovery stays at 1 for both.
  const Expect expected[] = {
      {"thread-owner-discovery", 1, "ssh-dev", nullptr},
      {"thread-follower-interrupt-turn", 5, "ssh-dev", "owner-9"},
      {"thread-owner-discovery", 1, nullptr, nullptr},
      {"thread-follower-interrupt-turn", 4, nullptr, "owner-1"},
  };
  Json requests = Json::array();
  for (const auto& frame : desktop.frames()) {
    // The handshake is left out so that index i in requests matches index i in expected.
    if (frame["method"] != "initialize") requests.push_back(frame["frame"]);
  }
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& request = requests[i];
    EXPECT_EQ(request["method"], expected[i].method);
    EXPECT_EQ(request["version"], expected[i].version);
    // A missing field falls back to null, so a single comparison covers both a required value and
    // a field that must be absent.
    EXPECT_EQ(request.value("hostId", Json()), expected[i].host_id);
    EXPECT_EQ(request.value("targetClientId", Json()), expected[i].target);
    EXPECT_EQ(request["sourceClientId"], "gateway-1");
  }
  // Discovery repeats the host inside its params as well as at the top level of the frame.
  EXPECT_EQ(requests[0]["params"], Json({{"hostId", "ssh-dev"}, {"conversationId", kThread}}));
  EXPECT_EQ(requests[0]["timeoutMs"], 6000);
  // The 30s passed by the caller, in milliseconds; discovery above and the defaulted call below
  // use their own values.
  EXPECT_EQ(requests[1]["timeoutMs"], 30000);
  EXPECT_EQ(requests[3]["timeoutMs"], 15000);
}

TEST_F(DesktopIPCTest, FailedAnswersAndUnknownMethodsGiveTheirTexts) {
  auto ipc = make_ipc();
  ipc->connect();
  const int sent_before = static_cast<int>(desktop.frames().size());
  EXPECT_EQ(failure_text([&] { ipc->request("thread-follower-delete-everything", Json::object()); }),
            "不支持的桌面操作");
  // An unchanged frame count proves that the unknown method was turned down locally and never
  // reached the desktop.
  EXPECT_EQ(static_cast<int>(desktop.frames().size()), sent_before);

  // A list of answers is used up one per request. The first error string becomes the failure text
  // as it stands, the null error gives the general text, and the drop cuts the connection.
  desktop.command({{"do", "set-answer"}, {"method", "thread-follower-start-turn"},
                   {"answer", Json::array({{{"error", "no-client-found"}}, {{"error", nullptr}}, {{"drop", true}}})}});
  const Json params = {{"conversationId", kThread}};
  EXPECT_EQ(failure_text([&] { ipc->request("thread-follower-start-turn", params, "owner-1"); }), "no-client-found");
  EXPECT_EQ(failure_text([&] { ipc->request("thread-follower-start-turn", params, "owner-1"); }), "桌面请求未完成");
  EXPECT_EQ(failure_text([&] { ipc->request("thread-follower-start-turn", params, "owner-1"); }), "桌面连接已断开");
  // The failed request does not show that the callback has run too, so wait for it before looking
  // at the client's state.
  ASSERT_TRUE(recorder.wait_disconnects(1));
  EXPECT_FALSE(ipc->client_id());
  // This request does not reconnect by itself. If it had, it would have used up gateway-2 and the
  // connect() below would get a later number.
  EXPECT_EQ(failure_text([&] { ipc->request("thread-follower-start-turn", params, "owner-1"); }), "桌面连接已断开");
  ipc->connect();  // the next operation opens a new transport with a new identity
  EXPECT_EQ(ipc->client_id(), "gateway-2");
}

TEST_F(DesktopIPCTest, EveryMethodTimesOutWithItsOwnTextAndLateAnswersAreDropped) {
  DesktopIPC::Options options;
  // The requests below pass a timeout of 0 ms, so this grace period is what they wait for, which
  // keeps the test short.
  options.response_grace = 200ms;
  auto ipc = make_ipc(options);
  ipc->connect();
  // The two methods that only read get a plain read timeout. The others may already have taken
  // effect on the desktop, so their text tells the user to look at the chat before sending again.
  const std::vector<std::pair<std::string, std::string>> methods = {
      {"thread-owner-discovery", "桌面读取超时；尚未取得实时会话状态。"},
      {"thread-follower-load-complete-history", "桌面读取超时；尚未取得实时会话状态。"},
      {"thread-follower-start-turn", "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
      {"thread-follower-edit-last-user-turn", "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
      {"thread-follower-update-thread-settings", "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
      {"thread-follower-steer-turn", "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
      {"thread-follower-interrupt-turn", "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
      {"thread-follower-command-approval-decision", "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
      {"thread-follower-file-approval-decision", "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
      {"thread-follower-permissions-request-approval-response",
       "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
      {"thread-follower-submit-user-input", "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
      {"thread-follower-submit-mcp-server-elicitation-response",
       "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。"},
  };
  std::vector<std::future<std::string>> outcomes;
  for (const auto& [method, text] : methods) {
    // Silence must be set before the request starts, or the fake could answer it normally.
    desktop.command({{"do", "set-answer"}, {"method", method}, {"answer", {{"silence", true}}}});
    // The method name is copied into the task by an explicit capture, since structured bindings
    // cannot be captured portably before C++20. The requests overlap on one connection, so their
    // waits run side by side.
    outcomes.push_back(std::async(std::launch::async, [&, method = method] {
      return failure_text([&] { ipc->request(method, {{"conversationId", kThread}}, "owner-1", "local", 0ms); });
    }));
  }
  for (std::size_t i = 0; i < methods.size(); ++i) EXPECT_EQ(outcomes[i].get(), methods[i].second) << methods[i].first;

  // A late answer finds no waiting request; the connection stays as it was.
  const Json late = desktop.frames("thread-follower-start-turn").back();
  desktop.command({{"do", "respond"}, {"requestId", late["requestId"]}, {"result", {{"late", true}}}});
  // A new request on the same connection must get its own result, {"ok": 1}, and not the late one
  // sent just before.
  desktop.command({{"do", "set-answer"}, {"method", "thread-follower-start-turn"}, {"answer", {{"result", {{"ok", 1}}}}}});
  EXPECT_EQ(ipc->request("thread-follower-start-turn", {{"conversationId", kThread}}, "owner-1")["result"],
            Json({{"ok", 1}}));
  EXPECT_EQ(ipc->client_id(), "gateway-1");
  EXPECT_EQ(recorder.disconnects, 0);

  // Silenced only now, because the connect() above needed a real answer. Sent as an ordinary
  // request, initialize gets the read timeout text.
  desktop.command({{"do", "set-answer"}, {"method", "initialize"}, {"answer", {{"silence", true}}}});
  EXPECT_EQ(failure_text([&] { ipc->request("initialize", {{"clientType", "vantry"}}, std::nullopt, "local", 0ms); }),
            "桌面读取超时；尚未取得实时会话状态。");
}

TEST_F(DesktopIPCTest, FailedHandshakeClosesTheTransportAgain) {
  // Two ways to fail, one per connect(): an explicit error, then a success whose result has no
  // clientId.
  desktop.command({{"do", "set-answer"}, {"method", "initialize"},
                   {"answer", Json::array({{{"error", "server-closed"}}, {{"result", {{"other", 1}}}}})}});
  auto ipc = make_ipc();
  EXPECT_EQ(failure_text([&] { ipc->connect(); }), "server-closed");
  EXPECT_EQ(failure_text([&] { ipc->connect(); }), "桌面 App 未连接，请打开 Codex App。");  // no clientId
  EXPECT_FALSE(ipc->client_id());
  // Waits until the fake has no clients left, which proves that both failed attempts closed their
  // sockets.
  desktop.command({{"do", "wait"}, {"clients", 0}});
  // A transport that opened but failed its handshake still counts as one disconnect, so two
  // attempts give two.
  EXPECT_EQ(recorder.disconnects, 2);
}

TEST_F(DesktopIPCTest, RefusedFrameLengthsEndTheConnectionAndFailWaitingRequests) {
  // Zero and one past the maximum are both refused; the next test shows that exactly MAX_FRAME is
  // still accepted.
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{MAX_FRAME} + 1}) {
    SCOPED_TRACE(length);
    auto ipc = make_ipc();
    ipc->connect();
    // The fake outlives both rounds and hands out a new id in the second, so the bad length must
    // be sent to the id of this round.
    const std::string id = *ipc->client_id();
    desktop.command({{"do", "set-answer"}, {"method", "thread-follower-start-turn"}, {"answer", {{"silence", true}}}});
    auto waiting = std::async(std::launch::async, [&] {
      return failure_text([&] { ipc->request("thread-follower-start-turn", {{"conversationId", kThread}}, "owner-1"); });
    });
    // The log keeps the first round's request, so the second round waits for two. Without this
    // wait the request could start after the connection was lost and still give the expected text.
    desktop.wait_for("thread-follower-start-turn", length == 0 ? 1 : 2);
    const int before = recorder.disconnects;
    desktop.command({{"do", "frame-length"}, {"length", length}, {"to", id}});
    EXPECT_EQ(waiting.get(), "桌面连接已断开");
    ASSERT_TRUE(recorder.wait_disconnects(before + 1));
    EXPECT_FALSE(ipc->client_id());
  }
}

TEST_F(DesktopIPCTest, LargestIncomingFrameIsRead) {
  auto ipc = make_ipc();
  ipc->connect();
  desktop.command({{"do", "broadcast"}, {"message", broadcast("big")}, {"padTo", MAX_FRAME}});
  ASSERT_TRUE(recorder.wait_events(1));
  EXPECT_EQ(recorder.markers(), std::vector<Json>{"big"});
  // Checks the size the fake really sent, so the test cannot pass with a frame smaller than the
  // limit.
  EXPECT_EQ(desktop.frames("test-marker", "out").at(0)["bytes"], MAX_FRAME);
  EXPECT_EQ(recorder.disconnects, 0);
}

TEST_F(DesktopIPCTest, OutgoingFramesUpToTheLimitAreSentAndOneByteMoreIsNot) {
  auto ipc = make_ipc();
  ipc->connect();
  // Measures the body with an empty pad and fills the difference with a character that takes one
  // byte and needs no escaping. If the empty body took 50 bytes, sized(100) would add 50. The size
  // must not be below the empty body, or the unsigned subtraction wraps.
  auto sized = [](std::size_t size) {
    Json message = {{"type", "broadcast"}, {"method", "test-size"}, {"pad", ""}};
    message["pad"] = std::string(size - frame_body(message).size(), 'x');
    return message;
  };
  ipc->send(sized(MAX_REQUEST));
  EXPECT_EQ(failure_text([&] { ipc->send(sized(MAX_REQUEST + 1)); }), "消息过大");
  // A small frame after the refused one shows that the connection still works and that no part of
  // the large message was written.
  ipc->send(sized(100));
  desktop.wait_for("test-size", 2);
  const Json frames = desktop.frames("test-size");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["bytes"], MAX_REQUEST);
  EXPECT_EQ(frames[1]["bytes"], 100);
}

TEST_F(DesktopIPCTest, BroadcastsForOtherClientsAreNotDeliveredAndDiscoveryIsAnsweredNotForwarded) {
  auto ipc = make_ipc();
  ipc->connect();
  // An empty list and a missing field both reach this client; a list that names only others does
  // not.
  const struct {
    const char* marker;
    Json targets;  // null: no field
  } cases[] = {
      {"others-only", Json::array({"gateway-7", "owner-1"})},
      {"empty-list", Json::array()},
      {"no-list", nullptr},
      {"listed", Json::array({"owner-1", "gateway-1"})},
  };
  for (const auto& c : cases) {
    Json message = broadcast(c.marker);
    // The field is added only when there is a list, because the case under test is an absent field
    // and not a null one.
    if (!c.targets.is_null()) message["targetClientIds"] = c.targets;
    desktop.command({{"do", "broadcast"}, {"message", message}});
  }
  const std::string request_id = desktop.command({{"do", "discovery-request"}}).at("requestId");
  desktop.command({{"do", "broadcast"}, {"message", broadcast("last")}});
  // Three of the four cases plus "last". As "last" was sent after everything else, its arrival
  // shows that the missing messages were held back and not merely late.
  ASSERT_TRUE(recorder.wait_events(4));
  EXPECT_EQ(recorder.markers(), (std::vector<Json>{"empty-list", "no-list", "listed", "last"}));

  // The discovery answer is written by the connection's own thread: wait for it (bounded).
  Json replies;
  auto reply = replies.end();
  // At most 250 rounds of 20 ms, about 5 seconds. Each round replaces replies and so invalidates
  // the old iterator, which is why the search result is assigned again straight away.
  for (int i = 0; i < 250; ++i) {
    replies = desktop.frames();
    reply = std::find_if(replies.begin(), replies.end(),
                         [](const Json& f) { return f["type"] == "client-discovery-response"; });
    if (reply != replies.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(reply, replies.end());
  EXPECT_EQ((*reply)["frame"], Json({{"type", "client-discovery-response"},
                                     {"requestId", request_id},
                                     {"response", {{"canHandle", false}}}}));
}

TEST_F(DesktopIPCTest, FollowingBringsTheOwnersSnapshotAndEveryStateVersionReachesTheService) {
  auto ipc = make_ipc();
  ASSERT_EQ(ipc->owner(kThread), "owner-1");
  // Following makes the owner send its snapshot, which is the first event awaited below.
  ipc->follow(kThread, std::string("owner-1"));
  ASSERT_TRUE(recorder.wait_events(1));
  const Json snapshot = recorder.events[0];
  EXPECT_EQ(snapshot["method"], "thread-stream-state-changed");
  EXPECT_EQ(snapshot["version"], kStateChangeVersion);
  EXPECT_EQ(snapshot["sourceClientId"], "owner-1");
  EXPECT_EQ(snapshot["params"]["change"]["type"], "snapshot");
  EXPECT_EQ(snapshot["params"]["change"]["revision"], 7);
  EXPECT_EQ(snapshot["params"]["change"]["conversationState"]["id"], kThread);

  const Json follow = desktop.frames("thread-stream-following-changed").at(0)["frame"];
  // Comparing the whole frame also proves that there are no extra fields: it is a broadcast
  // without a requestId, addressed to the owner alone.
  EXPECT_EQ(follow, Json({{"type", "broadcast"},
                          {"sourceClientId", "gateway-1"},
                          {"method", "thread-stream-following-changed"},
                          {"version", 1},
                          {"params", {{"hostId", "local"}, {"conversationId", kThread}, {"following", true}}},
                          {"targetClientIds", {"owner-1"}}}));

  // A state in another version is not filtered here: the chat service drops its chats on it.
  desktop.command({{"do", "patches"}, {"thread", kThread}, {"version", 10},
                   {"patches", {{{"op", "replace"}, {"path", "/status"}, {"value", "running"}}}}});
  ASSERT_TRUE(recorder.wait_events(2));
  EXPECT_EQ(recorder.events[1]["version"], 10);
  // The patch builds on the revision delivered with the snapshot, 7.
  EXPECT_EQ(recorder.events[1]["params"]["change"]["baseRevision"], 7);

  // Without a known owner the frame carries no target list, so it goes to everyone.
  ipc->follow(kThread, std::nullopt, false);
  // The fake must have read the unfollow frame before it is asked for its followers.
  desktop.wait_for("thread-stream-following-changed", 2);
  EXPECT_EQ(desktop.command({{"do", "followers"}, {"thread", kThread}})["followers"], Json::array());
  const Json unfollow = desktop.frames("thread-stream-following-changed").at(1)["frame"];
  EXPECT_FALSE(unfollow.contains("targetClientIds"));
  EXPECT_EQ(unfollow["params"]["following"], false);
}

// A transport whose shutdown can be held back, so the old reader keeps reading after a reconnect
// as a slow one would.
class HeldStream final : public ByteStream {
 public:
  // The flag is shared with the test, which can then release the stream after the client has taken
  // ownership of it.
  HeldStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<std::atomic<bool>> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}
  // Reading and writing are never held back, so the old connection can still receive messages and
  // could still answer them.
  std::size_t recv(char* buffer, std::size_t size) override { return inner_->recv(buffer, size); }
  void sendall(std::string_view bytes) override { inner_->sendall(bytes); }
  void shutdown() override {
    // A held call is dropped, not postponed: after the flag is cleared, someone has to call
    // shutdown() again.
    if (!*hold_) inner_->shutdown();
  }
  void close() override {
    if (!*hold_) inner_->close();
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<std::atomic<bool>> hold_;
};

TEST_F(DesktopIPCTest, AfterReconnectTheOldTransportDeliversNothingAndDisconnectsOnce) {
  auto hold = std::make_shared<std::atomic<bool>>(true);
  // Plain pointers to streams the client owns. The first is used after the reconnect and must not
  // be touched once the client is gone.
  std::vector<ByteStream*> opened;
  DesktopIPC::Options options;
  options.connector = [&](const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    auto stream = std::make_unique<HeldStream>(connect_stream(path, timeout), hold);
    opened.push_back(stream.get());
    return std::unique_ptr<ByteStream>(std::move(stream));
  };
  auto ipc = make_ipc(options);
  ipc->connect();
  desktop.command({{"do", "set-answer"}, {"method", "thread-follower-steer-turn"}, {"answer", {{"silence", true}}}});
  auto waiting = std::async(std::launch::async, [&] {
    return failure_text([&] { ipc->request("thread-follower-steer-turn", {{"conversationId", kThread}}, "owner-1"); });
  });
  // The request has to be on its way before the reconnect, so that there is a waiting call for it
  // to fail.
  desktop.wait_for("thread-follower-steer-turn");
  ipc->reconnect();
  EXPECT_EQ(waiting.get(), "桌面连接已断开");
  EXPECT_EQ(ipc->client_id(), "gateway-2");
  // The reconnect counts as the one disconnect of the old transport, although its socket is still
  // open.
  EXPECT_EQ(recorder.disconnects, 1);

  // The old connection is still open on the desktop's side and its reader still runs.
  const std::string old_request = desktop.frames("thread-follower-steer-turn").at(0)["requestId"];
  Json for_old = broadcast("old");
  // Uses the old identity, which this connection would have accepted before the reconnect.
  for_old["targetClientIds"] = {"gateway-1"};
  desktop.command({{"do", "broadcast"}, {"message", for_old}, {"to", "gateway-1"}});
  // Answers the request that has already failed, over the connection it was sent on.
  desktop.command({{"do", "respond"}, {"requestId", old_request}, {"to", "gateway-1"}});
  desktop.command({{"do", "discovery-request"}, {"to", "gateway-1"}});
  desktop.command({{"do", "broadcast"}, {"message", broadcast("new")}, {"to", "gateway-2"}});
  ASSERT_TRUE(recorder.wait_events(1));
  *hold = false;
  // The shutdown made during the reconnect was swallowed, so it is repeated by hand once the flag
  // is cleared. Otherwise the old reader could stay blocked in recv() and the join below would not
  // finish.
  opened.at(0)->shutdown();
  ipc.reset();  // joins every reader; closing the current transport disconnects it once more
  // Checked only after the readers are joined, when no further event can arrive.
  EXPECT_EQ(recorder.markers(), std::vector<Json>{"new"});
  // One from the reconnect and one from destroying the client; the end of the old reader adds
  // none.
  EXPECT_EQ(recorder.disconnects, 2);
  // The discovery request sent to the old connection must have gone unanswered as well.
  for (const auto& frame : desktop.frames()) EXPECT_NE(frame["type"], "client-discovery-response");
}

TEST_F(DesktopIPCTest, DroppedSocketAndAFailingCallbackEachDisconnectOnce) {
  // Atomic because the test sets it while the callback reads it on another thread.
  std::atomic<bool> throw_next{false};
  auto ipc = std::make_unique<DesktopIPC>(
      desktop.socket(),
      [&](const Json& message) {
        // Throws before the message is recorded, so the disconnect count is the only trace it
        // leaves.
        if (throw_next) throw std::runtime_error("callback failed");
        recorder.on_event()(message);
      },
      recorder.on_disconnect());
  ipc->connect();
  desktop.command({{"do", "drop"}});
  ASSERT_TRUE(recorder.wait_disconnects(1));
  EXPECT_FALSE(ipc->client_id());

  ipc->connect();
  throw_next = true;
  desktop.command({{"do", "broadcast"}, {"message", broadcast("boom")}});
  // An exception from the event callback ends the connection like a dropped socket and is reported
  // once.
  ASSERT_TRUE(recorder.wait_disconnects(2));
  EXPECT_FALSE(ipc->client_id());
  ipc->close();  // nothing left to disconnect
  EXPECT_EQ(recorder.disconnects, 2);
}

}  // namespace
