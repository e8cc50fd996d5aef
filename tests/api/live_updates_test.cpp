// Live-update requests against a chat service on the fake desktop: each counts as a viewer of
// the chat while it runs, and a client that goes away gives back its viewer and its admission
// slot within a wait slice instead of at the next heartbeat.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "../app/service/service_fixture.hpp"
#include "api/chat_routes.hpp"
#include "api/gateway_state.hpp"
#include "api/live_updates.hpp"
#include "gateway_fixture.hpp"

namespace pelorin::api::testing {
namespace {

using namespace std::chrono_literals;

// Reads a stream's response head and its first event (at most 5 seconds); returns what was read.
std::string read_first_event(int fd) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  const auto complete = [&] {
    const auto head = data.find("\r\n\r\n");
    return head != std::string::npos && data.find("\n\n", head + 4) != std::string::npos;
  };
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LiveUpdatesTest : public GatewayTest {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<app::testing::ServiceRig>(Json{{id_, {{"state", app::testing::live_state(id_)}}}});
    GatewayTest::SetUp();
    auth_ = std::make_shared<FakeAuth>();
    auth_->add("token", "csrf", std::nullopt);
    server_->set_authenticator(auth_);
  }
  void TearDown() override {
    GatewayTest::TearDown();
    rig_.reset();
  }
  void add_routes(RouteTable& routes) override {
    ChatRoutesOptions options;
    options.service = rig_->service;
    options.live = LiveTiming{};  // the product's 12-second wait: only a hang-up ends it early
    add_chat_routes(routes, options);
  }

  std::string live_request(const std::string& action) const {
    return request("GET", "/api/sessions/" + id_ + "/" + action,
                   {{"Cookie", std::string(FakeAuth::kCookie) + "=token"}});
  }
  int viewers() const {
    auto session = rig_->service->live_session(id_);
    if (!session) return -1;
    std::lock_guard lock(session->mutex);
    return session->viewers;
  }
  int slots_in_use() const { return server_->shared_state()->admission.in_use(); }

  const std::string id_ = sessions::testing::tid(42);
  std::unique_ptr<app::testing::ServiceRig> rig_;
  std::shared_ptr<FakeAuth> auth_;
};

TEST_F(LiveUpdatesTest, StreamsThatLoseTheirClientReleaseViewersAndSlots) {
  {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(std::make_unique<TestClient>(port_));
      clients.back()->send(live_request("events"));
      const std::string first = read_first_event(clients.back()->fd());
      ASSERT_NE(first.find("\r\n\r\nid: "), std::string::npos) << first;
      ASSERT_NE(first.find("\nevent: state\ndata: {"), std::string::npos) << first;
    }
    EXPECT_EQ(viewers(), 6);
    EXPECT_EQ(slots_in_use(), 6);
  }  // every client hangs up
  EXPECT_TRUE(eventually([&] { return viewers() == 0 && slots_in_use() == 0; }, 2s))
      << viewers() << " viewers, " << slots_in_use() << " slots";
}

TEST_F(LiveUpdatesTest, AnAbandonedPollReleasesItsViewer) {
  auto view = rig_->service->view(id_);
  ASSERT_TRUE(eventually([&] {
    auto session = rig_->service->live_session(id_);
    std::lock_guard lock(session->mutex);
    return session->connected;
  }));
  std::int64_t sequence = 0;
  {
    auto session = rig_->service->live_session(id_);
    std::lock_guard lock(session->mutex);
    sequence = session->sequence;
  }
  {
    TestClient client(port_);
    client.send(live_request("poll?after=" + std::to_string(sequence)));
    ASSERT_TRUE(eventually([&] { return viewers() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return viewers() == 0 && slots_in_use() == 0; }, 2s));
}

}  // namespace
// The per-login cap of event streams, step by step: each step opens a stream of a login or closes
// one (by the order it was opened in), then states which of the opened streams are ended and how
// many each login holds.
TEST(LiveStreamsTest, CapEndsTheOldestStreamOfTheSameLoginOnly) {
  struct Step {
    const char* what;
    std::vector<std::string> open;   // logins that open one stream each
    std::vector<int> close;          // opened streams (by number) that end
    std::vector<int> ended;          // every stream (by number) ended by now
    std::size_t a_open, b_open;
  };
  const std::vector<Step> steps = {
      {"within the cap", {"a", "a", "a"}, {}, {}, 3, 0},
      {"at the cap the oldest ends", {"a"}, {}, {0}, 3, 0},
      {"another login is independent", {"b", "b", "b", "b"}, {}, {0, 4}, 3, 3},
      {"a released stream frees its place", {}, {2}, {0, 4}, 2, 3},
      {"so the next one ends nothing", {"a"}, {}, {0, 4}, 3, 3},
      {"an ended stream's close frees nothing more", {"a"}, {0}, {0, 1, 4}, 3, 3},
      {"all closed", {}, {1, 3, 4, 5, 6, 7, 8, 9}, {}, 0, 0},
  };
  LiveStreams streams(3);
  std::vector<std::unique_ptr<LiveStreams::Place>> opened;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& login : step.open) opened.push_back(streams.open(login));
    for (int n : step.close) opened.at(n).reset();
    for (std::size_t n = 0; n < opened.size(); ++n) {
      const bool expected = std::find(step.ended.begin(), step.ended.end(), static_cast<int>(n)) != step.ended.end();
      if (opened[n]) {
        EXPECT_EQ(opened[n]->ended(), expected) << "stream " << n;
      }
    }
    EXPECT_EQ(streams.open_count("a"), step.a_open);
    EXPECT_EQ(streams.open_count("b"), step.b_open);
  }
}

}  // namespace pelorin::api::testing
