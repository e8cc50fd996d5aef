// A terminal on a remote host: the runner program there keeps a login shell in a pseudo-terminal
// and reports its read results as JSON lines, which this side mirrors into its own buffer. Input,
// resize, completion and stop are requests with a random id, each answered by an acknowledgement
// line carrying a result or an error text. The input contract (each input id written at most
// once) is kept by the remote side; this side checks the shape before sending.
// Locking: the buffer lock guards the mirrored text, the exit state and the "changed" condition;
// the write lock of the link serialises requests; the pending table has its own lock, never held
// while writing or waiting. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "features/terminals/output_text.hpp"
#include "features/terminals/remote_link.hpp"
#include "features/terminals/terminal.hpp"

namespace pelorin::terminals {

struct RemoteTerminalOptions {
  std::string root;
  int cols = 80;
  int rows = 24;
  std::chrono::milliseconds start_limit = std::chrono::seconds(12);   // for the first read result
  std::chrono::milliseconds answer_limit = std::chrono::seconds(6);   // for each acknowledgement
  std::chrono::milliseconds stop_grace = std::chrono::seconds(3);     // after "stop", then the kill
};

class RemoteTerminal final : public Terminal, public std::enable_shared_from_this<RemoteTerminal> {
 public:
  // Starts the runner and waits for its first read result. InvalidInput "<transport> 终端未能启动，
  // 请检查连接和远程 Python" when none comes in time (the runner is killed), or for a bad size.
  static std::shared_ptr<RemoteTerminal> start(RemoteTransport transport, RemoteTerminalOptions options);
  ~RemoteTerminal() override;

  Json read(std::int64_t after, std::chrono::milliseconds wait = {}) override;
  Json write(const Json& input_id, const Json& data) override;
  Json resize(const Json& cols, const Json& rows) override;
  void stop(const std::string& reason = kTerminalClosed) override;
  // Not known on this side: completion runs on the remote host.
  std::string current_cwd() override;
  Json complete(const Json& text, const Json& selection_start) override;
  bool done() const override;
  bool wait_done(std::chrono::milliseconds limit) override;
  std::string shell() const override;

 private:
  RemoteTerminal(RemoteTransport transport, RemoteTerminalOptions options)
      : transport_(std::move(transport)), options_(std::move(options)) {}
  void read_loop();
  // Sends one request and waits for its answer; InvalidInput with the remote's error text.
  Json request(const std::string& action, Json params);

  const RemoteTransport transport_;
  const RemoteTerminalOptions options_;
  std::unique_ptr<RunnerLink> link_;
  std::thread reader_;

  mutable std::mutex buffer_mutex_;
  std::condition_variable changed_;
  OutputText text_{524288};
  bool started_ = false;  // a first read result arrived
  std::string shell_;
  std::optional<int> exit_code_;
  std::string message_;
  bool done_ = false;

  struct Answer {
    bool ready = false;
    Json result;
    std::optional<std::string> error;
  };
  std::mutex pending_mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Answer>> pending_;
  bool closed_ = false;  // under pending_mutex_: no more requests
  std::string closed_message_;
};

}  // namespace pelorin::terminals
