/*
 * Serves the web client's files and adds "?v=digest" to the references inside them, so a changed
 * file gets a new URL. The constructor maps each public path to its source files, from defaults
 * and then assets.json. A request for a listed path goes through answer(), which keeps one result
 * per path and compares file stamps once that result is too old. If something changed, a Versioner
 * reads the file and all it refers to, and works out digests from the leaves upwards. Paths built
 * from several sources are joined by assemble(), which has its own small cache.
 */
#include "api/web_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/handler.hpp"
#include "api/route_table.hpp"
#include "core/crypto.hpp"
#include "core/json_file.hpp"
#include "core/json.hpp"

namespace fs = std::filesystem;

namespace pelorin::api {

namespace {

constexpr std::size_t kAssembledCacheSize = 16;
// The one stylesheet whose relative references are followed; see parse_reference().
constexpr std::string_view kKatexCss = "/vendor/katex/katex.min.css";
constexpr std::string_view kMermaidScript = "/vendor/mermaid/mermaid.min.js";
constexpr std::string_view kMermaidFrameScript = "/mermaid-render-frame.js";

// Leaves out '.' and '/', which keeps names accepted by pattern_file() inside their directory.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_name(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_name_char); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// stat follows symbolic links, so a link to a regular file counts as one.
bool regular_file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Public paths whose source is not simply the path without its leading slash. "/" must be here, as
// nothing would remain of it.
const std::map<std::string_view, std::string_view>& default_source_overrides() {
  static const std::map<std::string_view, std::string_view> table = {
      {"/", "index.html"},
      {"/foreground-notifications.js", "features/notifications/foreground.js"},
      {"/host.js", "hosts/environment.js"},
      {"/layout.js", "layouts/viewport.js"},
      {"/project-picker.js", "shared/project-picker.js"},
  };
  return table;
}

// Accepts only relative paths that cannot climb out of the web directory. "a/../b.js" is refused,
// while "a..b/c.js" passes because only a whole ".." segment counts.
bool valid_source(std::string_view source) {
  if (source.empty() || source.front() == '/' || source.find('\\') != std::string_view::npos) return false;
  if (source.size() >= 2 && source[1] == ':') return false;  // a drive letter
  std::string_view rest = source;
  while (true) {
    const auto slash = rest.find('/');
    // Without a further slash, substr takes all that is left, so the last segment is checked as
    // well.
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// ---- References --------------------------------------------------------------------------------

enum class RefKind { none, html, manifest, css, script };

// Vendor scripts are served untouched, but vendor stylesheets are still searched. Kind `none`
// means the file's bytes are served as they are.
RefKind ref_kind(std::string_view path) {
  if (path == "/") return RefKind::html;
  if (path == "/manifest.webmanifest") return RefKind::manifest;
  if (path.ends_with(".css")) return RefKind::css;
  if ((path.ends_with(".js") || path.ends_with(".mjs")) && !path.starts_with("/vendor/")) return RefKind::script;
  return RefKind::none;
}

// A half-open byte range covering the URL without its quotes.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// src, href, data-vantry-src, data-vantry-href = "/…" or '/…'
void html_refs(std::string_view text, std::vector<Span>& out) {
  static constexpr std::string_view kNames[] = {"data-vantry-src", "data-vantry-href", "src", "href"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A name must start here: "src" inside "data-src" and "href" inside "xlink:href" are passed
    // over.
    if (i > 0 && (is_name_char(text[i - 1]) || text[i - 1] == ':')) continue;
    for (std::string_view name : kNames) {
      if (text.compare(i, name.size(), name) != 0) continue;
      std::size_t j = i + name.size();
      while (j < text.size() && is_blank(text[j])) ++j;
      // Also reached for a longer name such as "srcset", where an 's' follows instead of '='.
      if (j >= text.size() || text[j] != '=') break;
      ++j;
      while (j < text.size() && is_blank(text[j])) ++j;
      if (j >= text.size() || (text[j] != '"' && text[j] != '\'')) break;
      const char quote = text[j];
      const std::size_t value = j + 1;
      const std::size_t close = text.find(quote, value);
      if (close == std::string_view::npos) break;
      // Only values with a leading slash count. Something like "//host/x.js" gets through here and
      // is dropped later because it is not servable.
      if (close > value && text[value] == '/') out.push_back({value, close});
      // Jumps to the closing quote so that text inside the value is not searched for attributes.
      i = close;
      break;
    }
  }
}

// "src": "/…" and "href": "/…" members
void manifest_refs(std::string_view text, std::vector<Span>& out) {
  for (std::string_view name : {std::string_view("\"src\""), std::string_view("\"href\"")}) {
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      std::size_t j = at + name.size();
      while (j < text.size() && is_blank(text[j])) ++j;
      // Here "src" was a string value or part of other text, not a member name.
      if (j >= text.size() || text[j] != ':') continue;
      ++j;
      while (j < text.size() && is_blank(text[j])) ++j;
      if (j >= text.size() || text[j] != '"') continue;
      const std::size_t value = j + 1;
      std::size_t k = value;
      while (k < text.size() && text[k] != '"' && text[k] != ' ') ++k;
      // A value that is empty, holds a space or does not start with '/' is left alone.
      if (k < text.size() && text[k] == '"' && k > value && text[value] == '/') out.push_back({value, k});
    }
  }
  // The two passes collect all "src" members before any "href", but finish() copies the text from
  // left to right and needs ascending spans.
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
}

// url(…), url("…"), url('…')
void css_refs(std::string_view text, std::vector<Span>& out) {
  // Pushes relative values and data: URLs too, because the KaTeX stylesheet uses relative ones;
  // parse_reference() drops the rest.
  for (std::size_t at = text.find("url("); at != std::string_view::npos; at = text.find("url(", at + 1)) {
    std::size_t j = at + 4;
    if (j >= text.size()) break;
    if (text[j] == '"' || text[j] == '\'') {
      const char quote = text[j];
      const std::size_t close = text.find(quote, j + 1);
      // The quote must be followed directly by ')'. An unterminated string skips just this url(.
      if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ')') continue;
      if (close > j + 1) out.push_back({j + 1, close});
    } else {
      const std::size_t close = text.find(')', j);
      // With no ')' ahead, no later unquoted url( could end either.
      if (close == std::string_view::npos) break;
      const std::string_view value = text.substr(j, close - j);
      if (!value.empty() && value.find_first_of("\"'") == std::string_view::npos) out.push_back({j, close});
    }
  }
}

// '/x.js', "/x.css?y=1": quoted, no quote or white space inside, a known ending before the query
void script_refs(std::string_view text, std::vector<Span>& out) {
  static constexpr std::string_view kEndings[] = {".js", ".mjs", ".css", ".png", ".webmanifest"};
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char quote = text[i];
    // A failed candidate moves the search on by one character only, so its closing quote can still
    // be tried as an opening one.
    if ((quote != '"' && quote != '\'') || text[i + 1] != '/') continue;
    std::size_t k = i + 1;
    while (k < text.size() && text[k] != '"' && text[k] != '\'' && text[k] != '`' && !is_blank(text[k])) ++k;
    if (k >= text.size() || text[k] != quote) continue;
    const std::string_view value = text.substr(i + 1, k - i - 1);
    // The ending is judged without the query: "/x.css?y=1" counts through "/x.css", while
    // "/api/list" has no known ending and stays as it is.
    const std::string_view path = value.substr(0, value.find('?'));
    if (std::any_of(std::begin(kEndings), std::end(kEndings), [&](auto e) { return path.ends_with(e); })) {
      out.push_back({i + 1, k});
      // Skips the closing quote, which would otherwise be tried as the start of another string.
      i = k;
    }
  }
}

// Spans come back in ascending order of their start, which finish() relies on.
std::vector<Span> find_refs(RefKind kind, std::string_view text) {
  std::vector<Span> out;
  switch (kind) {
    case RefKind::html: html_refs(text, out); break;
    case RefKind::manifest: manifest_refs(text, out); break;
    case RefKind::css: css_refs(text, out); break;
    case RefKind::script: script_refs(text, out); break;
    case RefKind::none: break;
  }
  return out;
}

struct Reference {
  std::string target;    // the public path it names
  std::string own_path;  // as written (relative for KaTeX fonts)
  // These views, like `fragment`, point into the parent file's text, so that text must neither
  // move nor change while the reference is in use.
  std::vector<std::string_view> params;
  std::optional<std::string_view> fragment;
};

// Splits a URL for versioned(). "/app.js?v=1&x=2#top" gives own_path "/app.js", params "x=2" and
// fragment "top", from which versioned() makes "/app.js?x=2&v=DIGEST#top". Values with non-ASCII
// bytes, and relative ones outside the KaTeX case, give nothing and stay unchanged.
std::optional<Reference> parse_reference(std::string_view parent, std::string_view value) {
  if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  Reference ref;
  // The fragment goes first, since a '?' behind '#' belongs to the fragment and starts no query.
  if (const auto hash = value.find('#'); hash != std::string_view::npos) {
    ref.fragment = value.substr(hash + 1);
    value = value.substr(0, hash);
  }
  std::string_view query;
  if (const auto mark = value.find('?'); mark != std::string_view::npos) {
    query = value.substr(mark + 1);
    value = value.substr(0, mark);
  }
  ref.own_path = std::string(value);
  if (value.starts_with("/")) {
    ref.target = ref.own_path;
  } else if (parent == kKatexCss && value.starts_with("fonts/")) {
    // The target becomes absolute for the lookup, while own_path stays relative so the stylesheet
    // keeps its own way of writing it.
    ref.target = "/vendor/katex/" + ref.own_path;
  } else {
    return std::nullopt;
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Drops an old version along with empty parameters; otherwise a second "v" would pile up
    // beside the new one.
    if (param.empty() || param.substr(0, param.find('=')) == "v") continue;
    ref.params.push_back(param);
  }
  return ref;
}

// The version goes behind the kept parameters and before the fragment.
std::string versioned(const Reference& ref, const std::string& digest) {
  std::string out = ref.own_path + "?";
  for (const auto& param : ref.params) {
    out += param;
    out += '&';
  }
  out += "v=" + digest;
  if (ref.fragment) {
    out += '#';
    out += *ref.fragment;
  }
  return out;
}

}  // namespace

// ---- Versioning within one request -------------------------------------------------------------

// Served bytes and digests for one request. Files are visited depth first; the strongly
// connected components of the reference graph are found on the recursion stack (Tarjan), and a
// file's served bytes are made once its component is complete: references into the same
// component stay as they are, every other reference gets the digest of its (complete) target.
// When `read` is given, the stamp of every file read or looked for is appended to it.
class Versioner {
 public:
  explicit Versioner(WebAssets& assets, std::vector<WebAssets::FileStamp>* read = nullptr)
      : assets_(assets), read_(read) {}

  // Nothing for a path that is not public. A listed path whose file is missing throws instead.
  std::optional<std::string> served(std::string_view path) {
    if (!servable(path)) return std::nullopt;
    return node(path).served;
  }
  std::optional<std::string> digest(std::string_view path) {
    if (!servable(path)) return std::nullopt;
    return node(path).digest;
  }

 private:
  struct Link {
    Span span;
    Reference ref;
  };
  // What is known of one file. `index` is the order of first visit and -1 before it; `low` is the
  // smallest index found reachable on the stack; `served` and `digest` are empty until finish()
  // has run.
  struct Node {
    std::string source;
    std::vector<Link> links;
    int index = -1;
    int low = -1;
    int component = -1;
    bool on_stack = false;
    std::string served;
    std::string digest;
  };

  // Listed paths count as servable without a look at the disk; pattern files must exist. Only the
  // latter are stamped here, as asset_bytes() stamps the listed ones when it reads them.
  bool servable(std::string_view path) {
    if (WebAssets::in_table(path)) return true;
    auto file = assets_.pattern_file(path);
    if (!file) return false;
    if (!read_) return regular_file_exists(*file);
    // A font that appears later changes the references to it: its absence is part of the closure.
    auto stamp = WebAssets::stamp_of(*file);
    // A missing file is stamped with size -1, and that stamp is recorded all the same.
    const bool exists = stamp.size >= 0;
    read_->push_back(std::move(stamp));
    return exists;
  }

  // Pattern files were stamped when found servable.
  std::string source_of(const std::string& path) {
    if (WebAssets::in_table(path)) return assets_.asset_bytes(path, read_);
    return read_file(*assets_.pattern_file(path));
  }

  // Visits a path at most once, so asking for the served bytes and then the digest does the work a
  // single time.
  Node& node(std::string_view path) {
    auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.index < 0) visit(std::string(path));
    return nodes_.find(path)->second;
  }

  void visit(const std::string& path) {
    // The reference survives the recursive calls below because inserting into a std::map does not
    // move its nodes.
    Node& n = nodes_[path];
    n.index = n.low = counter_++;
    n.on_stack = true;
    stack_.push_back(path);
    // Set once and then left alone: the links' spans and views refer to this text.
    n.source = source_of(path);
    for (const Span& span : find_refs(ref_kind(path), n.source)) {
      auto ref = parse_reference(path, std::string_view(n.source).substr(span.begin, span.end - span.begin));
      // References to the page "/" never get a version, and neither do paths served by something
      // else, such as API calls.
      if (!ref || ref->target == "/" || !servable(ref->target)) continue;
      n.links.push_back({span, std::move(*ref)});
    }
    // Take a.js (index 0) and b.js (index 1) that refer to each other. From b, a is still on the
    // stack, so b's low becomes 0 and b stays there. Back in a, low equals index, and both are
    // popped as one component. A target that is visited and off the stack is complete and changes
    // nothing.
    for (const Link& link : n.links) {
      auto it = nodes_.find(link.ref.target);
      if (it == nodes_.end() || it->second.index < 0) {
        visit(link.ref.target);
        n.low = std::min(n.low, nodes_.find(link.ref.target)->second.low);
      } else if (it->second.on_stack) {
        n.low = std::min(n.low, it->second.index);
      }
    }
    // Not the root of its component: the file stays on the stack until the root pops it.
    if (n.low != n.index) return;
    std::vector<Node*> members;
    const int component = components_++;
    for (;;) {
      const std::string member = std::move(stack_.back());
      stack_.pop_back();
      Node& m = nodes_.find(member)->second;
      m.on_stack = false;
      // Every member needs its number before the first finish(), which compares numbers to tell a
      // cycle from an outside target.
      m.component = component;
      members.push_back(&m);
      if (member == path) break;
    }
    // Targets outside the component were completed earlier, so their digests are ready.
    for (Node* m : members) finish(*m);
  }

  // Copies the source and swaps each outside reference for its versioned form. `at` marks the end
  // of what has been copied.
  void finish(Node& n) {
    std::string out;
    // An estimate: "?v=" and 64 hex digits add 67 characters to a link.
    out.reserve(n.source.size() + n.links.size() * 70);
    std::size_t at = 0;
    for (const Link& link : n.links) {
      const Node& target = nodes_.find(link.ref.target)->second;
      // In a cycle each digest would depend on the other, so none could come first. `at` does not
      // move, and the next append copies this reference unchanged.
      if (target.component == n.component) continue;  // a cycle: left as it is
      out.append(n.source, at, link.span.begin - at);
      out += versioned(link.ref, target.digest);
      at = link.span.end;
    }
    out.append(n.source, at, std::string::npos);
    n.served = std::move(out);
    // Taken over the served bytes, not the source. A changed stylesheet thus alters the reference
    // in index.html and with it the digest of the page.
    n.digest = sha256_hex(n.served);
  }

  WebAssets& assets_;
  std::vector<WebAssets::FileStamp>* read_;
  // Must stay a container with stable addresses, since visit() holds references into it while it
  // grows.
  std::map<std::string, Node, std::less<>> nodes_;
  std::vector<std::string> stack_;
  int counter_ = 0;
  int components_ = 0;
};

// ---- WebAssets ---------------------------------------------------------------------------------

const std::vector<std::string>& WebAssets::public_paths() {
  // The closed list of fixed paths; assets.json may change their sources but cannot add one. A new
  // entry reads the file of the same name unless an override or the layout says otherwise.
  static const std::vector<std::string> paths = {
      "/", "/foreground-notifications.js", "/file-actions.js", "/host.js", "/layout.js", "/permissions.js",
      "/downloads.js", "/downloads.css", "/client-icons/codex.png", "/client-icons/claude.png",
      "/client-icons/deepseek.png", "/client-lifecycle.css", "/client-lifecycle.js", "/client-navigation.js",
      "/client-navigation.css", "/project-picker.js", "/desktop-sessions.js", "/client-accounts.js",
      "/cli-access.js", "/wsl-accounts.js", "/desktop-sessions.css", "/vendor/xterm/xterm.js",
      "/vendor/xterm/addon-fit.js", "/vendor/xterm/xterm.css", "/command-terminal-panel.js", "/list-sync.js",
      "/agents-panel.js", "/side-chat.js", "/terminal-panel.js", "/floating-panel.js", "/git-panel.js",
      "/workbench.js", "/source-view.js", "/code-syntax.js", "/pdf-preview.js", "/html-preview.js",
      "/vendor/pdfjs/pdf.min.mjs", "/vendor/pdfjs/pdf.worker.min.mjs", "/vendor/prism/source-view.min.js",
      "/image-viewer.js", "/mermaid-renderer.js", "/mermaid-render-frame.js", "/vendor/mermaid/mermaid.min.js",
      "/mermaid-viewer.js", "/mermaid-viewer.css", "/mermaid-cards.js", "/mermaid-cards.css", "/workbench.css",
      "/icon-ui.png", "/icon-favicon.png", "/icon-touch.png", "/icon-192.png", "/i18n.js", "/app.js",
      "/bootstrap.js", "/login.js", "/modes.js", "/attachments.js", "/activity.js", "/fast-mode.js", "/accounts.js",
      "/account.js", "/account.css", "/presentation.js", "/presentation.css", "/markdown.js",
      "/message-actions.js", "/timeline.js", "/vendor/markdown-it.min.js", "/vendor/texmath.js",
      "/vendor/katex/katex.min.js", "/vendor/katex/katex.min.css", "/style.css", "/manifest.webmanifest",
      "/icon.png",
      // The offline worker: registered under its versioned URL (index.html carries it), scope "/".
      "/sw.js",
  };
  return paths;
}

// Built once on first use. Its keys are views into the static list above, which is never changed.
bool WebAssets::in_table(std::string_view path) {
  static const std::map<std::string_view, bool, std::less<>> index = [] {
    std::map<std::string_view, bool, std::less<>> out;
    for (const auto& p : public_paths()) out.emplace(p, true);
    return out;
  }();
  return index.count(path) != 0;
}

// "/" has no ending and is tested first; an unknown ending becomes a plain byte stream.
std::string WebAssets::content_type(std::string_view path) {
  if (path == "/") return "text/html; charset=utf-8";
  if (path.ends_with(".js") || path.ends_with(".mjs")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".webmanifest")) return "application/manifest+json";
  if (path.ends_with(".woff2")) return "font/woff2";
  if (path.ends_with(".woff")) return "font/woff";
  if (path.ends_with(".ttf")) return "font/ttf";
  return "application/octet-stream";
}

WebAssets::WebAssets(fs::path web_dir, std::chrono::steady_clock::duration recheck_after)
    : web_dir_(std::move(web_dir)), recheck_after_(recheck_after) {
  for (const auto& path : public_paths()) {
    const auto& overrides = default_source_overrides();
    const auto it = overrides.find(path);
    // "/app.js" maps to "app.js", while "/host.js" takes "hosts/environment.js" from the
    // overrides.
    sources_[path] = {it != overrides.end() ? std::string(it->second) : path.substr(1)};
  }
  const fs::path layout_path = web_dir_ / "assets.json";
  std::string text;
  try {
    text = read_file(layout_path);
  } catch (const std::system_error&) {
    throw std::runtime_error("Missing web asset layout file: " + layout_path.string());
  }
  // Parsing without exceptions yields a discarded value on bad syntax, so the error below can name
  // the file.
  const Json layout = Json::parse(text, nullptr, false);
  if (layout.is_discarded() || !layout.is_object())
    throw std::runtime_error("Malformed web asset layout file: " + layout_path.string());
  for (const auto& [path, value] : layout.items()) {
    if (!in_table(path)) throw std::runtime_error("Invalid web asset layout: " + path);
    std::vector<std::string> sources;
    if (value.is_string()) {
      sources.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      // Keeps at least one source per path, which asset_bytes() needs when it takes the front one.
      if (value.empty()) throw std::runtime_error("Empty web asset layout: " + path);
      for (const auto& item : value) {
        if (!item.is_string()) throw std::runtime_error("Invalid web asset layout: " + path);
        sources.push_back(item.get<std::string>());
      }
    } else {
      throw std::runtime_error("Invalid web asset layout: " + path);
    }
    for (const auto& source : sources) {
      if (!valid_source(source)) throw std::runtime_error("Invalid web asset layout: " + path);
    }
    // Replaces the default outright; the two are not merged.
    sources_[path] = std::move(sources);
  }
}

// Maps font and character map URLs that follow a naming pattern to files. It checks the name
// alone, not whether the file exists. "KaTeX_Main-Regular.woff2" passes with the stem
// "Main-Regular"; "../x.bcmap" fails because its stem holds dots and a slash.
std::optional<fs::path> WebAssets::pattern_file(std::string_view path) const {
  auto stem_ok = [](std::string_view name, std::string_view ext) {
    // The ending is tested first, so the subtraction cannot wrap around for a name shorter than
    // `ext`.
    return name.ends_with(ext) && is_name(name.substr(0, name.size() - ext.size()));
  };
  if (constexpr std::string_view prefix = "/vendor/katex/fonts/"; path.starts_with(prefix)) {
    const std::string_view name = path.substr(prefix.size());
    if (!name.starts_with("KaTeX_")) return std::nullopt;
    const std::string_view rest = name.substr(6);
    if (stem_ok(rest, ".woff2") || stem_ok(rest, ".woff") || stem_ok(rest, ".ttf"))
      return web_dir_ / "vendor/katex/fonts" / std::string(name);
    return std::nullopt;
  }
  if (constexpr std::string_view prefix = "/vendor/pdfjs/cmaps/"; path.starts_with(prefix)) {
    const std::string_view name = path.substr(prefix.size());
    if (stem_ok(name, ".bcmap")) return web_dir_ / "vendor/pdfjs/cmaps" / std::string(name);
    return std::nullopt;
  }
  if (constexpr std::string_view prefix = "/vendor/pdfjs/standard_fonts/"; path.starts_with(prefix)) {
    const std::string_view name = path.substr(prefix.size());
    if (stem_ok(name, ".pfb") || stem_ok(name, ".ttf")) return web_dir_ / "vendor/pdfjs/standard_fonts" / std::string(name);
    return std::nullopt;
  }
  return std::nullopt;
}

WebAssets::FileStamp WebAssets::stamp_of(fs::path path) {
  FileStamp stamp;
  stamp.path = std::move(path);
  struct stat st {};
  if (::stat(stamp.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Anything but a regular file gets -1 throughout, so a file that stays absent compares as
    // unchanged and one that appears as changed.
    stamp.mtime_ns = stamp.ctime_ns = stamp.size = -1;
    return stamp;
  }
  stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The change time also moves when an edit keeps the size and the modification time is set back.
  stamp.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  stamp.size = static_cast<long long>(st.st_size);
  return stamp;
}

bool WebAssets::unchanged(const FileStamp& stamp) {
  const FileStamp now = stamp_of(stamp.path);
  return now.mtime_ns == stamp.mtime_ns && now.ctime_ns == stamp.ctime_ns && now.size == stamp.size;
}

// Joins the sources in order, with nothing between them. The list of stamps is the cache key, so
// an edit to any source misses the cache.
std::string WebAssets::assemble(const std::vector<std::string>& sources, std::vector<FileStamp>* read) {
  std::vector<FileStamp> stamps;
  for (const auto& source : sources) {
    // All stamps are taken before any reading. If a file is edited in between, the newer bytes sit
    // under an old stamp and the next call reads again.
    FileStamp stamp = stamp_of(web_dir_ / source);
    if (stamp.size < 0)
      throw std::system_error(ENOENT, std::generic_category(), "cannot open web file " + stamp.path.string());
    stamps.push_back(std::move(stamp));
  }
  // Recorded before the cache lookup, so a hit reports its files just as a miss does.
  if (read) read->insert(read->end(), stamps.begin(), stamps.end());
  {
    std::lock_guard lock(cache_mutex_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->stamps != stamps) continue;
      // Moves the hit to the front without copying it; the back is then the entry unused for
      // longest.
      cache_.splice(cache_.begin(), cache_, it);
      return cache_.front().bytes;
    }
  }
  std::string bytes;
  // Read without the lock, so slow disks hold up no other bundle. Two threads may do the same
  // work, and the later one replaces the entry of the earlier.
  for (const auto& stamp : stamps) bytes += read_file(stamp.path);
  std::lock_guard lock(cache_mutex_);
  // Removes the outdated entry for the same paths in the same order, so old versions of one bundle
  // do not crowd out others.
  std::erase_if(cache_, [&](const Assembled& entry) {
    if (entry.stamps.size() != stamps.size()) return false;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      if (entry.stamps[i].path != stamps[i].path) return false;
    }
    return true;
  });
  cache_.push_front({std::move(stamps), bytes});
  if (cache_.size() > kAssembledCacheSize) cache_.pop_back();
  return bytes;
}

std::string WebAssets::asset_bytes(std::string_view public_path) { return asset_bytes(public_path, nullptr); }

std::string WebAssets::asset_bytes(std::string_view public_path, std::vector<FileStamp>* read) {
  const auto it = sources_.find(public_path);
  // Pattern files end here too: they are not in sources_ and are read through source_of().
  if (it == sources_.end()) throw std::out_of_range("not a public web path: " + std::string(public_path));
  if (it->second.size() > 1) return assemble(it->second, read);
  // Stamped before reading: an edit in between leaves a stale stamp, so the next check reads again.
  const fs::path file = web_dir_ / it->second.front();
  if (read) read->push_back(stamp_of(file));
  return read_file(file);
}

// Builds an answer from scratch, or gives null for a path that is not servable. The closure
// collects the stamps of everything the result depends on.
std::shared_ptr<const WebAssets::Answer> WebAssets::make_answer(std::string_view public_path) {
  auto fresh = std::make_shared<Answer>();
  Versioner versioner(*this, &fresh->closure);
  auto served = versioner.served(public_path);
  if (!served) return nullptr;
  ++answers_made_;
  fresh->served = std::move(*served);
  fresh->digest = *versioner.digest(public_path);
  auto& closure = fresh->closure;
  std::sort(closure.begin(), closure.end(), [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
  // A file can be stamped more than once, for instance a font named by several rules or looked up
  // again for the digest. One stamp per path saves repeated checks later.
  closure.erase(std::unique(closure.begin(), closure.end(),
                            [](const FileStamp& a, const FileStamp& b) { return a.path == b.path; }),
                closure.end());
  return fresh;
}

WebAssets::Slot& WebAssets::slot(std::string_view public_path) {
  std::lock_guard lock(slots_mutex_);
  auto it = slots_.find(public_path);
  // Slots are held by pointer and never removed here, so the reference returned stays valid after
  // the lock is gone.
  if (it == slots_.end()) it = slots_.emplace(std::string(public_path), std::make_unique<Slot>()).first;
  return *it->second;
}

// Lets one thread check a path while the others wait for its result. Pattern files skip the slot
// and are worked out on every call.
std::shared_ptr<const WebAssets::Answer> WebAssets::answer(std::string_view public_path) {
  if (!in_table(public_path)) return make_answer(public_path);
  Slot& s = slot(public_path);
  using Clock = std::chrono::steady_clock;
  // Any check begun at or after `oldest` has seen every edit this request must see.
  const Clock::time_point oldest = Clock::now() - recheck_after_;
  std::unique_lock lock(s.mutex);
  // Tested again after each wake-up, because the check just finished may have begun too early for
  // this request, which then runs its own.
  while (!s.checked || s.checked_at < oldest) {
    if (s.running) {
      s.changed.wait(lock);
      continue;
    }
    s.running = true;
    const Clock::time_point began = Clock::now();
    // The shared pointer keeps the old answer alive while it is examined without the lock.
    std::shared_ptr<const Answer> kept = s.answer;
    lock.unlock();
    std::shared_ptr<const Answer> next;
    std::exception_ptr failure;
    try {
      // Only compares stamps. If none differs, the same answer object is kept and no file is read.
      const bool same = kept && std::all_of(kept->closure.begin(), kept->closure.end(), unchanged);
      next = same ? kept : make_answer(public_path);
    } catch (...) {
      // Caught so that `running` is always cleared; an exception leaving here would make the
      // waiting threads wait forever.
      failure = std::current_exception();
    }
    lock.lock();
    s.running = false;
    s.checked = true;
    // The start counts, not the end: an edit made during the check may have been missed, so
    // requests that must see it need a later check.
    s.checked_at = began;
    // Null after a failure. The failure is then rethrown to every caller until the next check,
    // which starts from scratch.
    s.answer = std::move(next);
    s.failure = failure;
    s.changed.notify_all();
  }
  if (s.failure) std::rethrow_exception(s.failure);
  return s.answer;
}

std::optional<std::string> WebAssets::served_asset_bytes(std::string_view public_path) {
  auto kept = answer(public_path);
  if (!kept) return std::nullopt;
  return kept->served;
}

std::optional<std::string> WebAssets::current_version(std::string_view public_path) {
  auto kept = answer(public_path);
  if (!kept) return std::nullopt;
  return kept->digest;
}

std::optional<PublicFile> WebAssets::public_file(std::string_view path) {
  if (!in_table(path)) return std::nullopt;
  auto kept = answer(path);
  if (!kept) return std::nullopt;
  // The pointer to the bytes shares ownership of the whole answer, so they outlive a replacement
  // in the slot and are not copied.
  return PublicFile{{}, content_type(path), kept->digest, std::shared_ptr<const std::string>(kept, &kept->served)};
}

// The shell names its scripts with relative paths, which the reference search does not follow, so
// their versions are put in by hand here.
std::string WebAssets::shell_bytes() {
  std::string shell = read_file(web_dir_ / "shared/mermaid-render-shell.html");
  const std::pair<std::string_view, std::string_view> scripts[] = {
      {kMermaidScript, "src=\"vendor/mermaid/mermaid.min.js\""},
      {kMermaidFrameScript, "src=\"mermaid-render-frame.js\""},
  };
  for (const auto& [public_path, attribute] : scripts) {
    const auto first = shell.find(attribute);
    // The attribute must occur exactly once. A shell that was edited out of step fails here and is
    // not served with an unversioned script.
    if (first == std::string::npos || shell.find(attribute, first + 1) != std::string::npos)
      throw std::runtime_error("Missing fixed Mermaid shell script: " + std::string(public_path));
    const auto digest = current_version(public_path);
    if (!digest) throw std::runtime_error("Missing fixed Mermaid shell script: " + std::string(public_path));
    std::string replacement(attribute);
    // Inserted before the closing quote: src="mermaid-render-frame.js" becomes
    // src="mermaid-render-frame.js?v=DIGEST".
    replacement.insert(replacement.size() - 1, "?v=" + *digest);
    shell.replace(first, attribute.size(), replacement);
  }
  return shell;
}

// Read afresh on each call and served without versions.
std::string WebAssets::html_preview_shell_bytes() { return read_file(web_dir_ / "features/workspace/html-preview-shell.html"); }

// ---- Routes ------------------------------------------------------------------------------------

void add_preview_shell_routes(RouteTable& routes, std::shared_ptr<WebAssets> assets) {
  auto shell_route = [](std::shared_ptr<WebAssets> assets, bool mermaid) {
    return [assets = std::move(assets), mermaid](Handler& h) {
      // The routes are registered for all methods, so the method is checked here. A query string
      // is refused with the same 405.
      if (h.request().method() != "GET" || h.request().has_query()) {
        h.output(405, Json{{"error", "请求方式无效"}});
        return true;
      }
      OutputOptions options;
      options.content_type = "text/html; charset=utf-8";
      // Exactly one of the two flags is set, depending on the shell.
      options.preview_shell = !mermaid;
      options.renderer_shell = mermaid;
      h.output_bytes(200, mermaid ? assets->shell_bytes() : assets->html_preview_shell_bytes(), options);
      return true;
    };
  };
  routes.add("*", PathMatcher::exact(std::string(kHtmlPreviewShellPath)), shell_route(assets, false));
  routes.add("*", PathMatcher::exact(std::string(kMermaidShellPath)), shell_route(assets, true));
}

void attach_web_assets(GatewayServer& server, std::shared_ptr<WebAssets> assets) {
  // Passes a copy; the pointer is moved only in the next line. In the other order the server would
  // get a null one.
  server.set_static_files(assets);
  add_preview_shell_routes(server.routes(), std::move(assets));
}

void add_web_files(GatewayStartup& startup, std::filesystem::path web_dir) {
  // The layout is read when the step runs, so its errors appear during startup. `startup` is
  // captured by reference and must outlive the step.
  startup.add_step("Web files", [&startup, web_dir = std::move(web_dir)] {
    auto assets = std::make_shared<WebAssets>(web_dir);
    startup.attach([assets](GatewayServer& server) { attach_web_assets(server, assets); });
  });
}

}  // namespace pelorin::api
