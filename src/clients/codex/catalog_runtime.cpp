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

bool executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> on_path(const std::string& path, const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
  std::unique_ptr<CatalogSession> session(new CatalogSession(std::move(options)));
  const Options& opts = session->options_;
  auto env = opts.env;
  env["CODEX_HOME"] = opts.codex_home.string();
  try {
    session->child_ = PipedChild::start(
        {.argv = {opts.executable->string(), "app-server", "--listen", "stdio://"}, .cwd = opts.cwd, .env = env});
  } catch (const std::exception& error) {
    log_warning(std::string("catalog runtime could not start: ") + error.what());
    throw CatalogError(catalog_text::kCannotStart);
  }
  log_info("catalog runtime start executable=" + opts.executable->string() + " cwd=" + opts.cwd.string());
  session->reader_ = std::thread([raw = session.get()] { raw->read_loop(); });
  const Json params = {{"clientInfo", {{"name", "vantry_catalog"}, {"title", "Mobile catalog"}, {"version", "0.2"}}},
                       {"capabilities", {{"experimentalApi", true}}}};
  session->request("initialize", params, timeout);
  session->send({{"method", "initialized"}, {"params", Json::object()}});
  return session;
}

CatalogSession::~CatalogSession() { close(); }

void CatalogSession::send(const Json& message) {
  try {
    child_->sendall(compact_json(message) + "\n");
  } catch (const std::system_error& error) {
    log_warning(std::string("catalog runtime write failed: ") + error.what());
    throw CatalogError(catalog_text::kDisconnected);
  }
}

Json CatalogSession::request(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
  if (!catalog_method_allowed(method, options_.permission_read)) throw CatalogError(catalog_text::kReadOnly);
  const std::int64_t id = next_id_++;
  send({{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool skipped = false;
  MutexLock lock(mutex_);
  for (;;) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (!lock.wait_for(arrived_, left, [&]() REQUIRES(mutex_) { return !messages_.empty() || ended_; })) {
      log_warning("catalog runtime request timed out method=" + method);
      throw CatalogError(skipped ? catalog_text::kTimedOutSkipping : catalog_text::kTimedOut);
    }
    if (messages_.empty()) throw CatalogError(catalog_text::kDisconnected);
    Json message = std::move(messages_.front());
    messages_.pop_front();
    const Json* answer_id = field(message, "id");
    if (answer_id == nullptr || *answer_id != Json(id) || message.contains("method")) {
      skipped = true;
      continue;
    }
    if (const Json* error = field(message, "error")) {
      throw CatalogError(text_or(*error, "message", catalog_text::kFailed));
    }
    const Json* result = field(message, "result");
    return result != nullptr ? *result : Json::object();
  }
}

void CatalogSession::read_loop() {
  std::string buffer;
  char chunk[65536];
  try {
    for (;;) {
      const std::size_t n = child_->recv(chunk, sizeof chunk);
      if (n == 0) break;
      buffer.append(chunk, n);
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        Json message = Json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                   buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (message.is_discarded() || !message.is_object()) continue;
        MutexLock lock(mutex_);
        messages_.push_back(std::move(message));
        arrived_.notify_all();
      }
      buffer.erase(0, start);
    }
  } catch (const std::exception&) {
    // Shut down or a read error: the session has ended either way.
  }
  MutexLock lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

void CatalogSession::close() {
  if (!child_) return;
  child_->close_input();
  if (!child_->wait_exit(options_.stop_grace)) child_->stop(options_.stop_grace);
  child_->shutdown();
  if (reader_.joinable()) reader_.join();
  child_.reset();
}

}  // namespace pelorin::codex
