/*
 * Stores routes and offers a request to them until one claims it. add() never edits the current
 * table: under the mutex it copies the snapshot, inserts the route and swaps the pointer.
 * dispatch() takes that pointer under the same mutex and walks its snapshot unlocked, so a handler
 * may itself call add().
 */
#include "api/route_table.hpp"

#include "api/handler.hpp"

namespace pelorin::api {

PathMatcher PathMatcher::exact(std::string path) {
  PathMatcher m;
  m.kind_ = Kind::exact;
  m.text_ = std::move(path);
  return m;
}

PathMatcher PathMatcher::prefix(std::string prefix) {
  PathMatcher m;
  m.kind_ = Kind::prefix;
  m.text_ = std::move(prefix);
  return m;
}

PathMatcher PathMatcher::predicate(std::function<bool(std::string_view)> test) {
  PathMatcher m;
  m.kind_ = Kind::predicate;
  m.test_ = std::move(test);
  return m;
}

bool PathMatcher::matches(std::string_view path) const {
  switch (kind_) {
    case Kind::exact: return path == text_;
    // Compares bytes, not path segments: "/api/a" also matches "/api/ab". A path shorter than the
    // prefix fails.
    case Kind::prefix: return path.substr(0, text_.size()) == text_;
    case Kind::predicate: return test_ && test_(path);
  }
  return false;
}

// Starts with an empty snapshot, so add() and dispatch() can dereference the pointer without a
// null check.
RouteTable::RouteTable() : snapshot_(std::make_shared<Snapshot>()) {}

void RouteTable::add(std::string method, PathMatcher matcher, RouteHandler handler, RouteOptions options) {
  auto route = std::make_shared<const Route>(Route{std::move(method), std::move(matcher), std::move(handler)});
  std::lock_guard lock(mutex_);
  // Copied under the lock, or two concurrent add() calls could start from the same snapshot and
  // lose a route. Route objects are shared, not copied.
  auto next = std::make_shared<Snapshot>(*snapshot_);
  Phase& phase = next->phases[static_cast<int>(options.phase)];
  if (route->matcher.is_exact()) {
    phase.exact[route->matcher.text()].push_back(route);
  } else {
    phase.patterns.push_back(route);
  }
  snapshot_ = std::move(next);
}

bool RouteTable::dispatch(RoutePhase phase_id, Handler& handler) const {
  std::shared_ptr<const Snapshot> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = snapshot_;
  }
  const Phase& phase = snapshot->phases[static_cast<int>(phase_id)];
  std::string_view method = handler.request().method();
  std::string_view path = handler.request().path();
  auto method_fits = [&](const Route& r) { return r.method == "*" || r.method == method; };
  if (!phase.exact.empty()) {
    if (auto it = phase.exact.find(path); it != phase.exact.end()) {
      for (const auto& route : it->second) {
        if (method_fits(*route) && route->handler(handler)) return true;
      }
    }
  }
  // Also reached when an exact path matched but its handlers all declined.
  for (const auto& route : phase.patterns) {
    if (method_fits(*route) && route->matcher.matches(path) && route->handler(handler)) return true;
  }
  return false;
}

}  // namespace pelorin::api
