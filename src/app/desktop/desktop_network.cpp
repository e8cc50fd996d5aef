// The desktop shell's QR sign-in codes and the network-change opt-in: both belong to the running
// gateway and are forwarded to it; the opt-in alone is also read and saved while it is stopped.
#include "app/desktop/desktop.hpp"
#include "app/lifecycle/lifecycle_requests.hpp"
#include "core/failure.hpp"
#include "core/https_client.hpp"
#include "features/auth/pairing.hpp"
#include "features/network/network_monitor.hpp"

namespace pelorin::app {

namespace {

// The instance id that answers GET /api/auth at `origin`, or null when nothing sensible answers.
Json instance_at(const std::string& origin) {
  try {
    HttpsRequest request;
    request.url = origin + "/api/auth";
    request.connect_timeout = std::chrono::milliseconds(2000);
    request.timeout = std::chrono::milliseconds(3000);
    request.max_response_bytes = 65536;
    const HttpsResponse response = https_request(request);
    if (response.status != 200) return nullptr;
    const Json body = Json::parse(response.body);
    // An object without the id also yields null, so the caller sees one value for every failed
    // probe.
    return body.is_object() ? body.value("instanceId", Json()) : Json();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Json Desktop::pairing(const Json& request) {
  const Json action = request.is_object() ? request.value("action", Json()) : Json();
  if (action == "create") {
    const Json shown = snapshot();
    const Json url = request.value("url", Json());
    bool listed = false;
    // The address must equal one from a fresh snapshot, so a code cannot be made for an arbitrary
    // address supplied in the request.
    for (const auto& candidate : shown.value("urls", Json::array())) listed = listed || candidate == url;
    if (shown["runtime"].value("running", false) != true || !listed) throw Refusal("请先启动网关，再生成二维码");
    const std::string origin = auth::phone_origin(url);
    const Json instance = shown["runtime"].value("instanceId", Json());
    // The null test comes first because a failed probe returns null too, and two nulls would
    // compare equal.
    if (instance.is_null() || instance_at(origin) != instance) throw Refusal("此地址未指向当前网关，请检查连接配置");
  }
  // Actions other than "create" arrive here without the checks above.
  return request_pairing(paths_.data_dir, request, control_timeouts::pairing);
}

Json Desktop::network_adaptation(const Json& request) {
  // The member count is exact, so a request with an extra key is refused rather than partly
  // obeyed.
  const bool status_request = request.is_object() && request.size() == 1 && request.value("action", Json()) == "status";
  const bool set_request = request.is_object() && request.size() == 2 && request.value("action", Json()) == "set" &&
                           request.contains("enabled") && request["enabled"].is_boolean();
  if (!status_request && !set_request) throw InvalidInput("网络变化自动恢复请求无效");
  const GatewayStatus st = status();
  if (st.record.is_object()) {
    // A record without a running gateway leaves its state unclear, so the request is neither
    // forwarded nor applied to the file.
    if (!st.running) throw Refusal("网关状态暂不可用，请稍后刷新");
    if (st.record.value("networkAdaptationManagement", false) != true)
      throw Refusal("请重新启动新版网关以调整网络变化自动恢复");
    return request_pairing(paths_.data_dir, Json{{"action", "network-adaptation"}, {"value", request}},
                           control_timeouts::network_adaptation, set_request);
  }
  // With no record, the setting is touched directly only if nothing hints at a gateway; one just
  // launched by start() may not have written its record yet.
  if (st.running || st.port_occupied || start_window_open()) throw Refusal("网关正在启动或端口被占用，请稍后刷新");
  if (set_request) network::write_adaptation_setting(paths_.data_dir, Json{{"enabled", request["enabled"]}});
  // The value is read back after a write, so the answer reflects what is stored rather than what
  // was asked.
  return Json{{"enabled", network::read_adaptation_setting(paths_.data_dir)}, {"running", false}};
}

}  // namespace pelorin::app
