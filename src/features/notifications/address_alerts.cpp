/*
 * A pass of scan() compares the current addresses with the stored ones, opens a new event when
 * they differ, and sends that event to each enabled channel that has not had it. Progress is kept
 * per target in the state file, which links one pass to the next and holds the time of the next
 * retry. The constructor must run first, since it resets state left by another instance; start()
 * then repeats scan() until close().
 */
#include "features/notifications/address_alerts.hpp"

#include <chrono>
#include <cmath>

#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/random.hpp"
#include "features/notifications/settings.hpp"

namespace pelorin::notifications {
namespace {

constexpr const char* kStateFile = "address-notifications.json";

std::string gateway_name(const Json& settings) {
  const std::string name = settings.value("addressName", "");
  return name.empty() ? "Pelorin" : name;
}

}  // namespace

// A test title takes precedence over a start title, while the first body line depends on `first`
// alone.
std::pair<std::string, std::string> address_message(const Json& settings, const std::vector<std::string>& urls,
                                                    bool first, bool test) {
  const std::string title =
      std::string("Pelorin · ") + (test ? "入口通知测试" : first ? "网关已启动" : "访问入口已更新");
  std::string body = gateway_name(settings) + (first ? "已启动。" : "的当前访问入口如下。") + "\n访问地址：\n";
  for (const auto& url : urls) body += url + "\n";
  body += "局域网地址需在同一网络访问；固定域名需要先完成部署。\n请使用原网关登录方式访问。";
  return {title, body};
}

AddressNotifications::AddressNotifications(std::filesystem::path data_dir,
                                           std::function<std::vector<std::string>()> current, std::string instance_id,
                                           std::function<double()> now, Send send)
    : data_dir_(std::move(data_dir)),
      current_(std::move(current)),
      instance_id_(std::move(instance_id)),
      now_(std::move(now)),
      send_(send ? std::move(send) : Send(send_on_channel)) {
  // A state of another instance is discarded, so this start announces again.
  const Json state = read_json(data_dir_ / kStateFile, Json::object());
  if (!state.is_object() || state.value("instanceId", "") != instance_id_) {
    // The empty address list is what marks a fresh start: the next scan finds a difference from it
    // and treats the event as the first.
    write_json(data_dir_ / kStateFile, Json{{"instanceId", instance_id_}, {"urls", Json::array()}, {"first", true},
                                            {"eventId", random_id()}, {"deliveries", Json::object()}});
  }
}

AddressNotifications::~AddressNotifications() { close(); }

double AddressNotifications::now() const {
  if (now_) return now_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void AddressNotifications::start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      try {
        scan();
      } catch (const std::exception&) {
        // Errors are ignored; the next pass tries again.
      }
      // The predicate is always false, so a notification alone does not end the wait; it lasts 3 s
      // unless a stop is requested.
      std::unique_lock lock(wake_mutex_);
      wake_.wait_for(lock, stop, std::chrono::seconds(3), [] { return false; });
    }
  });
}

void AddressNotifications::close() {
  thread_.request_stop();
  wake_.notify_all();
  // A thread that was never started, or was joined by an earlier close(), is not joinable and is
  // skipped.
  if (thread_.joinable()) thread_.join();
}

void AddressNotifications::scan() {
  Json settings = read_settings(data_dir_);
  if (settings.value("addressEnabled", true) != true) return;
  const std::vector<std::string> urls = current_ ? current_() : std::vector<std::string>{};
  // With no addresses the stored state stays as it is, so a short outage that ends with the same
  // list causes no new message.
  if (urls.empty()) return;
  const auto path = data_dir_ / kStateFile;
  Json state = read_json(path, Json::object());
  if (!state.is_object()) state = Json::object();
  const Json url_list(urls);
  if (state.value("urls", Json::array()) != url_list) {
    // Only an empty stored list counts as a start; a later difference is announced as a change.
    // The new event begins without deliveries, which makes every enabled target due again.
    const bool first = state.value("urls", Json::array()).empty();
    state = {{"instanceId", instance_id_}, {"urls", url_list}, {"first", first}, {"eventId", random_id()},
             {"deliveries", Json::object()}};
    write_json(path, state);
  }
  // Repairs a state file with missing or mistyped fields, so the code below can rely on both.
  if (state.value("eventId", "").empty()) state["eventId"] = random_id();
  if (!state.contains("deliveries") || !state["deliveries"].is_object()) state["deliveries"] = Json::object();
  const auto enabled = channels(settings);
  for (auto it = state["deliveries"].begin(); it != state["deliveries"].end();) {
    // Records are keyed by target, not by channel name, so a channel pointed at a new destination
    // counts as not yet informed.
    const bool live = std::any_of(enabled.begin(), enabled.end(), [&](const auto& c) { return c.second == it.key(); });
    if (live) ++it;
    else it = state["deliveries"].erase(it);
  }
  for (const auto& [channel, target] : enabled) {
    // A target without a record reads as undelivered with a next time of 0, so it is due at once.
    const Json record = state["deliveries"].value(target, Json::object());
    if (record.value("delivered", false) || record.value("next", 0.0) > now()) continue;
    // An earlier send in this loop may have taken a while, so the settings, the stop request and
    // the addresses are checked again before each message. If the addresses moved, the pass ends
    // and the next one opens a new event for them.
    settings = read_settings(data_dir_);
    if (thread_.get_stop_token().stop_requested() || settings.value("addressEnabled", true) != true) return;
    if ((current_ ? current_() : std::vector<std::string>{}) != urls) return;
    if (destination(settings, channel) != target) continue;
    // Taken from the stored event, so a retry still says that the gateway started although the
    // address list is no longer empty.
    const bool first = state.value("first", false);
    auto [title, body] = address_message(settings, urls, first, false);
    // The event id stays the same for all channels and retries of one event.
    Outgoing m{.title = title, .body = body, .click = urls.front(),
               .event = first ? "gateway.started" : "gateway.address_changed", .event_id = state["eventId"],
               .session_name = "", .client = "", .host = gateway_name(settings),
               .count = static_cast<std::int64_t>(urls.size())};
    try {
      send_(settings, channel, m);
      state["deliveries"][target] = {{"delivered", true}, {"time", now()}, {"channel", channel}};
    } catch (const std::exception&) {
      // The wait doubles with the attempts: the first failure gives 5 * 2 = 10 s, the second 20 s,
      // the fifth 160 s, and from the sixth on 320 s is cut to 300.
      const int attempts = record.value("attempts", 0) + 1;
      state["deliveries"][target] = {{"delivered", false}, {"attempts", attempts}, {"time", now()},
                                     {"next", now() + std::min(300.0, 5.0 * std::pow(2.0, std::min(attempts, 6)))},
                                     {"channel", channel},
                                     {"error", "入口通知发送失败，将在入口仍有效且通知开启时重试。"}};
    }
    // Saved after each channel, so leaving the loop early does not lose deliveries already made
    // and repeat them.
    write_json(path, state);
  }
}

}  // namespace pelorin::notifications
