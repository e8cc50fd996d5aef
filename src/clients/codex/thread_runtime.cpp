/*
 * Creates, forks, renames, reads and archives threads by starting a runtime child process for the
 * operation, exchanging requests with it and stopping it again. run_in_runtime wraps that cycle
 * around a callback, while archive_thread drives the same steps itself. check_archivable and
 * stop_work take a RuntimeCall instead, so they do not depend on how the runtime is reached. The
 * exception type carries the outcome: CreationUnavailable means no thread was written,
 * ArchiveNotSent means nothing was archived, and a plain CreationError leaves the result open.
 */
#include "clients/codex/thread_runtime.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/uuid.hpp"

namespace pelorin::codex {

namespace fs = std::filesystem;

ThreadRuntime::ThreadRuntime(Options options) : options_(std::move(options)) {}

std::unique_ptr<ThreadRuntime> ThreadRuntime::start(Options options) {
  // With a command, neither `executable` nor `cwd` is used for the launch, so only a direct start
  // checks them.
  if (options.command.empty()) {
    if (!options.executable) throw CreationUnavailable(runtime_text::kNoRuntime);
    std::error_code error;
    if (!fs::is_directory(options.cwd, error)) throw CreationUnavailable(runtime_text::kNoDirectory);
  }
  // The constructor is private, which rules out std::make_unique. `options` is moved from here, so
  // the code below reads the stored copy through `o`.
  std::unique_ptr<ThreadRuntime> runtime(new ThreadRuntime(std::move(options)));
  const Options& o = runtime->options_;
  try {
    if (o.command.empty()) {
      runtime->session_ = std::make_unique<JsonLineSession>(
          PipedChild::start({.argv = {o.executable->string(), "app-server", "--listen", "stdio://"},
                             .cwd = o.cwd,
                             .env = {{"CODEX_HOME", o.codex_home.string()}}}));
    } else {
      runtime->session_ = std::make_unique<JsonLineSession>(PipedChild::start({.argv = o.command, .env = o.env}));
    }
  } catch (const std::exception& e) {
    log_warning(std::string("thread runtime could not start: ") + e.what());
    throw CreationUnavailable(runtime_text::kCannotStart);
  }
  try {
    runtime->request("initialize", {{"clientInfo", {{"name", "vantry"}, {"version", "0.2"}}},
                                    {"capabilities", {{"experimentalApi", true}}}});
    // A notification: it carries no id and no answer is awaited.
    runtime->send({{"method", "initialized"}});
  } catch (const CreationError& e) {
    // Nothing that writes a thread has been asked yet: the request may be tried again.
    throw CreationUnavailable(e.message());
  }
  return runtime;
}

// Covers the paths that never reach finish(): when an exception unwinds the owning pointer, the
// child is stopped here and the outcome is ignored.
ThreadRuntime::~ThreadRuntime() { stop_child(); }

std::string ThreadRuntime::text_or_failure(const char* fallback) const {
  return options_.failure.empty() ? fallback : options_.failure;
}

void ThreadRuntime::send(const Json& message) {
  try {
    session_->send(message);
  } catch (const std::system_error& e) {
    log_warning(std::string("thread runtime write failed: ") + e.what());
    throw CreationError(text_or_failure(runtime_text::kDisconnected));
  }
}

Json ThreadRuntime::request(const std::string& method, const Json& params) {
  std::int64_t id = 0;
  try {
    id = session_->send_request(method, params);
  } catch (const std::system_error& e) {
    log_warning(std::string("thread runtime write failed: ") + e.what());
    throw CreationError(text_or_failure(runtime_text::kDisconnected));
  }
  auto wait = options_.timing.request;
  // The limit runs from the object's construction, so launching and initializing use it up too.
  // With a limit of 30000 ms and a request time of 25000 ms, a request made 10 s in waits 20000
  // ms; one made after 30 s gets 0, not a negative wait. std::clamp needs ordered bounds, so the
  // request time must not be negative.
  if (options_.limit.count() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        started_ + options_.limit - std::chrono::steady_clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  const auto answer = session_->wait_answer(id, wait);
  using Kind = JsonLineSession::Answer::Kind;
  switch (answer.kind) {
    case Kind::timed_out:
      log_warning("thread runtime request timed out method=" + method);
      // When lines were skipped, the fixed text is used even if the options carry their own
      // failure text.
      throw CreationError(answer.skipped ? runtime_text::kTimedOutSkipping : text_or_failure(runtime_text::kTimedOut));
    case Kind::ended:
      throw CreationError(text_or_failure(runtime_text::kDisconnected));
    case Kind::error: {
      // The runtime's own message is preferred; the configured text and then the generic one only
      // fill in when it is empty.
      std::string text = text_of(answer.body, "message");
      if (text.empty()) text = text_or_failure(runtime_text::kFailed);
      throw RuntimeRequestRefused(text, answer.body);
    }
    case Kind::result:
      break;
  }
  return answer.body;
}

// Ends input, waits for the runtime to leave, else terminates it; true when it left by itself.
bool ThreadRuntime::stop_child() {
  // No session counts as a clean exit, as when the launch itself failed. After finish() the
  // destructor comes here again, so JsonLineSession::stop has to accept a second call.
  return !session_ || session_->stop(options_.timing.exit, options_.timing.terminate);
}

void ThreadRuntime::finish() {
  if (!stop_child()) throw CreationError(text_or_failure(runtime_text::kNoExit));
}

Json run_in_runtime(const ThreadRuntime::Options& options, const std::function<Json(ThreadRuntime&)>& operation) {
  auto runtime = ThreadRuntime::start(options);
  Json answer = operation(*runtime);
  // If `operation` throws, this is skipped and the destructor stops the child. If finish() throws,
  // the answer is discarded and the caller sees CreationError although the operation itself
  // completed.
  runtime->finish();
  return answer;
}

// ---- schema ------------------------------------------------------------------------------------

namespace {

bool schema_has(const fs::path& dir, const std::string& type, const std::vector<std::string>& properties) {
  // The generator writes one file per type, and a bundle; either may define it.
  for (const fs::path& candidate : {dir / (type + ".json"), dir / "v2" / (type + ".json")}) {
    std::error_code error;
    // The first candidate that exists decides. If ThreadForkParams.json is there but lacks a
    // property, the v2 file is not consulted.
    if (!fs::is_regular_file(candidate, error)) continue;
    std::ifstream in(candidate);
    // Parsing runs with exceptions off, so a malformed file yields a discarded value and counts as
    // lacking the properties.
    Json schema = Json::parse(in, nullptr, false);
    if (schema.is_discarded()) return false;
    const Json* props = field(schema, "properties");
    if (props == nullptr || !props->is_object()) return false;
    return std::all_of(properties.begin(), properties.end(), [&](const std::string& p) { return props->contains(p); });
  }
  return false;
}

}  // namespace

RuntimeSchema probe_runtime_schema(const fs::path& executable, std::chrono::milliseconds limit) {
  // The flags start false and every failure leaves them so; callers then see a missing feature,
  // and `ran` tells them whether the generator worked at all.
  RuntimeSchema schema;
  std::error_code error;
  const fs::path dir = fs::temp_directory_path(error) / ("vantry-schema-" + random_id());
  // create_directory returns false for a path that already exists, so a directory made by someone
  // else is neither used nor removed below.
  if (error || !fs::create_directory(dir, error)) return schema;
  fs::permissions(dir, fs::perms::owner_all, error);
  try {
    const auto result = run_process({.argv = {executable.string(), "app-server", "generate-json-schema",
                                              "--experimental", "--out", dir.string()},
                                     .timeout = limit});
    schema.ran = result.ok();
  } catch (const std::exception& e) {
    log_warning(std::string("runtime schema probe failed: ") + e.what());
  }
  if (schema.ran) {
    schema.project_association =
        schema_has(dir, "ThreadStartParams", {"projectId"}) && schema_has(dir, "ProjectListResponse", {"data"});
    schema.safe_fork = schema_has(dir, "ThreadForkParams", {"lastTurnId", "deferGoalContinuation"});
  }
  // Errors from the generator are caught above, so the directory is also removed after a failed
  // run.
  fs::remove_all(dir, error);
  return schema;
}

// ---- operations --------------------------------------------------------------------------------

namespace {

std::string normalised_path(const std::string& path) {
  std::error_code error;
  // Resolves symlinks in the part of the path that exists, so two spellings of one directory
  // compare equal. If the file system reports an error, the path is only tidied as text. Trailing
  // slashes are then dropped, as in "/work/app/" to "/work/app", while the root "/" stays.
  fs::path resolved = fs::weakly_canonical(fs::path(path), error);
  if (error) resolved = fs::path(path).lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string last_turn_of(const Json& answer) {
  const Json& thread = object_field(answer, "thread");
  const Json& turns = array_field(thread, "turns");
  // A non-empty turn list is decisive: if its last entry has neither `id` nor `turnId`, the result
  // is empty and `lastTurnId` is not tried. The comparison in fork_copy then fails unless an empty
  // turn was requested.
  if (!turns.empty()) {
    const Json& last = turns.back();
    std::string id = text_of(last, "id");
    return id.empty() ? text_of(last, "turnId") : id;
  }
  return text_of(thread, "lastTurnId");
}

std::string project_of(const Json& answer) {
  const Json& thread = object_field(answer, "thread");
  if (const Json* id = present(thread, "projectId")) return id_text(*id);
  if (const Json* id = present(answer, "projectId")) return id_text(*id);
  // Callers compare this only with a non-empty project id, so a missing association fails their
  // check.
  return {};
}

// The desktop's native project whose root is `cwd`, preferring the one named `name`.
std::string find_native_project(ThreadRuntime& runtime, const fs::path& cwd, const std::string& name) {
  // Every page is read before choosing, since a second match, or the one with the wanted name, may
  // come later.
  std::vector<Json> matches;
  std::set<std::string> seen;
  Json cursor = nullptr;
  const std::string wanted = normalised_path(cwd.string());
  for (;;) {
    Json params = {{"limit", 100}};
    if (!cursor.is_null()) params["cursor"] = cursor;
    const Json page = runtime.request("project/list", params);
    for (const Json& project : array_field(page, "data")) {
      std::vector<std::string> roots;
      if (const Json* root = present(project, "rootPath")) roots.push_back(id_text(*root));
      for (const Json& root : array_field(project, "rootPaths")) {
        if (root.is_string()) roots.push_back(root.get<std::string>());
      }
      // any_of adds a project once even if the same root appears in both `rootPath` and
      // `rootPaths`; a duplicate would look like two candidates below.
      if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return normalised_path(r) == wanted; })) {
        matches.push_back(project);
      }
    }
    const Json* next = field(page, "nextCursor");
    if (next == nullptr || next->is_null()) break;
    // A repeated cursor would make the loop endless. If the pages return "a", "b" and "a" again,
    // the second "a" fails to insert and the listing is refused.
    if (!next->is_string() || !seen.insert(next->get<std::string>()).second) {
      throw CreationError(runtime_text::kProjectCursor);
    }
    cursor = *next;
  }
  std::vector<Json> named;
  for (const Json& m : matches) {
    if (text_of(m, "name") == name) named.push_back(m);
  }
  // The name only narrows the choice. With projects "x" and "y" on the same root, asking for "y"
  // picks it, while asking for "z" leaves both and fails as ambiguous. A single match is accepted
  // whatever its name.
  const std::vector<Json>& pick = named.empty() ? matches : named;
  if (pick.size() > 1) throw CreationError(runtime_text::kManyProjects);
  // Only project/list has been sent so far, so this can be the retryable error type.
  if (pick.empty()) throw CreationUnavailable(runtime_text::kNoProject);
  return id_text(pick.front().value("id", Json()));
}

}  // namespace

std::string create_empty(const ThreadRuntime::Options& options, const EmptyThread& thread,
                         const std::function<void(const std::string&)>& on_started) {
  bool associate = false;
  if (thread.project_name) {
    if (!options.executable) throw CreationUnavailable(runtime_text::kNoRuntime);
    associate = probe_runtime_schema(*options.executable, options.timing.schema).project_association;
    // Without schema support an optional project is dropped and the thread is created
    // unassociated; only `project_required` turns that into an error.
    if (!associate && thread.project_required) throw CreationUnavailable(runtime_text::kNoProjectSupport);
  }
  std::string id;
  run_in_runtime(options, [&](ThreadRuntime& runtime) {
    std::string project;
    if (associate) project = find_native_project(runtime, thread.cwd, *thread.project_name);
    Json params = {{"cwd", thread.cwd.string()}, {"ephemeral", false}};
    if (!project.empty()) params["projectId"] = project;
    const Json started = runtime.request("thread/start", params);
    id = text_of(object_field(started, "thread"), "id");
    if (!is_thread_id(id)) throw CreationError(runtime_text::kForkInvalid);
    // Reported before the remaining checks, which can still throw. The caller then knows the id of
    // a thread that exists even when create_empty never returns it.
    if (on_started) on_started(id);
    if (!project.empty() && project_of(started) != project) throw CreationError(runtime_text::kProjectUnconfirmed);
    runtime.request("thread/name/set", {{"threadId", id}, {"name", thread.title}});
    const Json read = runtime.request("thread/read", {{"threadId", id}, {"includeTurns", true}});
    // The start answer only shows that the association was accepted. Reading the thread back
    // checks that the runtime still reports it, and a failure here has its own text.
    if (!project.empty() && project_of(read) != project) throw CreationError(runtime_text::kProjectNotPersisted);
    return Json();
  });
  return id;
}

std::string fork_copy(const ThreadRuntime::Options& options, const ForkRequest& request) {
  if (!options.executable) throw ForkUnavailable(runtime_text::kNoRuntime);
  const RuntimeSchema schema = probe_runtime_schema(*options.executable, options.timing.schema);
  if (!schema.ran) throw ForkUnavailable(runtime_text::kForkSchema);
  if (!schema.safe_fork) throw ForkUnavailable(runtime_text::kForkUnsupported);
  // The child starts in the request's directory, so the caller's options are copied and left
  // unchanged.
  ThreadRuntime::Options in_source = options;
  in_source.cwd = request.cwd;
  std::string id;
  run_in_runtime(in_source, [&](ThreadRuntime& runtime) {
    Json params = request.settings.is_object() ? request.settings : Json::object();
    // The fixed fields are written after the inherited settings, so a setting of the same name
    // cannot redirect the fork to another thread, turn or directory.
    params["threadId"] = request.source;
    params["lastTurnId"] = request.turn_id;
    params["deferGoalContinuation"] = true;
    params["ephemeral"] = false;
    params["cwd"] = request.cwd.string();
    const Json answer = runtime.request("thread/fork", params);
    id = text_of(object_field(answer, "thread"), "id");
    // From here on a new thread may exist, so the checks throw CreationError and not the retryable
    // ForkUnavailable. An id equal to the source means that no separate copy was made.
    if (!is_thread_id(id) || id == request.source) throw CreationError(runtime_text::kForkInvalid);
    if (last_turn_of(answer) != request.turn_id) throw CreationError(runtime_text::kForkPosition);
    // The provider may stand at the top level of the answer or inside the thread; the top level
    // wins.
    std::string provider = text_of(answer, "modelProvider");
    if (provider.empty()) provider = text_of(object_field(answer, "thread"), "modelProvider");
    if (provider != request.provider) throw CreationError(runtime_text::kForkProvider);
    // The title is set only after the checks pass, so a fork that fails them keeps the name the
    // runtime gave it.
    runtime.request("thread/name/set", {{"threadId", id}, {"name", request.title}});
    return Json();
  });
  return id;
}

void rename_thread(const ThreadRuntime::Options& options, const std::string& thread_id, const std::string& title) {
  run_in_runtime(options, [&](ThreadRuntime& runtime) {
    runtime.request("thread/name/set", {{"threadId", thread_id}, {"name", title}});
    return Json();
  });
}

Json read_thread(const ThreadRuntime::Options& options, const std::string& thread_id) {
  return run_in_runtime(options, [&](ThreadRuntime& runtime) {
    const Json answer = runtime.request("thread/read", {{"threadId", thread_id}, {"includeTurns", false}});
    // The lambda returns by value, so the record is copied out before `answer` is destroyed.
    return object_field(answer, "thread");
  });
}

std::string trust_key_path(const std::string& directory) {
  return "projects." + Json(directory).dump(-1, ' ', true, Json::error_handler_t::strict) + ".trust_level";
}

// ---- archiving ---------------------------------------------------------------------------------

namespace {

Json read_for_archive(const RuntimeCall& call, const std::string& id, const char* mismatch) {
  const Json answer = call("thread/read", {{"threadId", id}, {"includeTurns", false}});
  const Json& thread = object_field(answer, "thread");
  // Guards against judging one thread by another's record. The caller supplies the text, since a
  // mismatch means something different at each stage.
  if (text_of(thread, "id") != id) throw ArchiveNotSent(mismatch);
  return thread;
}

std::string status_type(const Json& thread) { return text_of(object_field(thread, "status"), "type"); }

bool has_requests(const Json& thread) {
  const Json* requests = field(thread, "requests");
  // A missing or non-array `requests` counts as none waiting.
  return requests != nullptr && requests->is_array() && !requests->empty();
}

bool turn_in_progress(const Json& thread) {
  for (const Json& turn : array_field(thread, "turns")) {
    if (text_of(turn, "status") == "inProgress") return true;
  }
  return false;
}

// Whether one thread is quiet enough to archive, as thread/read shows it.
bool archivable(const RuntimeCall& call, const std::string& id) {
  const Json thread = read_for_archive(call, id, archive_text::kBusy);
  const std::string status = status_type(thread);
  // Only these two statuses pass; an unfamiliar or missing one counts as busy.
  return (status == "idle" || status == "notLoaded") && !has_requests(thread) && !turn_in_progress(thread);
}

bool background_terminals(const RuntimeCall& call, const std::string& id) {
  const Json thread = read_for_archive(call, id, archive_text::kIdentityChanged);
  // A thread that is not loaded is taken to have no terminals, and the list request is skipped.
  if (status_type(thread) == "notLoaded") return false;
  const Json page = call("thread/backgroundTerminals/list", {{"threadId", id}, {"limit", 1}});
  const Json* data = field(page, "data");
  if (data == nullptr || !data->is_array()) throw ArchiveNotSent(archive_text::kTerminalsUnknown);
  const Json* next = field(page, "nextCursor");
  // Only existence matters, so one entry is requested. An empty page with a cursor still counts as
  // having terminals, because more entries may follow.
  return !data->empty() || (next != nullptr && !next->is_null());
}

// Runs `step`; whatever fails in it means nothing was archived.
template <class Step>
void before_dispatch(const char* unknown, Step&& step) {
  try {
    step();
  } catch (const ArchiveNotSent&) {
    // Keeps its specific text; the other failures are logged and replaced by `unknown`.
    throw;
  } catch (const Failure& e) {
    log_warning("archive check failed: " + e.message());
    throw ArchiveNotSent(unknown);
  } catch (const std::exception& e) {
    log_warning(std::string("archive check failed: ") + e.what());
    throw ArchiveNotSent(unknown);
  }
}

}  // namespace

void check_archivable(const RuntimeCall& call, const std::vector<std::string>& subtree) {
  before_dispatch(archive_text::kBusy, [&] {
    // The first thread that is not quiet ends the check. An empty list passes without any call,
    // and nothing here adds the chat itself, so the caller has to include it in `subtree`.
    for (const auto& id : subtree) {
      if (!archivable(call, id)) throw ArchiveNotSent(archive_text::kBusy);
    }
  });
}

void stop_work(const RuntimeCall& call, const std::vector<std::string>& subtree, StopTiming timing) {
  // Taken before the survey, so the time spent on surveying and interrupting counts against the
  // limit too.
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  before_dispatch(archive_text::kStopStatus, [&] {
    std::vector<std::pair<std::string, std::string>> running;  // thread, turn
    std::vector<std::string> with_terminals;
    // The whole subtree is surveyed before anything is interrupted. A thread in an unclear state
    // therefore refuses the operation while all work is still running.
    for (const auto& id : subtree) {
      const Json thread = read_for_archive(call, id, archive_text::kStopStatus);
      const std::string status = status_type(thread);
      if (status != "idle" && status != "notLoaded" && status != "active") throw ArchiveNotSent(archive_text::kStopStatus);
      if (status == "active") {
        const Json page = call("thread/turns/list", {{"threadId", id}, {"limit", 1}, {"sortDirection", "desc"}});
        const Json* turns = field(page, "data");
        // turn/interrupt needs the id of the running turn, so the newest turn has to be the only
        // entry, in progress, and have a string id.
        if (turns == nullptr || !turns->is_array() || turns->size() != 1 || text_of(turns->front(), "status") != "inProgress" ||
            !field(turns->front(), "id") || !turns->front()["id"].is_string()) {
          throw ArchiveNotSent(archive_text::kStopTurn);
        }
        running.emplace_back(id, turns->front()["id"].get<std::string>());
      } else if (has_requests(thread)) {
        // Waiting requests refuse the operation only on a thread that is not active. An active one
        // is interrupted first, and the loop below then waits until its requests are gone.
        throw ArchiveNotSent(archive_text::kStopRequests);
      }
      if (background_terminals(call, id)) with_terminals.push_back(id);
    }
    for (const auto& [id, turn] : running) {
      // The turn may have ended since the survey, so the thread is read again and interrupted only
      // if it is still active.
      const Json thread = read_for_archive(call, id, archive_text::kIdentityChanged);
      if (status_type(thread) == "active") call("turn/interrupt", {{"threadId", id}, {"turnId", turn}});
    }
    for (const auto& id : with_terminals) call("thread/backgroundTerminals/clean", {{"threadId", id}});
    for (;;) {
      bool quiet = true;
      // Each round starts again from the first thread, so success means that the whole subtree
      // passed within one round.
      for (const auto& id : subtree) {
        if (!archivable(call, id) || background_terminals(call, id)) {
          quiet = false;
          break;
        }
      }
      if (quiet) return;
      // Gives up when the next check would fall after the deadline. With a limit of 20000 ms and a
      // poll of 100 ms, a round ending at 19900 ms still sleeps, while one ending at 19950 ms
      // throws at once.
      if (std::chrono::steady_clock::now() + timing.poll > deadline) throw ArchiveNotSent(archive_text::kStopPending);
      std::this_thread::sleep_for(timing.poll);
    }
  });
}

void archive_thread(const ThreadRuntime::Options& options, const std::string& thread_id, bool archived,
                    const std::vector<std::string>& subtree) {
  // run_in_runtime would turn a failed finish() into an error even after the archive was answered,
  // so the steps are written out here.
  std::unique_ptr<ThreadRuntime> runtime;
  try {
    runtime = ThreadRuntime::start(options);
  } catch (const CreationUnavailable& e) {
    throw ArchiveNotSent(e.message());
  }
  // The checks use the same runtime that will do the archiving, and they apply to unarchiving as
  // well.
  check_archivable([&](const std::string& method, const Json& params) { return runtime->request(method, params); },
                   subtree);
  try {
    runtime->request(archived ? "thread/archive" : "thread/unarchive", {{"threadId", thread_id}});
  } catch (const RuntimeRequestRefused& e) {
    throw ArchiveRejected(e.error);
  }
  try {
    runtime->finish();
  } catch (const CreationError& e) {
    // The answer is in; the flags read afterwards prove the outcome.
    log_warning("archive runtime did not leave: " + e.message());
  }
}

}  // namespace pelorin::codex
