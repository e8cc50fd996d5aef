/*
 * Lists the Claude Code chats stored as transcripts and drives the processes that continue them.
 * call() handles an action on an existing chat: lookup() finds its row, owned() its process, and
 * the action goes to a method such as send() or archive(). index_ caches rows by chat id and
 * owned_ keeps processes by native session id; mutex_ guards both, along with starting_ and
 * closed_. Origins are compared repeatedly, because a row or process from another profile must not
 * be used. resume() and create() supply the live process that sending needs, and close() ends them
 * all.
 */
#include "clients/claude/cli_sessions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "clients/claude/archive_store.hpp"
#include "clients/claude/cli_catalog.hpp"
#include "clients/claude/history_pages.hpp"
#include "clients/claude/live_writers.hpp"
#include "clients/claude/message_content.hpp"
#include "clients/claude/permission_modes.hpp"
#include "clients/claude/transcript_translation.hpp"
#include "clients/claude/verified_builds.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/process.hpp"
#include "core/uuid.hpp"

namespace pelorin::claude {
namespace fs = std::filesystem;
using clients::ResumePreflightBlocked;
using clients::VantryUnavailable;

namespace {

constexpr const char* kUnknownChat = "找不到 Claude Code 会话或原账号配置已切换";
constexpr const char* kNeedsLive = "请先继续这条 Claude Code 会话";
constexpr const char* kAccountChanged = "原 Claude Code 账号配置已变化或不可用";
constexpr const char* kModeUnknown = "无法确认原会话权限模式，请在电脑端继续";
// upload_folder() derives folder names from this value, so changing it would separate existing
// chats from their uploaded files.
constexpr const char* kUrlNamespace = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

bool directory_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// `<binary> --version` answers this build: it does not take --permission-prompts. Remembered per
// executable file (path, size, modification time).
bool without_prompt_flag(const CliProfile& profile) {
  static std::mutex mutex;
  static std::map<std::string, bool> answers;
  struct stat st {};
  std::string key;
  // If the file cannot be examined, the key stays empty and the answer is neither looked up nor
  // remembered.
  if (::stat(profile.binary.c_str(), &st) == 0) {
    key = profile.binary.string() + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
          std::to_string(st.st_mtim.tv_nsec);
    std::lock_guard lock(mutex);
    if (auto it = answers.find(key); it != answers.end()) return it->second;
  }
  // The program runs without the lock held, so two threads may both ask at first; each then stores
  // its own answer under the same key.
  const bool answer = [&] {
    try {
      const ProcessResult result =
          run_process({.argv = {profile.binary.string(), "--version"}, .env = child_environment(profile),
                       .timeout = std::chrono::seconds(5)});
      // Only the beginning is compared, so text after the version number does not matter. A failed
      // run answers false, and start_process() then passes the flag.
      return result.ok() && result.out.rfind("2.1.168", 0) == 0;
    } catch (const std::exception&) {
      return false;
    }
  }();
  if (!key.empty()) {
    std::lock_guard lock(mutex);
    answers[key] = answer;
  }
  return answer;
}

}  // namespace

ClaudeCli::ClaudeCli(fs::path upload_root, ProfileResolver resolver, CensusCheck census)
    : upload_root_(std::move(upload_root)), resolver_(std::move(resolver)), census_(std::move(census)) {}

ClaudeCli::~ClaudeCli() { close(); }

std::optional<CliProfile> ClaudeCli::profile() {
  {
    MutexLock lock(mutex_);
    // After close() there is no profile, so lookup(), resume() and create() refuse. The resolver
    // runs after the lock is released, since it may read files.
    if (closed_) return std::nullopt;
  }
  return resolver_ ? resolver_() : default_profile();
}

Json ClaudeCli::status() {
  const auto current = profile();
  return {{"cliAvailable", current.has_value()}, {"cliAuthReady", current ? login_.cached(*current) : false}};
}

// A pending approval counts as busy like a running turn. alive() is tested first because a process
// that ended in mid-turn never received the result that clears its active flag.
bool ClaudeCli::busy() {
  MutexLock lock(mutex_);
  for (const auto& [session, process] : owned_) {
    if (process->alive() && (process->active() || !process->approvals().empty())) return true;
  }
  return false;
}

// Builds the rows from disk: transcripts one folder deep under "projects", transcripts from
// archive bundles, and a placeholder for each bundle that fails its check. A file is parsed only
// when the cached row has another stamp or origin, or none exists.
std::vector<TranscriptRow> ClaudeCli::scan(const CliProfile& profile) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator folders(profile.directory / "projects", ec), end; !ec && folders != end;
       folders.increment(ec)) {
    // Linked folders and, below, linked files are skipped, so a transcript is not listed twice or
    // taken from outside the projects folder.
    if (!folders->is_directory(ec) || folders->is_symlink(ec)) continue;
    std::error_code inner;
    for (fs::directory_iterator it(folders->path(), inner); !inner && it != end; it.increment(inner)) {
      if (it->path().extension() == ".jsonl" && !it->is_symlink(inner) && it->is_regular_file(inner)) {
        files.push_back(it->path());
      }
    }
  }
  std::map<fs::path, TranscriptRow> cached;
  {
    MutexLock lock(mutex_);
    // Keyed by path, because a file's chat id is not known until it has been read. Working on a
    // copy lets the parsing below run without the lock.
    for (const auto& [id, row] : index_) cached.emplace(row.path, row);
  }
  // Archived transcripts, and bundles that fail their check (placeholders for their sessions).
  std::map<std::string, std::string> problems;  // session → why
  for (fs::directory_iterator bundles(archive_root(profile.directory), ec), end; !ec && bundles != end;
       bundles.increment(ec)) {
    const std::string session = bundles->path().filename().string();
    // The ".transaction" folder sits among the bundles but is not a session.
    if (session == ".transaction" || !bundles->is_directory(ec)) continue;
    try {
      const ArchiveState state = archive_state(profile.directory, "", session, true);
      if (state.archived) files.push_back(state.transcript);
    } catch (const Failure& failure) {
      problems[session] = failure.message();
    }
  }
  std::vector<TranscriptRow> rows;
  for (const auto& [session, problem] : problems) {
    TranscriptRow placeholder;
    placeholder.origin = profile.origin;
    placeholder.problem = problem;
    // The placeholder keeps a damaged archive visible. Its problem text makes call() refuse all
    // actions except the two archive ones, and makes listing() report an incomplete list.
    placeholder.row = {{"id", cli_chat_id(profile.origin, session)}, {"nativeId", session}, {"backend", "cli"},
                       {"mode", "cli"}, {"host", "local"}, {"title", "Claude Code 归档待核对"}, {"cwd", ""},
                       {"model", nullptr}, {"permissionMode", "default"}, {"permissionKnown", false},
                       {"updatedAt", 0}, {"archived", true}, {"archiveIncomplete", true},
                       {"events", Json::array()}, {"contextEvents", Json::array()},
                       {"capabilities", {{"archive", false}, {"unarchive", false}}}};
    rows.push_back(std::move(placeholder));
  }
  const bool supported = archive_supported(profile);
  for (const auto& file : files) {
    // The file stem is matched against the session name, so a session that already has a
    // placeholder gets no second row.
    if (problems.count(file.stem().string())) continue;
    const bool archived = file.parent_path().parent_path() == archive_root(profile.directory);
    auto hit = cached.find(file);
    const auto stamp = stamp_of(file);
    if (hit != cached.end() && stamp && hit->second.stamp == *stamp && hit->second.origin == profile.origin) {
      rows.push_back(hit->second);
    } else if (auto row = read_transcript_row(file, profile.origin)) {
      row->row["archived"] = archived;
      rows.push_back(std::move(*row));
    } else {
      continue;
    }
    // Set on reused rows as well, because support for archiving can change while the transcript
    // does not.
    rows.back().row["capabilities"] = {{"archive", supported}, {"unarchive", supported}};
  }
  return rows;
}

Json ClaudeCli::listing() {
  const auto current = profile();
  if (!current) return {{"connected", false}, {"sessions", Json::array()}, {"complete", true}};
  auto rows = scan(*current);
  {
    MutexLock lock(mutex_);
    index_.clear();
    // emplace() keeps the first row when two share an id, and scan() puts placeholders first.
    for (const auto& row : rows) index_.emplace(row.row["id"].get<std::string>(), row);
  }
  Json sessions = Json::array();
  bool complete = true;
  for (const auto& row : rows) {
    sessions.push_back(public_row(row));
    complete = complete && row.problem.empty();
  }
  // Newest first; placeholders carry time 0 and so sink to the end.
  std::sort(sessions.begin(), sessions.end(),
            [](const Json& a, const Json& b) { return a["updatedAt"].get<std::int64_t>() > b["updatedAt"].get<std::int64_t>(); });
  return {{"connected", true}, {"sessions", sessions}, {"complete", complete}};
}

// An unknown id costs a full rescan, because lookup() falls back to listing().
bool ClaudeCli::contains(const std::string& sid) {
  try {
    lookup(sid);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// Tries the cached row if its file is unchanged, then the same file parsed again, then a full
// listing(). The origin test keeps a row indexed under an earlier profile from being returned
// after a switch.
TranscriptRow ClaudeCli::lookup(const std::string& sid) {
  const auto current = profile();
  if (!current) throw NotFound(kUnknownChat);
  std::optional<TranscriptRow> cached;
  {
    MutexLock lock(mutex_);
    if (auto it = index_.find(sid); it != index_.end() && it->second.origin == current->origin) cached = it->second;
  }
  if (cached && !fs::is_symlink(cached->path)) {
    const auto stamp = stamp_of(cached->path);
    if (stamp && *stamp == cached->stamp) return *cached;
    if (auto fresh = read_transcript_row(cached->path, current->origin)) {
      MutexLock lock(mutex_);
      index_[sid] = *fresh;
      return *fresh;
    }
  }
  // Reached when the id is not indexed for this profile, or its file is gone, unreadable or now a
  // link. listing() locks mutex_ itself, so it is called before the lock below.
  listing();
  MutexLock lock(mutex_);
  if (auto it = index_.find(sid); it != index_.end()) return it->second;
  throw NotFound(kUnknownChat);
}

// The shared pointer keeps the process object valid even if archive() or close() drops it from
// owned_ meanwhile. The process may already have ended, so callers also test alive().
std::shared_ptr<CliProcess> ClaudeCli::owned(const std::string& session) {
  MutexLock lock(mutex_);
  auto it = owned_.find(session);
  return it == owned_.end() ? nullptr : it->second;
}

// Turns a stored row into the form callers see: the event lists are taken out, the state of the
// owned process is merged in, and context usage is computed from the stored events followed by the
// live ones.
Json ClaudeCli::public_row(const TranscriptRow& transcript) {
  Json row = transcript.row;
  row.erase("events");
  Json context_events = row["contextEvents"];
  row.erase("contextEvents");
  const auto process = owned(text_of(row, "nativeId"));
  // A process started under another origin is treated as absent, so its requests and model do not
  // appear on this row.
  const bool live = process && process->alive() && process->origin() == transcript.origin;
  Json requests = Json::array();
  if (live) {
    for (const auto& event : process->live_events()) context_events.push_back(event);
    for (const auto& approval : process->approvals()) {
      requests.push_back({{"id", approval.id}, {"tool", approval.tool}, {"input", approval.input},
                          {"needsInput", approval.tool == "AskUserQuestion"}});
    }
  }
  // Nothing can be said about the state of a row with a problem, so it returns before the usage
  // and status fields are worked out.
  if (!transcript.problem.empty()) {
    row["status"] = "unknown";
    row["runtimeKnown"] = false;
    row["connectionState"] = "unavailable";
    row["requests"] = Json::array();
    return row;
  }
  const Json reading = context_reading(context_events);
  row["lastPromptContextUsage"] = reading["lastPromptContextUsage"];
  row["contextUsageStatus"] = reading["contextUsageStatus"];
  row["status"] = live && process->active() ? "active" : "idle";
  row["runtimeKnown"] = true;
  // The first match wins: a turn that waits for permission has status "active" but connection
  // state "awaiting".
  row["connectionState"] = !live ? "closed" : !requests.empty() ? "awaiting" : process->active() ? "active" : "ready";
  row["requests"] = requests;
  if (live) {
    // What the process reports replaces the transcript's value, which may predate a change made
    // through settings or access.
    if (const std::string model = process->model(); !model.empty()) row["model"] = model;
    if (const std::string mode = process->permission_mode(); !mode.empty()) row["permissionMode"] = mode;
  }
  return row;
}

fs::path ClaudeCli::upload_folder(const std::string& sid) {
  // The name is computed from the chat id, so a chat gets the same folder every time without any
  // record being kept.
  const fs::path folder = upload_root_ / uuid5(kUrlNamespace, "desktop-attachment:claude:" + sid);
  std::error_code ec;
  fs::create_directories(upload_root_, ec);
  ::mkdir(folder.c_str(), 0700);
  // The result of mkdir() is ignored because the folder often exists already. lstat() then checks
  // what is really there and, unlike stat(), does not follow a link, so a link in the folder's
  // place is refused.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw ResumePreflightBlocked("Claude Code 附件目录无效");
  }
  return folder;
}

std::shared_ptr<CliProcess> ClaudeCli::start_process(const CliProfile& profile, const std::string& session,
                                                     bool resume, const std::string& mode, const std::string& model,
                                                     const fs::path& cwd, const std::string& sid) {
  std::vector<std::string> argv = {profile.binary.string(), "-p", resume ? "--resume" : "--session-id", session,
                                   "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                   "--replay-user-messages", "--setting-sources", "user,project,local"};
  // Only a resumed chat has a recorded mode and model to restore; create() passes both empty and
  // leaves the choice to the child.
  if (resume) argv.insert(argv.end(), {"--permission-mode", mode});
  // Sends permission questions over the same pipes, where CliProcess::handle() collects them as
  // approvals.
  argv.insert(argv.end(), {"--permission-prompt-tool", "stdio"});
  if (!without_prompt_flag(profile)) argv.insert(argv.end(), {"--permission-prompts", "host"});
  // Makes bypassPermissions available without selecting it; resume() and access() ask for
  // confirmation before using that mode.
  argv.push_back("--allow-dangerously-skip-permissions");
  // Attachments lie outside the working directory, so the child is given their folder explicitly.
  argv.insert(argv.end(), {"--add-dir", upload_folder(sid).string()});
  if (resume && !model.empty()) argv.insert(argv.end(), {"--model", model});
  return CliProcess::start({.argv = argv, .env = child_environment(profile), .cwd = cwd, .session = session,
                            .origin = profile.origin});
}

Json ClaudeCli::call(const std::string& action, const std::string& sid, const Json& body) {
  // Failed checks of a resume are thrown as ResumePreflightBlocked, so the caller can tell them
  // from VantryUnavailable, which resume() throws once it has tried to start the child.
  const bool preflight = action == "resume";
  TranscriptRow row;
  try {
    row = lookup(sid);
  } catch (const NotFound& missing) {
    if (preflight) throw ResumePreflightBlocked(missing.message());
    throw;
  }
  const std::string session = text_of(row.row, "nativeId");
  auto process = owned(session);
  if (process && process->alive()) {
    if (!process->error().empty()) {
      if (preflight) throw ResumePreflightBlocked(process->error());
      throw VantryUnavailable(process->error());
    }
    if (process->origin() != row.origin) {
      constexpr const char* kForeign = "此会话已由另一 Claude Code 配置继续，请先结束该连接";
      if (preflight) throw ResumePreflightBlocked(kForeign);
      throw VantryUnavailable(kForeign);
    }
  } else {
    // An ended process is treated like none. Below this point a non-null process was alive, had no
    // error and matched the row's origin when checked.
    process = nullptr;
  }

  // The two archive actions pass because archive() deals with rows that have a problem itself.
  if (!row.problem.empty() && action != "archive-state" && action != "archive") {
    if (preflight) throw ResumePreflightBlocked(row.problem);
    throw VantryUnavailable(row.problem);
  }
  if (action == "image") {
    const std::string bytes = [&] {
      try {
        // The transcript is read again from disk, up to 32 MiB (32 shifted left by 20 bits,
        // 33554432 bytes), and a link in its place is refused.
        return read_file(row.path, {.no_follow = true, .regular_only = true, .limit = 32u << 20});
      } catch (const std::exception&) {
        throw InvalidInput("原生图片记录超出预览大小限制");
      }
    }();
    Json events = Json::array();
    std::size_t start = 0;
    while (start < bytes.size()) {
      // min() turns "not found" into the end of the text, so a last line without a newline is
      // still parsed. For "ab", newline, "cd" the ranges are 0 to 2 and 3 to 5, and start then
      // becomes 6 and ends the loop.
      std::size_t end = std::min(bytes.find('\n', start), bytes.size());
      Json event = Json::parse(std::string_view(bytes).substr(start, end - start), nullptr, false);
      if (event.is_object()) events.push_back(std::move(event));
      start = end + 1;
    }
    return history_image(events, object_field(body, "source"));
  }
  if (action == "archive-state" || action == "archive") return archive(row, process, action, body);
  if (action == "detail") return detail(row, body);
  if (action == "catalog") {
    // Having no process is an ordinary state here, so it gives an empty list with a notice rather
    // than an error.
    if (!process) {
      return {{"models", Json::array()}, {"capabilities", {{"models", false}}}, {"notice", kNeedsLive}};
    }
    return catalog(*process, body);
  }
  // Reading the mode works without a process and so comes before the check below; changing it
  // needs one and is handled after it.
  if (action == "access" && !body.contains("mode")) return access(row, process.get(), body);
  if (action == "resume") {
    if (is_true(row.row, "archived")) throw ResumePreflightBlocked("请先恢复这条已归档的 Claude Code 会话");
    // Repeating a resume is harmless, because a live process is simply reported as ready.
    if (process) return {{"status", "ready"}};
    return resume(row, body);
  }
  // The actions below dereference process, and this check is what allows it.
  if (!process) throw VantryUnavailable(kNeedsLive);
  if (action == "send") return send(*process, body);
  if (action == "stop") {
    process->control({{"subtype", "interrupt"}});
    return {{"status", "accepted"}};
  }
  if (action == "settings") return settings(*process, body);
  if (action == "access") return access(row, process.get(), body);
  if (action == "respond") return respond(*process, body);
  throw InvalidInput("不支持的 Claude Code 操作");
}

Json ClaudeCli::detail(const TranscriptRow& row, const Json& body) {
  std::optional<std::string> before;
  if (const Json* cursor = field(body, "historyBefore"); cursor != nullptr && !cursor->is_null()) {
    if (!cursor->is_string() || cursor->get<std::string>().size() > 1024) throw InvalidInput("Claude 历史游标无效");
    before = cursor->get<std::string>();
  }
  int limit = 40;
  if (const Json* value = field(body, "historyLimit"); value != nullptr && !value->is_null()) {
    if (!value->is_number_integer()) throw InvalidInput("Claude 历史分页大小无效");
    // Clamping in 64 bits before the cast keeps large numbers from wrapping: 5000000000 becomes
    // 101, where a plain cast to 32 bits would give 705032704.
    limit = static_cast<int>(std::clamp<std::int64_t>(value->get<std::int64_t>(), -1, 101));
  }
  const std::string sid = row.row["id"].get<std::string>();
  HistoryPage page = read_history_page(row.path, sid + ":" + row.origin, row.stamp, before, limit);
  const auto process = owned(text_of(row.row, "nativeId"));
  const bool live = process && process->alive() && process->origin() == row.origin;
  // Live events belong after the newest stored ones, so they are added only when no cursor asks
  // for an older page.
  if (live && !before) {
    for (const auto& event : process->live_events()) page.events.push_back(event);
  }
  Json messages = Json::array();
  std::set<std::string> seen;
  for (auto& message : translate_transcript(page.events)) {
    // A live event may also be in the transcript by now, so only the first message with a given id
    // is kept.
    if (seen.insert(text_of(message, "id")).second) messages.push_back(std::move(message));
  }
  Json session = public_row(row);
  Json context_events = row.row["contextEvents"];
  for (const auto& event : page.events) context_events.push_back(event);
  // Replaces the reading made by public_row() with one that also covers the events of this page.
  const Json reading = context_reading(context_events);
  session["lastPromptContextUsage"] = reading["lastPromptContextUsage"];
  session["contextUsageStatus"] = reading["contextUsageStatus"];
  const bool mode_known = is_true(row.row, "permissionKnown");
  const bool archived = is_true(row.row, "archived");
  const auto current = profile();
  const bool logged = current && login_.cached(*current);
  // The same condition send() enforces: no running turn and no open approval.
  const bool ready = live && !process->active() && process->approvals().empty();
  // "resume" mirrors checks that resume() makes itself, but relies on the cached login answer, so
  // a resume offered here can still be refused.
  return {{"connected", true},
          {"session", session},
          {"messages", messages},
          {"turns", transcript_turns(page.events)},
          {"history", {{"before", page.before ? Json(*page.before) : Json()}, {"hasMore", page.has_more}}},
          {"notice", !live && !mode_known ? kModeUnknown : ""},
          {"capabilities",
           {{"resume", !archived && !live && mode_known && logged && directory_exists(text_of(row.row, "cwd"))},
            {"send", ready}, {"models", live}, {"permissions", live}, {"stop", live}, {"skills", live},
            {"attachments", true}, {"queue", false}, {"steer", false},
            {"archive", is_true(row.row["capabilities"], "archive")},
            {"unarchive", is_true(row.row["capabilities"], "unarchive")}}}};
}

// Both checks report trouble by throwing, so any Failure means no. An owned process that is still
// live rules archiving out before they run.
bool ClaudeCli::archive_safe(const CliProfile& profile, bool supported, bool live) {
  if (!supported || live) return false;
  try {
    assert_session_closed(profile.directory, std::nullopt);
    census_(profile);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// Answers the archive state or makes the change. A change first releases our own process if asked
// to, then passes the checks, and repeats them just before archive_change(), because the profile
// or the running sessions may change in between.
Json ClaudeCli::archive(const TranscriptRow& row, const std::shared_ptr<CliProcess>& process,
                        const std::string& action, const Json& body) {
  constexpr const char* kProfileChanged = "原 Claude Code 配置已变化";
  auto current = profile();
  if (!current || current->origin != row.origin) throw VantryUnavailable(kProfileChanged);
  const std::string session = text_of(row.row, "nativeId");
  const std::string project = row.path.parent_path().filename().string();
  const bool wanted = is_true(body, "archived");
  bool live = process != nullptr;
  // Without "disconnect" a live process stays live, archive_safe() answers false, and the change
  // is refused further down.
  if (action == "archive" && live && wanted && is_true(body, "disconnect")) {
    // Release our own process first: end its turn, then let it leave.
    if (process->active()) process->control({{"subtype", "interrupt"}});
    // An accepted interrupt does not mean the turn has ended, so its result is awaited before the
    // input is closed. If either wait fails, the process stays in owned_ and nothing has been
    // archived.
    if (!process->wait_idle(std::chrono::seconds(20))) throw VantryUnavailable("停止结果待核对，尚未发送归档请求");
    if (!process->finish(std::chrono::seconds(3))) throw VantryUnavailable("原会话连接尚未释放，尚未发送归档请求");
    process->close();
    MutexLock lock(mutex_);
    owned_.erase(session);
    live = false;
  }
  const bool supported = archive_supported(*current);
  const bool safe = archive_safe(*current, supported, live);
  if (action == "archive-state") {
    Json state = public_row(row);
    // archive_state() already threw for a row with a problem during scan(), so it is not asked
    // again and the placeholder's value stands.
    if (row.problem.empty()) {
      state["archived"] = archive_state(current->directory, project, session, true).archived;
    }
    state["archiveSafe"] = safe;
    state["runtimeKnown"] = true;
    state["capabilities"] = {{"archive", supported && row.problem.empty()}, {"unarchive", supported && row.problem.empty()}};
    return state;
  }
  if (!safe) throw VantryUnavailable("无法确认原 Claude Code 会话已停止或原生归档能力未验证");
  current = profile();
  if (!current || current->origin != row.origin) throw VantryUnavailable(kProfileChanged);
  // Support was established above and no process of ours is left, hence the fixed arguments; only
  // the session checks are repeated here, and support is verified again below.
  if (!archive_safe(*current, true, false)) {
    throw VantryUnavailable("无法确认原 Claude Code 会话已停止或原生归档能力未验证");
  }
  if (!archive_supported(*current)) throw VantryUnavailable("Claude 原生程序在归档前变化或无法核验");
  const ArchiveState state = [&] {
    try {
      return archive_change(current->directory, project, session, wanted);
    } catch (const Refusal& refusal) {
      throw VantryUnavailable(refusal.message());
    }
  }();
  {
    MutexLock lock(mutex_);
    // The cached row describes the transcript as it was before the change, so it is dropped and
    // the next lookup() rescans.
    index_.erase(row.row["id"].get<std::string>());
  }
  return {{"status", "accepted"}, {"archived", state.archived}};
}

// Makes all checks that need no child first, then reserves the session in starting_ and starts the
// child without holding mutex_. The process enters owned_ only after its permission mode has been
// compared with the recorded one.
Json ClaudeCli::resume(const TranscriptRow& row, const Json& body) {
  const auto current = profile();
  // Asks for a fresh login answer, where status() and detail() make do with the cached one.
  if (!current || current->origin != row.origin || !logged_in(login_.fresh(*current))) {
    throw ResumePreflightBlocked(kAccountChanged);
  }
  if (!is_true(row.row, "permissionKnown")) throw ResumePreflightBlocked(kModeUnknown);
  const std::string mode = text_of(row.row, "permissionMode");
  if (mode == "bypassPermissions" && !is_true(body, "confirmed")) throw ResumePreflightBlocked("完全访问需要明确确认");
  const std::string cwd = text_of(row.row, "cwd");
  if (!directory_exists(cwd)) throw ResumePreflightBlocked("原项目目录不可用，请在电脑端检查");
  const std::string session = text_of(row.row, "nativeId");
  try {
    assert_session_closed(current->directory, session);
  } catch (const Refusal& refusal) {
    throw ResumePreflightBlocked(refusal.message());
  }
  {
    MutexLock lock(mutex_);
    // insert() reports false when another call is already starting this session, which prevents
    // two children on one transcript. Both exits below have to erase the entry, or the session
    // could not be resumed again.
    if (closed_ || !starting_.insert(session).second) throw ResumePreflightBlocked("Claude Code 会话正在启动，请稍后刷新");
  }
  std::shared_ptr<CliProcess> process;
  try {
    process = start_process(*current, session, true, mode, text_of(row.row, "model"), cwd, row.row["id"]);
    std::string answered = text_of(process->catalog(), "current_permission_mode");
    // A child that names no mode is taken to have accepted the requested one. One that names a
    // different mode is closed, so the chat does not continue with other permissions than it had.
    if (answered.empty()) answered = mode;
    if (answered != mode) {
      process->close();
      throw VantryUnavailable("Claude Code 未保留原会话权限模式");
    }
  } catch (...) {
    MutexLock lock(mutex_);
    starting_.erase(session);
    throw;
  }
  MutexLock lock(mutex_);
  starting_.erase(session);
  // call() gets here only when it found no live process for the session, so this closes one that
  // had ended and joins its reader.
  if (auto old = owned_.find(session); old != owned_.end() && old->second) old->second->close();
  owned_[session] = process;
  return {{"status", "ready"}};
}

Json ClaudeCli::send(CliProcess& process, const Json& body) {
  const std::string mode = text_of(body, "mode");
  if (mode == "queue" || mode == "steer") throw ResumePreflightBlocked("Claude Code CLI 暂不支持此发送选项");
  // Built before the state check, so invalid content is rejected before a busy process is
  // reported.
  const Json content = message_content(body, cli_skill_ids(process));
  if (process.active() || !process.approvals().empty()) {
    throw ResumePreflightBlocked("请等待当前 Claude Code 任务结束后再发送");
  }
  process.send_user(content, uuid4());
  return {{"status", "accepted"}};
}

// Works on a copy of the approval and removes the original only in answer_approval(), so an
// incomplete answer leaves the request pending for another try.
Json ClaudeCli::respond(CliProcess& process, const Json& body) {
  const std::string id = text_of(body, "requestId");
  const auto approval = process.approval(id);
  if (!approval) throw InvalidInput("请求已处理或过期");
  const std::string decision = text_of(body, "decision");
  if (decision != "accept" && decision != "decline") throw InvalidInput("请选择本次允许或拒绝");
  Json response;
  if (decision == "decline") {
    response = {{"behavior", "deny"}, {"message", "用户拒绝了本次操作"}};
  } else {
    Json input = approval->input;
    if (approval->tool == "AskUserQuestion") {
      Json answers = Json::object();
      const Json& questions = array_field(approval->input, "questions");
      for (std::size_t i = 0; i < questions.size(); ++i) {
        const Json& question = questions[i];
        std::string key = text_of(question, "id");
        // The caller's answers are looked up by question id, else by question text, else by
        // position: a second question with neither is found under "1".
        if (key.empty()) key = text_of(question, "question");
        if (key.empty()) key = std::to_string(i);
        const Json& given = array_field(object_field(object_field(body, "answers"), key), "answers");
        if (given.empty()) throw InvalidInput("请回答每一项问题");
        std::string joined;
        for (const auto& answer : given) {
          if (!answer.is_string() || answer.get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos) {
            throw InvalidInput("请回答每一项问题");
          }
          // Several choices become one text: "red" and "blue" give "red, blue".
          joined += (joined.empty() ? "" : ", ") + answer.get<std::string>();
        }
        std::string text = text_of(question, "question");
        // The child receives answers keyed by question text, even where the caller keyed them by
        // id.
        answers[text.empty() ? key : text] = joined;
      }
      input["answers"] = answers;
    }
    response = {{"behavior", "allow"}, {"updatedInput", input}};
  }
  // False means the request was withdrawn, answered or cleared after approval() copied it.
  if (!process.answer_approval(id, response)) throw InvalidInput("请求已处理或过期");
  return {{"status", "accepted"}};
}

// Without a "mode" this only reports the current one and accepts a null process. With a "mode" the
// process has to be non-null, which call() ensures.
Json ClaudeCli::access(const TranscriptRow& row, CliProcess* process, const Json& body) {
  if (!body.contains("mode")) {
    std::string mode = process ? process->permission_mode() : std::string();
    if (mode.empty()) mode = text_of(row.row, "permissionMode");
    Json answer = {{"status", "accepted"}, {"mode", mode}};
    if (process) answer["options"] = permission_mode_options();
    return answer;
  }
  const std::string mode = text_of(body, "mode");
  if (!is_permission_mode(mode)) throw InvalidInput("请选择 Claude Code 提供的权限模式");
  if (mode == "bypassPermissions" && !is_true(body, "confirmed")) throw InvalidInput("完全访问需要明确确认");
  const Json answer = process->control({{"subtype", "set_permission_mode"}, {"mode", mode}});
  const std::string confirmed = text_of(answer, "mode");
  // An answer that names no mode is accepted only if the process has already reported the
  // requested one, for example through a status message handled meanwhile.
  if (confirmed != mode && !(confirmed.empty() && process->permission_mode() == mode)) {
    throw VantryUnavailable("Claude Code 未确认权限模式");
  }
  process->confirmed_permission_mode(mode);
  return {{"status", "accepted"}, {"mode", mode}, {"options", permission_mode_options()}};
}

Json ClaudeCli::catalog(CliProcess& process, const Json& body) {
  return cli_catalog(process, is_true(body, "refresh"), process.model());
}

Json ClaudeCli::settings(CliProcess& process, const Json& body) {
  apply_cli_settings(process, body);
  return {{"status", "accepted"}};
}

// Starts a new session, sends its first message and answers "ready" only once that message is
// found in the transcript. Failures before the message is sent are preflight or start errors;
// afterwards the outcome is reported as unknown.
Json ClaudeCli::create(const std::string& cwd, const std::string& origin, const std::string& message,
                       const std::optional<Json>& directory_identity,
                       const std::optional<std::string>& account_identity) {
  auto check_profile = [&] {
    const auto current = profile();
    if (!current || current->origin != origin) throw ResumePreflightBlocked(kAccountChanged);
    const auto auth = login_.fresh(*current);
    if (!logged_in(auth)) throw ResumePreflightBlocked(kAccountChanged);
    if (account_identity && account_fingerprint(*current, auth) != *account_identity) {
      throw ResumePreflightBlocked(kAccountChanged);
    }
    return *current;
  };
  // The profile and account are checked here and again just before the start, since the directory
  // checks in between take time.
  check_profile();
  std::error_code ec;
  const fs::path folder = fs::canonical(cwd, ec);
  if (ec || !fs::is_directory(folder, ec)) throw ResumePreflightBlocked("原项目目录不可用");
  if (directory_identity) {
    struct stat st {};
    // Device and inode are compared as well as the path, so a directory deleted and created again
    // under the same name is noticed.
    if (::stat(folder.c_str(), &st) != 0 || text_of(*directory_identity, "cwd") != folder.string() ||
        (*directory_identity)["device"] != static_cast<std::uint64_t>(st.st_dev) ||
        (*directory_identity)["inode"] != static_cast<std::uint64_t>(st.st_ino)) {
      throw ResumePreflightBlocked("项目目录已变化，请重新选择目录");
    }
  }
  const std::string session = uuid4();
  const CliProfile current = check_profile();
  // Built in the same way as the ids in scan()'s placeholders; the loop below looks the new chat
  // up in index_ by this id.
  const std::string sid = cli_chat_id(current.origin, session);
  auto process = start_process(current, session, false, "", "", folder, sid);
  {
    MutexLock lock(mutex_);
    // close() may have run while the child was starting. It has then already emptied owned_ and
    // would miss this process, so it is closed here.
    if (closed_) {
      process->close();
      throw ResumePreflightBlocked("Claude Code 会话已关闭，请重新继续");
    }
    owned_[session] = process;
  }
  const std::string message_uuid = uuid4();
  process->send_user(message, message_uuid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    listing();
    {
      MutexLock lock(mutex_);
      if (auto it = index_.find(sid); it != index_.end()) {
        for (const auto& event : it->second.row["events"]) {
          // The event carries the uuid given to send_user(), which shows that this very message
          // was recorded and not just that a transcript exists.
          if (text_of(event, "uuid") == message_uuid) return {{"status", "ready"}, {"result", {{"id", sid}}}};
        }
      }
    }
    // Tested after the scan, so a message recorded just before the process ended still counts as a
    // success.
    if (!process->alive() || !process->error().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw VantryUnavailable("Claude Code 新建消息结果不明，请检查会话列表");
}

void ClaudeCli::close() {
  std::map<std::string, std::shared_ptr<CliProcess>> processes;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    // Taking the map out under the lock lets the processes be closed without it, as each may need
    // several seconds to leave. closed_ is set first, so resume() and create() add no new ones.
    processes.swap(owned_);
  }
  for (auto& [session, process] : processes) process->close();
  login_.close();
}

}  // namespace pelorin::claude
