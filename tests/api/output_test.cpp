// Answers: security headers and CSP, gzip, fixed files (ETag, versioned caching, 304, the page
// nonce), pattern routes, downloads and request tracing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "api/gzip.hpp"
#include "api/static_cache.hpp"
#include "core/crypto.hpp"
#include "core/random.hpp"
#include "gateway_fixture.hpp"

namespace pelorin::api::testing {
namespace {

// Checks what an answer looks like on the wire: headers, compression, caching and body bytes. The
// Output fixture adds routes that each provoke one kind of answer, and the tests request them, or
// fixed files placed in files_ or web_, and compare the result. Compressed bodies are unpacked
// again, so the tests compare content and do not depend on the compressor's exact bytes. The cache
// test works on a StaticCache directly, without a request.
bool all_of_set(const std::string& text, std::string_view set) {
  // Empty text must fail here: find_first_not_of also returns npos for it, and a missing nonce or
  // id would then pass.
  return !text.empty() && text.find_first_not_of(set) == std::string::npos;
}
constexpr std::string_view kHexDigits = "0123456789abcdef";
// The 64 characters of URL-safe Base64, without the padding sign.
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns "" when the data is damaged, cut off or unpacks to more than 1 MiB, so a comparison with
// the expected body then fails.
std::string gunzip(const std::string& packed) {
  std::string out(1 << 20, '\0');
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib accept the gzip wrapper and no other.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call has to finish the stream, as the output buffer never grows. Anything but Z_STREAM_END
  // counts as failure.
  int rc = inflate(&zs, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  inflateEnd(&zs);
  return out;
}

// Delivers its data and then either reports the end or fails, which imitates a file that shrank or
// became unreadable during a download.
class ShortStream : public ByteSource {
 public:
  ShortStream(std::string data, bool fail) : data_(std::move(data)), fail_(fail) {}
  std::size_t read(char* buffer, std::size_t size) override {
    // Throws only once all data has been delivered, so the bytes before the failure still reach
    // the client.
    if (pos_ == data_.size() && fail_) throw std::system_error(EIO, std::generic_category(), "read");
    // At the end this is 0, which tells the reader that no more data follows.
    std::size_t n = std::min(size, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  bool fail_;
  std::size_t pos_ = 0;
};

class Output : public GatewayTest {
 protected:
  void add_routes(RouteTable& routes) override {
    // Keeps the shared routes, since tests here also use /t/echo.
    GatewayTest::add_routes(routes);
    routes.add("GET", PathMatcher::exact("/t/big"), [](Handler& h) {
      h.output(200, Json{{"text", std::string(4000, 'a') + "é"}});
      return true;
    }, {RoutePhase::open});
    // Answers compressed through a memo of two: the body is the query's letter, repeated.
    routes.add("GET", PathMatcher::exact("/t/memo"), [](Handler& h) {
      // Static, so it outlives a single request; a memo created per call would never see a repeat.
      static GzipMemo memo(2);
      OutputOptions options;
      options.gzip_memo = &memo;
      options.content_type = "text/plain; charset=utf-8";
      // at(0) throws when the query is empty, so requests must name a letter. Each body is 3003
      // bytes long.
      h.output_bytes(200, std::string(3000, h.request().query().at(0)) + "end", options);
      return true;
    }, {RoutePhase::open});
    routes.add("GET", PathMatcher::exact("/t/noise"), [](Handler& h) {
      OutputOptions options;
      options.content_type = "text/plain; charset=utf-8";
      // Random bytes do not compress, so gzip output would be larger than the input. The text type
      // leaves the size comparison to decide.
      h.output_bytes(200, random_bytes(4000), options);
      return true;
    }, {RoutePhase::open});
    routes.add("GET", PathMatcher::exact("/t/shells"), [](Handler& h) {
      OutputOptions options;
      options.content_type = "text/html; charset=utf-8";
      // Exactly one of the two flags is set: any query other than "renderer" selects the preview.
      options.renderer_shell = h.request().query() == "renderer";
      options.preview_shell = !options.renderer_shell;
      h.output_bytes(200, "<html></html>", options);
      return true;
    }, {RoutePhase::open});
    routes.add("GET", PathMatcher::exact("/t/traced"), [](Handler& h) {
      h.trace("send");
      h.output(200, Json::object());
      return true;
    }, {RoutePhase::open});
    routes.add("GET", PathMatcher::prefix("/t/download/"), [](Handler& h) {
      // "/t/download/" has 12 characters, so the rest of the path is the mode.
      std::string_view mode = h.request().path().substr(12);
      std::string data(150000, 'd');
      DownloadMetadata meta;
      // Taken before the data is cut, so the modes other than "full" announce 150000 bytes and
      // deliver 70000.
      meta.length = data.size();
      meta.etag = "\"e1\"";
      meta.file_name = "报告 #1.txt";
      if (mode != "full") data.resize(70000);  // the file shrank during the transfer
      ShortStream stream(data, mode == "fails");
      h.download_response(meta, stream);
      return true;
    }, {RoutePhase::open});
  }
};

TEST_F(Output, SecurityHeadersAndPolicies) {
  Response r = get("/t/echo");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Server"), "Vantry/0.1");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  // A successful answer does not announce that the connection will close.
  EXPECT_FALSE(r.header("Connection"));
  // Only frame-src varies between ordinary answers; it names the two shell pages under the origin
  // the request came in on.
  auto policy = [](const std::string& frames) {
    return "default-src 'self'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
           "img-src 'self' data:; connect-src 'self'; frame-src " + frames +
           "; frame-ancestors 'none'; base-uri 'none'; form-action 'self'; object-src 'none'";
  };
  const std::string o = origin();
  EXPECT_EQ(r.header("Content-Security-Policy"), policy(o + "/html-preview-shell " + o + "/mermaid-render-shell"));
  // This host is registered as https, so the policy must use that scheme although the test
  // connects over plain HTTP.
  r = get("/t/echo", {{"Host", "tunnel.example"}});
  EXPECT_EQ(r.header("Content-Security-Policy"),
            policy("https://tunnel.example/html-preview-shell https://tunnel.example/mermaid-render-shell"));
  // A refused host must not be echoed into the policy, so no frame source remains.
  r = get("/t/echo", {{"Host", "evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("Content-Security-Policy"), policy("'none'"));

  // The shells are meant to be framed by the gateway's own pages, hence SAMEORIGIN and
  // frame-ancestors 'self' in place of the usual refusal. The preview may run inline scripts but
  // may not connect anywhere.
  r = get("/t/shells?preview");
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "img-src data:; font-src data:; media-src data:; connect-src 'none'; frame-src 'none'; "
            "object-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'");
  // The renderer takes its scripts from the gateway, whose origin is written out, and gets no
  // inline scripts.
  r = get("/t/shells?renderer");
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "sandbox allow-scripts; default-src 'none'; script-src " + o +
                "; style-src 'unsafe-inline'; style-src-attr 'unsafe-inline'; img-src data:; font-src data:; "
                "connect-src 'none'; frame-src 'none'; object-src 'none'; worker-src 'none'; base-uri 'none'; "
                "form-action 'none'; frame-ancestors 'self'");
}

TEST_F(Output, GzipOnlyWhenAcceptedAndSmaller) {
  Response plain = get("/t/big");
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.header("Content-Encoding"));
  EXPECT_EQ(Json::parse(plain.body)["text"].get<std::string>().size(), 4002u);  // "é" kept as UTF-8

  Response packed = get("/t/big", {{"Accept-Encoding", "deflate, gzip"}});
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_LT(packed.body.size(), 1000u);
  // Both requests produce the same JSON, so unpacking must give back the plain answer byte for
  // byte.
  EXPECT_EQ(gunzip(packed.body), plain.body);

  // A quality of 0 means that the client refuses gzip, although the name appears in the header.
  EXPECT_FALSE(get("/t/big", {{"Accept-Encoding", "gzip;q=0"}}).header("Content-Encoding"));
  EXPECT_FALSE(get("/t/noise", {{"Accept-Encoding", "gzip"}}).header("Content-Encoding"));  // not smaller
  EXPECT_FALSE(get("/t/echo", {{"Accept-Encoding", "gzip"}}).header("Content-Encoding"));   // under 1 KiB
}

TEST_F(Output, MemoizedGzipAnswersEachBodyWithItsOwnBytes) {
  // Repeats, new bodies pushing old ones out, and a repeat of an evicted one.
  for (const char letter : std::string("aabacadbba")) {
    // Four letters share two places, so c and d have to push earlier bodies out, whichever entry
    // is dropped. All bodies have the same length and the same ending, so a memo that told them
    // apart by size would return the wrong letter.
    const std::string query = std::string("/t/memo?") + letter;
    Response packed = get(query, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gunzip(packed.body), std::string(3000, letter) + "end") << letter;
  }
  EXPECT_EQ(get("/t/memo?z").body, std::string(3000, 'z') + "end");  // not accepted: plain
}

TEST_F(Output, FixedFileCachingRules) {
  const std::string css = std::string(3000, 'x') + "\n";
  const std::string digest = sha256_hex(css);
  files_->put("/style.css", css, "text/css; charset=utf-8");

  Response r = get("/style.css");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, css);
  EXPECT_EQ(r.header("ETag"), "\"sha256-" + digest + "\"");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");

  // The ETag names the bytes actually sent.
  Response packed = get("/style.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(packed.body), css);
  // Hash of the compressed bytes: the plain and the gzip form of one file carry different ETags.
  const std::string packed_etag = "\"sha256-" + sha256_hex(packed.body) + "\"";
  EXPECT_EQ(packed.header("ETag"), packed_etag);

  struct Case {
    std::string query;
    std::string cache;
  };
  // The long lifetime of 31536000 seconds, 365 days, is granted only when v is the digest of the
  // current content. A trailing "&" is tolerated; a wrong digest, another parameter before or
  // after it, or a repeated v falls back to no-cache.
  const Case versions[] = {
      {"?v=" + digest, "public, max-age=31536000, immutable"},
      {"?v=" + digest + "&", "public, max-age=31536000, immutable"},
      {"?v=" + std::string(64, '0'), "no-cache"},
      {"?v=" + digest + "&x=1", "no-cache"},
      {"?x=1&v=" + digest, "no-cache"},
      {"?v=" + digest + "&v=" + digest, "no-cache"},
  };
  for (const auto& c : versions) EXPECT_EQ(get("/style.css" + c.query).header("Cache-Control"), c.cache) << c.query;

  const std::string etag = "\"sha256-" + digest + "\"";
  struct Conditional {
    std::string if_none_match;
    int status;
  };
  // A weak form, a list containing the tag and "*" all match. The gzip tag gives 200 because these
  // requests do not accept gzip, so the plain form is the one compared.
  const Conditional conditionals[] = {
      {etag, 304},          {"W/" + etag, 304},        {"\"other\", " + etag, 304},
      {"*", 304},           {"\"sha256-0\"", 200},     {packed_etag, 200},
  };
  for (const auto& c : conditionals) {
    Response answer = get("/style.css?v=" + digest, {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(answer.status, c.status) << c.if_none_match;
    if (c.status == 304) {
      EXPECT_EQ(answer.body, "");
      // A 304 has no body, but it repeats the ETag and the caching rule of the full answer.
      EXPECT_FALSE(answer.header("Content-Length"));
      EXPECT_EQ(answer.header("ETag"), etag);
      EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=31536000, immutable");
    }
  }
  // The compressed answer has its own ETag for conditional requests.
  EXPECT_EQ(get("/style.css", {{"Accept-Encoding", "gzip"}, {"If-None-Match", packed_etag}}).status, 304);
}

TEST_F(Output, PageGetsAFreshStyleNonce) {
  // The second <head>, inside the body, shows that the nonce tag is inserted after the first one
  // only.
  files_->put("/", "<!doctype html><html><head><title>x</title></head><body><head></body></html>",
              "text/html; charset=utf-8");
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    Response r = get("/");
    ASSERT_EQ(r.status, 200);
    const std::string marker = "<meta name=\"vantry-style-nonce\" content=\"";
    auto at = r.body.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The nonce is 32 characters long; the exact comparison of the page below would fail for any
    // other length.
    const std::string nonce = r.body.substr(at + marker.size(), 32);
    EXPECT_TRUE(all_of_set(nonce, kUrlSafe));
    nonces.insert(nonce);
    EXPECT_EQ(r.body, "<!doctype html><html><head><meta name=\"vantry-style-nonce\" content=\"" + nonce +
                          "\"><title>x</title></head><body><head></body></html>");
    // The page differs on each request, so it is neither stored nor given an ETag.
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.header("ETag"));
    // The nonce in the policy must equal the one in the page, or the browser would reject the
    // styles that carry it.
    EXPECT_NE(r.header("Content-Security-Policy")->find("style-src 'self' 'nonce-" + nonce + "';"), std::string::npos);
  }
  // The set drops duplicates, so a size of 2 proves that the two nonces differ.
  EXPECT_EQ(nonces.size(), 2u);
}

TEST_F(Output, PatternRoutesServeOnlyPlainNamesThatExist) {
  // These routes read real files below web_dir, not the entries of files_.
  const auto fonts = web_.path() / "vendor/katex/fonts";
  const auto cmaps = web_.path() / "vendor/pdfjs/cmaps";
  const auto standard = web_.path() / "vendor/pdfjs/standard_fonts";
  for (const auto& dir : {fonts, cmaps, standard}) std::filesystem::create_directories(dir);
  std::ofstream(fonts / "KaTeX_Main-Regular.woff2") << "font";
  std::ofstream(cmaps / "UniGB-UCS2-H.bcmap") << "cmap";
  std::ofstream(standard / "FoxitSans.pfb") << "pfb";
  std::ofstream(standard / "LiberationSans-Bold.ttf") << "ttf";
  // Lies one level above cmaps, or two above a file name there, where a path with ".." could lead.
  std::ofstream(web_.path() / "vendor/secret.bcmap") << "secret";
  // A directory whose name fits the pattern: the name alone must not be enough.
  std::filesystem::create_directories(cmaps / "dir.bcmap");

  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // With no login, 401 means that the pattern route declined the request. The refused names cover
  // an empty stem, a missing prefix, a wrong extension, a second dot, and ".." both plain and
  // percent-encoded.
  const std::vector<Case> cases = {
      {"/vendor/katex/fonts/KaTeX_Main-Regular.woff2", 200, "font/woff2"},
      {"/vendor/pdfjs/cmaps/UniGB-UCS2-H.bcmap?v=1", 200, "application/octet-stream"},
      {"/vendor/pdfjs/standard_fonts/FoxitSans.pfb", 200, "application/octet-stream"},
      {"/vendor/pdfjs/standard_fonts/LiberationSans-Bold.ttf", 200, "font/ttf"},
      // Everything else falls through to the login check.
      {"/vendor/katex/fonts/KaTeX_.woff2", 401, ""},
      {"/vendor/katex/fonts/Main-Regular.woff2", 401, ""},
      {"/vendor/katex/fonts/KaTeX_Main-Regular.otf", 401, ""},
      {"/vendor/pdfjs/cmaps/missing.bcmap", 401, ""},
      {"/vendor/pdfjs/cmaps/dir.bcmap", 401, ""},
      {"/vendor/pdfjs/cmaps/../secret.bcmap", 401, ""},
      {"/vendor/pdfjs/cmaps/..%2Fsecret.bcmap", 401, ""},
      {"/vendor/pdfjs/cmaps/.bcmap", 401, ""},
      {"/vendor/pdfjs/standard_fonts/a.b.ttf", 401, ""},
  };
  for (const auto& c : cases) {
    Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
      EXPECT_TRUE(r.header("ETag")) << c.target;
    }
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
  // Fonts are not compressed.
  EXPECT_FALSE(get("/vendor/katex/fonts/KaTeX_Main-Regular.woff2", {{"Accept-Encoding", "gzip"}})
                   .header("Content-Encoding"));
}

TEST(StaticCache, KeepsTheLast32Contents) {
  StaticCache cache;
  auto first = cache.prepare("content 0", "text/plain", false);
  EXPECT_EQ(cache.prepare("content 0", "text/plain", false), first);  // a hit returns the same entry
  EXPECT_NE(cache.prepare("content 0", "text/css", false), first);    // the type is part of the key
  // With the two entries above, 42 different keys have been prepared, 10 more than fit, so
  // "content 0" must have been dropped.
  for (int i = 1; i <= 40; ++i) cache.prepare("content " + std::to_string(i), "text/plain", false);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_NE(cache.prepare("content 0", "text/plain", false), first);  // evicted, prepared anew
}

TEST_F(Output, DownloadsStreamAndCloseWhenTheFileShrinks) {
  Response full = get("/t/download/full");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, std::string(150000, 'd'));
  EXPECT_EQ(full.header("Content-Length"), "150000");
  EXPECT_EQ(full.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.header("ETag"), "\"e1\"");
  EXPECT_EQ(full.header("Cache-Control"), "no-store");
  EXPECT_EQ(full.header("Content-Type"), "application/octet-stream");
  // The name is sent as percent-encoded UTF-8: each Chinese character becomes three bytes, the
  // space %20 and "#" %23.
  EXPECT_EQ(full.header("Content-Disposition"), "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%231.txt");

  // "short" ends early and "fails" throws. Both happen after the headers have gone out, too late
  // for an error status, so closing the connection is the only sign left for the client.
  for (const char* mode : {"short", "fails"}) {
    TestClient client(port_);
    client.send(request("GET", std::string("/t/download/") + mode));
    auto r = client.read_response(false, true);
    ASSERT_TRUE(r) << mode;
    EXPECT_EQ(r->header("Content-Length"), "150000") << mode;
    EXPECT_EQ(r->body.size(), 70000u) << mode;  // a short body, then the end of the stream
  }
}

TEST_F(Output, TracedRequestsCarryTheirId) {
  files_->put("/app.js", "x", "text/javascript; charset=utf-8");
  // The handler's own call to trace() is enough; this request sends no CF-Ray header.
  auto traced = get("/t/traced").header("X-Vantry-Request-Id");
  ASSERT_TRUE(traced);
  EXPECT_EQ(traced->size(), 16u);
  EXPECT_TRUE(all_of_set(*traced, kHexDigits));

  struct Case {
    std::string ray;
    bool traced;
  };
  // The accepted values are 16 hex digits with a three-letter upper-case location, and 20 hex
  // digits without one. Anything else is ignored, and the request is still answered without an id.
  const Case rays[] = {
      {"8f2b3c4d5e6f7a8b-LHR", true},
      {"8f2b3c4d5e6f7a8b9c0d", true},
      {"8f2b3c4d5e6f7a8", false},           // 15 digits
      {"8f2b3c4d5e6f7a8b-lhr", false},      // lower-case location
      {"8f2b3c4d5e6f7a8b-LHRX", false},
      {"zz2b3c4d5e6f7a8b9c0d", false},
  };
  for (const auto& c : rays) {
    auto header = get("/app.js", {{"CF-Ray", c.ray}}).header("X-Vantry-Request-Id");
    EXPECT_EQ(header.has_value(), c.traced) << c.ray;
  }
  EXPECT_FALSE(get("/app.js").header("X-Vantry-Request-Id"));
  // A valid ray alone does not trace this route, unlike the script above.
  EXPECT_FALSE(get("/t/echo", {{"CF-Ray", "8f2b3c4d5e6f7a8b-LHR"}}).header("X-Vantry-Request-Id"));
}

}  // namespace
}  // namespace pelorin::api::testing
