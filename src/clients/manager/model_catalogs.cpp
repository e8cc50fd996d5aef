/*
 * Answers a chat's model list from a stored catalog when one exists, and otherwise from the
 * adapter, saving what it reads. Both paths run through chat(), which checks the chat's identity
 * again before it hands anything back. Saved catalogs are renewed in a loop: schedule() sets a
 * timer, timers_loop() waits for it, start_refresh() runs a worker, and the worker calls chat()
 * with a refresh and sets the next timer. Timers, workers and retry times share lock_, which is
 * released before the adapter is asked; close() stops the loop and joins its threads.
 */
#include "clients/manager/model_catalogs.hpp"

#include <pthread.h>

#include <system_error>

#include "clients/codex/catalog_store.hpp"
#include "clients/manager/integration_adapter.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"

namespace pelorin::clients {

namespace {

constexpr const char* kNoModels = "此应用的模型目录暂不可用";
constexpr const char* kIdentityMoved = "客户端账号或配置已变化，请重试";
// chat() compares a refusal's message with this exact text, and stored_answer() relies on the next
// constant starting with it. Rewording one of them alone breaks that recognition.
constexpr const char* kNoRefresh = "当前 Claude Code 版本不支持刷新模型目录";
constexpr const char* kNoRefreshKept = "当前 Claude Code 版本不支持刷新模型目录，已保留上次结果";
constexpr const char* kRefreshFailed = "模型目录刷新失败，已保留上次结果";
constexpr const char* kClaudeNotLive = "请先继续这条会话";
constexpr const char* kDesktopNotLive = "桌面客户端未连接";

// Epoch seconds, because the value is stored with the catalog and compared again in later runs.
// Timer deadlines use the steady clock instead.
double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only an explicit `models: false` counts as off; a missing flag or missing capabilities reads as
// on.
bool models_off(const Json& answer) {
  return answer.is_object() && answer.contains("capabilities") && answer["capabilities"].is_object() &&
         answer["capabilities"].value("models", Json(true)) == false;
}

// The part of an answer that stays true between reads; the current model and effort do not.
Json stable_part(const Json& answer) {
  Json stable = Json::object();
  for (const char* key : {"models", "capabilities", "notice", "source", "modelSourcesVersion"}) {
    if (answer.contains(key)) stable[key] = answer[key];
  }
  return stable;
}

}  // namespace

ModelCatalogs::ModelCatalogs(const std::filesystem::path& directory, Read read, Identify identify,
                             std::function<double()> now)
    : read_(std::move(read)), identify_(std::move(identify)), now_(now ? std::move(now) : wall_clock) {
  try {
    store_ = std::make_unique<codex::ModelStore>(directory);
  } catch (const std::exception& e) {
    // Without a store every catalog is read from the adapter and answered "unavailable".
    log_warning(std::string("model catalogs: store unavailable: ") + e.what());
  }
}

ModelCatalogs::~ModelCatalogs() { close(); }

std::string ModelCatalogs::digest(const Json& parts) { return codex::catalog_identity(parts); }

// A missing store, an unreadable row and a value that is not an object all look like "nothing
// stored", so chat() falls through to the adapter instead of failing.
std::optional<ModelCatalogs::Stored> ModelCatalogs::load(const std::string& identity) {
  if (!store_) return std::nullopt;
  try {
    auto row = store_->get(identity);
    if (!row || !row->value.is_object()) return std::nullopt;
    return Stored{row->updated_at, std::move(row->value)};
  } catch (const std::exception& e) {
    log_warning(std::string("model catalogs: stored catalog unreadable: ") + e.what());
    return std::nullopt;
  }
}

ChatModelIdentity ModelCatalogs::identify(const std::string& provider, const std::string& sid) {
  auto id = identify_(provider, sid);
  if (!id) throw VantryUnavailable(kNoModels);
  return *id;
}

// Reads take time, and the account or configuration may change meanwhile. Throwing here keeps a
// catalog read for the old identity from being stored or shown under the new one.
void ModelCatalogs::same_identity(const std::string& provider, const std::string& sid, const std::string& identity) {
  if (identify(provider, sid).identity != identity) throw VantryUnavailable(kIdentityMoved);
}

// lock_ is held only for the lookup, so a slow read of one identity does not hold up the others.
std::shared_ptr<std::mutex> ModelCatalogs::identity_lock(const std::string& identity) {
  std::lock_guard lock(lock_);
  auto& slot = identity_locks_[identity];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Json ModelCatalogs::chat(const std::string& provider, const std::string& sid, const Json& body) {
  const ChatModelIdentity id = identify(provider, sid);
  const bool refresh = body.is_object() && body.value("refresh", Json(false)) == true;
  auto record = load(id.identity);
  if (record && !refresh) {
    // Even an expired record is answered at once; only its renewal differs. At 50000 s old it
    // starts a refresh now, while at 40000 s a timer is set for the remaining 3200 s.
    if (id.live && id.refreshable) {
      if (now_() - record->updated_at >= kModelRefreshSeconds) {
        start_refresh(provider, sid, id.identity);
      } else {
        schedule(provider, sid, id.identity, record->updated_at, false);
      }
    }
    return stored_answer(provider, sid, id, *record, std::nullopt, false);
  }

  const auto serial = identity_lock(id.identity);
  std::lock_guard held(*serial);
  // Another caller may have stored the catalog while this one waited for the lock. An explicit
  // refresh skips this second look and reads anyway.
  if (!refresh) {
    record = load(id.identity);
    if (record) return stored_answer(provider, sid, id, *record, std::nullopt, false);
  }
  Json ask = {{"section", "models"}};
  if (refresh) ask["refresh"] = true;
  Json answer;
  try {
    answer = read_(provider, sid, ask);
  } catch (const Refusal& e) {
    // With nothing stored there is no fallback, so the caller gets the refusal itself.
    if (!record) throw;
    const bool unsupported = e.message() == kNoRefresh;
    return stored_answer(provider, sid, id, *record, unsupported ? kNoRefreshKept : kRefreshFailed, false);
  } catch (const std::system_error&) {
    if (!record) throw;
    return stored_answer(provider, sid, id, *record, std::string(kRefreshFailed), false);
  }
  if (!answer.is_object()) answer = Json::object();
  // Must come before the put below, which files the answer under the identity taken at the start.
  same_identity(provider, sid, id.identity);
  // Starts as "unavailable" and turns "fresh" only once the put has succeeded, so an answer that
  // could not be stored is still returned, but marked as such.
  answer["cache"] = {{"state", "unavailable"}, {"updatedAt", nullptr}, {"identity", id.identity}};
  const bool off = models_off(answer);
  const bool failed = answer.contains("modelError") && answer["modelError"].is_string();
  // A failed read never replaces a good record: the stored one is returned with the error, and its
  // old time stays.
  if ((failed || off) && record) {
    const std::string error = failed ? answer["modelError"].get<std::string>() : std::string(kRefreshFailed);
    return stored_answer(provider, sid, id, *record, error, off);
  }
  if (answer.contains("models") && answer["models"].is_array() && !off && store_) {
    const double now = now_();
    try {
      store_->put(id.identity, now, stable_part(answer));
      answer["cache"]["state"] = "fresh";
      answer["cache"]["updatedAt"] = now;
      if (id.live && id.refreshable) schedule(provider, sid, id.identity, now, false);
    } catch (const std::exception& e) {
      log_warning(std::string("model catalogs: catalog not stored: ") + e.what());
    }
  }
  same_identity(provider, sid, id.identity);
  return answer;
}

Json ModelCatalogs::stored_answer(const std::string& provider, const std::string& sid, const ChatModelIdentity& id,
                                  const Stored& record, const std::optional<std::string>& error, bool unavailable) {
  same_identity(provider, sid, id.identity);
  Json answer = record.value;
  // The stored list is still shown for a chat that is not live, but with choosing a model or
  // effort switched off and a notice saying why.
  if (!id.live || unavailable) {
    Json& capabilities = answer["capabilities"];
    if (!capabilities.is_object()) capabilities = Json::object();
    capabilities["models"] = false;
    capabilities["effort"] = false;
    answer["notice"] = provider == "claude" ? kClaudeNotLive : kDesktopNotLive;
  }
  // An error marks even a young record as stale, since the latest attempt did not confirm it.
  const bool old = now_() - record.updated_at >= kModelRefreshSeconds;
  answer["cache"] = {{"state", error || old ? "stale" : "fresh"},
                     {"updatedAt", record.updated_at},
                     {"identity", id.identity}};
  if (error) {
    answer["modelError"] = *error;
    // Replaces the notice set above for a chat that is not live.
    if (error->starts_with(kNoRefresh)) answer["notice"] = *error;
  }
  same_identity(provider, sid, id.identity);
  return answer;
}

// ---- background refresh -------------------------------------------------------------------------

void ModelCatalogs::start_refresh(const std::string& provider, const std::string& sid, const std::string& identity) {
  std::lock_guard lock(lock_);
  // One refresh per identity at a time, and none within 60 s of the end of the last one.
  if (closed_ || refreshing_.count(identity)) return;
  const auto retry = retry_at_.find(identity);
  if (retry != retry_at_.end() && now_() < retry->second) return;
  refreshing_.insert(identity);
  // Finished workers are collected here. A worker sets its flag under lock_ as its last step, so
  // joining it while holding lock_ cannot deadlock.
  for (auto it = refresh_threads_.begin(); it != refresh_threads_.end();) {
    if (*it->done) {
      it->thread.join();
      it = refresh_threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<bool>(false);
  refresh_threads_.push_back({std::thread([this, provider, sid, identity, done] {
                                // Linux limits thread names to 15 characters plus the terminator,
                                // and a longer name is rejected. The cut leaves "desktop-model-r"
                                // whatever the provider.
                                const std::string name = ("desktop-model-refresh-" + provider).substr(0, 15);
                                pthread_setname_np(pthread_self(), name.c_str());
                                refresh(provider, sid, identity);
                                std::lock_guard finished(lock_);
                                *done = true;
                              }),
                              done});
}

void ModelCatalogs::refresh(const std::string& provider, const std::string& sid, const std::string& identity) {
  try {
    const auto id = identify_(provider, sid);
    // The chat may have stopped or changed identity since the timer was set, so it is looked up
    // again. With a stored catalog, a failed read comes back as an ordinary answer, not an
    // exception.
    if (id && id->live && id->identity == identity) chat(provider, sid, {{"section", "models"}, {"refresh", true}});
  } catch (const std::exception& e) {
    log_info(std::string("model catalogs: background refresh of ") + provider + " failed: " + e.what());
  }
  {
    std::lock_guard lock(lock_);
    // Set after success as well as failure.
    retry_at_[identity] = now_() + kModelRetrySeconds;
    refreshing_.erase(identity);
    if (closed_) return;
  }
  try {
    const auto id = identify_(provider, sid);
    if (!id || !id->live || !id->refreshable || id->identity != identity) return;
    const auto record = load(identity);
    // The stored time tells how the refresh went. After a success it is new and the next run is
    // about 12 hours away; after a failure on an expired record the sum is negative and the 60 s
    // minimum applies.
    schedule(provider, sid, identity, record ? record->updated_at : now_(), true);
  } catch (const std::exception&) {
    // The chat moved or went away: nothing to schedule.
  }
}

void ModelCatalogs::schedule(const std::string& provider, const std::string& sid, const std::string& identity,
                             double stored_at, bool retry) {
  // The minimum keeps an overdue record from firing in a tight loop: stored 43300 s ago gives
  // -100, raised to 1 s, or to 60 s for a retry.
  const double delay = std::max(retry ? kModelRetrySeconds : 1.0, stored_at + kModelRefreshSeconds - now_());
  std::lock_guard lock(lock_);
  if (closed_) return;
  const auto at = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
  timers_[identity] = {at, provider, sid};  // replaces a pending timer of this identity
  // The timer thread starts with the first timer; the wake-up makes it look for the earliest
  // deadline again.
  if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { timers_loop(); });
  wake_.notify_all();
}

void ModelCatalogs::timers_loop() {
  pthread_setname_np(pthread_self(), "desktop-model-t");
  std::unique_lock lock(lock_);
  while (!closed_) {
    if (timers_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.at < first->second.at) first = it;
    }
    // The wait keeps its own copy of the deadline: close() or a replacing schedule may drop the
    // timer (and the map node holding it) while this thread sleeps.
    const auto due = first->second.at;
    // After any wake-up the loop starts over, because the timer may have been replaced, an earlier
    // one added, or the object closed.
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    const std::string identity = first->first;
    const Timer timer = first->second;
    timers_.erase(first);
    // start_refresh() takes lock_ itself, and the mutex is not recursive, so holding it here would
    // deadlock.
    lock.unlock();
    try {
      const auto id = identify_(timer.provider, timer.sid);
      if (id && id->live && id->refreshable && id->identity == identity) {
        start_refresh(timer.provider, timer.sid, identity);
      }
    } catch (const std::exception&) {
      // The chat moved or went away: the timer is simply dropped.
    }
    lock.lock();
  }
}

void ModelCatalogs::close() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    timers_.clear();
    // Workers are moved out and joined without lock_, because they need it to finish. With closed_
    // already set, no new worker or timer can be added.
    workers.swap(refresh_threads_);
  }
  wake_.notify_all();
  if (timer_thread_.joinable() && timer_thread_.get_id() != std::this_thread::get_id()) timer_thread_.join();
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace pelorin::clients
