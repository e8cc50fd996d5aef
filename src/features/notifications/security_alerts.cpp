/*
 * Compares the current automatic IP blocks with a stored delivery record and sends what is still
 * owed. One scan() builds the list of blocks by id, forgets records of blocks that are gone, then
 * either mutes all of them or tries each enabled channel. The record is kept per block and
 * destination, so a channel pointed at a new address owes the alert again.
 */
#include "features/notifications/security_alerts.hpp"

#include <chrono>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "features/notifications/settings.hpp"

namespace pelorin::notifications {
namespace {

constexpr const char* kStateFile = "security-notifications.json";

std::string gateway_name(const Json& settings) {
  const std::string name = settings.value("addressName", "");
  return name.empty() ? "Pelorin" : name;
}

}  // namespace

SecurityNotifications::SecurityNotifications(std::filesystem::path data_dir, std::function<double()> now, Send send)
    : data_dir_(std::move(data_dir)), now_(std::move(now)), send_(send ? std::move(send) : Send(send_on_channel)) {}

double SecurityNotifications::now() const {
  if (now_) return now_();
  // Unix seconds from the wall clock, because "next" is stored in the file and must still compare
  // correctly after a restart.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SecurityNotifications::scan() {
  const Json sessions = read_json(data_dir_ / "auth-sessions.json", Json::object());
  Json blocks = Json::object();  // id -> block
  if (sessions.is_object() && sessions.contains("autoBlocks") && sessions["autoBlocks"].is_object()) {
    for (const auto& [ip, block] : sessions["autoBlocks"].items()) {
      // A block without an id cannot be remembered, so it is skipped rather than announced on
      // every scan.
      if (block.is_object() && block.value("id", "") != "") blocks[block.value("id", "")] = block;
    }
  }
  const auto path = data_dir_ / kStateFile;
  Json state = read_json(path, Json::object());
  if (!state.is_object()) state = Json::object();
  bool changed = false;
  for (auto it = state.begin(); it != state.end();) {
    if (blocks.contains(it.key())) {
      ++it;
    } else {
      it = state.erase(it);
      changed = true;
    }
  }
  Json settings = read_settings(data_dir_);
  if (settings.value("securityEnabled", true) != true) {
    for (const auto& [id, block] : blocks.items()) {
      // Writing just on a difference keeps repeated scans with alerts off from rewriting the file.
      if (state.value(id, Json()) != Json{{"muted", true}}) {
        state[id] = {{"muted", true}};
        changed = true;
      }
    }
    if (changed) write_json(path, state);
    return;
  }
  if (changed) write_json(path, state);
  for (const auto& [id, block] : blocks.items()) {
    if (state.contains(id) && state[id].value("muted", false)) continue;
    if (!state.contains(id)) state[id] = Json::object();
    for (const auto& [channel, target] : channels(settings)) {
      const Json record = state[id].value(target, Json::object());
      // A failure at 1000 s sets next to 1030: a scan at 1029 skips this destination, one at 1030
      // tries again.
      if (record.value("delivered", false) || record.value("next", 0.0) > now()) continue;
      // Sending can take seconds, so the settings are read afresh before each attempt. An alert
      // switch turned off meanwhile mutes the block, and a channel whose destination changed waits
      // for the next scan.
      settings = read_settings(data_dir_);
      if (settings.value("securityEnabled", true) != true) {
        state[id] = {{"muted", true}};
        write_json(path, state);
        break;
      }
      if (destination(settings, channel) != target) continue;
      Outgoing m;
      m.title = "Pelorin · IP 已自动封禁";
      m.body = gateway_name(settings) + "：IP " + block.value("ip", "") + " 连续输错密码 " +
               std::to_string(block.value("attempts", 0)) +
               " 次，已加入黑名单。\n关联登录已撤销。请在电脑网关 App 的“登录设备 → 自动封禁 IP”中查看或解除。";
      m.event = "security.ip_blocked";
      // Derived from the block id, so retries and all channels carry the same event id.
      m.event_id = sha256_hex(id);
      m.host = gateway_name(settings);
      m.count = block.value("attempts", 0);
      try {
        send_(settings, channel, m);
        state[id][target] = {{"delivered", true}, {"channel", channel}, {"time", now()}};
      } catch (const std::exception&) {
        state[id][target] = {{"delivered", false}, {"channel", channel}, {"next", now() + 30},
                             {"error", "封禁通知发送失败，将自动重试。"}};
      }
      // Saved after each attempt, so an interruption later in the loop does not repeat deliveries
      // already recorded.
      write_json(path, state);
    }
  }
}

}  // namespace pelorin::notifications
