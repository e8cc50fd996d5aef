// Local lifecycle control in one process: GatewayControl on one side, the controller's stop and
// management requests on the other, over a real data directory.
#include "app/lifecycle/lifecycle_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../../core/test_support.hpp"
#include "app/lifecycle/lifecycle_files.hpp"
#include "app/lifecycle/lifecycle_requests.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using namespace pelorin::app;
using namespace std::chrono_literals;
using test_support::TempDir;

namespace {

// Blocks a handler until the test lets it go.
class Gate {
 public:
  // Announces the handler's arrival before blocking, so wait_entered can return while the handler
  // is still held. There is no timeout: a test that never calls open leaves this thread waiting.
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Also returns at once when the handler arrived earlier, because the flag is checked before
  // waiting.
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Neither flag is ever reset. After open, later calls of wait pass straight through, which lets
  // a test send another request to the same handler.
  bool entered_ = false;
  bool open_ = false;
};

// Turns a refusal into its message so that tests can compare it directly. Other exception types
// pass through and fail the test, and the fixed text for success cannot be mistaken for an empty
// message.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Refusal& e) {
    return e.message();
  }
  return "(no failure)";
}

class LifecycleTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path data_ = dir_.path();
};

TEST_F(LifecycleTest, ForwardsRequestsToTheirHandlersAndAnswersFailures) {
  GatewayControl control(data_);
  ControlHandlers handlers;
  handlers.instance_id = "i1";
  // The handler receives just the "value" member of the request, not the envelope around it: for
  // the "list" request below it echoes {"action": "list"}.
  handlers.devices = [](const Json& request) -> Json {
    if (request.value("action", "") == "bad") throw InvalidInput("未知设备管理操作");
    return Json{{"echo", request}};
  };
  control.start(handlers);
  const Json record = read_record(data_ / kControlRecordFile);
  EXPECT_TRUE(same_record(record, control.record()));
  // The record advertises which management handlers were set: devices was given above, accounts
  // was not.
  EXPECT_EQ(record["deviceManagement"], true);
  EXPECT_EQ(record["accountsManagement"], false);
  EXPECT_EQ(record["instanceId"], "i1");

  EXPECT_EQ(request_pairing(data_, Json{{"action", "devices"}, {"value", {{"action", "list"}}}}),
            (Json{{"echo", {{"action", "list"}}}}));
  EXPECT_EQ(refusal_of([&] { request_pairing(data_, Json{{"action", "devices"}, {"value", {{"action", "bad"}}}}); }),
            "未知设备管理操作");
  // Without a pairing handler the liveness probe is still answered, and nothing else is.
  EXPECT_EQ(request_pairing(data_, Json{{"action", "status"}, {"ids", Json::array()}}),
            (Json{{"states", Json::object()}}));
  EXPECT_EQ(refusal_of([&] { request_pairing(data_, Json{{"action", "accounts"}}); }), kUpdateGatewayMessage);
  // After answered and refused requests alike, the exchange directory holds no request or answer
  // files.
  EXPECT_TRUE(fs::is_empty(data_ / record["pairingDir"].get<std::string>()));

  control.close();
  EXPECT_FALSE(fs::exists(data_ / kControlRecordFile));
  EXPECT_FALSE(fs::exists(data_ / record["pairingDir"].get<std::string>()));
  EXPECT_EQ(refusal_of([&] { request_pairing(data_, Json{{"action", "devices"}}); }), kExchangeUnsupported);
}

TEST_F(LifecycleTest, RefusesAnExchangeDirectoryOutsideTheDataDirectory) {
  // A name needs the ".pairing-" prefix, something after it and no path separator. "../.pairing-x"
  // would leave the data directory, ".pairing-a/b" would reach below it, and ".pairing-" has
  // nothing after the prefix.
  for (const char* name : {"../.pairing-x", ".pairing-a/b", ".pairing-", "pairing-x"}) {
    write_json(data_ / kControlRecordFile, Json{{"pid", 1}, {"token", "t"}, {"pairingDir", name}});
    EXPECT_EQ(refusal_of([&] { request_pairing(data_, Json::object()); }), kExchangeUnsupported) << name;
  }
  // This name is well formed, so the check passes and the absent directory is what counts: the
  // answer changes from unsupported to stopped.
  write_json(data_ / kControlRecordFile, Json{{"pid", 1}, {"token", "t"}, {"pairingDir", ".pairing-gone"}});
  EXPECT_EQ(refusal_of([&] { request_pairing(data_, Json::object()); }), kGatewayStopped);
}

// A request the gateway never takes is withdrawn: nothing happened, a plain retry is safe. One it
// took but did not answer may have been carried out, and the change's answer says so.
TEST_F(LifecycleTest, UnansweredChangesAreReportedAsPossiblyCarriedOut) {
  GatewayControl control(data_);
  Gate gate;
  std::atomic<int> calls{0};
  ControlHandlers handlers;
  handlers.devices = [&](const Json&) {
    ++calls;
    gate.wait();
    return Json::object();
  };
  control.start(handlers);
  const Json devices{{"action", "devices"}, {"value", {{"action", "revoke"}}}};
  // The handler takes this request and blocks in the gate past the 600 ms, so the caller cannot
  // know whether the change was made.
  EXPECT_EQ(refusal_of([&] { request_pairing(data_, devices, 600ms, true); }), kChangeUnanswered);
  EXPECT_EQ(calls.load(), 1);
  // The watcher is busy: the next request is never taken, so it is withdrawn untouched.
  EXPECT_EQ(refusal_of([&] { request_pairing(data_, devices, 400ms, true); }), kRequestTimedOut);
  gate.open();
  // The gate stays open, so this request is answered as soon as the first handler has returned.
  // The count of 2 is the first request and this one; the withdrawn request never reached the
  // handler.
  EXPECT_EQ(request_pairing(data_, Json{{"action", "devices"}}, 2s), Json::object());
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(LifecycleTest, AGatewayStoppingMidChangeAsksTheUserToCheck) {
  auto control = std::make_unique<GatewayControl>(data_);
  auto gate = std::make_shared<Gate>();  // the handler's thread outlives this test's frame
  ControlHandlers handlers;
  handlers.accounts = [gate](const Json&) {
    gate->wait();
    return Json::object();
  };
  control->start(handlers);
  // The 10 s limit is far longer than the test needs, so the answer comes from the gateway closing
  // and not from a timeout.
  auto pending = std::async(std::launch::async, [&] {
    return refusal_of([&] { request_pairing(data_, Json{{"action", "accounts"}, {"value", Json::object()}}, 10s, true); });
  });
  // Closing before the handler has the request would test a request that was never taken, so the
  // test waits for its arrival first.
  gate->wait_entered();
  control->close();
  EXPECT_EQ(pending.get(), kChangeInterrupted);
  // Opened after the answer has been compared, which shows that close and the caller both finished
  // while the handler was still blocked.
  gate->open();
}

TEST_F(LifecycleTest, StopRequestIsAcknowledgedByTheRecordGoingAway) {
  EXPECT_EQ(refusal_of([&] { request_stop(data_, 200ms); }), kNoControlRecord);

  GatewayControl control(data_);
  std::promise<void> stop_called;
  ControlHandlers handlers;
  // The handler merely signals. The thread below does the closing, while request_stop waits on
  // this one for the record to disappear. A promise can be set once, so a second shutdown call
  // would throw.
  handlers.shutdown = [&] { stop_called.set_value(); };
  control.start(handlers);
  std::thread gateway([&] {
    stop_called.get_future().wait();
    control.close();  // the gateway's last shutdown step
  });
  EXPECT_NO_THROW(request_stop(data_, 5s));
  gateway.join();
  EXPECT_FALSE(fs::exists(data_ / kStopRequestFile));
  EXPECT_FALSE(fs::exists(data_ / kControlRecordFile));
}

TEST_F(LifecycleTest, CloseLeavesAnotherGatewaysFilesAlone) {
  GatewayControl control(data_);
  control.start({});
  const Json foreign{{"pid", 1}, {"token", std::string(64, 'b')}};
  // Overwrites this gateway's record with one of another pid and token, as if a second gateway had
  // started here. Close has to compare the content before deleting, since the path alone no longer
  // proves ownership.
  write_json(data_ / kControlRecordFile, foreign);
  write_json(data_ / kStopRequestFile, foreign);
  control.close();
  EXPECT_EQ(read_record(data_ / kControlRecordFile), foreign);
  EXPECT_EQ(read_record(data_ / kStopRequestFile), foreign);
}

TEST(ControlRecord, SameRecordIgnoresMemberOrderButNotValues) {
  const Json a = Json::parse(R"({"pid": 5, "token": "abc", "instanceId": "x"})");
  EXPECT_TRUE(same_record(a, Json::parse(R"({"instanceId": "x", "token": "abc", "pid": 5})")));
  EXPECT_FALSE(same_record(a, Json::parse(R"({"pid": 5, "token": "abd", "instanceId": "x"})")));
  // An additional member makes the records differ even though the shared ones agree, and a null
  // value matches no record.
  EXPECT_FALSE(same_record(a, Json::parse(R"({"pid": 5, "token": "abc", "instanceId": "x", "extra": 1})")));
  EXPECT_FALSE(same_record(a, Json()));
}

}  // namespace
