/*
 * Runs commands and interactive terminals for logins, with action() as the entry that picks an
 * operation by name. Commands go through start(), which holds the lock from the duplicate check
 * until the job is recorded. Terminals go through open_session(), which reserves a null slot,
 * makes the terminal unlocked, then fills the slot or removes it. Lookups hand out shared
 * pointers, so work on a terminal happens after the lock is released and survives its removal from
 * the table.
 */
#include "features/terminals/terminal_manager.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "features/terminals/input_id.hpp"

namespace pelorin::terminals {
namespace {

constexpr const char* kRootUnavailable = "聊天项目目录不可用";
constexpr const char* kJobMissing = "命令不存在或不属于当前登录；网关重启后记录会清除";
constexpr const char* kTerminalMissing = "终端已关闭或不属于当前登录，请重新打开";
constexpr std::int64_t kMaxCursor = 1'000'000'000'000;

std::string id_text(const Json& id) {
  if (!id.is_string() || !is_uuid(id.get<std::string>())) throw InvalidInput("无效终端编号");
  return id.get<std::string>();
}

// A missing cursor reads from the beginning. The integer test comes first, so the range tests
// never see a string or a fraction.
std::int64_t cursor_of(const Json& value) {
  if (value.is_null()) return 0;
  if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > kMaxCursor)
    throw InvalidInput("无效输出游标");
  return value.get<std::int64_t>();
}

// With the error code overload a path that cannot be examined counts as no directory instead of
// throwing.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Returns a reference into `params` or to a static null, so nothing is copied and `params` must
// outlive the result. An absent field and an explicit null look the same to callers.
const Json& param(const Json& params, const char* name) {
  static const Json kNull;
  if (!params.is_object()) return kNull;
  const auto it = params.find(name);
  return it == params.end() ? kNull : *it;
}

}  // namespace

TerminalManager::TerminalManager(TerminalManagerOptions options) : options_(std::move(options)) {}

TerminalManager::~TerminalManager() { close(); }

// owner_of() cuts at the first newline, so the per-owner limits hold only while an owner contains
// none.
TerminalManager::Key TerminalManager::key_of(const std::string& owner, const std::string& chat, const std::string& id) {
  return owner + '\n' + chat + '\n' + id;
}

std::string TerminalManager::owner_of(const Key& key) { return key.substr(0, key.find('\n')); }

Json TerminalManager::start(const std::string& owner, const std::string& chat, const Json& id_json,
                            const std::string& root, const Json& command_json) {
  const std::string id = id_text(id_json);
  constexpr const char* kBadCommand = "请输入有效命令（最多 16,000 字符）";
  if (!command_json.is_string()) throw InvalidInput(kBadCommand);
  const std::string& command = command_json.get_ref<const std::string&>();
  // The limit counts code points, not bytes: 16,000 Chinese characters pass although they take
  // 48,000 bytes.
  if (command.find_first_not_of(" \t\r\n\v\f") == std::string::npos || command.find('\0') != std::string::npos ||
      from_utf8(command).size() > 16000)
    throw InvalidInput(kBadCommand);
  // A remote root is checked on its host, where the runner reports it unavailable.
  if (options_.ssh_alias ? root.empty() : !is_directory(root)) throw InvalidInput(kRootUnavailable);

  const Key key = key_of(owner, chat, id);
  // The command was checked to hold no NUL, so the separator is unambiguous: "/a" with "bc" and
  // "/ab" with "c" give different fingerprints.
  const std::string fingerprint = sha256_hex(root + std::string(1, '\0') + command);
  std::lock_guard lock(mutex_);
  // `seen_` outlasts `jobs_`: a remembered key without a job means that its record was dropped,
  // and the retry is refused rather than run a second time.
  if (const auto s = seen_.find(key); s != seen_.end()) {
    if (s->second != fingerprint) throw InvalidInput("执行编号已用于另一条命令");
    const auto j = jobs_.find(key);
    if (j == jobs_.end()) throw InvalidInput("此命令记录已过期，不会重复执行");
    return j->second->read(0);
  }
  // Entries are never removed from `seen_`, so once it is full new ids are refused, while known
  // ids were already answered above.
  if (seen_.size() >= options_.limits.remembered) throw InvalidInput("本次网关的命令记录已满，请重启网关后继续");
  std::size_t running = 0, mine = 0;
  // Finished jobs stay in the table for re-reading, so its size says nothing about how many are
  // running.
  for (const auto& [k, job] : jobs_) {
    if (job->done()) continue;
    ++running;
    if (owner_of(k) == owner) ++mine;
  }
  if (running >= options_.limits.running_jobs || mine >= options_.limits.running_jobs_per_owner)
    throw InvalidInput("请先停止或等待正在运行的命令");
  // Starting the shell is a fork: quick, and it keeps the check and the start one step.
  std::shared_ptr<CommandJob> job;
  if (options_.ssh_alias) {
    RemoteJobTiming timing = options_.remote_job_timing;
    timing.job = options_.job_timing;
    job = RemoteJob::start(ssh_transport(*options_.ssh_alias), root, command, timing);
  } else {
    job = LocalJob::start(root, command, options_.job_timing);
  }
  // Recorded only after the start succeeded: if it throws, the id stays unused and may be tried
  // again.
  jobs_[key] = job;
  job_order_.push_back(key);
  seen_[key] = fingerprint;
  // Drops finished jobs, oldest first, until the table fits. Running jobs and the new one are
  // passed over, so the table can stay above the limit. Both containers hold the same keys, which
  // at() relies on.
  for (auto it = job_order_.begin(); jobs_.size() > options_.limits.kept_jobs && it != job_order_.end();) {
    if (*it != key && jobs_.at(*it)->done()) {
      jobs_.erase(*it);
      it = job_order_.erase(it);
    } else {
      ++it;
    }
  }
  return job->read(0);
}

std::shared_ptr<CommandJob> TerminalManager::get(const std::string& owner, const std::string& chat, const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(key_of(owner, chat, id));
  if (it == jobs_.end()) throw NotFound(kJobMissing);
  return it->second;
}

Json TerminalManager::open_session(const std::string& owner, const std::string& chat, const Json& id_json,
                                   const std::string& root, const Json& cols, const Json& rows) {
  const std::string id = id_text(id_json);
  std::optional<RemoteTransport> transport;
  if (!options_.factory && options_.ssh_alias) transport = ssh_transport(*options_.ssh_alias);
  check_dimensions(cols, rows);
  const Key key = key_of(owner, chat, id);
  {
    std::unique_lock lock(mutex_);
    // Another request is making this very terminal: wait for its outcome.
    opened_.wait(lock, [&] {
      // Only a null slot keeps the wait going. If the other request failed, the key is gone and
      // this request goes on to make the terminal itself.
      const auto it = sessions_.find(key);
      return it == sessions_.end() || it->second != nullptr;
    });
    if (closed_.count(key)) throw InvalidInput("此终端已关闭，请打开新终端");
    if (const auto it = sessions_.find(key); it != sessions_.end()) {
      auto terminal = it->second;
      // The copied pointer keeps the terminal alive, and the read does not hold up other requests.
      lock.unlock();
      return terminal->read(0);
    }
    if (!options_.factory && !transport && !is_directory(root)) throw InvalidInput(kRootUnavailable);
    if (transport && root.empty()) throw InvalidInput(kRootUnavailable);
    // Finished terminals give up their slots and their keys are retired.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // A null slot belongs to a request still making its terminal and must stay.
      if (it->second && it->second->done()) {
        closed_.insert(it->first);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    std::size_t mine = 0;
    // Slots still being made count too, so simultaneous opens cannot pass the limits together.
    for (const auto& [k, t] : sessions_) {
      if (owner_of(k) == owner) ++mine;
    }
    if (sessions_.size() >= options_.limits.live_terminals || mine >= options_.limits.live_terminals_per_owner)
      throw InvalidInput("请先关闭其他终端");
    if (closed_.size() >= options_.limits.remembered) throw InvalidInput("终端记录已满，请重启网关");
    sessions_[key] = nullptr;  // the reserved slot
  }
  std::shared_ptr<Terminal> terminal;
  // From here each way out must fill or erase the slot and notify, or later requests for this key
  // would wait forever. The size conversions are inside the try for that reason.
  try {
    if (options_.factory) {
      terminal = options_.factory(root, cols.get<int>(), rows.get<int>());
    } else if (transport) {
      RemoteTerminalOptions remote = options_.remote;
      remote.root = root;
      remote.cols = cols.get<int>();
      remote.rows = rows.get<int>();
      terminal = RemoteTerminal::start(*transport, std::move(remote));
    } else {
      PtyOptions pty = options_.pty;
      pty.root = root;
      pty.cols = cols.get<int>();
      pty.rows = rows.get<int>();
      terminal = PtyTerminal::start(std::move(pty));
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    // The key is not retired, so the same id can be opened again after a failure.
    sessions_.erase(key);
    opened_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    sessions_[key] = terminal;
    opened_.notify_all();
  }
  return terminal->read(0);
}

std::shared_ptr<Terminal> TerminalManager::session(const std::string& owner, const std::string& chat, const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(key_of(owner, chat, id));
  // A terminal still being made is reported as missing; callers do not wait for it here.
  if (it == sessions_.end() || !it->second) throw TerminalMissing(kTerminalMissing);
  return it->second;
}

Json TerminalManager::action(const std::string& owner, const std::string& chat, const std::string& root,
                             const std::string& name, const Json& params) {
  const Json& id = param(params, "id");
  if (name == "info") {
    // Stays null for a factory or an SSH host, where this computer's shell settings do not apply.
    Json shell = nullptr;
    if (!options_.factory && !options_.ssh_alias)
      shell = options_.pty.shell.empty() ? default_shell() : options_.pty.shell;
    return Json{{"cwd", root}, {"host", options_.host}, {"mode", "pty"}, {"shell", shell}};
  }
  if (name == "open") return open_session(owner, chat, id, root, param(params, "cols"), param(params, "rows"));
  if (name == "start") return start(owner, chat, id, root, param(params, "command"));
  if (name == "input" || name == "resize" || name == "complete" || name == "close" || name == "poll") {
    auto terminal = session(owner, chat, id_text(id));
    if (name == "input") return terminal->write(param(params, "inputId"), param(params, "data"));
    if (name == "resize") return terminal->resize(param(params, "cols"), param(params, "rows"));
    if (name == "close") {
      // Only stops the terminal. Its entry stays until a later open_session() sweeps it and
      // retires the key, so it can still be polled until then.
      terminal->stop();
      return Json{{"closed", true}};
    }
    if (name == "complete") {
      if (terminal->done()) throw InvalidInput("终端已关闭，请重新打开");
      return terminal->complete(param(params, "text"), param(params, "selectionStart"));
    }
    const std::int64_t after = cursor_of(param(params, "after"));
    const Json& wait = param(params, "waitMs");
    // The wait is capped at 1000 ms, which bounds how long one poll asks the terminal to wait.
    if (!wait.is_null() && (!wait.is_number_integer() || wait.get<long long>() < 0 || wait.get<long long>() > 1000))
      throw InvalidInput("无效等待时间");
    return terminal->read(after, std::chrono::milliseconds(wait.is_null() ? 0 : wait.get<long long>()));
  }
  if (name == "stop" || name == "read") {
    auto job = get(owner, chat, id_text(id));
    if (name == "stop") {
      job->stop();
      return job->read(0);
    }
    return job->read(cursor_of(param(params, "after")));
  }
  throw InvalidInput("未知终端操作");
}

void TerminalManager::close() {
  std::vector<std::shared_ptr<CommandJob>> jobs;
  std::vector<std::shared_ptr<Terminal>> terminals;
  {
    std::lock_guard lock(mutex_);
    // Pointers are copied out so that stopping and waiting happen without the lock.
    for (const auto& [k, j] : jobs_) jobs.push_back(j);
    for (const auto& [k, t] : sessions_) {
      if (t) terminals.push_back(t);
    }
  }
  // Everything is told to stop before anything is waited for, so the shutdowns overlap.
  for (auto& j : jobs) j->stop("网关已停止");
  for (auto& t : terminals) t->stop("网关已停止");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The time left until one shared deadline: if the first wait takes 3 s, the others have 2 s
  // between them. It is clamped at 0 once the deadline has passed.
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now()));
  };
  for (auto& j : jobs) j->wait(left());
  for (auto& t : terminals) t->wait_done(left());
}

}  // namespace pelorin::terminals
