// What the phone reads of a chat service: chat views, timeline reads, lists, activity, the
// notification feed and discovery diagnostics.
#include <algorithm>
#include <tuple>
#include <future>
#include <sys/stat.h>

#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "features/accounts/draft_identity.hpp"
#include "features/sessions/chat_normalization.hpp"
#include "features/attachments/tool_images.hpp"
#include "core/json_fields.hpp"

namespace pelorin::app {

using namespace std::chrono_literals;

namespace {

constexpr const char* kActivityInvalid = "会话状态请求无效";
constexpr const char* kUnsupportedSource = "不支持的会话来源";
constexpr const char* kInvalidThreadId = "会话标识无效";
constexpr const char* kInvalidTimelineMode = "时间线读取方式无效";
constexpr std::size_t kActivityLimit = 500;
constexpr std::size_t kParallelHosts = 4;
// Prepared lists kept: at most this many, of at most this many rows each.
constexpr std::size_t kPreparedLists = 8;
constexpr std::size_t kPreparedRows = 4000;

// The fallback stands for a missing key or a value that is not a boolean, so callers decide what
// silence means. For historyComplete they pass true: a view that says nothing counts as complete.
bool is_true_field(const Json& value, const char* key, bool fallback) {
  if (!value.is_object()) return fallback;
  const auto found = value.find(key);
  return found != value.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// Messages carry bookkeeping for the timeline that the phone never sees.
void strip_private_fields(Json& view) {
  auto turns = view.find("turns");
  if (turns == view.end() || !turns->is_array()) return;
  for (auto& turn : *turns) {
    auto messages = turn.find("messages");
    if (messages == turn.end() || !messages->is_array()) continue;
    for (auto& message : *messages) {
      if (!message.is_object()) continue;
      // erase() returns the iterator after the removed key, so the loop advances by hand in the
      // other branch and skips nothing.
      for (auto it = message.begin(); it != message.end();) {
        if (!it.key().empty() && it.key()[0] == '_') {
          it = message.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
}

// Takes the first usable key in order of preference and returns milliseconds. The unit is read
// from the key's name: updated_at 1700000000 becomes 1700000000000, while updated_at_ms is
// returned unchanged. Zero counts as unset, so recency_at_ms 0 falls through to the next key; a
// row with nothing usable gives 0 and sorts as oldest.
std::int64_t recency_of(const Json& row) {
  for (const char* key : {"recency_at_ms", "recency_at", "updated_at_ms", "updated_at"}) {
    const auto found = row.find(key);
    if (found == row.end() || !found->is_number()) continue;
    const auto value = found->get<std::int64_t>();
    if (value == 0) continue;
    const bool seconds = std::string(key).find("_ms") == std::string::npos;
    return seconds ? value * 1000 : value;
  }
  return 0;
}

// The last turn of a live state that has a turn id.
const Json* last_identified_turn(const Json& turns) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (it->is_object() && it->contains("turnId") && (*it)["turnId"].is_string()) return &*it;
  }
  return nullptr;
}

// Identifies a file's content without reading it. The inode is included so that a file replaced by
// renaming is noticed even when size and time agree. A file that cannot be examined gives "-",
// which is itself a comparable state: its appearance changes the signature.
std::string file_signature(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "-";
  return std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

// Runs `work` for every index, at most kParallelHosts at a time.
void for_each_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  // A single item runs on the calling thread, and an empty set starts none.
  if (count <= 1) {
    if (count == 1) work(0);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const std::size_t threads = std::min(count, kParallelHosts);
  for (std::size_t t = 0; t < threads; ++t) {
    // Work must keep its exceptions to itself: one that escaped a std::thread would end the
    // process. Workers claim indexes from a shared counter, so with 6 items four threads start on
    // 0 to 3 and whichever is free first takes 4. A slow host holds up just its own worker.
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    });
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace

// ---- chat view -------------------------------------------------------------------------------

void Vantry::settle_receipts(const std::shared_ptr<LiveSession>& session) {
  try {
    reconcile_submissions(session);
  } catch (const std::exception& e) {
    // The entries stay unconfirmed; the read itself still answers.
    log_warning(std::string("Submission receipts not saved: ") + e.what());
  }
  // Reached after a failed save too, so the refresh is started in either case.
  start_receipt_refresh(session);
}

// Completes a normalized view with what the session knows beyond it: labels, older turns and file
// changes from the saved history, then connection, access and goal fields. Both
// session_view_locked() and timeline_read() pass their views through here, so the two agree. The
// caller holds session.mutex.
Json Vantry::decorate_view_locked(LiveSession& session, Json view) {
  const bool connected = session.connected;
  // False when the view was itself built from saved history, which then has nothing to gain from
  // being merged with saved_view.
  const bool from_live = (connected && !session.state.is_null()) || session.history_state.is_null();
  if (!connected) {
    // Without a connection, pending requests and a running status would be leftovers that nobody
    // can act on.
    view["requests"] = Json::array();
    view["status"] = "notLoaded";
  }
  // Worked on apart from the view: keys added to an ordered object move its members.
  Json turns = view.contains("turns") && view["turns"].is_array() ? std::move(view["turns"]) : Json::array();

  if (from_live && !session.saved_view.is_null()) {
    // Saved labels of a turn: Codex's own projection records no model per turn, so its turns are
    // trusted only where they name one.
    const bool saved_labels_trusted = text_of(session.history_state, "historyReadSource") != "native-index";
    // A named empty array keeps the conditional below an lvalue, so saved_list refers to the saved
    // turns themselves. A temporary would make it a copy.
    static const Json no_turns = Json::array();
    const auto saved_turns_it = session.saved_view.find("turns");
    const Json& saved_list =
        saved_turns_it != session.saved_view.end() && saved_turns_it->is_array() ? *saved_turns_it : no_turns;
    std::map<std::string, const Json*> saved_turns;
    for (const auto& turn : saved_list) {
      // Turns saved while still in progress are left out, so their labels are not laid over the
      // live ones.
      if (turn.is_object() && turn.value("status", "") != "inProgress") saved_turns[text_of(turn, "id")] = &turn;
    }
    // A chat the runtime resumed from its saved form trusts only saved turns that name a model.
    const bool resumed = connected && session.runtime_can().resumes_saved;
    for (auto& turn : turns) {
      const auto found = saved_turns.find(text_of(turn, "id"));
      if (found == saved_turns.end()) continue;
      const Json& saved_turn = *found->second;
      const bool names_model = saved_turn.contains("model") && saved_turn["model"].is_string();
      const bool trusted = resumed ? names_model : (saved_labels_trusted || names_model);
      if (!trusted) continue;
      for (const char* key : {"model", "effort"}) {
        // A trusted saved label replaces the live one, but a null saved value leaves the live
        // label alone.
        if (saved_turn.contains(key) && !saved_turn[key].is_null()) turn[key] = saved_turn[key];
      }
    }
    const bool live_incomplete = !is_true_field(view, "historyComplete", true);
    const bool cli_via_desktop = session.origin == "cli" && session.runtime_can().follows_owner;
    // Two cases need older turns from the saved history: a live state that admits it is
    // incomplete, and a CLI chat followed through its owner.
    if (live_incomplete || cli_via_desktop) {
      if (turns.empty()) {
        turns = saved_list;
        view["historyComplete"] = is_true_field(session.saved_view, "historyComplete", true);
      } else {
        // The first live turn is the joint. With saved turns t1, t2, t3, t4 and live turns t3, t4,
        // the index is 2 and the result is t1, t2 followed by the live t3 and t4, which are the
        // fresher copies.
        const std::string first = text_of(turns[0], "id");
        std::size_t index = 0;
        for (; index < saved_list.size(); ++index) {
          if (text_of(saved_list[index], "id") == first) break;
        }
        // If the first live turn is not in the saved list, there may be a gap of unknown size
        // between the two, so the live turns stay alone and historyComplete keeps its value.
        if (index < saved_list.size()) {
          Json merged = Json::array();
          for (std::size_t i = 0; i < index; ++i) merged.push_back(saved_list[i]);
          for (auto& turn : turns) merged.push_back(std::move(turn));
          turns = std::move(merged);
          // The oldest turns now come from the saved history, so its completeness is the one that
          // applies.
          view["historyComplete"] = is_true_field(session.saved_view, "historyComplete", true);
        }
      }
    }
  }
  for (auto& turn : turns) {
    if (!turn.is_object() || turn.value("status", "") != "completed") continue;
    const auto changes = turn.find("fileChanges");
    // File changes the turn already carries win; saved ones fill in just for completed turns that
    // have none.
    if (changes != turn.end() && changes->is_array() && !changes->empty()) continue;
    const auto saved_changes = session.saved_file_changes.find(text_of(turn, "id"));
    if (saved_changes == session.saved_file_changes.end()) continue;
    turn["fileChanges"] = saved_changes->second.first;
    turn["fileChangesBasis"] = saved_changes->second.second;
  }
  view["turns"] = std::move(turns);
  if ((!view.contains("contextUsage") || view["contextUsage"].is_null()) && !session.saved_view.is_null() &&
      session.saved_view.contains("contextUsage") && session.saved_view["contextUsage"].is_object()) {
    Json usage = session.saved_view["contextUsage"];
    // Marks the figure as coming from the saved view, so that it can be told apart from a live
    // one.
    usage["cached"] = true;
    view["contextUsage"] = std::move(usage);
  }
  // True just when the view lacks older turns and the saved view is itself cut short, meaning that
  // a longer read of the saved history can bring more.
  view["savedHistoryMore"] = !session.saved_view.is_null() && !is_true_field(view, "historyComplete", true) &&
                             !is_true_field(session.saved_view, "historyComplete", true);
  view["sequence"] = session.sequence;
  view["connectionError"] = session.error ? Json(*session.error) : Json();
  // Advice to rebuild or restart is dropped once the chat is connected, even if the flag is still
  // set.
  view["rebuildRecommended"] = !connected && session.rebuild_recommended;
  view["desktopRestartRecommended"] = !connected && session.desktop_restart_recommended;
  view["connecting"] = session.connecting;
  view["activating"] = session.activating;
  // Neither a live nor a saved state has arrived yet, so an empty chat here means "not read", not
  // "no messages".
  view["loadingHistory"] = session.state.is_null() && session.history_state.is_null();
  if (!session.access.is_null()) view["access"] = session.access;
  view["host"] = host_;
  view["hostLabel"] = host_label();
  view["goalTransport"] = connected && session.runtime_can().carries_goals ? session.runtime_can().name : "sidecar";
  add_goal_fields_locked(session, view);
  view["forkedFrom"] = fork_origin(session.id);
  view["vantryPinned"] = pinned_chats().count(session.id) != 0;
  return view;
}

// Builds the full view of a chat, or returns the last one. The cache is matched on the account
// identity alone, so whatever else alters the view has to clear view_cache. The caller holds
// session.mutex and reads the identity beforehand, since that may touch files.
std::shared_ptr<const Json> Vantry::session_view_locked(LiveSession& session, const std::string& identity) {
  if (session.view_cache && session.view_cache_identity == identity) return session.view_cache;
  Json normalized;
  // Sources in order of preference: the connected live state, the saved view, a live state left
  // from an earlier connection, and finally a bare id so that the chat still has an answer.
  if (session.connected && !session.state.is_null()) {
    sessions::NormalizeOptions options;
    options.extract_images = tool_image_extractor();
    normalized = sessions::normalize_state(session.state, options);
  } else if (!session.saved_view.is_null()) {
    normalized = session.saved_view;
  } else if (!session.state.is_null()) {
    sessions::NormalizeOptions options;
    options.connected = false;
    options.extract_images = tool_image_extractor();
    normalized = sessions::normalize_state(session.state, options);
  } else {
    normalized = Json{{"id", session.id}};
  }
  Json view = decorate_view_locked(session, std::move(normalized));
  strip_private_fields(view);
  // Tool images are remembered with their data for previews; the view carries only their ids.
  session.tool_images.clear();
  for (const auto& turn : array_field(view, "turns")) {
    for (const auto& message : array_field(turn, "messages")) {
      for (const auto& attachment : array_field(message, "attachments")) {
        if (text_of(attachment, "type") == "toolImage") session.tool_images[text_of(attachment, "desktopId")] = attachment;
      }
    }
  }
  if (view.contains("turns")) view["turns"] = attachments::public_turns(view["turns"]);
  Json files = Json::array();
  if (host_ == "local") {
    // A failure here costs the chat its file list, not the whole view.
    try {
      for (const auto& [id, record] : attachments::artifact_paths(session.source_state(), codex_home_)) {
        files.push_back(record.public_form());
      }
    } catch (const std::exception& e) {
      log_warning(std::string("Chat files unavailable: ") + e.what());
    }
  }
  view["files"] = std::move(files);
  view["draftAccountIdentity"] = identity;
  view["submissions"] = submission_rows(session.id);
  view["goalSubmission"] = goal_submission_locked(session, view);
  // Stored as const and shared: readers keep the view they were given while a later change puts a
  // new one in its place.
  session.view_cache = std::make_shared<const Json>(std::move(view));
  session.view_cache_identity = identity;
  return session.view_cache;
}

// Derives the identity from the account files and remembers it per provider. An empty provider or
// a host other than local has none. The lock is not held while the files are read, so two callers
// may do the same work, and the last one's result stays.
std::string Vantry::draft_account_identity(const std::string& provider) {
  if (provider.empty() || host_ != "local") return "";
  // Taken before the files are read. If one changes in between, the result is stored under the old
  // signature, the next call does not match it, and the files are read again.
  const std::string signature =
      file_signature(codex_home_ / "auth.json") + "|" + file_signature(codex_home_ / "config.toml");
  {
    MutexLock lock(draft_mutex_);
    const auto found = draft_cache_.find(provider);
    if (found != draft_cache_.end() && found->second.first == signature) return found->second.second;
  }
  std::string identity;
  try {
    const std::string owner = accounts::codex_account_identity(codex_home_, provider);
    if (!owner.empty()) identity = accounts::draft_identity({"codex", host_, provider, owner});
  } catch (const std::exception&) {
    // The empty identity is remembered like any other, so a failing read is not repeated until one
    // of the two files changes.
    identity.clear();
  }
  MutexLock lock(draft_mutex_);
  draft_cache_[provider] = {signature, identity};
  return identity;
}

// The common path of all full-view reads. Receipts and goals are settled first so that the view
// shows their outcome, then the account identity is read with no chat lock held, and last the view
// is built or taken from the cache under the lock.
std::shared_ptr<const Json> Vantry::shared_view(const std::string& thread_id, const ViewRequest& request) {
  auto session = this->session(thread_id, request.attach, request.background, request.force);
  settle_receipts(session);
  settle_goals(session);
  std::string provider;
  {
    MutexLock lock(session->mutex);
    provider = text_of(session->source_state(), "modelProvider");
  }
  // Read outside the chat's lock: it may read the account files.
  const std::string identity = draft_account_identity(provider);
  MutexLock lock(session->mutex);
  if (cli_) {
    // Only the CLI runtime's availability changes access behind the chat's back.
    Json before = session->access;
    refresh_access_locked(*session);
    // Signalled just when access really differs, so reading an unchanged chat does not itself
    // count as a change.
    if (before != session->access) session->changed();
  }
  return session_view_locked(*session, identity);
}

Json Vantry::view(const std::string& thread_id, const ViewRequest& request) { return *shared_view(thread_id, request); }

// Gives every stream of the same view one shared JSON text. The text belongs to a particular view
// object and is valid just as long as that object is the one asked for.
std::shared_ptr<const std::string> Vantry::shared_view_text(const std::string& thread_id, const ViewRequest& request) {
  auto view = shared_view(thread_id, request);
  auto session = live_session(thread_id);
  // The chat may have been dropped since the view was made; its text is then written for this
  // caller alone.
  if (!session) return std::make_shared<const std::string>(compact_json(*view));
  {
    MutexLock lock(session->mutex);
    // The source is held weakly, so the cached text does not keep an old view alive; an expired
    // source locks to null and cannot match.
    if (session->view_text_cache && session->view_text_source.lock() == view) return session->view_text_cache;
  }
  // Written outside the chat's lock; streams woken together may each write it once.
  auto text = std::make_shared<const std::string>(compact_json(*view));
  MutexLock lock(session->mutex);
  // Another stream may have stored the text while this one was writing, so its copy is used and
  // this one dropped. A slow stream may also store the text of an older view; the comparison by
  // source keeps that from being served for a newer one.
  if (session->view_text_cache && session->view_text_source.lock() == view) return session->view_text_cache;
  session->view_text_cache = text;
  session->view_text_source = view;
  return text;
}

// ---- timeline --------------------------------------------------------------------------------

Json Vantry::timeline_read(const std::string& thread_id, const std::string& mode, const Json& options) {
  if (mode != "page" && mode != "changes" && mode != "detail") throw InvalidInput(kInvalidTimelineMode);
  const Json opts = options.is_object() ? options : Json::object();
  auto session = this->session(thread_id, true, true);
  // An option of the wrong type is treated as absent, here and in int_option, rather than refused.
  const auto text_option = [&](const char* key) -> std::optional<std::string> {
    const auto found = opts.find(key);
    if (found == opts.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto int_option = [&](const char* key, std::int64_t fallback) {
    const auto found = opts.find(key);
    return found != opts.end() && found->is_number_integer() ? found->get<std::int64_t>() : fallback;
  };
  settle_receipts(session);
  settle_goals(session);
  // Clamped before the narrowing to int: a limit of 500 becomes 100, and 0 or a negative one
  // becomes 1.
  const int limit = static_cast<int>(std::clamp<std::int64_t>(int_option("limit", 20), 1, 100));
  const auto before = text_option("before");

  if (mode == "page" && before) {
    bool reread = false;
    {
      MutexLock lock(session->mutex);
      // Counts what the window still holds before the requested item. With a limit of 20 and the
      // item at position 12, a full page is not available, so the window grows by 20. An unknown
      // item changes nothing.
      const auto position = session->timeline.position(*before);
      if (position && static_cast<int>(*position) < limit) {
        session->timeline_limit += limit;
        // A larger window helps just while the loaded state has more to show. When it has none and
        // the saved history is cut short, more of that history must be read as well.
        if (!session->timeline.window_more() && !session->saved_view.is_null() &&
            !is_true_field(session->saved_view, "historyComplete", true)) {
          session->history_limit += 5;
          reread = true;
        }
      }
    }
    // Read after the lock is released, as this goes to the saved history. If it fails, the page is
    // answered from what is already loaded.
    if (reread) {
      try {
        read_saved_history(session, true);
      } catch (const std::exception& e) {
        log_warning(std::string("Older saved history unavailable: ") + e.what());
      }
    }
  }

  Json result;
  Json goal_submission;
  {
    MutexLock lock(session->mutex);
    refresh_access_locked(*session);
    const bool live = session->connected && !session->state.is_null();
    // window() supplies the state and the item limit, and the callback turns them into a view. The
    // limit comes back with the view because the timeline must know how far the window it is
    // updated from was cut.
    auto [normalized, item_limit] = session->window([&](const Json& state, int window_limit) {
      if (state.is_null()) return Json{{"id", session->id}};
      sessions::NormalizeOptions normalize;
      normalize.connected = live;
      normalize.item_limit = window_limit;
      normalize.extract_images = tool_image_extractor();
      return sessions::normalize_state(state, normalize);
    });
    Json window_view = decorate_view_locked(*session, std::move(normalized));
    // Attachments are completed before the timeline takes the view in, so pages, changes and
    // details all carry the same ids and none carries a local path.
    annotate_attachments(window_view, session->id);
    add_submission_attachments(window_view, session->id);
    // Every mode updates the timeline first, so that its positions and versions match the current
    // state before any question is answered from it.
    session->timeline.update(window_view, item_limit);
    if (mode == "detail") {
      result = session->timeline.detail(text_option("cursor").value_or(""), int_option("offset", 0),
                                        text_option("version"));
      // A detail is returned as the timeline gives it, without the chat-wide meta fields added
      // below.
      return result;
    }
    if (mode == "page") {
      result = session->timeline.page(limit, before);
    } else {
      // Without a usable "after" the value -1 is passed, and without an epoch an empty one, so a
      // first request needs neither.
      result = session->timeline.changes(int_option("after", -1), text_option("epoch").value_or(""),
                                         text_option("start"));
    }
    Json& meta = result["meta"];
    meta["goal"] = window_view.value("goal", Json());
    if (!session->access.is_null()) meta["access"] = session->access;
    meta["host"] = host_;
    meta["hostLabel"] = host_label();
    meta["goalRuntimeAvailable"] = window_view.value("goalRuntimeAvailable", false);
    // Computed while the session is locked and the window's view exists, but stored in the result
    // after the lock is gone.
    goal_submission = goal_submission_locked(*session, window_view);
  }
  // Left until the lock is released because it may read the account files. The provider is taken
  // from the meta the timeline has just filled.
  result["meta"]["draftAccountIdentity"] = draft_account_identity(text_of(result["meta"], "provider"));
  result["meta"]["submissions"] = submission_rows(thread_id);
  result["meta"]["goalSubmission"] = std::move(goal_submission);
  return result;
}

// ---- lists -----------------------------------------------------------------------------------

Json Vantry::host_errors() const {
  MutexLock lock(mutex_);
  return host_errors_;
}

// The two brackets plus one separator per row. This is one byte more than needed unless the list
// is empty: rows of 10 and 12 bytes give 26 for a text of 25. It serves as a size to reserve, not
// as an exact length.
std::size_t ChatListResult::rows_text_size() const {
  std::size_t size = 2;
  for (const auto& row : rows) size += row.head->size() + row.tail->size() + 1;
  return size;
}

// Adds to what `out` already holds. Each row is two pieces of one object: the head lacks its
// closing brace, and the tail starts with a comma and ends with the brace, so neither is valid
// JSON alone.
void ChatListResult::append_rows_text(std::string& out) const {
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += *rows[i].head;
    out += *rows[i].tail;
  }
  out += ']';
}

Json ChatListResult::rows_json() const {
  Json values = Json::array();
  for (const auto& row : rows) values.push_back(Json::parse(*row.head + *row.tail));
  return values;
}

Json Vantry::decorate_row(Json row, const std::string& label) const {
  row["host"] = host_;
  row["hostLabel"] = label;
  const auto project = row.find("_nativeProject");
  if (project != row.end() && project->is_object() && project->contains("id")) {
    const Json& id = (*project)["id"];
    // The host is part of the key, so equal project ids on two hosts stay separate: id 7 on host
    // "local" gives "local|7". A string id is used without its quotes, other types as their JSON
    // text.
    row["projectKey"] = host_ + "|" + (id.is_string() ? id.get<std::string>() : id.dump());
    const std::string name = text_of(*project, "name");
    row["projectName"] = name.empty() ? "未归类" : name;
  } else {
    row["projectKey"] = "unassigned";
    row["projectName"] = "未归类";
  }
  row["recency"] = recency_of(row);
  // A placeholder that prepared_list() overwrites, so the pins are looked up once for a list and
  // not once per row.
  row["vantryPinned"] = false;
  std::string title = text_of(row, "name");
  if (title.empty()) title = text_of(row, "title");
  row["title"] = title.empty() ? "未命名聊天" : title;
  return row;
}

// Turns stored rows into text once and reuses it for later requests. A kept list matches when the
// store hands back the very same rows object and the label is equal; contents are not compared.
// Each list holds its source, so the address cannot be reused by other rows while the list is
// kept.
std::shared_ptr<const Vantry::PreparedList> Vantry::prepared_list(std::shared_ptr<const Json> rows,
                                                                  const std::string& label) {
  {
    MutexLock lock(prepared_mutex_);
    for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
      if ((*it)->source != rows || (*it)->label != label) continue;
      // Moves the match to the front without copying it, which makes the list at the back the one
      // least recently used and the first to go.
      prepared_.splice(prepared_.begin(), prepared_, it);
      return prepared_.front();
    }
  }
  auto list = std::make_shared<PreparedList>();
  list->source = rows;
  list->label = label;
  list->rows.reserve(rows->size());
  const std::set<std::string> pins = pinned_chats();
  for (const Json& saved : *rows) {
    Json row = decorate_row(saved, label);
    // The pin becomes part of the kept text, so a change of pins shows just when the list is
    // prepared again.
    row["vantryPinned"] = pins.count(text_of(row, "id")) != 0;
    PreparedRow prepared;
    prepared.head = compact_json(row);
    prepared.head.pop_back();  // the closing brace: the live fields follow
    prepared.id = text_of(row, "id");
    prepared.origin = text_of(saved, "origin");
    prepared.access_origin = prepared.origin == "cli" ? "cli" : "desktop";
    prepared.pinned = row.value("vantryPinned", false);
    prepared.recency = row.value("recency", std::int64_t{0});
    list->rows.push_back(std::move(prepared));
  }
  // A long list (a far offset) is made for its one request.
  if (rows->size() > kPreparedRows) return list;
  // The rows were prepared without the lock, so two threads may have made the same list. Both
  // results are valid, and the extra entry ages out.
  MutexLock lock(prepared_mutex_);
  prepared_.push_front(list);
  if (prepared_.size() > kPreparedLists) prepared_.pop_back();
  return list;
}

void Vantry::list_source(const ChatListRequest& request, const std::string& label, ChatListResult& out) {
  if (request.source == "wsl") return;  // this host has no WSL chats
  if (request.include_sources) out.sources = store_->available_sources();
  sessions::ListOptions options;
  options.query = request.query;
  // Asks from the start for everything up to the end of the page, because list() merges hosts
  // before it cuts. For offset 40 and limit 20 this host offers 60 rows: the whole page might come
  // from it alone.
  options.limit = request.limit + request.offset;
  options.offset = 0;
  options.archived = request.archived;
  options.source = request.source;
  const auto prepared = prepared_list(store_->list_shared(options), label);

  std::vector<std::shared_ptr<LiveSession>> sessions(prepared->rows.size());
  {
    // One pass under the service lock collects the sessions; their own locks are taken one by one
    // afterwards, so a busy chat does not hold up the service.
    MutexLock lock(mutex_);
    for (std::size_t i = 0; i < prepared->rows.size(); ++i) {
      const PreparedRow& row = prepared->rows[i];
      // Recorded for activity(), which answers just for ids that a list has shown and takes the
      // origin of a newly made session from here.
      listed_.insert(row.id);
      origins_[row.id] = row.origin;
      const auto found = live_.find(row.id);
      if (found != live_.end()) sessions[i] = found->second;
    }
  }
  // Rows without a live session share the live fields of their origin.
  std::map<std::string, std::shared_ptr<const std::string>> idle_fields;
  out.rows.reserve(out.rows.size() + prepared->rows.size());
  for (std::size_t i = 0; i < prepared->rows.size(); ++i) {
    const PreparedRow& row = prepared->rows[i];
    // The head is shared with the prepared list, which it keeps alive.
    ListedRow listed{std::shared_ptr<const std::string>(prepared, &row.head), nullptr, row.pinned, row.recency, row.id,
                     host_};
    if (const auto& session = sessions[i]) {
      std::string fields;
      MutexLock lock(session->mutex);
      // Starts with a comma because it continues the head, whose closing brace was removed. The
      // fields must keep this form for the two pieces to join into one object.
      fields = session->connected ? R"(,"connected":true,"access":)" : R"(,"connected":false,"access":)";
      fields += compact_json(access_record(row.access_origin, *session));
      fields += '}';
      listed.tail = std::make_shared<const std::string>(std::move(fields));
    } else {
      // At most two texts arise here, one for cli and one for desktop, however many idle rows
      // there are.
      auto& shared = idle_fields[row.access_origin];
      if (!shared) {
        shared = std::make_shared<const std::string>(R"(,"connected":false,"access":)" +
                                                     compact_json(access_record(row.access_origin)) +
                                                     "}");
      }
      listed.tail = shared;
    }
    out.rows.push_back(std::move(listed));
  }
}

ChatListResult Vantry::list(const ChatListRequest& request) {
  if (request.source != "all" && request.source != "desktop" && request.source != "cli" && request.source != "wsl") {
    throw InvalidInput(kUnsupportedSource);
  }
  ChatListResult result;
  // A particular host was asked for, so the request goes to its service alone. local_only keeps
  // that service from fanning out again. A failure becomes an entry in the host errors with an
  // empty list instead of failing the call.
  if (request.entry && *request.entry != "desktop" && *request.entry != "all") {
    try {
      auto service = for_host(*request.entry);
      ChatListRequest own = request;
      own.entry.reset();
      own.local_only = true;
      result = service->list(own);
    } catch (const Failure& e) {
      result = ChatListResult{};
      result.host_errors.push_back(
          {{"host", *request.entry}, {"label", request.host_label.value_or("WSL")}, {"error", e.message()}});
    }
    MutexLock lock(mutex_);
    host_errors_ = result.host_errors;
    return result;
  }

  struct Source {
    std::string host;
    std::string label;
    std::shared_ptr<Vantry> service;  // nullptr: this service
    bool wsl = false;
  };
  std::vector<Source> sources{{host_, request.host_label.value_or(host_label()), nullptr, false}};
  std::shared_ptr<HostDirectory> directory;
  {
    MutexLock lock(mutex_);
    directory = directory_;
  }
  // Just the local service fans out, and not when it is itself answering for another one. The
  // entry "desktop" leaves out the WSL hosts but keeps the ssh ones.
  if (directory && host_ == "local" && !request.local_only) {
    for (auto& host : directory->ssh_hosts(true)) sources.push_back({host.id, host.label, host.service, false});
    if (request.entry.value_or("") != "desktop") {
      for (auto& host : directory->wsl_hosts()) sources.push_back({host.id, host.label, host.service, true});
    }
  }
  std::vector<ChatListResult> parts(sources.size());
  // Each call writes to its own element of parts, which was sized beforehand, so the threads need
  // no lock. Errors are kept per host: one that is unreachable leaves the other hosts' chats in
  // the list.
  for_each_parallel(sources.size(), [&](std::size_t i) {
    const Source& source = sources[i];
    try {
      if (!source.service) {
        list_source(request, source.label, parts[i]);
        return;
      }
      ChatListRequest own = request;
      own.entry.reset();
      own.local_only = true;
      own.host_label = source.label;
      // The page is cut after the merge, so every host is asked for rows from 0 to the end of the
      // page, and none applies the offset itself.
      own.limit = request.limit + request.offset;
      own.offset = 0;
      if (source.wsl) own.source = request.source == "all" || request.source == "wsl" ? "wsl" : "desktop";
      parts[i] = source.service->list(own);
    } catch (const Failure& e) {
      parts[i] = ChatListResult{};
      parts[i].host_errors.push_back({{"host", source.host}, {"label", source.label}, {"error", e.message()}});
    } catch (const std::exception& e) {
      log_warning(std::string("Chat list of a host failed: ") + e.what());
      parts[i] = ChatListResult{};
      parts[i].host_errors.push_back(
          {{"host", source.host}, {"label", source.label}, {"error", "暂时无法读取该主机的会话"}});
    }
  });
  std::vector<ListedRow> rows;
  std::set<std::string> available;
  for (auto& part : parts) {
    for (auto& row : part.rows) rows.push_back(std::move(row));
    for (const auto& source : part.sources) {
      if (source.is_string()) available.insert(source.get<std::string>());
    }
    for (auto& error : part.host_errors) result.host_errors.push_back(std::move(error));
  }
  // Newest first (pinned chats first when asked), then by id and host.
  const bool pins = request.pin_order;
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order[i] = i;
  // Sorts indexes so that the rows need not be moved around. The greater tuple comes first: with
  // pin_order a pinned row of recency 100 precedes an unpinned one of 900, and without it both
  // pinned flags are false and 900 leads. Id and host break ties, which keeps equal recencies in
  // the same order from page to page.
  std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    const ListedRow& a = rows[i];
    const ListedRow& b = rows[j];
    const bool a_pinned = pins && a.pinned;
    const bool b_pinned = pins && b.pinned;
    return std::tie(a_pinned, a.recency, a.id, a.host) > std::tie(b_pinned, b.recency, b.id, b.host);
  });
  const auto begin = static_cast<std::size_t>(std::max<std::int64_t>(0, request.offset));
  // Cut to the rows there are: offset 40 and limit 20 over 50 rows gives 40 to 49. An offset past
  // the end makes end smaller than begin, so the loop adds nothing.
  const auto end = std::min(order.size(), begin + static_cast<std::size_t>(std::max<std::int64_t>(0, request.limit)));
  for (std::size_t i = begin; i < end; ++i) result.rows.push_back(std::move(rows[order[i]]));
  if (request.include_sources) {
    for (const auto& source : available) result.sources.push_back(source);
  }
  MutexLock lock(mutex_);
  // Kept for host_errors(), which reports the outcome of the latest list.
  host_errors_ = result.host_errors;
  return result;
}

// ---- activity --------------------------------------------------------------------------------

void Vantry::start_activity_follow(std::vector<std::shared_ptr<LiveSession>> sessions) {
  {
    MutexLock lock(mutex_);
    // One follow run at a time. Chats passed in during a run are not queued; they are picked up by
    // a later activity() call if they are still unconnected.
    if (activity_following_) return;
    activity_following_ = true;
  }
  const bool started = tasks_.start([this, sessions = std::move(sessions)] {
    for (const auto& session : sessions) {
      if (closed_) break;
      {
        MutexLock lock(session->mutex);
        // Set before the attempt, so a chat that fails to attach is not tried again by activity()
        // for 15 seconds.
        session->retry_at = now() + 15s;
      }
      try {
        attach(session, 0ms);
      } catch (const std::exception& e) {
        log_warning(std::string("Activity follow failed: ") + e.what());
      }
    }
    MutexLock lock(mutex_);
    activity_following_ = false;
  });
  if (!started) {
    // The task was refused because the service is closing, so the flag it would have cleared is
    // cleared here.
    MutexLock lock(mutex_);
    activity_following_ = false;
  }
}

Json Vantry::activity(const Json& ids) {
  if (!ids.is_array() || ids.size() > kActivityLimit) throw InvalidInput(kActivityInvalid);
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!id.is_string()) throw InvalidInput(kActivityInvalid);
    // Duplicates are dropped while the order of first mention is kept, and the answer follows that
    // order.
    if (seen.insert(id.get<std::string>()).second) wanted.push_back(id.get<std::string>());
  }
  std::vector<std::pair<std::shared_ptr<LiveSession>, std::string>> chosen;
  {
    MutexLock lock(mutex_);
    for (const auto& id : wanted) {
      // Ids that no list has shown, or that are not thread ids, are left out of the answer without
      // an error.
      if (!listed_.count(id) || !is_thread_id(id)) continue;
      auto& slot = live_[id];
      bool created = false;
      if (!slot) {
        slot = std::make_shared<LiveSession>(id, now(), desktop_.get());
        created = true;
      }
      const auto origin = origins_.find(id);
      if (created) {
        MutexLock session_lock(slot->mutex);
        // Marks a session made for status alone. release_notification_session() may disconnect
        // such a session, but leaves one without this mark connected.
        slot->activity_only = true;
        if (origin != origins_.end() && origin->second == "cli") slot->origin = "cli";
      }
      chosen.emplace_back(slot, id);
    }
  }
  std::vector<std::shared_ptr<LiveSession>> to_follow;
  for (const auto& [session, id] : chosen) {
    MutexLock lock(session->mutex);
    session->touched = now();
    if (!session->connected && now() >= session->retry_at) to_follow.push_back(session);
  }
  // Following runs in the background, so this answer shows the chats as they are now, and a newly
  // followed one appears connected in a later call.
  if (!to_follow.empty() && !closed_) start_activity_follow(std::move(to_follow));

  Json recencies = Json::object();
  try {
    std::vector<std::string> ids_only;
    for (const auto& entry : chosen) ids_only.push_back(entry.second);
    // If the store cannot be read, the rows are still returned, each with recency 0.
    recencies = store_->recencies(ids_only);
  } catch (const std::exception& e) {
    log_warning(std::string("Chat recency unavailable: ") + e.what());
  }
  Json rows = Json::array();
  for (const auto& [session, id] : chosen) {
    Json row = {{"id", id}, {"host", host_}};
    const auto recency = recencies.find(id);
    row["recency"] = recency != recencies.end() && recency->is_number() ? recency->get<std::int64_t>() : 0;
    MutexLock lock(session->mutex);
    row["connected"] = session->connected;
    row["status"] = "unknown";
    row["turnId"] = nullptr;
    row["turnStatus"] = nullptr;
    if (session->connected && session->state.is_object()) {
      const std::string status = text_of(session->state.value("threadRuntimeStatus", Json::object()), "type");
      if (!status.empty()) row["status"] = status;
      // Kept in a local because the turn found below is a pointer into it.
      const Json turns = sessions::ordered_turns(session->state);
      if (const Json* turn = last_identified_turn(turns)) {
        row["turnId"] = (*turn)["turnId"];
        row["turnStatus"] = turn->value("status", Json());
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Json Vantry::subagents(const std::string& thread_id, const std::optional<std::string>& agent_id) {
  if (!is_thread_id(thread_id) || (agent_id && !is_thread_id(*agent_id))) throw InvalidInput(kInvalidThreadId);
  // Without an agent id the answer is the list of the chat's subagents; with one, it is that
  // agent's saved history as a view.
  if (!agent_id) return store_->subagents(thread_id);
  sessions::NormalizeOptions options;
  options.connected = false;
  options.extract_images = tool_image_extractor();
  const Json normalized = sessions::normalize_state(store_->subagent_history(thread_id, *agent_id), options);
  Json view = {{"id", normalized.value("id", Json(*agent_id))},
               {"title", normalized.value("title", Json())},
               {"turns", attachments::public_turns(normalized.value("turns", Json::array()), false)},
               {"historyComplete", normalized.value("historyComplete", true)},
               {"saved", true}};
  // Applied here directly, since this view does not pass through session_view_locked(), which does
  // it for chats.
  strip_private_fields(view);
  return view;
}

Json Vantry::discovery_diagnostics(const std::optional<std::string>& thread_id) {
  if (thread_id && !is_thread_id(*thread_id)) throw InvalidInput(kInvalidThreadId);
  // The store is a plain pointer, so keep holds the service that owns it until the reports are
  // done. For the local entry it is null, as the service is the one running this call.
  struct Source {
    std::string label;
    sessions::ChatStore* store;
    bool remote;
    std::shared_ptr<Vantry> keep;
  };
  std::vector<Source> sources{{"local", store_.get(), false, nullptr}};
  std::shared_ptr<HostDirectory> directory;
  {
    MutexLock lock(mutex_);
    directory = directory_;
  }
  if (directory && host_ == "local") {
    std::size_t position = 0;
    for (auto& host : directory->ssh_hosts(true)) {
      // Counted for hosts without a service too, so a label keeps the host's place in the
      // directory: if the second of three has none, the labels are remote-1 and remote-3.
      ++position;
      if (host.service) sources.push_back({"remote-" + std::to_string(position), &host.service->store(), true, host.service});
    }
  }
  std::vector<Json> reports(sources.size());
  for_each_parallel(sources.size(), [&](std::size_t i) {
    const Source& source = sources[i];
    try {
      Json report = source.store->discovery_diagnostics(thread_id);
      report["host"] = source.label;
      reports[i] = std::move(report);
    } catch (const std::exception&) {
      // Gives fixed codes in place of the exception's text, so a report has the same form whatever
      // went wrong.
      reports[i] = {{"host", source.label},
                    {"status", "unavailable"},
                    {"phase", source.remote ? "ssh" : "store"},
                    {"reason", source.remote ? "remote_read_failed" : "store_read_failed"}};
    }
  });
  Json hosts = Json::array();
  for (auto& report : reports) hosts.push_back(std::move(report));
  return {{"schemaVersion", 1},
          {"generatedAt", static_cast<std::int64_t>(clock_->now())},
          {"remoteHostCount", sources.size() - 1},
          {"hosts", std::move(hosts)}};
}

// ---- notification feed -----------------------------------------------------------------------

std::shared_ptr<NotificationEvent> Vantry::notification_event() const {
  MutexLock lock(mutex_);
  return notification_event_;
}

void Vantry::share_notification_event(std::shared_ptr<NotificationEvent> event) {
  MutexLock lock(mutex_);
  notification_event_ = std::move(event);
}

Json Vantry::notification_candidates() {
  Json candidates = Json::array();
  // Wrapped in a lambda so that an early return gives up just this host's own changes; the other
  // hosts below are still asked.
  [&] {
    try {
      desktop_->connect();
    } catch (const std::exception&) {
      return;
    }
    const auto client = desktop_->connection_id();
    std::int64_t cursor = 0;
    std::set<std::string> boundary;
    {
      MutexLock lock(mutex_);
      if (client != notification_client_id_) {
        // A new desktop connection may have missed changes: start over.
        notification_client_id_ = client;
        notification_cursor_ = 0;
        notification_boundary_.clear();
      }
      cursor = notification_cursor_;
      boundary = notification_boundary_;
    }
    Json changes;
    try {
      changes = store_->notification_changes(cursor);
    } catch (const std::exception&) {
      return;
    }
    std::int64_t next = cursor;
    // The cursor moves to the newest change seen and stays put when there is none, so it cannot go
    // backwards.
    for (const auto& change : changes) next = std::max(next, change.value("changed_at", std::int64_t{0}));
    std::set<std::string> next_boundary;
    for (const auto& change : changes) {
      const std::string id = text_of(change, "id");
      const auto at = change.value("changed_at", std::int64_t{0});
      if (at == next) next_boundary.insert(id);
      // Several chats may change at the same moment, so the cursor alone cannot tell which were
      // reported. With cursor 100 and boundary {a}, the changes a at 100, b at 100 and c at 105
      // yield b and c; the next cursor is 105 with boundary {c}.
      if (at > cursor || !boundary.count(id)) candidates.push_back({{"id", id}, {"host", host_}});
    }
    MutexLock lock(mutex_);
    notification_cursor_ = next;
    notification_boundary_ = std::move(next_boundary);
  }();
  std::shared_ptr<HostDirectory> directory;
  std::shared_ptr<NotificationEvent> event;
  {
    MutexLock lock(mutex_);
    directory = directory_;
    event = notification_event_;
  }
  if (directory && host_ == "local") {
    std::vector<HostDirectory::Host> hosts = directory->ssh_hosts(true);
    for (auto& host : directory->wsl_hosts()) hosts.push_back(std::move(host));
    for (auto& host : hosts) {
      if (!host.service) continue;
      // Hands the other service this one's event, so that a probe finishing there wakes the same
      // waiter.
      host.service->share_notification_event(event);
      for (auto& candidate : host.service->notification_candidates()) candidates.push_back(std::move(candidate));
    }
  }
  return candidates;
}

Json Vantry::notification_updates() {
  std::set<std::string> dirty;
  std::shared_ptr<HostDirectory> directory;
  {
    MutexLock lock(dirty_mutex_);
    // Takes the whole set and leaves an empty one, so marks made from now on go to the next call.
    // An id skipped below is not put back; it returns when the chat is marked again.
    dirty.swap(notification_dirty_);
  }
  {
    MutexLock lock(mutex_);
    directory = directory_;
  }
  Json updates = Json::array();
  for (const auto& id : dirty) {
    const auto session = live_session(id);
    if (!session) continue;
    MutexLock lock(session->mutex);
    if (!session->connected || !session->state.is_object()) continue;
    // A change is passed on if the chat is watched, active, waiting on a request or has a turn in
    // progress. Changes to an idle chat nobody watches are dropped.
    bool matters = session->watched ||
                   text_of(session->state.value("threadRuntimeStatus", Json::object()), "type") == "active";
    const auto requests = session->state.find("requests");
    matters = matters || (requests != session->state.end() && requests->is_array() && !requests->empty());
    if (!matters) {
      for (const auto& turn : sessions::ordered_turns(session->state)) {
        if (turn.is_object() && turn.value("status", "") == "inProgress") matters = true;
      }
    }
    if (matters) updates.push_back({{"id", id}, {"host", host_}});
  }
  if (directory && host_ == "local") {
    std::vector<HostDirectory::Host> hosts = directory->ssh_hosts(true);
    for (auto& host : directory->wsl_hosts()) hosts.push_back(std::move(host));
    for (auto& host : hosts) {
      if (!host.service) continue;
      for (auto& update : host.service->notification_updates()) updates.push_back(std::move(update));
    }
  }
  return updates;
}

// Returns the chat's session at once and, where needed, starts a background probe to connect it.
// The caller may therefore get an unconnected session and can look at notification_probe_until to
// see how long an answer may take.
std::shared_ptr<LiveSession> Vantry::notification_session(const std::string& thread_id) {
  bool created = false;
  auto session = find_or_create(thread_id, &created);
  if (created) {
    MutexLock lock(session->mutex);
    session->activity_only = true;
  }
  bool eligible = false;
  {
    MutexLock lock(session->mutex);
    // The 10 second window opens when watching begins; later calls for a chat already watched do
    // not extend it here.
    if (!session->watched) session->notification_probe_until = now() + 10s;
    session->watched = true;
    eligible = !session->connected && !session->notification_connecting && !closed_ && now() >= session->retry_at;
  }
  if (!eligible) return session;
  bool slot = false;
  {
    // Slots limit how many probes run at once across all chats. One taken here must be returned
    // through free_slot on every way out, or the service would in time stop probing.
    MutexLock lock(mutex_);
    if (notification_slots_ > 0) {
      --notification_slots_;
      slot = true;
    }
  }
  const auto free_slot = [this] {
    MutexLock lock(mutex_);
    ++notification_slots_;
  };
  {
    MutexLock lock(session->mutex);
    if (!slot) {
      // No slot was free: the window is renewed and retry_at is left alone, so the next call may
      // try again at once.
      session->notification_probe_until = now() + 10s;
      return session;
    }
    if (session->notification_connecting || session->connected) {
      free_slot();
      return session;
    }
    // Marks the probe as running before the task starts, which keeps a second caller from starting
    // another for the same chat.
    session->notification_connecting = true;
    session->retry_at = now() + 15s;
    session->notification_probe_until = now() + 10s;
  }
  const bool started = tasks_.start([this, session, free_slot] {
    const auto started = std::chrono::steady_clock::now();
    try {
      attach(session, 0ms);
    } catch (const std::exception&) {
      // A chat the desktop does not have is simply not connected.
    }
    {
      MutexLock lock(session->mutex);
      // Cleared before the waiters are woken, so they find the probe finished when they look. This
      // runs after a failed attach as well.
      session->notification_connecting = false;
    }
    session->condition.notify_all();
    free_slot();
    notification_event()->set();
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    char line[128];
    std::snprintf(line, sizeof line, "notification stage=probe source=%s work_ms=%.1f",
                  host_ == "local" ? "local" : "remote", elapsed);
    log_info(line);
  });
  // The task will not run, so the mark and the slot it would have released are released here.
  if (!started) {
    {
      MutexLock lock(session->mutex);
      session->notification_connecting = false;
    }
    free_slot();
  }
  return session;
}

// Ends the watch on a chat and disconnects it if nothing else needs it. False means an attach is
// under way and nothing was changed, so the caller has to try again later; true means the watch is
// over, even if the chat stays connected.
bool Vantry::release_notification_session(const std::shared_ptr<LiveSession>& session) {
  std::unique_lock attaching(session->attach_lock, std::try_to_lock);
  if (!attaching.owns_lock()) return false;
  sessions::ChatRuntime* followed = nullptr;
  sessions::ChatHandle chat{session->id, std::nullopt};
  {
    MutexLock lock(session->mutex);
    session->watched = false;
    // A viewer, a session opened for more than activity, or a queued submission still needs the
    // connection, so just the watch ends.
    if (session->viewers > 0 || !session->activity_only || !queued_submissions(session->id).empty()) return true;
    if ((session->connected || session->discovering) && session->runtime_can().follows_owner) {
      followed = session->runtime;
    }
    chat.owner = session->owner;
  }
  if (followed != nullptr) {
    try {
      // Called without the session's lock, while attach_lock is still held so that no new attach
      // can begin in the middle.
      followed->unfollow(chat);
    } catch (const std::exception&) {
      // Nothing more to stop.
    }
  }
  MutexLock lock(session->mutex);
  session->connected = false;
  session->discovering = false;
  // The revision belongs to the connection just ended, so it is dropped along with it.
  session->revision.reset();
  session->changed();
  return true;
}

}  // namespace pelorin::app
