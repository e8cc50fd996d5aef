/*
 * Turns a workspace request's path, query and body into a JSON parameter object for
 * workspace::operate or operate_stream, run against one root directory. serve settles the method
 * and operation first and only then asks its callable for the root, so a refused method never
 * costs a chat view read. Downloads leave through a byte source that the response pulls from,
 * while uploads are read whole and base64-encoded before the operation sees them. add_workspace
 * registers the action and ties the transfer cache's timer thread to a start-up step, whose stop
 * half ends the thread before it clears the cache.
 */
#include "api/workspace_routes.hpp"

#include <functional>
#include <memory>
#include <thread>

#include "api/chat_actions.hpp"
#include "api/gateway_startup.hpp"
#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "api/socket_stream.hpp"
#include "app/service/service.hpp"
#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/attachments/uploads.hpp"
#include "features/workspace/workspace.hpp"

namespace pelorin::api {

namespace {

constexpr const char* kNoPage = "页面不存在";
constexpr const char* kPostOnlyGit = "Git 操作需要 POST 请求";
constexpr const char* kUploadOnly = "请使用上传操作";
constexpr const char* kUnsupportedPost = "不支持此文件操作";
constexpr const char* kGitRequest = "Git 操作请求无效";
constexpr const char* kUploadTooLarge = "每个文件不能超过 20 MB";
constexpr const char* kUploadInterrupted = "上传中断，请重试";
constexpr const char* kPreviewParams = "无效 PDF 预览下载参数";
constexpr const char* kRemoteWorkspace = "此主机的工作区暂不可用";
// The gateway's click-download threshold (MiB), from the download policy file.
std::uint64_t click_download_mib(const ChatActionCall& c) {
  // An empty data directory is passed on as nullopt instead of as an empty path.
  const auto& dir = c.service.data_dir();
  return attachments::transfer_settings(dir.empty() ? std::nullopt : std::optional<std::filesystem::path>(dir))
      ["clickDownloadMiB"].get<std::uint64_t>();
}

// The chat's project directory: its cwd as the service's view of the chat carries it. The view
// is read in the foreground without attaching, so a chat read for the first time has its saved
// state (and with it its cwd) rather than an empty placeholder.
std::string project_root(const ChatActionCall& c) {
  // The operations run here, on this computer: a chat of another host names a directory there,
  // which its own host must serve.
  if (c.service.host() != "local") throw DesktopUnavailable(kRemoteWorkspace, "remote-host");
  app::ViewRequest request;
  request.attach = false;
  request.background = false;
  const auto view = c.service.shared_view(c.chat_id, request);
  // A view without a text cwd gives an empty root, which is handed to the operation as it is.
  const auto cwd = view->find("cwd");
  return cwd != view->end() && cwd->is_string() ? cwd->get<std::string>() : std::string();
}

// Lets download_response pull from the operation's stream. It keeps only a reference, so the
// stream must outlive it: serve_download declares `answer` before the source, and locals are
// destroyed in reverse order.
class SnapshotSource : public ByteSource {
 public:
  explicit SnapshotSource(workspace::SnapshotStream& stream) : stream_(stream) {}
  std::size_t read(char* buffer, std::size_t size) override { return stream_.read(buffer, size); }

 private:
  workspace::SnapshotStream& stream_;
};

// The raw body of an upload: exactly one Content-Length of digits, no Transfer-Encoding, within
// the limit, and every byte of it.
std::string raw_upload_body(Handler& h) {
  const RequestHead& head = h.request();
  const auto length = head.header("Content-Length");
  // std::stoull would accept a sign or leading blanks, hence the digits-only test. Twelve digits
  // are at most 999999999999, which fits in 64 bits, so the conversion below cannot overflow; the
  // real size limit is tested after it.
  if (head.count("Transfer-Encoding") != 0 || head.count("Content-Length") != 1 || !length || length->empty() ||
      length->size() > 12 || length->find_first_not_of("0123456789") != std::string_view::npos) {
    // The body is still unread at this point; on a connection kept open its bytes would be taken
    // for the next request.
    h.close_connection();
    throw InvalidInput(kUploadTooLarge);
  }
  const auto size = std::stoull(std::string(*length));
  // A body of exactly kTransferLimit bytes is still accepted.
  if (size > workspace::kTransferLimit) {
    h.close_connection();
    throw InvalidInput(kUploadTooLarge);
  }
  try {
    return h.read_body(static_cast<std::size_t>(size));
  } catch (const ConnectionError&) {
    h.close_connection();
    throw InvalidInput(kUploadInterrupted);
  }
}

void serve_download(const ChatActionCall& c, const std::string& root) {
  const std::string path = c.query.value_or("path", "");
  const std::uint64_t click_mib = click_download_mib(c);
  const Json policy = {{"clickDownloadMiB", click_mib}};
  // The info form answers with JSON and opens no stream. The policy is merged after the operation,
  // so its clickDownloadMiB wins over a field of the same name.
  if (c.query.value("info") == "1") {
    Json info = workspace::operate(root, "info", {{"path", path}});
    info.update(policy);
    info["locatable"] = true;
    c.h.output(200, info);
    return;
  }
  const auto preview = c.query.value("preview");
  const bool is_preview = preview.has_value();
  const bool explicit_download = c.query.value("explicit") == "1";
  const bool archive = c.query.value("archive") == "1";
  // A preview must be exactly preview=1 and stand alone: has() looks at presence, so even
  // explicit=0 beside it is refused.
  if (is_preview && (*preview != "1" || c.query.has("explicit") || c.query.has("archive"))) {
    throw InvalidInput(kPreviewParams);
  }
  // Stays null for an explicit download. With a threshold of 8 MiB, a plain click gets 8 * 1048576
  // = 8388608 bytes, and a preview gets the smaller of that and kTransferLimit.
  Json limit;
  const std::uint64_t policy_bytes = click_mib * 1048576;
  if (is_preview) {
    limit = std::min<std::uint64_t>(workspace::kTransferLimit, policy_bytes);
  } else if (!explicit_download) {
    limit = policy_bytes;
  }
  const RequestHead& head = c.h.request();
  // Range and If-Range go through unparsed; the operation decides on them, and the status, length
  // and content range to send come back in answer.range.
  const Json params = {{"path", path}, {"range", head.joined("Range")}, {"if_range", head.joined("If-Range")},
                       {"limit", limit}};
  // archive=1 counts only together with explicit=1; alone it is an ordinary download under the
  // click limit.
  workspace::StreamAnswer answer =
      workspace::operate_stream(root, explicit_download && archive ? "archive-stream" : "download-stream", params);
  DownloadMetadata metadata;
  metadata.status = answer.range.status;
  metadata.length = answer.range.length;
  metadata.etag = answer.range.etag;
  metadata.content_range = answer.range.content_range;
  metadata.file_name = answer.range.name;
  SnapshotSource source(*answer.stream);
  c.h.download_response(metadata, source);
}

void serve_git_action(const ChatActionCall& c, const std::string& root) {
  const Json body = c.h.read_json();
  // An unknown key refuses the whole request before git is touched. Of the known ones only action
  // and version must be present; their values are left to the operation.
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (key != "version" && key != "action" && key != "branch" && key != "path" && key != "message") {
      throw InvalidInput(kGitRequest);
    }
  }
  if (!body.contains("action") || !body.contains("version")) throw InvalidInput(kGitRequest);
  c.h.output(200, workspace::operate(root, "git-action", body));
}

// Takes the root as a callable because finding it may read the chat's view or throw, which should
// happen only after the method checks have passed.
void serve(const ChatActionCall& c, const std::function<std::string()>& root_of) {
  // No further segment means the directory listing, one names the operation, and more match no
  // page.
  if (c.rest.size() > 1) throw NotFound(kNoPage);
  const std::string op = c.rest.empty() ? "" : std::string(c.rest.front());
  const bool write = c.h.request().method() != "GET";
  if (write && op != "upload" && op != "git-action") {
    // The action reads its own body, so a refused write leaves it on the connection, which
    // therefore cannot be reused. The two GET refusals below keep theirs open.
    c.h.close_connection();
    c.h.output(405, Json{{"error", kUnsupportedPost}});
    return;
  }
  if (!write && op == "upload") {
    c.h.output(405, Json{{"error", kUploadOnly}});
    return;
  }
  if (!write && op == "git-action") {
    c.h.output(405, Json{{"error", kPostOnlyGit}});
    return;
  }
  const std::string root = root_of();
  const std::string path = c.query.value_or("path", "");
  if (op.empty()) {
    // Only the literal "true" turns hidden on; hidden=1 counts as false.
    c.h.output(200, workspace::operate(root, "list",
                                       {{"path", path},
                                        {"hidden", c.query.value("hidden") == "true"},
                                        {"search", c.query.value_or("search", "")},
                                        {"offset", c.query.integer("offset", 0)}}));
  } else if (op == "download") {
    serve_download(c, root);
  } else if (op == "upload") {
    // JSON text cannot carry raw bytes, so the body travels as base64, four characters for every
    // three bytes: 3000000 bytes become 4000000 characters.
    const std::string body = raw_upload_body(c.h);
    c.h.output(200, workspace::operate(root, "upload", {{"path", path}, {"encoded", base64_encode(body)}}));
  } else if (op == "git-action") {
    serve_git_action(c, root);
  } else if (op == "git-diff") {
    c.h.output(200, workspace::operate(root, op, {{"path", path}, {"section", c.query.value_or("section", "unstaged")}}));
  } else if (op == "git-history") {
    c.h.output(200, workspace::operate(root, op, {{"limit", c.query.integer("limit", 40)},
                                                  {"ref", c.query.value_or("ref", "all")}}));
  } else if (op == "git-commit") {
    c.h.output(200, workspace::operate(root, op, {{"revision", c.query.value_or("revision", "")}}));
  } else if (op == "git-history-diff") {
    c.h.output(200, workspace::operate(root, op, {{"revision", c.query.value_or("revision", "")}, {"path", path}}));
  } else {
    // info, preview, git-status, git-branches; anything else is refused by the operation itself.
    c.h.output(200, workspace::operate(root, op, {{"path", path}}));
  }
}

}  // namespace

void add_workspace_actions(ChatActionTable& actions) {
  // reads_own_body leaves the body to raw_upload_body and read_json, which need it in different
  // forms. The inner lambda may hold `c` by reference because serve calls it before returning.
  actions.add("*", "workspace", [](const ChatActionCall& c) { serve(c, [&c] { return project_root(c); }); },
              {.reads_own_body = true, .subpaths = true});
}

// The root is fixed by the caller, so the local-host test and the view read in project_root do not
// take place.
void serve_workspace_at(const ChatActionCall& c, const std::string& root) {
  serve(c, [&root] { return root; });
}

void add_workspace(GatewayStartup& startup) {
  add_workspace_actions(startup.chat_actions());
  // A jthread can be moved but not copied, so the start and stop callables share one through a
  // shared pointer.
  auto timer = std::make_shared<std::jthread>();
  startup.add_step(
      "Workspace transfer cache",
      [timer] {
        *timer = std::jthread([](std::stop_token stop) { workspace::TransferCache::shared().run_timer(stop); });
      },
      [timer] {
        // If the start half never ran, the thread is not joinable and the stop request does
        // nothing. Joining before clear() keeps the timer from working on the cache while it is
        // emptied.
        timer->request_stop();
        if (timer->joinable()) timer->join();
        workspace::TransferCache::shared().clear();
      });
}

}  // namespace pelorin::api
