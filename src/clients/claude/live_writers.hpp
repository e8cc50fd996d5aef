// Whether another Claude Code process still writes a session: the CLI registers every running
// session in <config>/sessions/<pid>.json, and an entry counts while its process (same start
// time, same PID namespace) is alive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelorin::claude {

inline constexpr const char* kLiveWriterRunning = "原 Claude Code 会话仍在其他终端运行，请先在原终端结束会话";
inline constexpr const char* kLiveWriterUnknown =
    "无法确认原 Claude Code 会话是否仍在其他终端运行，请在电脑端检查后重试";

// Throws Refusal with one of the texts above. With no session every entry counts and a missing
// registry passes; with a session only its entries count and a missing registry is unverifiable.
void assert_session_closed(const std::filesystem::path& directory, const std::optional<std::string>& session);

// "linux:" + machine id + ":" + the PID namespace link text; nullopt when it cannot be known.
std::optional<std::string> pid_domain();

}  // namespace pelorin::claude
