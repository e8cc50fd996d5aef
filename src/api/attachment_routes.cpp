/*
 * Serves a chat's uploads, file downloads and image previews, and the gateway's transfer policy.
 * The chat handlers check the method and the path parts after the action name, then call the chat
 * service and write its answer; an id of the wrong shape ends in NotFound before the service is
 * asked. Bodies of uploads and thumbnails come in through raw_body, previews leave through
 * preview_output, and files leave as a stream over a snapshot. Refusals travel as exceptions.
 */
#include "api/attachment_routes.hpp"

#include <cctype>
#include <optional>

#include "api/chat_actions.hpp"
#include "api/gateway_server.hpp"
#include "api/gateway_startup.hpp"
#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "api/route_table.hpp"
#include "api/socket_stream.hpp"
#include "app/service/service.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/json_fields.hpp"
#include "features/attachments/uploads.hpp"
#include "features/workspace/snapshot.hpp"

namespace pelorin::api {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoPage = "页面不存在";
constexpr const char* kNoAction = "接口不存在";
constexpr const char* kUploadInterrupted = "附件上传中断，请重试";
constexpr const char* kThumbInterrupted = "缩略图上传中断，请重试";
constexpr const char* kThumbSize = "缩略图需为 1 字节至 1 MB";
constexpr const char* kThumbDimensions = "缩略图尺寸无效";
constexpr const char* kNoSideChats = "侧边聊天暂不可用";

// Checks length and alphabet, not structure: the position of the hyphens in an upload id is not
// looked at, and upper-case hex is refused.
bool id_shape(std::string_view text, std::size_t length, std::string_view alphabet) {
  return text.size() == length && text.find_first_not_of(alphabet) == std::string_view::npos;
}
bool upload_shape(std::string_view text) { return id_shape(text, 36, "0123456789abcdef-"); }
bool hex64_shape(std::string_view text) { return id_shape(text, 64, "0123456789abcdef"); }

// A raw body of `min`..`max` bytes: one all-digit Content-Length, no Transfer-Encoding, every byte.
std::string raw_body(Handler& h, std::uint64_t min, std::uint64_t max, const char* size_message,
                     const char* interrupted) {
  const RequestHead& head = h.request();
  const auto length = head.header("Content-Length");
  // The limit of 12 digits keeps std::stoull below from overflowing: 999999999999 fits easily in
  // 64 bits. The digit check also rules out signs and spaces, which stoull would accept.
  if (head.count("Transfer-Encoding") != 0 || head.count("Content-Length") != 1 || !length || length->empty() ||
      length->size() > 12 || length->find_first_not_of("0123456789") != std::string_view::npos) {
    // The body is still unread, so on a connection kept open its bytes would be taken for the next
    // request.
    h.close_connection();
    throw InvalidInput(size_message);
  }
  const auto size = std::stoull(std::string(*length));
  if (size < min || size > max) {
    h.close_connection();
    throw InvalidInput(size_message);
  }
  try {
    return h.read_body(static_cast<std::size_t>(size));
  } catch (const ConnectionError&) {
    h.close_connection();
    throw InvalidInput(interrupted);
  }
}

void refuse_side(const ChatActionCall& c) {
  if (c.query.has("side")) throw InvalidInput(kNoSideChats);
}

void serve_uploads(const ChatActionCall& c) {
  // The action is registered for every method, so anything but GET counts as a write here.
  const bool write = c.h.request().method() != "GET";
  if (c.rest.empty()) {
    if (!write) throw NotFound(kNoAction);
    refuse_side(c);
    const std::string body =
        raw_body(c.h, 1, attachments::kUploadLimit, attachments::kUploadSize, kUploadInterrupted);
    c.h.output(200, c.service.upload(c.chat_id, c.query.value_or("id", ""), c.query.value_or("name", ""), body));
    return;
  }
  if (c.rest.size() != 2 || !upload_shape(c.rest[0])) throw NotFound(kNoPage);
  const std::string upload_id(c.rest[0]);
  if (c.rest[1] == "preview" && !write) {
    refuse_side(c);
    const auto preview = c.service.upload_preview(c.chat_id, upload_id, c.query.value_or("variant", "thumb"));
    // The fallback variant must not be stored, so a later request asks again; other variants may
    // be cached for a year (31536000 s = 365 days).
    preview_output(c.h, preview.bytes, preview.mime, preview.sha256, preview.name, preview.variant,
                   preview.variant == "fallback-original" ? "private, no-store" : "private, max-age=31536000, immutable");
    return;
  }
  if (c.rest[1] == "thumb" && write) {
    refuse_side(c);
    std::int64_t width = 0, height = 0;
    try {
      width = c.query.integer("width", 0);
      height = c.query.integer("height", 0);
    } catch (const InvalidInput&) {
      // Replaces the general query error with the thumbnail's own message; this happens before the
      // body is read.
      throw InvalidInput(kThumbDimensions);
    }
    const std::string body = raw_body(c.h, 1, attachments::kThumbLimit, kThumbSize, kThumbInterrupted);
    c.h.output(200, c.service.upload_thumb(c.chat_id, upload_id, body, width, height));
    return;
  }
  throw NotFound(kNoPage);
}

// Adapts a snapshot stream to the ByteSource that download_response reads. It only borrows the
// stream, which must therefore outlive it; serve_file declares the stream first.
class FileSource : public ByteSource {
 public:
  explicit FileSource(workspace::SnapshotStream& stream) : stream_(stream) {}
  std::size_t read(char* buffer, std::size_t size) override { return stream_.read(buffer, size); }

 private:
  workspace::SnapshotStream& stream_;
};

// Goes by the last suffix alone, ignoring case: "a.b.JPG" gives image/jpeg. A name without a dot,
// or with another suffix, gives the generic binary type.
std::string guessed_image_type(const std::string& name) {
  const auto dot = name.rfind('.');
  std::string suffix = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char& ch : suffix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (suffix == "png") return "image/png";
  if (suffix == "jpg" || suffix == "jpeg") return "image/jpeg";
  if (suffix == "gif") return "image/gif";
  if (suffix == "webp") return "image/webp";
  return "application/octet-stream";
}

void serve_file(const ChatActionCall& c) {
  if (c.h.request().method() != "GET") throw NotFound(kNoAction);
  if (c.rest.size() != 1 || !hex64_shape(c.rest[0])) throw NotFound(kNoPage);
  const attachments::ArtifactRecord record = c.service.artifact(c.chat_id, std::string(c.rest[0]));
  const Json policy = attachments::transfer_settings(c.service.data_dir().empty()
                                                         ? std::nullopt
                                                         : std::optional<fs::path>(c.service.data_dir()));
  // With info=1 the answer only describes the file: nothing is opened or streamed, and the
  // download limit is not applied.
  if (c.query.value("info") == "1") {
    struct stat info {};
    if (::stat(record.path.c_str(), &info) != 0) throw NotFound(attachments::kNotInChat);
    Json answer = {{"name", record.name}, {"path", nullptr}, {"size", S_ISDIR(info.st_mode) ? 0 : info.st_size},
                   {"kind", record.kind}, {"absolutePath", record.path.string()}};
    // The path inside the project, when it is there: the phone can then show it in the workspace.
    app::ViewRequest request;
    request.attach = false;
    const auto view = c.service.shared_view(c.chat_id, request);
    const std::string cwd = text_of(*view, "cwd");
    std::error_code ec;
    // The error_code overload does not throw, so a project folder that cannot be resolved just
    // leaves `path` null.
    const fs::path project = cwd.empty() ? fs::path() : fs::canonical(cwd, ec);
    if (!project.empty() && !ec) {
      // Compares the paths as text. With project /p/app, /p/app/src/a.c gives src/a.c, while
      // /p/other/a.c gives ../other/a.c, whose first part shows that it lies outside.
      const fs::path relative = record.path.lexically_relative(project);
      if (!relative.empty() && *relative.begin() != "..") answer["path"] = relative.string();
    }
    answer["locatable"] = !answer["path"].is_null();
    // Merged last, so a policy field would replace a field of the same name set above.
    answer.update(policy);
    c.h.output(200, answer);
    return;
  }
  // The policy counts in MiB and the limit in bytes: a setting of 50 gives 52428800. Images have a
  // fixed limit that the policy does not change.
  const std::uint64_t limit = record.image ? attachments::kImageArtifactLimit
                                           : policy["clickDownloadMiB"].get<std::uint64_t>() * 1048576;
  struct stat info {};
  workspace::Fd fd = attachments::open_artifact(record, info);
  const RequestHead& head = c.h.request();
  // Range and If-Range are settled here, once. The status and headers below and the bytes streamed
  // all come from this one result, so the announced length matches the part that is sent.
  workspace::FileSnapshot snapshot =
      workspace::snapshot_file(fd.get(), info, record.name, head.joined("Range"), head.joined("If-Range"), limit);
  DownloadMetadata metadata;
  metadata.status = snapshot.range.status;
  metadata.length = snapshot.range.length;
  metadata.etag = snapshot.range.etag;
  metadata.content_range = snapshot.range.content_range;
  metadata.file_name = record.name;
  workspace::SnapshotStream stream(snapshot.snapshot, snapshot.range.offset, snapshot.range.length);
  FileSource source(stream);
  if (record.image) {
    c.h.download_response(metadata, source, guessed_image_type(record.name), "inline");
  } else {
    c.h.download_response(metadata, source);
  }
}

void serve_desktop_image(const ChatActionCall& c) {
  if (c.h.request().method() != "GET") throw NotFound(kNoAction);
  if (c.rest.size() != 1 || !hex64_shape(c.rest[0])) throw NotFound(kNoPage);
  const auto image = c.service.desktop_image_preview(c.chat_id, std::string(c.rest[0]));
  // The variant is always "original" here, and the long cache rule fits an image looked up by a
  // fixed id.
  preview_output(c.h, image.bytes, image.mime, image.sha256, image.name, "original",
                 "private, max-age=31536000, immutable");
}

// Reading and changing share one function: without a body pointer it reports the settings, with
// one it is given the requested change. The route is added for GET and POST only, so the second
// half serves POST.
void serve_transfer_policy(Handler& h, const std::optional<fs::path>& directory) {
  if (h.request().method() == "GET") {
    h.output(200, attachments::transfer_settings(directory));
    return;
  }
  const Json body = h.read_json();
  h.output(200, attachments::transfer_settings(directory, &body));
}

}  // namespace

// An image preview: ETag = its SHA-256, 304 when the phone has it.
void preview_output(Handler& h, std::string_view bytes, const std::string& mime, const std::string& sha256,
                    const std::string& name, const std::string& variant, std::string_view cache_control) {
  const std::string etag = "\"" + sha256 + "\"";
  OutputOptions options;
  options.cache_control = cache_control;
  options.content_type = mime;
  options.extra_headers = "ETag: " + etag + "\r\nX-Preview-Variant: " + variant + "\r\n";
  const auto match = h.request().header("If-None-Match");
  // The header must equal the quoted hash exactly; a list of tags or a weak tag gets the full
  // image. The 304 carries the same ETag and cache rule but no body.
  if (match && *match == etag) {
    h.output_bytes(304, "", options);
    return;
  }
  options.disposition = content_disposition("inline", name);
  h.output_bytes(200, bytes, options);
}

void add_attachments(GatewayStartup& startup) {
  auto& actions = startup.chat_actions();
  // Upload bodies are raw bytes, not JSON, so the handlers read them themselves. Subpaths are
  // needed because the ids follow the action name and arrive in c.rest.
  actions.add("*", "uploads", serve_uploads, {.reads_own_body = true, .subpaths = true});
  actions.add("*", "files", serve_file, {.reads_own_body = true, .subpaths = true});
  actions.add("*", "desktop-images", serve_desktop_image, {.reads_own_body = true, .subpaths = true});
  std::optional<fs::path> directory;
  if (!startup.data_dir().empty()) directory = startup.data_dir();
  // The directory is captured by value, here and in the route, because the handlers run long after
  // this function has returned.
  startup.attach([directory](GatewayServer& server) {
    for (const char* method : {"GET", "POST"}) {
      server.routes().add(method, PathMatcher::exact("/api/file-transfer"), [directory](Handler& h) {
        serve_transfer_policy(h, directory);
        return true;
      });
    }
  });
}

}  // namespace pelorin::api
