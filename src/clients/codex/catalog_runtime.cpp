/*
 * Locates the Codex executable and holds one JSON-RPC conversation with it over its standard input
 * and output. `start` launches the child and completes the handshake before handing the session
 * out, so callers can go straight to `request`. Each request passes the method allow-list, is
 * written with a fresh id, and then blocks until its answer, the end of the child or the time-out.
 * Start, write and answer failures become CatalogError with a text for the phone, while the
 * technical cause of a failed start or write goes to the log. Destroying the session stops the
 * child.
 */
#include "clients/codex/catalog_runtime.hpp"

#include <cstdlib>
#include <set>
#include <system_error>

#include <unistd.h>

#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace pelorin::codex {
namespace {

namespace fs = std::filesystem;

// The regular-file test matters because directories usually pass the X_OK check too.
bool executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> on_path(const std::string& path, const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty PATH entries, which a shell would read as the current directory, are skipped, so the
    // result does not depend on where this process runs.
    if (!dir.empty() && executable_file(fs::path(dir) / name)) return fs::path(dir) / name;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::optional<fs::path> runtime_in(const fs::path& dir) {
  for (const char* relative : {"resources/codex-cli/bin/codex", "resources/codex"}) {
    if (executable_file(dir / relative)) return dir / relative;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_runtime(const RuntimeSearch& search) {
  for (const char* launcher : {"chatgpt", "codex"}) {
    const auto found = on_path(search.path, launcher);
    if (!found) continue;
    std::error_code error;
    // Links are resolved first because the runtime sits beside the real launcher. If
    // `/usr/bin/codex` links to `/opt/codex/codex`, the search looks under `/opt/codex/resources`,
    // not `/usr/bin/resources`. A launcher with no runtime beside it does not end the search.
    const fs::path resolved = fs::canonical(*found, error);
    if (error) continue;
    if (auto runtime = runtime_in(resolved.parent_path())) return runtime;
  }
  for (const fs::path& root : search.install_roots) {
    if (auto runtime = runtime_in(root)) return runtime;
  }
  return on_path(search.path, "codex");
}

std::optional<fs::path> find_runtime() {
  const char* path = std::getenv("PATH");
  return find_runtime(RuntimeSearch{.path = path != nullptr ? path : ""});
}

bool catalog_method_allowed(const std::string& method, bool permission_read) {
  static const std::set<std::string> reads = {"initialize",  "config/read", "configRequirements/read",
                                              "account/read", "getAuthStatus", "model/list", "skills/list"};
  if (reads.count(method) != 0) return true;
  return permission_read && (method == "permissionProfile/list" || method == "experimentalFeature/list");
}

CatalogSession::CatalogSession(Options options) : options_(std::move(options)) {}

std::unique_ptr<CatalogSession> CatalogSession::start(Options options, std::chrono::milliseconds timeout) {
  if (!options.executable) throw CatalogError(catalog_text::kNoRuntime);
  // From here on the session is owned, so a throw further down, such as a failed handshake,
  // destroys it and thereby stops a child that was already started.
  std::unique_ptr<CatalogSession> session(new CatalogSession(std::move(options)));
  const Options& opts = session->options_;
  auto env = opts.env;
  // Set after copying the caller's variables, so the home given in the options wins over a
  // CODEX_HOME among them.
  env["CODEX_HOME"] = opts.codex_home.string();
  try {
    session->session_ = std::make_unique<JsonLineSession>(PipedChild::start(
        {.argv = {opts.executable->string(), "app-server", "--listen", "stdio://"}, .cwd = opts.cwd, .env = env}));
  } catch (const std::exception& error) {
    log_warning(std::string("catalog runtime could not start: ") + error.what());
    throw CatalogError(catalog_text::kCannotStart);
  }
  log_info("catalog runtime start executable=" + opts.executable->string() + " cwd=" + opts.cwd.string());
  const Json params = {{"clientInfo", {{"name", "vantry_catalog"}, {"title", "Mobile catalog"}, {"version", "0.2"}}},
                       {"capabilities", {{"experimentalApi", true}}}};
  // The order is part of the protocol: the `initialize` answer must arrive before `initialized` is
  // sent, and other requests come after both.
  session->request("initialize", params, timeout);
  session->send({{"method", "initialized"}, {"params", Json::object()}});
  return session;
}

CatalogSession::~CatalogSession() { close(); }

void CatalogSession::send(const Json& message) {
  try {
    session_->send(message);
  } catch (const std::system_error& error) {
    log_warning(std::string("catalog runtime write failed: ") + error.what());
    throw CatalogError(catalog_text::kDisconnected);
  }
}

Json CatalogSession::request(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
  // Checked before anything is written, so a refused method never reaches the runtime.
  if (!catalog_method_allowed(method, options_.permission_read)) throw CatalogError(catalog_text::kReadOnly);
  std::int64_t id = 0;
  try {
    id = session_->send_request(method, params.is_null() ? Json::object() : params);
  } catch (const std::system_error& error) {
    log_warning(std::string("catalog runtime write failed: ") + error.what());
    throw CatalogError(catalog_text::kDisconnected);
  }
  const auto answer = session_->wait_answer(id, timeout);
  using Kind = JsonLineSession::Answer::Kind;
  switch (answer.kind) {
    case Kind::timed_out:
      log_warning("catalog runtime request timed out method=" + method);
      throw CatalogError(answer.skipped ? catalog_text::kTimedOutSkipping : catalog_text::kTimedOut);
    case Kind::ended:
      throw CatalogError(catalog_text::kDisconnected);
    case Kind::error:
      throw CatalogError(text_or(answer.body, "message", catalog_text::kFailed));
    case Kind::result:
      break;
  }
  return answer.body;
}

void CatalogSession::close() {
  // `session_` is still null when the child could not be started, and the destructor comes through
  // here in that case too.
  if (session_) session_->stop(options_.stop_grace, options_.stop_grace);
}

}  // namespace pelorin::codex
