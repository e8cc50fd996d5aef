// The desktop controller's side of local lifecycle control: a cooperative stop request and
// management requests forwarded to a running gateway through its exchange directory. Nothing
// here ever signals or kills a process. Stateless; safe from any thread (requests of several
// controllers are told apart by their random ids).
#pragma once

#include <chrono>
#include <filesystem>

#include "core/json.hpp"

namespace pelorin::app {

inline constexpr const char* kNoControlRecord =
    "No gateway control record; use Ctrl+C in its terminal if it is running.";
inline constexpr const char* kStopNotAcknowledged =
    "Gateway did not acknowledge shutdown; the record may be stale. No process was killed.";
inline constexpr const char* kExchangeUnsupported = "请重新启动网关以启用扫码登录";
inline constexpr const char* kGatewayStopped = "网关已停止";
inline constexpr const char* kRequestTimedOut = "扫码登录操作超时，请重试";
inline constexpr const char* kRequestFailed = "扫码登录操作失败";
// A change that the gateway took but never answered may have been carried out.
inline constexpr const char* kChangeUnanswered = "网关未及时答复，操作可能已提交，请刷新确认结果后再决定是否重试";
inline constexpr const char* kChangeInterrupted = "网关已停止，操作可能已提交，请重新启动网关并确认结果后再决定是否重试";

// Time limits of forwarded requests, by kind.
namespace control_timeouts {
inline constexpr std::chrono::milliseconds devices{5000};
inline constexpr std::chrono::milliseconds pairing{5000};
inline constexpr std::chrono::milliseconds network_adaptation{10000};
inline constexpr std::chrono::milliseconds notification_watches{35000};
inline constexpr std::chrono::milliseconds harness{80000};
inline constexpr std::chrono::milliseconds account{140000};  // account, CLI access, integrations
inline constexpr std::chrono::milliseconds liveness{1000};
inline constexpr std::chrono::milliseconds switch_check{5000};
inline constexpr std::chrono::milliseconds stop{15000};
}  // namespace control_timeouts

// Writes the control record to gateway.stop and waits until gateway-control.json no longer holds
// it. Throws Refusal with kNoControlRecord or kStopNotAcknowledged; an unacknowledged request
// leaves no gateway.stop behind.
void request_stop(const std::filesystem::path& data_dir,
                  std::chrono::milliseconds timeout = control_timeouts::stop);

// Sends one request ({action, value} or a pairing request) and returns the gateway's `result`.
// Failures are Refusals: the gateway's own message, or the texts above. When `change` is true
// and the gateway took the request without answering (time-out, or it stopped meanwhile), the
// failure says that the change may have been carried out; a request the gateway never took is
// withdrawn and fails with the plain time-out or stop text.
Json request_pairing(const std::filesystem::path& data_dir, const Json& payload,
                     std::chrono::milliseconds timeout = control_timeouts::pairing, bool change = false);

}  // namespace pelorin::app
