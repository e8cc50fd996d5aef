// Projects, trust, pins and renames of the service: the gateway's chosen directories merged with
// the desktop's projects, the desktop's trust of a directory written through the runtime's own
// configuration request, the gateway's pins, and renames recorded before they are sent.
#include <algorithm>

#include "app/service/projects.hpp"
#include "app/service/service.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace pelorin::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLocalLabel = "此电脑";

// The unsigned parameter is needed: std::tolower is undefined for negative values, which UTF-8
// bytes above 0x7F become where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A form for comparing paths only, never stored or shown. Links are resolved where the path
// exists, trailing slashes go and case is ignored, so "/Work/App/" and "/work/app" compare equal
// when no link is involved. If resolving fails, the path is only tidied as text.
std::string comparable(const std::string& path) {
  std::error_code error;
  const fs::path p = fs::weakly_canonical(path, error);
  std::string text = error ? fs::path(path).lexically_normal().string() : p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return lower(text);
}

bool bad_title_character(const std::string& title) {
  for (std::size_t i = 0; i < title.size(); ++i) {
    // Unsigned, or else every byte of a non-ASCII character could count as below 0x20 and be
    // refused.
    const auto c = static_cast<unsigned char>(title[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0085, U+2028 and U+2029 break lines too.
    if (c == 0xC2 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) == 0x85) return true;
    // In UTF-8 the two separators are E2 80 A8 and E2 80 A9. The length test comes first so that a
    // sequence cut off at the end is not read past the string.
    if (c == 0xE2 && i + 2 < title.size() && static_cast<unsigned char>(title[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(title[i + 2]) == 0xA8 || static_cast<unsigned char>(title[i + 2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

// Removes spaces and tabs only; a blank text gives an empty one. For "  a b " the first kept index
// is 2 and the last 4, so three characters remain.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// The order decides which row wins for a directory: recorded projects come first, then desktop
// projects not yet among them, then directories known from CLI chats. The ledger is locked only
// while its rows are copied.
Json Vantry::projects() {
  Json rows = Json::array();
  Json native = desktop_projects(codex_home_);
  {
    KeyedLedger& ledger = start_work_->projects;
    std::lock_guard lock(ledger.mutex);
    for (const auto& [key, project] : ledger.entries().items()) {
      if (text_of(project, "host") != host_) continue;
      Json row = project;
      // Worked out anew on each call in a copy of the row, so it follows the desktop's present
      // list and the ledger is not touched.
      row["nativeProject"] = false;
      if (text_of(row, "type") == "desktop") {
        for (const Json& candidate : native) {
          if (comparable(text_of(candidate, "cwd")) == comparable(text_of(row, "cwd"))) row["nativeProject"] = true;
        }
      }
      row["environment"] = text_of(row, "type") + "|" + host_;
      rows.push_back(std::move(row));
    }
  }
  if (host_ == "local") {
    for (Json& candidate : native) {
      // Only a row of type "desktop" hides a native project; a CLI row for the same directory
      // leaves both listed.
      const bool known = std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
        return text_of(row, "type") == "desktop" && comparable(text_of(row, "cwd")) == comparable(text_of(candidate, "cwd"));
      });
      if (!known) rows.push_back(std::move(candidate));
    }
  }
  add_cli_projects(rows);
  return rows;
}

// Adds to `rows` in place. If the chats cannot be listed, the failure is logged and the projects
// gathered so far stand.
void Vantry::add_cli_projects(Json& rows) {
  // Every directory where chats were started in the terminal is a place a new CLI chat can go.
  // Only this computer's: new CLI chats are not made on SSH hosts, and their lists are remote.
  if (host_ != "local") return;
  std::shared_ptr<const Json> listed;
  try {
    sessions::ListOptions options;
    // A directory whose chats all fall outside these 500 is not added.
    options.limit = 500;
    options.source = "cli";
    listed = store_->list_shared(options);
  } catch (const std::exception& e) {
    log_warning(std::string("CLI projects unavailable: ") + e.what());
    return;
  }
  for (const Json& chat : *listed) {
    const std::string cwd = text_of(chat, "cwd");
    if (text_of(chat, "origin") != "cli" || cwd.empty()) continue;
    // `rows` grows inside the loop, so ten chats in one directory add a single row, spelled as in
    // the first of them. A desktop row does not count, so one directory can appear once per type.
    const bool known = std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
      return text_of(row, "type") == "cli" && comparable(text_of(row, "cwd")) == comparable(cwd);
    });
    if (known) continue;
    rows.push_back({{"key", derived_cli_project_key(host_, cwd)}, {"host", host_}, {"hostLabel", kLocalLabel},
                    {"name", path_name(cwd)}, {"cwd", cwd}, {"type", "cli"}, {"nativeProject", false},
                    {"environment", "cli|" + host_}});
  }
}

// Tries the cheapest and most certain answers first: the fixed key, then the listed projects, then
// the host named inside a CLI key. Whatever remains unresolved ends in the same error.
std::string Vantry::project_host(const Json& key_value) {
  constexpr const char* kPickProject = "请选择电脑 App 中已保存的项目";
  if (!key_value.is_string()) throw InvalidInput(kPickProject);
  const std::string key = key_value.get<std::string>();
  if (key == "local|independent") return "local";
  for (const Json& project : projects()) {
    if (text_of(project, "key") == key) return text_of(project, "host");
  }
  // Rows derived from CLI chats exist only for the local host, so a CLI key of another host is not
  // in the list above and has to name its host itself.
  if (const auto host = cli_key_host(key)) {
    if (*host == host_) return *host;
    try {
      // A Failure here means the host cannot be used, and falls through to the common error below.
      return for_host(*host)->host();
    } catch (const Failure&) {
    }
  }
  throw InvalidInput(kPickProject);
}

// The keys have the same "type|host" form as `environment` in the project rows, for example
// "cli|local", so the two can be matched.
Json Vantry::project_environments() const {
  const std::string label = host_ == "local" ? kLocalLabel : host_label();
  Json rows = Json::array();
  for (const char* kind : {"desktop", "cli"}) {
    rows.push_back({{"key", std::string(kind) + "|" + host_}, {"type", kind}, {"surface", kind}, {"host", host_},
                    {"hostLabel", label},
                    {"name", label + (std::string(kind) == "desktop" ? " · Codex App" : " · Codex CLI")}});
  }
  return rows;
}

Json Vantry::register_project(const Json& path, const Json& create, const Json& kind_value) {
  // Null means "desktop"; a value that is not a string becomes empty and is refused by the next
  // check.
  const std::string kind = kind_value.is_null() ? "desktop" : kind_value.is_string() ? kind_value.get<std::string>() : "";
  if (kind != "desktop" && kind != "cli") throw InvalidInput("未知聊天类型");
  if (host_ != "local") throw InvalidInput("请选择已登记的运行主机");
  return gated([&]() -> Json {
    const Json identity = project_directory(path, create);
    const std::string cwd = text_of(identity, "cwd");
    const std::string key = gateway_project_key(host_, cwd, kind);
    // `directoryIdentity` is kept because project_trust hands it back to project_directory before
    // it writes trust for this directory.
    Json project = {{"key", key}, {"host", host_}, {"hostLabel", kLocalLabel}, {"cwd", cwd}, {"name", path_name(cwd)},
                    {"directoryIdentity", identity}, {"type", kind}, {"environment", kind + "|" + host_},
                    {"hostIdentity", nullptr}};
    KeyedLedger& ledger = start_work_->projects;
    std::lock_guard lock(ledger.mutex);
    ledger.put(key, project);
    return project;
  });
}

Json Vantry::project_directories(const Json& path, const Json& hidden, const Json& name, const Json& identity) {
  if (host_ != "local") throw InvalidInput("请选择已登记的运行主机");
  return gated([&] { return directory_listing(path, hidden, name, identity); });
}

// Meant to be called twice. With `confirmed` false it reports whether the directory is trusted and
// gives a confirmation token; with `confirmed` true and that token it may write the trust. Only
// projects recorded in the ledger get that far.
Json Vantry::project_trust(const Json& key_value, const Json& confirmed, const Json& confirmation) {
  if (!confirmed.is_boolean() || !key_value.is_string()) throw InvalidInput("目录信任请求无效");
  const std::string key = key_value.get<std::string>();
  return gated([&]() -> Json {
    Json project;
    {
      KeyedLedger& ledger = start_work_->projects;
      std::lock_guard lock(ledger.mutex);
      if (const Json* found = ledger.find(key)) project = *found;
    }
    if (project.is_null()) {
      // A project known only natively needs no trust step, so asking is answered at once, while
      // trying to confirm it is an error.
      const Json native = project_record(key);
      if (!native.is_null() && !confirmed.get<bool>()) return {{"required", false}};
      throw InvalidInput("请重新选择项目目录");
    }
    if (text_of(project, "type") != "desktop") throw InvalidInput("请选择 Codex App 项目");
    // Computed from the record as it is now, not remembered from the first call, so a confirmation
    // has to match the present record.
    const std::string token = project_confirmation(project);
    if (confirmed.get<bool>() && (!confirmation.is_string() || confirmation.get<std::string>() != token)) {
      throw InvalidInput("所选项目已变化，请重新确认");
    }
    const std::string cwd = text_of(project, "cwd");
    constexpr const char* kUnconfirmed = "目录信任结果尚未确认，请检查 Codex App 配置；不会自动重复提交";
    // Looks up the exact directory string; an entry for a parent directory does not count.
    const auto trusted_in = [&](const Json& read) {
      const Json& entries = object_field(object_field(read, "config"), "projects");
      const Json* entry = field(entries, cwd);
      return entry != nullptr && text_of(*entry, "trust_level") == "trusted";
    };
    bool trusted = false;
    codex::run_in_runtime(runtime_options(cwd, kUnconfirmed), [&](codex::ThreadRuntime& runtime) {
      const Json read = runtime.request("config/read", {{"cwd", cwd}, {"includeLayers", true}});
      trusted = trusted_in(read);
      // Both a plain question and a directory that is already trusted end here, so neither causes
      // a write.
      if (trusted || !confirmed.get<bool>()) return Json();
      const Json* layer = nullptr;
      int users = 0;
      for (const Json& candidate : array_field(read, "layers")) {
        const Json& name = object_field(candidate, "name");
        // The type may stand on the layer or inside its name. Disabled layers, profile layers and
        // layers without a version are passed over, as the write below needs one plain user layer
        // and its version.
        const bool user = text_of(candidate, "type") == "user" || text_of(name, "type") == "user";
        if (!user || is_true(candidate, "disabled") || present(candidate, "profile") != nullptr ||
            present(name, "profile") != nullptr || present(candidate, "version") == nullptr) {
          continue;
        }
        ++users;
        layer = &candidate;
      }
      // With none there is no version to write against, and with two it is unclear which one the
      // edit would reach, so the user is sent to the desktop app.
      if (users != 1) throw InvalidInput("无法确认 Codex 用户配置版本，请在电脑 App 中信任此项目");
      // The result is not used; the call checks the directory against its recorded identity right
      // before the write, with creation turned off.
      project_directory(Json(cwd), Json(false), field(project, "directoryIdentity"));
      // `expectedVersion` ties the edit to the configuration just examined, so a change made by
      // someone else in between is not silently overwritten.
      const Json written = runtime.request(
          "config/batchWrite",
          {{"edits", Json::array({{{"keyPath", codex::trust_key_path(cwd)}, {"value", "trusted"},
                                   {"mergeStrategy", "replace"}}})},
           {"filePath", nullptr},
           {"expectedVersion", (*layer)["version"]},
           {"reloadUserConfig", true}});
      if (text_of(written, "status") != "ok") throw codex::CreationError(kUnconfirmed);
      // An "ok" status is not enough: the configuration is read again and must show the directory
      // as trusted.
      trusted = trusted_in(runtime.request("config/read", {{"cwd", cwd}, {"includeLayers", true}}));
      if (!trusted) throw codex::CreationError(kUnconfirmed);
      return Json();
    });
    return {{"trusted", trusted}, {"path", cwd}, {"required", !trusted}, {"confirmation", token},
            {"environment", std::string(kLocalLabel) + " · Codex App"}};
  });
}

// ---- pins ----------------------------------------------------------------------------------------

Json Vantry::pin(const std::string& thread_id, const Json& pinned, const Json& client_id, const Json& revision) {
  return gated([&] {
    KeyedLedger& ledger = start_work_->pins;
    std::lock_guard lock(ledger.mutex);
    // The scope of host and codex home must be built exactly as in pinned_chats, or pins written
    // here would not be found there.
    Json answer = set_pin(ledger, host_ + ":" + codex_home_.string(), Json(thread_id), pinned, client_id, revision);
    answer["host"] = host_;
    {
      // What was prepared before the pin changed is dropped. `prepared_mutex_` is taken while the
      // ledger lock is held, so code that needs both must keep this order.
      MutexLock prepared(prepared_mutex_);
      prepared_.clear();
    }
    return answer;
  });
}

// Pins that cannot be read are logged and give an empty set, so a damaged record does not fail the
// caller.
std::set<std::string> Vantry::pinned_chats() {
  KeyedLedger& ledger = start_work_->pins;
  std::lock_guard lock(ledger.mutex);
  std::set<std::string> ids;
  try {
    for (const Json& id : pinned_ids(ledger, host_ + ":" + codex_home_.string())) {
      if (id.is_string()) ids.insert(id.get<std::string>());
    }
  } catch (const Failure& e) {
    log_warning("pins unreadable: " + e.message());
  }
  return ids;
}

// ---- renames -------------------------------------------------------------------------------------

Json Vantry::rename(const std::string& thread_id, const Json& title_value, const Json& request_value) {
  constexpr const char* kBadTitle = "聊天名称需为 1–120 个字符，不能包含换行或控制字符";
  if (!title_value.is_string()) throw InvalidInput(kBadTitle);
  const std::string title = trimmed(title_value.get<std::string>());
  std::size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes. "é" is C3 A9: C3 counts,
  // A9 masked with C0 is 80 and does not, so the length is 1.
  for (const char c : title) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // The character test runs on the title as sent, not the trimmed one, so a tab or line break at
  // either end is refused too.
  if (title.empty() || chars > 120 || bad_title_character(title_value.get<std::string>())) throw InvalidInput(kBadTitle);
  // Without an id from the caller each call gets a new one, so a repeat of it cannot be recognized
  // as a retry.
  std::string request_id = uuid4();
  if (!request_value.is_null()) {
    if (!request_value.is_string() || !is_thread_id(lower(request_value.get<std::string>()))) {
      throw InvalidInput("聊天改名请求无效");
    }
    // Lowercased so that the same id sent in capitals finds the same receipt.
    request_id = lower(request_value.get<std::string>());
  }
  return gated([&]() -> Json {
    auto session = this->session(thread_id, false, false);
    std::string cwd;
    {
      MutexLock lock(session->mutex);
      if (session->origin == "cli") throw InvalidInput("此功能请在原 CLI 中操作。");
      cwd = session->saved_cwd.value_or(text_of(session->source_state(), "cwd"));
    }
    std::error_code error;
    // The directory is where the runtime is started; if it is unknown or gone, the codex home
    // takes its place and the rename can still go ahead.
    if (cwd.empty() || !fs::is_directory(cwd, error)) cwd = codex_home_.string();
    std::lock_guard acting(session->action_lock);
    KeyedLedger& ledger = start_work_->renames;
    std::lock_guard receipts(ledger.mutex);
    const Json* recorded = ledger.find(request_id);
    if (recorded != nullptr && (text_of(*recorded, "sid") != thread_id || text_of(*recorded, "title") != title)) {
      throw InvalidInput("相同请求标识不能用于不同操作");
    }
    // The ids are gathered first, because the puts below write to the record and must not run
    // while it is being iterated.
    std::vector<std::string> open;
    for (const auto& [id, receipt] : ledger.entries().items()) {
      if (text_of(receipt, "sid") == thread_id && text_of(receipt, "status") == "unknown") open.push_back(id);
    }
    if (!open.empty()) {
      // An earlier rename whose answer was lost is settled only by what the chat now shows.
      std::string shown;
      // If the read fails, `shown` stays empty. A recorded title never is, so each open receipt
      // then counts as unsettled and the rename is refused.
      try {
        shown = text_of(codex::read_thread(runtime_options(cwd), thread_id), "name");
      } catch (const std::exception& e) {
        log_warning(std::string("rename receipt check failed: ") + e.what());
      }
      for (const auto& id : open) {
        Json receipt = *ledger.find(id);
        if (text_of(receipt, "title") != shown) {
          throw InvalidInput("此前改名结果待核对；不会重复提交，请先在原客户端核对");
        }
        receipt["status"] = "confirmed";
        ledger.put(id, receipt);
      }
      // Looked up again, since the puts above replaced entries and the old pointer may no longer
      // hold. The status may also have become "confirmed".
      recorded = ledger.find(request_id);
    }
    // A retry is answered from its receipt and sends nothing.
    if (recorded != nullptr) {
      return {{"id", thread_id}, {"host", host_}, {"title", title}, {"status", (*recorded)["status"]}};
    }
    // Saved before sending, so a crash or lost answer leaves an "unknown" receipt for the next
    // rename to check against the chat's name.
    ledger.put(request_id, {{"sid", thread_id}, {"title", title}, {"identity", {{"id", thread_id}}}, {"status", "unknown"}});
    try {
      codex::rename_thread(runtime_options(cwd, "改名结果待核对；不会重复提交，请先在原客户端核对"), thread_id, title);
    } catch (const codex::CreationUnavailable&) {
      // Dropping the receipt lets the same request id be sent again. In the branch below it stays
      // "unknown" instead and blocks further renames of this chat until it is settled.
      ledger.erase(request_id);
      throw;
    } catch (const codex::CreationError&) {
      throw codex::CreationError("改名结果待核对；不会重复提交，请先在原客户端核对");
    }
    // If this save fails the receipt is still "unknown", and a later rename confirms it once the
    // chat shows the title.
    ledger.put(request_id, {{"sid", thread_id}, {"title", title}, {"identity", {{"id", thread_id}}}, {"status", "confirmed"}});
    {
      MutexLock lock(session->mutex);
      // The object test matters: assigning a key to a null Json would turn it into an object
      // holding only a title, and source_state() would then take that for real live state.
      if (session->state.is_object()) session->state["title"] = title;
      if (session->saved_view.is_object()) session->saved_view["title"] = title;
      session->changed();
    }
    return {{"id", thread_id}, {"host", host_}, {"title", title}, {"status", "confirmed"}};
  });
}

}  // namespace pelorin::app
