/*
 * Mirrors a remote terminal from the runner's JSON lines and turns calls into requests matched to
 * their answers by id. The reader thread takes every line: an acknowledgement wakes the request
 * waiting for it, and a read result updates the buffer that read() serves. When the lines end, the
 * reader kills the link, marks the terminal done and then fails the requests still waiting.
 * start() returns only after a first read result has arrived.
 */
#include "features/terminals/remote_terminal.hpp"

#include "core/failure.hpp"
#include "core/uuid.hpp"

namespace pelorin::terminals {
namespace {

// Compared with the error text of an acknowledgement in request(), so it must match the runner's
// wording exactly.
constexpr const char* kInputCongested = "终端输入拥堵，请重试";

const Json* field(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::shared_ptr<RemoteTerminal> RemoteTerminal::start(RemoteTransport transport, RemoteTerminalOptions options) {
  check_dimensions(options.cols, options.rows);
  std::shared_ptr<RemoteTerminal> t(new RemoteTerminal(std::move(transport), std::move(options)));
  const RemoteTerminalOptions& o = t->options_;
  t->link_ = RunnerLink::start(
      t->transport_.argv(runner_command("terminal", Json{{"root", o.root}, {"cols", o.cols}, {"rows", o.rows}})));
  // The thread gets a raw pointer because a shared one would keep the terminal alive for as long
  // as it reads; the destructor joins the thread instead.
  t->reader_ = std::thread([raw = t.get()] { raw->read_loop(); });
  std::unique_lock lock(t->buffer_mutex_);
  // A first result that already says the shell has ended still counts as started, so start() can
  // return a terminal that is done or about to be.
  if (!t->changed_.wait_for(lock, o.start_limit, [&] { return t->started_ || t->done_; }) || !t->started_) {
    lock.unlock();
    t->link_->kill();
    throw InvalidInput(t->transport_.name + " 终端未能启动，请检查连接和远程 Python");
  }
  return t;
}

RemoteTerminal::~RemoteTerminal() {
  link_->close_input();
  // A zero limit only looks at the state. If the reader is still running, the kill ends the output
  // it is blocked on, so that the join can return.
  if (!wait_done(std::chrono::milliseconds(0))) {
    link_->kill();
  }
  if (reader_.joinable()) reader_.join();
}

void RemoteTerminal::read_loop() {
  while (auto line = link_->read_line()) {
    Json event;
    try {
      event = Json::parse(*line);
    } catch (const Json::exception&) {
      continue;
    }
    if (const Json* ack = field(event, "ack")) {
      if (!ack->is_string()) continue;
      std::lock_guard lock(pending_mutex_);
      const auto it = pending_.find(ack->get<std::string>());
      // The request has already given up and removed its entry; a late answer is dropped.
      if (it == pending_.end()) continue;
      if (const Json* error = field(event, "error"); error && error->is_string()) {
        it->second->error = error->get<std::string>();
      } else if (const Json* result = field(event, "result")) {
        it->second->result = *result;
      }
      it->second->ready = true;
      // Requests share one condition, so all are woken and each checks its own answer.
      answered_.notify_all();
      continue;
    }
    const Json* output = field(event, "output");
    const Json* cursor = field(event, "cursor");
    const Json* running = field(event, "running");
    if (!output || !output->is_string() || !cursor || !cursor->is_number_integer() || !running ||
        !running->is_boolean())
      continue;
    const std::u32string text = from_utf8(output->get<std::string>());
    std::lock_guard lock(buffer_mutex_);
    const Json* reset = field(event, "reset");
    if (reset && reset->is_boolean() && reset->get<bool>()) {
      text_.replace(text, cursor->get<std::int64_t>());
    } else if (!text.empty()) {
      text_.append(text);
    }
    if (const Json* shell = field(event, "shell"); shell && shell->is_string()) shell_ = shell->get<std::string>();
    started_ = true;
    if (!running->get<bool>()) {
      if (const Json* code = field(event, "exitCode"); code && code->is_number_integer()) exit_code_ = code->get<int>();
      // A reason already set by stop() is kept over the runner's message.
      if (const Json* message = field(event, "message"); message && message->is_string() && message_.empty())
        message_ = message->get<std::string>();
      // This skips the notify below; waiters are woken once done_ is set after the loop.
      break;
    }
    changed_.notify_all();
  }
  const std::string lost = transport_.name + " 终端已断开";
  // Killed before close_input(), which needs the write lock: a send() stuck on a full pipe holds
  // that lock until the runner's end is gone.
  link_->kill();
  link_->wait_exit(std::chrono::seconds(2));
  link_->close_input();
  {
    std::lock_guard lock(buffer_mutex_);
    if (message_.empty()) message_ = lost;
    done_ = true;
    changed_.notify_all();
  }
  std::lock_guard lock(pending_mutex_);
  closed_ = true;
  // message_ is read without the buffer lock here: stop() leaves it alone once done_ is set, and
  // this thread is its only other writer.
  closed_message_ = message_;
  for (auto& [id, answer] : pending_) {
    if (!answer->ready) {
      answer->error = closed_message_;
      answer->ready = true;
    }
  }
  answered_.notify_all();
}

Json RemoteTerminal::request(const std::string& action, Json params) {
  const std::string id = uuid4();
  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard lock(pending_mutex_);
    if (closed_) throw InvalidInput(transport_.name + " 终端已关闭");
    // Registered before sending, or a quick acknowledgement would find no entry and be dropped.
    pending_[id] = answer;
  }
  params["request"] = id;
  params["action"] = action;
  const bool sent = link_->send(params);
  std::unique_lock lock(pending_mutex_);
  const bool ready = sent && answered_.wait_for(lock, options_.answer_limit, [&] { return answer->ready; });
  pending_.erase(id);
  if (!sent) throw InvalidInput(transport_.name + " 终端已关闭");
  // A timeout does not tell whether the remote side carried the request out.
  if (!ready) throw InvalidInput(transport_.name + " 终端响应超时");
  if (answer->error) {
    if (*answer->error == kInputCongested) throw InputTimeout();
    throw InvalidInput(*answer->error);
  }
  return answer->result;
}

Json RemoteTerminal::read(std::int64_t after, std::chrono::milliseconds wait) {
  std::unique_lock lock(buffer_mutex_);
  // Waits only when the caller has everything: with the end at 100, after = 100 waits, while after
  // = 90 is answered at once.
  if (wait.count() > 0 && after == text_.end() && !done_) {
    changed_.wait_for(lock, wait, [&] { return done_ || text_.end() != after; });
  }
  Json out = read_answer(text_.read(after), !done_, exit_code_, message_);
  out["shell"] = shell_;
  // The starting directory; it does not follow a cd in the shell.
  out["cwd"] = options_.root;
  return out;
}

Json RemoteTerminal::write(const Json& input_id, const Json& data) {
  check_input(input_id, data);
  // Only an early exit: if the terminal ends after this check, request() throws instead.
  if (done()) throw InvalidInput(kTerminalEnded);
  return request("input", Json{{"inputId", input_id}, {"data", data}});
}

Json RemoteTerminal::resize(const Json& cols, const Json& rows) {
  check_dimensions(cols, rows);
  if (done()) return Json{{"resized", false}};
  return request("resize", Json{{"cols", cols}, {"rows", rows}});
}

Json RemoteTerminal::complete(const Json& text, const Json& selection_start) {
  return request("complete", Json{{"text", text}, {"selectionStart", selection_start}});
}

void RemoteTerminal::stop(const std::string& reason) {
  {
    std::lock_guard lock(buffer_mutex_);
    if (done_) return;
    // The first reason stays when stop() is called again before the end.
    if (message_.empty()) message_ = reason;
  }
  // The answer is not awaited: the runner may be gone already, and the kill below follows anyway.
  link_->send(Json{{"request", uuid4()}, {"action", "stop"}});
  std::weak_ptr<RemoteTerminal> weak = weak_from_this();
  const auto grace = options_.stop_grace;
  std::thread([weak, grace] {
    // If the terminal is already gone, its destructor has dealt with the link. Otherwise this
    // reference keeps it alive until it is done or the grace runs out.
    auto self = weak.lock();
    if (!self || self->wait_done(grace)) return;
    self->link_->kill();
  }).detach();
}

std::string RemoteTerminal::current_cwd() { throw InvalidInput("无法只读确认终端当前目录"); }

bool RemoteTerminal::done() const {
  std::lock_guard lock(buffer_mutex_);
  return done_;
}

bool RemoteTerminal::wait_done(std::chrono::milliseconds limit) {
  std::unique_lock lock(buffer_mutex_);
  // New output signals the same condition, so the predicate sends the caller back to waiting until
  // done_ is set or the limit passes.
  return changed_.wait_for(lock, limit, [&] { return done_; });
}

std::string RemoteTerminal::shell() const {
  // Copied under the lock because the reader may replace shell_ with any later result.
  std::lock_guard lock(buffer_mutex_);
  return shell_;
}

}  // namespace pelorin::terminals
