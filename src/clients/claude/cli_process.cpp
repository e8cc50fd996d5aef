/*
 * Runs one child process and exchanges newline-delimited JSON with it. start() launches the child,
 * then its reader thread, then completes the initialize exchange before handing the object out.
 * From then on the reader turns incoming lines into state guarded by mutex_ and signals changed_,
 * while callers write through write_line() and wait on changed_ or take copies of that state.
 * Three flags tell the endings apart: error_ holds the first failure the reader noted, finished_
 * means the output ended, and closed_ means close() was called.
 */
#include "clients/claude/cli_process.hpp"

#include <pthread.h>

#include <system_error>

#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/uuid.hpp"

namespace pelorin::claude {

namespace {
constexpr const char* kClosed = "Claude Code 会话已关闭，请重新继续";
constexpr const char* kUnconfirmed = "Claude Code 控制请求未确认，请检查原会话";
}  // namespace

CliProcess::CliProcess(CliLaunch launch, std::unique_ptr<PipedChild> child)
    : launch_(std::move(launch)), child_(std::move(child)) {}

std::shared_ptr<CliProcess> CliProcess::start(const CliLaunch& launch, std::chrono::milliseconds init_limit) {
  std::unique_ptr<PipedChild> child;
  try {
    child = PipedChild::start({.argv = launch.argv, .cwd = launch.cwd, .env = launch.env});
  } catch (const std::system_error& e) {
    log_warning(std::string("claude cli start failed: ") + e.what());
    throw clients::VantryUnavailable("Claude Code 启动失败，请在电脑端检查");
  }
  std::shared_ptr<CliProcess> process(new CliProcess(launch, std::move(child)));
  // The reader has to run before the initialize request, because only handle() can file its
  // answer. It holds a raw pointer, so it does not keep the object alive; close(), which the
  // destructor also runs, joins it.
  process->reader_ = std::thread([raw = process.get()] { raw->read_loop(); });
  try {
    const Json answer = process->control({{"subtype", "initialize"}, {"hooks", nullptr}}, init_limit);
    MutexLock lock(process->mutex_);
    // The init report may have failed its identity check while the initialize answer itself
    // succeeded, so error_ is tested as well.
    if (!process->error_.empty()) throw clients::VantryUnavailable(process->error_);
    process->catalog_ = answer.is_object() ? answer : Json::object();
    if (auto mode = text_field(process->catalog_, "current_permission_mode")) process->permission_mode_ = *mode;
  } catch (...) {
    process->close();
    throw;
  }
  return process;
}

CliProcess::~CliProcess() { close(); }

// Collects bytes until a newline completes a message, so a line split over two reads is parsed
// once, whole. After `{"a":1}`, a newline and `{"b"`, the first object is handled and four
// characters stay in the buffer. A receive error counts as the end of output, and a last line
// without a newline is dropped.
void CliProcess::read_loop() {
  pthread_setname_np(pthread_self(), "claude-cli-read");
  std::string buffer;
  char chunk[65536];
  while (true) {
    std::size_t n = 0;
    try {
      n = child_->recv(chunk, sizeof chunk);
    } catch (const std::exception&) {
      n = 0;
    }
    if (n == 0) break;
    buffer.append(chunk, n);
    std::size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      // Parsing without exceptions yields a discarded value for bad text, which is not an object,
      // so a stray output line is skipped instead of ending the thread.
      Json message = Json::parse(line, nullptr, false);
      if (message.is_object()) handle(message);
    }
  }
  MutexLock lock(mutex_);
  // control() and wait_idle() test this flag, so they wake as soon as the output ends rather than
  // sitting out their limits.
  finished_ = true;
  changed_.notify_all();
}

void CliProcess::fail(const std::string& message) {
  {
    MutexLock lock(mutex_);
    // The first error is kept, since later ones are often only its consequences.
    if (error_.empty()) error_ = message;
    changed_.notify_all();
  }
  child_->shutdown();
}

void CliProcess::handle(const Json& message) {
  const std::string type = text_of(message, "type");
  if (type == "system") {
    const std::string subtype = text_of(message, "subtype");
    if (subtype == "init") {
      // fail() takes mutex_ itself, so this check comes before the lock below.
      if (text_of(message, "session_id") != launch_.session || text_of(message, "cwd") != launch_.cwd.string()) {
        fail("Claude 会话身份或工作目录不一致");
        return;
      }
    }
    MutexLock lock(mutex_);
    if (subtype == "init") {
      if (auto model = text_field(message, "model")) model_ = *model;
    }
    if (subtype == "init" || subtype == "status") {
      if (auto mode = text_field(message, "permissionMode")) permission_mode_ = *mode;
    }
    if (subtype == "compact_boundary") live_events_.push_back(message);
    changed_.notify_all();
    return;
  }
  MutexLock lock(mutex_);
  if (type == "control_response") {
    const Json& response = object_field(message, "response");
    // Filed by request id, so several callers can wait at once and each takes its own answer.
    responses_[text_of(response, "request_id")] = response;
  } else if (type == "control_request") {
    const Json& request = object_field(message, "request");
    if (text_of(request, "subtype") == "can_use_tool") {
      std::string tool = text_of(request, "tool_name");
      approvals_.push_back({text_of(message, "request_id"), tool.empty() ? std::string("工具") : tool,
                            field(request, "input") ? request["input"] : Json::object()});
    }
  } else if (type == "control_cancel_request") {
    const std::string id = text_of(message, "request_id");
    // A withdrawn request has to leave the list, or wait_idle() would go on waiting for it.
    std::erase_if(approvals_, [&](const Approval& a) { return a.id == id; });
  } else if (type == "assistant") {
    live_events_.push_back(message);
    if (auto model = text_field(object_field(message, "message"), "model"); model && *model != "<synthetic>") {
      model_ = *model;
    }
  } else if (type == "result") {
    live_events_.push_back(message);
    // A result ends the turn. Clearing the leftover approvals makes a late answer_approval()
    // return false.
    active_ = false;
    approvals_.clear();
  }
  changed_.notify_all();
}

// The state is checked under mutex_ but the write happens under write_mutex_ alone, so a slow pipe
// does not stop the reader from filing answers, and lines from two callers cannot mix.
void CliProcess::write_line(const Json& message) {
  {
    MutexLock lock(mutex_);
    if (!error_.empty()) throw clients::VantryUnavailable(error_);
    if (finished_ || closed_) throw clients::VantryUnavailable(kClosed);
  }
  MutexLock lock(write_mutex_);
  try {
    // Invalid UTF-8 is replaced instead of throwing, and newlines inside strings are escaped, so
    // each message stays on one line.
    child_->sendall(message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  } catch (const std::exception&) {
    throw clients::VantryUnavailable("Claude Code 写入结果不明，请检查会话");
  }
}

Json CliProcess::control(const Json& request, std::chrono::milliseconds limit) {
  const std::string id = uuid4();
  write_line({{"type", "control_request"}, {"request_id", id}, {"request", request}});
  MutexLock lock(mutex_);
  lock.wait_for(changed_, limit, [&]() REQUIRES(mutex_) {
    return responses_.count(id) > 0 || finished_ || !error_.empty();
  });
  // The lookup, not the result of the wait, decides the outcome: an answer that arrived is used
  // even if the output ended or an error was set meanwhile.
  auto it = responses_.find(id);
  if (it == responses_.end()) {
    if (!error_.empty()) throw clients::VantryUnavailable(error_);
    throw clients::VantryUnavailable(kUnconfirmed);
  }
  const Json response = std::move(it->second);
  responses_.erase(it);
  if (text_of(response, "subtype") == "error") throw ControlRefused(text_of(response, "error"));
  if (text_of(response, "subtype") != "success") throw clients::VantryUnavailable(kUnconfirmed);
  return field(response, "response") ? response["response"] : Json::object();
}

void CliProcess::send_user(const Json& content, const std::string& uuid) {
  {
    MutexLock lock(mutex_);
    // Set before the write, because the reader could otherwise handle the result first and this
    // would then mark a finished turn as running.
    active_ = true;
  }
  try {
    write_line({{"type", "user"}, {"uuid", uuid}, {"message", {{"role", "user"}, {"content", content}}}});
  } catch (...) {
    MutexLock lock(mutex_);
    active_ = false;
    throw;
  }
}

bool CliProcess::answer_approval(const std::string& id, const Json& response) {
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(approvals_.begin(), approvals_.end(), [&](const Approval& a) { return a.id == id; });
    if (it == approvals_.end()) return false;
    // Removal under the lock means that of two callers answering the same request only one writes
    // a reply.
    approvals_.erase(it);
  }
  write_line({{"type", "control_response"},
              {"response", {{"subtype", "success"}, {"request_id", id}, {"response", response}}}});
  return true;
}

std::optional<int> CliProcess::finish(std::chrono::milliseconds limit) {
  child_->close_input();
  if (!child_->wait_exit(limit)) return std::nullopt;
  return 0;
}

// Closing the input lets the child leave by itself for three seconds before stop() is used. The
// child is ended before the join because the reader blocks in recv() until output stops.
void CliProcess::close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
  }
  child_->close_input();
  if (!child_->wait_exit(std::chrono::seconds(3))) child_->stop(std::chrono::seconds(3));
  child_->stop(std::chrono::milliseconds(100));
  // A thread cannot join itself, and joinable() makes a repeated close(), such as the
  // destructor's, skip the join.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

// error_ is not considered here, so callers that need a usable process test error() too.
bool CliProcess::alive() const {
  MutexLock lock(mutex_);
  return !finished_ && !closed_;
}
bool CliProcess::active() const {
  MutexLock lock(mutex_);
  return active_;
}
std::string CliProcess::error() const {
  MutexLock lock(mutex_);
  return error_;
}
std::optional<CliProcess::Approval> CliProcess::approval(const std::string& id) const {
  MutexLock lock(mutex_);
  for (const auto& a : approvals_) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}
std::vector<CliProcess::Approval> CliProcess::approvals() const {
  MutexLock lock(mutex_);
  return approvals_;
}
Json CliProcess::live_events() const {
  MutexLock lock(mutex_);
  return live_events_;
}
std::string CliProcess::model() const {
  MutexLock lock(mutex_);
  return model_;
}
std::string CliProcess::permission_mode() const {
  MutexLock lock(mutex_);
  return permission_mode_;
}
void CliProcess::confirmed_permission_mode(const std::string& mode) {
  MutexLock lock(mutex_);
  permission_mode_ = mode;
}
void CliProcess::confirmed_model(const std::string& model) {
  MutexLock lock(mutex_);
  model_ = model;
}

Json CliProcess::catalog() const {
  MutexLock lock(mutex_);
  return catalog_;
}
void CliProcess::set_catalog_models(const Json& models) {
  MutexLock lock(mutex_);
  catalog_["models"] = models;
}
bool CliProcess::models_unlisted() const {
  MutexLock lock(mutex_);
  return models_unlisted_;
}
void CliProcess::mark_models_unlisted() {
  MutexLock lock(mutex_);
  models_unlisted_ = true;
}
bool CliProcess::wait_idle(std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  return lock.wait_for(changed_, limit, [&]() REQUIRES(mutex_) {
    // An ended output also counts, since no further result could arrive to clear active_.
    return (!active_ && approvals_.empty()) || finished_;
  });
}

}  // namespace pelorin::claude
