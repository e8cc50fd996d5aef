// The catalog runtime: a short-lived `codex app-server --listen stdio://` from the desktop App's
// installation, asked only to read models, skills, the login type and configuration
// capabilities (one JSON-RPC message per line). It never sees a thread. `find_runtime` locates
// the executable.
//
// A CatalogSession belongs to the thread that started it; its own reader thread only queues the
// runtime's lines (guarded by the session's lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/codex/json_line_session.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin {
class PipedChild;
}  // namespace pelorin

namespace pelorin::codex {

// A catalog read that could not be served; the text is the phone's.
struct CatalogError : DesktopUnavailable {
  explicit CatalogError(std::string message) : DesktopUnavailable(std::move(message), "catalog") {}
};

namespace catalog_text {
inline constexpr const char* kNoRuntime = "找不到桌面 App 的 Codex 运行时";
inline constexpr const char* kCannotStart = "无法启动 Codex 运行时，请检查运行配置中的程序路径、项目目录和访问权限";
inline constexpr const char* kReadOnly = "目录接口只允许读取模型、Skill 与能力配置";
inline constexpr const char* kTimedOut = "桌面模型/Skill 目录读取超时";
inline constexpr const char* kTimedOutSkipping = "桌面目录读取超时";
inline constexpr const char* kDisconnected = "桌面目录查询已断开";
inline constexpr const char* kFailed = "目录读取失败";
}  // namespace catalog_text

// Where the desktop App installs its runtime on Linux: each of `chatgpt` and `codex` found on
// `path`, by the directory of its resolved launcher, then the install roots; in each,
// `resources/codex-cli/bin/codex`, then `resources/codex`, when executable. Else `codex` on `path`.
struct RuntimeSearch {
  std::string path;  // a PATH value
  std::vector<std::filesystem::path> install_roots = {"/opt/ChatGPT", "/opt/chatgpt", "/opt/Codex",
                                                      "/opt/codex", "/usr/lib/chatgpt", "/usr/lib/codex"};
};
std::optional<std::filesystem::path> find_runtime(const RuntimeSearch& search);
// The search above with this process's PATH.
std::optional<std::filesystem::path> find_runtime();

// Whether a catalog session may send `method`; the permission methods only for a Linux
// permission read.
bool catalog_method_allowed(const std::string& method, bool permission_read);

class CatalogSession {
 public:
  struct Options {
    std::optional<std::filesystem::path> executable{};  // none: CatalogError "找不到桌面 App 的 Codex 运行时"
    std::filesystem::path cwd{};
    std::filesystem::path codex_home{};
    std::map<std::string, std::optional<std::string>> env{};  // more variables for the runtime
    bool permission_read = false;
    std::chrono::milliseconds stop_grace{2000};
  };

  // Starts the runtime in `cwd` with CODEX_HOME, then `initialize` and `initialized`.
  static std::unique_ptr<CatalogSession> start(Options options,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(90));
  ~CatalogSession();
  CatalogSession(const CatalogSession&) = delete;
  CatalogSession& operator=(const CatalogSession&) = delete;

  // The `result` of the answer with the same id; other messages are skipped. CatalogError with the
  // runtime's error message (else "目录读取失败"), or the time-out and disconnect texts.
  Json request(const std::string& method, const Json& params,
               std::chrono::milliseconds timeout = std::chrono::seconds(90));

  // Ends input, waits `stop_grace` for the runtime to leave, then terminates it (and kills it
  // after as long again). Idempotent.
  void close();

 private:
  explicit CatalogSession(Options options);
  void send(const Json& message);

  const Options options_;
  std::unique_ptr<JsonLineSession> session_;
};

}  // namespace pelorin::codex
