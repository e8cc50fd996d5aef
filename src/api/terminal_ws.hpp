// The terminal WebSocket: one socket per open terminal, upgraded from an authenticated GET whose
// subprotocols are "terminal.v1" and the login's CSRF token. The phone sends input, resize and
// "rendered" acknowledgements; the gateway streams the terminal's state as JSON messages, at most
// 32 messages or 192 KiB ahead of the last acknowledgement, pings every 10 s, re-checks the login
// before every step and drops a phone that acknowledges nothing for 30 s.
// Threading: serve() runs on the connection's thread (the reader) and starts one output thread;
// both send through the codec's send lock. The callbacks must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.hpp"

namespace pelorin::api {

class Handler;

inline constexpr const char* kTerminalSubprotocol = "terminal.v1";

struct TerminalSocketOptions {
  // The terminal operation for this terminal: "poll" ({after, waitMs}), "input" ({inputId,
  // data}), "resize" ({cols, rows}); failures as the operation throws them.
  std::function<Json(const std::string& action, const Json& params)> operate;
  // Whether the login (session, address, CSRF token, owner, integration) still holds.
  std::function<bool()> authorized;
  std::string csrf;        // the login's CSRF token, expected as the second subprotocol
  std::int64_t after = 0;  // the phone's cursor
  std::chrono::milliseconds ping_every = std::chrono::seconds(10);
  std::chrono::milliseconds ack_limit = std::chrono::seconds(30);
  std::chrono::milliseconds poll_wait = std::chrono::seconds(1);
};

// Checks the handshake (Refusal "终端连接验证失败"), polls the terminal once (its failure answers
// as usual), takes a socket slot (503 "终端连接数已满"), answers 101 and serves the socket until it
// ends. The connection closes afterwards.
void serve_terminal_socket(Handler& h, TerminalSocketOptions options);

}  // namespace pelorin::api
