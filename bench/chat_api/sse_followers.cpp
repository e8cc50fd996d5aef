// Event-stream followers for the chat API benchmark: opens N streams of one chat, then notes on
// the monotonic clock when each title marker ("bench-title-K") first arrives on each socket. One
// epoll thread, no parsing beyond the marker search, so the figures are the gateway's, not the
// reader's. The clock is the one Python's time.monotonic_ns() reads, so the patch sender in
// another process can subtract its own send times.
//
//   sse_followers PORT COUNT REQUEST_FILE
// REQUEST_FILE holds the complete request head. Prints "ready" once every stream has delivered
// its first state event; when standard input closes, prints "seen FOLLOWER K NANOSECONDS" for
// each first arrival and exits. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kMarker = "bench-title-";

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct Follower {
  int fd = -1;
  std::string pending;  // the tail of the stream not yet searched to its end
  bool ready = false;
  std::map<long, long long> seen;  // marker → first arrival
};

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Notes every complete marker in the new bytes; keeps only a tail that may hold a cut-off one.
void scan(Follower& f, std::string_view chunk, long long at) {
  f.pending.append(chunk);
  if (!f.ready && f.pending.find("event: state") != std::string::npos) f.ready = true;
  const std::size_t size = f.pending.size();
  std::size_t keep_from = size > kMarker.size() ? size - kMarker.size() : 0;
  for (std::size_t hit = f.pending.find(kMarker); hit != std::string::npos; hit = f.pending.find(kMarker, hit + 1)) {
    std::size_t end = hit + kMarker.size();
    while (end < size && f.pending[end] >= '0' && f.pending[end] <= '9') ++end;
    if (end == size) {  // the number may go on in the next chunk
      keep_from = std::min(keep_from, hit);
      break;
    }
    f.seen.emplace(std::strtol(f.pending.c_str() + hit + kMarker.size(), nullptr, 10), at);
  }
  f.pending.erase(0, keep_from);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sse_followers PORT COUNT REQUEST_FILE\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  std::ifstream in(argv[3], std::ios::binary);
  const std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (port <= 0 || count <= 0 || request.empty()) return 2;

  const int poll = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll < 0) fail("epoll_create1");
  std::vector<Follower> followers(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Follower& f = followers[static_cast<std::size_t>(i)];
    f.fd = connect_loopback(port);
    if (::send(f.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      fail("send");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<std::uint64_t>(i);
    if (::epoll_ctl(poll, EPOLL_CTL_ADD, f.fd, &event) != 0) fail("epoll_ctl");
  }
  epoll_event input{};
  input.events = EPOLLIN;
  input.data.u64 = ~0ULL;
  if (::epoll_ctl(poll, EPOLL_CTL_ADD, STDIN_FILENO, &input) != 0) fail("epoll_ctl stdin");

  bool announced = false;
  bool done = false;
  char buffer[1 << 16];
  std::vector<epoll_event> events(static_cast<std::size_t>(count) + 1);
  while (!done) {
    const int n = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), -1);
    const long long at = now_ns();
    if (n < 0) fail("epoll_wait");
    for (int e = 0; e < n; ++e) {
      if (events[static_cast<std::size_t>(e)].data.u64 == ~0ULL) {
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) done = true;
        continue;
      }
      Follower& f = followers[events[static_cast<std::size_t>(e)].data.u64];
      const ssize_t got = ::recv(f.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) {
        std::fprintf(stderr, "a stream closed\n");
        ::epoll_ctl(poll, EPOLL_CTL_DEL, f.fd, nullptr);
        continue;
      }
      if (got < 0) continue;
      scan(f, std::string_view(buffer, static_cast<std::size_t>(got)), at);
    }
    if (!announced) {
      bool all = true;
      for (const auto& f : followers) all = all && f.ready;
      if (all) {
        std::printf("ready\n");
        std::fflush(stdout);
        announced = true;
      }
    }
  }
  for (std::size_t i = 0; i < followers.size(); ++i) {
    for (const auto& [marker, at] : followers[i].seen) std::printf("seen %zu %ld %lld\n", i, marker, at);
    ::close(followers[i].fd);
  }
  return 0;
}
