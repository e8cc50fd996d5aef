// The failure of every desktop IPC operation. Its text is the user-facing sentence; `cause` keeps
// the operating-system error of a failed connect, so callers can tell an absent App (no such
// file) from other failures.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "core/failure.hpp"

namespace pelorin::codex {

struct IPCError : DesktopUnavailable {
  explicit IPCError(std::string message, std::error_code cause = {})
      : DesktopUnavailable(std::move(message), "desktop-ipc"), cause(cause) {}
  std::error_code cause;
};

// Texts of the desktop IPC, as the phone shows them.
namespace ipc_text {
inline constexpr const char* kNotConnected = "桌面 App 未连接，请打开 Codex App。";
inline constexpr const char* kUnsupported = "不支持的桌面操作";
inline constexpr const char* kTooLarge = "消息过大";
inline constexpr const char* kDisconnected = "桌面连接已断开";
inline constexpr const char* kWriteFailed = "桌面连接已断开；请检查会话后再决定是否重发。";
inline constexpr const char* kNotCompleted = "桌面请求未完成";
inline constexpr const char* kReadTimeout = "桌面读取超时；尚未取得实时会话状态。";
inline constexpr const char* kResponseTimeout = "桌面响应超时；操作可能已提交，请查看会话后再决定是否重发。";
inline constexpr const char* kFrameLength = "桌面 IPC 帧长度不兼容";
}  // namespace ipc_text

}  // namespace pelorin::codex
