// One HTTP/1.1 connection and the request pipeline every request passes through: method rules,
// health check, request checks, fixed files, the route phases, the login check, and the mapping
// of failures to answers. Routes receive the Handler to read their request and write their
// answer with the helpers below.
// Threading: a Handler belongs to its connection thread; none of its methods may be called from
// another thread. What it shares (GatewayShared) is reached through shared_ptr.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/authenticator.hpp"
#include "api/request_head.hpp"
#include "api/socket_stream.hpp"
#include "core/json_fwd.hpp"

namespace pelorin::api {

class GatewayShared;
struct ListenerState;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::size_t kDefaultJsonLimit = 512000;
inline constexpr auto kSocketTimeout = std::chrono::seconds(20);

class GzipMemo;

struct OutputOptions {
  std::string_view content_type = kJsonContentType;
  std::optional<std::string> cookie;       // a Set-Cookie value
  std::optional<std::string> disposition;  // a Content-Disposition value
  bool preview_shell = false;              // the HTML preview shell: its own policy, SAMEORIGIN
  bool renderer_shell = false;             // the diagram render shell: its own policy, SAMEORIGIN
  std::optional<std::string> style_nonce;  // allowed in the style policy
  std::string_view cache_control = "no-store";
  GzipMemo* gzip_memo = nullptr;  // compresses through it (answers that repeat between changes)
  std::string extra_headers;      // complete header lines, each ending in CRLF
};

// A byte stream for downloads. read() returns 0 at the end and throws std::system_error (or any
// std::exception) on failure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

struct DownloadMetadata {
  int status = 200;
  std::uint64_t length = 0;  // Content-Length announced
  std::string etag;
  std::optional<std::string> content_range;
  std::string file_name;
};

// A Content-Disposition value of `kind` ("inline", "attachment") naming `file_name` in UTF-8,
// percent-encoded but for the unreserved characters.
std::string content_disposition(std::string_view kind, std::string_view file_name);

class Handler {
 public:
  Handler(std::shared_ptr<ListenerState> listener, int fd, std::string peer_ip, std::string local_ip);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Serves requests until the connection closes. Never throws. Does not close the descriptor.
  void run();
  // Whether the connection was closed while idle to admit another one, which now holds its
  // admission slot.
  bool evicted() const { return evicted_; }

  // ---- The request -------------------------------------------------------------------------
  const RequestHead& request() const { return head_; }
  bool is_write() const { return write_; }
  const std::string& peer_ip() const { return peer_ip_; }
  const std::string& local_ip() const { return local_ip_; }
  const ClientDescription& client();
  bool host_allowed();
  bool secure_host();
  // The gateway origin of the request: scheme by secure host, "://", the Host header.
  std::string origin();
  bool accepts_gzip();
  GatewayShared& gateway();
  const ListenerState& listener() const { return *listener_; }
  std::shared_ptr<Authenticator> authenticator() const { return auth_; }

  // ---- Pipeline steps routes may call ---------------------------------------------------------
  // Host, local-access, Origin and fetch-metadata checks; throws Refusal.
  void check_request(bool write);
  // The login check: the session, or null after writing 401. Throws Refusal for a blocked IP or a
  // write without the right CSRF token.
  std::shared_ptr<const LoginSession> authorized(bool write);
  // The login check once more, for a request that has waited: the session is looked up anew.
  std::shared_ptr<const LoginSession> reauthorized(bool write) {
    session_loaded_ = false;
    session_lookup_.reset();
    return session_ = authorized(write);
  }
  // The live session for the request's token (looked up once per request), or null.
  std::shared_ptr<const LoginSession> login_session();
  // The session found by the pipeline's login check (authenticated routes only).
  const std::shared_ptr<const LoginSession>& session() const { return session_; }
  std::string token();
  std::string cookie(const std::string& token, bool clear);
  // Reads and parses the JSON object body; throws InvalidInput with the reader's messages.
  Json read_json(std::size_t limit = kDefaultJsonLimit);
  // Reads exactly `length` body bytes (the caller has checked the framing). Answers a client
  // waiting for "100 Continue" first. Throws ConnectionError.
  std::string read_body(std::size_t length);

  // ---- Answers --------------------------------------------------------------------------------
  void output(int status, const Json& data, const OutputOptions& options = {});
  void output_bytes(int status, std::string_view body, const OutputOptions& options = {});
  // A fixed web file: nonce insertion for the page, ETag, versioned caching, 304, gzip.
  // `digest`: the SHA-256 (hex) of `bytes` when known, else empty.
  void static_output(std::string_view path, std::string_view bytes, std::string_view content_type,
                     std::string_view digest = {});
  // A streamed download; a short stream or a read failure closes the connection at once.
  void download_response(const DownloadMetadata& metadata, ByteSource& stream,
                         std::string_view media_type = "application/octet-stream",
                         std::string_view disposition = "attachment");
  // The connection closes after this request's response.
  void close_connection() { close_ = true; }
  bool closing() const { return close_; }
  bool response_started() const { return status_ != 0; }

  // ---- Streams (server-sent events) ------------------------------------------------------------
  // Writes the head of a response whose body ends when the connection closes (no Content-Length):
  // the common headers with no-store, Content-Type, `extra_headers` (complete lines, each ending
  // in CRLF) and Connection: close. The connection closes when the route returns.
  void begin_stream(int status, std::string_view content_type, std::string_view extra_headers = {});
  // Writes stream bytes as they are. Throws ConnectionError.
  void write_stream(std::string_view bytes);
  // Whether the client has closed or reset its side of the connection. Never blocks.
  bool client_gone() const;
  // The connection's socket, for a route that takes the connection over after its answer (the
  // WebSocket upgrade); bytes the client sent past the request head are still buffered in it.
  SocketStream& socket() { return io_; }
  // The route wrote its own answer on the socket (the 101 of an upgrade): the request counts as
  // answered with `status`, and the connection closes after it.
  void answered_by_route(int status) {
    status_ = status;
    complete_ = true;
    close_ = true;
  }

  // ---- Tracing -------------------------------------------------------------------------------
  // Marks the request traced under `route` (a chat action, or "static"): logs its arrival now
  // and its end when the request ends; its answers carry X-Vantry-Request-Id.
  void trace(std::string_view route);
  // The Cloudflare ray id of the request, or "-" when absent or malformed.
  std::string ray_id() const;

 private:
  enum class HeadResult { request, closed };
  HeadResult read_head();
  void handle_request();
  void pipeline();
  void health_check();
  bool serve_fixed_file();
  bool serve_pattern_file();
  void answer_failure(int status, const Json& body);
  void not_found();
  void write_response(int status, std::string_view body, const OutputOptions& options, bool compressed,
                      std::string_view etag = {}, bool head_only = false);
  // Starts `out` afresh with the status line and the common headers.
  void append_status_and_common_headers(std::string& out, int status, const OutputOptions& options);
  void append_common_headers(std::string& out, const OutputOptions& options);
  void append_csp(std::string& out, const OutputOptions& options);
  void write_head_and_body(std::string_view head, std::string_view body);
  void load_host_status();
  void finish_trace();

  std::shared_ptr<ListenerState> listener_;
  std::shared_ptr<Authenticator> auth_;
  SocketStream io_;
  std::string peer_ip_;
  std::string local_ip_;
  HeadScanner scanner_;
  RequestHead head_;
  std::string out_;  // response head buffer, reused

  bool evicted_ = false;

  // Per request.
  bool write_ = false;
  bool close_ = false;
  bool body_declared_ = false;
  bool body_consumed_ = false;
  int status_ = 0;            // status written, 0 before
  bool complete_ = false;     // a whole response was written
  bool host_loaded_ = false;
  bool host_allowed_ = false;
  bool host_secure_ = false;
  int gzip_ = -1;             // -1 unknown
  std::optional<ClientDescription> client_;
  bool session_loaded_ = false;
  std::shared_ptr<const LoginSession> session_lookup_;
  std::shared_ptr<const LoginSession> session_;
  std::string trace_id_;      // empty unless traced
  std::string trace_ray_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace pelorin::api
