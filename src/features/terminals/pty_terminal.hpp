// The terminal on this computer: the user's login shell in a pseudo-terminal, started through the
// gateway program's own terminal-child mode (which makes the PTY the controlling terminal and
// becomes the shell). A reader thread decodes the output; an idle thread closes the terminal
// after an hour without input. Stopping hangs up the shell's and the foreground process groups,
// then kills them a second later.
// Locking: the buffer lock guards the text, the exit state and the "changed" condition; the input
// lock serialises writes, resizes and the end of the reader, and is taken before the buffer lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/types.h>

#include "core/clock.hpp"
#include "features/terminals/output_text.hpp"
#include "features/terminals/terminal.hpp"

namespace pelorin::terminals {

inline constexpr std::size_t kTerminalKeptCharacters = 524288;

// The login shell: the password database's, else SHELL, else /bin/sh; an absolute path to an
// executable. InvalidInput otherwise.
std::string default_shell();

// The locale for a terminal given the effective one and the installed ones (`locale -a`): nothing
// when the effective one is UTF-8 already, else C.UTF8, en_US.UTF8 or any *.UTF8 by normalised
// name. InvalidInput when none is installed.
std::optional<std::string> choose_locale(const std::string& effective, const std::vector<std::string>& installed);

struct PtyOptions {
  std::string root;
  int cols = 80;
  int rows = 24;
  std::string shell;                   // empty: default_shell()
  std::filesystem::path host_program;  // empty: this program (/proc/self/exe)
  Clock* clock = nullptr;              // the idle check's clock; null: the system clock
  std::chrono::milliseconds idle_limit = std::chrono::minutes(60);
  std::chrono::milliseconds idle_period = std::chrono::seconds(30);
};

class PtyTerminal final : public Terminal, public std::enable_shared_from_this<PtyTerminal> {
 public:
  // Starts the shell. InvalidInput for a bad size, shell or missing UTF-8 locale;
  // std::system_error when the PTY or the child cannot be made.
  static std::shared_ptr<PtyTerminal> start(PtyOptions options);
  ~PtyTerminal() override;

  Json read(std::int64_t after, std::chrono::milliseconds wait = {}) override;
  Json write(const Json& input_id, const Json& data) override;
  Json resize(const Json& cols, const Json& rows) override;
  void stop(const std::string& reason = kTerminalClosed) override;
  std::string current_cwd() override;
  bool done() const override;
  bool wait_done(std::chrono::milliseconds limit) override;
  std::string shell() const override { return shell_; }
  pid_t pid() const { return pid_; }

  // One idle check (the idle thread runs it every period): stops the terminal when no input came
  // for the idle limit. True when it stopped it.
  bool check_idle();

 private:
  explicit PtyTerminal(PtyOptions options) : options_(std::move(options)) {}
  void read_loop();
  void idle_loop();
  void finish();

  PtyOptions options_;
  Clock& clock() const { return options_.clock ? *options_.clock : Clock::system(); }
  std::string shell_;
  pid_t pid_ = -1;
  int master_ = -1;

  mutable std::recursive_mutex buffer_mutex_;
  std::condition_variable_any changed_;
  OutputText text_{kTerminalKeptCharacters};
  std::optional<int> exit_code_;
  std::string message_;
  bool done_ = false;

  std::mutex input_mutex_;
  std::chrono::steady_clock::time_point last_input_;
  struct Sent {
    std::string digest;
    std::size_t written = 0;
  };
  std::map<std::string, Sent> inputs_;
  std::deque<std::string> input_order_;
  std::chrono::steady_clock::time_point idle_started_;

  std::thread reader_;
  std::thread idler_;
  std::mutex idle_mutex_;
  std::condition_variable idle_wake_;
};

}  // namespace pelorin::terminals
