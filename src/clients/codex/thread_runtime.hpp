// The short-lived runtime that writes threads: `codex app-server --listen stdio://` started for
// one operation (create an empty thread, fork one, rename one, read or write the trust of a
// project directory) and stopped before the caller answers, so that the desktop App stays the
// only owner that ever runs a turn. It is never sent `turn/start`.
//
// A ThreadRuntime belongs to the thread that started it; its own reader thread only queues the
// runtime's lines (guarded by the runtime's lock). The free functions start and stop one each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/codex/app_server_error.hpp"
#include "clients/codex/json_line_session.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin {
class PipedChild;
}  // namespace pelorin

namespace pelorin::codex {

// The outcome of a thread write may be uncertain: something may have been created.
struct CreationError : DesktopUnavailable {
  explicit CreationError(std::string message) : DesktopUnavailable(std::move(message), "creation") {}
};
// Nothing native can have changed: the same request may be tried again.
struct CreationUnavailable : DesktopUnavailable {
  explicit CreationUnavailable(std::string message) : DesktopUnavailable(std::move(message), "creation") {}
};
struct ForkUnavailable : CreationUnavailable {
  explicit ForkUnavailable(std::string message) : CreationUnavailable(std::move(message)) {}
};
// The runtime answered a request with an explicit error (`error`: its code and message).
struct RuntimeRequestRefused : CreationError {
  RuntimeRequestRefused(std::string message, Json error) : CreationError(std::move(message)), error(std::move(error)) {}
  Json error;
};

namespace runtime_text {
inline constexpr const char* kNoRuntime = "找不到 Codex 运行时，请在电脑启动器的运行配置中指定路径";
inline constexpr const char* kNoDirectory = "项目目录不存在，请先在电脑 App 中检查项目";
inline constexpr const char* kCannotStart = "无法启动 Codex 运行时，请检查运行配置中的程序路径、项目目录和访问权限后重试";
inline constexpr const char* kTimedOut = "创建聊天超时，请先检查桌面聊天列表，不要重复创建";
inline constexpr const char* kTimedOutSkipping = "创建聊天超时，请先检查桌面聊天列表";
inline constexpr const char* kDisconnected = "创建聊天的运行时已断开，请先检查桌面聊天列表";
inline constexpr const char* kFailed = "创建聊天失败";
inline constexpr const char* kNoExit = "创建运行时未正常退出，请先检查桌面聊天列表";
inline constexpr const char* kBadExit = "创建运行时退出异常，请先检查桌面聊天列表";
inline constexpr const char* kNoProjectSupport =
    "此 Codex 版本不支持原生项目关联，请更新电脑 Codex App 后重试，或在 App 中添加项目后重新选择";
inline constexpr const char* kProjectCursor = "原生项目列表游标无效，请在电脑 App 检查项目";
inline constexpr const char* kManyProjects = "此目录对应多个原生项目，请在电脑 App 确认项目归属后重试";
inline constexpr const char* kNoProject = "电脑 App 项目与运行时尚未对应，请检查所用 Codex App 和运行时配置后重试";
inline constexpr const char* kProjectUnconfirmed = "聊天已创建但原生项目归属未确认，请检查电脑 App，不要重复创建";
inline constexpr const char* kProjectNotPersisted = "聊天已创建但项目归属未持久化确认，请检查电脑 App，不要重复创建";
inline constexpr const char* kForkSchema = "无法检查 Codex 运行时，请检查运行配置中的程序路径后重试";
inline constexpr const char* kForkUnsupported = "此 Codex 版本暂不支持安全分支，请更新电脑 Codex App";
inline constexpr const char* kForkInvalid = "分支结果无效，请检查桌面聊天列表";
inline constexpr const char* kForkPosition = "分支位置未确认，请检查桌面聊天列表，不要重复创建";
inline constexpr const char* kForkProvider = "分支模型提供商不一致，请检查桌面聊天列表";
}  // namespace runtime_text

struct RuntimeTiming {
  std::chrono::milliseconds request{25000};
  std::chrono::milliseconds exit{10000};
  std::chrono::milliseconds terminate{3000};
  std::chrono::milliseconds schema{30000};
};

class ThreadRuntime {
 public:
  struct Options {
    std::optional<std::filesystem::path> executable{};
    std::filesystem::path codex_home{};
    std::filesystem::path cwd{};
    // The operation's own failure text for time-outs, disconnects and a bad exit; empty: the
    // creation texts.
    std::string failure{};
    RuntimeTiming timing{};
    // Another way to reach the runtime (an SSH host's: `ssh … <alias> exec "$SHELL" -lc '<script>'`,
    // the script choosing the host's runtime and directory); empty: `executable` in `cwd` here.
    std::vector<std::string> command{};
    // Variables set for `command` (the ssh client's); never logged.
    std::map<std::string, std::optional<std::string>> env{};
    // The whole operation's limit, counted from the start; zero: only each request's own.
    std::chrono::milliseconds limit{0};
  };

  // Starts the runtime, `initialize`, `initialized`; CreationUnavailable when it cannot start.
  static std::unique_ptr<ThreadRuntime> start(Options options);
  ~ThreadRuntime();
  ThreadRuntime(const ThreadRuntime&) = delete;
  ThreadRuntime& operator=(const ThreadRuntime&) = delete;

  // The `result` of the answer with the same id; CreationError otherwise (see the texts above).
  Json request(const std::string& method, const Json& params);
  // Closes input and waits for the runtime to leave; CreationError when it would not. Called once
  // the operation has its answer.
  void finish();

 private:
  explicit ThreadRuntime(Options options);
  void send(const Json& message);
  bool stop_child();
  std::string text_or_failure(const char* fallback) const;

  const Options options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::unique_ptr<JsonLineSession> session_;
};

// Runs `operation` in a fresh runtime and stops it before returning the operation's answer.
Json run_in_runtime(const ThreadRuntime::Options& options, const std::function<Json(ThreadRuntime&)>& operation);

// What this runtime's request schemas offer: native project association on thread/start, and
// the safe fork (a last turn, deferred goal continuation). `ran` is false when the schema could
// not be generated at all.
struct RuntimeSchema {
  bool ran = false;
  bool project_association = false;
  bool safe_fork = false;
};
RuntimeSchema probe_runtime_schema(const std::filesystem::path& executable, std::chrono::milliseconds limit);

// The settings a fork inherits from its source (model, provider, effort, permissions, ...): the
// fields of `thread/fork` beyond the thread, the turn and the directory.
struct ForkRequest {
  std::string source;
  std::string turn_id;
  std::filesystem::path cwd;
  std::string title;
  std::string provider;
  Json settings = Json::object();
};

// Creates an empty, persisted thread in `cwd` named `title`; with `project_name`, associated
// with the desktop's native project of that directory (which must exist in the runtime). Returns
// the thread id; `on_started` gets it as soon as thread/start answered.
struct EmptyThread {
  std::filesystem::path cwd;
  std::string title;
  std::optional<std::string> project_name{};
  bool project_required = false;
};
std::string create_empty(const ThreadRuntime::Options& options, const EmptyThread& thread,
                         const std::function<void(const std::string&)>& on_started = {});
// Forks `request.source` at its turn; the new thread's id.
std::string fork_copy(const ThreadRuntime::Options& options, const ForkRequest& request);
// thread/name/set.
void rename_thread(const ThreadRuntime::Options& options, const std::string& thread_id, const std::string& title);
// thread/read without turns: the thread record.
Json read_thread(const ThreadRuntime::Options& options, const std::string& thread_id);

// The configuration key path of a project directory's trust level: the directory as one quoted
// key, so no directory name can change which key is written.
std::string trust_key_path(const std::string& directory);

// ---- archiving a chat with its sub-agents ------------------------------------------------------
//
// The archive change is made by the runtime itself, never by writing its files. Before the
// request leaves, every thread of the chat's subtree must be provably idle; anything that fails
// until then is ArchiveNotSent (nothing changed, the same request may be tried again). After it,
// an explicit error answer is ArchiveRejected and any other failure leaves the outcome unknown.

// Validation failed before the native archive change was sent.
struct ArchiveNotSent : InvalidInput {
  explicit ArchiveNotSent(std::string message) : InvalidInput(std::move(message)) {}
};

namespace archive_text {
inline constexpr const char* kBusy = "聊天或子智能体正在运行、等待确认或状态未知，请先在原客户端处理";
inline constexpr const char* kStopStatus = "无法确认原会话状态，未停止或归档";
inline constexpr const char* kStopTurn = "无法确认可停止的原生任务，未停止或归档";
inline constexpr const char* kStopRequests = "聊天有等待确认的请求，未停止或归档";
inline constexpr const char* kIdentityChanged = "原会话身份已变化，尚未发送归档请求";
inline constexpr const char* kTerminalsUnknown = "无法确认原生后台任务状态";
inline constexpr const char* kStopPending = "停止结果待核对，尚未发送归档请求";
inline constexpr const char* kUncertain = "归档结果待核对，请检查原聊天；不会重复提交";
}  // namespace archive_text

// One request to a runtime (the short-lived one, or the CLI daemon): the answer's `result`.
using RuntimeCall = std::function<Json(const std::string& method, const Json& params)>;

// Every id of `subtree` is idle or not loaded, with no request waiting and no turn in progress
// (thread/read without turns); ArchiveNotSent with kBusy otherwise, or with the failure's text.
void check_archivable(const RuntimeCall& call, const std::vector<std::string>& subtree);

// Stops the work of `subtree` before a disconnecting archive: interrupts each in-progress turn,
// cleans background terminals, then waits (re-checking every `poll`) until the whole subtree is
// archivable and holds no background terminals. ArchiveNotSent on every failure: nothing has been
// archived yet.
struct StopTiming {
  std::chrono::milliseconds limit{20000};
  std::chrono::milliseconds poll{100};
};
void stop_work(const RuntimeCall& call, const std::vector<std::string>& subtree, StopTiming timing = {});

// Archives (or unarchives) `thread_id` in a short-lived runtime after check_archivable over
// `subtree`. ArchiveNotSent / ArchiveRejected as above; any other failure leaves the outcome
// unknown (CreationError with the options' failure text).
void archive_thread(const ThreadRuntime::Options& options, const std::string& thread_id, bool archived,
                    const std::vector<std::string>& subtree);

}  // namespace pelorin::codex
