// Request heads from the network: the scanner fed in pieces must agree with itself fed at once,
// never read outside the bytes it was given, and a head it accepts must parse into views that
// lie inside the parsed copy; the body framing rules must hold for whatever parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/gzip.hpp"
#include "api/request_head.hpp"

using namespace pelorin::api;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  HeadScanner::State state;
  std::size_t length = 0;
  int status = 0;
};

Outcome scan(std::string_view data, std::size_t step) {
  HeadScanner scanner;
  std::size_t fed = 0;
  for (;;) {
    fed = step == 0 ? data.size() : std::min(data.size(), fed + step);
    auto state = scanner.scan(data.substr(0, fed));
    if (state == HeadScanner::State::complete) return {state, scanner.head_length(), 0};
    if (state == HeadScanner::State::error) return {state, 0, scanner.error().status};
    if (fed == data.size()) return {state, 0, 0};
  }
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size of the second scan.
  std::size_t step = 1 + bytes[0] % 64;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  Outcome whole = scan(data, 0);
  Outcome pieces = scan(data, step);
  check(whole.state == pieces.state);
  check(whole.length == pieces.length);
  check(whole.status == pieces.status);
  if (whole.state == HeadScanner::State::error) {
    check(whole.status == 0 || whole.status == 400 || whole.status == 414 || whole.status == 431 ||
          whole.status == 505);
  }

  // The parser takes any bytes, not only what the scanner accepted.
  std::string_view head = whole.state == HeadScanner::State::complete ? data.substr(0, whole.length) : data;
  RequestHead parsed;
  auto error = parse_request_head(head, parsed);
  if (whole.state == HeadScanner::State::complete && error) {
    check(error->status == 400 || error->status == 501 || error->status == 505);
  }
  if (!error) {
    std::string_view line = parsed.request_line();
    check(is_known_method(parsed.method()));
    check(!parsed.target().empty() && parsed.target().front() == '/');
    check(inside(parsed.method(), line) && inside(parsed.target(), line));
    check(inside(parsed.path(), parsed.target()) && inside(parsed.query(), parsed.target()));
    check(parsed.header_count() <= kMaxHeaderLines);
    for (std::size_t i = 0; i < parsed.header_count(); ++i) {
      auto h = parsed.header_at(i);
      check(!h.name.empty());
      check(parsed.count(h.name) >= 1);
    }
    RequestHead copy = parsed;
    check(copy.target() == parsed.target() && copy.header_count() == parsed.header_count());

    BodyLength framing = json_body_length(parsed, 512000);
    check((framing.error == nullptr) == (framing.length > 0));
    check(framing.length <= 512000);
    if (framing.error == nullptr) check(declares_body(parsed));
    (void)media_type(parsed);
    (void)accepts_gzip(parsed.joined("Accept-Encoding"));
    (void)parsed.has_token("Connection", "close");
  }
  return 0;
}
