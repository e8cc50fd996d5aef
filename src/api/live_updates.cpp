#include "api/live_updates.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "app/service/service.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace pelorin::api {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct WaitEnd {
  bool differs = false;  // the awaited difference holds
  bool gone = false;     // the client went away while waiting
  std::int64_t sequence = 0;
};

// Waits for the chat's sequence to differ from `after` (or its epoch from `epoch`, when given) or the
// service to close, at most `timing.wait`; between slices it looks whether the client is still there
// and, for a stream, whether its place was taken (both count as gone).
WaitEnd wait_for_difference(Handler& h, app::LiveWatch& watch, const LiveTiming& timing, std::int64_t after,
                            const std::optional<std::string>& epoch = std::nullopt,
                            const LiveStreams::Place* place = nullptr) {
  const auto deadline = SteadyClock::now() + timing.wait;
  for (;;) {
    const auto now = SteadyClock::now();
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, now + timing.slice) - now);
    const auto change = watch.wait(after, slice, epoch, place != nullptr ? &place->ended_flag() : nullptr);
    if (change.differs || change.closed || SteadyClock::now() >= deadline) return {change.differs, false, change.sequence};
    if ((place != nullptr && place->ended()) || h.client_gone()) return {false, true, 0};
  }
}

// The login of the request is still good: its session is live and its IP still permitted.
bool login_live(const Handler& h, const std::string& token, const std::string& ip) {
  auto auth = h.authenticator();
  return auth && auth->ip_permitted(ip) && auth->is_live(token);
}

app::ViewRequest background_view() {
  app::ViewRequest request;
  request.attach = false;
  request.background = true;
  return request;
}

}  // namespace

LiveStreams::Place::~Place() { owner_.release(login_, serial_); }

std::unique_ptr<LiveStreams::Place> LiveStreams::open(const std::string& login, std::function<void()> wake) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::function<void()>> wakes;
  std::uint64_t serial = 0;
  {
    MutexLock lock(mutex_);
    serial = next_serial_++;
    auto& streams = open_[login];
    streams.push_back({serial, ended, std::move(wake)});
    while (streams.size() > per_login_) {
      streams.front().ended->store(true);
      if (streams.front().wake) wakes.push_back(std::move(streams.front().wake));
      streams.pop_front();
    }
  }
  for (const auto& ending : wakes) ending();
  return std::unique_ptr<Place>(new Place(*this, login, serial, std::move(ended)));
}

std::size_t LiveStreams::open_count(const std::string& login) const {
  MutexLock lock(mutex_);
  const auto found = open_.find(login);
  return found == open_.end() ? 0 : found->second.size();
}

void LiveStreams::release(const std::string& login, std::uint64_t serial) {
  MutexLock lock(mutex_);
  const auto found = open_.find(login);
  if (found == open_.end()) return;
  auto& streams = found->second;
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    if (it->serial == serial) {
      streams.erase(it);
      break;
    }
  }
  if (streams.empty()) open_.erase(found);
}

LiveStreams& live_streams() {
  static LiveStreams streams;
  return streams;
}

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
  auto watch = service.watch(thread_id);
  const std::string token = h.token();
  const std::string ip = h.client().ip;
  // Counted under a digest of the login token: the registry never holds the token itself.
  std::unique_ptr<LiveStreams::Place> place;
  if (!token.empty()) place = live_streams().open(sha256(token), watch.waker());

  h.begin_stream(200, "text/event-stream; charset=utf-8", "X-Accel-Buffering: no\r\n");
  // -1 is never a sequence: the first round always sends the current view.
  std::int64_t last = -1;
  std::string event;
  while (!service.closed()) {
    if (!login_live(h, token, ip)) {
      h.write_stream("event: logout\ndata: {}\n\n");
      return;
    }
    WaitEnd end = wait_for_difference(h, watch, timing, last, std::nullopt, place.get());
    if (end.gone) return;
    last = end.sequence;
    if (!login_live(h, token, ip)) {
      h.write_stream("event: logout\ndata: {}\n\n");
      return;
    }
    if (end.differs) {
      const auto view = service.shared_view_text(thread_id, background_view());
      event.clear();
      event += "id: ";
      event += std::to_string(end.sequence);
      event += "\nevent: state\ndata: ";
      event += *view;
      event += "\n\n";
      h.write_stream(event);
    } else {
      h.write_stream(": heartbeat\n\n");
    }
    // At most five writes a second however fast the chat changes: the next event carries the
    // whole view, so the changes in between are not lost.
    watch.pause(timing.pace, place ? &place->ended_flag() : nullptr);
    if (place && place->ended()) return;
  }
}

void serve_poll(Handler& h, app::Vantry& service, const std::string& thread_id, const QueryParams& query,
                const LiveTiming& timing) {
  const std::int64_t after = query.integer("after", -1);
  auto watch = service.watch(thread_id);
  WaitEnd end = wait_for_difference(h, watch, timing, after);
  if (end.gone) throw ConnectionError(ConnectionError::Kind::reset, "client went away during a poll");
  if (!h.reauthorized(false)) return;
  std::string body = "{\"state\":";
  body += end.differs ? *service.shared_view_text(thread_id, background_view()) : "null";
  body += '}';
  h.output_bytes(200, body);
}

void serve_changes(Handler& h, app::Vantry& service, const std::string& thread_id, const QueryParams& query,
                   const LiveTiming& timing) {
  const std::int64_t after = query.integer("after", -1);
  const std::string epoch = query.value_or("epoch", "");
  const auto start = query.value("start");
  auto watch = service.watch(thread_id);
  WaitEnd end = wait_for_difference(h, watch, timing, after, epoch);
  if (end.gone) throw ConnectionError(ConnectionError::Kind::reset, "client went away during a change read");
  if (!h.reauthorized(false)) return;
  Json options = {{"after", after}, {"epoch", epoch}};
  if (start) options["start"] = *start;
  h.output(200, service.timeline_read(thread_id, "changes", options));
}

}  // namespace pelorin::api
