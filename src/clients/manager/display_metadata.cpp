/*
 * Two ledgers are edited here under their locks by working on a local value of the entries and
 * putting back one whole entry. A display change stores its effect and its request receipt in a
 * single put, so a refusal thrown before that leaves the ledger as it was. A native rename stores
 * its receipt as "unknown" before dispatching. The receipt is then erased if nothing was sent,
 * confirmed once a fresh read shows the title, or left to hold back later renames of that chat.
 */
#include "clients/manager/display_metadata.hpp"

#include <mutex>

#include "clients/manager/integration_adapter.hpp"
#include "clients/manager/write_requests.hpp"
#include "core/failure.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace pelorin::clients {

namespace {

constexpr const char* kCorrupt = "会话显示设置记录无效";
constexpr const char* kBadChange = "会话显示设置无效";
constexpr const char* kTitle = "请输入 1–120 字的名称";
constexpr const char* kReused = "相同请求标识不能用于不同操作";
constexpr const char* kBadRename = "聊天改名请求无效";
constexpr const char* kRenameTitle = "请输入 1–120 字的聊天名称";
// Thrown before anything is sent, while an older rename is unproven; kRenameUnknown is for the
// rename just dispatched.
constexpr const char* kEarlierUnknown = "此前改名结果待核对；不会重复提交，请先在原客户端核对";
constexpr const char* kRenameUnknown = "改名结果待核对；不会重复提交，请先在原客户端核对";
constexpr const char* kNotSent = "原会话状态已变化，请刷新后重试";

// Gives the record all four containers, replacing any of the wrong type, so callers can index them
// unchecked. The reference points into `all`, which must outlive it, and nothing is saved until a
// caller puts the record.
Json& scope_record(Json& all, const std::string& scope) {
  Json& record = all[scope];
  if (!record.is_object()) record = Json::object();
  for (const char* key : {"sessions", "requests"}) {
    if (!record.contains(key) || !record[key].is_object()) record[key] = Json::object();
  }
  for (const char* key : {"projects", "sections"}) {
    if (!record.contains(key) || !record[key].is_array()) record[key] = Json::array();
  }
  return record;
}

// The limit applies after trimming and counts code points, not bytes: 120 Chinese characters pass
// although they take 360 bytes.
std::string checked_title(const Json& title, const char* message) {
  if (!title.is_string()) throw InvalidInput(message);
  const std::string trimmed = trim_text(title.get<std::string>());
  if (trimmed.empty() || code_point_count(trimmed) > 120) throw InvalidInput(message);
  return trimmed;
}

// Equal size plus every listed key present leaves no room for an extra key, provided the listed
// keys are distinct.
bool exact_keys(const Json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object() || body.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!body.contains(key)) return false;
  }
  return true;
}

// The pointer leads into `list`, so it is good only while that list is unchanged.
const Json* by_id(const Json& list, const Json& id) {
  for (const Json& item : list) {
    if (item.is_object() && item.value("id", Json()) == id) return &item;
  }
  return nullptr;
}

// Needs a record that went through scope_record, because indexing a const value cannot create a
// missing member. A chat with no entry gets null ids and no title.
Json snapshot_of(const Json& record, const std::string& sid) {
  const Json session = record["sessions"].value(sid, Json::object());
  Json out = {{"projectId", session.value("projectId", Json())},
              {"sectionId", session.value("sectionId", Json())},
              {"projects", record["projects"]},
              {"sections", record["sections"]},
              {"scope", "vantry"},
              {"sectionScope", "vantry"},
              {"status", "confirmed"}};
  if (session.contains("title")) out["title"] = session["title"];
  return out;
}

}  // namespace

Json DisplayMetadata::snapshot(const std::string& scope, const std::string& sid) {
  std::lock_guard lock(ledger_.mutex);
  Json all = ledger_.entries(kCorrupt);
  return snapshot_of(scope_record(all, scope), sid);
}

void DisplayMetadata::decorate(const std::string& scope, Json& row) {
  if (!row.is_object() || !row.contains("id") || !row["id"].is_string()) return;
  std::lock_guard lock(ledger_.mutex);
  // The entry is read in place here, without scope_record, so each part is checked before use and
  // the lock must be held to the end.
  const Json* record = ledger_.find(scope);
  if (record == nullptr || !record->is_object() || !record->contains("sessions")) return;
  const Json& sessions = (*record)["sessions"];
  const auto found = sessions.find(row["id"].get<std::string>());
  if (found == sessions.end() || !found->is_object()) return;
  if (found->contains("title")) {
    // Has to run before the next line overwrites the title; a row without one gets null.
    row["nativeTitle"] = row.value("title", Json());
    row["title"] = (*found)["title"];
    row["renameScope"] = "vantry";
  }
  for (const auto& [key, list] : {std::pair{"projectId", "projects"}, std::pair{"sectionId", "sections"}}) {
    if (!found->contains(key) || !record->contains(list)) continue;
    // A choice that was cleared to null or names no listed item adds no field to the row.
    if (const Json* item = by_id((*record)[list], (*found)[key])) {
      const std::string field = std::string(key) == "projectId" ? "vantryProject" : "vantrySection";
      row[field] = {{"id", (*item)["id"]}, {"name", item->value("title", "")}, {"scope", "vantry"}};
    }
  }
}

Json DisplayMetadata::change(const std::string& scope, const std::string& sid, const Json& body) {
  const std::string kind = body.is_object() && body.contains("kind") && body["kind"].is_string()
                               ? body["kind"].get<std::string>()
                               : std::string();
  const bool titled = kind == "rename" || kind == "create-project" || kind == "create-section";
  const bool chosen = kind == "project" || kind == "section";
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string() ||
      !canonical_uuid(body["id"].get<std::string>()) || (!titled && !chosen)) {
    throw InvalidInput(kBadChange);
  }
  // The later const lookups of title, targetId and expectedId rely on these exact key sets.
  if (titled && !exact_keys(body, {"id", "kind", "title"})) throw InvalidInput(kBadChange);
  if (chosen && !exact_keys(body, {"id", "targetId", "kind", "expectedId"})) throw InvalidInput(kBadChange);
  const std::string id = *canonical_uuid(body["id"].get<std::string>());
  std::lock_guard lock(ledger_.mutex);
  Json all = ledger_.entries(kCorrupt);
  Json& record = scope_record(all, scope);
  // The receipt keeps the body as sent, minus its id. The title in it is untrimmed, so resending
  // "Work" as "Work " under the same id counts as a different operation.
  Json change = body;
  change.erase("id");
  // A repeat applies nothing and answers the present snapshot, which may already include later
  // changes.
  if (const auto seen = record["requests"].find(id); seen != record["requests"].end()) {
    if (seen->value("sid", "") != sid || seen->value("change", Json()) != change) throw InvalidInput(kReused);
    return snapshot_of(record, sid);
  }
  Json& session = record["sessions"][sid];
  if (!session.is_object()) session = Json::object();
  if (kind == "rename") {
    session["title"] = checked_title(body["title"], kTitle);
  } else if (titled) {
    const std::string title = checked_title(body["title"], kTitle);
    const char* list = kind == "create-project" ? "projects" : "sections";
    Json target;
    // Creating a title that exists selects the existing item instead of adding a second; if
    // several share it, the last one wins.
    for (const Json& item : record[list]) {
      if (item.value("title", "") == title) target = item["id"];
    }
    if (target.is_null()) {
      target = uuid4();
      record[list].push_back({{"id", target}, {"title", title}});
    }
    session[kind == "create-project" ? "projectId" : "sectionId"] = target;
  } else {
    const char* list = kind == "project" ? "projects" : "sections";
    const char* field = kind == "project" ? "projectId" : "sectionId";
    const Json current = session.value(field, Json());
    // Guards against a stale view: if the chat is in project A and the request expects B, or null,
    // it is refused. A chat without a choice expects null.
    if (body["expectedId"] != current) throw InvalidInput(kNotSent);
    // A null target clears the choice; any other must already be in the list.
    if (!body["targetId"].is_null() && by_id(record[list], body["targetId"]) == nullptr) throw InvalidInput(kBadChange);
    session[field] = body["targetId"];
  }
  record["requests"][id] = {{"sid", sid}, {"change", change}};
  ledger_.put(scope, record);
  return snapshot_of(record, sid);
}

// Only the title goes; project, section and request receipts stay. Repeating an old rename id
// therefore does not bring the title back.
void DisplayMetadata::clear_alias(const std::string& scope, const std::string& sid) {
  std::lock_guard lock(ledger_.mutex);
  Json all = ledger_.entries(kCorrupt);
  if (!all.contains(scope)) return;
  Json record = scope_record(all, scope);
  if (!record["sessions"].contains(sid) || !record["sessions"][sid].contains("title")) return;
  record["sessions"][sid].erase("title");
  ledger_.put(scope, record);
}

// The entry of `scoped_id` maps request ids to {title, status}. Both callbacks run while the
// ledger lock is held.
Json RenameCommands::perform(const std::string& scoped_id, const Json& body, const std::function<Json()>& read,
                             const std::function<Json(const Json&)>& dispatch) {
  if (!exact_keys(body, {"id", "title"}) || !body["id"].is_string() || !canonical_uuid(body["id"].get<std::string>())) {
    throw InvalidInput(kBadRename);
  }
  const std::string id = *canonical_uuid(body["id"].get<std::string>());
  const std::string title = checked_title(body["title"], kRenameTitle);
  std::lock_guard lock(ledger_.mutex);
  Json all = ledger_.entries(kCorrupt);
  Json chat = all.value(scoped_id, Json::object());
  if (!chat.is_object()) chat = Json::object();
  // A known id is never dispatched again. The answer pairs the current row with the stored status,
  // so an "unknown" receipt still reads "unknown" here even if the title now matches.
  if (const auto seen = chat.find(id); seen != chat.end()) {
    if (seen->value("title", "") != title) throw InvalidInput(kReused);
    Json answer = read();
    answer["status"] = seen->value("status", "unknown");
    answer["scope"] = "native";
    return answer;
  }
  // A request id belongs to one chat, so its use under any other entry is refused.
  for (const auto& [other, receipt] : all.items()) {
    if (other != scoped_id && receipt.is_object() && receipt.contains(id)) throw InvalidInput(kReused);
  }
  const Json before = read();
  // An unproven rename to "A" is settled only if the chat now shows "A"; otherwise nothing is
  // sent. These confirmations are saved by the put below.
  for (auto& [other, receipt] : chat.items()) {
    if (receipt.value("status", "") != "unknown") continue;
    if (before.value("title", Json()) != receipt.value("title", Json())) throw InvalidInput(kEarlierUnknown);
    receipt["status"] = "confirmed";
  }
  chat[id] = {{"title", title}, {"status", "unknown"}};
  // Saved before dispatch, so an interruption during the call still leaves a receipt that stops a
  // blind resend.
  ledger_.put(scoped_id, chat);
  Json sent;
  try {
    sent = dispatch(Json{{"title", title}});
  } catch (const ResumePreflightBlocked&) {
    // Nothing was dispatched, so the receipt is dropped and the same id may be tried again.
    chat.erase(id);
    ledger_.put(scoped_id, chat);
    throw;
  } catch (const Failure&) {
    // The rename may or may not have happened, so the receipt stays "unknown".
    throw VantryUnavailable(kRenameUnknown);
  }
  // The adapter can also report in its answer that nothing was sent; the receipt is dropped just
  // the same.
  if (sent.is_object() && sent.value("notSent", false)) {
    chat.erase(id);
    ledger_.put(scoped_id, chat);
    throw InvalidInput(sent.value("message", std::string(kNotSent)));
  }
  // The dispatch answer alone is no proof: only a fresh read showing the trimmed title confirms
  // the receipt.
  Json after = read();
  if (after.value("title", Json()) != Json(title)) throw InvalidInput(kRenameUnknown);
  chat[id]["status"] = "confirmed";
  ledger_.put(scoped_id, chat);
  after["status"] = "confirmed";
  after["scope"] = "native";
  return after;
}

}  // namespace pelorin::clients
