// A gateway listener on 127.0.0.1 and an ephemeral port, served on a background thread, with
// test routes, a test fixed-file provider and a fake login state.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/authenticator.hpp"
#include "api/gateway_server.hpp"
#include "api/handler.hpp"
#include "api/static_files.hpp"
#include "core/json.hpp"
#include "test_client.hpp"
#include "../core/test_support.hpp"

namespace pelorin::api::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

using test_support::TempDir;

// Runs a real gateway server for each test and talks to it in raw HTTP bytes. start() creates the
// server, registers the allowed origins, installs in-memory files and the route table, then serves
// on a thread; stop() undoes this. A test builds bytes with request(), and exchange() sends them
// on a new connection and parses the one answer. The file map and the fake logins are locked
// because the test thread changes them while the server reads them. No authenticator is installed
// here, so a test that needs logins calls set_authenticator itself.
class MapFiles : public StaticFiles {
 public:
  // Returns a copy made under the lock, so a later put() cannot change bytes already handed out.
  // The match is on the exact path, leading slash included.
  std::optional<PublicFile> public_file(std::string_view path) override {
    std::lock_guard lock(mutex_);
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& path, std::string bytes, std::string type) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier entry of the same path.
    files_[path] = PublicFile{std::move(bytes), std::move(type), {}, {}};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, PublicFile> files_;
};

// No method changes a session after construction, so it can be shared between threads without a
// lock. An empty age stands for a cookie without Max-Age.
class FakeSession : public LoginSession {
 public:
  FakeSession(std::string csrf, std::optional<long long> age) : csrf_(std::move(csrf)), age_(age) {}
  std::string csrf_token() const override { return csrf_; }
  std::optional<long long> cookie_age() const override { return age_; }

 private:
  std::string csrf_;
  std::optional<long long> age_;
};

class FakeAuth : public Authenticator {
 public:
  static constexpr const char* kCookie = "vantry_session_0123456789abcdef01234567";
  std::string cookie_name() const override { return kCookie; }
  bool is_live(std::string_view token) const override {
    std::lock_guard lock(mutex_);
    return sessions_.count(std::string(token)) != 0;
  }
  // Ignores the address: the flag refuses all clients at once.
  bool ip_permitted(std::string_view) const override { return !blocked; }
  std::shared_ptr<const LoginSession> login_session(std::string_view token, const ClientDescription& client,
                                                    std::string_view) override {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so an unknown token leaves its client address here too.
    last_client_ip = client.ip;
    auto it = sessions_.find(std::string(token));
    return it == sessions_.end() ? nullptr : it->second;
  }
  Json login_status(std::string_view) const override {
    return Json{{"attemptsRemaining", 5}, {"attemptLimit", 5}, {"blocked", blocked.load()}};
  }
  // Adding a token again puts a new session in its place; a caller still holding the old one keeps
  // the old values.
  void add(const std::string& token, const std::string& csrf, std::optional<long long> age) {
    std::lock_guard lock(mutex_);
    sessions_[token] = std::make_shared<FakeSession>(csrf, age);
  }

  // Atomic because tests flip it while the server is running, and it is read without the mutex.
  std::atomic<bool> blocked{false};
  std::string last_client_ip;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeSession>> sessions_;
};

// SetUp() reaches add_routes() through start(), so a derived fixture must prepare whatever its
// routes capture before calling the base SetUp().
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  // Can be called again after stop(), for example with other options; host and port are
  // overwritten in any case. Each start makes an empty MapFiles, while web_ keeps its files.
  void start(ListenerOptions options = {}) {
    options.host = "127.0.0.1";
    // Port 0 lets the system choose a free port. The origins below contain the port, so they can
    // be built only after it is read back.
    options.port = 0;
    if (options.web_dir.empty()) options.web_dir = web_.path();
    server_ = GatewayServer::create(options);
    port_ = server_->port();
    server_->add_origin("http://127.0.0.1:" + std::to_string(port_));
    server_->add_origin("http://localhost:" + std::to_string(port_));
    server_->add_origin("https://tunnel.example");
    server_->add_origin("http://192.0.2.7:" + std::to_string(port_));
    files_ = std::make_shared<MapFiles>();
    server_->set_static_files(files_);
    add_routes(server_->routes());
    // The thread holds its own reference to the server, so the object lives until serve_forever
    // returns.
    loop_ = std::thread([s = server_] { s->serve_forever(std::chrono::milliseconds(50)); });
  }

  // Does nothing without a server, so TearDown() is harmless after a test has stopped it.
  // shutdown() must come before join(), which waits for the serving loop to return, and the
  // listener is closed only after that.
  void stop() {
    if (!server_) return;
    server_->shutdown();
    loop_.join();
    server_->server_close();
    server_.reset();
  }

  // Routes of the tests: /t/* after the request checks (no login), /api/login in the public
  // phase, /t/private and /api/* behind the login check.
  virtual void add_routes(RouteTable& routes) {
    routes.add("*", PathMatcher::exact("/t/echo"), [](Handler& h) {
      h.output(200, Json{{"method", std::string(h.request().method())}, {"ip", h.client().ip}});
      return true;
    }, {RoutePhase::open});
    routes.add("POST", PathMatcher::exact("/t/json"), [](Handler& h) {
      // The limit is 100 bytes, so a body of 101 is refused.
      h.output(200, h.read_json(100));
      return true;
    }, {RoutePhase::open});
    routes.add("POST", PathMatcher::exact("/t/json-deep"), [](Handler& h) {
      h.read_json();
      h.output(200, Json::object());
      return true;
    }, {RoutePhase::open});
    routes.add("POST", PathMatcher::exact("/t/unread"), [](Handler& h) {
      h.output(200, Json::object());
      return true;
    }, {RoutePhase::open});
    // Matches but returns false, which leaves the request unclaimed.
    routes.add("GET", PathMatcher::prefix("/t/pass/"), [](Handler&) { return false; }, {RoutePhase::open});
    routes.add("POST", PathMatcher::exact("/api/login"), [](Handler& h) {
      h.output(200, Json{{"phase", "public"}});
      return true;
    }, {RoutePhase::public_routes});
    // Without a phase the route runs behind the login check, which is why session() is used
    // without a test for null.
    routes.add("*", PathMatcher::prefix("/t/private"), [](Handler& h) {
      h.output(200, Json{{"csrf", h.session()->csrf_token()}});
      return true;
    });
    routes.add("GET", PathMatcher::exact("/api/private"), [](Handler& h) {
      h.output(200, Json{{"ok", true}});
      return true;
    });
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }

  // A request's bytes; a Host header for this listener comes first unless `headers` has one.
  std::string request(const std::string& method, const std::string& target, const Headers& headers = {},
                      const std::string& body = "", bool add_host = true) const {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [k, v] : headers) has_host = has_host || Response::lower(k) == "host";
    if (add_host && !has_host) out += "Host: " + host() + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    // No Content-Length is added for the body; callers pass their own.
    out += "\r\n" + body;
    return out;
  }

  // One request on a fresh connection.
  Response exchange(const std::string& raw, bool head_request = false) {
    TestClient client(port_);
    client.send(raw);
    auto response = client.read_response(head_request);
    EXPECT_TRUE(response) << "no answer to " << raw.substr(0, 80);
    return response.value_or(Response{});
  }
  Response get(const std::string& target, const Headers& headers = {}) {
    return exchange(request("GET", target, headers));
  }
  Response post_json(const std::string& target, const std::string& body, Headers headers = {}) {
    // Goes in front of the caller's headers, so passing Origin again sends two and does not
    // replace the first.
    headers.insert(headers.begin(), {{"Origin", origin()}, {"Content-Type", "application/json"},
                                     {"Content-Length", std::to_string(body.size())}});
    return exchange(request("POST", target, headers, body));
  }
  // Parses without exceptions: text that is not JSON gives a discarded value, which error_of()
  // turns into "".
  static Json json_of(const Response& r) { return Json::parse(r.body, nullptr, false); }
  static std::string error_of(const Response& r) {
    Json j = json_of(r);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }

  TempDir web_;
  std::shared_ptr<GatewayServer> server_;
  std::shared_ptr<MapFiles> files_;
  std::thread loop_;
  int port_ = 0;
};

}  // namespace pelorin::api::testing
