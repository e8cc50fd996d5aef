// The phone page's fixed files: the public path table, the asset layout (assets.json, read once
// at start), assembled files, versioned references and the two sandboxed preview shells.
//
// Every reference to another public file inside the page, the manifest, style sheets and the
// page's own scripts is rewritten to carry ?v=<SHA-256 of the target as served>, so browsers may
// cache every file for a year. Within one request each file's digest is computed once, and the
// version written into a parent is always the digest of the child as it is served on its own:
// references inside a reference cycle (files that reach each other) stay unversioned, which
// keeps every file's served bytes independent of the route by which it was reached.
//
// Each answer (served bytes and digest) is kept together with the stamps (mtime, ctime, size) of
// every source file in its reference closure, missing pattern files included; a later request
// only stats those files and versions again when one of them changed. A check's outcome serves
// every request that arrives within `recheck_after` of the check's start, and requests that
// arrive while a check is running wait for it (or for the next one, when it started too long
// before them), so a busy path costs a few stats per request, not its whole closure, and an edit
// is served at most `recheck_after` after it was made (the same order as the file system's own
// timestamp granularity, which the stamps rely on anyway). Every table path served once stays
// kept (the table is fixed, so this is bounded by the web directory's size); paths outside the
// table are versioned on every call.
//
// Thread-safe: the layout is immutable after construction; the assembled-file cache, the slot
// table and each slot have their own mutex; checks and versioning run outside all of them, with
// per-call scratch state (one check at a time per slot).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/static_files.hpp"

namespace pelorin::api {

class GatewayServer;
class GatewayStartup;
class RouteTable;

inline constexpr std::string_view kHtmlPreviewShellPath = "/html-preview-shell";
inline constexpr std::string_view kMermaidShellPath = "/mermaid-render-shell";

class WebAssets final : public StaticFiles {
 public:
  // Reads `web_dir`/assets.json. Throws std::runtime_error when it is missing or malformed:
  // "Empty web asset layout: <path>" for an empty array, "Invalid web asset layout: <path>" for a
  // source that is absolute, has a ".." component or a backslash (or is not text).
  // `recheck_after`: see above; zero makes every request check (tests).
  explicit WebAssets(std::filesystem::path web_dir,
                     std::chrono::steady_clock::duration recheck_after = std::chrono::milliseconds(10));
  WebAssets(const WebAssets&) = delete;
  WebAssets& operator=(const WebAssets&) = delete;

  std::optional<PublicFile> public_file(std::string_view path) override;

  static const std::vector<std::string>& public_paths();
  static bool in_table(std::string_view path);
  static std::string content_type(std::string_view public_path);

  // The source bytes of a table path (the concatenation for a layout array). Throws
  // std::system_error when a source file cannot be read, std::out_of_range for other paths.
  std::string asset_bytes(std::string_view public_path);
  // What the gateway sends for a table path or an existing pattern-route file; nothing otherwise.
  std::optional<std::string> served_asset_bytes(std::string_view public_path);
  // SHA-256 (hex) of the served bytes; nothing when the path is not served.
  std::optional<std::string> current_version(std::string_view public_path);
  // The diagram render shell with its two scripts versioned. Throws std::runtime_error
  // "Missing fixed Mermaid shell script: <path>" when a script reference is missing or repeated.
  std::string shell_bytes();
  std::string html_preview_shell_bytes();

  const std::filesystem::path& web_dir() const { return web_dir_; }
  // How many answers were versioned from their sources so far (the rest were kept answers).
  std::size_t answers_made() const { return answers_made_.load(); }
  // The file behind a pattern route (KaTeX fonts, pdf.js maps and fonts) when its name is
  // well formed; whether it exists is not checked.
  std::optional<std::filesystem::path> pattern_file(std::string_view public_path) const;

 private:
  friend class Versioner;
  struct FileStamp {
    std::filesystem::path path;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    long long size = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // A file's stamp now; a missing or non-regular file has every figure -1.
  static FileStamp stamp_of(std::filesystem::path path);
  struct Answer {
    std::vector<FileStamp> closure;  // every file read (or looked for) to make `served`
    std::string served;
    std::string digest;
  };
  struct Assembled {
    std::vector<FileStamp> stamps;
    std::string bytes;
  };

  std::string assemble(const std::vector<std::string>& sources, std::vector<FileStamp>* read);
  std::string asset_bytes(std::string_view public_path, std::vector<FileStamp>* read);
  // The kept answer for a servable path (versioned again when its closure changed); null for a
  // path that is not served.
  std::shared_ptr<const Answer> answer(std::string_view public_path);
  std::shared_ptr<const Answer> make_answer(std::string_view public_path);
  // Whether `stamp` is still the file's stamp.
  static bool unchanged(const FileStamp& stamp);
  // One table path's kept answer and its checks: `answer` (or `failure`) is the outcome of the
  // last check, begun at `checked_at`; another one runs when `running`.
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool checked = false;
    std::chrono::steady_clock::time_point checked_at;
    std::shared_ptr<const Answer> answer;
    std::exception_ptr failure;
  };
  Slot& slot(std::string_view public_path);

  const std::filesystem::path web_dir_;
  const std::chrono::steady_clock::duration recheck_after_;
  std::map<std::string, std::vector<std::string>, std::less<>> sources_;  // public path → sources

  std::mutex cache_mutex_;
  std::list<Assembled> cache_;  // most recently used first, at most 16

  std::mutex slots_mutex_;
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots_;  // table paths only
  std::atomic<std::size_t> answers_made_{0};
};

// GET /html-preview-shell and /mermaid-render-shell, after the login check.
void add_preview_shell_routes(RouteTable& routes, std::shared_ptr<WebAssets> assets);

// Serves `assets` as the gateway's fixed files and adds the preview shell routes.
void attach_web_assets(GatewayServer& server, std::shared_ptr<WebAssets> assets);

// The web files feature: a step that reads `web_dir`'s layout before the listener is bound (a bad
// assets.json stops start-up) and attaches the files to the gateway.
void add_web_files(GatewayStartup& startup, std::filesystem::path web_dir);

}  // namespace pelorin::api
