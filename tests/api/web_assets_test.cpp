// Fixed web files: layout, versioned references, assembled files and the preview shells.
#include "api/web_assets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/crypto.hpp"
#include "gateway_fixture.hpp"

namespace pelorin::api::testing {
namespace {

namespace fs = std::filesystem;

// Drives WebAssets over a temporary directory: tests write source files with put, ask for the
// bytes or the version of a public path, and compare them with digests computed here by
// sha256_hex. One fixture calls the object directly, the other attaches it to the gateway's server
// and looks at the HTTP answers. Both build it with a check interval of zero, so an edit made by
// put shows in the next read. assets.json has to be there before a WebAssets is built, because the
// constructor throws without it.
void put(const fs::path& dir, const std::string& relative, const std::string& bytes) {
  fs::create_directories((dir / relative).parent_path());
  std::ofstream out(dir / relative, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// With no interval to wait out, a test can edit a file and read it again without sleeping.
constexpr std::chrono::steady_clock::duration kEveryRequestChecks{0};

class WebAssetsTest : public ::testing::Test {
 protected:
  // The empty layout redirects nothing, so "/app.js" is simply app.js in the directory. Tests that
  // need a layout overwrite this file.
  void SetUp() override { put(dir_.path(), "assets.json", "{}"); }
  // Built on first use, so that a test can still write its own assets.json before the constructor
  // runs.
  WebAssets& assets() {
    if (!assets_) assets_ = std::make_unique<WebAssets>(dir_.path(), kEveryRequestChecks);
    return *assets_;
  }
  std::string served(const std::string& path) { return assets().served_asset_bytes(path).value_or("<none>"); }
  std::string version(const std::string& path) { return assets().current_version(path).value_or("<none>"); }

  TempDir dir_;
  std::unique_ptr<WebAssets> assets_;
};

TEST_F(WebAssetsTest, ReferencesCarryTheDigestOfTheTargetAsServedOnItsOwn) {
  put(dir_.path(), "index.html",
      "<html><head><link rel=\"stylesheet\" href=\"/style.css\">\n"
      "<script type=\"module\" src = '/app.js?x=1&v=old#top'></script>"
      "<img data-vantry-src=\"/icon.png\"><a href=\"/\">home</a><a href=\"https://x.example/app.js\">x</a>"
      "<img srcset=\"/icon.png 1x\"></head></html>");
  put(dir_.path(), "app.js",
      "import { t } from \"/i18n.js\";\nconst icon = '/icon.png';\nconst gone = '/missing.js';\n"
      "const lib = \"/vendor/markdown-it.min.js\";\nconst text = 'a /i18n.js b';\n");
  // The mention of '/app.js' sits in a script comment, yet as a quoted path it counts as a
  // reference. It is what closes the cycle between the two files.
  put(dir_.path(), "i18n.js", "export const t = (k) => k; // see '/app.js'\n");
  put(dir_.path(), "style.css", "body { background: url(/icon.png) } .x { background: url( \"/icon.png\" ) }");
  put(dir_.path(), "icon.png", "\x89PNG fake");
  put(dir_.path(), "vendor/markdown-it.min.js", "var s='/app.js';");

  // The icon refers to nothing, so its served bytes are the file's own and its version is their
  // plain digest.
  const std::string icon = sha256_hex("\x89PNG fake");
  EXPECT_EQ(version("/icon.png"), icon);
  // A vendor script is served byte for byte; /missing.js is no public file and stays.
  EXPECT_EQ(served("/vendor/markdown-it.min.js"), "var s='/app.js';");
  const std::string app = served("/app.js");
  EXPECT_NE(app.find("'/icon.png?v=" + icon + "'"), std::string::npos) << app;
  EXPECT_NE(app.find("'/missing.js'"), std::string::npos);
  EXPECT_NE(app.find("\"/vendor/markdown-it.min.js?v=" + sha256_hex("var s='/app.js';") + "\""), std::string::npos);
  // The quoted text must be a path as a whole; one inside a longer string is left alone.
  EXPECT_NE(app.find("'a /i18n.js b'"), std::string::npos);

  // app.js and i18n.js reach each other: the cycle's references stay as they are, so each file is
  // the same whichever way it is reached.
  EXPECT_NE(app.find("\"/i18n.js\""), std::string::npos);
  EXPECT_NE(served("/i18n.js").find("'/app.js'"), std::string::npos);

  const std::string page = served("/");
  EXPECT_NE(page.find("href=\"/style.css?v=" + version("/style.css") + "\""), std::string::npos) << page;
  // The expected digest is that of app.js as served, after its own references were rewritten, so a
  // new icon also gives app.js a new version. In the page's reference only the value of v is
  // replaced: "x=1", the fragment, the single quotes and the blanks around "=" all survive.
  EXPECT_NE(page.find("src = '/app.js?x=1&v=" + sha256_hex(app) + "#top'"), std::string::npos) << page;
  EXPECT_NE(page.find("data-vantry-src=\"/icon.png?v=" + icon + "\""), std::string::npos);
  // The link to the page itself and the srcset attribute stay bare.
  EXPECT_NE(page.find("<a href=\"/\">"), std::string::npos);
  EXPECT_NE(page.find("srcset=\"/icon.png 1x\""), std::string::npos);
  // The style sheet carries the same icon version in both of its forms.
  EXPECT_EQ(served("/style.css"), "body { background: url(/icon.png?v=" + icon + ") } .x { background: url( \"/icon.png\" ) }");
}

TEST_F(WebAssetsTest, ManifestAndKatexFontReferences) {
  put(dir_.path(), "manifest.webmanifest",
      R"({"icons": [{"src": "/icon-192.png", "sizes": "192x192"}, {"src" : "/icon.png"}], "start_url": "/",)"
      R"( "x": {"href": "/icon.png with blank"}})");
  put(dir_.path(), "icon.png", "A");
  put(dir_.path(), "icon-192.png", "B");
  // Both "src" values are versioned, with or without a blank before the colon. The start_url "/"
  // stays, and so does the href, because its value goes on after the file name.
  const std::string manifest = served("/manifest.webmanifest");
  EXPECT_NE(manifest.find("\"src\": \"/icon-192.png?v=" + sha256_hex("B") + "\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"src\" : \"/icon.png?v=" + sha256_hex("A") + "\""), std::string::npos);
  EXPECT_NE(manifest.find("\"start_url\": \"/\""), std::string::npos);
  EXPECT_NE(manifest.find("\"/icon.png with blank\""), std::string::npos);

  put(dir_.path(), "vendor/katex/katex.min.css",
      "@font-face{src:url(fonts/KaTeX_Main-Regular.woff2) format(\"woff2\"),url(fonts/KaTeX_Gone.woff)}"
      ".a{background:url(other/x.png)}");
  put(dir_.path(), "vendor/katex/fonts/KaTeX_Main-Regular.woff2", "font");
  // References in this style sheet are relative to its own folder. The font that exists gets its
  // digest; the one that was never written and the path outside fonts/ are left as they were.
  EXPECT_EQ(served("/vendor/katex/katex.min.css"),
            "@font-face{src:url(fonts/KaTeX_Main-Regular.woff2?v=" + sha256_hex("font") +
                ") format(\"woff2\"),url(fonts/KaTeX_Gone.woff)}.a{background:url(other/x.png)}");
  EXPECT_EQ(version("/vendor/katex/fonts/KaTeX_Main-Regular.woff2"), sha256_hex("font"));
  EXPECT_FALSE(assets().served_asset_bytes("/vendor/katex/fonts/KaTeX_Gone.woff"));
  EXPECT_FALSE(assets().served_asset_bytes("/not-public.js"));
}

TEST_F(WebAssetsTest, LayoutArraysAreConcatenatedAndReadAgainWhenEdited) {
  // A layout value is one file or an array of files. The array's files are joined in the listed
  // order with nothing between them, so each part has to end its own last line.
  put(dir_.path(), "assets.json", R"({"/app.js": ["parts/a.js", "parts/b.js"], "/style.css": "css/main.css"})");
  put(dir_.path(), "parts/a.js", "const a = 1;\n");
  put(dir_.path(), "parts/b.js", "const b = 2;\n");
  put(dir_.path(), "css/main.css", "p{}");
  EXPECT_EQ(served("/app.js"), "const a = 1;\nconst b = 2;\n");
  EXPECT_EQ(served("/style.css"), "p{}");
  EXPECT_EQ(served("/app.js"), "const a = 1;\nconst b = 2;\n");  // from the cache
  put(dir_.path(), "parts/b.js", "const b = 22;\n");
  EXPECT_EQ(served("/app.js"), "const a = 1;\nconst b = 22;\n");
}

// Edits write a different length, so that an edit within one clock tick still changes the stamp.
TEST_F(WebAssetsTest, AnswersAreKeptUntilAFileInTheirClosureChanges) {
  // The chain is "/" to /app.js (app.js plus parts/extra.js) to /presentation.js to /icon.png.
  // Nothing in it names style.css, which is why that file serves as the edit outside the closure.
  put(dir_.path(), "assets.json", R"({"/app.js": ["app.js", "parts/extra.js"]})");
  put(dir_.path(), "index.html", "<script type=\"module\" src=\"/app.js\"></script>");
  put(dir_.path(), "app.js", "import { h } from '/presentation.js';\n");
  put(dir_.path(), "parts/extra.js", "const extra = 1;\n");
  put(dir_.path(), "presentation.js", "export const h = '/icon.png';\n");
  put(dir_.path(), "icon.png", "A");
  put(dir_.path(), "style.css", "p{}");

  const std::string page = served("/");
  const std::string app = version("/app.js");
  // Equal bytes alone could not tell a kept answer from one made again with the same result; the
  // unchanged count can.
  const std::size_t made = assets().answers_made();
  // Unchanged files, or a change outside the closure: the kept answers are served.
  put(dir_.path(), "style.css", "p{color:red}");
  EXPECT_EQ(served("/"), page);
  EXPECT_EQ(version("/app.js"), app);
  EXPECT_EQ(assets().answers_made(), made);

  // A change two references deep reaches the page through every version on the way.
  struct Edit {
    const char* file;
    const char* bytes;
  };
  // The icon has to be edited first: the new presentation.js no longer refers to it, so from then
  // on a change of the icon would not reach the page.
  for (const Edit& edit : {Edit{"icon.png", "BB"}, Edit{"presentation.js", "export const h = 2;\n"},
                           Edit{"parts/extra.js", "const extra = 22;\n"}}) {
    SCOPED_TRACE(edit.file);
    // Taken afresh for each edit, since values from before the loop would already differ because
    // of the earlier edits and prove nothing about this one.
    const std::string before_page = served("/");
    const std::string before_app = version("/app.js");
    put(dir_.path(), edit.file, edit.bytes);
    const std::string after_app = version("/app.js");
    EXPECT_NE(after_app, before_app);
    // The version must match the bytes served now; otherwise the page would point to a digest that
    // no answer has.
    EXPECT_EQ(after_app, sha256_hex(served("/app.js")));
    const std::string after_page = served("/");
    EXPECT_NE(after_page, before_page);
    EXPECT_NE(after_page.find("/app.js?v=" + after_app), std::string::npos) << after_page;
  }

  // A KaTeX font that is missing at first is part of the closure too: once it exists, the style
  // sheet versions its reference; once it is gone again, the reference is bare again.
  const std::string css = "@font-face{src:url(fonts/KaTeX_Main-Regular.woff2)}";
  put(dir_.path(), "vendor/katex/katex.min.css", css);
  EXPECT_EQ(served("/vendor/katex/katex.min.css"), css);
  put(dir_.path(), "vendor/katex/fonts/KaTeX_Main-Regular.woff2", "font");
  EXPECT_EQ(served("/vendor/katex/katex.min.css"),
            "@font-face{src:url(fonts/KaTeX_Main-Regular.woff2?v=" + sha256_hex("font") + ")}");
  // The reference has to lose its version again here, so the kept style sheet must notice a file
  // that vanishes as well as one that appears.
  fs::remove(dir_.path() / "vendor/katex/fonts/KaTeX_Main-Regular.woff2");
  EXPECT_EQ(served("/vendor/katex/katex.min.css"), css);
  EXPECT_FALSE(assets().served_asset_bytes("/vendor/katex/fonts/KaTeX_Main-Regular.woff2"));

  // With a check interval, an edit is served once the interval has passed.
  WebAssets spaced(dir_.path(), std::chrono::milliseconds(30));
  const std::string first = *spaced.served_asset_bytes("/app.js");
  put(dir_.path(), "app.js", "import { h } from '/presentation.js'; // edited\n");
  // The 40 ms outlast the 30 ms interval. Nothing is checked about a read before that, because on
  // a slow machine the interval might already be over.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_NE(*spaced.served_asset_bytes("/app.js"), first);
}

TEST_F(WebAssetsTest, MalformedLayoutsStopConstruction) {
  // Targets must stay inside the web directory: "a/../../b.js" climbs one level above it even
  // though it starts with a folder, and one bad entry spoils an array whose other entry is fine.
  // An absolute path, a backslash, an empty array and a number are refused too. The message names
  // the public path, not the target.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"/app.js": "../secret.js"})", "Invalid web asset layout: /app.js"},
      {R"({"/app.js": ["ok.js", "a/../../b.js"]})", "Invalid web asset layout: /app.js"},
      {R"({"/app.js": "/etc/passwd"})", "Invalid web asset layout: /app.js"},
      {R"({"/app.js": "a\\b.js"})", "Invalid web asset layout: /app.js"},
      {R"({"/app.js": []})", "Empty web asset layout: /app.js"},
      {R"({"/app.js": 7})", "Invalid web asset layout: /app.js"},
  };
  for (const auto& [layout, message] : cases) {
    put(dir_.path(), "assets.json", layout);
    try {
      // None of the targets exist on disk, yet the expected messages are about the layout: it is
      // judged before any file is needed.
      WebAssets assets(dir_.path());
      ADD_FAILURE() << layout;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  fs::remove(dir_.path() / "assets.json");
  EXPECT_THROW(WebAssets assets(dir_.path()), std::runtime_error);
  // Valid JSON, but a layout has to be an object.
  put(dir_.path(), "assets.json", "[]");
  EXPECT_THROW(WebAssets assets(dir_.path()), std::runtime_error);
}

TEST_F(WebAssetsTest, MermaidShellVersionsItsTwoScripts) {
  put(dir_.path(), "vendor/mermaid/mermaid.min.js", "mermaid");
  put(dir_.path(), "mermaid-render-frame.js", "frame");
  put(dir_.path(), "shared/mermaid-render-shell.html",
      "<script src=\"vendor/mermaid/mermaid.min.js\"></script><script src=\"mermaid-render-frame.js\"></script>");
  // The shell names its scripts without a leading slash, and the expected text keeps them relative
  // and only adds the digests.
  EXPECT_EQ(assets().shell_bytes(), "<script src=\"vendor/mermaid/mermaid.min.js?v=" + sha256_hex("mermaid") +
                                        "\"></script><script src=\"mermaid-render-frame.js?v=" + sha256_hex("frame") +
                                        "\"></script>");
  // The frame script has to appear exactly once. The first shell lacks it and the second has it
  // twice, and both end in the same message.
  for (const char* shell : {"<script src=\"vendor/mermaid/mermaid.min.js\"></script>",
                            "<script src=\"vendor/mermaid/mermaid.min.js\"></script><script src=\"mermaid-render-frame.js\">"
                            "</script><script src=\"mermaid-render-frame.js\"></script>"}) {
    put(dir_.path(), "shared/mermaid-render-shell.html", shell);
    try {
      assets().shell_bytes();
      ADD_FAILURE() << shell;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Missing fixed Mermaid shell script: /mermaid-render-frame.js");
    }
  }
}

// Served through the gateway: caching by version, and the shells behind the login check.
class WebAssetsServedTest : public GatewayTest {
 protected:
  // The route table is left unused, as attach_web_assets works on the server itself. The files
  // come first because the WebAssets constructor needs assets.json.
  void add_routes(RouteTable&) override {
    put(web_.path(), "assets.json", "{}");
    put(web_.path(), "index.html", "<!doctype html><html><head><script src=\"/app.js\"></script></head></html>");
    put(web_.path(), "app.js", "console.log('/style.css');");
    put(web_.path(), "style.css", "body{}");
    put(web_.path(), "features/workspace/html-preview-shell.html", "<html>preview</html>");
    put(web_.path(), "vendor/mermaid/mermaid.min.js", "mermaid");
    put(web_.path(), "mermaid-render-frame.js", "frame");
    put(web_.path(), "shared/mermaid-render-shell.html",
        "<script src=\"vendor/mermaid/mermaid.min.js\"></script><script src=\"mermaid-render-frame.js\"></script>");
    assets_ = std::make_shared<WebAssets>(web_.path(), kEveryRequestChecks);
    attach_web_assets(*server_, assets_);
    fake_ = std::make_shared<FakeAuth>();
    // "tok" is the value logged_in sends as the cookie, and "csrf" the one the POST check sends in
    // X-CSRF-Token.
    fake_->add("tok", "csrf", std::nullopt);
    server_->set_authenticator(fake_);
  }
  Headers logged_in() const { return {{"Cookie", std::string(FakeAuth::kCookie) + "=tok"}}; }

  // Shared with the server, so a test can ask the very object that answers the requests for its
  // versions and shell bytes.
  std::shared_ptr<WebAssets> assets_;
  std::shared_ptr<FakeAuth> fake_;
};

TEST_F(WebAssetsServedTest, PageAndVersionedFiles) {
  const Response page = get("/");
  ASSERT_EQ(page.status, 200);
  const std::string app_version = *assets_->current_version("/app.js");
  EXPECT_NE(page.body.find("src=\"/app.js?v=" + app_version + "\""), std::string::npos) << page.body;
  // index.html as written above has no such tag; it is added while the page is served.
  EXPECT_NE(page.body.find("<meta name=\"vantry-style-nonce\""), std::string::npos);

  const Response versioned = get("/app.js?v=" + app_version);
  // An address with the current version stands for fixed bytes, so it may be kept for 31536000
  // seconds, which is 365 days. A version that does not match, such as 0000 below, gets
  // "no-cache", or a browser could hold today's bytes under the wrong version.
  EXPECT_EQ(versioned.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(versioned.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(sha256_hex(versioned.body), app_version);
  EXPECT_EQ(get("/app.js?v=0000").header("Cache-Control"), "no-cache");

  // An edit is served at once, with its new version in the page and a new ETag.
  const auto etag = get("/app.js").header("ETag");
  put(web_.path(), "app.js", "console.log('/style.css', 2);");
  const Response edited = get("/app.js");
  // Only the literal that is exactly the path gains a version; the digest is that of style.css,
  // which did not change.
  EXPECT_EQ(edited.body, "console.log('/style.css?v=" + sha256_hex("body{}") + "', 2);");
  EXPECT_NE(edited.header("ETag"), etag);
  EXPECT_NE(get("/").body.find("src=\"/app.js?v=" + sha256_hex(edited.body) + "\""), std::string::npos);
}

TEST_F(WebAssetsServedTest, PreviewShellsNeedLoginAndRefuseQueriesAndPosts) {
  // Sent without the cookie, so the login check has to answer before the shell does.
  EXPECT_EQ(get("/html-preview-shell").status, 401);

  const Response preview = get("/html-preview-shell", logged_in());
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body, "<html>preview</html>");
  EXPECT_EQ(preview.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(preview.header("Cache-Control"), "no-store");
  EXPECT_EQ(preview.header("Content-Type"), "text/html; charset=utf-8");
  // rfind with position 0 matches only at the start, so this pins the first directives and leaves
  // the rest of the policy open. A missing header becomes an empty string and fails the check.
  EXPECT_EQ(preview.header("Content-Security-Policy").value_or("").rfind("sandbox allow-scripts; default-src 'none'; "
                                                                         "script-src 'unsafe-inline';", 0),
            0u);

  const Response mermaid = get("/mermaid-render-shell", logged_in());
  ASSERT_EQ(mermaid.status, 200);
  EXPECT_EQ(mermaid.body, assets_->shell_bytes());
  // This shell loads its scripts as files, so its policy has to name the server's own origin,
  // whereas the preview shell allows inline scripts.
  EXPECT_NE(mermaid.header("Content-Security-Policy").value_or("").find("script-src " + origin() + ";"),
            std::string::npos);

  for (const char* path : {"/html-preview-shell", "/mermaid-render-shell"}) {
    // The login is valid here, so the refusal comes from the query alone.
    const Response query = get(std::string(path) + "?x=1", logged_in());
    EXPECT_EQ(query.status, 405);
    EXPECT_EQ(error_of(query), "请求方式无效");
    Headers headers = logged_in();
    // With the token present, the 405 below is due to the method and not to a failed CSRF check.
    headers.push_back({"X-CSRF-Token", "csrf"});
    EXPECT_EQ(post_json(path, "{}", headers).status, 405);
  }
}

}  // namespace
}  // namespace pelorin::api::testing
