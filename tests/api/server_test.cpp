// The listener and the connection: protocol limits, method rules, keep-alive and closing,
// admission, shutdown, and the state shared between listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "api/gateway_state.hpp"
#include "gateway_fixture.hpp"

namespace pelorin::api::testing {
namespace {

using Connection = GatewayTest;

// Sends one bad request per fresh connection, since each answer ends its connection, and expects
// an HTML page naming the status. Being close to the prefix is not enough: PUT /harness, without
// the trailing slash, is refused like any other path outside it.
TEST_F(Connection, ProtocolLimitsAndMethodRulesAnswerTheStandardPageAndClose) {
  const std::string h = "Host: " + host() + "\r\n";
  std::string many;
  // With Host these make 102 header lines, over the 100 that a head may have.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    // False for HEAD, whose answer has headers only; the client must be told so or it would wait
    // for a body.
    bool body;
  };
  const std::vector<Case> cases = {
      {"long request line", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414, true},
      {"too many headers", "GET / HTTP/1.1\r\n" + h + many + "\r\n", 431, true},
      {"long header", "GET / HTTP/1.1\r\n" + h + "X: " + std::string(70000, 'a') + "\r\n\r\n", 431, true},
      {"unknown method", "BREW / HTTP/1.1\r\n" + h + "\r\n", 501, true},
      {"malformed", "GET / HTTP/1.1\r\nno colon\r\n\r\n", 400, true},
      {"DELETE outside /harness/", "DELETE /api/x HTTP/1.1\r\n" + h + "\r\n", 405, true},
      {"PUT outside /harness/", "PUT /harness HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", 405, true},
      {"HEAD outside /harness/", "HEAD /api/health HTTP/1.1\r\n" + h + "\r\n", 405, false},
  };
  for (const auto& c : cases) {
    TestClient client(port_);
    client.send(c.bytes);
    auto r = client.read_response(!c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8") << c.name;
    if (c.body) {
      EXPECT_NE(r->body.find(std::to_string(c.status)), std::string::npos) << c.name;
    }
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

TEST_F(Connection, HarnessPathsAreNotFoundUntilTheProxyClaimsThem) {
  for (const char* method : {"GET", "HEAD", "PUT", "POST"}) {
    Response r = exchange(request(method, "/harness/api/x", {{"Content-Length", "0"}}), std::string(method) == "HEAD");
    EXPECT_EQ(r.status, 404) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, R"({"error":"页面不存在"})") << method;
    }
    // The HEAD answer carries no body but still states the length the JSON would have. The length
    // is in bytes, so the Chinese text counts by its UTF-8 size.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(std::string(R"({"error":"页面不存在"})").size())) << method;
  }
  // Added while the server is already running, and for every method. From here on the same prefix
  // that gave 404 above is answered by this handler.
  server_->routes().add("*", PathMatcher::prefix("/harness"), [](Handler& h) {
    h.output(200, Json{{"method", std::string(h.request().method())}, {"write", h.is_write()}});
    return true;
  }, {RoutePhase::early});
  // PATCH counts as a write and GET does not. The early route answers even though the Host header
  // names some other machine.
  EXPECT_EQ(exchange(request("PATCH", "/harness/x", {{"Host", "anything"}})).body, R"({"method":"PATCH","write":true})");
  EXPECT_EQ(get("/harness").body, R"({"method":"GET","write":false})");
}

// Walks one socket through pipelined requests, a body, an interim answer and finally an error,
// then opens a new connection for each reason to close. Persistence is the silent default in
// HTTP/1.1, so an answer without a Connection header means the socket stays open.
TEST_F(Connection, KeepAliveAndClosing) {
  TestClient client(port_);
  // Two requests in one write, then a third: all on one socket.
  client.send(request("GET", "/api/health") + request("GET", "/t/echo"));
  for (int i = 0; i < 2; ++i) {
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header("Connection"));
  }
  // The length 8 is the 7 bytes of JSON and the line feed. If the server left that last byte
  // unread, it would end up in front of the next request.
  client.send(request("POST", "/t/json", {{"Origin", origin()}, {"Content-Type", "application/json"},
                                          {"Content-Length", "8"}}, R"({"a":1})" "\n"));
  auto posted = client.read_response();
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, R"({"a":1})");
  EXPECT_FALSE(posted->header("Connection"));
  // A client that waits for permission to send its body gets it.
  client.send(request("POST", "/t/json", {{"Origin", origin()}, {"Content-Type", "application/json"},
                                          {"Content-Length", "2"}, {"Expect", "100-continue"}}));
  // One request gives two answers here: the interim 100 is read first, and the body goes out only
  // after it.
  auto go_on = client.read_response();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  client.send("{}");
  auto answered = client.read_response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "{}");
  // An error answer closes.
  client.send(request("GET", "/nothing"));
  auto refused = client.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->header("Connection"), "close");
  EXPECT_TRUE(client.closed_by_server());

  struct Case {
    std::string name;
    std::string bytes;
  };
  // All of these are answered with 200 and still close. Where a body was left unread, its bytes
  // would otherwise be taken for the start of the next request.
  const std::vector<Case> closing = {
      {"GET with a body", request("GET", "/api/health", {{"Content-Length", "5"}}, "hello")},
      {"GET with Transfer-Encoding", request("GET", "/api/health", {{"Transfer-Encoding", "chunked"}}, "0\r\n\r\n")},
      {"POST whose body nobody read", request("POST", "/t/unread", {{"Origin", origin()}, {"Content-Length", "2"}}, "{}")},
      {"client asks to close", request("GET", "/api/health", {{"Connection", "close"}})},
      {"HTTP/1.0", "GET /api/health HTTP/1.0\r\nHost: " + host() + "\r\n\r\n"},
  };
  for (const auto& c : closing) {
    TestClient one(port_);
    one.send(c.bytes);
    auto r = one.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    EXPECT_TRUE(one.closed_by_server()) << c.name;
  }
  // HTTP/1.0 closes by default, so keeping the connection has to be asked for and is confirmed in
  // the answer. The second request proves that the socket really stayed open.
  TestClient old(port_);
  old.send("GET /api/health HTTP/1.0\r\nHost: " + host() + "\r\nConnection: keep-alive\r\n\r\n");
  auto r = old.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  old.send(request("GET", "/api/health"));
  EXPECT_TRUE(old.read_response());
}

TEST_F(Connection, The49thConnectionIsClosedWithoutAnswerAndItsSlotComesBack) {
  // Every held connection has begun its next request head, so none is idle to make room.
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 48; ++i) {
    held.push_back(std::make_unique<TestClient>(port_));
    // The complete request shows that the connection was admitted; the extra request line then
    // leaves it in the middle of a head.
    held.back()->send(request("GET", "/api/health") + "GET /api/health HTTP/1.1\r\n");
    auto r = held.back()->read_response();
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  EXPECT_EQ(server_->shared_state()->admission.in_use(), 48);
  {
    TestClient extra(port_);
    extra.send(request("GET", "/api/health"));
    // No answer at all, not even an error page: the connection is simply closed.
    EXPECT_FALSE(extra.read_response());
  }
  held.pop_back();  // one client leaves; its thread ends and gives the slot back
  bool served = false;
  // The slot comes back on another thread at some later moment, so a refused attempt is retried
  // with a new connection, for about 2 seconds of pauses in all.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    TestClient next(port_);
    next.send(request("GET", "/api/health"));
    auto r = next.read_response();
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// Fills all 48 slots with answered, waiting connections, then shows that a newcomer pushes out
// exactly the one that has been idle longest.
TEST_F(Connection, WhenAllSlotsAreTakenTheLongestIdleConnectionMakesRoom) {
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 48; ++i) {
    idle.push_back(std::make_unique<TestClient>(port_));
    idle.back()->send(request("GET", "/api/health"));
    auto r = idle.back()->read_response();
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  // A connection that has begun its next head is not idle, however long it has been open.
  idle.front()->send("GET /api/health HTTP/1.1\r\n");
  // Gives the server time to read the partial head. If the newcomer came first, connection 0 would
  // still look idle and, being the oldest, would be the one closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  TestClient fresh(port_);
  fresh.send(request("GET", "/api/health"));
  auto r = fresh.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle[1]->closed_by_server());  // idle the longest
  // Completes the head begun above, which shows that connection 0 kept its state while another was
  // closed.
  idle.front()->send("Host: " + host() + "\r\n\r\n");
  auto finished = idle.front()->read_response();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200);
  idle[2]->send(request("GET", "/api/health"));
  EXPECT_TRUE(idle[2]->read_response());
  // One connection left and one came in, so the count is unchanged.
  EXPECT_EQ(server_->shared_state()->admission.in_use(), 48);
}

TEST_F(Connection, AWholeHeadMustArriveInTimeSoTricklersCannotHoldTheSlots) {
  stop();
  ListenerOptions options;
  // The deadline covers the head as a whole. At one byte every 200 ms the request line alone, 26
  // bytes, takes over 5 seconds, so a trickler is cut off after about 5 bytes.
  options.head_deadline = std::chrono::milliseconds(1000);
  start(options);
  const std::string head = request("GET", "/api/health");
  std::vector<std::unique_ptr<TestClient>> tricklers;
  for (int i = 0; i < 48; ++i) tricklers.push_back(std::make_unique<TestClient>(port_));
  // Atomic because this thread sets it while the trickling thread reads it.
  std::atomic<bool> done = false;
  // The thread borrows tricklers, head and done by reference, so it must be joined before they go.
  // No ASSERT may stand between here and the join: its early return would destroy a running thread
  // and end the program.
  std::thread trickle([&] {
    // One byte per connection every 200 ms: each read comes well within any per-read time-out.
    for (std::size_t at = 0; !done && at < head.size(); ++at) {
      for (auto& t : tricklers) t->send(head.substr(at, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  bool served = false;
  // The 8 seconds only keep a failing run from hanging; the real bound is the 3 seconds checked
  // below.
  while (!served && std::chrono::steady_clock::now() - started < std::chrono::seconds(8)) {
    TestClient client(port_);
    client.send(head);
    auto r = client.read_response();
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  // Set before the join, which would otherwise wait until the last byte of the head had been sent.
  // After the join the clients are used by this thread alone.
  done = true;
  trickle.join();
  EXPECT_TRUE(served);
  EXPECT_LT(waited, std::chrono::seconds(3));
  // Closed at its deadline; the margin is for slow instrumented builds.
  EXPECT_TRUE(tricklers.front()->closed_by_server(std::chrono::seconds(3)));
}

TEST_F(Connection, CloseEndsIdleConnectionsPromptly) {
  TestClient idle(port_);
  idle.send(request("GET", "/api/health"));
  ASSERT_TRUE(idle.read_response());
  ASSERT_EQ(server_->connection_count(), 1u);
  // Taken before stop(), so that the slot count can still be read once the server is down.
  auto shared = server_->shared_state();
  auto started = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(idle.closed_by_server());
  // Slots may be given back slightly after stop() returns, so this waits up to about a second for
  // zero.
  for (int i = 0; i < 100 && shared->admission.in_use() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(shared->admission.in_use(), 0);
  start();  // for TearDown
}

// The shutdown request must be remembered when it comes before the loop. There is nothing to
// compare: the test passes by finishing, and the interval of 10 seconds makes a missed request
// plain. Closing twice must do no harm.
TEST_F(Connection, ShutdownBeforeServingEndsTheLoopAtOnce) {
  ListenerOptions options;
  options.port = 0;
  options.web_dir = web_.path();
  auto server = GatewayServer::create(options);
  server->shutdown();
  server->serve_forever(std::chrono::milliseconds(10'000));  // returns at once
  server->server_close();
  server->server_close();
}

TEST_F(Connection, LaterListenersShareTheFirstOnesState) {
  ListenerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.web_dir = web_.path();
  // Passing the first server makes the new one join its state, while port 0 still gives it a port
  // of its own.
  auto second = GatewayServer::create(options, server_);
  EXPECT_NE(second->port(), port_);
  EXPECT_EQ(second->instance_id(), server_->instance_id());
  EXPECT_EQ(&second->routes(), &server_->routes());
  // Added after the second listener was created, so a copy of the origins made at creation would
  // not contain it.
  server_->add_origin("https://shared.example");
  EXPECT_EQ(second->allowed_origins(), server_->allowed_origins());
  second->server_close();

  EXPECT_THROW(GatewayServer::create(ListenerOptions{"localhost", 0, web_.path(), {}, true, {}}), std::system_error);
  EXPECT_THROW(GatewayServer::create(ListenerOptions{"127.0.0.1", port_, web_.path(), {}, true, {}}),
               std::system_error);  // in use
}

// One server object is asked again after each change to the file, so the language must be read on
// each call and not kept from the start. A missing file, broken JSON, a wrong shape or an unlisted
// language all fall back to "zh".
TEST(UiLanguage, FromTheDesktopShellsFile) {
  TempDir data;
  ListenerOptions options;
  options.port = 0;
  options.data_dir = data.path();
  auto server = GatewayServer::create(options);
  struct Case {
    std::optional<std::string> file;
    std::string language;
  };
  const Case cases[] = {
      {std::nullopt, "zh"},
      {R"({"language":"en"})", "en"},
      {R"({"language":"zh"})", "zh"},
      {R"({"language":"fr"})", "zh"},
      {R"(["en"])", "zh"},
      {"{broken", "zh"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file; removing one that does not exist is not an error.
    std::filesystem::remove(data.path() / "ui-language.json");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // ui_language() reads it.
    if (c.file) std::ofstream(data.path() / "ui-language.json") << *c.file;
    EXPECT_EQ(server->ui_language(), c.language) << c.file.value_or("(none)");
  }
  // Without a data directory there is no file to look for, and the fallback applies again.
  options.data_dir.reset();
  EXPECT_EQ(GatewayServer::create(options)->ui_language(), "zh");
  server->server_close();
}

}  // namespace
}  // namespace pelorin::api::testing
