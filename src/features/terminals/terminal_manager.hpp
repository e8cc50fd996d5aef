// The jobs and terminals of one execution host, each bound to the login that made it (owner), a
// chat and a client-chosen id. A command id is never run twice within this process: every start
// is remembered by a fingerprint of its directory and command, so a retried start re-reads the
// job instead. A closed terminal's key is retired for good.
// Locking: one lock over the four tables, held only for bookkeeping; never while a process starts
// or is waited for (a terminal's slot is reserved under the lock and the terminal made outside).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/json.hpp"
#include "features/terminals/command_job.hpp"
#include "features/terminals/pty_terminal.hpp"
#include "features/terminals/remote_job.hpp"
#include "features/terminals/remote_terminal.hpp"
#include "features/terminals/terminal.hpp"

namespace pelorin::terminals {

struct TerminalLimits {
  std::size_t kept_jobs = 32;
  std::size_t running_jobs = 16;
  std::size_t running_jobs_per_owner = 4;
  std::size_t live_terminals = 16;
  std::size_t live_terminals_per_owner = 4;
  std::size_t remembered = 4096;  // seen command keys, closed terminal keys
};

// Makes a terminal for (root, cols, rows); for tests and other hosts.
using TerminalFactory = std::function<std::shared_ptr<Terminal>(const std::string& root, int cols, int rows)>;

struct TerminalManagerOptions {
  std::string host = "local";
  TerminalLimits limits{};
  JobTiming job_timing{};
  PtyOptions pty{};          // the template for local terminals (root and size are filled in)
  TerminalFactory factory{};  // none: local PTY terminals (or remote ones on an SSH host)
  // An SSH host: jobs and terminals run there through the runner, reached with `ssh <alias>`.
  std::optional<std::string> ssh_alias{};
  RemoteJobTiming remote_job_timing{};
  RemoteTerminalOptions remote{};  // the template for remote terminals (root and size are filled in)
};

class TerminalManager {
 public:
  explicit TerminalManager(TerminalManagerOptions options = {});
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  // Starts (or re-reads) a command job; its read result.
  Json start(const std::string& owner, const std::string& chat, const Json& id, const std::string& root,
             const Json& command);
  std::shared_ptr<CommandJob> get(const std::string& owner, const std::string& chat, const std::string& id);
  // Opens (or re-attaches) a terminal; its read result from 0.
  Json open_session(const std::string& owner, const std::string& chat, const Json& id, const std::string& root,
                    const Json& cols, const Json& rows);
  std::shared_ptr<Terminal> session(const std::string& owner, const std::string& chat, const std::string& id);

  // The terminal operation: info, open, input, resize, complete, close, poll, start, stop, read.
  Json action(const std::string& owner, const std::string& chat, const std::string& root,
              const std::string& name, const Json& params);

  // Stops every job and terminal with "网关已停止" and waits for them together, 5 s at most.
  void close();

 private:
  using Key = std::string;
  static Key key_of(const std::string& owner, const std::string& chat, const std::string& id);
  static std::string owner_of(const Key& key);

  TerminalManagerOptions options_;
  std::mutex mutex_;
  std::condition_variable opened_;  // a pending terminal was made (or failed)
  std::map<Key, std::shared_ptr<CommandJob>> jobs_;
  std::deque<Key> job_order_;
  std::map<Key, std::string> seen_;
  std::map<Key, std::shared_ptr<Terminal>> sessions_;  // null while being made
  std::set<Key> closed_;
};

}  // namespace pelorin::terminals
