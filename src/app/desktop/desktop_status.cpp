/*
 * Decides whether the gateway is running by combining two sources: an HTTP answer from the
 * loopback port and the control record in the data directory. gateway_status asks the port through
 * loopback_get, a small HTTP client with one deadline for the whole exchange, and then matches the
 * instance id with the record. If that does not settle it, the gateway is asked through the
 * control files instead. A gateway-like answer that matches no record ends as an occupied port. No
 * state is kept between calls.
 */
#include "app/desktop/desktop_status.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/lifecycle/lifecycle_files.hpp"
#include "app/lifecycle/lifecycle_requests.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

namespace {

constexpr std::size_t kBodyLimit = 65536;
// Applies just while the end of the headers has not been found; from then on kBodyLimit bounds the
// bytes after it.
constexpr std::size_t kHeadLimit = 16384;

// Owns one non-blocking TCP descriptor and closes it on each return path of loopback_get. Copying
// is deleted because two owners would close the same number twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at 0 because poll takes a negative timeout as waiting without end; 0 still reports a
  // descriptor that is ready now.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // A signal restarts the wait with the time that is left, so interruptions do not extend the
    // deadline.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

std::optional<HttpAnswer> loopback_get(int port, const std::string& target, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Socket socket;
  if (socket.fd() < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. Becoming writable just means that the
    // attempt has ended, so SO_ERROR must be read to tell success from a refused connection.
    if (errno != EINPROGRESS || !wait_for(socket.fd(), POLLOUT, deadline)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  std::string_view pending = request;
  while (!pending.empty()) {
    if (!wait_for(socket.fd(), POLLOUT, deadline)) return std::nullopt;
    // MSG_NOSIGNAL makes a peer that has closed show up as an error here instead of a SIGPIPE that
    // could end the process. A short send is continued with the remaining bytes.
    const ssize_t n = ::send(socket.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string data;
  std::size_t head_end = std::string::npos;
  std::optional<std::size_t> content_length;
  for (;;) {
    if (head_end != std::string::npos) {
      const std::size_t body = data.size() - head_end;
      if (body > kBodyLimit) return std::nullopt;
      // With a declared length reading stops as soon as the body is complete; without one it goes
      // on until the peer closes, which the request's `Connection: close` asks for.
      if (content_length && body >= *content_length) break;
    } else if (data.size() > kHeadLimit) {
      return std::nullopt;
    }
    if (!wait_for(socket.fd(), POLLIN, deadline)) return std::nullopt;
    char buffer[8192];
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      // Searches all data so far, since the blank line can be split between two reads. If it
      // starts at offset 80, the head is bytes 0 to 79 and the body begins at 84.
      const auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head_end = end + 4;
      std::string head = data.substr(0, end);
      // Header names are case-insensitive, so the copy is lowered before the search. The pattern
      // is 17 characters long with its leading line break, and stoul skips the blanks before the
      // number.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        try {
          content_length = std::stoul(head.substr(at + 17));
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }
    }
  }
  if (head_end == std::string::npos || (data.compare(0, 9, "HTTP/1.1 ") != 0 && data.compare(0, 9, "HTTP/1.0 ") != 0))
    return std::nullopt;
  HttpAnswer answer;
  try {
    // The version prefix takes nine characters, so in "HTTP/1.1 200 OK" the status is the three
    // characters from index 9.
    answer.status = std::stoi(data.substr(9, 3));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string body = data.substr(head_end);
  if (content_length && body.size() > *content_length) body.resize(*content_length);
  try {
    // A body that is not JSON does not void the answer: the status is kept and the body becomes
    // null.
    answer.body = Json::parse(body);
  } catch (const std::exception&) {
    answer.body = Json();
  }
  return answer;
}

Json GatewayStatus::to_json() const {
  return Json{{"running", running},
              {"portOccupied", port_occupied},
              {"supportsNotifications", supports_notifications},
              {"pid", running ? pid : Json()},
              {"instanceId", running ? instance_id : Json()}};
}

GatewayStatus gateway_status(const fs::path& data_dir, int port) {
  GatewayStatus status;
  bool reachable = false;
  Json instance;
  const auto timeout = control_timeouts::liveness;
  std::optional<HttpAnswer> answer = loopback_get(port, "/api/health", timeout);
  auto is_ours = [](const HttpAnswer& a) {
    return a.body.is_object() && a.body.value("service", Json()) == "vantry";
  };
  // The health answer must name the service. Otherwise /api/auth is tried, where the pair
  // `authenticated` and `passwordless` is accepted as a sign too. Each request has its own time
  // limit, so an unresponsive port can cost twice the liveness timeout.
  if (!answer || answer->status != 200 || !is_ours(*answer)) answer = loopback_get(port, "/api/auth", timeout);
  if (answer && answer->status == 200 && answer->body.is_object() &&
      (is_ours(*answer) || (answer->body.contains("authenticated") && answer->body.contains("passwordless")))) {
    reachable = true;
    status.supports_notifications = answer->body.value("notifications", Json()) == true;
    instance = answer->body.value("instanceId", Json());
  }

  const fs::path record_path = data_dir / kControlRecordFile;
  const Json record = read_record(record_path);
  status.record = record.is_object() ? record : Json();
  const bool has_record = record.is_object();
  const Json record_instance = has_record ? record.value("instanceId", Json()) : Json();
  // A record without an instance id is matched by reachability alone. With an id both must agree:
  // record "a" and answer "b" is not a match, and the control files are asked next.
  bool managed = reachable && has_record && (record_instance.is_null() || record_instance == instance);

  if (!managed && has_record && !record_instance.is_null()) {
    // The HTTP check can miss a gateway (another port, a busy moment): ask it over the control files.
    try {
      const Json reply = request_pairing(data_dir, Json{{"action", "status"}, {"ids", Json::array()}},
                                         control_timeouts::liveness);
      // The query names no ids, so the expected reply is exactly an empty `states` object. Reading
      // the record again makes sure that it was not replaced while waiting, as the reply could
      // then belong to another instance.
      if (reply == Json{{"states", Json::object()}} && same_record(read_record(record_path), record)) {
        managed = true;
        status.supports_notifications = record.value("notificationManagement", Json()) == true;
      }
    } catch (const std::exception&) {
    }
  }
  status.running = managed;
  // Set just for an answer recognised above as gateway-like; another kind of server on the port
  // leaves both flags false.
  status.port_occupied = reachable && !managed;
  if (managed) {
    // Both values come from the record, so they are available even when the gateway was found
    // through the control files and the port gave no answer.
    status.pid = record.value("pid", Json());
    status.instance_id = record_instance;
  } else {
    status.supports_notifications = status.supports_notifications && reachable;
  }
  return status;
}

}  // namespace pelorin::app
