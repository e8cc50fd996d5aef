// Live-update holds on chats (LiveWatch): viewer counting and the waits of the live-update
// requests, so that nothing outside the service takes a chat's condition lock.
#include "app/service/live_session.hpp"
#include "app/service/service.hpp"

namespace pelorin::app {

LiveWatch Vantry::watch(const std::string& thread_id) {
  return LiveWatch(shared_from_this(), session(thread_id, true, true));
}

LiveWatch::LiveWatch(std::shared_ptr<Vantry> service, std::shared_ptr<LiveSession> session)
    : service_(std::move(service)), session_(std::move(session)) {
  MutexLock lock(session_->mutex);
  ++session_->viewers;
}

// Leaving touches the chat, so it is kept for a while after its last viewer.
LiveWatch::~LiveWatch() {
  MutexLock lock(session_->mutex);
  --session_->viewers;
  session_->touched = service_->clock().steady();
}

LiveWatch::Change LiveWatch::wait(std::int64_t after, std::chrono::milliseconds timeout,
                                  const std::optional<std::string>& epoch, const std::atomic<bool>* stop) {
  // While a phone looks, a goal changed outside the gateway is re-read now and then.
  service_->reread_cli_goal(session_);
  LiveSession& session = *session_;
  const auto differs = [&]() REQUIRES(session.mutex) {
    return session.sequence != after || (epoch && session.timeline.epoch() != *epoch);
  };
  MutexLock lock(session.mutex);
  lock.wait_for(session.condition, timeout, [&]() REQUIRES(session.mutex) {
    return differs() || service_->closed() || (stop != nullptr && stop->load());
  });
  return {differs(), service_->closed(), session.sequence};
}

std::function<void()> LiveWatch::waker() const {
  return [session = session_] { session->wake(); };
}

void LiveWatch::pause(std::chrono::milliseconds duration, const std::atomic<bool>* stop) {
  MutexLock lock(session_->mutex);
  lock.wait_for(session_->condition, duration, [&] { return service_->closed() || (stop != nullptr && stop->load()); });
}

}  // namespace pelorin::app
