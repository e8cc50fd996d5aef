// The one helper that starts child processes. Programs get an argument vector, never a shell
// string built from input; secrets travel through standard input or the environment. A child
// can run in its own session (so the whole group can be killed) and within a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/byte_stream.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin {

// Every member has a default, so designated initializers may name only what they change.
struct ProcessOptions {
  std::vector<std::string> argv{};                  // argv[0] is looked up on PATH if it has no '/'
  std::optional<std::filesystem::path> cwd{};
  std::map<std::string, std::optional<std::string>> env{};  // set (value) or unset (nullopt) over ours
  bool clear_env = false;                           // start from an empty environment
  std::string stdin_data{};                         // written then closed
  std::optional<std::chrono::milliseconds> timeout{};  // whole process group killed on expiry
  bool new_session = true;
  std::size_t output_limit = 16 * 1024 * 1024;      // bytes kept of each stream; the rest is read and dropped
  std::chrono::milliseconds kill_grace{2000};       // after the time limit: SIGTERM, this long, then SIGKILL
};

struct ProcessResult {
  int exit_code = -1;      // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs to completion. Throws std::system_error when the program cannot be started (not found on
// PATH, not executable, `cwd` unusable). Without `new_session` the time limit kills only the child.
ProcessResult run_process(const ProcessOptions& options);

// Starts a detached child (new session, standard input fed from `stdin_data` then closed,
// output appended to `log_file` (created 0600) or /dev/null) and returns its process id without
// waiting for it. Standard input beyond the pipe's capacity (at most 1 MiB) waits for the child
// to read it. The child is not ours to reap (it is reparented at once); `timeout`,
// `new_session` and `output_limit` do not apply. Throws std::system_error like run_process.
pid_t spawn_detached(const ProcessOptions& options, const std::optional<std::filesystem::path>& log_file);

// A running child whose standard input and output are a byte stream: `recv` reads what it
// writes, `sendall` feeds its input; its standard error goes to /dev/null. For peers that speak
// a protocol over pipes (a proxy relaying a socket). `stdin_data`, `timeout` and `output_limit`
// of the options do not apply.
//
// Thread-safe as ByteStream says: one reader, writers serialised by the caller, `shutdown`,
// `close` and `stop` from any thread; a blocked `recv` or `sendall` returns when the stream is
// shut down. Descriptors are released only at destruction, which stops the child.
class PipedChild final : public ByteStream {
 public:
  // Throws std::system_error like run_process.
  static std::unique_ptr<PipedChild> start(const ProcessOptions& options);
  ~PipedChild() override;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  std::size_t recv(char* buffer, std::size_t size) override;
  void sendall(std::string_view bytes) override;
  void shutdown() override;
  void close() override;

  pid_t pid() const { return pid_; }
  // Ends the child's standard input (it reads end of file); later writes fail with EPIPE.
  void close_input();
  // False once the child has exited (it is reaped then).
  bool running();
  // Waits up to `limit` for the child to exit by itself; true when it has.
  bool wait_exit(std::chrono::milliseconds limit);
  // Shuts the stream down, then SIGTERM (to the whole group when it has its own session), waits
  // up to `grace`, SIGKILL and waits up to `grace` more. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  PipedChild(pid_t pid, int in, int out, int wake_read, int wake_write, bool group);
  bool reap(bool block);

  const pid_t pid_;
  const int in_, out_, wake_read_, wake_write_;
  const bool group_;
  std::atomic<bool> shut_{false};
  std::atomic<bool> input_closed_{false};
  Mutex reap_mutex_;
  bool reaped_ GUARDED_BY(reap_mutex_) = false;
};

}  // namespace pelorin
