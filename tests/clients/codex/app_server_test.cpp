/*
 * Drives CodexAppServer through a proxy child against a fake daemon on a local socket. A test
 * usually writes a scenario, starts the daemon, connects, and then compares what the client
 * returned or threw with what the fake logged. Much of it is about the failure types:
 * AppServerUnavailable when the caller may regard a request as not done, AppServerUnknownResult
 * when it may have run. The client's callbacks fill lists in the fixture, which the tests read
 * under the same mutex.
 */
#include "clients/codex/app_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "../../fakes/fake_codex_harness.hpp"

namespace pelorin::codex {
namespace {

using namespace std::chrono_literals;

// The client's callbacks capture this fixture. Tests keep the client in a local variable, so it is
// destroyed before the members that the callbacks write to.
class AppServerTest : public ::testing::Test {
 protected:
  // Command, environment and stop grace are overwritten whatever the caller passes; other options
  // are kept. The explicit command runs the fake as the proxy.
  std::unique_ptr<CodexAppServer> client(CodexAppServer::Options options = {}) {
    options.command = fake.command({"app-server", "proxy", "--sock", fake.socket_path().string()});
    options.env = fake.environment();
    options.stop_grace = 500ms;
    return std::make_unique<CodexAppServer>(
        fake.socket_path(),
        [this](const Json& message) {
          std::lock_guard lock(mutex);
          events.push_back(message);
        },
        [this](const Json& message) {
          std::lock_guard lock(mutex);
          server_requests.push_back(message);
        },
        [this] { ++disconnects; }, options);
  }

  // Looks at the second argument of each logged start, as in "app-server proxy", so other starts
  // of the fake are not counted. Each comparison adds 0 or 1.
  std::size_t proxies_started() const {
    std::size_t count = 0;
    for (const Json& entry : fake.events("start")) count += entry["argv"][1] == "proxy";
    return count;
  }

  fakes::FakeCodex fake;
  std::mutex mutex;
  std::vector<Json> events;
  std::vector<Json> server_requests;
  // Atomic because tests read it without taking the mutex, also while polling.
  std::atomic<int> disconnects{0};
};

TEST_F(AppServerTest, ConnectsAndExchangesMessages) {
  fake.set_scenario({{"loadedThreads", {"t1", "t2", "t3"}},
                     {"answers",
                      {{"thread/read",
                        {{"notify", {{{"method", "thread/status"}, {"params", {{"id", "t1"}}}}}},
                         {"serverRequest", {{"id", 7}, {"method", "item/approve"}, {"params", Json::object()}}},
                         {"result", {{"thread", {{"id", "t1"}}}}}}}}}});
  fake.start_daemon();
  auto app = client();
  const Json info = app->connect();
  EXPECT_EQ(info["codexHome"], fake.codex_home().string());
  EXPECT_EQ(app->connect(), info);  // connected already: nothing new starts

  EXPECT_EQ(app->request("thread/read", {{"threadId", "t1"}})["thread"]["id"], "t1");
  {
    // There is no polling here: the notification and the server's request must have been handed to
    // the callbacks by the time request() returns.
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["method"], "thread/status");
    ASSERT_EQ(server_requests.size(), 1u);
    EXPECT_EQ(server_requests[0]["id"], 7);
  }
  // respond() has no reply to wait for, so its arrival is checked further down by polling the
  // fake's log.
  app->respond(7, {{"decision", "accept"}});

  // Pages of two: the cursor is followed to the end.
  EXPECT_EQ(app->loaded_threads(2), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_TRUE(app->is_loaded("t2"));
  EXPECT_FALSE(app->is_loaded("t9"));

  const auto initialize = fake.events("request");
  // The handshake order matters: the initialize request comes first, with id 1, and the
  // initialized message follows it before anything else.
  ASSERT_GE(initialize.size(), 2u);
  EXPECT_EQ(initialize[0]["method"], "initialize");
  EXPECT_EQ(initialize[0]["id"], 1);
  EXPECT_EQ(initialize[0]["params"]["clientInfo"]["name"], "vantry");
  EXPECT_EQ(initialize[0]["params"]["capabilities"]["experimentalApi"], true);
  EXPECT_EQ(initialize[1]["method"], "initialized");
  // The answer to the server's request reached it.
  EXPECT_TRUE(fakes::poll_until(
      [&] {
        for (const Json& entry : fake.events("request")) {
          // An answer carries the id of the request but no method, which tells it apart from the
          // client's own requests in the log.
          if (entry["method"].is_null() && entry["id"] == 7) return true;
        }
        return false;
      },
      5s));
  EXPECT_EQ(proxies_started(), 1u);  // one proxy child for the whole session

  app->close();
  EXPECT_EQ(disconnects, 0);  // closing on purpose is not a lost connection
  EXPECT_THROW(app->request("thread/read", Json::object()), AppServerUnavailable);
}

TEST_F(AppServerTest, TimeOutsSayWhetherTheRequestMayHaveRun) {
  fake.set_scenario({{"answers", {{"thread/read", {{"hang", true}}}, {"turn/start", {{"hang", true}}}}}});
  fake.start_daemon();
  auto app = client();
  app->connect();
  // The last argument marks the request as safe to repeat. Its time-out is then reported as plain
  // unavailability, since running it twice does no harm.
  EXPECT_THROW(app->request("thread/read", Json::object(), 300ms, true), AppServerUnavailable);
  try {
    // Without that mark the same time-out must warn that the turn may have started, so that a
    // caller does not blindly start it again.
    app->request("turn/start", {{"threadId", "t1"}}, 300ms);
    FAIL() << "answered";
  } catch (const AppServerUnknownResult& error) {
    EXPECT_STREQ(error.what(), "Codex runtime response timed out; request may have completed");
  }
  // Never sent again, and the connection stays usable.
  EXPECT_EQ(app->request("config/read", Json::object(), 5s, true)["config"], Json::object());
  EXPECT_EQ(fake.requests("turn/start"), 1u);
}

TEST_F(AppServerTest, AnswersAPingWhileARequestWaits) {
  // The fake pings first and answers only once the pong came back with the same payload.
  fake.set_scenario({{"answers", {{"thread/read", {{"ping", "are you there"}, {"result", {{"ok", true}}}}}}}});
  fake.start_daemon();
  auto app = client();
  app->connect();
  // The answer depends on the pong, so a client that handled pings only between requests would run
  // into the 5 s limit here.
  EXPECT_EQ(app->request("thread/read", Json::object(), 5s, true)["ok"], true);
  const auto pongs = fake.events("pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0]["payload"], "are you there");
}

TEST_F(AppServerTest, AFrameOverTheLimitFailsWaitingRequestsAsUnknown) {
  fake.set_scenario({{"answers",
                      {{"thread/read", {{"hang", true}}},
                       {"turn/start", {{"oversize", kAppServerMaxIncoming + 1}}}}}});
  fake.start_daemon();
  auto app = client();
  app->connect();
  // request() blocks, so the waiting call needs a thread of its own. If an ASSERT leaves the test
  // early, the future's destructor still waits for that call, at most about its 10 s limit.
  auto waiting = std::async(std::launch::async, [&] { return app->request("thread/read", Json::object(), 10s, true); });
  // Waits until the fake has logged the request. Without this the connection could end before it
  // was sent, and the failure would be of another type.
  ASSERT_TRUE(fakes::poll_until([&] { return fake.requests("thread/read") == 1; }, 5s));
  try {
    app->request("turn/start", Json::object(), 10s);
    FAIL() << "answered";
  } catch (const AppServerUnknownResult& error) {
    EXPECT_STREQ(error.what(), "Codex runtime connection closed; request result is unknown");
  }
  // Even the replay-safe request was on the wire when the connection ended.
  EXPECT_THROW(waiting.get(), AppServerUnknownResult);
  // Polled because the disconnect callback may run after the waiting requests have failed.
  EXPECT_TRUE(fakes::poll_until([&] { return disconnects == 1; }, 5s));
  EXPECT_FALSE(app->server_info());
  EXPECT_THROW(app->request("thread/read", Json::object()), AppServerUnavailable);

  // A new connect starts a new proxy; the old one's end is reported once.
  EXPECT_NO_THROW(app->connect());
  EXPECT_EQ(disconnects, 1);
}

TEST_F(AppServerTest, ErrorAnswers) {
  // The first two errors share code -32000, so the code alone cannot select the type. An archive
  // refused for an active writer becomes ArchiveRejected with a reason, a plain error keeps the
  // server's message, and -32601 becomes AppServerUnsupported.
  fake.set_scenario({{"answers",
                      {{"thread/name/set", {{"error", {{"code", -32000}, {"message", "name too long"}}}}},
                       {"thread/archive",
                        {{"error", {{"code", -32000}, {"message", "thread already has an active writer"}}}}},
                       {"thread/goal/get", {{"error", {{"code", -32601}, {"message", "unknown method"}}}}}}}});
  fake.start_daemon();
  auto app = client();
  app->connect();
  try {
    app->request("thread/name/set", Json::object());
    FAIL() << "answered";
  } catch (const AppServerError& error) {
    EXPECT_STREQ(error.what(), "name too long");
  }
  try {
    app->request("thread/archive", Json::object());
    FAIL() << "answered";
  } catch (const ArchiveRejected& error) {
    EXPECT_EQ(error.reason, "active_writer");
  }
  EXPECT_THROW(app->request("thread/goal/get", Json::object()), AppServerUnsupported);
}

TEST_F(AppServerTest, RefusedConnections) {
  {
    SCOPED_TRACE("no socket: nothing is started");
    auto app = client();
    // No daemon has been started, so the socket does not exist, and connect() has to notice this
    // before it launches a proxy.
    EXPECT_THROW(app->connect(), AppServerUnavailable);
    EXPECT_EQ(proxies_started(), 0u);
  }
  // A relative socket path is refused by the constructor already, before any connect.
  EXPECT_THROW(CodexAppServer("relative.sock", nullptr, nullptr, nullptr), std::invalid_argument);

  struct Case {
    const char* knob;
    const char* text;
  };
  for (const Case& c : {Case{"bad-accept", "Codex control socket WebSocket handshake failed"},
                        Case{"reject", "Codex control socket rejected WebSocket handshake"},
                        Case{"silent", "Codex control socket handshake timed out"}}) {
    SCOPED_TRACE(c.knob);
    // The knob is passed in the daemon's environment at its start, so each case needs a daemon of
    // its own and stops it at the end.
    fake.start_daemon({{"FAKE_CODEX_HANDSHAKE", c.knob}});
    auto app = client();
    try {
      // Only the silent server should meet the time-out, even on a slow machine.
      app->connect(std::string_view(c.knob) == "silent" ? 1s : 10s);
      ADD_FAILURE() << "connected";
    } catch (const AppServerFailure& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
    // All three fail during the WebSocket handshake, so no Codex message may have been sent yet.
    EXPECT_EQ(fake.requests("initialize"), 0u);
    fake.stop_daemon();
  }

  {
    SCOPED_TRACE("a server that masks its frames");
    fake.start_daemon({{"FAKE_CODEX_MASK_FRAMES", "1"}});
    auto app = client();
    // A WebSocket server must not mask its frames, so the client drops the connection. Initialize
    // is already on the wire by then, hence the unknown result.
    EXPECT_THROW(app->connect(2s), AppServerUnknownResult);
    EXPECT_FALSE(app->server_info());
    fake.stop_daemon();
  }
  {
    SCOPED_TRACE("initialize without a Codex home");
    // An empty home counts the same as a missing one.
    fake.set_scenario({{"codexHome", ""}});
    fake.start_daemon();
    auto app = client();
    EXPECT_THROW(app->connect(), AppServerUnsupported);
  }
}

// The default proxy command (`<cli> app-server proxy --sock <socket>`) against a daemon that the
// fake's own `daemon start` put in the background, as Codex's CLI would.
TEST_F(AppServerTest, ThroughTheCliAgainstADaemonStartedByIt) {
  const std::filesystem::path cli = fake.codex_home().parent_path() / "bin" / "codex";
  std::filesystem::create_directories(cli.parent_path());
  // The wrapper passes its arguments on unchanged through "$@", and exec puts the fake in the
  // shell's place. The temporary stream closes the file at the end of the statement, which matters
  // because Linux refuses to execute a file still open for writing.
  std::ofstream(cli) << "#!/bin/sh\nexec '" << fakes::python_interpreter() << "' '"
                     << fakes::fake_codex_script().string() << "' \"$@\"\n";
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
  const auto run = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), cli.string());
    return run_process({.argv = arguments, .env = fake.environment(), .timeout = 20s});
  };

  const ProcessResult stopped = run({"app-server", "daemon", "version"});
  // A stopped daemon is reported with exit code 1, yet the output is still JSON to be parsed.
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(Json::parse(stopped.out)["status"], "stopped");
  const ProcessResult started = run({"app-server", "daemon", "start"});
  ASSERT_TRUE(started.ok()) << started.err;
  EXPECT_EQ(Json::parse(started.out)["status"], "started");
  EXPECT_EQ(Json::parse(started.out)["socketPath"], fake.socket_path().string());
  EXPECT_EQ(Json::parse(run({"app-server", "daemon", "start"}).out)["status"], "alreadyRunning");
  const ProcessResult running = run({"app-server", "daemon", "version"});
  EXPECT_TRUE(running.ok());
  EXPECT_EQ(Json::parse(running.out)["status"], "running");

  // No command is set here, so the client has to build the proxy command from the cli option. Null
  // callbacks are accepted.
  CodexAppServer app(fake.socket_path(), nullptr, nullptr, nullptr,
                     {.cli = cli.string(), .env = fake.environment(), .stop_grace = 500ms});
  EXPECT_EQ(app.connect()["codexHome"], fake.codex_home().string());
  app.close();
  EXPECT_TRUE(run({"app-server", "daemon", "stop"}).ok());
  EXPECT_FALSE(std::filesystem::exists(fake.socket_path()));
}

}  // namespace
}  // namespace pelorin::codex
