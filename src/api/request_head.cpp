/*
 * Finds, parses and answers HTTP/1.x request heads. HeadScanner walks a growing buffer line by
 * line up to the blank line that ends the head; parse_request_head then copies a complete head
 * into a RequestHead and records its parts as offsets into that copy. Both go through
 * check_request_line and the same size constants, so they agree on what a request line is and how
 * long lines may be. Header lookups and the body framing functions read the parsed head, and
 * standard_error_response turns a refusal status into bytes to send. Only the scanner carries
 * state from one call to the next.
 */
#include "api/request_head.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "api/http_date.hpp"

namespace pelorin::api {

namespace {

constexpr std::array<std::string_view, 6> kMethods = {"GET", "POST", "HEAD", "PUT", "PATCH", "DELETE"};

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A'..'Z' onto 'a'..'z'. The neighbours stay outside: '@' (0x40) becomes
  // '`' (0x60), below 'a', and '[' (0x5B) becomes '{' (0x7B), above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Visible bytes only: no controls, no blanks. Bytes above 0x7F pass (they are not ours to judge).
bool is_target_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes above 0x7F are negative and would fail the comparison without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F;
  });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Only narrows the view: even an all-blank input yields an empty view inside the caller's bytes,
// which HeadParser needs to turn the result into an offset.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Takes off at most one '\n' and then one '\r', so "a\r\r\n" keeps a '\r' that the later syntax
// checks refuse.
std::string_view strip_eol(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The views point into the line that was checked and live no longer than its bytes.
struct RequestLine {
  std::string_view method, target;
  int minor = 1;
};

// "METHOD SP target SP HTTP/1.x" with single spaces. Returns 0 when fine, else the status.
int check_request_line(std::string_view line, RequestLine* out) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  auto sp2 = line.find(' ', sp1 + 1);
  // A third space is refused, so doubled blanks fail: in "GET  / HTTP/1.1" the spaces are at 3, 4
  // and 6. A leading space passes here but leaves an empty method, which is_token refuses.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || !is_target_text(target)) return 400;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.') return 400;
  char major = version[5], minor = version[7];
  if (major < '0' || major > '9' || minor < '0' || minor > '9') return 400;
  // Any 1.x minor digit is accepted. "HTTP/2.0" is well formed but not spoken here, hence 505,
  // while "HTTP/0.9" gets 400.
  if (major != '1') return major == '0' ? 400 : 505;
  // The scanner passes null because it wants the status alone.
  if (out) *out = {method, target, minor - '0'};
  return 0;
}

}  // namespace

// Folds A-Z only, whatever the locale; other bytes, those above 0x7F included, must be equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

// Case-sensitive, as HTTP methods are: "get" is unknown.
bool is_known_method(std::string_view method) {
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

// ---- RequestHead ---------------------------------------------------------------------------

RequestHead& RequestHead::operator=(const RequestHead& other) {
  // Spans are offsets, so copying the bytes and the spans is a deep copy.
  raw_ = other.raw_;
  request_line_ = other.request_line_;
  method_ = other.method_;
  target_ = other.target_;
  path_ = other.path_;
  query_ = other.query_;
  has_query_ = other.has_query_;
  version_minor_ = other.version_minor_;
  headers_ = other.headers_;
  return *this;
}

// A header that is present but blank gives an empty view, not nullopt. The view points into raw_.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (iequals(view(h.name), name)) return view(h.value);
  }
  return std::nullopt;
}

std::size_t RequestHead::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers_) n += iequals(view(h.name), name) ? 1 : 0;
  return n;
}

std::string RequestHead::joined(std::string_view name) const {
  std::string out;
  for (const auto& h : headers_) {
    if (!iequals(view(h.name), name)) continue;
    // Tests the text so far, not the number of values: "" then "a" gives "a", but "a" then ""
    // gives "a, ".
    if (!out.empty()) out += ", ";
    out += view(h.value);
  }
  return out;
}

bool RequestHead::has_token(std::string_view name, std::string_view token) const {
  for (const auto& h : headers_) {
    if (!iequals(view(h.name), name)) continue;
    std::string_view rest = view(h.value);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      // The whole list item must match, so "gzip;q=1" does not hold the token "gzip".
      if (iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// ---- HeadScanner ---------------------------------------------------------------------------

int HeadScanner::over_limit(std::size_t received) const {
  // The limit that the bytes crossed first, so that the answer does not depend on how the bytes
  // were split into reads: the current line's own limit or the whole head's.
  const std::size_t line_over = line_start_ + (lines_ == 0 ? kMaxRequestLine : kMaxHeaderLine) + 1;
  // Both sums are the first byte count that is too many: a request line starting at 0 may take
  // 65536 bytes, and byte 65537 is refused.
  const std::size_t head_over = kMaxHeadBytes + 1;
  if (received < std::min(line_over, head_over)) return 0;
  // Empty lines before the request line push its limit back. With 65536 bytes of them both limits
  // fall at 131073 and the tie gives 414; with one more, the head limit comes first and gives 431.
  return line_over <= head_over && lines_ == 0 ? 414 : 431;
}

HeadScanner::State HeadScanner::scan(std::string_view data) {
  while (pos_ < data.size()) {
    // The search resumes at pos_, not line_start_, so a line arriving in many small reads is not
    // searched from its start each time.
    const void* nl = std::memchr(data.data() + pos_, '\n', data.size() - pos_);
    if (!nl) {
      pos_ = data.size();
      break;
    }
    std::size_t end = static_cast<const char*>(nl) - data.data() + 1;  // one past '\n'
    std::string_view line = strip_eol(data.substr(line_start_, end - line_start_));
    // Comes before the syntax check, so an overlong request line is answered 414 even when it is
    // also malformed.
    if (int status = over_limit(end); status != 0) return fail(status);
    if (lines_ == 0) {
      if (line.empty()) {  // before the request line: skipped
        // lines_ stays 0, so the next line is still taken as the request line and gets a fresh
        // line limit.
        line_start_ = end;
        pos_ = end;
        continue;
      }
      if (int status = check_request_line(line, nullptr); status != 0) return fail(status);
    } else {
      if (line.empty()) {
        // Counts the blank line's own terminator: the body, if any, starts at this offset. The
        // counters still describe this head, so reset() is due before scanning another.
        head_length_ = end;
        pos_ = end;
        return State::complete;
      }
      // The first header is seen with lines_ at 1, so the 101st is refused. The blank line was
      // tested above, so 100 headers and their end still pass.
      if (lines_ > kMaxHeaderLines) return fail(431);  // this is header line number lines_
    }
    ++lines_;
    line_start_ = end;
    pos_ = end;
  }
  // An unfinished line already over a limit will never become acceptable.
  if (int status = over_limit(data.size()); status != 0) return fail(status);
  return State::need_more;
}

// ---- parse_request_head --------------------------------------------------------------------

struct HeadParser {
  static std::optional<HeadError> parse(std::string_view head, RequestHead& out) {
    // Copied before anything is cut up, and raw_ must not change afterwards: span() subtracts its
    // data pointer from views into it. After an error `out` is only partly filled, so use its
    // parts only when nullopt comes back.
    out.raw_.assign(head.data(), head.size());
    out.headers_.clear();
    out.has_query_ = false;
    std::string_view raw = out.raw_;
    auto span = [&](std::string_view part) {
      return RequestHead::Span{static_cast<std::uint32_t>(part.data() - raw.data()),
                               static_cast<std::uint32_t>(part.size())};
    };
    // Precedes the first span(), which keeps offsets and lengths well within Span's 32 bits.
    if (raw.size() > kMaxHeadBytes) return HeadError{431};

    std::size_t pos = 0;
    // `length` includes the terminator, as the line limits do, while `line` does not. Trailing
    // bytes without '\n' still count as a line.
    auto next_line = [&](std::string_view& line, std::size_t& length) {
      if (pos >= raw.size()) return false;
      auto nl = raw.find('\n', pos);
      std::size_t end = nl == std::string_view::npos ? raw.size() : nl + 1;
      length = end - pos;
      line = strip_eol(raw.substr(pos, length));
      pos = end;
      return true;
    };

    std::string_view line;
    std::size_t length = 0;
    do {
      if (!next_line(line, length)) return HeadError{400};
      if (length > kMaxRequestLine) return HeadError{414};
    } while (line.empty());
    RequestLine rl;
    if (int status = check_request_line(line, &rl); status != 0) return HeadError{status};
    out.request_line_ = span(line);
    out.method_ = span(rl.method);
    out.target_ = span(rl.target);
    out.version_minor_ = rl.minor;

    // Tells a head closed by its blank line from one that ran out of bytes: "GET / HTTP/1.1\r\n"
    // alone is refused with 400.
    bool ended = false;
    while (next_line(line, length)) {
      if (length > kMaxHeaderLine) return HeadError{431};
      if (line.empty()) {
        ended = true;
        break;
      }
      if (out.headers_.size() >= kMaxHeaderLines) return HeadError{431};
      // Folded continuation lines are obsolete and ambiguous: refused.
      if (is_blank(line.front())) return HeadError{400};
      // The first colon splits the line, so "Host: a:80" has the value "a:80".
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return HeadError{400};
      std::string_view name = line.substr(0, colon);
      std::string_view value = trim(line.substr(colon + 1));
      // The name is not trimmed, so a blank before the colon, as in "Host : a", is refused.
      if (!is_token(name)) return HeadError{400};
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        // A tab inside a value may stay; a stray '\r' or NUL may not.
        if ((u < 0x20 && c != '\t') || u == 0x7F) return HeadError{400};
      }
      out.headers_.push_back({span(name), span(value)});
    }
    if (!ended) return HeadError{400};

    if (!is_known_method(rl.method)) return HeadError{501};
    if (rl.target.front() != '/') return HeadError{400};

    std::string_view target = rl.target;
    // The fragment goes before '?' is looked for, so "/a#b?c" has the path "/a" and no query.
    // target() keeps the full text.
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (auto q = target.find('?'); q != std::string_view::npos) {
      out.path_ = span(target.substr(0, q));
      out.query_ = span(target.substr(q + 1));
      out.has_query_ = true;
    } else {
      out.path_ = span(target);
      // An empty span at the end of the path; has_query_ tells "/a" from "/a?".
      out.query_ = RequestHead::Span{out.path_.pos + out.path_.len, 0};
    }
    return std::nullopt;
  }
};

std::optional<HeadError> parse_request_head(std::string_view head, RequestHead& out) {
  return HeadParser::parse(head, out);
}

// ---- Body framing --------------------------------------------------------------------------

bool declares_body(const RequestHead& head) {
  for (std::size_t i = 0; i < head.header_count(); ++i) {
    auto h = head.header_at(i);
    if (iequals(h.name, "Transfer-Encoding")) return true;
    // Compares text, not the number, so "00" counts as a body.
    if (iequals(h.name, "Content-Length") && h.value != "0") return true;
  }
  return false;
}

std::string media_type(const RequestHead& head) {
  auto value = head.header("Content-Type");
  if (!value) return "text/plain";
  std::string_view type = trim(value->substr(0, value->find(';')));
  auto slash = type.find('/');
  // Needs one slash with text on both sides: "text/", "/json" and "a/b/c" all fall back.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size() ||
      type.find('/', slash + 1) != std::string_view::npos) {
    return "text/plain";
  }
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

BodyLength json_body_length(const RequestHead& head, std::size_t limit) {
  // The messages say, in order: chunked bodies are not supported, a JSON request is needed, the
  // length is invalid, the request is too large or empty.
  if (head.count("Transfer-Encoding") != 0) return {0, "不支持分块请求体"};
  if (media_type(head) != "application/json") return {0, "需要 JSON 请求"};
  // Repeated lengths are refused even when equal. Exactly one also means the dereference below has
  // a value.
  if (head.count("Content-Length") != 1) return {0, "请求长度无效"};
  std::string_view text = *head.header("Content-Length");
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {0, "请求长度无效"};
  }
  // Any number with more digits than the limit could have is over it; no overflow possible.
  std::size_t length = 0;
  bool over = false;
  for (char c : text) {
    // Checked before each multiplication. With limit 100, "10000" stops at its fifth digit, when
    // length is 1000; "1000" leaves the loop at 1000 and is caught below.
    if (length > limit || length > (SIZE_MAX - 9) / 10) {
      over = true;
      break;
    }
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (over || length == 0 || length > limit) return {0, "请求过大或为空"};
  return {length, nullptr};
}

// ---- Standard error answers ----------------------------------------------------------------

std::string_view reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string standard_error_response(int status, bool with_body) {
  std::string code = std::to_string(status);
  std::string_view reason = reason_phrase(status);
  // Built first because Content-Length needs its size. Only the status and its phrase go in,
  // nothing from the request, so no escaping is needed.
  std::string body;
  body.reserve(256);
  body += "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>";
  body += code;
  body += ' ';
  body += reason;
  body += "</title></head>\n<body><h1>";
  body += code;
  body += ' ';
  body += reason;
  body += "</h1></body>\n</html>\n";

  std::string out;
  out.reserve(512 + body.size());
  out += "HTTP/1.1 ";
  out += code;
  out += ' ';
  out += reason;
  out += "\r\nServer: Vantry/0.1\r\nDate: ";
  out += http_date_now();
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  // Stays the page's size when with_body is false, as a HEAD answer announces the length GET would
  // have.
  out += std::to_string(body.size());
  out += "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  if (with_body) out += body;
  return out;
}

}  // namespace pelorin::api
