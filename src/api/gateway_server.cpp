/*
 * Runs a gateway listener from bind to close. create() opens the socket and its wake descriptor,
 * then either builds the gateway-wide state or borrows it from an earlier listener.
 * serve_forever() polls, and accept_ready() turns each admitted connection into a detached thread
 * that runs a Handler. Those threads share the state object rather than the server, so they can
 * outlast it. Closing goes in a fixed order: end the loop, close the socket, then stop the
 * connections' reads and wait a limited time for their threads.
 */
#include "api/gateway_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "api/gateway_state.hpp"
#include "api/handler.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/stop_signal.hpp"

namespace pelorin::api {

namespace {

constexpr int kBacklog = 128;
constexpr auto kCloseWait = std::chrono::seconds(5);

// Gives the numeric address without the port. With a family other than IPv4 or IPv6 the zeroed
// buffer stays untouched, so the result is an empty string.
std::string address_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  }
  return text;
}

// Asks the kernel which port the socket really has, converted from network byte order; 0 means it
// could not be told.
int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

[[noreturn]] void throw_system(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

int bind_listener(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw_system(EINVAL, "invalid port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0 || !found) {
    throw_system(EINVAL, "not a numeric address: " + host);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  if (fd < 0) throw_system(errno, "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    throw_system(err, "cannot listen on " + host + ":" + service);
  }
  return fd;
}

}  // namespace

std::shared_ptr<GatewayServer> GatewayServer::create(ListenerOptions options, std::shared_ptr<GatewayServer> shared) {
  std::shared_ptr<GatewayServer> server(new GatewayServer());
  server->listen_fd_ = bind_listener(options.host, options.port);
  server->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->wake_fd_ < 0) {
    int err = errno;
    ::close(server->listen_fd_);
    // The destructor still runs for this object when the exception leaves; -1 keeps it from
    // closing the same number twice.
    server->listen_fd_ = -1;
    throw_system(err, "eventfd");
  }
  auto state = std::make_shared<ListenerState>();
  // A later listener reuses the first one's shared state, so its own options.origins go unused;
  // host, port, directories and deadline stay per listener.
  state->shared = shared ? shared->state_->shared
                         : std::make_shared<GatewayShared>(random_id(), options.origins, options.web_dir,
                                                           options.data_dir);
  state->host = options.host;
  // Read back from the socket instead of copied from the options: a requested port 0 becomes the
  // port the kernel picked.
  state->port = bound_port(server->listen_fd_);
  state->port_text = std::to_string(state->port);
  state->local_access = options.local_access;
  state->data_dir = options.data_dir;
  state->web_dir = options.web_dir;
  state->head_deadline = options.head_deadline;
  server->state_ = std::move(state);
  return server;
}

GatewayServer::~GatewayServer() {
  // Connection threads keep their own references; only the sockets of this object close here.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void GatewayServer::serve_forever(std::chrono::milliseconds poll_interval) {
  {
    std::lock_guard lock(loop_mutex_);
    // A closed listener, or one already being served by another thread, makes this call return at
    // once.
    if (closed_ || serving_) return;
    serving_ = true;
  }
  // The descriptor may be negative; the loop then polls only the first two entries and notices a
  // stop signal when the poll interval runs out or another event wakes it.
  int stop_fd = StopSignal::wake_fd();
  while (!stop_.load() && !StopSignal::requested()) {
    // The wake entries are not drained or inspected here: becoming readable just ends poll(), and
    // the loop condition then decides.
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int count = stop_fd >= 0 ? 3 : 2;
    int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(poll_interval.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_warning("HTTP listener poll failed");
      // A lasting poll error would otherwise make this loop spin at full speed.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) && !stop_.load()) accept_ready();
  }
  {
    std::lock_guard lock(loop_mutex_);
    serving_ = false;
  }
  loop_done_.notify_all();
}

void GatewayServer::accept_ready() {
  // Takes every pending connection (the socket is non-blocking).
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // SOCK_NONBLOCK is left out on purpose of the flags: on Linux the accepted socket does not
    // inherit it from the listener, so the connection's thread gets a blocking socket.
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
        // Out of descriptors or memory: the pending connection stays queued, so pause instead
        // of spinning on a socket that keeps polling readable.
        log_warning("HTTP connection failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    GatewayShared& shared = *state_->shared;
    // Without a free slot, the connection idle longest between requests hands over its own.
    if (!shared.admission.try_acquire() && !shared.idle.evict_oldest()) {
      log_warning("HTTP transport stage=admission outcome=capacity_rejected");
      ::close(fd);
      continue;
    }
    // If getsockname fails, the zeroed family makes address_text() return an empty string.
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    std::string peer_ip = address_text(peer);
    std::string local_ip = address_text(local);
    // Registered before the thread exists; otherwise a quick thread could remove the descriptor
    // first and this add would leave a closed number in the registry.
    state_->connections.add(fd);
    std::shared_ptr<ListenerState> state = state_;
    try {
      std::thread([state, fd, peer_ip = std::move(peer_ip), local_ip = std::move(local_ip)]() mutable {
        // An evicted connection's slot already belongs to the newcomer that displaced it.
        // Releasing it here too would count one slot twice and admit more than the limit.
        bool slot_passed_on = false;
        {
          // The inner scope destroys the handler before its descriptor is closed below.
          Handler handler(state, fd, std::move(peer_ip), std::move(local_ip));
          handler.run();
          slot_passed_on = handler.evicted();
        }
        state->connections.remove_and_close(fd);
        if (!slot_passed_on) state->shared->admission.release();
      }).detach();
    } catch (const std::system_error&) {
      log_warning("HTTP connection failed");
      // No thread took over, so the descriptor and the slot, whether acquired or inherited by
      // eviction, are given back here.
      state_->connections.remove_and_close(fd);
      shared.admission.release();
    }
  }
}

void GatewayServer::shutdown() {
  // The flag is set before the wake-up, so the loop sees it when poll() returns. It is never
  // cleared: a stopped server does not serve again.
  stop_.store(true);
  std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

// Must not be called from the thread inside serve_forever(), which would wait for itself. A second
// call returns at once, even while the first still waits.
void GatewayServer::server_close() {
  {
    std::unique_lock lock(loop_mutex_);
    if (closed_) return;
    closed_ = true;
    if (serving_) {
      stop_.store(true);
      std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      // Waiting releases loop_mutex_, which the loop needs to clear serving_. Only afterwards is
      // the socket closed, so the loop cannot poll or accept on a reused number.
      loop_done_.wait(lock, [&] { return !serving_; });
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Only reading ends, so a response being written can still go out.
  state_->connections.shutdown_reads();
  state_->connections.wait_idle(kCloseWait);
}

int GatewayServer::port() const { return state_->port; }
const std::string& GatewayServer::host() const { return state_->host; }
const std::string& GatewayServer::instance_id() const { return state_->shared->instance_id; }
std::vector<std::string> GatewayServer::allowed_origins() const { return state_->shared->origins.origins(); }
// Origins live in the shared state, so a change through one listener applies to all of them.
void GatewayServer::add_origin(const std::string& origin) { state_->shared->origins.add(origin); }
void GatewayServer::remove_origin(const std::string& origin) { state_->shared->origins.remove(origin); }
RouteTable& GatewayServer::routes() { return state_->shared->routes; }
void GatewayServer::set_authenticator(std::shared_ptr<Authenticator> a) { state_->shared->set_authenticator(std::move(a)); }
void GatewayServer::set_static_files(std::shared_ptr<StaticFiles> f) { state_->shared->set_static_files(std::move(f)); }
std::string GatewayServer::ui_language() const { return state_->shared->ui_language(); }
AdmissionSlots& GatewayServer::terminal_slots() { return state_->shared->terminal_sockets; }
void GatewayServer::set_notifications_attached(bool attached) { state_->shared->notifications_attached = attached; }
std::shared_ptr<GatewayShared> GatewayServer::shared_state() const { return state_->shared; }
std::size_t GatewayServer::connection_count() const { return state_->connections.size(); }

}  // namespace pelorin::api
