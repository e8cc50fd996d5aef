// The dispatch table that feature routes are registered into. One table per gateway (shared by
// all its listeners). Routes are tried by phase, at fixed points of the request pipeline:
//   early          – /harness and below, before any check (the route makes its own checks);
//   open           – after the request checks, before the IP policy (/api/auth, /api/connection/prove);
//   public_routes  – after the IP policy, before the login check (/api/login, /api/pair);
//   authenticated  – after the login check (everything else).
// Within a phase, exact paths are looked up first, then prefix and predicate matchers in
// registration order; a handler that returns false passes the request on to the next candidate.
// Thread-safe: registration may happen while requests are dispatched (a request sees the table
// as it was when its phase began). Handlers run without any table lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelorin::api {

class Handler;

enum class RoutePhase { early, open, public_routes, authenticated };

class PathMatcher {
 public:
  static PathMatcher exact(std::string path);
  static PathMatcher prefix(std::string prefix);
  static PathMatcher predicate(std::function<bool(std::string_view path)> test);

  bool matches(std::string_view path) const;
  bool is_exact() const { return kind_ == Kind::exact; }
  const std::string& text() const { return text_; }

 private:
  enum class Kind { exact, prefix, predicate };
  Kind kind_ = Kind::exact;
  std::string text_;
  std::function<bool(std::string_view)> test_;
};

struct RouteOptions {
  RoutePhase phase = RoutePhase::authenticated;
};

// Returns whether it claimed (and answered) the request.
using RouteHandler = std::function<bool(Handler&)>;

class RouteTable {
 public:
  RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // `method` is "GET", "POST", … or "*" for any method.
  void add(std::string method, PathMatcher matcher, RouteHandler handler, RouteOptions options = {});
  // Runs the candidates of `phase` for the handler's request; true when one claimed it.
  bool dispatch(RoutePhase phase, Handler& handler) const;

 private:
  struct Route {
    std::string method;
    PathMatcher matcher;
    RouteHandler handler;
  };
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Phase {
    std::unordered_map<std::string, std::vector<std::shared_ptr<const Route>>, PathHash, std::equal_to<>> exact;
    std::vector<std::shared_ptr<const Route>> patterns;
  };
  struct Snapshot {
    Phase phases[4];
  };

  mutable std::mutex mutex_;  // guards the pointer only; snapshots are immutable
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace pelorin::api
