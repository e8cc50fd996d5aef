// The desktop App as a chat owner: its bus broadcasts arrive as neutral runtime events, owner
// lookups tell nobody from no answer, and a request that finds the owner gone says so before its
// failure is thrown.
#include "clients/codex/desktop_runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/json.hpp"
#include "fake_desktop_harness.hpp"

using namespace pelorin;
using namespace pelorin::codex;
using namespace std::chrono_literals;
using pelorin::fakes::FakeDesktopProcess;

namespace {

constexpr const char* kThread = "0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOtherHostThread = "0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

Json chats() {
  const auto chat = [](const char* id, const char* host) {
    return Json{{"owner", "owner-1"}, {"hostId", host}, {"revision", 7},
                {"state", {{"id", id}, {"status", "idle"}, {"turns", Json::array()}}}};
  };
  return {{"conversations", {{kThread, chat(kThread, "local")}, {kOtherHostThread, chat(kOtherHostThread, "ssh-dev")}}}};
}

// The events as text lines ("state <thread> <source> snapshot|patches <base> <revision> <status>",
// "owners <departed>", "unavailable <thread>", "lost"), in arrival order.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  Json last_state;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    changed.notify_all();
  }
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return lines.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }

  sessions::RuntimeEvents events() {
    sessions::RuntimeEvents e;
    e.state = [this](const sessions::StateChange& change) {
      const auto number = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "-"; };
      Json next;
      {
        std::lock_guard lock(mutex);
        next = change.next(last_state);
        last_state = next;
      }
      add("state " + change.thread_id + " " + change.source + " " + (change.snapshot ? "snapshot" : "patches") + " " +
          number(change.base_revision) + " " + number(change.revision) + " " + next.value("status", "?"));
    };
    e.owners_changed = [this](const std::optional<std::string>& departed) { add("owners " + departed.value_or("-")); };
    e.owner_unavailable = [this](const std::string& thread_id) { add("unavailable " + thread_id); };
    e.connection_lost = [this] { add("lost"); };
    return e;
  }
};

TEST(DesktopRuntime, BroadcastsBecomeNeutralEvents) {
  FakeDesktopProcess desktop(chats());
  Seen seen;
  DesktopRuntime runtime(desktop.socket(), "local", seen.events());
  runtime.connect();
  runtime.follow({kThread, std::nullopt});
  ASSERT_TRUE(seen.wait(1));

  desktop.command({{"do", "patches"}, {"thread", kThread},
                   {"patches", Json::parse(R"([{"op":"replace","path":"/status","value":"active"}])")}});
  ASSERT_TRUE(seen.wait(2));
  // Another host's chat and a change of an unknown type are not this runtime's business.
  desktop.command({{"do", "snapshot"}, {"thread", kOtherHostThread}, {"to", *runtime.connection_id()}});
  const Json renamed = {{"type", "broadcast"},
                        {"sourceClientId", "owner-1"},
                        {"method", "thread-stream-state-changed"},
                        {"version", kStateChangeVersion},
                        {"params", {{"conversationId", kThread}, {"change", {{"type", "rename"}}}}}};
  desktop.command({{"do", "broadcast"}, {"message", renamed}});
  desktop.command({{"do", "client-status"}, {"clientId", "owner-1"}});
  desktop.command({{"do", "client-status"}, {"clientId", "owner-2"}, {"status", "connected"}});
  // A state stream of another version is a desktop we no longer understand.
  desktop.command({{"do", "snapshot"}, {"thread", kThread}, {"version", kStateChangeVersion + 1}});
  ASSERT_TRUE(seen.wait(5));
  EXPECT_EQ(seen.all(), (std::vector<std::string>{
                            std::string("state ") + kThread + " owner-1 snapshot - 7 idle",
                            std::string("state ") + kThread + " owner-1 patches 7 8 active",
                            "owners owner-1",
                            "owners -",
                            "lost",
                        }));
}

TEST(DesktopRuntime, OwnerLookupAndLostOwners) {
  FakeDesktopProcess desktop(chats());
  Seen seen;
  DesktopRuntime runtime(desktop.socket(), "local", seen.events());
  EXPECT_EQ(runtime.owner(kThread), std::optional<std::string>("owner-1"));
  // Nobody owns an unknown chat: no owner, not a failure.
  EXPECT_EQ(runtime.owner("0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d"), std::nullopt);
  // The idle check must tell nobody from no answer in time.
  using Found = DesktopRuntime::OwnerAnswer::Found;
  EXPECT_EQ(runtime.find_owner("0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d", 1s).found, Found::nobody);
  desktop.command({{"do", "set-answer"}, {"method", "thread-owner-discovery"}, {"answer", {{"silence", true}}}});
  EXPECT_EQ(runtime.find_owner(kThread, 50ms).found, Found::unanswered);

  desktop.command({{"do", "set-answer"}, {"method", "thread-follower-interrupt-turn"},
                   {"answer", {{"error", "no-client-found"}}}});
  EXPECT_THROW(runtime.interrupt({kThread, "owner-1"}, "turn-1"), IPCError);
  desktop.command({{"do", "set-answer"}, {"method", "thread-follower-interrupt-turn"},
                   {"answer", {{"error", "turn-mismatch"}}}});
  EXPECT_THROW(runtime.interrupt({kThread, "owner-1"}, "turn-1"), IPCError);
  // Only the failure that loses the owner is reported.
  EXPECT_EQ(seen.all(), std::vector<std::string>{std::string("unavailable ") + kThread});
}

}  // namespace
