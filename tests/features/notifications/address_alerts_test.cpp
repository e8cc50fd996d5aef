/*
 * Checks when a gateway's entry addresses are announced to a phone. The alerts object asks a
 * callback for the current addresses on each scan and hands any message to a second callback,
 * which the test collects. A gateway instance's first non-empty list is a start message, a changed
 * list is an update, and an unchanged list sends nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "core/random.hpp"
#include "features/notifications/address_alerts.hpp"
#include "features/notifications/settings.hpp"

namespace pelorin::notifications {
namespace {

TEST(AddressAlerts, StartedThenUpdatedAndNothingWithoutAddresses) {
  const auto dir = std::filesystem::temp_directory_path() / ("notify-address-" + random_id(6));
  std::filesystem::create_directories(dir);
  save_settings(dir, {{"enabled", true}, {"topic", "phone"}});
  std::vector<std::string> urls;
  std::vector<Json> sent;
  // Every instance shares the directory, the fixed time and `sent`. `urls` is captured by
  // reference, so editing the vector changes what the next scan sees.
  auto make = [&](const std::string& instance) {
    return std::make_unique<AddressNotifications>(
        dir, [&] { return urls; }, instance, [] { return 1'700'000'000.0; },
        [&](const Json&, const std::string&, const Outgoing& m) {
          sent.push_back({{"title", m.title}, {"body", m.body}, {"event", m.event}, {"eventId", m.event_id}, {"click", m.click}});
        });
  };
  auto alerts = make("instance-1");
  alerts->scan();
  EXPECT_TRUE(sent.empty());  // the gateway does not answer its health check yet
  urls = {"http://192.0.2.5:8787"};
  alerts->scan();
  // The same list again adds no message, as the count below shows.
  alerts->scan();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["title"], "Pelorin · 网关已启动");
  EXPECT_EQ(sent[0]["event"], "gateway.started");
  EXPECT_EQ(sent[0]["click"], "http://192.0.2.5:8787");
  EXPECT_EQ(sent[0]["body"],
            "Pelorin已启动。\n访问地址：\nhttp://192.0.2.5:8787\n"
            "局域网地址需在同一网络访问；固定域名需要先完成部署。\n请使用原网关登录方式访问。");
  urls.push_back("http://192.0.2.6:8787");
  alerts->scan();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["title"], "Pelorin · 访问入口已更新");
  // A new event id keeps the update distinct from the start message.
  EXPECT_NE(sent[1]["eventId"], sent[0]["eventId"]);
  // Turned off in one switch: nothing more; a new instance announces a start again.
  save_settings(dir, {{"addressEnabled", false}});
  urls.pop_back();
  alerts->scan();
  EXPECT_EQ(sent.size(), 2u);
  save_settings(dir, {{"addressEnabled", true}});
  // Destroyed first because the assignment below would otherwise build the second instance while
  // the first still exists.
  alerts.reset();
  alerts = make("instance-2");
  alerts->scan();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["title"], "Pelorin · 网关已启动");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelorin::notifications
