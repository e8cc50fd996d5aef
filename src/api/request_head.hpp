// The request head of HTTP/1.1 as the gateway accepts it: finding its end in a growing buffer
// under the size limits, parsing it into method, target and headers, and the body framing rules.
// Pure functions over bytes (no sockets, no shared state), so they are unit-tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::api {

inline constexpr std::size_t kMaxRequestLine = 65536;  // bytes, the line terminator included
inline constexpr std::size_t kMaxHeaderLine = 65536;
inline constexpr std::size_t kMaxHeaderLines = 100;
// The whole head, empty lines before the request line included (431 beyond it): room for a
// request line at its limit and a generous set of headers, and no more to buffer per connection.
inline constexpr std::size_t kMaxHeadBytes = 131072;

// A parsed request head. It owns a copy of the head's bytes; every view it hands out points into
// that copy and stays valid while the object lives and is not modified. Copies are deep.
class RequestHead {
 public:
  struct Header {
    std::string_view name;
    std::string_view value;  // without surrounding blanks
  };

  RequestHead() = default;
  RequestHead(const RequestHead& other) { *this = other; }
  RequestHead& operator=(const RequestHead& other);
  // Becomes an empty head and gives its memory back (assigning keeps the bytes' capacity).
  void release() {
    *this = RequestHead();
    std::string().swap(raw_);
    std::vector<HeaderSpan>().swap(headers_);
  }

  std::string_view request_line() const { return view(request_line_); }
  std::string_view method() const { return view(method_); }
  std::string_view target() const { return view(target_); }
  std::string_view path() const { return view(path_); }    // target before '?', not decoded
  std::string_view query() const { return view(query_); }  // after '?', without it
  bool has_query() const { return has_query_; }
  int version_minor() const { return version_minor_; }  // HTTP/1.x

  std::size_t header_count() const { return headers_.size(); }
  Header header_at(std::size_t i) const { return {view(headers_[i].name), view(headers_[i].value)}; }
  // First value of the header `name` (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // All values of `name` joined with ", " (the list form of repeated headers).
  std::string joined(std::string_view name) const;
  // Whether the comma-separated header `name` holds `token` (case-insensitive).
  bool has_token(std::string_view name, std::string_view token) const;

 private:
  friend struct HeadParser;
  struct Span {
    std::uint32_t pos = 0;
    std::uint32_t len = 0;
  };
  struct HeaderSpan {
    Span name;
    Span value;
  };
  std::string_view view(Span s) const { return std::string_view(raw_).substr(s.pos, s.len); }

  std::string raw_;
  Span request_line_, method_, target_, path_, query_;
  bool has_query_ = false;
  int version_minor_ = 1;
  std::vector<HeaderSpan> headers_;
};

// Why a head was refused: `status` is the answer to send (400, 414, 431, 501, 505), or 0 to close
// the connection without an answer.
struct HeadError {
  int status = 400;
};

// Finds the end of a request head in a buffer that grows between calls, enforcing the line-length,
// line-count and whole-head limits as soon as they are exceeded (so a client cannot make the
// server buffer more than the limits allow). Resumes where the previous call stopped: pass the
// same bytes again, extended. Empty lines before the request line are skipped (they count toward
// the whole-head limit); the request line is checked for syntax as soon as it is complete.
class HeadScanner {
 public:
  enum class State { need_more, complete, error };

  State scan(std::string_view data);
  std::size_t head_length() const { return head_length_; }  // valid when complete
  HeadError error() const { return error_; }                 // valid on error
  void reset() { *this = HeadScanner(); }

 private:
  State fail(int status) {
    error_.status = status;
    return State::error;
  }
  // The refusal once `received` bytes are in (0 while no limit is crossed).
  int over_limit(std::size_t received) const;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  std::size_t lines_ = 0;  // complete lines so far, the request line included
  std::size_t head_length_ = 0;
  HeadError error_;
};

// Parses a complete head (empty lines, request line, header lines, blank line; CRLF or bare LF)
// into `out`.
// Returns the error to answer with, if any. Checks, in order: request-line syntax and version
// (400/505), header syntax (400), method (501), target form (400). Limits are HeadScanner's job,
// but a head over them is refused here too.
std::optional<HeadError> parse_request_head(std::string_view head, RequestHead& out);

// Methods the server knows at all; anything else is answered 501.
bool is_known_method(std::string_view method);

// Whether the request announces a body: any Transfer-Encoding, or a Content-Length other than "0".
bool declares_body(const RequestHead& head);

// The JSON body reader's framing rules: the number of body bytes to read, or the message of the
// bad-request answer.
struct BodyLength {
  std::size_t length = 0;
  const char* error = nullptr;  // set when refused
};
BodyLength json_body_length(const RequestHead& head, std::size_t limit);

// Media type of the request: Content-Type without parameters, lower case; "text/plain" when the
// header is missing or not of the form type/subtype.
std::string media_type(const RequestHead& head);

// Reason phrase of a status code ("Not Found"); "Unknown" for codes the server never sends.
std::string_view reason_phrase(int status);

// The complete standard error answer (status line, headers, small HTML page) that the server
// writes for protocol-level refusals. It always closes the connection. `with_body` is false for
// a HEAD request.
std::string standard_error_response(int status, bool with_body = true);

// Case-insensitive ASCII comparison.
bool iequals(std::string_view a, std::string_view b);

}  // namespace pelorin::api
