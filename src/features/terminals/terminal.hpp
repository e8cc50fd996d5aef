// A continuous terminal: an interactive shell whose output is kept as text with cursors, and the
// input contract that makes typing safe over unreliable links: every input carries an id chosen
// by the client and is written at most once, in full, however often it is retried.
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace pelorin::terminals {

inline constexpr const char* kTerminalClosed = "终端已关闭";
inline constexpr const char* kTerminalEnded = "终端已关闭，请重新打开";
inline constexpr const char* kTerminalIdle = "终端闲置 60 分钟，已关闭";
inline constexpr std::size_t kMaxInputBytes = 16384;

// Throws InvalidInput "无效终端尺寸" unless 2 ≤ cols ≤ 500 and 2 ≤ rows ≤ 300 (integers).
void check_dimensions(const Json& cols, const Json& rows);
// A terminal input: a UUID input id and 1..kMaxInputBytes bytes of data. InvalidInput otherwise.
void check_input(const Json& input_id, const Json& data);

// The input could not be written in time; the part written stays recorded.
struct InputTimeout : std::runtime_error {
  InputTimeout() : std::runtime_error("终端输入拥堵，请重试") {}
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // The read result from `after`, with shell and cwd; waits up to `wait` for a change when
  // `after` is the end and the terminal runs.
  virtual Json read(std::int64_t after, std::chrono::milliseconds wait = {}) = 0;
  // {accepted: true}. InvalidInput for a bad id, bad data, a reused id or an ended terminal;
  // InputTimeout when the shell does not take the input.
  virtual Json write(const Json& input_id, const Json& data) = 0;
  virtual Json resize(const Json& cols, const Json& rows) = 0;
  virtual void stop(const std::string& reason = kTerminalClosed) = 0;
  // The shell's current directory, read-only. InvalidInput when it cannot be told.
  virtual std::string current_cwd() = 0;
  // Path suggestions for the draft `text` at `selection_start` (complete_path's answer). Here:
  // completed on this computer from current_cwd(); a remote terminal asks its host.
  virtual Json complete(const Json& text, const Json& selection_start);
  virtual bool done() const = 0;
  virtual bool wait_done(std::chrono::milliseconds limit) = 0;
  virtual std::string shell() const = 0;
};

}  // namespace pelorin::terminals
