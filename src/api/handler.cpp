/*
 * Serves one client connection over HTTP/1.x: it reads a request head, routes the request, writes
 * an answer and repeats until something sets close_. run() alternates read_head() and
 * handle_request(), which resets the request's state, calls pipeline() and turns exceptions into
 * JSON error answers. The order of steps in pipeline() is the access policy, going from open files
 * and routes to those that need a login session. Answers leave through write_response(),
 * begin_stream() or download_response(). Host status, client, session and gzip acceptance are
 * worked out on first use and kept only until the next request.
 */
#include "api/handler.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "api/gateway_state.hpp"
#include "api/gzip.hpp"
#include "api/http_date.hpp"
#include "api/static_files.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/random.hpp"

namespace pelorin::api {

namespace {

// Answer text when no route takes the request; a FailureKind::not_found answers with
// kNotFoundMessage instead.
constexpr const char* kNotFoundPage = "页面不存在";
// Checked by the parser callback in read_json() while the value is still being built: a callback
// depth of 1000 passes, 1001 is refused.
constexpr std::size_t kMaxJsonDepth = 1000;
// Size of the one buffer a download reuses, so its memory use does not grow with the file.
constexpr std::size_t kDownloadPiece = 65536;

// Strips spaces and tabs only. The result is a view into the same bytes, and blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Plain ASCII ranges, so the result does not depend on the locale. Both is_name() and
// percent_encode() build on it: a character added here is also left unescaped in download names.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// An empty name is refused, so a bare ".ttf" does not pass as a file with an empty stem.
bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Cookie pairs of a Cookie header; nothing when the header is malformed.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> parse_cookies(std::string_view header) {
  // The pairs are views into the header text, so the caller has to keep that text alive while it
  // uses them.
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    // For "a=1; b=2" the first pass takes "a=1" and leaves " b=2"; the second finds no semicolon,
    // empties the header and so ends the loop.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Stray semicolons are skipped above, but a part without "=" discards the whole header, not
    // just itself; token() then sees no cookie at all. The first "=" splits, so a value may
    // contain more of them.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      // char may be signed, which would make bytes from 0x80 up negative and let them slip past
      // the upper bound.
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7F || c == '=' || c == ',' || c == '"' || c == '\\') return std::nullopt;
    }
    // One pair of enclosing quotes is removed. The size test keeps a single quote character from
    // counting as both ends; it is then refused by the check below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      // Looser than the rule for names: inner spaces and bytes from 0x80 up are accepted in a
      // value.
      if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') return std::nullopt;
    }
    out.emplace_back(name, value);
  }
  return out;
}

// Percent-encoding that keeps only unreserved characters.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case, where each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (is_name_char(c) || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      // The byte 0xE9 gives "%E9": the high half is 14, so 'E', and the low half 9. The unsigned
      // copy matters, since shifting a negative char would index before the table.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Whole regular file, or nothing when it does not exist or is not a regular file.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  try {
    return read_file_if_exists(path, {.regular_only = true});
  } catch (const std::system_error&) {
    // A read error counts as an absent file, so serve_pattern_file() declines and the pipeline
    // goes on instead of answering 500.
    return std::nullopt;
  }
}

bool compressible_output(std::string_view type) {
  // Prefixes rather than whole values, so that parameters such as "; charset=utf-8" do not prevent
  // a match.
  return type.starts_with("text/") || type.starts_with("application/json") || type.starts_with("image/svg+xml");
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the text and its terminator fit and n is the full
  // length.
  char text[24];
  int n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  out.append(text, static_cast<std::size_t>(n));
}

// Thrown out of the parser callback. A type apart from Json::exception lets read_json() tell
// excessive nesting from bad syntax.
struct JsonTooDeep {};

}  // namespace

std::string content_disposition(std::string_view kind, std::string_view file_name) {
  // Percent-encoding also covers quotes, CR and LF, so a file name cannot end the header line or
  // add a parameter. The kind is written as given and has to be a plain token.
  return std::string(kind) + "; filename*=UTF-8''" + percent_encode(file_name);
}

// auth_ is read through the member listener_ because the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so listener_ has to stay declared
// before auth_.
Handler::Handler(std::shared_ptr<ListenerState> listener, int fd, std::string peer_ip, std::string local_ip)
    : listener_(std::move(listener)),
      auth_(listener_->shared->authenticator()),
      io_(fd),
      peer_ip_(std::move(peer_ip)),
      local_ip_(std::move(local_ip)) {}

Handler::~Handler() = default;

GatewayShared& Handler::gateway() { return *listener_->shared; }

// ---- Connection loop -----------------------------------------------------------------------

void Handler::run() {
  // Tells the handlers below whether a failure struck inside a request or while waiting for one;
  // only the second kind may be logged as a connection failure.
  bool in_request = false;
  try {
    io_.configure(kSocketTimeout);
    for (;;) {
      in_request = false;
      if (read_head() == HeadResult::closed) break;
      in_request = true;
      handle_request();
      if (close_) break;
      // Between requests a connection keeps only small buffers, whatever the last one needed.
      head_.release();
      io_.shrink();
      // Swapping with an empty string gives the memory back, while clear() would keep the capacity
      // for as long as the connection idles.
      if (out_.capacity() > 16384) std::string().swap(out_);
    }
  } catch (const ConnectionError& e) {
    // Time-outs and failures inside a request end quietly; a broken connection between
    // requests is worth a warning.
    if (!in_request && e.kind() != ConnectionError::Kind::timeout) log_warning("HTTP connection failed");
  } catch (...) {
    log_warning("HTTP connection failed");
  }
  // Reached after a normal end and after either catch, since both swallow the exception.
  io_.drain_after_shutdown();
}

namespace {

// While a connection waits for a request with nothing of it received, it may be evicted to admit
// another connection. Leaving is certain (also on a failed read), and happens before the
// descriptor is closed.
class IdleWait {
 public:
  IdleWait(IdleConnections& idle, int fd) : idle_(idle), id_(idle.enter(fd)) {}
  ~IdleWait() { leave(); }
  // Whether the connection is still its own (false: evicted).
  bool leave() {
    // Both the explicit call and the destructor come here. Only the first asks the registry; later
    // calls get the stored answer.
    if (!left_) {
      left_ = true;
      kept_ = idle_.leave(id_);
    }
    return kept_;
  }

 private:
  IdleConnections& idle_;
  const std::uint64_t id_;
  bool left_ = false;
  bool kept_ = true;
};

// The deadline of the head for the time of reading it.
class HeadDeadline {
 public:
  HeadDeadline(SocketStream& io, std::chrono::milliseconds limit) : io_(io) {
    // A limit of zero or less sets no deadline.
    if (limit.count() > 0) io_.set_deadline(std::chrono::steady_clock::now() + limit);
  }
  // Cleared on every way out of read_head(), so the limit for the head does not cut off the body
  // or the answer that follow.
  ~HeadDeadline() { io_.set_deadline(std::nullopt); }

 private:
  SocketStream& io_;
};

}  // namespace

Handler::HeadResult Handler::read_head() {
  scanner_.reset();
  // The whole head must arrive in time, not each piece of it: a client trickling bytes cannot
  // hold its slot for longer.
  const HeadDeadline deadline(io_, listener_->head_deadline);
  for (;;) {
    // Bytes may already be here, left over from reading the previous request; then the connection
    // is not idle and the scan starts without waiting.
    std::string_view data = io_.buffered();
    if (!data.empty()) {
      // The scanner is given everything buffered on each pass, not only the new bytes, because
      // nothing is consumed until the head is complete.
      auto state = scanner_.scan(data);
      if (state == HeadScanner::State::complete) break;
      if (state == HeadScanner::State::error) {
        close_ = true;
        // Status 0 means there is nothing to answer, and the connection just closes.
        if (int status = scanner_.error().status; status != 0) io_.write(standard_error_response(status));
        return HeadResult::closed;
      }
      if (!io_.fill()) return HeadResult::closed;
      continue;
    }
    IdleWait idle(gateway().idle, io_.fd());
    bool more = false;
    try {
      more = io_.fill();
    } catch (...) {
      // The registry is asked before the exception moves on, so that evicted_ records whether the
      // failed read was caused by an eviction.
      evicted_ = !idle.leave();
      throw;
    }
    // An eviction wins even when bytes arrived at the same moment: the connection has already been
    // given up, so what was read is not looked at.
    if (!idle.leave()) {
      evicted_ = true;
      close_ = true;
      return HeadResult::closed;
    }
    if (!more) return HeadResult::closed;
  }
  std::size_t length = scanner_.head_length();
  // Parsed before consume(), while the view into the buffer still holds. Only the head is taken,
  // so body bytes that came with it stay buffered for read_body().
  auto error = parse_request_head(io_.buffered().substr(0, length), head_);
  io_.consume(length);
  if (error) {
    close_ = true;
    if (error->status != 0) io_.write(standard_error_response(error->status));
    return HeadResult::closed;
  }
  return HeadResult::request;
}

void Handler::handle_request() {
  // From here on everything known about the previous request is dropped. A value left standing,
  // such as the session or the host status, would be applied to this request, so a new cached
  // member needs its reset here too.
  write_ = false;
  body_declared_ = declares_body(head_);
  body_consumed_ = false;
  status_ = 0;
  complete_ = false;
  host_loaded_ = false;
  // -1 stands for not yet asked; accepts_gzip() turns it into 0 or 1.
  gzip_ = -1;
  client_.reset();
  session_loaded_ = false;
  session_lookup_.reset();
  session_.reset();
  trace_id_.clear();
  started_ = std::chrono::steady_clock::now();
  auth_ = listener_->shared->authenticator();  // attached seams take effect on the next request

  // From HTTP/1.1 on a connection stays open unless the client says "close"; in HTTP/1.0 it closes
  // unless the client asks for "keep-alive".
  bool keep_alive = head_.version_minor() >= 1 ? !head_.has_token("Connection", "close")
                                               : head_.has_token("Connection", "keep-alive");
  close_ = !keep_alive;

  std::string_view method = head_.method();
  if (method == "GET") {
    if (body_declared_) close_ = true;  // the body is never read
  } else if (method == "POST") {
    // A write needs an Origin header in check_request() and a CSRF token in authorized().
    write_ = true;
  } else if (!head_.path().starts_with("/harness/")) {
    close_ = true;
    // Written straight to the socket, past write_response(), so status_ and complete_ have to be
    // set by hand. PUT /harness ends here as well, since only paths under "/harness/" are let
    // through.
    io_.write(standard_error_response(405, method != "HEAD"));
    status_ = 405;
    complete_ = true;
    return;
  } else {
    write_ = method != "HEAD";
  }

  // The destructor writes the closing trace line on return and on exceptions alike. It is declared
  // outside the try block, so it runs after the catch clauses have sent their answer and sees the
  // final status.
  struct TraceEnd {
    Handler* self;
    ~TraceEnd() { self->finish_trace(); }
  } trace_end{this};

  try {
    pipeline();
  } catch (const ConnectionError&) {
    close_ = true;
    throw;
  } catch (const Failure& failure) {
    Json body = Json::object();
    int status = 500;
    switch (failure.kind()) {
      case FailureKind::login_refused: {
        status = 403;
        body["error"] = failure.message();
        // The kind alone does not prove the derived type. A failure of this kind without login
        // details is answered with a null loginStatus.
        const auto* refused = dynamic_cast<const LoginRefused*>(&failure);
        // Parsed with exceptions turned off: bad text gives a discarded value, sent as null. An
        // exception thrown inside this catch clause would not reach the clauses beside it.
        Json login_status = refused ? Json::parse(refused->login_status_json, nullptr, false) : Json();
        body["loginStatus"] = login_status.is_discarded() ? Json() : std::move(login_status);
        break;
      }
      case FailureKind::refusal:
        status = 403;
        body["error"] = failure.message();
        break;
      case FailureKind::terminal_missing:
        status = 404;
        body["error"] = failure.message();
        body["code"] = "terminal_missing";
        break;
      case FailureKind::not_found:
        status = 404;
        // The client gets this fixed text; the failure's own message is not passed on.
        body["error"] = kNotFoundMessage;
        break;
      case FailureKind::submission_refused:
        status = 400;
        body["error"] = failure.message();
        body["code"] = "send_not_submitted";
        break;
      case FailureKind::invalid_input:
        status = 400;
        body["error"] = failure.message();
        break;
      case FailureKind::archive_refused: {
        status = 409;
        body["error"] = failure.message();
        body["code"] = "archive_rejected";
        const auto* refused = dynamic_cast<const ArchiveRefused*>(&failure);
        body["reason"] = refused ? refused->reason : std::string();
        break;
      }
      case FailureKind::desktop_unavailable:
        status = 409;
        body["error"] = failure.message();
        body["code"] = "desktop_unavailable";
        break;
    }
    answer_failure(status, body);
  } catch (const std::exception&) {
    // Details go to the log only, while the client receives a general message.
    log_exception("Gateway operation failed", std::current_exception());
    answer_failure(500, Json{{"error", "网关操作失败，请查看本机日志"}});
  } catch (...) {
    log_exception("Gateway operation failed", std::current_exception());
    answer_failure(500, Json{{"error", "网关操作失败，请查看本机日志"}});
  }
  // A route can claim a request and return without writing, which would leave the client waiting
  // for an answer.
  if (!response_started()) {
    log_error("Gateway operation failed: a route claimed a request without answering it");
    answer_failure(500, Json{{"error", "网关操作失败，请查看本机日志"}});
  }
  // Asked once more for answers that did not go through write_response(): unread body bytes would
  // otherwise be parsed as the next request head.
  if (body_declared_ && !body_consumed_) close_ = true;
}

void Handler::answer_failure(int status, const Json& body) {
  // Set before the answer is written, so that its head already says "Connection: close".
  close_ = true;
  if (response_started()) return;  // too late for an answer; the connection just closes
  output(status, body);
}

// ---- Pipeline ------------------------------------------------------------------------------

void Handler::pipeline() {
  std::string_view path = head_.path();
  RouteTable& routes = gateway().routes;
  // This branch returns before check_request(), the IP rule and authorized(), so the pipeline
  // applies none of them to an early-phase route.
  if (path == "/harness" || path.starts_with("/harness/")) {
    if (!routes.dispatch(RoutePhase::early, *this)) not_found();
    return;
  }
  // The whole target is compared, so /api/health with a query string goes on to the ordinary
  // checks.
  if (head_.method() == "GET" && head_.target() == "/api/health") {
    health_check();
    return;
  }
  check_request(write_);
  if (head_.method() == "GET" && (serve_fixed_file() || serve_pattern_file())) return;
  if (routes.dispatch(RoutePhase::open, *this)) return;
  // The IP rule starts here: fixed files and open routes are answered before it, and /api/login is
  // left out of it.
  if (path != "/api/login" && auth_ && !auth_->ip_permitted(client().ip)) throw Refusal("此 IP 已被访问规则禁止");
  if (routes.dispatch(RoutePhase::public_routes, *this)) return;
  session_ = authorized(write_);
  // Without a session the 401 has already been written; going on would produce a second answer.
  if (!session_) return;
  if (routes.dispatch(RoutePhase::authenticated, *this)) return;
  not_found();
}

void Handler::not_found() { output(404, Json{{"error", kNotFoundPage}}); }

void Handler::health_check() {
  const ListenerState& l = *listener_;
  bool ok = peer_ip_ == "127.0.0.1" && local_ip_ == "127.0.0.1" && head_.count("Host") == 1 &&
            head_.count("Origin") == 0;
  if (ok) {
    std::string_view host = *head_.header("Host");
    auto colon = host.rfind(':');
    // The port is mandatory. "localhost:8080" splits into "localhost" and "8080", which must equal
    // the listener's port text; a Host without a colon leaves the name empty and fails.
    std::string_view name = colon == std::string_view::npos ? std::string_view() : host.substr(0, colon);
    ok = (name == "127.0.0.1" || name == "localhost") && host.substr(colon + 1) == l.port_text;
  }
  if (ok) {
    auto site = head_.header("Sec-Fetch-Site");
    ok = !site || !iequals(*site, "cross-site");
  }
  if (!ok) throw Refusal("仅允许本机状态检查");
  std::string body;
  body.reserve(96);
  // The JSON is assembled by hand and instance_id goes in unescaped, so it may not contain quotes,
  // backslashes or control characters.
  body += R"({"service":"vantry","instanceId":")";
  body += gateway().instance_id;
  body += R"(","notifications":)";
  body += gateway().notifications_attached.load() ? "true}" : "false}";
  output_bytes(200, body);
}

void Handler::check_request(bool write) {
  // Requiring exactly one Host is also what makes the dereferences of header("Host") below valid.
  if (head_.count("Host") != 1 || !host_allowed()) throw Refusal("此访问地址未在网关配置中允许");
  if (!listener_->local_access) {
    std::string_view host = *head_.header("Host");
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
      // Removes the port: "[::1]:8080" becomes "[::1]", and "localhost:8080" becomes "localhost".
      // The bracket case comes first because an IPv6 address contains colons itself.
      name = name.substr(0, name.find(']') + 1);
    } else {
      name = name.substr(0, name.find(':'));
    }
    // A connection that arrives on the loopback address counts as local whatever name it uses,
    // unless that host is marked secure.
    if (name == "127.0.0.1" || iequals(name, "localhost") || (local_ip_ == "127.0.0.1" && !secure_host())) {
      throw Refusal("本机网页访问已关闭");
    }
  }
  const std::string_view path = head_.path();
  const bool get = head_.method() == "GET";
  const auto dest = head_.header("Sec-Fetch-Dest");
  // The diagram renderer's two scripts are the only files a sandboxed frame loads. Its origin is
  // opaque, so browsers send those requests cross-site and with `Origin: null`.
  const bool renderer_script = get && dest && *dest == "script" &&
                               (path == "/vendor/mermaid/mermaid.min.js" || path == "/mermaid-render-frame.js");
  std::size_t origins = head_.count("Origin");
  const bool opaque_renderer = origins == 1 && !write && renderer_script && *head_.header("Origin") == "null";
  if (origins > 1 || (origins == 1 && *head_.header("Origin") != origin() && !opaque_renderer) ||
      (write && origins == 0)) {
    throw Refusal("不允许跨站请求");
  }
  auto site = head_.header("Sec-Fetch-Site");
  if (site && iequals(*site, "cross-site")) {
    auto mode = head_.header("Sec-Fetch-Mode");
    // Following a link from another site to a start page stays possible, but only as a top-level
    // document: a frame sends a different Sec-Fetch-Dest and is refused.
    bool navigation = !write && get && (path == "/" || path == "/harness" || path == "/harness/") && mode &&
                      *mode == "navigate" && dest && *dest == "document";
    if (!navigation && !renderer_script) throw Refusal("不允许跨站请求");
  }
}

std::shared_ptr<const LoginSession> Handler::authorized(bool write) {
  // Asked here as well because pipeline() leaves /api/login out of its own check.
  if (auth_ && !auth_->ip_permitted(client().ip)) throw Refusal("此 IP 已被访问规则禁止");
  auto session = login_session();
  if (!session) {
    close_ = true;
    output(401, Json{{"error", "请登录"}, {"code", "unauthenticated"}});
    return nullptr;
  }
  if (write) {
    auto sent = head_.header("X-CSRF-Token");
    // Compared in constant time, so the duration does not tell how much of a guessed token was
    // right.
    if (!sent || !constant_time_equal(*sent, session->csrf_token())) throw Refusal("登录验证已失效，请刷新页面");
  }
  return session;
}

// ---- Request facts -------------------------------------------------------------------------

void Handler::load_host_status() {
  if (host_loaded_) return;
  // Marked before the lookup and with both results false, so a missing or repeated Host stays
  // refused for the whole request without another lookup.
  host_loaded_ = true;
  host_allowed_ = host_secure_ = false;
  if (head_.count("Host") != 1) return;
  auto status = gateway().origins.host_status(*head_.header("Host"));
  host_allowed_ = status.allowed;
  host_secure_ = status.secure;
}

bool Handler::host_allowed() {
  load_host_status();
  return host_allowed_;
}

bool Handler::secure_host() {
  load_host_status();
  return host_secure_;
}

std::string Handler::origin() {
  // The Host text is used as sent, port and letter case included, because check_request() compares
  // the result with the Origin header byte for byte.
  std::string out = secure_host() ? "https://" : "http://";
  out += head_.header("Host").value_or("");
  return out;
}

bool Handler::accepts_gzip() {
  if (gzip_ < 0) {
    std::string value = head_.joined("Accept-Encoding");
    gzip_ = api::accepts_gzip(value) ? 1 : 0;
  }
  return gzip_ == 1;
}

const ClientDescription& Handler::client() {
  // The returned reference points into client_, which handle_request() resets, so it may not be
  // kept beyond the request.
  if (!client_) {
    bool secure = secure_host();
    client_ = auth_ ? auth_->client(peer_ip_, head_, secure)
                    : ClientDescription{peer_ip_, secure ? "proxy" : "direct", peer_ip_};
  }
  return *client_;
}

std::string Handler::token() {
  if (!auth_ || head_.count("Cookie") == 0) return {};
  // Several Cookie headers are joined with "; " and parsed as one. The string has to live to the
  // end of the function, since the parsed pairs point into it.
  std::string header = head_.count("Cookie") == 1 ? std::string(*head_.header("Cookie")) : [&] {
    std::string all;
    for (std::size_t i = 0; i < head_.header_count(); ++i) {
      auto h = head_.header_at(i);
      if (!iequals(h.name, "Cookie")) continue;
      if (!all.empty()) all += "; ";
      all += h.value;
    }
    return all;
  }();
  auto cookies = parse_cookies(header);
  if (!cookies) return {};
  std::string name = auth_->cookie_name();
  std::optional<std::string_view> own, legacy;
  for (const auto& [key, value] : *cookies) {
    if (key == name) own = value;  // the last one wins, as with repeated assignments
    if (key == kLegacyCookieName) legacy = value;
  }
  // The current cookie takes precedence even when its token is empty or no longer live; the legacy
  // one counts only without it and only while its token is live.
  if (own) return std::string(*own);
  if (legacy && auth_->is_live(*legacy)) return std::string(*legacy);
  return {};
}

std::shared_ptr<const LoginSession> Handler::login_session() {
  if (!session_loaded_) {
    // Marks the attempt, not its success, so a token without a session is not looked up again in
    // this request.
    session_loaded_ = true;
    std::string tok = token();
    if (auth_ && !tok.empty()) {
      session_lookup_ = auth_->login_session(tok, client(), head_.header("User-Agent").value_or(""));
    }
  }
  return session_lookup_;
}

std::string Handler::cookie(const std::string& tok, bool clear) {
  std::string out(auth_ ? auth_->cookie_name() : std::string(kLegacyCookieName));
  out += '=';
  out += tok;
  out += "; Path=/; HttpOnly; SameSite=Strict";
  // Without an age the attribute is left out and the browser keeps the cookie for its own session;
  // when clearing, Max-Age=0 makes it delete the cookie at once.
  std::optional<long long> age;
  if (clear) {
    age = 0;
  } else if (auth_) {
    // The request's own token uses the session already looked up. Another one, such as a token
    // just issued at login, needs a lookup of its own.
    std::shared_ptr<const LoginSession> session =
        tok == token() ? login_session()
                       : auth_->login_session(tok, client(), head_.header("User-Agent").value_or(""));
    // A blocked client gets no session, but the cookie it holds keeps its age.
    age = session ? session->cookie_age() : auth_->cookie_age(tok);
  }
  if (age) {
    out += "; Max-Age=";
    out += std::to_string(*age);
  }
  if (secure_host()) out += "; Secure";
  return out;
}

Json Handler::read_json(std::size_t limit) {
  BodyLength framing = json_body_length(head_, limit);
  // Refused before any of the body is read; the unread body then forces the connection to close.
  if (framing.error) throw InvalidInput(framing.error);
  std::string body = read_body(framing.length);
  Json value;
  try {
    // The parser stops at a NUL byte as at the end of input: whatever follows would go unseen.
    if (body.find('\0') != std::string::npos) throw InvalidInput("请求内容不是有效的 JSON");
    value = Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
      if (static_cast<std::size_t>(depth) > kMaxJsonDepth) throw JsonTooDeep{};
      return true;
    });
  } catch (const JsonTooDeep&) {
    throw InvalidInput("请求内容嵌套过深");
  } catch (const Json::exception&) {
    throw InvalidInput("请求内容不是有效的 JSON");
  }
  // Callers can look up keys without first checking the type; a top-level array, string or null is
  // refused.
  if (!value.is_object()) throw InvalidInput("请求内容必须为对象");
  return value;
}

std::string Handler::read_body(std::size_t length) {
  // The interim answer is sent only while nothing of the body has arrived, since a client already
  // sending is not waiting for it.
  if (io_.buffered().empty() && head_.has_token("Expect", "100-continue")) {
    io_.write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  std::string body = io_.read_exact(length);
  // Reached only after the full length was read; a failed read throws and leaves the body marked
  // as unread.
  body_consumed_ = true;
  return body;
}

std::string Handler::ray_id() const {
  auto ray = head_.header("CF-Ray");
  if (!ray) return "-";
  std::string_view text = *ray;
  std::size_t digits = 0;
  while (digits < text.size() && is_hex(text[digits])) ++digits;
  // Accepts 16 to 32 hex digits, alone or followed by a dash and three capitals:
  // "0123456789abcdef-FRA" has 16 digits and a four-character suffix. Anything else becomes "-",
  // which keeps arbitrary header text out of the log.
  bool ok = digits >= 16 && digits <= 32;
  if (ok && digits < text.size()) {
    std::string_view suffix = text.substr(digits);
    ok = suffix.size() == 4 && suffix[0] == '-';
    for (std::size_t i = 1; ok && i < 4; ++i) ok = suffix[i] >= 'A' && suffix[i] <= 'Z';
  }
  return ok ? std::string(text) : "-";
}

void Handler::trace(std::string_view route) {
  // Only the first call in a request counts. The id is also sent as a response header, so trace()
  // has to come before the answer is written.
  if (!trace_id_.empty()) return;
  trace_id_ = random_id(8);
  trace_ray_ = ray_id();
  std::string line = "HTTP transport id=" + trace_id_ + " ray=" + trace_ray_ + " route=";
  line += route;
  line += " stage=received";
  log_info(line);
}

void Handler::finish_trace() {
  if (trace_id_.empty()) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
  // snprintf() cuts off a longer text instead of writing past the buffer.
  char tail[96];
  std::snprintf(tail, sizeof tail, " stage=response status=%d written=%s elapsed_ms=%.1f", status_,
                complete_ ? "True" : "False", ms);
  log_info("HTTP transport id=" + trace_id_ + " ray=" + trace_ray_ + tail);
  trace_id_.clear();
}

// ---- Fixed files ---------------------------------------------------------------------------

bool Handler::serve_fixed_file() {
  auto files = gateway().static_files();
  if (!files) return false;
  auto file = files->public_file(head_.path());
  if (!file) return false;
  if (ray_id() != "-") trace("static");
  static_output(head_.path(), file->body(), file->content_type, file->digest);
  return true;
}

bool Handler::serve_pattern_file() {
  std::string_view path = head_.path();
  std::string_view folder, name;
  std::string_view type;
  auto split = [&](std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    // For "/vendor/katex/fonts/KaTeX_Main.woff2" the folder is "vendor/katex/fonts" and the name
    // "KaTeX_Main.woff2". The leading slash has to go: joining a filesystem path with an absolute
    // one would discard web_dir.
    folder = prefix.substr(1, prefix.size() - 2);  // "vendor/…", without the slashes
    name = path.substr(prefix.size());
    return true;
  };
  // The name is a stem of [A-Za-z0-9_-] and one of the allowed extensions: nothing that could
  // leave the folder.
  auto stem_ok = [&](std::string_view ext) {
    return name.ends_with(ext) && is_name(name.substr(0, name.size() - ext.size()));
  };
  if (split("/vendor/katex/fonts/")) {
    if (!name.starts_with("KaTeX_")) return false;
    // The stem is checked without its six-character prefix, so "KaTeX_.woff2" has an empty stem
    // and is refused.
    std::string_view rest = name.substr(6);
    auto katex_ok = [&](std::string_view ext) {
      return rest.ends_with(ext) && is_name(rest.substr(0, rest.size() - ext.size()));
    };
    if (katex_ok(".woff2")) {
      type = "font/woff2";
    } else if (katex_ok(".woff")) {
      type = "font/woff";
    } else if (katex_ok(".ttf")) {
      type = "font/ttf";
    } else {
      return false;
    }
  } else if (split("/vendor/pdfjs/cmaps/")) {
    if (!stem_ok(".bcmap")) return false;
    type = "application/octet-stream";
  } else if (split("/vendor/pdfjs/standard_fonts/")) {
    if (stem_ok(".ttf")) {
      type = "font/ttf";
    } else if (stem_ok(".pfb")) {
      type = "application/octet-stream";
    } else {
      return false;
    }
  } else {
    return false;
  }
  auto bytes = read_regular_file(listener_->web_dir / folder / name);
  if (!bytes) return false;
  if (ray_id() != "-") trace("static");
  static_output(path, *bytes, type);
  return true;
}

void Handler::static_output(std::string_view path, std::string_view bytes, std::string_view content_type,
                            std::string_view digest) {
  if (path == "/" || path == "/index.html") {
    // A fresh nonce for each answer goes both into the page and into its Content-Security-Policy,
    // and the two must match. That makes every copy different, so the page skips the cache and the
    // 304 logic below.
    std::string nonce = random_urlsafe(24);
    std::string page(bytes);
    if (auto at = page.find("<head>"); at != std::string::npos) {
      // Six is the length of "<head>", which puts the tag right behind it.
      page.insert(at + 6, "<meta name=\"vantry-style-nonce\" content=\"" + nonce + "\">");
    }
    OutputOptions options;
    options.content_type = content_type;
    options.style_nonce = std::move(nonce);
    output_bytes(200, page, options);
    return;
  }
  auto prepared = gateway().static_cache.prepare(bytes, content_type, accepts_gzip(), digest);

  // Cacheable for a year only under its own version: the query is exactly v=<digest>.
  bool versioned = false;
  {
    std::string_view query = head_.query();
    std::size_t parts = 0;
    std::string_view only;
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (part.empty()) continue;
      ++parts;
      only = part;
    }
    // "v=<digest>" qualifies, but a second parameter or an outdated digest gives "no-cache".
    // Otherwise a browser could keep the present bytes for a year under the address of another
    // version.
    versioned = parts == 1 && only.starts_with("v=") && only.substr(2) == prepared->digest;
  }
  OutputOptions options;
  options.content_type = content_type;
  options.cache_control = versioned ? "public, max-age=31536000, immutable" : "no-cache";

  bool not_modified = false;
  if (head_.count("If-None-Match") != 0) {
    std::string list = head_.joined("If-None-Match");
    std::string_view rest = list;
    while (!rest.empty() && !not_modified) {
      auto comma = rest.find(',');
      std::string_view entry = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Weak and strong tags compare as equal, so W/"x" matches "x".
      if (entry.starts_with("W/")) entry.remove_prefix(2);
      not_modified = entry == "*" || entry == prepared->etag;
    }
  }
  if (not_modified) {
    write_response(304, {}, options, prepared->compressed, prepared->etag);
  } else {
    write_response(200, prepared->body, options, prepared->compressed, prepared->etag);
  }
}

// ---- Writing answers -----------------------------------------------------------------------

void Handler::output(int status, const Json& data, const OutputOptions& options) {
  // Invalid UTF-8 is replaced in the output; by default dump() would throw on it.
  output_bytes(status, data.dump(-1, ' ', false, Json::error_handler_t::replace), options);
}

void Handler::output_bytes(int status, std::string_view body, const OutputOptions& options) {
  if (response_started()) {
    // A second answer would be taken by the client as the reply to its next request, so it is
    // dropped and the connection closes.
    log_error("Gateway operation failed: a second answer to one request");
    close_ = true;
    return;
  }
  if (status >= 400) close_ = true;
  const OutputOptions* opts = &options;
  // Declared outside the block because opts may point to it until the answer is written; the
  // caller's options stay unchanged.
  OutputOptions with_cookie;
  // A successful API answer sends the login cookie again, which renews its age in the browser. A
  // cookie set by the route itself, as when logging out, takes precedence.
  if (!options.cookie && status >= 200 && status < 300 && auth_ && head_.path().starts_with("/api/")) {
    std::string tok = token();
    if (!tok.empty() && auth_->is_live(tok)) {
      with_cookie = options;
      with_cookie.cookie = cookie(tok, false);
      opts = &with_cookie;
    }
  }
  if (body.size() >= 1024 && compressible_output(opts->content_type) && accepts_gzip()) {
    if (opts->gzip_memo != nullptr) {
      // Compression is used only when it makes the body smaller; a zlib failure or a larger result
      // falls through to the plain answer.
      if (auto packed = opts->gzip_memo->compress(body); packed && packed->size() < body.size()) {
        write_response(status, *packed, *opts, true);
        return;
      }
    } else if (auto packed = gzip_compress(body); packed && packed->size() < body.size()) {
      write_response(status, *packed, *opts, true);
      return;
    }
  }
  write_response(status, body, *opts, false);
}

void Handler::append_csp(std::string& out, const OutputOptions& options) {
  out += "Content-Security-Policy: ";
  if (options.preview_shell) {
    out +=
        "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
        "img-src data:; font-src data:; media-src data:; connect-src 'none'; frame-src 'none'; "
        "object-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
  } else if (options.renderer_shell) {
    out += "sandbox allow-scripts; default-src 'none'; script-src ";
    // The origin is built from the client's Host header, so it enters the policy only once that
    // host is allowed.
    out += host_allowed() ? origin() : "'none'";
    out +=
        "; style-src 'unsafe-inline'; style-src-attr 'unsafe-inline'; img-src data:; font-src data:; "
        "connect-src 'none'; frame-src 'none'; object-src 'none'; worker-src 'none'; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'self'";
  } else {
    out += "default-src 'self'; script-src 'self'; style-src 'self'";
    if (options.style_nonce) {
      out += " 'nonce-";
      out += *options.style_nonce;
      out += '\'';
    }
    out += "; style-src-attr 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-src ";
    // The two shell pages are listed with their full paths, so other pages of the same origin
    // cannot be framed.
    if (host_allowed()) {
      std::string o = origin();
      out += o;
      out += "/html-preview-shell ";
      out += o;
      out += "/mermaid-render-shell";
    } else {
      out += "'none'";
    }
    out += "; frame-ancestors 'none'; base-uri 'none'; form-action 'self'; object-src 'none'";
  }
  out += "\r\n";
}

void Handler::append_common_headers(std::string& out, const OutputOptions& options) {
  out += "Server: Vantry/0.1\r\nDate: ";
  out += http_date_now();
  out += "\r\n";
  if (!trace_id_.empty()) {
    out += "X-Vantry-Request-Id: ";
    out += trace_id_;
    out += "\r\n";
  }
  out += "Cache-Control: ";
  out += options.cache_control;
  out += "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: ";
  // Has to agree with frame-ancestors in append_csp(): the two shells are framed by the gateway's
  // own pages, everything else by nobody.
  out += options.preview_shell || options.renderer_shell ? "SAMEORIGIN" : "DENY";
  out += "\r\n";
  append_csp(out, options);
  out += "Permissions-Policy: camera=(), microphone=(), geolocation=()\r\n";
}

void Handler::append_status_and_common_headers(std::string& out, int status, const OutputOptions& options) {
  // Keeps the capacity, so later answers on the connection reuse the buffer.
  out.clear();
  out += "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  append_common_headers(out, options);
}

void Handler::write_response(int status, std::string_view body, const OutputOptions& options, bool compressed,
                             std::string_view etag, bool head_only) {
  // A body nobody read would be taken for the next request.
  if (body_declared_ && !body_consumed_) close_ = true;
  std::string& out = out_;
  append_status_and_common_headers(out, status, options);
  out += "Content-Type: ";
  out += options.content_type;
  // Sent with uncompressed answers too, so that a shared cache keeps both forms apart.
  out += "\r\nVary: Accept-Encoding\r\n";
  if (!etag.empty()) {
    out += "ETag: ";
    out += etag;
    out += "\r\n";
  }
  if (compressed) out += "Content-Encoding: gzip\r\n";
  // A 304 has no body, and a length of zero would misdescribe the stored copy.
  if (status != 304) {
    out += "Content-Length: ";
    append_number(out, body.size());
    out += "\r\n";
  }
  if (close_) {
    out += "Connection: close\r\n";
  } else if (head_.version_minor() == 0) {
    out += "Connection: keep-alive\r\n";
  }
  if (options.disposition) {
    out += "Content-Disposition: ";
    out += *options.disposition;
    out += "\r\n";
  }
  if (options.cookie) {
    out += "Set-Cookie: ";
    out += *options.cookie;
    out += "\r\n";
  }
  // Inserted as it is: each line in it has to end with CRLF, or it would run into the blank line
  // that closes the head.
  out += options.extra_headers;
  out += "\r\n";
  // An answer to HEAD keeps the Content-Length of the body it leaves out.
  bool send_body = !head_only && status != 304 && head_.method() != "HEAD";
  // Set before the write and complete_ after it, so a write that fails is traced with its status
  // and written=False.
  status_ = status;
  write_head_and_body(out, send_body ? body : std::string_view());
  complete_ = true;
}

void Handler::write_head_and_body(std::string_view head, std::string_view body) { io_.write(head, body); }

void Handler::begin_stream(int status, std::string_view content_type, std::string_view extra_headers) {
  // A stream announces no length, so the end of the connection is what marks the end of its body.
  close_ = true;
  if (response_started()) return;
  OutputOptions options;
  std::string& out = out_;
  append_status_and_common_headers(out, status, options);
  out += "Content-Type: ";
  out += content_type;
  out += "\r\n";
  out += extra_headers;
  out += "Connection: close\r\n\r\n";
  status_ = status;
  io_.write(out);
  complete_ = true;
}

void Handler::write_stream(std::string_view bytes) { io_.write(bytes); }

bool Handler::client_gone() const {
  pollfd p{io_.fd(), POLLIN | POLLRDHUP, 0};
  // A timeout of zero only asks for the present state, so a stream can call this between pieces
  // without being held up.
  int ready = ::poll(&p, 1, 0);
  if (ready <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  // Readable without a hang-up: the client sent bytes (nothing a stream expects); only an
  // orderly end of its stream counts as gone.
  char byte;
  // MSG_PEEK leaves the byte in the queue. A result of 0 is the orderly end, while "would block"
  // and an interrupted call do not count as gone.
  ssize_t n = ::recv(io_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Handler::download_response(const DownloadMetadata& metadata, ByteSource& stream, std::string_view media_type,
                                std::string_view disposition) {
  if (response_started()) {
    close_ = true;
    return;
  }
  if (body_declared_ && !body_consumed_) close_ = true;
  OutputOptions options;
  std::string& out = out_;
  out.clear();
  out += "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(metadata.status));
  out += ' ';
  out += reason_phrase(metadata.status);
  out += "\r\n";
  append_common_headers(out, options);
  out += "Content-Type: ";
  out += media_type;
  out += "\r\nContent-Length: ";
  // The number of bytes to be sent, which for a range is not the file size: bytes 100-199 of a
  // 1000-byte file give 100. The loop below sends exactly this many or closes.
  append_number(out, metadata.length);
  out += "\r\nAccept-Ranges: bytes\r\n";
  if (!metadata.etag.empty()) {
    out += "ETag: ";
    out += metadata.etag;
    out += "\r\n";
  }
  if (metadata.content_range) {
    out += "Content-Range: ";
    out += *metadata.content_range;
    out += "\r\n";
  }
  out += "Content-Disposition: ";
  out += content_disposition(disposition, metadata.file_name);
  out += "\r\n";
  if (auth_) {
    std::string tok = token();
    if (!tok.empty() && auth_->is_live(tok)) {
      out += "Set-Cookie: ";
      out += cookie(tok, false);
      out += "\r\n";
    }
  }
  if (close_) out += "Connection: close\r\n";
  out += "\r\n";
  status_ = metadata.status;
  io_.write(out);

  std::string piece;
  piece.resize(kDownloadPiece);
  std::uint64_t left = metadata.length;
  while (left > 0) {
    // For 150000 bytes the requests are 65536, 65536 and 18928.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kDownloadPiece));
    std::size_t got = 0;
    try {
      got = stream.read(piece.data(), want);
    } catch (const std::exception&) {
      // The status line has already been sent, so a read error can no longer become an error
      // answer and is treated as an early end.
      got = 0;
    }
    if (got == 0) {
      close_ = true;  // the client sees a short body
      return;
    }
    // Should the source report more than was asked for, this keeps the view inside the buffer and
    // left from wrapping below zero.
    got = std::min(got, want);
    io_.write(std::string_view(piece.data(), got));
    left -= got;
  }
  complete_ = true;
}

}  // namespace pelorin::api
