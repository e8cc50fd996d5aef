// Live-update requests against a chat service on the fake desktop: each counts as a viewer of
// the chat while it runs, and a client that goes away gives back its viewer and its admission
// slot within a wait slice instead of at the next heartbeat.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "../app/service/service_fixture.hpp"
#include "api/chat_routes.hpp"
#include "api/gateway_state.hpp"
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
}  // namespace pelorin::api::testing
