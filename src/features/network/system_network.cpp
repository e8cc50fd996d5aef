/*
 * Interface and route listings come from the platform layer as text with a format tag, and the tag
 * picks the parser. Change events take another path: watch_changes() opens the platform socket and
 * a pipe and hands both to a SocketWatcher, whose thread filters messages and calls back. The pipe
 * exists so that close() can interrupt a poll that has no timeout.
 */
#include "features/network/system_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "features/network/interface_parsers.hpp"
#include "platforms/network.hpp"

namespace pelorin::network {

namespace {

// Owns the socket and both pipe ends once constructed; close() releases them.
class SocketWatcher final : public ChangeWatcher {
 public:
  SocketWatcher(platforms::ChangeSocket socket, int wake_read, int wake_write, std::function<void()> callback)
      : socket_(socket), wake_read_(wake_read), wake_write_(wake_write), callback_(std::move(callback)) {
    // Started in the constructor body, when all members the thread reads have been initialized.
    thread_ = std::thread([this] { run(); });
  }
  ~SocketWatcher() override { close(); }

  void close() override {
    std::lock_guard lock(close_mutex_);
    // The exchange makes a repeated close() harmless, while the mutex makes a concurrent caller
    // wait until the first has finished.
    if (closed_.exchange(true)) return;
    // One byte makes the read end readable, which ends the poll. The join comes before the
    // descriptors are closed, because the thread still uses them until then.
    const char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else if (thread_.joinable()) thread_.detach();
    ::close(socket_.fd);
    ::close(wake_read_);
    ::close(wake_write_);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "network-events");
    std::string buffer(65536, '\0');
    for (;;) {
      pollfd fds[2] = {{socket_.fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is checked before the socket, so a close wins over a change message that
      // arrived at the same time.
      if (fds[1].revents != 0 || closed_.load()) return;
      // A broken socket ends the thread without a callback; the monitor's timed scans go on
      // without it.
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t got = ::recv(socket_.fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOBUFS)) {
        // An overrun still means that something changed.
        if (errno == ENOBUFS && !closed_.load()) callback_();
        continue;
      }
      if (got <= 0) return;
      const std::string_view message(buffer.data(), static_cast<std::size_t>(got));
      // The two message formats need different parsers; messages judged irrelevant do not wake the
      // owner.
      const bool relevant = socket_.format == platforms::ChangeFormat::netlink ? netlink_change_relevant(message)
                                                                                : routing_message_relevant(message);
      if (relevant && !closed_.load()) callback_();
    }
  }

  platforms::ChangeSocket socket_;
  int wake_read_;
  int wake_write_;
  std::function<void()> callback_;
  std::atomic<bool> closed_{false};
  std::mutex close_mutex_;
  std::thread thread_;
};

}  // namespace

// An unknown listing format gives no rows rather than an error.
std::vector<InterfaceRow> enumerate_interfaces() {
  const auto listing = platforms::interface_listing();
  switch (listing.format) {
    case platforms::ListingFormat::ip_json:
      return parse_ip_addresses(listing.text);
    case platforms::ListingFormat::ifconfig:
      return parse_ifconfig(listing.text);
    default:
      return {};
  }
}

DefaultRoute default_route() {
  const auto listing = platforms::default_route_listing();
  switch (listing.format) {
    case platforms::ListingFormat::ip_route:
      return parse_ip_route(listing.text);
    case platforms::ListingFormat::route_get:
      return parse_route_get(listing.text);
    default:
      return {};
  }
}

bool can_bind(const std::string& address, int port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only dotted IPv4 text passes; host names and IPv6 addresses answer false before a socket is
  // made.
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The socket is bound but never listens, so the probe accepts no connections.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  ::close(fd);
  return bound;
}

std::unique_ptr<ChangeWatcher> watch_changes(std::function<void()> callback) {
  const platforms::ChangeSocket socket = platforms::open_change_socket();
  if (socket.fd < 0) return nullptr;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(socket.fd);
    return nullptr;
  }
  try {
    // If the thread cannot be started, the constructor throws and the destructor does not run, so
    // the descriptors are closed in the handler below.
    return std::make_unique<SocketWatcher>(socket, pipe_fds[0], pipe_fds[1], std::move(callback));
  } catch (const std::exception&) {
    ::close(socket.fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return nullptr;
  }
}

}  // namespace pelorin::network
