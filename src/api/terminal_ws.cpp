/*
 * Upgrades an HTTP request to a WebSocket and carries one terminal over it with two threads. The
 * calling thread reads the client's messages and runs input and resize, while an output thread
 * polls the terminal and sends state messages numbered from 1. The two share the queue of
 * unacknowledged messages: the output thread adds to it and pauses when it is full, and "rendered"
 * messages empty it. Whichever loop finishes first calls end(), which stops the other. Handshake
 * check, first poll and slot must all succeed before the 101 is written.
 */
#include "api/terminal_ws.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/socket.h>

#include "api/gateway_state.hpp"
#include "api/handler.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/websocket.hpp"
#include "core/websocket_handshake.hpp"
#include "features/terminals/output_text.hpp"
#include "features/terminals/state_chunks.hpp"

namespace pelorin::api {
namespace {

constexpr const char* kHandshakeRefused = "终端连接验证失败";
// Both limits are tested before a message is made, so the last one may overshoot: with 196000
// bytes queued, one more message still goes out.
constexpr std::size_t kMaxUnacknowledged = 32;
constexpr std::size_t kMaxUnacknowledgedBytes = 196608;
constexpr std::size_t kChunkCharacters = 16384;

// The connection's socket as a byte stream: bytes already buffered first, then the socket.
class HandlerStream final : public ByteStream {
 public:
  explicit HandlerStream(SocketStream& io) : io_(io) {}
  // Returns 0 at the end of the stream. With 10 bytes buffered and room for 4, it hands out 4 and
  // leaves 6 for the next call.
  std::size_t recv(char* buffer, std::size_t size) override {
    if (io_.buffered().empty()) {
      try {
        if (!io_.fill()) return 0;
      } catch (const ConnectionError& e) {
        throw std::system_error(std::make_error_code(std::errc::connection_aborted), e.what());
      }
    }
    const std::string_view have = io_.buffered();
    const std::size_t n = std::min(size, have.size());
    std::copy_n(have.data(), n, buffer);
    io_.consume(n);
    return n;
  }
  void sendall(std::string_view bytes) override {
    try {
      io_.write(bytes);
    } catch (const ConnectionError& e) {
      throw std::system_error(std::make_error_code(std::errc::connection_aborted), e.what());
    }
  }
  // Wakes a thread blocked on the socket but leaves the descriptor open, since this class only
  // borrows it. close() therefore does no more than this.
  void shutdown() override { ::shutdown(io_.fd(), SHUT_RDWR); }
  void close() override { shutdown(); }

 private:
  SocketStream& io_;
};

// Invalid UTF-8 in terminal output becomes a replacement character; the default handler would
// throw and end the socket.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Counts code points, not bytes, so the cut never splits a multi-byte character.
std::string cut_message(const std::string& text) {
  const std::u32string chars = terminals::from_utf8(text);
  return chars.size() <= 160 ? text : terminals::to_utf8(chars.substr(0, 160));
}

// Equal size plus every key present rules out extra members, provided `keys` holds no duplicates.
bool has_exactly(const Json& message, std::initializer_list<const char*> keys) {
  if (message.size() != keys.size()) return false;
  for (const char* k : keys) {
    if (!message.contains(k)) return false;
  }
  return true;
}

void check_handshake(const RequestHead& request, const std::string& csrf) {
  websocket::HttpHead head;
  head.start_line = std::string(request.request_line());
  for (std::size_t i = 0; i < request.header_count(); ++i) {
    const auto field = request.header_at(i);
    head.headers.emplace_back(std::string(field.name), std::string(field.value));
  }
  try {
    const websocket::UpgradeRequest upgrade = websocket::check_upgrade_request(head);
    // Both subprotocols must come in one header, in this order. An empty `csrf` refuses everybody,
    // and each failure gives the same message.
    if (upgrade.protocol_headers != 1 || upgrade.protocols.size() != 2 ||
        upgrade.protocols[0] != kTerminalSubprotocol || csrf.empty() ||
        !constant_time_equal(upgrade.protocols[1], csrf))
      throw Refusal(kHandshakeRefused);
  } catch (const websocket::HandshakeError&) {
    throw Refusal(kHandshakeRefused);
  }
}

class TerminalSocket {
 public:
  TerminalSocket(websocket::Connection& connection, ByteStream& stream, const TerminalSocketOptions& options)
      : ws_(connection), stream_(stream), o_(options) {}

  // Any exception from the reader just ends the socket. end() must come before join(), or the
  // output thread could go on polling; a poll already under way is still waited for.
  void run() {
    std::thread output([this] { output_loop(); });
    try {
      read_loop();
    } catch (...) {
    }
    end();
    output.join();
  }

 private:
  struct Sent {
    std::int64_t seq;
    std::size_t size;
    std::chrono::steady_clock::time_point at;
  };

  // Runs on both threads and may run twice. The notify wakes an output thread waiting for
  // acknowledgements, the shutdown a reader blocked in receive().
  void end() {
    stop_ = true;
    {
      std::lock_guard lock(queue_mutex_);
      rendered_.notify_all();
    }
    stream_.shutdown();
  }

  // A failed send is ignored because every caller ends the connection next.
  void send_error(const std::string& text) {
    try {
      ws_.send_text(compact(Json{{"type", "error"}, {"message", cut_message(text)}}));
    } catch (...) {
    }
  }

  void read_loop() {
    while (!stop_) {
      const websocket::Message message = ws_.receive();
      if (message.type == websocket::Opcode::close) return;
      if (message.type != websocket::Opcode::text) return;
      // Asked after the wait in receive(), so a message that arrives once the login has lapsed is
      // not acted on.
      if (!o_.authorized()) return;
      Json request;
      try {
        request = Json::parse(message.data);
      } catch (const Json::parse_error&) {
        send_error("Invalid terminal message");
        return;
      }
      try {
        if (!handle(request)) {
          send_error("Invalid terminal message");
          return;
        }
      } catch (const Failure& failure) {
        // Other kinds of failure end the socket without telling the client why.
        const auto kind = failure.kind();
        if (kind == FailureKind::invalid_input || kind == FailureKind::not_found ||
            kind == FailureKind::terminal_missing) {
          send_error(failure.message());
        }
        return;
      }
    }
  }

  // False for a message that is not one of the three.
  bool handle(const Json& request) {
    if (!request.is_object() || !request.contains("action")) return false;
    const Json& action = request["action"];
    if (action == "rendered" && has_exactly(request, {"action", "seq"}) && request["seq"].is_number_integer()) {
      const std::int64_t seq = request["seq"];
      std::lock_guard lock(queue_mutex_);
      // A number that was never sent is refused; an old or repeated one removes nothing.
      if (seq > last_seq_) throw InvalidInput("Invalid rendered sequence");
      // Acknowledgements are cumulative: with 5, 6 and 7 queued, seq 6 removes 5 and 6.
      while (!queue_.empty() && queue_.front().seq <= seq) {
        queued_bytes_ -= queue_.front().size;
        queue_.pop_front();
      }
      rendered_.notify_all();
      return true;
    }
    if (action == "input" && has_exactly(request, {"action", "inputId", "data"})) {
      // The acknowledgement follows the operation, so a failure that throws leaves the input
      // unacknowledged.
      o_.operate("input", Json{{"inputId", request["inputId"]}, {"data", request["data"]}});
      ws_.send_text(compact(Json{{"type", "ack"}, {"action", "input"}, {"id", request["inputId"]}}));
      return true;
    }
    if (action == "resize" && has_exactly(request, {"action", "requestId", "cols", "rows"})) {
      o_.operate("resize", Json{{"cols", request["cols"]}, {"rows", request["rows"]}});
      ws_.send_text(compact(Json{{"type", "ack"}, {"action", "resize"}, {"id", request["requestId"]}}));
      return true;
    }
    return false;
  }

  void output_loop() {
    try {
      std::int64_t cursor = o_.after;
      std::deque<Json> chunks;
      auto last_ping = std::chrono::steady_clock::now();
      while (!stop_ && o_.authorized()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ping >= o_.ping_every) {
          ws_.send_ping();
          last_ping = now;
        }
        {
          std::unique_lock lock(queue_mutex_);
          // The queue is in sending order, so its front is the oldest message and the only one to
          // test.
          if (!queue_.empty() && now - queue_.front().at > o_.ack_limit) break;
          if (queue_.size() >= kMaxUnacknowledged || queued_bytes_ >= kMaxUnacknowledgedBytes) {
            // The wait is bounded so that pings, the login check and the acknowledgement deadline
            // go on while the queue is full.
            rendered_.wait_for(lock, std::chrono::seconds(1));
            continue;
          }
        }
        Json value;
        if (!chunks.empty()) {
          value = std::move(chunks.front());
          chunks.pop_front();
        } else {
          value = o_.operate("poll", Json{{"after", cursor}, {"waitMs", o_.poll_wait.count()}});
          // One poll may give several chunks; all are sent before the next poll. The split must
          // give at least one, as the front is taken at once.
          for (auto& chunk : terminals::split_read_result(value, kChunkCharacters)) chunks.push_back(std::move(chunk));
          value = std::move(chunks.front());
          chunks.pop_front();
        }
        const bool running = value["running"].get<bool>();
        // A poll that timed out without news is not sent and uses up no sequence number.
        if (!value["output"].get<std::string>().empty() || value["cursor"] != cursor ||
            value["reset"].get<bool>() || !running) {
          std::string payload;
          {
            std::lock_guard lock(queue_mutex_);
            ++last_seq_;
            payload = compact(Json{{"type", "state"}, {"seq", last_seq_}, {"value", value}});
            // Queued before sending, so a quick acknowledgement finds its entry. The lock is
            // released before the send, which may block while the reader needs the queue.
            queue_.push_back({last_seq_, payload.size(), std::chrono::steady_clock::now()});
            queued_bytes_ += payload.size();
          }
          ws_.send_text(payload);
          cursor = value["cursor"];
        }
        // A finished terminal is closed only after its last chunk has gone out.
        if (!running && chunks.empty()) {
          ws_.send_close(websocket::close_code::normal);
          break;
        }
      }
    } catch (...) {
    }
    end();
  }

  websocket::Connection& ws_;
  ByteStream& stream_;
  const TerminalSocketOptions& o_;
  std::atomic<bool> stop_{false};
  // Guards queue_, queued_bytes_ and last_seq_.
  std::mutex queue_mutex_;
  std::condition_variable rendered_;
  std::deque<Sent> queue_;
  std::size_t queued_bytes_ = 0;
  std::int64_t last_seq_ = 0;
};

}  // namespace

void serve_terminal_socket(Handler& h, TerminalSocketOptions options) {
  check_handshake(h.request(), options.csrf);
  // Done before the 101, while a failure can still be answered with an ordinary HTTP status.
  options.operate("poll", Json{{"after", options.after}, {"waitMs", 0}});
  AdmissionSlots& slots = h.gateway().terminal_sockets;
  if (!slots.try_acquire()) {
    h.output(503, Json{{"error", "终端连接数已满"}});
    return;
  }
  // Declared only after a successful acquire, so a refused connection gives back no slot.
  struct Release {
    AdmissionSlots& slots;
    ~Release() { slots.release(); }
  } release{slots};
  h.answered_by_route(101);
  const auto key = h.request().header("Sec-WebSocket-Key");
  SocketStream& io = h.socket();
  io.configure(std::chrono::seconds(20));
  HandlerStream stream(io);
  try {
    stream.sendall(websocket::server_response_text(std::string(*key), std::string(kTerminalSubprotocol)));
  } catch (const std::exception&) {
    return;
  }
  websocket::Limits limits;
  limits.max_frame = limits.max_message = 32768;
  limits.allow_fragments = false;
  limits.allow_binary = false;
  limits.close_on_error = false;
  websocket::Connection connection(stream, websocket::Role::server, limits);
  // Blocks until both threads are done, which keeps the locals they refer to alive.
  TerminalSocket(connection, stream, options).run();
}

}  // namespace pelorin::api
