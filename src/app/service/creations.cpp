// New chats, forks and message edits: each is recorded under the phone's request id before
// anything native happens, and a retry answers the record instead of acting again.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

#include "app/service/desktop_link.hpp"
#include "app/service/projects.hpp"
#include "app/service/service.hpp"
#include "clients/codex/catalog_runtime.hpp"
#include "clients/codex/cli_runtime.hpp"
#include "clients/codex/ipc_error.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "features/sessions/text_cut.hpp"

namespace pelorin::app {

namespace fs = std::filesystem;

namespace {

// Counted in code points after trimming, so a title of 120 Chinese characters passes although it
// takes 360 bytes in UTF-8.
constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kMessageChars = 100000;
// The project key of a chat without a saved project. create_chat honours it for desktop chats only
// and gives each such chat its own directory.
constexpr const char* kIndependent = "local|independent";
constexpr const char* kPickProject = "请选择电脑 App 中已保存的项目";
constexpr const char* kCliNotBuilt = "此网关尚未提供 CLI 聊天运行时；尚未创建聊天";
constexpr const char* kCliRemote = "此网关尚不能在 SSH 主机上新建 CLI 聊天；尚未创建聊天";
constexpr const char* kCliUnavailable = "无法连接此电脑的 Codex CLI 后台服务，请确认已安装 Codex CLI 后重试；尚未创建聊天";
constexpr const char* kCliUncertain = "CLI 聊天可能已创建，请先刷新聊天列表核对；不会重复创建";
constexpr const char* kCliUnconfirmed = "CLI 聊天已创建，但尚未接入；请刷新聊天列表后打开它继续";
constexpr const char* kCliCreated = "CLI 聊天已创建，可在此继续";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Each byte goes in as unsigned char because std::tolower is undefined for negative values.
// Request ids are folded with this, so the same id sent in capitals finds the same ledger entry.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Builds a key for comparing directories, not a path to open, since case is lost. weakly_canonical
// follows links in the part that exists and accepts a missing tail; if it fails, the path is only
// tidied as text. "/Work/App/" and "/work/app" give the same key when no links are involved.
std::string resolved(const std::string& path) {
  std::error_code error;
  fs::path p = fs::weakly_canonical(path, error);
  std::string text = error ? fs::path(path).lexically_normal().string() : p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return lower(text);
}

std::chrono::milliseconds runtime_request_timeout() {
  // Tests shorten the wait for an answer; the product waits 25 s.
  if (const char* value = std::getenv("PELORIN_RUNTIME_TIMEOUT_MS")) {
    // strtol gives 0 for text without leading digits, so unreadable, zero and negative values all
    // fall through to the default. "500" means 500 ms, and "2s" is read as 2 ms.
    const long ms = std::strtol(value, nullptr, 10);
    if (ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(25);
}

}  // namespace

codex::ThreadRuntime::Options Vantry::runtime_options(const fs::path& cwd, std::string failure) const {
  codex::ThreadRuntime::Options options;
  // A configured binary wins; otherwise the runtime is searched for again on every call.
  options.executable = codex_bin_ ? codex_bin_ : codex::find_runtime();
  options.codex_home = codex_home_;
  options.cwd = cwd;
  options.failure = std::move(failure);
  options.timing.request = runtime_request_timeout();
  return options;
}

// Returns a copy of the first match, or JSON null when the key is unknown. Callers can change the
// copy without touching the project list.
Json Vantry::project_record(const std::string& key) {
  for (const Json& project : projects()) {
    if (text_of(project, "key") == key) return project;
  }
  return nullptr;
}

// ---- creating a chat ---------------------------------------------------------------------------

void Vantry::confirm_desktop_project(const std::string& request_id, Json& entry, Json& project) {
  // Makes sure the desktop App knows the project before a chat is created in it. `entry` and
  // `project` belong to create_chat and are updated in place. The caller already holds the
  // ledger's mutex, so the wait below also holds back other creations.
  KeyedLedger& ledger = start_work_->creations;
  const Json* identity = field(project, "directoryIdentity");
  const std::string cwd = text_of(project, "cwd");
  project_directory(Json(cwd), Json(false), identity);
  // Reads the desktop's project list afresh on each call, which lets the polling loop notice a
  // project added meanwhile. Both paths go through resolved(), so a linked or differently cased
  // spelling still matches.
  const auto native = [&]() -> Json {
    for (const Json& candidate : desktop_projects(codex_home_)) {
      if (resolved(text_of(candidate, "cwd")) == resolved(cwd)) return candidate;
    }
    return nullptr;
  };
  Json found = native();
  if (found.is_null()) {
    // Any recorded phase means an earlier attempt already got as far as registration. The link is
    // then not opened again; the retry only looks for the project and reports that it is still
    // missing.
    if (entry.contains("phase")) {
      throw codex::CreationError("原生项目登记结果尚未确认，请在电脑 App 完成目录确认后重试同一请求；尚未创建聊天");
    }
    // The phase is saved before the link is opened. Should the process stop in between, a retry
    // finds the phase and does not register the project twice.
    entry["phase"] = "registering-project";
    ledger.put(request_id, entry);
    bool opened = false;
    try {
      opened = open_url_("codex://threads/new?path=" + percent_encode(cwd));
    } catch (const std::exception& e) {
      log_warning(std::string("desktop project link failed: ") + e.what());
    }
    // The phase stays "registering-project" here, so retrying the same request checks the project
    // list and continues once the project appears there.
    if (!opened) throw codex::CreationError("原生项目打开结果尚未确认，请检查电脑 App；尚未创建聊天，不会重复登记");
    // Polls every 250 ms, about 48 lookups at most, on the steady clock so that changes of the
    // wall clock don't stretch or cut the wait. closed_ ends it early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while ((found = native()).is_null()) {
      if (std::chrono::steady_clock::now() >= deadline || closed_) {
        throw codex::CreationError("请在电脑 App 完成项目目录确认后重试同一请求；尚未创建聊天，不会重复登记");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  // This phase tells create_chat that no thread has been requested yet, so an entry without an id
  // may still go on.
  entry["phase"] = "project-ready";
  ledger.put(request_id, entry);
  project["nativeProject"] = true;
  project["name"] = found.value("name", project.value("name", Json()));
}

Json Vantry::create_chat(const Json& project_key, const Json& title_value, const Json& request_value,
                         const Json& kind_value) {
  if (!request_value.is_string() || !is_thread_id(lower(request_value.get<std::string>()))) {
    throw InvalidInput("创建请求标识无效");
  }
  const std::string request_id = lower(request_value.get<std::string>());
  const std::string title = title_value.is_string() ? trimmed(title_value.get<std::string>()) : std::string();
  if (title.empty() || code_point_count(title) > kTitleChars) throw InvalidInput("请输入 1–120 字的聊天名称");
  // A missing kind means a desktop chat. A value that is not a string becomes "", which the next
  // check rejects.
  const std::string kind = kind_value.is_null() ? "desktop" : kind_value.is_string() ? kind_value.get<std::string>() : "";
  if (kind != "desktop" && kind != "cli") throw InvalidInput("未知聊天类型");
  project_host(project_key);
  const std::string key = project_key.get<std::string>();
  const bool cli = kind == "cli";
  if (cli && host_ != "local") throw codex::CreationUnavailable(kCliRemote);
  // The cast yields null both when there is no CLI runtime and when it is of another type;
  // create() is called on CliRuntime itself.
  if (cli && dynamic_cast<codex::CliRuntime*>(cli_.get()) == nullptr) throw codex::CreationUnavailable(kCliNotBuilt);

  return gated([&]() -> Json {
    KeyedLedger& ledger = start_work_->creations;
    // Held until the answer is built, thread creation included. Two copies of one request
    // therefore cannot both find the ledger empty: the second waits, then sees what the first
    // recorded.
    std::lock_guard creation(ledger.mutex);
    const bool independent = key == kIndependent && !cli;
    Json project = independent ? Json::object() : project_record(key);
    // Checked on retries too, before the ledger is read, so a retry whose project has since gone
    // is refused even if its chat was recorded.
    if (!independent && (project.is_null() || text_of(project, "type") != kind ||
                         text_of(project, "host") != host_)) {
      throw InvalidInput(kPickProject);
    }
    const std::string cwd = text_of(project, "cwd");
    Json entry;
    // `entry` is a copy; a change to it counts for later requests only after ledger.put.
    if (const Json* recorded = ledger.find(request_id)) {
      entry = *recorded;
      // The directory is compared as well as the key, so a project key that now points to another
      // folder cannot reuse the old request.
      if (text_of(entry, "project") != key || text_of(entry, "title") != title || text_of(entry, "kind") != kind ||
          text_of(entry, "cwd") != cwd) {
        throw InvalidInput("同一创建请求不能用于不同内容");
      }
      const std::string phase = text_of(entry, "phase");
      // Without an id, only the two phases that precede thread creation may continue. An entry at
      // "creating-thread", or one with no phase, may already have produced a chat, so the retry is
      // refused rather than risk a second one.
      if (!entry.contains("id") && phase != "registering-project" && phase != "project-ready") {
        throw codex::CreationError("上次创建结果尚不确定，请先刷新聊天列表并检查电脑 App，避免重复创建");
      }
    } else {
      // The desktop must be there to take the chat over; nothing is recorded until it is.
      if (!cli) desktop_->ipc().connect();
      entry = {{"project", key}, {"title", title}, {"kind", kind}, {"cwd", cwd}, {"host", host_},
               {"directoryIdentity", project.value("directoryIdentity", Json())},
               {"at", static_cast<std::int64_t>(clock_->now())}};
      ledger.put(request_id, entry);
    }

    if (cli) {
      if (!entry.contains("id")) create_cli_thread(request_id, entry, project);
      return {{"id", entry["id"]}, {"host", host_}, {"opened", false}, {"message", kCliCreated}};
    }
    if (!entry.contains("id")) {
      // A project the desktop has not marked as native needs registration. An entry with a phase
      // goes through it again even if the project is native by now, which brings the phase back to
      // "project-ready".
      const bool gateway_project = !independent && !is_true(project, "nativeProject");
      if (gateway_project || entry.contains("phase")) confirm_desktop_project(request_id, entry, project);
      fs::path dir = cwd;
      if (independent) {
        const fs::path parent = data_dir_ / "independent-chats";
        // Naming the directory after the request id keeps chats apart and leads a repeated request
        // to the same place.
        dir = parent / request_id;
        std::error_code error;
        fs::create_directories(parent, error);
        ::chmod(parent.c_str(), 0700);
        ::mkdir(dir.c_str(), 0700);
        // The results of the calls above are not looked at; this check decides. Links are refused
        // in both positions, and the entry is erased because no thread was requested, leaving the
        // request id free for another try.
        if (fs::is_symlink(parent, error) || fs::is_symlink(dir, error) || !fs::is_directory(dir, error)) {
          ledger.erase(request_id);
          throw codex::CreationUnavailable("独立聊天目录不可用");
        }
      }
      // Read once, before the phase changes, because the failure branch below needs to know which
      // kind of entry this was. Moving to "creating-thread" makes a retry stop if the outcome is
      // never learned.
      const bool phased = entry.contains("phase");
      if (phased) {
        entry["phase"] = "creating-thread";
        ledger.put(request_id, entry);
      }
      codex::EmptyThread thread{.cwd = dir, .title = title};
      if (!independent) {
        thread.project_name = text_of(project, "name");
        thread.project_required = entry.value("directoryIdentity", Json()).is_object() && phased;
      }
      std::string id;
      try {
        id = codex::create_empty(runtime_options(dir), thread);
      } catch (const codex::CreationUnavailable&) {
        // CreationUnavailable puts the entry back to where a retry can continue: after
        // registration for a phased entry, at the beginning for others. Other exceptions pass by
        // and leave the entry as it stands, so a retry is told that the result is uncertain.
        if (phased) {
          entry["phase"] = "project-ready";
          ledger.put(request_id, entry);
        } else {
          ledger.erase(request_id);
        }
        throw;
      }
      // Saved before the desktop link is opened. A retry after this point skips creation and only
      // opens the link again.
      entry["id"] = id;
      ledger.put(request_id, entry);
    }

    const std::string id = text_of(entry, "id");
    bool opened = false;
    try {
      opened = open_url_(thread_link(id, host_));
    } catch (const std::exception& e) {
      log_warning(std::string("Desktop link could not be opened: ") + e.what());
    }
    return {{"id", id}, {"host", host_}, {"opened", opened},
            {"message", opened ? "已创建，正在连接桌面 App" : "聊天已创建，请在电脑 App 打开后重新连接"}};
  });
}

// Starts the chat through the CLI runtime and fills `entry` in place, under the ledger mutex held
// by create_chat. `started` separates failures that may be repeated from those that may have left
// a chat behind.
void Vantry::create_cli_thread(const std::string& request_id, Json& entry, const Json& project) {
  KeyedLedger& ledger = start_work_->creations;
  auto* runtime = dynamic_cast<codex::CliRuntime*>(cli_.get());
  const std::string cwd = text_of(project, "cwd");
  bool started = false;
  Json state;
  try {
    // Thrown inside the try so that the handler also erases the ledger entry.
    if (runtime == nullptr) throw codex::CreationUnavailable(kCliNotBuilt);
    const Json* identity = field(project, "directoryIdentity");
    project_directory(Json(cwd), Json(false), identity != nullptr && identity->is_object() ? identity : nullptr);
    state = runtime->create(cwd, text_of(entry, "title"),
                            {.on_start =
                                 [&] {
                                   entry["started"] = true;
                                   ledger.put(request_id, entry);
                                   started = true;
                                 },
                             .on_created =
                                 [&](const std::string& id) {
                                   // The id is stored as soon as it is reported, so it survives a
                                   // later failure inside create(). A retry then finds it and
                                   // answers with that chat.
                                   entry["id"] = id;
                                   ledger.put(request_id, entry);
                                 }});
  } catch (const std::exception& e) {
    if (!started) {
      // Nothing reached the runtime: the same request may be sent again.
      ledger.erase(request_id);
      // Failures with their own message keep their type and text through the bare rethrow; other
      // exceptions are logged and replaced by a general message.
      if (dynamic_cast<const Failure*>(&e) != nullptr) throw;
      log_warning(std::string("CLI chat could not be started: ") + e.what());
      throw codex::CreationUnavailable(kCliUnavailable);
    }
    log_warning(std::string("CLI chat creation unconfirmed: ") + e.what());
    // The entry is kept. With an id the chat exists but was not joined; without one it is unknown
    // whether it exists, and create_chat will refuse to repeat the request.
    throw codex::CreationError(entry.contains("id") ? kCliUnconfirmed : kCliUncertain);
  }
  const std::string id = text_of(entry, "id");
  // A state for another chat, or none, is not attached. The creation still counts as successful,
  // since the id is already recorded.
  if (text_of(state, "id") != id) return;
  // The new chat is already joined in the runtime: its live record is owned there from now on.
  auto session = find_or_create(id);
  {
    // The lock is released before on_resumed_state and taken again afterwards. native_attaching
    // stays true across that gap and marks the session as still being joined.
    MutexLock lock(session->mutex);
    session->origin = "cli";
    session->saved_cwd = text_field(state, "cwd");
    session->saved_provider = text_field(state, "modelProvider");
    session->origin_verified = true;
    session->desktop_owner_probe = "absent";
    session->native_attaching = true;
  }
  on_resumed_state(*cli_, id, state);
  MutexLock lock(session->mutex);
  session->native_attaching = false;
}

// ---- message actions ---------------------------------------------------------------------------

Json Vantry::fork_settings(const Json& state) {
  const std::string provider = text_of(state, "modelProvider");
  const std::string model = text_of(state, "latestModel");
  // Both values are required for a fork. message_action calls this before writing its ledger
  // entry, so a refusal here leaves no record.
  if (provider.empty() || model.empty()) throw InvalidInput("尚未取得原会话的模型配置，请重新连接");
  const Json& latest = object_field(state, "latestThreadSettings");
  const Json& current = object_field(state, "permissions");
  Json settings = {{"modelProvider", provider}, {"model", model}};
  // The chat's own latest effort comes first, then the one in its thread settings; if both are
  // null the fork's config is left out.
  Json effort = state.value("latestReasoningEffort", Json());
  if (effort.is_null()) effort = latest.value("effort", Json());
  if (!effort.is_null()) settings["config"] = {{"model_reasoning_effort", effort}};
  if (const Json* tier = present(latest, "serviceTier")) settings["serviceTier"] = *tier;
  const Json* profile = present(latest, "permissions");
  if (profile == nullptr) profile = present(current, "activePermissionProfile");
  // A profile given as an object is reduced to its id: {"id": "p1"} becomes "p1", while a plain
  // value is passed on unchanged.
  if (profile != nullptr) settings["permissions"] = profile->is_object() ? profile->value("id", Json()) : *profile;
  // Each name falls back on its own, so one setting may come from the latest thread settings and
  // the next from the current permissions.
  for (const char* name : {"approvalPolicy", "approvalsReviewer", "runtimeWorkspaceRoots"}) {
    if (const Json* value = present(latest, name)) settings[name] = *value;
    else if (const Json* fallback = present(current, name)) settings[name] = *fallback;
  }
  return settings;
}

// Validates the request, answers a known action id from the ledger, checks the message against the
// live timeline, then forks, edits or does both. The ledger status moves from "unknown" to
// "created" once a fork exists and to "accepted" once the owner took the edit.
Json Vantry::message_action(const std::string& thread_id, const Json& body) {
  constexpr const char* kInvalid = "消息操作无效";
  if (!body.is_object()) throw InvalidInput(kInvalid);
  const std::string action = text_of(body, "action");
  if (action != "edit" && action != "fork" && action != "edit-fork") throw InvalidInput(kInvalid);
  const Json* id_value = field(body, "id");
  if (id_value == nullptr || !id_value->is_string() || !is_thread_id(lower(id_value->get<std::string>()))) {
    throw InvalidInput(kInvalid);
  }
  const std::string action_id = lower(id_value->get<std::string>());
  const std::string key = text_of(body, "key");
  const std::string version = text_of(body, "version");
  if (key.empty() || version.empty()) throw InvalidInput(kInvalid);
  Json text = nullptr;
  if (action != "fork") {
    const Json* given = field(body, "text");
    // Blank text is detected on a trimmed copy, but the length is counted on the original, which
    // is also what gets sent. For a plain fork `text` stays null.
    if (given == nullptr || !given->is_string() || trimmed(given->get<std::string>()).empty() ||
        code_point_count(given->get<std::string>()) > kMessageChars) {
      throw InvalidInput("请输入 1–100000 字的消息");
    }
    text = *given;
  }

  return gated([&]() -> Json {
    {
      auto session = this->session(thread_id, false, true);
      MutexLock lock(session->mutex);
      if (session->origin == "cli") throw InvalidInput("此功能请在原 CLI 中操作。");
    }
    KeyedLedger& ledger = start_work_->message_actions;
    std::lock_guard actions(ledger.mutex);
    // Until a fork exists the answer names the source chat. The draft is filled only for an
    // edit-fork still at "created": the new chat is there but its edit was not sent, so the text
    // goes back to the phone.
    const auto answer_of = [&](const Json& entry) {
      const std::string status = text_of(entry, "status");
      const bool child = entry.contains("id") && !entry["id"].is_null();
      return Json{{"status", status},
                  {"id", child ? entry["id"] : Json(thread_id)},
                  {"host", host_},
                  {"action", action},
                  {"draft", action == "edit-fork" && status == "created" ? entry["text"] : Json()},
                  {"source", {{"id", thread_id}, {"title", entry["sourceTitle"]}, {"turnId", entry["turnId"]}}}};
    };
    // A known id is answered with whatever was recorded, "unknown" included; the action is not run
    // a second time.
    if (const Json* recorded = ledger.find(action_id)) {
      if (text_of(*recorded, "action") != action || text_of(*recorded, "key") != key ||
          text_of(*recorded, "version") != version || text_of(*recorded, "source") != thread_id ||
          recorded->value("text", Json()) != text) {
        throw InvalidInput("同一操作标识不能用于不同内容");
      }
      return answer_of(*recorded);
    }

    const auto live = target(thread_id);
    timeline_read(thread_id, "page", {{"limit", 100}});
    std::unique_lock acting(live->action_lock);
    Json entry;
    Json state;
    {
      MutexLock lock(live->mutex);
      const Json& rows = live->timeline.rows();
      const Json* row = nullptr;
      std::string latest_user_turn;
      // The key may be a row's own key or its timeline cursor. The loop runs to the end because it
      // also needs the turn of the last user message.
      for (const Json& candidate : rows) {
        const std::string row_key = text_of(candidate, "key");
        if (row_key == key || live->timeline.cursor(row_key) == key) row = &candidate;
        if (text_of(candidate, "role") == "user") latest_user_turn = text_of(candidate, "turnId");
      }
      if (row == nullptr) throw InvalidInput("消息位置已变化，请刷新后重试");
      if (text_of(*row, "version") != version) throw InvalidInput("消息内容已变化，请重新打开编辑");
      const bool allowed = action == "fork" ? is_true(*row, "forkable") : is_true(*row, "editable");
      if (!allowed) throw InvalidInput("此消息不支持该操作");
      const std::string turn_status = text_of(*row, "turnStatus");
      // Only the turn of the chosen message matters here, so an earlier finished turn can be
      // forked while a later one runs. Editing in place additionally needs the whole chat idle.
      if (turn_status == "inProgress" || turn_status == "in_progress" || turn_status == "running") {
        throw InvalidInput("请先停止当前任务，再编辑或分支");
      }
      const std::string turn_id = text_of(*row, "turnId");
      if (action == "edit") {
        // With user turns A and then B, B can be edited in place; A is refused here but can be
        // used with "edit-fork".
        if (turn_id != latest_user_turn) throw InvalidInput("只有最近一条消息可原地编辑，请使用编辑并新建分支");
        if (!live->idle()) throw InvalidInput("请先停止当前任务，再编辑或分支");
      }
      state = live->state;
      std::string source_title = text_of(state, "title");
      if (source_title.empty()) source_title = "未命名聊天";
      // Built under the session lock from the checked row, so later steps don't depend on a
      // timeline that may move on. "unknown" is what a retry sees if no result is ever recorded.
      entry = {{"action", action}, {"key", key}, {"version", version}, {"source", thread_id}, {"text", text},
               {"turnId", turn_id}, {"sourceTitle", source_title}, {"status", "unknown"},
               {"at", static_cast<std::int64_t>(clock_->now())},
               {"id", nullptr}};
    }
    Json settings;
    if (action != "edit") {
      settings = fork_settings(state);
      entry["settings"] = settings;
    }
    ledger.put(action_id, entry);

    std::string target_id = thread_id;
    if (action != "edit") {
      codex::ForkRequest fork;
      fork.source = thread_id;
      fork.turn_id = text_of(entry, "turnId");
      fork.cwd = text_of(state, "cwd");
      fork.title = sessions::cut_code_points(text_of(entry, "sourceTitle"), 90) + " · 分支";
      fork.provider = text_of(state, "modelProvider");
      fork.settings = settings;
      std::string child;
      try {
        child = codex::fork_copy(runtime_options(fork.cwd), fork);
      } catch (const codex::CreationUnavailable&) {
        ledger.erase(action_id);
        throw;
      }
      // Recorded before the edit is tried, so a failure there cannot lose the new chat or lead to
      // another fork.
      entry["id"] = child;
      entry["status"] = "created";
      ledger.put(action_id, entry);
      start_work_->note_origin(child, {{"id", thread_id}, {"title", entry["sourceTitle"]},
                                       {"turnId", entry["turnId"]}, {"host", host_}});
      if (action == "fork") return answer_of(entry);
      target_id = child;
    }
    // For a plain edit `edit_target` is this same session, whose action_lock is taken again below;
    // keeping it here would lock it twice.
    acting.unlock();

    std::shared_ptr<LiveSession> edit_target;
    if (action == "edit-fork") {
      try {
        edit_target = activate_unlocked(target_id);
        // When the new chat cannot be opened or connected, the fork still counts: the answer stays
        // "created" and carries the draft.
        if (!connected(*edit_target)) return answer_of(entry);
      } catch (const std::exception& e) {
        log_warning(std::string("fork could not be opened for its edit: ") + e.what());
        return answer_of(entry);
      }
    } else {
      edit_target = live;
    }
    // Set back to "unknown" before the owner is asked. If the call throws, a retry reports an open
    // result instead of sending the edit twice.
    entry["status"] = "unknown";
    ledger.put(action_id, entry);
    Json tier = nullptr;
    if (const Json* given = present(object_field(state, "latestThreadSettings"), "serviceTier")) tier = *given;
    {
      std::lock_guard edit_acting(edit_target->action_lock);
      ask_owner(edit_target, [&](sessions::ChatRuntime& owner, const sessions::ChatHandle& chat) {
        // The turn id is the one recorded from the source chat, also when the edit goes to the
        // fork.
        return owner.edit_last_user_turn(chat, text_of(entry, "turnId"), text.get<std::string>(), tier);
      });
    }
    entry["status"] = "accepted";
    ledger.put(action_id, entry);
    return answer_of(entry);
  });
}

Json Vantry::fork_origin(const std::string& thread_id) { return start_work_->origin_of(thread_id); }

void Vantry::index_fork_origins() {
  KeyedLedger& ledger = start_work_->message_actions;
  std::lock_guard actions(ledger.mutex);
  // Rebuilds the origins from the ledger, with one entry for each child chat. The map holds
  // pointers into the ledger, so its mutex stays locked until the last origin is noted.
  std::map<std::string, const Json*> first;
  for (const auto& [action_id, entry] : ledger.entries().items()) {
    const std::string child = text_of(entry, "id");
    if (text_of(entry, "action") == "edit" || child.empty()) continue;
    const Json*& kept = first[child];
    if (kept == nullptr || entry.value("at", 0) < kept->value("at", 0)) kept = &entry;
  }
  for (const auto& [child, entry] : first) {
    start_work_->note_origin(child, {{"id", (*entry)["source"]}, {"title", (*entry)["sourceTitle"]},
                                     {"turnId", (*entry)["turnId"]}, {"host", host_}});
  }
}

}  // namespace pelorin::app
