/*
 * Checks how a request head is found and parsed, how a body length is judged, and what the error
 * answers and gzip output look like. The head tests go through outcome(), which feeds bytes to a
 * HeadScanner, cuts the text at head_length() and hands it to parse_request_head(), folding a
 * refusal from either stage into one number. The framing test skips the scanner and builds its
 * heads with head_of(). Feeding the same bytes whole and in pieces shows that the verdict does not
 * depend on how the input is split. The gzip tests stand apart and unpack the result with zlib
 * itself.
 */
#include "api/request_head.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "api/gzip.hpp"

namespace pelorin::api {
namespace {

// Negative, so it cannot be mistaken for an HTTP status or for 0, the silent close.
constexpr int kAccepted = -1;

// Feeds `bytes` to the scanner in pieces of `step` and parses the head it finds: kAccepted, or
// the answer status of the refusal (0 = close silently), or -2 when the head never completes.
int outcome(const std::string& bytes, std::size_t step = 0, RequestHead* parsed = nullptr) {
  HeadScanner scanner;
  std::size_t fed = step == 0 ? bytes.size() : 0;
  for (;;) {
    if (step != 0) fed = std::min(bytes.size(), fed + step);
    // The scanner is given the whole prefix received so far, not just the new piece. The view
    // starts at byte 0 each time, and head_length() is counted from there too.
    auto state = scanner.scan(std::string_view(bytes).substr(0, fed));
    if (state == HeadScanner::State::error) return scanner.error().status;
    if (state == HeadScanner::State::complete) break;
    // Without this exit an incomplete head would loop for ever, since fed stops growing at
    // bytes.size(). It comes after the state checks so that a verdict reached on the last piece
    // still counts.
    if (fed == bytes.size()) return -2;
  }
  RequestHead head;
  // Bytes after the head are cut off before parsing. Empty lines in front of the request line stay
  // in, so the parser has to step over them as the scanner did.
  auto error = parse_request_head(std::string_view(bytes).substr(0, scanner.head_length()), head);
  if (error) return error->status;
  if (parsed) *parsed = head;
  return kAccepted;
}

TEST(RequestHead, ParsesLineTargetAndHeadersInOrderWithRepeats) {
  const std::string bytes =
      "GET /api/x%20y?a=1&b=2#frag HTTP/1.1\r\nHost: h:1\r\nX-Multi: one\r\nx-multi:  two  \r\n"
      "Empty:\r\n\r\nBODY";
  // Step 0 is one single scan, 1 splits every CRLF, and 7 lets the cuts fall at uneven places.
  for (std::size_t step : {0u, 1u, 7u}) {
    RequestHead head;
    ASSERT_EQ(outcome(bytes, step, &head), kAccepted) << "step " << step;
    EXPECT_EQ(head.request_line(), "GET /api/x%20y?a=1&b=2#frag HTTP/1.1");
    EXPECT_EQ(head.method(), "GET");
    EXPECT_EQ(head.target(), "/api/x%20y?a=1&b=2#frag");
    // The path keeps its %20 undecoded, and the query ends before the '#', although target() still
    // holds the fragment.
    EXPECT_EQ(head.path(), "/api/x%20y");
    EXPECT_EQ(head.query(), "a=1&b=2");
    ASSERT_EQ(head.header_count(), 4u);
    // Names keep the spelling they arrived with when read by index; count(), joined() and header()
    // below match them without regard to case.
    EXPECT_EQ(head.header_at(1).name, "X-Multi");
    EXPECT_EQ(head.header_at(2).name, "x-multi");
    EXPECT_EQ(head.header_at(2).value, "two");
    EXPECT_EQ(head.header_at(3).value, "");
    EXPECT_EQ(head.count("X-MULTI"), 2u);
    EXPECT_EQ(head.joined("x-multi"), "one, two");
    EXPECT_EQ(*head.header("host"), "h:1");
    EXPECT_FALSE(head.header("Missing"));
  }
  // Copies own their bytes.
  RequestHead original;
  ASSERT_EQ(outcome(bytes, 0, &original), kAccepted);
  RequestHead copy = original;
  // If the copy held views into the original's buffer, this reset would leave them dangling.
  original = RequestHead();
  EXPECT_EQ(copy.path(), "/api/x%20y");
  EXPECT_EQ(*copy.header("host"), "h:1");
}

TEST(RequestHead, BareLineFeedsAndHttp10) {
  RequestHead head;
  // With a step of 3 the first piece is exactly the two empty lines, so the scanner must go on
  // although no request line has begun.
  ASSERT_EQ(outcome("\n\r\nPOST /p HTTP/1.0\nConnection: keep-alive, Upgrade\n\n", 3, &head), kAccepted);
  EXPECT_EQ(head.request_line(), "POST /p HTTP/1.0");
  EXPECT_EQ(head.version_minor(), 0);
  EXPECT_FALSE(head.has_query());
  EXPECT_TRUE(head.has_token("connection", "KEEP-ALIVE"));
  EXPECT_FALSE(head.has_token("connection", "close"));
}

TEST(RequestHead, LimitsAndMalformedHeads) {
  auto headers = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s;
  };
  // The 16 bytes taken off are "GET /" (5) and " HTTP/1.1" with its CRLF (11), so the limit counts
  // the line ending as well.
  const std::string line_at_limit = "GET /" + std::string(kMaxRequestLine - 16, 'a') + " HTTP/1.1\r\n";
  ASSERT_EQ(line_at_limit.size(), kMaxRequestLine);
  // A head of exactly `size` bytes: three long headers after the request line.
  auto head_of_size = [](std::size_t size) {
    const std::string first = "GET / HTTP/1.1\r\nA: " + std::string(50000, 'a') + "\r\nB: " + std::string(50000, 'b') + "\r\n";
    // The first part is 16 + 50005 + 50005 = 100026 bytes. What is left is the C line, of which 5
    // bytes are "C: " and CRLF. A size below 100033 would wrap the unsigned subtraction.
    const std::size_t rest = size - first.size() - 2;  // the blank line
    return first + "C: " + std::string(rest - 5, 'c') + "\r\n\r\n";
  };
  ASSERT_EQ(head_of_size(kMaxHeadBytes).size(), kMaxHeadBytes);
  std::string empty_lines;
  while (empty_lines.size() <= kMaxHeadBytes) empty_lines += "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    // The expected return of outcome(), so kAccepted and -2 stand beside real statuses.
    int status;
  };
  // The NUL case passes its length, 16 + 6 + 4 = 26, because a plain C string would end at the
  // NUL. Where two limits are broken, the one crossed first in byte order decides: 100000 bytes of
  // empty lines plus 70005 of request line give 431, not 414.
  const std::vector<Case> cases = {
      {"request line at the limit", line_at_limit + "\r\n", kAccepted},
      {"request line over the limit", "GET /" + std::string(kMaxRequestLine, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"endless request line", "GET /" + std::string(kMaxRequestLine + 10, 'a'), 414},
      {"100 header lines", "GET / HTTP/1.1\r\n" + headers(100) + "\r\n", kAccepted},
      {"101 header lines", "GET / HTTP/1.1\r\n" + headers(101) + "\r\n", 431},
      {"header line over the limit", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderLine, 'a') + "\r\n\r\n", 431},
      {"endless header line", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderLine + 10, 'a'), 431},
      {"unknown method", "BREW / HTTP/1.1\r\n\r\n", 501},
      {"asterisk form of an unknown method", "OPTIONS * HTTP/1.1\r\n\r\n", 501},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", 501},
      {"every known method", "PATCH /x HTTP/1.1\r\n\r\n", kAccepted},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505},
      {"HTTP/0.9", "GET /\r\n\r\n", 400},
      {"bad version", "GET / HTP/1.1\r\n\r\n", 400},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"extra word", "GET / HTTP/1.1 x\r\n\r\n", 400},
      {"control in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), 400},
      {"absolute form", "GET http://h/ HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      {"empty lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", kAccepted},
      {"nothing but empty lines", "\r\n\r\n\n", -2},
      {"endless empty lines", empty_lines, 431},
      {"whole head at the limit", head_of_size(kMaxHeadBytes), kAccepted},
      {"whole head over the limit", head_of_size(kMaxHeadBytes + 1), 431},
      {"unfinished head over the limit", head_of_size(kMaxHeadBytes + 10).substr(0, kMaxHeadBytes + 5), 431},
      {"empty lines push the head over the limit", "\r\n" + head_of_size(kMaxHeadBytes), 431},
      {"whole-head limit crossed before the request line's",
       empty_lines.substr(0, 100000) + "GET /" + std::string(70000, 'a'), 431},
      {"unfinished head", "GET / HTTP/1.1\r\nHost: h\r\n", -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.bytes), c.status) << c.name;
    // Pieces of 4096 must give the same verdict as one scan, even where the whole input already
    // breaks two limits at once.
    EXPECT_EQ(outcome(c.bytes, 4096), c.status) << c.name << " (in pieces)";
  }
}

// Each header in `headers` must bring its own CRLF, since only the final blank line is added here.
// The check is an EXPECT because gtest's ASSERT macros return void and cannot be used in a
// function with a result.
RequestHead head_of(const std::string& headers) {
  RequestHead head;
  EXPECT_FALSE(parse_request_head("POST /x HTTP/1.1\r\n" + headers + "\r\n", head));
  return head;
}

TEST(RequestHead, JsonBodyFraming) {
  const std::size_t limit = 1000;
  struct Case {
    std::string headers;
    std::size_t length;
    // Null when the length is accepted; a refusal sets the message and leaves the length at 0.
    const char* error;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // The limit is inclusive: 1000 passes and 1001 is refused. The 29-digit length fits no 64-bit
  // integer, yet is reported as too large and not as malformed. Two equal Content-Length lines are
  // refused as well.
  const std::vector<Case> cases = {
      {json + "Content-Length: 12\r\n", 12, nullptr},
      {"Content-Type: Application/JSON; charset=utf-8\r\nContent-Length: 1000\r\n", 1000, nullptr},
      {json + "Transfer-Encoding: chunked\r\nContent-Length: 12\r\n", 0, "不支持分块请求体"},
      {"Content-Length: 12\r\n", 0, "需要 JSON 请求"},
      {"Content-Type: text/plain\r\nContent-Length: 12\r\n", 0, "需要 JSON 请求"},
      {"Content-Type: application/json/x\r\nContent-Length: 12\r\n", 0, "需要 JSON 请求"},
      {json, 0, "请求长度无效"},
      {json + "Content-Length: 12\r\nContent-Length: 12\r\n", 0, "请求长度无效"},
      {json + "Content-Length: +12\r\n", 0, "请求长度无效"},
      {json + "Content-Length: 1 2\r\n", 0, "请求长度无效"},
      {json + "Content-Length:\r\n", 0, "请求长度无效"},
      {json + "Content-Length: 0\r\n", 0, "请求过大或为空"},
      {json + "Content-Length: 1001\r\n", 0, "请求过大或为空"},
      {json + "Content-Length: 99999999999999999999999999999\r\n", 0, "请求过大或为空"},
  };
  for (const auto& c : cases) {
    BodyLength got = json_body_length(head_of(c.headers), limit);
    EXPECT_EQ(got.length, c.length) << c.headers;
    // EXPECT_STREQ accepts null pointers, and a null matches only another null.
    EXPECT_STREQ(got.error, c.error) << c.headers;
  }
  EXPECT_FALSE(declares_body(head_of("Content-Length: 0\r\n")));
  EXPECT_FALSE(declares_body(head_of("")));
  EXPECT_TRUE(declares_body(head_of("Content-Length: 5\r\n")));
  // A single zero length means no body, but a repeated Content-Length counts as one even when both
  // values are zero.
  EXPECT_TRUE(declares_body(head_of("Content-Length: 0\r\nContent-Length: 00\r\n")));
  EXPECT_TRUE(declares_body(head_of("Transfer-Encoding: chunked\r\n")));
}

TEST(RequestHead, StandardErrorAnswerClosesAndMatchesItsLength) {
  std::string answer = standard_error_response(431);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u);
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nServer: Vantry/0.1\r\n"), std::string::npos);
  auto split = answer.find("\r\n\r\n");
  std::string body = answer.substr(split + 4);
  EXPECT_NE(body.find("431"), std::string::npos);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  // Passing false drops the body but keeps the blank line that ends the head.
  std::string head_only = standard_error_response(405, false);
  EXPECT_EQ(head_only.substr(head_only.find("\r\n\r\n") + 4), "");
}

TEST(Gzip, AcceptanceRule) {
  struct Case {
    const char* header;
    bool accepted;
  };
  // The coding must match as a whole word in any case. A zero or unreadable q refuses it, other
  // parameters are ignored, and "*" does not stand for gzip.
  const Case cases[] = {
      {"gzip", true},         {"deflate, GZIP", true},    {"br;q=1.0, gzip;q=0.5", true},
      {"gzip;q=0", false},    {"gzip; q=0.000", false},   {"gzip;q=abc", false},
      {"x-gzip", false},      {"gzipped", false},         {"", false},
      {"identity", false},    {" gzip ; level=1", true},  {"*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.accepted) << c.header;
}

TEST(Gzip, CompressesDeterministicallyWithZeroTime) {
  std::string data;
  for (int i = 0; i < 500; ++i) data += "line " + std::to_string(i % 7) + "\n";
  auto packed = gzip_compress(data);
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, *gzip_compress(data));
  ASSERT_GT(packed->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);
  // Bytes 4 to 7 of a gzip header hold the time; a real clock value there would make equal input
  // give different output.
  EXPECT_EQ(packed->substr(4, 4), std::string(4, '\0'));  // modification time
  // The 16 spare bytes leave room for output that is too long to show up in the comparison.
  std::string out(data.size() + 16, '\0');
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper only.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(packed->data());
  zs.avail_in = static_cast<uInt>(packed->size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace pelorin::api
