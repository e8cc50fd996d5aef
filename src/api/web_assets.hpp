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
// Thread-safe: the layout is immutable after construction; the assembled-file cache has its own
// mutex; each request versions with its own scratch state.
#pragma once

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
  explicit WebAssets(std::filesystem::path web_dir);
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
  struct Assembled {
    std::vector<FileStamp> stamps;
    std::string bytes;
  };

  std::string assemble(const std::vector<std::string>& sources);

  const std::filesystem::path web_dir_;
  std::map<std::string, std::vector<std::string>, std::less<>> sources_;  // public path → sources

  std::mutex cache_mutex_;
  std::list<Assembled> cache_;  // most recently used first, at most 16
};

// GET /html-preview-shell and /mermaid-render-shell, after the login check.
void add_preview_shell_routes(RouteTable& routes, std::shared_ptr<WebAssets> assets);

// Serves `assets` as the gateway's fixed files and adds the preview shell routes.
void attach_web_assets(GatewayServer& server, std::shared_ptr<WebAssets> assets);

// The web files feature: a step that reads `web_dir`'s layout before the listener is bound (a bad
// assets.json stops start-up) and attaches the files to the gateway.
void add_web_files(GatewayStartup& startup, std::filesystem::path web_dir);

}  // namespace pelorin::api
