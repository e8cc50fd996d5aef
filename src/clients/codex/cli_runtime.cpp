/*
 * Finds a Codex CLI, starts its daemon when a connection fails, and drives chats over one
 * app-server proxy, local or through ssh. A chat is joined first, by attach_explicit or create;
 * refresh then reads its full state, on_event applies the runtime's events to the kept copy, and
 * on_state_ hands out the result. Joins are tagged with generation_, which on_lost raises, so work
 * begun on an earlier connection is discarded. mutex_ guards the per-chat maps and is released
 * before a request is sent. CliRuntime expresses turns, approvals and goals as calls on
 * CliSessions and passes its callbacks on as runtime events.
 */
#include "clients/codex/cli_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "clients/codex/desktop_runtime.hpp"
#include "clients/codex/thread_runtime.hpp"
#include "core/process.hpp"
#include "core/uuid.hpp"

namespace pelorin::codex {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The type check comes first because directories usually carry the execute bit too and would pass
// access() alone.
bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Follows symlinks, so a dangling `current` link counts as absent; an error while looking counts
// as absent too.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A missing key, a value that is not a string and an object that is not one all give "", so
// callers test for empty instead of catching type errors.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result points into `object`, or to a shared null when the key is missing. It must not
// outlive `object`: on a temporary, copy the value within the same statement, as attach_explicit
// does with the goal.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it != object.end() ? *it : none;
}

// The array at `key`, or an empty one; a reference, so pointers into it stay valid.
const Json& array_at(const Json& object, const char* key) {
  static const Json empty = Json::array();
  const Json& value = member(object, key);
  return value.is_array() ? value : empty;
}

// A refusal of the runtime's own (no request was sent for it).
[[noreturn]] void refuse(const std::string& message) {
  throw AppServerError(message, Json{{"message", message}});
}

// Resolves links and dots even when the tail of the path does not exist yet. On an error it falls
// back to tidying the text alone, so the comparison still has something to work on.
fs::path normal(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : result;
}

// An unknown directory matches nothing, not even another unknown one: two empty strings give
// false. The plain comparison first saves the disk lookups for equal text.
bool same_directory(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return a == b || normal(a) == normal(b);
}

// Pairs each answering method that `call` accepts with the server request it answers. `call` uses
// the first column to recognise a method and the second to check that the pending request is of
// that kind.
const char* const kApprovalMethods[][2] = {
    {"thread-follower-command-approval-decision", "item/commandExecution/requestApproval"},
    {"thread-follower-file-approval-decision", "item/fileChange/requestApproval"},
    {"thread-follower-permissions-request-approval-response", "item/permissions/requestApproval"},
    {"thread-follower-submit-user-input", "item/tool/requestUserInput"},
    {"thread-follower-submit-mcp-server-elicitation-response", "mcpServer/elicitation/request"},
};

// Turns a missing or malformed `turns` into an empty array as a side effect, which turn_row relies
// on when it appends. The pointer is good only until the array grows or is replaced.
Json* find_turn(Json& state, const std::string& turn_id) {
  Json& turns = state["turns"];
  if (!turns.is_array()) turns = Json::array();
  for (Json& turn : turns) {
    if (text_of(turn, "turnId") == turn_id) return &turn;
  }
  return nullptr;
}

// Events can name a turn that the last read did not contain, so an unknown id gets a new row,
// marked in progress. The reference is lost when another turn is appended.
Json& turn_row(Json& state, const std::string& turn_id) {
  if (Json* found = find_turn(state, turn_id)) return *found;
  state["turns"].push_back({{"turnId", turn_id}, {"status", "inProgress"}, {"items", Json::array()}});
  return state["turns"].back();
}

// `type` is used only for a row created here; an existing row keeps its own. This lets a delta
// that arrives before its item has been announced still find a place to collect text.
Json& item_row(Json& turn, const std::string& item_id, const char* type) {
  Json& items = turn["items"];
  if (!items.is_array()) items = Json::array();
  for (Json& item : items) {
    if (text_of(item, "id") == item_id) return item;
  }
  items.push_back({{"id", item_id}, {"type", type}});
  return items.back();
}

}  // namespace

// ---- where the CLI is ----

fs::path managed_package_root(const fs::path& codex_home) {
  // The daemon layout wins if it has a `current` or any trace of a running daemon. The standalone
  // layout is chosen only on its own runtime files, so a bare `standalone/current` still yields
  // the daemon directory. remote_managed_root repeats these rules in shell; change both together.
  const fs::path daemon = codex_home / "packages" / "app-server-daemon";
  const fs::path standalone = codex_home / "packages" / "standalone";
  if (present(daemon / "current")) return daemon;
  for (const char* name : {"daemon.pid", "daemon.stderr.log", "daemon-updater.pid", "daemon-updater.stderr.log"}) {
    if (present(daemon / name)) return daemon;
  }
  for (const char* name : {"app-server.pid", "app-server.stderr.log", "app-server-updater.pid",
                           "app-server-updater.stderr.log"}) {
    if (present(standalone / name)) return standalone;
  }
  return daemon;
}

std::optional<fs::path> managed_executable(const fs::path& codex_home) {
  const fs::path current = managed_package_root(codex_home) / "current";
  const fs::path in_bin = current / "bin" / "codex";
  const fs::path direct = current / "codex";
  // The first candidate that exists decides. If bin/codex is there but not executable the answer
  // is nothing, and current/codex is not tried.
  if (present(in_bin)) return executable_file(in_bin) ? std::optional(in_bin) : std::nullopt;
  if (present(direct)) return executable_file(direct) ? std::optional(direct) : std::nullopt;
  return std::nullopt;
}

fs::path select_cli_executable(const CliSearch& search) {
  // An empty setting and the bare word "codex" both mean "search for it". Any other value is
  // binding: if it cannot be run the call fails and does not fall through to a different CLI.
  if (search.configured && !search.configured->empty() && *search.configured != "codex") {
    if (!executable_file(*search.configured)) throw AppServerUnavailable("Configured Codex CLI is unavailable");
    return *search.configured;
  }
  // Order of preference from here: the managed package, each PATH directory in turn, ~/.local/bin,
  // then the app's own runtime.
  if (auto managed = managed_executable(search.codex_home)) return *managed;
  std::stringstream path(search.path);
  std::string directory;
  while (std::getline(path, directory, ':')) {
    // Empty PATH entries are skipped; a shell would read them as the current directory.
    if (!directory.empty() && executable_file(fs::path(directory) / "codex")) return fs::path(directory) / "codex";
  }
  if (!search.home.empty() && executable_file(search.home / ".local" / "bin" / "codex")) {
    return search.home / ".local" / "bin" / "codex";
  }
  if (search.app_runtime && executable_file(*search.app_runtime)) return *search.app_runtime;
  throw AppServerUnavailable("Codex CLI executable is unavailable");
}

// ---- SSH hosts ----

std::string shell_quote(const std::string& text) {
  // Inside single quotes a shell treats everything literally except the quote itself, so each
  // quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A leading dash would make ssh read the alias as an option, and white space cannot belong to one
// alias. Nothing else is checked here; ssh itself decides whether the host exists.
bool valid_ssh_alias(const std::string& alias) {
  if (alias.empty() || alias.front() == '-') return false;
  return std::none_of(alias.begin(), alias.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// BatchMode makes ssh fail instead of waiting for a password nobody can type, and strict checking
// refuses a host whose key is not already known. ssh hands the remote side one string, so the
// script is quoted once for the remote shell, which then replaces itself with a login shell to get
// the user's usual PATH.
std::vector<std::string> ssh_command(const std::string& alias, const std::string& script) {
  if (!valid_ssh_alias(alias)) throw std::invalid_argument("Invalid SSH host alias");
  return {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ClearAllForwardings=yes", "-o", "ConnectTimeout=8",
          "-o", "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no", alias,
          "exec \"$SHELL\" -lc " + shell_quote(script)};
}

namespace {

// Sets `r` to the managed package root of the remote home, as managed_package_root does.
std::string remote_managed_root() {
  // Besides `r`, sets `m` to the managed executable, or leaves it empty when there is none. As in
  // managed_executable, a bin/codex that exists but cannot be run leaves `m` empty without trying
  // the other place. Each script that includes this tests `m` before using it.
  return
    "h=\"${CODEX_HOME:-$HOME/.codex}\"\n"
    "d=\"$h/packages/app-server-daemon\"\n"
    "s=\"$h/packages/standalone\"\n"
    "r=\"$d\"\n"
    "if [ -e \"$d/current\" ] || [ -e \"$d/daemon.pid\" ] || [ -e \"$d/daemon.stderr.log\" ] || "
    "[ -e \"$d/daemon-updater.pid\" ] || [ -e \"$d/daemon-updater.stderr.log\" ]; then r=\"$d\"\n"
    "elif [ -e \"$s/app-server.pid\" ] || [ -e \"$s/app-server.stderr.log\" ] || "
    "[ -e \"$s/app-server-updater.pid\" ] || [ -e \"$s/app-server-updater.stderr.log\" ]; then r=\"$s\"\n"
    "fi\n"
    "m=\"\"\n"
    "if [ -e \"$r/current/bin/codex\" ]; then [ -f \"$r/current/bin/codex\" ] && [ -x \"$r/current/bin/codex\" ] && "
    "m=\"$r/current/bin/codex\"\n"
    "elif [ -f \"$r/current/codex\" ] && [ -x \"$r/current/codex\" ]; then m=\"$r/current/codex\"\n"
    "fi\n";
}

}  // namespace

// Each `exec` replaces the shell, so the proxy talks directly over ssh's input and output and the
// later lines run only if nothing was found before. PATH comes first here and the managed package
// last, the reverse of select_cli_executable. With no CLI at all the script exits 73.
std::string remote_proxy_script() {
  std::string script =
      "if command -v codex >/dev/null 2>&1; then exec codex app-server proxy; fi\n"
      "if [ -x \"$HOME/.local/bin/codex\" ]; then exec \"$HOME/.local/bin/codex\" app-server proxy; fi\n";
  script.append(remote_managed_root());
  script.append("if [ -n \"$m\" ]; then exec \"$m\" app-server proxy; fi\nexit 73\n");
  return script;
}

// Only the managed package can start a daemon, just as start_daemon demands locally; a codex found
// on PATH is not tried.
std::string remote_daemon_start_script() {
  std::string script = remote_managed_root();
  script.append("if [ -n \"$m\" ]; then exec \"$m\" app-server daemon start; fi\nexit 73\n");
  return script;
}

// The directory is tried first, then the Codex home, then the login directory, so a deleted
// project does not stop the runtime from starting. An empty `cwd` becomes ".", the directory the
// login shell starts in.
std::string remote_runtime_script(const std::string& cwd) {
  std::string script =
      "export CODEX_HOME=\"${CODEX_HOME:-$HOME/.codex}\"\n"
      "cd " + shell_quote(cwd.empty() ? "." : cwd) + " 2>/dev/null || cd \"$CODEX_HOME\" 2>/dev/null || cd\n"
      "if command -v codex >/dev/null 2>&1; then exec codex app-server --listen stdio://; fi\n"
      "if [ -x \"$HOME/.local/bin/codex\" ]; then exec \"$HOME/.local/bin/codex\" app-server --listen stdio://; fi\n";
  script.append(remote_managed_root());
  script.append("if [ -n \"$m\" ]; then exec \"$m\" app-server --listen stdio://; fi\nexit 73\n");
  return script;
}

// Multiplies the wait by four up to the ceiling. With 250 ms and a ceiling of 5000 ms the waits
// run 250, 1000, 4000, 5000 and then stay at 5000.
std::chrono::milliseconds next_refresh_delay(std::chrono::milliseconds current, std::chrono::milliseconds ceiling) {
  return std::min(current * 4, ceiling);
}

// ---- the runtime ----

struct CliSessions::Refresh {
  std::mutex mutex;
  std::condition_variable cancelled_cv;
  bool cancelled = false;
  // Set when another refresh is asked for while this one runs; the loop then reads once more
  // instead of a second thread being started.
  bool pending = false;
  // The connection the job was started on, written before its thread exists. A failing job passes
  // it to invalidate, so it cannot undo a join made on a later connection.
  std::uint64_t generation = 0;
  // Set as the thread's last act, after its final use of CliSessions::mutex_. queue_refresh joins
  // finished threads while holding that mutex, which would deadlock if this were set any earlier.
  std::atomic<bool> finished{false};

  // Waits `delay` unless cancelled first; true when cancelled.
  bool wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so a cancel that came before the wait is not
    // missed.
    return cancelled_cv.wait_for(lock, delay, [this] { return cancelled; });
  }
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    cancelled_cv.notify_all();
  }
  bool is_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

CliSessions::CliSessions(Options options, StateCallback on_state, DisconnectCallback on_disconnect)
    : options_(std::move(options)), on_state_(std::move(on_state)), on_disconnect_(std::move(on_disconnect)) {
  // Fails at construction, before an alias could reach a command line; ssh_command checks it
  // again.
  if (options_.ssh_alias && !valid_ssh_alias(*options_.ssh_alias)) throw std::invalid_argument("Invalid SSH host alias");
}

CliSessions::~CliSessions() { close(); }

// Looks only at files and contacts nobody: true means that connecting is worth trying, not that a
// daemon answers. An ssh host cannot be judged from here and counts as available.
bool CliSessions::available() const {
  if (options_.ssh_alias) return true;
  return present(options_.codex_home / "app-server-control" / "app-server-control.sock") ||
         managed_executable(options_.codex_home).has_value();
}

// Builds the client on first use and keeps that one until close; connecting is a separate step in
// connect_explicit. close takes client_mutex_ and then mutex_, so this must not be called while
// mutex_ is held or the two could deadlock.
CodexAppServer& CliSessions::client() {
  std::lock_guard lock(client_mutex_);
  if (closed_) throw AppServerUnavailable("Codex CLI runtime is closed");
  if (client_) return *client_;
  CodexAppServer::Options options{.client_name = "vantry-cli", .stop_grace = options_.stop_grace};
  options.env = options_.env;
  fs::path socket = options_.codex_home / "app-server-control" / "app-server-control.sock";
  if (options_.ssh_alias) {
    options.command = ssh_command(*options_.ssh_alias, remote_proxy_script());
    // The socket path names a place on this machine, while the daemon's socket is on the remote
    // host, so its presence here says nothing.
    options.check_socket = false;
  } else {
    // Pins the child to this Codex home whatever CODEX_HOME the given environment holds;
    // check_home later verifies the runtime agrees.
    options.env["CODEX_HOME"] = options_.codex_home.string();
    CliSearch search = options_.search;
    search.codex_home = options_.codex_home;
    const fs::path cli = select_cli_executable(search);
    options.cli = cli.string();
    options.command = {cli.string(), "app-server", "proxy", "--sock", socket.string()};
  }
  client_ = std::make_unique<CodexAppServer>(
      socket, [this](const Json& message) { on_event(message); },
      [this](const Json& message) { on_server_request(message); }, [this] { on_lost(); }, options);
  return *client_;
}

// Connects, and on AppServerUnavailable starts the daemon and tries exactly once more; any other
// failure goes straight to the caller. Either way the runtime's home is verified before the result
// is used.
Json CliSessions::connect_explicit() {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(start_mutex_);
    // Noted before the attempt, so that a failure can be told apart from one that another thread
    // has already dealt with. Example: A and B both note 4 and fail; A raises it to 5 and starts
    // the daemon while B waits for the lock; B then sees 5, not 4, and only reconnects.
    seen = start_generation_;
  }
  Json info;
  try {
    info = client().connect(options_.connect_timeout);
  } catch (const AppServerUnavailable&) {
    {
      std::lock_guard lock(start_mutex_);
      // Whoever failed first starts the daemon; the others only connect again.
      if (start_generation_ == seen) {
        // Raised before the start, so when the start fails the threads that were waiting still do
        // not launch it again one after another.
        ++start_generation_;
        start_daemon();
      }
    }
    info = client().connect(options_.connect_timeout);
  }
  check_home(info);
  return info;
}

// Runs the daemon's start command and accepts only a clean exit, a JSON object and a status of
// "started" or "alreadyRunning". Called with start_mutex_ held, so other threads that failed to
// connect wait for the outcome.
void CliSessions::start_daemon() {
  ProcessOptions process{.env = options_.env, .timeout = options_.start_timeout};
  if (options_.ssh_alias) {
    process.argv = ssh_command(*options_.ssh_alias, remote_daemon_start_script());
  } else {
    const auto managed = managed_executable(options_.codex_home);
    if (!managed) throw AppServerUnavailable("Installed Codex daemon package is required");
    process.argv = {managed->string(), "app-server", "daemon", "start"};
    process.env["CODEX_HOME"] = options_.codex_home.string();
  }
  ++daemon_starts_;
  ProcessResult result;
  try {
    result = run_process(process);
  } catch (const std::system_error&) {
    throw AppServerUnavailable("Could not start the existing Codex CLI daemon");
  }
  if (result.timed_out) throw AppServerUnavailable("Could not start the existing Codex CLI daemon");
  if (result.exit_code != 0) throw AppServerUnavailable("Installed Codex CLI daemon could not start");
  // Parsing without exceptions: malformed output gives a discarded value, which is not an object
  // and is refused below.
  const Json answer = Json::parse(result.out, nullptr, false);
  if (!answer.is_object()) throw AppServerUnsupported("Unexpected Codex daemon start response");
  const std::string status = text_of(answer, "status");
  if (status != "started" && status != "alreadyRunning") throw AppServerUnsupported("Unexpected Codex daemon start status");
  // A local daemon must report the socket that client() will use, or the next connect would look
  // in the wrong place. A remote path cannot be resolved on this machine; check_home covers that
  // case.
  if (!options_.ssh_alias) {
    const fs::path expected = options_.codex_home / "app-server-control" / "app-server-control.sock";
    if (normal(text_of(answer, "socketPath")) != normal(expected)) {
      throw AppServerUnsupported("Codex daemon started in another home");
    }
  }
}

// Makes sure that the chats read belong to the home that was asked for. Locally the reported home
// must be options_.codex_home.
void CliSessions::check_home(const Json& info) {
  const std::string home = text_of(info, "codexHome");
  if (!options_.ssh_alias) {
    if (home.empty() || normal(home) != normal(options_.codex_home)) {
      throw AppServerUnsupported("Codex CLI runtime belongs to another home");
    }
    return;
  }
  std::lock_guard lock(mutex_);
  // For ssh the expected home is not known beforehand, so the first absolute path reported is
  // remembered and later connections must repeat it exactly. on_lost keeps remote_home_, so the
  // check spans reconnects.
  if (home.empty() || home.front() != '/' || (remote_home_ && *remote_home_ != home)) {
    throw AppServerUnsupported("Remote Codex CLI runtime identity changed");
  }
  remote_home_ = home;
}

// Callers here pass replay_safe as true for reads such as thread/read and false for requests that
// change something, such as turn/start, where a repeat could act twice.
Json CliSessions::request(const std::string& method, const Json& params, bool replay_safe) {
  return client().request(method, params, options_.request_timeout, replay_safe);
}

// Returns nothing, and connects to nothing, unless the attach was explicitly asked for. Two
// attaches of the same chat run one after the other, so the second normally finds the join done
// and returns the kept state.
std::optional<Json> CliSessions::attach(const std::string& thread_id, bool explicit_attach) {
  if (!explicit_attach) return std::nullopt;
  if (!available()) throw AppServerUnavailable("Codex CLI daemon and installed package are unavailable");
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard guard(mutex_);
    auto& slot = attach_locks_[thread_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    // The shared pointer is copied out so the chat's lock can be taken after mutex_ is released;
    // otherwise one slow join would hold up the events of all chats.
    lock = slot;
  }
  std::lock_guard serial(*lock);
  return attach_explicit(thread_id);
}

// Joins a chat in order: connect, read it, check its identity, resume it, compare the identity
// again, record the join, then read the full state. A failure before the join is recorded leaves
// no join; a failure after it is undone through invalidate.
Json CliSessions::attach_explicit(const std::string& thread_id) {
  connect_explicit();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // The connection this join belongs to. If it is replaced while the requests below run, the
    // comparison before recording the join catches it.
    generation = generation_;
    const auto joined = joined_.find(thread_id);
    if (joined != joined_.end() && joined->second == generation_ && states_.count(thread_id)) {
      return states_.at(thread_id);
    }
  }
  const bool loaded = client().is_loaded(thread_id);
  const Json read = request("thread/read", {{"threadId", thread_id}, {"includeTurns", false}}, true);
  const Json& thread = member(read, "thread");
  if (!thread.is_object() || text_of(thread, "id") != thread_id) {
    throw AppServerUnavailable("CLI thread is unavailable in this runtime");
  }
  const std::string cwd = text_of(thread, "cwd");
  const std::string provider = text_of(thread, "modelProvider");
  // A thread that is not loaded would be brought back from its saved file by the resume, so the
  // saved record must first show that it is a CLI chat with the same directory and provider. A
  // loaded thread skips this check.
  if (!loaded || text_of(member(thread, "status"), "type") == "notLoaded") {
    const std::optional<SavedCliThread> saved = options_.saved ? options_.saved(thread_id) : std::nullopt;
    if (!saved) throw AppServerUnavailable("Saved CLI thread metadata is unavailable");
    if (saved->origin != "cli" || !same_directory(saved->cwd, cwd) || saved->provider.empty() ||
        saved->provider != provider) {
      refuse("Saved CLI thread identity does not match this runtime");
    }
  }
  {
    std::lock_guard lock(mutex_);
    // From here on_server_request accepts approvals for this chat although it is not joined yet;
    // the resume can bring them before its own answer has been processed.
    attaching_.insert(thread_id);
  }
  // Undoes the early acceptance: without a join, approvals collected for the chat would remain in
  // requests_ with nobody to answer them.
  auto drop_attaching = [&] {
    std::lock_guard lock(mutex_);
    attaching_.erase(thread_id);
    for (auto it = requests_.begin(); it != requests_.end();) {
      it = text_of(member(it->second, "params"), "threadId") == thread_id ? requests_.erase(it) : std::next(it);
    }
  };
  Json resumed;
  Json goal;
  try {
    resumed = request("thread/resume", {{"threadId", thread_id}, {"excludeTurns", true}}, false);
    const Json& answer_thread = member(resumed, "thread");
    // The answer may carry provider and directory at its top level or inside the thread; the top
    // level wins when it is not empty.
    const std::string answer_provider =
        text_of(resumed, "modelProvider").empty() ? text_of(answer_thread, "modelProvider") : text_of(resumed, "modelProvider");
    const std::string answer_cwd = text_of(resumed, "cwd").empty() ? text_of(answer_thread, "cwd") : text_of(resumed, "cwd");
    // Compared with what thread/read said before the resume, so a chat that changed directory or
    // provider in between is not joined under the old identity.
    if (text_of(answer_thread, "id") != thread_id || !same_directory(answer_cwd, cwd) || answer_provider != provider) {
      refuse("CLI thread identity changed during join");
    }
    try {
      // Goals are optional: a runtime that does not know them, or that refuses this read, still
      // gets its chat joined with a null goal.
      goal = member(request("thread/goal/get", {{"threadId", thread_id}}, true), "goal");
    } catch (const AppServerUnsupported&) {
      goal = nullptr;
    } catch (const AppServerError&) {
      goal = nullptr;
    }
  } catch (...) {
    drop_attaching();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    attaching_.erase(thread_id);
    if (generation != generation_) throw AppServerUnavailable("CLI thread connection changed during join");
    // The join and its metadata are recorded under one lock and before refresh, which demands the
    // join and compares the answer with this metadata.
    joined_[thread_id] = generation;
    Json metadata = {{"cwd", cwd}, {"modelProvider", provider}, {"goal", goal}};
    for (const char* key : {"model", "reasoningEffort", "serviceTier", "collaborationMode"}) {
      metadata[key] = member(resumed, key);
    }
    metadata["permissions"] = {{"approvalPolicy", member(resumed, "approvalPolicy")},
                               {"approvalsReviewer", member(resumed, "approvalsReviewer")},
                               {"sandbox", member(resumed, "sandbox")},
                               {"activePermissionProfile", member(resumed, "activePermissionProfile")}};
    metadata_[thread_id] = metadata;
  }
  try {
    return refresh(thread_id);
  } catch (...) {
    // Harmless if refresh has already invalidated the chat: the join is gone by then, so the
    // disconnect is not reported twice.
    invalidate(thread_id, generation);
    throw;
  }
}

// Translates a thread/read answer into the chat state shape that on_event edits and on_state_
// receives. Values the thread leaves null come from the metadata saved at the join. The caller
// must hold mutex_, because metadata_ and requests_ are read here.
Json CliSessions::build_state(const Json& thread, const std::string& thread_id) const {
  const Json& metadata = metadata_.count(thread_id) ? metadata_.at(thread_id) : Json::object();
  auto either = [&](const char* thread_key, const char* metadata_key) {
    const Json& value = member(thread, thread_key);
    return value.is_null() ? member(metadata, metadata_key) : value;
  };
  Json state = {{"id", thread_id}};
  std::string title = text_of(thread, "name");
  if (title.empty()) title = text_of(thread, "preview");
  // Falls back from the name to the preview and then to a fixed "untitled chat" label, so a title
  // is never empty.
  state["title"] = title.empty() ? std::string("未命名聊天") : title;
  state["cwd"] = either("cwd", "cwd");
  state["modelProvider"] = either("modelProvider", "modelProvider");
  state["latestModel"] = either("model", "model");
  state["latestReasoningEffort"] = either("reasoningEffort", "reasoningEffort");
  const Json& status = member(thread, "status");
  state["threadRuntimeStatus"] = status.is_object() ? status : Json{{"type", "idle"}};
  Json turns = Json::array();
  for (const Json& turn : array_at(thread, "turns")) {
    Json row = {{"turnId", member(turn, "id")},
                {"status", member(turn, "status")},
                {"items", array_at(turn, "items")},
                {"error", member(turn, "error")}};
    const Json& started = member(turn, "startedAt");
    // Seconds become whole milliseconds: 1700000000.5 gives 1700000000500. Anything that is not a
    // number gives null.
    row["turnStartedAtMs"] = started.is_number() ? Json(static_cast<std::int64_t>(started.get<double>() * 1000)) : Json();
    // `params` is left out entirely when the turn names no model; refresh takes its absence as the
    // sign to restore the values known from before.
    if (member(turn, "model").is_string()) {
      row["params"] = {{"model", member(turn, "model")}, {"effort", member(turn, "reasoningEffort")}};
    }
    turns.push_back(std::move(row));
  }
  state["turns"] = std::move(turns);
  Json requests = Json::array();
  // requests_ is the full record of pending approvals, so one that arrived before the chat had a
  // state shows up here.
  for (const auto& [key, message] : requests_) {
    if (text_of(member(message, "params"), "threadId") == thread_id) requests.push_back(message);
  }
  state["requests"] = std::move(requests);
  Json settings = Json::object();
  if (!member(metadata, "serviceTier").is_null()) settings["serviceTier"] = member(metadata, "serviceTier");
  state["latestThreadSettings"] = settings;
  Json permissions = member(metadata, "permissions").is_object() ? member(metadata, "permissions") : Json::object();
  // The join answer calls it `sandbox` and settings events call it `sandboxPolicy`; renaming gives
  // the state one key whichever source it came from.
  if (permissions.contains("sandbox")) {
    permissions["sandboxPolicy"] = permissions["sandbox"];
    permissions.erase("sandbox");
  }
  state["currentPermissions"] = permissions;
  state["latestCollaborationMode"] = member(metadata, "collaborationMode");
  state["threadGoal"] = member(metadata, "goal");
  return state;
}

// Reads the whole chat and merges it with what events did meanwhile. The state is copied before
// the request and compared with the state after it; the difference is what events changed during
// the read. Throws if the chat is no longer joined on the same connection when the answer arrives.
Json CliSessions::refresh(const std::string& thread_id) {
  std::uint64_t generation = 0;
  Json before;
  {
    std::lock_guard lock(mutex_);
    require_joined(thread_id, "CLI thread is not joined on this connection");
    generation = generation_;
    before = states_.count(thread_id) ? states_.at(thread_id) : Json::object();
  }
  const Json read = request("thread/read", {{"threadId", thread_id}, {"includeTurns", true}}, true);
  Json result;
  {
    std::lock_guard lock(mutex_);
    const auto joined = joined_.find(thread_id);
    if (generation != generation_ || joined == joined_.end() || joined->second != generation) {
      throw AppServerUnavailable("CLI thread connection changed during read");
    }
    const Json& thread = member(read, "thread");
    if (text_of(thread, "id") != thread_id) throw AppServerUnsupported("CLI thread read returned a different thread");
    const Json& metadata = metadata_[thread_id];
    if (text_of(member(thread, "status"), "type") == "notLoaded") {
      // invalidate locks mutex_ again on this thread, here and below, so mutex_ has to be a kind
      // that its holder may lock twice.
      invalidate(thread_id, generation);
      throw AppServerUnavailable("CLI thread unloaded");
    }
    // An empty directory or provider in the answer is taken as not stated and passes; only a value
    // that differs from the join ends it.
    if ((!text_of(thread, "cwd").empty() && !same_directory(text_of(thread, "cwd"), text_of(metadata, "cwd"))) ||
        (!text_of(thread, "modelProvider").empty() && text_of(thread, "modelProvider") != text_of(metadata, "modelProvider"))) {
      invalidate(thread_id, generation);
      throw AppServerUnavailable("CLI thread provider or working directory changed");
    }
    Json state = build_state(thread, thread_id);
    // A copy on purpose: the maps below hold pointers into it, so it has to stay unchanged until
    // the merge is finished.
    const Json current = states_.count(thread_id) ? states_.at(thread_id) : before;
    // What events changed while the read was under way wins over the read.
    std::map<std::string, std::string> earlier;
    for (const Json& turn : array_at(before, "turns")) {
      earlier[text_of(turn, "turnId")] = member(turn, "status").dump();
    }
    // Turns that events added or whose status they changed. Example: t1 was inProgress before the
    // read and an event completed it meanwhile; the read may still say inProgress, so the event's
    // row for t1 is used.
    std::map<std::string, const Json*> evented;
    for (const Json& turn : array_at(current, "turns")) {
      const auto it = earlier.find(text_of(turn, "turnId"));
      if (it == earlier.end() || it->second != member(turn, "status").dump()) evented[text_of(turn, "turnId")] = &turn;
    }
    std::map<std::string, const Json*> previous;
    for (const Json& turn : array_at(current, "turns")) {
      previous[text_of(turn, "turnId")] = &turn;
    }
    Json turns = Json::array();
    std::set<std::string> seen;
    for (Json& turn : state["turns"]) {
      const std::string id = text_of(turn, "turnId");
      seen.insert(id);
      if (evented.count(id)) {
        turns.push_back(*evented.at(id));
        continue;
      }
      // thread/read may omit the model and effort that a turn/started event had supplied, so the
      // earlier values are carried over.
      if (!turn.contains("params") && previous.count(id) && previous.at(id)->contains("params")) {
        turn["params"] = previous.at(id)->at("params");
      }
      turns.push_back(turn);
    }
    // Turns that started after the runtime answered the read are appended at the end. Turns
    // missing from the read that no event touched are dropped, since the read decides there.
    for (const auto& [id, turn] : evented) {
      if (!seen.count(id)) turns.push_back(*turn);
    }
    state["turns"] = std::move(turns);
    if (!evented.empty() && current.contains("threadRuntimeStatus")) {
      state["threadRuntimeStatus"] = current["threadRuntimeStatus"];
    }
    for (const char* key : {"latestModel", "latestReasoningEffort"}) {
      // An event's value wins if it changed during the read; otherwise it only fills a gap the
      // read left. A non-null current value is required in both cases, so a known model is not
      // replaced by null.
      const bool changed = member(current, key) != member(before, key);
      if ((changed || member(state, key).is_null()) && !member(current, key).is_null()) state[key] = current[key];
    }
    // Once the chat has a state, that state wins for these keys; build_state supplies only join
    // metadata for some of them and nothing at all for completedThreadGoal and turnPlan. A cleared
    // goal is null here, which is why on_event clears the metadata's goal as well.
    for (const char* key : {"latestThreadSettings", "currentPermissions", "latestCollaborationMode", "threadGoal",
                            "completedThreadGoal", "turnPlan"}) {
      if (!member(current, key).is_null()) state[key] = current[key];
    }
    if (!state["latestThreadSettings"].is_object()) state["latestThreadSettings"] = Json::object();
    state["latestThreadSettings"]["model"] = state["latestModel"];
    state["latestThreadSettings"]["effort"] = state["latestReasoningEffort"];
    states_[thread_id] = state;
    result = state;
  }
  // Called after mutex_ is released, with a private copy, so a slow receiver does not hold up
  // events.
  if (on_state_) on_state_(thread_id, result);
  return result;
}

std::optional<Json> CliSessions::state(const std::string& thread_id) const {
  std::lock_guard lock(mutex_);
  const auto it = states_.find(thread_id);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// An entry alone is not enough: it must carry the present generation, or it belongs to a
// connection that is gone.
bool CliSessions::joined(const std::string& thread_id) const {
  std::lock_guard lock(mutex_);
  const auto it = joined_.find(thread_id);
  return it != joined_.end() && it->second == generation_;
}

// The caller must hold mutex_ and keep it while using the entries that the join vouches for.
void CliSessions::require_joined(const std::string& thread_id, const char* message) {
  const auto it = joined_.find(thread_id);
  if (it == joined_.end() || it->second != generation_) throw AppServerUnavailable(message);
}

// Copies the state under the lock and reports it after releasing it. A chat invalidated in the
// meantime has no state and is silently skipped.
void CliSessions::deliver(const std::string& thread_id) {
  Json copy;
  {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(thread_id);
    if (it == states_.end()) return;
    copy = it->second;
  }
  if (on_state_) on_state_(thread_id, copy);
}

// The caller must hold mutex_. The refresh is cancelled but not joined, because the caller may be
// that very refresh thread; its entry in refreshing_ is removed by the loop itself or replaced by
// queue_refresh.
void CliSessions::forget(const std::string& thread_id) {
  const auto refresh = refreshing_.find(thread_id);
  if (refresh != refreshing_.end()) refresh->second->cancel();
  joined_.erase(thread_id);
  metadata_.erase(thread_id);
  states_.erase(thread_id);
  for (auto it = requests_.begin(); it != requests_.end();) {
    it = text_of(member(it->second, "params"), "threadId") == thread_id ? requests_.erase(it) : std::next(it);
  }
}

// Drops one chat and reports it, but only for the join the caller saw. If a chat joined at
// generation 3 was rejoined at 4, a late failure carrying 3 does nothing. Repeated calls also do
// nothing, so the loss is reported once.
void CliSessions::invalidate(const std::string& thread_id, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    const auto it = joined_.find(thread_id);
    if (it == joined_.end() || it->second != generation) return;
    forget(thread_id);
  }
  if (on_disconnect_) on_disconnect_(thread_id);
}

// Raising the generation makes joins, refreshes and creations still under way fail their
// comparison instead of storing results of the dead connection. An empty id in the callback means
// that all chats were lost.
void CliSessions::on_lost() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (auto& [id, refresh] : refreshing_) refresh->cancel();
    joined_.clear();
    attaching_.clear();
    metadata_.clear();
    states_.clear();
    requests_.clear();
  }
  if (on_disconnect_) on_disconnect_(std::nullopt);
}

// Applies one notification to the kept state and delivers the result. Events for chats not joined
// on this connection are dropped, and methods without a branch below return without a delivery.
void CliSessions::on_event(const Json& message) {
  const std::string method = text_of(message, "method");
  const Json& params = member(message, "params");
  std::string thread_id = text_of(params, "threadId");
  if (thread_id.empty()) thread_id = text_of(member(params, "thread"), "id");
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    const auto joined = joined_.find(thread_id);
    if (joined == joined_.end() || joined->second != generation_) return;
    generation = generation_;
  }
  if (method == "thread/closed" ||
      (method == "thread/status/changed" && text_of(member(params, "status"), "type") == "notLoaded")) {
    invalidate(thread_id, generation);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Joined but not yet read: there is nothing to edit, so a full read is queued in place of
    // applying the event.
    if (!states_.count(thread_id)) {
      queue_refresh(thread_id);
      return;
    }
    Json& state = states_[thread_id];
    const Json& turn_json = member(params, "turn");
    const std::string turn_id = !text_of(params, "turnId").empty() ? text_of(params, "turnId") : text_of(turn_json, "id");
    if (method == "serverRequest/resolved") {
      // Ids are keyed by their JSON text, so the number 7 and the string "7" stay different
      // requests. on_server_request and `call` build the key in the same way.
      const std::string key = member(params, "requestId").dump();
      requests_.erase(key);
      Json kept = Json::array();
      for (const Json& request : state["requests"]) {
        if (member(request, "id").dump() != key) kept.push_back(request);
      }
      state["requests"] = kept;
    } else if (method == "thread/settings/updated") {
      const Json& settings = member(params, "settings").is_object() ? member(params, "settings") : params;
      state["latestThreadSettings"] = settings;
      // Permissions are replaced only when all three parts are present; a partial update would
      // otherwise mix old and new into a combination nobody chose.
      if (settings.contains("approvalPolicy") && settings.contains("approvalsReviewer") && settings.contains("sandboxPolicy")) {
        state["currentPermissions"] = {{"approvalPolicy", settings["approvalPolicy"]},
                                       {"approvalsReviewer", settings["approvalsReviewer"]},
                                       {"sandboxPolicy", settings["sandboxPolicy"]},
                                       {"activePermissionProfile", member(settings, "activePermissionProfile")}};
      }
      if (settings.contains("model")) state["latestModel"] = settings["model"];
      if (settings.contains("effort")) state["latestReasoningEffort"] = settings["effort"];
      if (settings.contains("collaborationMode")) state["latestCollaborationMode"] = settings["collaborationMode"];
    } else if (method == "thread/goal/updated") {
      state["threadGoal"] = member(params, "goal");
      // The goal is kept in two places: build_state takes it from the metadata at the next
      // refresh, so changing only the state could bring the old goal back.
      metadata_[thread_id]["goal"] = member(params, "goal");
      state.erase("completedThreadGoal");
    } else if (method == "thread/goal/cleared") {
      state["threadGoal"] = nullptr;
      metadata_[thread_id]["goal"] = nullptr;
      state.erase("completedThreadGoal");
    } else if (method == "turn/plan/updated") {
      state["turnPlan"] = member(params, "plan").is_null() ? Json::array() : member(params, "plan");
    } else if (method == "thread/status/changed") {
      state["threadRuntimeStatus"] = member(params, "status");
    } else if (method == "error" && member(params, "willRetry").is_boolean() && find_turn(state, turn_id)) {
      Json& turn = *find_turn(state, turn_id);
      const bool retry = params["willRetry"].get<bool>();
      turn["error"] = member(params, "error");
      turn["willRetry"] = retry;
      turn["status"] = retry ? "inProgress" : "failed";
    } else if ((method == "turn/started" || method == "turn/completed") && !turn_id.empty()) {
      const bool started = method == "turn/started";
      Json& turn = turn_row(state, turn_id);
      const Json& model = member(turn_json, "model");
      // A starting turn that names no model or effort takes the chat's latest ones. A completed
      // turn gets no such substitute, since the chat's settings may have changed while it ran.
      turn["params"] = {{"model", model.is_null() && started ? member(state, "latestModel") : model},
                        {"effort", member(turn_json, "reasoningEffort").is_null() && started
                                       ? member(state, "latestReasoningEffort")
                                       : member(turn_json, "reasoningEffort")}};
      if (turn_json.contains("status")) turn["status"] = turn_json["status"];
      turn["error"] = member(turn_json, "error");
      turn.erase("willRetry");
      state["threadRuntimeStatus"] = {{"type", started ? "active" : "idle"}};
      if (member(turn_json, "items").is_array()) {
        Json items = Json::array();
        // The items of a completed turn replace the row's, but user messages the answer leaves out
        // are kept in front. With u1 and a1 in the row and only a1 in the event, the result is u1
        // followed by the new a1.
        if (!started) {
          std::set<std::string> ids;
          for (const Json& item : turn_json["items"]) ids.insert(text_of(item, "id"));
          for (const Json& item : turn["items"]) {
            if (text_of(item, "type") == "userMessage" && !ids.count(text_of(item, "id"))) items.push_back(item);
          }
        }
        for (const Json& item : turn_json["items"]) items.push_back(item);
        turn["items"] = std::move(items);
      }
      // A finished turn can no longer be answered, so its approvals go from requests_ and from the
      // state's own copy; leaving either would show them again.
      if (!started) {
        for (auto it = requests_.begin(); it != requests_.end();) {
          const Json& request_params = member(it->second, "params");
          it = text_of(request_params, "threadId") == thread_id && text_of(request_params, "turnId") == turn_id
                   ? requests_.erase(it)
                   : std::next(it);
        }
        Json kept = Json::array();
        for (const Json& request : state["requests"]) {
          if (text_of(member(request, "params"), "turnId") != turn_id) kept.push_back(request);
        }
        state["requests"] = kept;
      }
    } else if ((method == "item/started" || method == "item/completed") && member(params, "item").is_object()) {
      Json& turn = turn_row(state, turn_id);
      const Json& item = params["item"];
      Json& row = item_row(turn, text_of(item, "id"), "agentMessage");
      // The row is replaced as a whole, so the complete item supersedes text gathered from deltas,
      // and the placeholder type passed above does not survive.
      row = item;
    } else if (method == "item/agentMessage/delta") {
      Json& row = item_row(turn_row(state, turn_id), text_of(params, "itemId"), "agentMessage");
      // Deltas are appended in the order they arrive; text_of gives "" for a new row, so the first
      // one needs no special case.
      row["text"] = text_of(row, "text") + text_of(params, "delta");
    } else if (method == "item/commandExecution/outputDelta") {
      Json& row = item_row(turn_row(state, turn_id), text_of(params, "itemId"), "commandExecution");
      row["aggregatedOutput"] = text_of(row, "aggregatedOutput") + text_of(params, "delta");
    } else {
      return;
    }
  }
  deliver(thread_id);
}

// Records an approval or question from the runtime and shows it. Requests of other chats are
// ignored, and so are ones already pending or already answered, which consumed_ remembers.
void CliSessions::on_server_request(const Json& message) {
  const std::string thread_id = text_of(member(message, "params"), "threadId");
  const std::string key = member(message, "id").dump();
  {
    std::lock_guard lock(mutex_);
    const auto joined = joined_.find(thread_id);
    const bool ours = (joined != joined_.end() && joined->second == generation_) || attaching_.count(thread_id);
    if (!ours || consumed_.count(key) || requests_.count(key)) return;
    requests_[key] = message;
    const auto state = states_.find(thread_id);
    // During a join there is no state yet; the request stays in requests_ and build_state adds it
    // at the first read.
    if (state == states_.end()) return;
    state->second["requests"].push_back(message);
  }
  deliver(thread_id);
}

// Ensures at most one uncancelled refresh job per chat. on_event calls this with mutex_ held and
// it is locked again here, so mutex_ must allow its holder to lock it twice.
void CliSessions::queue_refresh(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  const auto running = refreshing_.find(thread_id);
  // A cancelled job may still be finishing but will not read again, so it is replaced instead of
  // being asked for another round.
  if (running != refreshing_.end() && !running->second->is_cancelled()) {
    std::lock_guard refresh_lock(running->second->mutex);
    running->second->pending = true;
    return;
  }
  // Finished threads are joined here, as new ones are needed, so the list does not grow with each
  // refresh. Running ones are passed over and close collects them.
  for (auto it = refresh_threads_.begin(); it != refresh_threads_.end();) {
    if (!it->first->finished.load()) {
      ++it;
      continue;
    }
    it->second.join();
    it = refresh_threads_.erase(it);
  }
  auto refresh = std::make_shared<Refresh>();
  refresh->generation = generation_;
  refreshing_[thread_id] = refresh;
  refresh_threads_.emplace_back(refresh, std::thread([this, thread_id, refresh] { refresh_loop(thread_id, refresh); }));
}

// Reads until a read succeeds with no further request pending. AppServerUnavailable is retried
// with growing pauses for as long as the chat stays joined; any other error ends the join, since
// repeating it would not help.
void CliSessions::refresh_loop(const std::string& thread_id, const std::shared_ptr<Refresh>& job) {
  std::chrono::milliseconds delay = options_.refresh_retry;
  while (!job->is_cancelled()) {
    try {
      refresh(thread_id);
      std::lock_guard lock(job->mutex);
      if (!job->pending) break;
      job->pending = false;
      // A success ends the back-off, so the extra read asked for meanwhile starts again from the
      // short delay.
      delay = options_.refresh_retry;
      continue;
    } catch (const AppServerUnavailable&) {
      if (!joined(thread_id)) break;
    } catch (const std::exception&) {
      if (!job->is_cancelled()) invalidate(thread_id, job->generation);
      break;
    }
    if (job->wait(delay)) break;
    delay = next_refresh_delay(delay, options_.refresh_retry_max);
  }
  {
    std::lock_guard lock(mutex_);
    const auto it = refreshing_.find(thread_id);
    // A newer job may already have taken the slot after this one was cancelled; removing that
    // entry would let a second loop run beside it.
    if (it != refreshing_.end() && it->second == job) refreshing_.erase(it);
  }
  job->finished = true;
}

// Copies only the listed fields, so anything else a caller put on an item is not sent. An
// unsupported type refuses the whole message before a request is made.
Json CliSessions::inputs(const Json& params) const {
  Json converted = Json::array();
  for (const Json& item : array_at(params, "input")) {
    const std::string type = text_of(item, "type");
    if (type != "text" && type != "localImage" && type != "skill") refuse("Unsupported CLI input type");
    Json kept = Json::object();
    for (const char* key : {"type", "text", "text_elements", "path", "name"}) {
      if (item.contains(key)) kept[key] = item[key];
    }
    converted.push_back(std::move(kept));
  }
  return converted;
}

// Carries out one operation on a joined chat: check the method, confirm the chat is loaded and
// still has the identity it was joined with, act, then queue a refresh. If the request itself
// fails a refresh is queued as well, because the runtime may have acted before the error.
Json CliSessions::call(const std::string& thread_id, const std::string& method, const Json& params) {
  std::uint64_t generation = 0;
  Json metadata;
  {
    std::lock_guard lock(mutex_);
    require_joined(thread_id, "CLI thread is not joined on this connection");
    generation = generation_;
    metadata = metadata_[thread_id];
  }
  bool known = method == "thread-follower-start-turn" || method == "thread-follower-update-thread-settings" ||
               method == "thread-follower-steer-turn" || method == "thread-follower-interrupt-turn";
  for (const auto& pair : kApprovalMethods) known = known || method == pair[0];
  // Rejected before any request is sent, so an unsupported operation cannot have had an effect.
  if (!known) throw AppServerUnsupported("CLI operation is not supported by this adapter");

  if (!client().is_loaded(thread_id)) {
    invalidate(thread_id, generation);
    throw AppServerUnavailable("CLI thread unloaded before the operation");
  }
  const Json read = request("thread/read", {{"threadId", thread_id}, {"includeTurns", false}}, true);
  const Json& thread = member(read, "thread");
  // The directory and provider must match the join exactly here, empty values included; refresh is
  // more lenient. A turn sent to a chat that moved would run in the wrong place.
  if (text_of(thread, "id") != thread_id || text_of(member(thread, "status"), "type") == "notLoaded" ||
      !same_directory(text_of(thread, "cwd"), text_of(metadata, "cwd")) ||
      text_of(thread, "modelProvider") != text_of(metadata, "modelProvider")) {
    invalidate(thread_id, generation);
    throw AppServerUnavailable("CLI thread identity changed before the operation");
  }

  Json result;
  if (method == "thread-follower-start-turn") {
    const Json& turn_start = member(params, "turnStart");
    // Accepts the nested form that CliRuntime sends and, failing that, a flat request whose fields
    // lie directly in `params`.
    const Json& request_params = member(turn_start, "request").is_object() ? member(turn_start, "request") : params;
    const Json& attachments = member(member(turn_start, "context"), "fileAttachments");
    if (attachments.is_array() && !attachments.empty()) refuse("CLI file attachments are unavailable");
    Json sent = {{"threadId", thread_id},
                 {"input", inputs(request_params)},
                 {"clientUserMessageId", member(request_params, "clientUserMessageId")}};
    const Json& mode = member(request_params, "collaborationMode");
    if (!mode.is_null()) {
      const std::string kind = text_of(mode, "mode");
      if ((kind != "plan" && kind != "default") || !member(mode, "settings").is_object()) {
        refuse("Invalid CLI collaboration mode");
      }
      sent["collaborationMode"] = mode;
    }
    try {
      result = request("turn/start", sent, false);
    } catch (...) {
      queue_refresh(thread_id);
      throw;
    }
    if (!mode.is_null()) {
      {
        std::lock_guard lock(mutex_);
        // The chosen mode is stored at once, because the join metadata still holds the old one and
        // refresh prefers the state's value.
        if (states_.count(thread_id)) states_[thread_id]["latestCollaborationMode"] = mode;
      }
      deliver(thread_id);
    }
  } else if (method == "thread-follower-update-thread-settings") {
    const Json& settings = member(params, "threadSettings").is_object() ? member(params, "threadSettings") : params;
    static const std::set<std::string> allowed = {"model", "serviceTier", "effort", "approvalPolicy",
                                                  "approvalsReviewer", "permissions"};
    for (auto it = settings.begin(); it != settings.end(); ++it) {
      if (!allowed.count(it.key())) refuse("Unsupported CLI thread settings");
    }
    // Counts how many of the three permission settings are present; they are accepted all together
    // or not at all.
    const int given = settings.contains("permissions") + settings.contains("approvalPolicy") +
                      settings.contains("approvalsReviewer");
    if (given != 0) {
      const std::string profile = text_of(settings, "permissions");
      const std::string policy = text_of(settings, "approvalPolicy");
      const std::string reviewer = text_of(settings, "approvalsReviewer");
      const bool full = profile == ":danger-full-access";
      // Two combinations pass: ":danger-full-access" with "never" and reviewer "user", or
      // ":workspace" with "on-request" and any of the three reviewers. So ":workspace" with
      // "never" is refused.
      const bool valid = given == 3 && (full || profile == ":workspace") &&
                         (policy == "on-request" || policy == "never") && ((policy == "never") == full) &&
                         (reviewer == "user" || reviewer == "auto_review" || reviewer == "guardian_subagent") &&
                         (!full || reviewer == "user");
      if (!valid) refuse("Invalid CLI permission settings");
    }
    Json sent = settings;
    sent["threadId"] = thread_id;
    try {
      request("thread/settings/update", sent, false);
    } catch (...) {
      queue_refresh(thread_id);
      throw;
    }
    {
      std::lock_guard lock(mutex_);
      if (states_.count(thread_id)) {
        Json& state = states_[thread_id];
        if (settings.contains("model")) state["latestModel"] = settings["model"];
        if (settings.contains("effort")) state["latestReasoningEffort"] = settings["effort"];
      }
    }
    deliver(thread_id);
    result = {{"applied", true}};
  } else if (method == "thread-follower-steer-turn") {
    for (const char* key : {"attachments", "fileAttachments"}) {
      const Json& files = member(params, key);
      if (files.is_array() && !files.empty()) refuse("CLI steering with files is unavailable");
    }
    std::string active;
    {
      std::lock_guard lock(mutex_);
      for (const Json& turn : array_at(states_[thread_id], "turns")) {
        // The last turn in progress wins. Its id goes along as expectedTurnId, naming the turn the
        // message was meant for.
        if (text_of(turn, "status") == "inProgress") active = text_of(turn, "turnId");
      }
    }
    if (active.empty()) refuse("No active CLI turn to steer");
    try {
      result = request("turn/steer", {{"threadId", thread_id}, {"expectedTurnId", active}, {"input", inputs(params)},
                                      {"clientUserMessageId", member(params, "clientUserMessageId")}},
                       false);
    } catch (...) {
      queue_refresh(thread_id);
      throw;
    }
  } else if (method == "thread-follower-interrupt-turn") {
    // The caller names the turn to interrupt; the turn that happens to be active is not looked up,
    // so a late click is not redirected to a newer turn.
    const Json& turn_id = member(params, "expectedTurnId");
    if (!turn_id.is_string() || turn_id.get<std::string>().empty()) refuse("Missing active turn id");
    try {
      result = request("turn/interrupt", {{"threadId", thread_id}, {"turnId", turn_id}}, false);
    } catch (...) {
      queue_refresh(thread_id);
      throw;
    }
  } else {
    std::string server_method;
    for (const auto& pair : kApprovalMethods) {
      if (method == pair[0]) server_method = pair[1];
    }
    const bool decision = method == "thread-follower-command-approval-decision" ||
                          method == "thread-follower-file-approval-decision";
    const Json& answer = member(params, decision ? "decision" : "response");
    const std::string key = member(params, "requestId").dump();
    Json request_id;
    {
      std::lock_guard lock(mutex_);
      // The lookup, the checks and the removal happen under one lock, so of two answers to the
      // same request only the first goes through and the second is refused as no longer pending.
      const auto pending = requests_.find(key);
      const std::string found = pending == requests_.end() ? std::string() : text_of(pending->second, "method");
      const bool matches = found == server_method ||
                           (server_method == "item/tool/requestUserInput" && found == "tool/requestUserInput");
      if (pending == requests_.end() || !matches ||
          text_of(member(pending->second, "params"), "threadId") != thread_id) {
        refuse("CLI approval is no longer pending");
      }
      // Checked before the removal below, so a request with a missing answer stays pending and can
      // be answered again.
      if (answer.is_null()) refuse(decision ? "Missing CLI approval decision" : "Missing CLI approval response");
      // The original JSON id is sent back, not the text key, so a numeric id remains a number.
      request_id = pending->second["id"];
      requests_.erase(pending);
      // Marked before the answer is sent, so a repeat of the same request is not shown again. If
      // sending fails the mark stays and the refresh queued below brings the chat up to date.
      consumed_.insert(key);
      if (states_.count(thread_id)) {
        Json kept = Json::array();
        for (const Json& request : states_[thread_id]["requests"]) {
          if (member(request, "id").dump() != key) kept.push_back(request);
        }
        states_[thread_id]["requests"] = kept;
      }
    }
    deliver(thread_id);
    try {
      client().respond(request_id, decision ? Json{{"decision", answer}} : answer);
    } catch (...) {
      queue_refresh(thread_id);
      throw;
    }
    result = {{"submitted", true}};
  }
  queue_refresh(thread_id);
  return result;
}

// Must not run on a refresh thread, for instance from the state callback, because it joins those
// threads. A second call, such as the destructor's after an explicit close, finds nothing left to
// stop but reports the disconnect again.
void CliSessions::close() {
  std::unique_ptr<CodexAppServer> client;
  {
    std::lock_guard lock(client_mutex_);
    std::lock_guard state_lock(mutex_);
    // Set under both locks: client() checks it under client_mutex_ and queue_refresh under mutex_,
    // so after this neither a new client nor a new refresh thread appears.
    closed_ = true;
    for (auto& [id, refresh] : refreshing_) refresh->cancel();
    client = std::move(client_);
  }
  // Closed outside the locks, because the client's callbacks take mutex_.
  if (client) client->close();
  std::vector<std::pair<std::shared_ptr<Refresh>, std::thread>> threads;
  {
    std::lock_guard lock(mutex_);
    // Moved out so that the joins run without mutex_, which each loop still needs in order to
    // finish.
    threads.swap(refresh_threads_);
  }
  for (auto& [job, thread] : threads) {
    if (thread.joinable()) thread.join();
  }
  // Destroyed only after the threads have ended, as they may still be using the reference client()
  // gave them.
  client.reset();
  on_lost();
}

// ---- as an owner of chats ----

namespace {

// The input items of a message: its text, then images, then skills.
Json message_input(const sessions::TurnRequest& turn) {
  // The text item is present even when the text is empty, so a message made only of images still
  // has a first item.
  Json input = Json::array({Json{{"type", "text"}, {"text", turn.text}, {"text_elements", Json::array()}}});
  for (const auto& path : turn.images) input.push_back({{"type", "localImage"}, {"path", path}});
  for (const auto& [name, path] : turn.skills) input.push_back({{"type", "skill"}, {"name", name}, {"path", path}});
  return input;
}

// The message's files other than images (those travel as image inputs).
Json message_files(const sessions::TurnRequest& turn) {
  // If this is not empty, `call` refuses the turn or the steer: it takes no file attachments for
  // CLI chats.
  Json files = Json::array();
  for (const auto& file : turn.files) {
    if (!file.image) files.push_back({{"path", file.path}, {"label", file.name}});
  }
  return files;
}

}  // namespace

// Turns the two session callbacks into runtime events; an event without a handler is skipped.
CliRuntime::CliRuntime(CliSessions::Options options, sessions::RuntimeEvents events) : events_(std::move(events)) {
  sessions_ = std::make_unique<CliSessions>(
      std::move(options),
      [this](const std::string& thread_id, const Json& state) {
        if (!events_.state) return;
        // Each change is a full snapshot without revisions, so `next` ignores the previous state.
        // It refers to `state` by reference and is valid only while the handler runs; a handler
        // that keeps the change must call it first.
        sessions::StateChange change{.thread_id = thread_id, .source = "cli", .snapshot = true,
                                     .base_revision = std::nullopt, .revision = std::nullopt,
                                     .next = [&state](const Json&) { return state; }};
        events_.state(change);
      },
      [this](const std::optional<std::string>& thread_id) {
        if (thread_id) {
          if (events_.chat_lost) events_.chat_lost(*thread_id);
        } else if (events_.connection_lost) {
          events_.connection_lost();
        }
      });
}

// Ends the sessions explicitly while events_ still exists, because closing them reports a lost
// connection through it.
CliRuntime::~CliRuntime() { sessions_.reset(); }

const sessions::RuntimeCapabilities& CliRuntime::capabilities() const {
  static const sessions::RuntimeCapabilities cli{.name = "cli", .follows_owner = false, .resumes_saved = true,
                                                 .carries_goals = true, .attachments_in_text = true};
  return cli;
}

// An explicit attach either returns a state or throws, so the value is there to take.
Json CliRuntime::resume(const std::string& thread_id) { return *sessions_->attach(thread_id, true); }

Json CliRuntime::start_turn(const sessions::ChatHandle& chat, const sessions::TurnRequest& turn) {
  Json request = {{"input", message_input(turn)}, {"clientUserMessageId", turn.submission_id}};
  // Without work settings no mode is sent and the chat keeps its own. Any mode other than "plan"
  // is sent as "default", the only other one `call` accepts.
  if (turn.work) {
    request["collaborationMode"] = {
        {"mode", turn.work->mode == "plan" ? "plan" : "default"},
        {"settings",
         {{"model", turn.work->model}, {"reasoning_effort", turn.work->effort}, {"developer_instructions", nullptr}}}};
  }
  return sessions_->call(chat.thread_id, "thread-follower-start-turn",
                         {{"turnStart", {{"request", request}, {"context", {{"fileAttachments", message_files(turn)}}}}}});
}

Json CliRuntime::steer_turn(const sessions::ChatHandle& chat, const sessions::TurnRequest& turn) {
  return sessions_->call(chat.thread_id, "thread-follower-steer-turn",
                         {{"input", message_input(turn)},
                          {"clientUserMessageId", turn.submission_id},
                          {"attachments", message_files(turn)}});
}

Json CliRuntime::interrupt(const sessions::ChatHandle& chat, const Json& turn_id) {
  return sessions_->call(chat.thread_id, "thread-follower-interrupt-turn", {{"expectedTurnId", turn_id}});
}

Json CliRuntime::answer(const sessions::ChatHandle& chat, const sessions::Answer& answer) {
  auto [method, params] = follower_answer(answer);
  return sessions_->call(chat.thread_id, method, params);
}

// `call` does not know this method, so on a joined chat it ends in AppServerUnsupported and no
// request is sent.
Json CliRuntime::load_full_history(const sessions::ChatHandle& chat) {
  return sessions_->call(chat.thread_id, "thread-follower-load-complete-history", Json::object());
}

Json CliRuntime::update_settings(const sessions::ChatHandle& chat, const Json& settings) {
  return sessions_->call(chat.thread_id, "thread-follower-update-thread-settings", {{"threadSettings", settings}});
}

// Also a method that `call` does not know: a joined chat gets AppServerUnsupported and the turn
// stays as it is.
Json CliRuntime::edit_last_user_turn(const sessions::ChatHandle& chat, const std::string& turn_id,
                                     const std::string& text, const Json&) {
  return sessions_->call(chat.thread_id, "thread-follower-edit-last-user-turn",
                         {{"turnId", turn_id}, {"message", text}});
}

// ---- archiving ---------------------------------------------------------------------------------

std::function<void()> CliSessions::archive_call(const std::string& thread_id, bool archived,
                                                const std::vector<std::string>& subtree, bool disconnect,
                                                std::function<void()> check_scope) {
  try {
    connect_explicit();
  } catch (const AppServerFailure&) {
    throw ArchiveNotSent("Codex CLI 运行时不可用，尚未发送归档请求");
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Kept for the returned function, which refuses to act on any other connection: the checks
    // made here say nothing about a runtime that was restarted since.
    generation = generation_;
  }
  // Without `disconnect` nothing may be interrupted, so running work or a waiting approval
  // anywhere in the subtree prevents archiving.
  if (!disconnect) {
    check_archivable([this](const std::string& method, const Json& params) { return request(method, params, true); },
                     subtree);
    std::lock_guard lock(mutex_);
    for (const auto& [key, waiting] : requests_) {
      const std::string owner = text_of(member(waiting, "params"), "threadId");
      if (std::find(subtree.begin(), subtree.end(), owner) != subtree.end()) {
        throw ArchiveNotSent("聊天有等待确认的请求，请先在原客户端处理");
      }
    }
  }
  return [this, thread_id, archived, subtree, disconnect, check_scope = std::move(check_scope), generation] {
    const auto same_connection = [&](const char* changed) {
      std::lock_guard lock(mutex_);
      if (closed_ || generation_ != generation) throw ArchiveNotSent(changed);
    };
    same_connection("原运行时连接已变化，未停止或归档");
    if (disconnect) {
      stop_work(
          [&](const std::string& method, const Json& params) {
            same_connection("原运行时连接已变化，尚未发送归档请求");
            // Interrupting a turn and cleaning up terminals change something and are not marked as
            // repeatable; the other requests are. The connection is checked again before each one.
            return request(method, params, method != "turn/interrupt" && method != "thread/backgroundTerminals/clean");
          },
          subtree);
      // Runs after the work has stopped and before archiving, so the caller can still object by
      // throwing. The connection is compared once more, since both steps take time.
      if (check_scope) check_scope();
      same_connection("原运行时连接已变化，尚未发送归档请求");
    }
    request(archived ? "thread/archive" : "thread/unarchive", {{"threadId", thread_id}}, false);
  };
}

}  // namespace pelorin::codex

// ---- new chats ----

namespace pelorin::codex {

// Starts a new chat, verifies the answer, joins it, names it and returns its first state. No
// thread/resume is needed, because the join is recorded directly from the thread/start answer.
Json CliSessions::create(const std::string& cwd, const std::string& title, const CreateCallbacks& callbacks) {
  std::error_code ec;
  // For an ssh host the directory is on the other machine, so only an empty one can be refused
  // here.
  if (cwd.empty() || (!options_.ssh_alias && !fs::is_directory(cwd, ec))) throw InvalidInput("CLI 项目目录不存在");
  if (!available()) throw AppServerUnavailable("Codex CLI daemon and installed package are unavailable");
  connect_explicit();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  // Everything before this line sent nothing that could make a chat.
  if (callbacks.on_start) callbacks.on_start();
  const Json started =
      request("thread/start", {{"cwd", cwd}, {"ephemeral", false}, {"threadSource", "cli"}}, false);
  const Json& thread = member(started, "thread");
  const std::string thread_id = text_of(thread, "id");
  const auto either = [&](const char* key) {
    const std::string value = text_of(started, key);
    return value.empty() ? text_of(thread, key) : value;
  };
  const std::string answer_cwd = either("cwd");
  const std::string provider = either("modelProvider");
  // The request has been sent by now, so a chat may exist even if the answer cannot be trusted;
  // hence an unknown result and not a plain failure.
  if (!is_thread_id(thread_id) || !same_directory(answer_cwd, cwd) || provider.empty()) {
    throw AppServerUnknownResult("CLI creation returned an unverified thread");
  }
  // Reported before the connection check, so the caller knows the id of the chat even if the join
  // below fails.
  if (callbacks.on_created) callbacks.on_created(thread_id);
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) throw AppServerUnknownResult("CLI thread connection changed during creation");
    joined_[thread_id] = generation;
    Json metadata = {{"cwd", answer_cwd}, {"modelProvider", provider}, {"goal", nullptr}};
    for (const char* key : {"model", "reasoningEffort", "serviceTier", "collaborationMode"}) {
      metadata[key] = member(started, key).is_null() ? member(thread, key) : member(started, key);
    }
    metadata["permissions"] = {{"approvalPolicy", member(started, "approvalPolicy")},
                               {"approvalsReviewer", member(started, "approvalsReviewer")},
                               {"sandbox", member(started, "sandbox")},
                               {"activePermissionProfile", member(started, "activePermissionProfile")}};
    metadata_[thread_id] = metadata;
  }
  try {
    request("thread/name/set", {{"threadId", thread_id}, {"name", title}}, false);
    return refresh(thread_id);
  } catch (...) {
    // Only the join is undone; the chat itself already exists in the runtime and stays there.
    invalidate(thread_id, generation);
    throw;
  }
}

}  // namespace pelorin::codex

// ---- goals ---------------------------------------------------------------------------------------

namespace pelorin::codex {

// Sends one goal request for a joined chat. Only the read is marked as repeatable, and only its
// answer updates the kept goal, in the metadata and the state alike; no delivery follows, as the
// caller gets the result.
Json CliSessions::goal_request(const std::string& thread_id, const std::string& method, Json params) {
  {
    std::lock_guard lock(mutex_);
    require_joined(thread_id, "CLI thread is not joined on this connection");
  }
  params["threadId"] = thread_id;
  Json result = request(method, params, method == "thread/goal/get");
  if (method == "thread/goal/get" && result.is_object() && result.contains("goal")) {
    // A goal changed in the terminal reaches no event here: what a read finds is the chat's goal.
    std::lock_guard lock(mutex_);
    if (auto found = metadata_.find(thread_id); found != metadata_.end()) found->second["goal"] = result["goal"];
    if (auto found = states_.find(thread_id); found != states_.end()) found->second["threadGoal"] = result["goal"];
  }
  return result;
}

namespace {

// Translates runtime failures into goal errors. A lost connection and an unknown result get the
// same message, since in both cases the change may or may not have happened and only a new read
// can tell.
Json cli_goal(CliSessions& sessions, const std::string& thread_id, const std::string& method, Json params) {
  try {
    return sessions.goal_request(thread_id, method, std::move(params));
  } catch (const AppServerUnsupported&) {
    throw GoalUnsupported("当前 CLI runtime 不支持原生目标");
  } catch (const AppServerUnknownResult&) {
    throw GoalUnavailable("CLI runtime 目标操作结果未知，请刷新后确认");
  } catch (const AppServerUnavailable&) {
    throw GoalUnavailable("CLI runtime 目标操作结果未知，请刷新后确认");
  } catch (const AppServerError&) {
    throw GoalError("CLI runtime 目标操作未完成");
  }
}

}  // namespace

Json CliRuntime::get_goal(const std::string& thread_id) {
  return cli_goal(*sessions_, thread_id, "thread/goal/get", Json::object());
}

// Replaces the objective and makes the goal active in one request; set_goal_status changes the
// status alone.
Json CliRuntime::set_goal(const std::string& thread_id, const std::string& objective) {
  return cli_goal(*sessions_, thread_id, "thread/goal/set", {{"objective", objective}, {"status", "active"}});
}

Json CliRuntime::set_goal_status(const std::string& thread_id, const std::string& status) {
  return cli_goal(*sessions_, thread_id, "thread/goal/set", {{"status", status}});
}

Json CliRuntime::edit_goal(const std::string& thread_id, const std::string& objective, const Json& token_budget) {
  // An edited goal is left paused, so work on the new text begins only when the status is set to
  // active again.
  Json params = {{"objective", objective}, {"status", "paused"}};
  // A null budget is left out of the request instead of being sent as null.
  if (!token_budget.is_null()) params["tokenBudget"] = token_budget;
  return cli_goal(*sessions_, thread_id, "thread/goal/set", std::move(params));
}

Json CliRuntime::clear_goal(const std::string& thread_id) {
  return cli_goal(*sessions_, thread_id, "thread/goal/clear", Json::object());
}

// Asks by doing a real read, so it costs a request and also refreshes the kept goal. A chat that
// is not joined gives false too, because the join check fails before anything is sent.
bool CliRuntime::supports_goal(const std::string& thread_id) {
  try {
    get_goal(thread_id);
    return true;
  } catch (const GoalError&) {
    // Goals are not offered unless a read worked (unsupported, unreachable or failed alike).
    return false;
  }
}

}  // namespace pelorin::codex
