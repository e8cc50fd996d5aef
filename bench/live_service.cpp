// Live updates through the chat service: 40 phones follow one chat; the desktop owner sends a
// change; each follower wakes on the chat's condition and takes the chat view. Prints the p99
// (and max) time from the owner writing the change to the last follower holding its view, when
// no pacing applies, and the process CPU time per change. The owner is played in-process over a
// real Unix socket so the clock readings on both sides are the same clock.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "clients/codex/ipc_frame.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelorin;
using Steady = std::chrono::steady_clock;

// Sets the number of threads, the viewer count given to the session and the arrivals that complete
// a change; the three must agree or the wait for a change would not end properly.
constexpr int kFollowers = 40;
constexpr int kChanges = 300;
const std::string kThread = "00000000-0000-4000-8000-000000000001";

// Written at the end of the benchmark and printed by main(); the zeros remain if a filter skips
// the benchmark.
struct Figures {
  double p50_ms = 0, p99_ms = 0, max_ms = 0, cpu_ms_per_change = 0;
} g_figures;

// Just the row the service needs to know the chat's origin.
class OneChatStore final : public sessions::ChatStore {
 public:
  Json list(const sessions::ListOptions&) const override { return Json::array(); }
  Json available_sources() const override { return Json::array({"desktop"}); }
  Json notification_changes(std::int64_t) const override { return Json::array(); }
  Json lifecycle_threads(const std::optional<std::string>&) const override { return Json::array(); }
  Json archive_flags(const std::string&) const override { return Json::object(); }
  Json recencies(const std::vector<std::string>&) const override { return Json::object(); }
  // Answers for whatever id is asked. The origin matches the one source listed above, and the
  // directory and provider match the owner's state.
  Json get(const std::string& id) const override {
    return {{"id", id}, {"origin", "desktop"}, {"cwd", "/work"}, {"model_provider", "openai"}};
  }
  Json discovery_diagnostics(const std::optional<std::string>&) const override { return Json::object(); }
  // The saved history has no turns, so the turns of the live chat come from the owner's snapshot.
  Json history(const std::string& id, std::optional<int>, std::optional<int>) const override {
    return {{"id", id}, {"turns", Json::array()}};
  }
  Json subagents(const std::string&) const override { return Json::object(); }
  Json subagent_history(const std::string&, const std::string&) const override { return Json::object(); }
};

// The letter cycles with n: turn 0 is 400 times 'a', turn 27 is 'b'. The agent's text is doubled,
// so a turn holds 1,200 characters and the 30-turn snapshot about 36,000.
Json turn(int n) {
  const std::string text(400, static_cast<char>('a' + n % 26));
  return {{"turnId", "turn-" + std::to_string(n)},
          {"status", "completed"},
          {"items",
           {{{"type", "userMessage"}, {"id", "u" + std::to_string(n)}, {"content", {{{"type", "text"}, {"text", text}}}}},
            {{"type", "agentMessage"}, {"id", "a" + std::to_string(n)}, {"text", text + text}}}}};
}

// The desktop owner of one chat: answers initialize, streams a snapshot to a follower, and sends
// patches on demand.
class Owner {
 public:
  // The socket is bound and listening when the constructor returns, so a client can connect even
  // before serve() reaches accept().
  explicit Owner(const fs::path& socket_path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so the path stays
    // terminated.
    socket_path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
      std::perror("owner socket");
      std::abort();
    }
    Json turns = Json::array();
    for (int i = 0; i < 30; ++i) turns.push_back(turn(i));
    state_ = {{"id", kThread}, {"title", "Bench"}, {"cwd", "/work"}, {"modelProvider", "openai"},
              {"threadRuntimeStatus", {{"type", "active"}}}, {"turns", turns}, {"requests", Json::array()}};
    // Started last, because serve() uses the listener and the state built above.
    thread_ = std::thread([this] { serve(); });
  }
  ~Owner() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The shutdown makes a blocked recv() return, which ends serve() and lets the join finish. The
    // descriptor is closed after the join, so the thread cannot read from a number that has been
    // reused.
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    if (client_ >= 0) ::close(client_);
  }

  // Sends one patch; returns the moment just before the frame was written.
  Steady::time_point change(int n) {
    // A small change on purpose of the protocol's patch form: one title, with a new text for each
    // n, so the state differs after each change.
    const Json patch = {{"op", "replace"}, {"path", "/title"}, {"value", "change " + std::to_string(n)}};
    const Json message = {{"type", "broadcast"},
                          {"sourceClientId", "owner-1"},
                          {"method", "thread-stream-state-changed"},
                          {"version", 11},
                          {"params",
                           {{"hostId", "local"},
                            {"conversationId", kThread},
                            {"change", {{"type", "patches"}, {"revision", revision_ + 1}, {"baseRevision", revision_}, {"patches", {patch}}}}}}};
    // Each patch names the revision it builds on, so the numbers must form an unbroken chain: the
    // first change goes from 1 to 2, the next from 2 to 3.
    ++revision_;
    const std::string bytes = codex::frame_bytes(codex::frame_body(message));
    // Read after the message is serialized and framed, so that work is not counted, but before the
    // write, so the cost of sending is.
    const auto sent = Steady::now();
    write(bytes);
    return sent;
  }

 private:
  // A stream socket may deliver fewer bytes than asked, so this loops until the size is met. False
  // means the peer closed or the read failed, and serve() then ends.
  bool read_exact(char* out, std::size_t size) {
    while (size > 0) {
      const ssize_t got = ::recv(client_, out, size, 0);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void write(const std::string& bytes) {
    // The serve thread and the benchmark thread both send on this socket; the lock keeps their
    // frames from mixing. MSG_NOSIGNAL turns a closed peer into an error instead of a fatal
    // signal.
    std::lock_guard lock(write_mutex_);
    (void)!::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void send(const Json& message) { write(codex::frame_bytes(codex::frame_body(message))); }

  void serve() {
    client_ = ::accept(listener_, nullptr, nullptr);
    if (client_ < 0) return;
    for (;;) {
      unsigned char header[4];
      if (!read_exact(reinterpret_cast<char*>(header), 4)) return;
      // The length is little-endian: bytes 44, 1, 0, 0 give 44 + 256 = 300. The top byte is made
      // unsigned before the shift, as 128 or more would overflow a signed int.
      const std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
      std::string body(length, '\0');
      if (!read_exact(body.data(), length)) return;
      const Json message = Json::parse(body);
      if (message.value("type", "") == "request") {
        Json result = Json::object();
        // The id given out here is the one the snapshot below is addressed to. Other requests get
        // a success with an empty result.
        if (message.value("method", "") == "initialize") result = {{"clientId", "gateway-1"}};
        send({{"type", "response"}, {"requestId", message["requestId"]}, {"resultType", "success"}, {"result", result}});
      } else if (message.value("method", "") == "thread-stream-following-changed" &&
                 message["params"].value("following", false)) {
        // The snapshot carries the current revision, which the next patch names as its base. It
        // answers a follow message; one that ends following is ignored.
        send({{"type", "broadcast"},
              {"sourceClientId", "owner-1"},
              {"method", "thread-stream-state-changed"},
              {"version", 11},
              {"targetClientIds", {"gateway-1"}},
              {"params",
               {{"hostId", "local"},
                {"conversationId", kThread},
                {"change", {{"type", "snapshot"}, {"revision", revision_}, {"conversationState", state_}}}}}});
      }
    }
  }

  int listener_ = -1;
  int client_ = -1;
  std::thread thread_;
  std::mutex write_mutex_;
  Json state_;
  // The snapshot's revision before any change has been sent.
  std::int64_t revision_ = 1;
};

// User plus system time of the whole process, so the figure includes the owner's and the
// followers' threads as well as the service. Sleeping adds nothing to it.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_FortyFollowersOneChange(benchmark::State& state) {
  configure_logging(LogLevel::warning);
  std::string pattern = (fs::temp_directory_path() / "bench-live-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path dir = pattern;
  std::vector<double> latencies_ms;
  double cpu_per_change = 0;
  for (auto _ : state) {
    // Created before the service so that the socket is there to connect to, and destroyed after
    // it, since locals go in reverse order.
    Owner owner(dir / "ipc.sock");
    app::VantryOptions options;
    options.codex_home = dir;
    options.data_dir = dir / "data";
    options.ipc_path = dir / "ipc.sock";
    options.store = std::make_shared<OneChatStore>();
    // Keeps periodic upkeep out of the CPU figure.
    options.maintenance_thread = false;
    auto service = app::Vantry::create(std::move(options));
    auto session = service->session(kThread);
    {
      std::unique_lock lock(session->mutex);
      // The wait also returns after five seconds without a connection, so the flag is tested again
      // before going on.
      session->condition.wait_for(lock, std::chrono::seconds(5), [&] { return session->connected; });
      if (!session->connected) std::abort();
      // No real stream attaches here, and the followers ask for views with attach off, so the
      // viewer count is set by hand.
      session->viewers = kFollowers;
    }

    std::mutex mutex;
    std::condition_variable all_done;
    // Guarded by mutex, like reached and last_arrival. While it is -1, wake-ups from before the
    // first change are not counted.
    std::int64_t target = -1;  // the sequence every follower must reach
    int reached = 0;
    Steady::time_point last_arrival{};
    std::atomic<bool> stop{false};
    std::vector<std::thread> followers;
    for (int f = 0; f < kFollowers; ++f) {
      followers.emplace_back([&] {
        std::int64_t seen;
        {
          std::lock_guard lock(session->mutex);
          seen = session->sequence;
        }
        while (!stop) {
          const std::int64_t now_seen =
              session->wait_for_change(seen, std::chrono::milliseconds(200), [&] { return stop.load(); });
          // The wait ends after 200 ms even without news; an unchanged sequence sends the thread
          // back to check stop.
          if (now_seen == seen) continue;
          seen = now_seen;
          // What a live-update stream does: take the chat's shared view of this change.
          const auto view = service->shared_view(kThread, {.attach = false, .background = true});
          // Read before taking the mutex, so queueing behind the other followers does not count as
          // latency.
          const auto arrived = Steady::now();
          std::lock_guard lock(mutex);
          // Judged by the sequence inside the view, not by the wake-up, because what counts is
          // holding the changed content.
          if (view->value("sequence", std::int64_t{-1}) >= target && target >= 0) {
            // Threads may take the lock in another order than they arrived, so the latest time is
            // kept, not the last one written.
            last_arrival = std::max(last_arrival, arrived);
            if (++reached == kFollowers) all_done.notify_all();
          }
        }
      });
    }
    // Gives the threads time to start and settle into their wait before the CPU baseline and the
    // first change.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double cpu_before = cpu_seconds();
    for (int i = 0; i < kChanges; ++i) {
      std::int64_t expected;
      {
        std::lock_guard lock(session->mutex);
        // A patch is expected to raise the sequence by at least one: at 7, followers must hold a
        // view of 8 or more.
        expected = session->sequence + 1;
      }
      {
        std::lock_guard lock(mutex);
        // Target and counter are set before the change is sent; a quick follower could otherwise
        // be counted against the previous change and then wiped by the reset.
        target = expected;
        reached = 0;
        last_arrival = {};
      }
      const auto at = owner.change(i);
      std::unique_lock lock(mutex);
      if (!all_done.wait_for(lock, std::chrono::seconds(5), [&] { return reached >= kFollowers; })) {
        std::fprintf(stderr, "change %d reached only %d followers\n", i, reached);
        std::abort();
      }
      // One sample per change, that of the slowest follower, so the percentiles run over 300
      // values rather than 12,000.
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(last_arrival - at).count());
      lock.unlock();
      // No pacing: the next change follows as soon as every phone has the last one... after a
      // short gap, so that changes are measured one at a time.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    cpu_per_change = (cpu_seconds() - cpu_before) / kChanges * 1000.0;
    // Set before the wake so that a woken follower sees it. The followers are joined before
    // close(), because they still use the service and the session.
    stop = true;
    session->wake();
    for (auto& follower : followers) follower.join();
    service->close();
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Picks from the sorted samples without interpolating: for 300 of them, 0.99 × 299 = 296.01
  // gives index 296, the 297th smallest.
  const auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
  g_figures = {at(0.5), at(0.99), latencies_ms.back(), cpu_per_change};
  state.counters["p99_ms"] = g_figures.p99_ms;
  state.counters["cpu_ms_per_change"] = g_figures.cpu_ms_per_change;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
// One iteration, since the body binds a socket path in one directory and bind() fails on a path
// that already exists. The 300 changes inside supply the samples.
BENCHMARK(BM_FortyFollowersOneChange)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("live updates, %d followers of one chat, %d changes: p50 %.2f ms, p99 %.2f ms (budget 5 ms), max %.2f ms; "
              "CPU %.2f ms per change (all threads)\n",
              kFollowers, kChanges, g_figures.p50_ms, g_figures.p99_ms, g_figures.max_ms, g_figures.cpu_ms_per_change);
  return 0;
}
