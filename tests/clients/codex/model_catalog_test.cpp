/*
 * Checks how upstream model lists are parsed, requested and turned into user-facing failure texts.
 * The parsing test feeds strings straight to the parser; the others send real HTTP requests to a
 * small loopback server that records each request head and sends back a prepared answer. Failures
 * are compared by their exact text through one helper, so a changed message breaks these tests.
 * Each server runs its own thread, which its destructor stops and joins.
 */
#include "clients/codex/model_catalog.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "core/json.hpp"

using namespace pelorin;
using namespace pelorin::codex;

namespace {

// The fallback text differs from the expected messages, so a call that wrongly succeeds shows up
// as a mismatch. Exceptions other than Failure pass through and fail the test.
template <class F>
std::string failure_text(F&& call) {
  try {
    call();
  } catch (const Failure& e) {
    return e.message();
  }
  return "(no failure)";
}

// A loopback HTTP server that answers every request with one canned answer and keeps the
// request heads it saw.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname
    // writes it back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready and the mutex and request list, declared after
    // thread_, are already constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux, shutting down the listening socket makes the blocked accept fail, which ends serve()
  // and lets the join return. The descriptor is closed only after that, so its number cannot be
  // reused while the thread still works with it.
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path = "/v1/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The extra text must consist of whole header lines, each with its own "\r\n", because the blank
  // line that ends the head follows it directly.
  static std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

 private:
  // Connections are served one after another. The head is stored before the answer goes out, so a
  // client that has its answer can count on requests() already holding its request.
  void serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      std::string_view rest = answer_;
      while (!rest.empty()) {
        // A client may hang up before the whole answer is sent, for instance on an oversized list.
        // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would kill the
        // test process.
        const ssize_t sent = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      ::close(client);
    }
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST(ModelCatalog, ParsesEveryListFormIntoSortedRows) {
  // For "gpt-b" the second "high" and the unknown "turbo" are dropped and the listed order is
  // kept, giving high, low, medium; its later duplicate row is ignored. The default "high" of
  // "gpt-a" becomes null because its efforts hold only "minimal".
  const Json codex_form = Json::parse(R"({"models": [
      {"slug": "gpt-b", "displayName": "B", "supportedReasoningEfforts": ["high", {"reasoningEffort": "low"},
        {"effort": "high"}, "turbo", "medium"], "defaultReasoningEffort": "medium"},
      {"slug": "gpt-a", "display_name": "A", "supported_reasoning_levels": [{"effort": "minimal"}],
        "default_reasoning_level": "high"},
      {"slug": "gpt-b", "displayName": "second row of an id"},
      {"slug": "hidden", "hidden": true}, {"slug": "hid", "visibility": "hide"}, {"slug": "old", "lifecycle": "retired"},
      {"id": "wrong-field"}, "not a row", {"slug": "-bad-start"}, {"slug": "has space"}, {"slug": 7}
    ]})");
  EXPECT_EQ(parse_model_catalog(codex_form.dump()), Json::parse(R"([
      {"id": "gpt-a", "name": "A", "efforts": ["minimal"], "defaultEffort": null},
      {"id": "gpt-b", "name": "B", "efforts": ["high", "low", "medium"], "defaultEffort": "medium"}])"));

  // Efforts can also come from capabilities: "medium" is dropped as unsupported, and "ultra" is
  // not taken over even though it is marked supported. A false flag on the whole effort block
  // overrides the levels inside it. An explicit effort list wins even when it is empty, and a name
  // that is not a string falls back to the id.
  const Json openai_form = Json::parse(R"({"object": "list", "data": [
      {"id": "o3:2025@x+y/z_v.1", "name": "O3", "capabilities": {"effort": {"supported": true,
        "low": {"supported": true}, "medium": {"supported": false}, "max": {"supported": true}, "ultra": {"supported": true}}}},
      {"id": "plain", "name": 5, "capabilities": {"effort": {"supported": false, "low": {"supported": true}}}},
      {"id": "listed-wins", "supportedReasoningEfforts": [], "capabilities": {"effort": {"supported": true,
        "low": {"supported": true}}}}],
      "models": [{"slug": "ignored when data is present"}]})");
  EXPECT_EQ(parse_model_catalog(openai_form.dump()), Json::parse(R"([
      {"id": "listed-wins", "name": "listed-wins", "efforts": [], "defaultEffort": null},
      {"id": "o3:2025@x+y/z_v.1", "name": "O3", "efforts": ["low", "max"], "defaultEffort": null},
      {"id": "plain", "name": "plain", "efforts": [], "defaultEffort": null}])"));

  EXPECT_EQ(parse_model_catalog(R"([{"id": "m1"}])")[0]["id"], "m1");
  // 200 characters is the longest accepted id; the refused cases below use 201.
  EXPECT_EQ(parse_model_catalog(R"([{"id": ")" + std::string(200, 'a') + R"("}])").size(), 1u);

  // The two texts separate an answer with no recognizable list from a list that leaves no usable
  // row. In the last case one id is too long and the other row is hidden by the number 1.
  const struct {
    std::string body;
    const char* text;
  } refused[] = {
      {"not json", "上游未返回兼容的模型列表，请手动填写模型 ID"},
      {R"("text")", "上游未返回兼容的模型列表，请手动填写模型 ID"},
      {R"({"data": {"id": "x"}})", "上游未返回兼容的模型列表，请手动填写模型 ID"},
      {R"({"object": "list"})", "上游未返回兼容的模型列表，请手动填写模型 ID"},
      {R"({"data": []})", "上游未返回可用模型，请手动填写模型 ID"},
      {R"([{"id": ")" + std::string(201, 'a') + R"("}, {"id": "x", "hidden": 1}])", "上游未返回可用模型，请手动填写模型 ID"},
  };
  for (const auto& c : refused) EXPECT_EQ(failure_text([&] { parse_model_catalog(c.body); }), c.text) << c.body;
}

TEST(ModelCatalog, SendsTheListRequestWithItsHeadersAndQuery) {
  CannedServer server(CannedServer::answer(200, R"({"data": [{"id": "m2"}, {"id": "m1"}]})"));
  EXPECT_EQ(model_ids(server.url(), "sk-test"), (std::vector<std::string>{"m1", "m2"}));
  // The trailing slashes of "/api//" collapse before "models" is added. In the query the number 5
  // becomes text, a space becomes "+", and "密" is sent as its three UTF-8 bytes, percent-encoded.
  // The caller's lower-case "accept" must not displace the fixed Accept header.
  model_catalog(server.url("/api//"), "sk-test", Json({{"X-Api-Key", "k é"}, {"accept", "text/plain"}}),
                Json({{"limit", 5}, {"q", "a b&c/密"}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /v1/models HTTP/1.1");
  EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer sk-test\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Vantry\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")),
            "GET /api/models?limit=5&q=a+b%26c%2F%E5%AF%86 HTTP/1.1");
  EXPECT_EQ(requests[1].find("Authorization"), std::string::npos);  // given headers replace the key
  EXPECT_NE(requests[1].find("\r\nX-Api-Key: k \xE9\r\n"), std::string::npos);  // Latin-1 on the wire
  EXPECT_NE(requests[1].find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].find("text/plain"), std::string::npos);

  // A value has to be a string that fits Latin-1 and has no line break: "é" above passes, "密" does
  // not. A line break would let one value add a header line of its own.
  for (const Json& headers : {Json({{"Bad Name", "v"}}), Json({{"X", "a\r\nInjected: 1"}}), Json({{"X", "密"}}),
                              Json({{"X", 1}}), Json({{"", "v"}})}) {
    EXPECT_EQ(failure_text([&] { model_catalog(server.url(), "", headers, Json()); }), "API 认证请求头格式无效，请检查接入配置")
        << headers.dump();
  }
  EXPECT_EQ(failure_text([&] { model_catalog(server.url(), "key\n"); }), "API 认证请求头格式无效，请检查接入配置");
  EXPECT_EQ(server.requests().size(), 2u);  // nothing was sent for them
}

TEST(ModelCatalog, SizeLimitIsExactAndAnswersMapToTheirTexts) {
  const std::string rows = R"({"data": [{"id": "m"}]})";
  {
    // Trailing spaces are valid JSON whitespace, so the padding brings the body to exactly the
    // limit without changing the list. The next server sends one byte more.
    CannedServer exact(CannedServer::answer(200, rows + std::string(kModelListLimit - rows.size(), ' ')));
    EXPECT_EQ(model_ids(exact.url(), ""), std::vector<std::string>{"m"});
  }
  {
    CannedServer over(CannedServer::answer(200, rows + std::string(kModelListLimit + 1 - rows.size(), ' ')));
    EXPECT_EQ(failure_text([&] { model_ids(over.url(), ""); }), "上游模型列表过大，请手动填写模型 ID");
  }
  // This server would answer with a valid list, so a followed redirect would end in "(no failure)"
  // and also leave a request here. Its address goes out as Location with every status below.
  CannedServer target(CannedServer::answer(200, rows));
  const struct {
    int status;
    const char* text;
  } statuses[] = {
      {401, "上游拒绝访问，请检查 API Key 和模型列表权限"},
      {403, "上游拒绝访问，请检查 API Key 和模型列表权限"},
      {302, "上游要求跳转，请填写最终 API 地址后重试"},
      {301, "上游要求跳转，请填写最终 API 地址后重试"},
      {404, "上游暂不提供模型列表，请检查 API 地址或手动填写模型 ID"},
      {500, "上游暂不提供模型列表，请检查 API 地址或手动填写模型 ID"},
  };
  for (const auto& c : statuses) {
    CannedServer server(
        CannedServer::answer(c.status, R"({"error": "upstream secret detail"})", "Location: " + target.url() + "\r\n"));
    EXPECT_EQ(failure_text([&] { model_ids(server.url(), "k"); }), c.text) << c.status;
  }
  EXPECT_TRUE(target.requests().empty());  // the redirect was never followed

  int port = 0;
  {
    // The server lives only for this block, which leaves a port number that nobody listens on any
    // more. The conversion to a number stops at the "/" after the port.
    CannedServer closed("");
    port = std::stoi(closed.url().substr(std::string("http://127.0.0.1:").size()));
  }
  EXPECT_EQ(failure_text([&] { model_ids("http://127.0.0.1:" + std::to_string(port) + "/v1", ""); }),
            "无法连接上游，请检查 API 地址、网络和证书后重试");
}

}  // namespace
