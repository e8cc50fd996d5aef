#include "api/live_updates.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "app/service.hpp"
#include "core/json.hpp"

namespace pelorin::api {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One viewer of the chat for the lifetime of a live request; leaving touches the chat.
class Viewer {
 public:
  Viewer(app::Vantry& service, std::shared_ptr<app::LiveSession> session)
      : service_(service), session_(std::move(session)) {
    std::lock_guard lock(session_->mutex);
    ++session_->viewers;
  }
  ~Viewer() {
    std::lock_guard lock(session_->mutex);
    --session_->viewers;
    session_->touched = service_.clock().steady();
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

 private:
  app::Vantry& service_;
  std::shared_ptr<app::LiveSession> session_;
};

struct WaitEnd {
  bool differs = false;  // the awaited difference holds
  bool gone = false;     // the client went away while waiting
  std::int64_t sequence = 0;
};

// Waits under the chat's condition until `differs()` (called with the lock held) or the service
// closes, at most `bound`; between slices it looks whether the client is still there.
template <class Differs>
WaitEnd wait_for_difference(Handler& h, app::Vantry& service, app::LiveSession& session, const LiveTiming& timing,
                            Differs differs) {
  const auto deadline = SteadyClock::now() + timing.wait;
  for (;;) {
    {
      std::unique_lock lock(session.mutex);
      const auto until = std::min(deadline, SteadyClock::now() + timing.slice);
      const bool woke = session.condition.wait_until(lock, until, [&] { return differs() || service.closed(); });
      if (woke || SteadyClock::now() >= deadline) return {differs(), false, session.sequence};
    }
    if (h.client_gone()) return {false, true, 0};
  }
}

// The login of the request is still good: its session is live and its IP still permitted.
bool login_live(const Handler& h, const std::string& token, const std::string& ip) {
  auto auth = h.authenticator();
  return auth && auth->ip_permitted(ip) && auth->is_live(token);
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

app::ViewRequest background_view() {
  app::ViewRequest request;
  request.attach = false;
  request.background = true;
  return request;
}

// The chat's view at one change, as the text of an event's data line.
struct StateEvent {
  std::int64_t sequence = 0;
  std::string data;
};

std::shared_ptr<const StateEvent> state_event(app::Vantry& service, const std::string& thread_id,
                                              std::int64_t sequence) {
  auto event = std::make_shared<StateEvent>();
  event->sequence = sequence;
  event->data = compact(*service.shared_view(thread_id, background_view()));
  return event;
}

// What one stream receives from the chat's watcher: the newest event not yet taken, and a poke
// when the watcher left. Only the stream and the watcher touch it.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable condition;
  std::shared_ptr<const StateEvent> event;
  bool poked = false;
};

// The event streams of one chat share one watcher: the stream that takes the watch waits on the
// chat's condition, builds the change's event once, hands it to the others' mailboxes and gives
// the watch up before writing, so that a slow client never holds back the others; the next
// stream to finish its pause takes the watch. A change thus wakes every stream on its own
// condition; were all of them waiting on the chat's condition, each would in turn have to wake,
// take the chat's lock and pass it to the next.
// Locks: `mutex_` → a mailbox's mutex; a stream holds its mailbox's mutex alone.
class ChatFeed {
 public:
  explicit ChatFeed(std::shared_ptr<app::LiveSession> session) : session_(std::move(session)) {}

  // The feed of the session's streams (one per chat record, kept while a stream uses it).
  static std::shared_ptr<ChatFeed> of(const std::shared_ptr<app::LiveSession>& session) {
    struct Registry {
      std::mutex mutex;
      std::map<const app::LiveSession*, std::weak_ptr<ChatFeed>> feeds;
    };
    static auto* registry = new Registry;  // never destroyed: streams may outlive static destruction
    std::lock_guard lock(registry->mutex);
    for (auto it = registry->feeds.begin(); it != registry->feeds.end();) {
      it = it->second.expired() ? registry->feeds.erase(it) : std::next(it);
    }
    std::weak_ptr<ChatFeed>& slot = registry->feeds[session.get()];
    auto feed = slot.lock();
    if (!feed) {
      feed = std::make_shared<ChatFeed>(session);
      slot = feed;
    }
    return feed;
  }

  void join(Mailbox& box) {
    std::lock_guard lock(mutex_);
    boxes_.push_back(&box);
  }

  // A watcher that leaves pokes every other stream, so that one of them takes over at once.
  void leave(Mailbox& box) {
    std::lock_guard lock(mutex_);
    boxes_.erase(std::remove(boxes_.begin(), boxes_.end(), &box), boxes_.end());
    if (leader_ != &box) return;
    leader_ = nullptr;
    for (Mailbox* other : boxes_) {
      std::lock_guard box_lock(other->mutex);
      other->poked = true;
      other->condition.notify_one();
    }
  }

  // Whether `box`'s stream watches the chat; it takes the watch when nobody has it.
  bool lead(Mailbox& box) {
    std::lock_guard lock(mutex_);
    if (leader_ == nullptr) leader_ = &box;
    return leader_ == &box;
  }

  bool vacant() {
    std::lock_guard lock(mutex_);
    return leader_ == nullptr;
  }

  // Hands `event` to every other stream and gives up the watch.
  void publish(const std::shared_ptr<const StateEvent>& event, const Mailbox& from) {
    std::lock_guard lock(mutex_);
    if (leader_ == &from) leader_ = nullptr;
    for (Mailbox* box : boxes_) {
      if (box == &from) continue;
      {
        std::lock_guard box_lock(box->mutex);
        box->event = event;
      }
      // Outside the mailbox's lock, so that the woken stream does not wait for it at once.
      box->condition.notify_one();
    }
  }

 private:
  std::shared_ptr<app::LiveSession> session_;  // keeps the registry's key unique while in use
  std::mutex mutex_;
  std::vector<Mailbox*> boxes_;
  Mailbox* leader_ = nullptr;
};

class FeedMembership {
 public:
  FeedMembership(std::shared_ptr<ChatFeed> feed, Mailbox& box) : feed_(std::move(feed)), box_(box) {
    feed_->join(box_);
  }
  ~FeedMembership() { feed_->leave(box_); }
  FeedMembership(const FeedMembership&) = delete;
  FeedMembership& operator=(const FeedMembership&) = delete;

 private:
  std::shared_ptr<ChatFeed> feed_;
  Mailbox& box_;
};

// The mailbox's event when it is newer than `last` (it arrived during the stream's pause).
std::shared_ptr<const StateEvent> take_mail(Mailbox& box, std::int64_t last) {
  std::lock_guard lock(box.mutex);
  if (!box.event || box.event->sequence == last) return nullptr;
  return std::move(box.event);
}

enum class MailboxWake { event, lead, timeout, gone };

// A stream that does not watch waits here for the watcher's next event newer than `last`, at
// most `timing.wait`; it returns early to take over a watch that fell vacant, and between
// slices it looks whether the client is still there.
MailboxWake wait_for_mail(Handler& h, app::Vantry& service, ChatFeed& feed, Mailbox& box, std::int64_t last,
                          const LiveTiming& timing, std::shared_ptr<const StateEvent>& out) {
  const auto deadline = SteadyClock::now() + timing.wait;
  for (;;) {
    {
      std::unique_lock lock(box.mutex);
      const auto until = std::min(deadline, SteadyClock::now() + timing.slice);
      box.condition.wait_until(lock, until, [&] { return (box.event && box.event->sequence != last) || box.poked; });
      if (box.event && box.event->sequence != last) {
        out = std::move(box.event);
        return MailboxWake::event;
      }
      if (box.poked) {
        box.poked = false;
        return MailboxWake::lead;
      }
    }
    if (service.closed() || feed.vacant()) return MailboxWake::lead;
    if (SteadyClock::now() >= deadline) return MailboxWake::timeout;
    if (h.client_gone()) return MailboxWake::gone;
  }
}

}  // namespace

LiveTiming live_timing_from_environment() {
  static const LiveTiming timing = [] {
    LiveTiming t;
    if (const char* text = std::getenv("PELORIN_LIVE_WAIT_MS")) {
      long long ms = 0;
      std::string_view s(text);
      auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), ms);
      if (error == std::errc() && end == s.data() + s.size() && ms > 0) t.wait = std::chrono::milliseconds(ms);
    }
    return t;
  }();
  return timing;
}

void serve_events(Handler& h, app::Vantry& service, const std::string& thread_id, const LiveTiming& timing) {
  auto session = service.session(thread_id, true, true);
  Viewer viewer(service, session);
  const std::string token = h.token();
  const std::string ip = h.client().ip;
  const auto feed = ChatFeed::of(session);
  Mailbox box;
  FeedMembership membership(feed, box);

  h.begin_stream(200, "text/event-stream; charset=utf-8", "X-Accel-Buffering: no\r\n");
  // -1 is never a sequence: the first round always sends the current view.
  std::int64_t last = -1;
  std::string text;
  while (!service.closed()) {
    if (!login_live(h, token, ip)) {
      h.write_stream("event: logout\ndata: {}\n\n");
      return;
    }
    std::shared_ptr<const StateEvent> event;
    if (last == -1) {
      std::int64_t sequence;
      {
        std::lock_guard lock(session->mutex);
        sequence = session->sequence;
      }
      event = state_event(service, thread_id, sequence);
    } else if ((event = take_mail(box, last))) {
      // Handed over while this stream paused: the watcher has moved on already.
    } else if (feed->lead(box)) {
      WaitEnd end = wait_for_difference(h, service, *session, timing, [&] { return session->sequence != last; });
      if (end.gone) return;
      if (end.differs) {
        event = state_event(service, thread_id, end.sequence);
        feed->publish(event, box);
      }
    } else {
      const MailboxWake wake = wait_for_mail(h, service, *feed, box, last, timing, event);
      if (wake == MailboxWake::gone) return;
      if (wake == MailboxWake::lead) continue;
    }
    if (!login_live(h, token, ip)) {
      h.write_stream("event: logout\ndata: {}\n\n");
      return;
    }
    if (event) {
      last = event->sequence;
      text.clear();
      text += "id: ";
      text += std::to_string(event->sequence);
      text += "\nevent: state\ndata: ";
      text += event->data;
      text += "\n\n";
      h.write_stream(text);
    } else {
      h.write_stream(": heartbeat\n\n");
    }
    // At most five writes a second however fast the chat changes: the next event carries the
    // whole view, so the changes in between are not lost (a mailbox keeps the newest event, and
    // the next watcher compares with the chat's counter). Shutdown wakes the watcher, whose
    // leaving pokes the rest.
    std::unique_lock lock(box.mutex);
    box.condition.wait_for(lock, timing.pace, [&] { return service.closed(); });
  }
}

void serve_poll(Handler& h, app::Vantry& service, const std::string& thread_id, const QueryParams& query,
                const LiveTiming& timing) {
  const std::int64_t after = query.integer("after", -1);
  auto session = service.session(thread_id, true, true);
  Viewer viewer(service, session);
  WaitEnd end = wait_for_difference(h, service, *session, timing, [&] { return session->sequence != after; });
  if (end.gone) throw ConnectionError(ConnectionError::Kind::reset, "client went away during a poll");
  if (!h.reauthorized(false)) return;
  std::string body = "{\"state\":";
  body += end.differs ? compact(*service.shared_view(thread_id, background_view())) : "null";
  body += '}';
  h.output_bytes(200, body);
}

void serve_changes(Handler& h, app::Vantry& service, const std::string& thread_id, const QueryParams& query,
                   const LiveTiming& timing) {
  const std::int64_t after = query.integer("after", -1);
  const std::string epoch = query.value_or("epoch", "");
  const auto start = query.value("start");
  auto session = service.session(thread_id, true, true);
  Viewer viewer(service, session);
  WaitEnd end = wait_for_difference(h, service, *session, timing, [&] {
    return session->sequence != after || session->timeline.epoch() != epoch;
  });
  if (end.gone) throw ConnectionError(ConnectionError::Kind::reset, "client went away during a change read");
  if (!h.reauthorized(false)) return;
  Json options = {{"after", after}, {"epoch", epoch}};
  if (start) options["start"] = *start;
  h.output(200, service.timeline_read(thread_id, "changes", options));
}

}  // namespace pelorin::api
