// The desktop's sidebar organization of a chat — its native project and section — read and
// changed through the runtime's own requests, each change under a receipt recorded before it is
// sent; a change whose outcome was not seen blocks further changes of that chat until a read
// shows it.
#include <algorithm>
#include <set>

#include "app/service/service.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace pelorin::app {

namespace {

constexpr const char* kBadChange = "会话分类设置无效";
constexpr const char* kUnsettled = "原生分类结果待核对，请刷新会话列表";
constexpr const char* kMovedElsewhere = "会话分类已在其他客户端更新，请刷新后重试";
// Bounds the listing at 100 requests of up to 100 rows, so 10,000 rows; if the hundredth answer
// still names a next cursor, the listing fails rather than returning a part.
constexpr std::size_t kPages = 100;

// A failure that proves the change was not sent.
struct NotSent : InvalidInput {
  using InvalidInput::InvalidInput;
};

// The fields that must stay equal across a change. They are compared before sending, after sending
// and when an old receipt is settled, so a chat that moved to another directory or provider does
// not pass for the same one.
Json identity_of(const Json& thread) {
  return {{"id", thread.value("id", Json())}, {"cwd", thread.value("cwd", Json())},
          {"modelProvider", thread.value("modelProvider", Json())}};
}

// Anything but "project" maps to the section field, so a kind from a request has to be checked
// before it is used here.
const char* value_key(const std::string& kind) { return kind == "project" ? "projectId" : "sectionId"; }

// Follows the cursors to the end and keeps only id and name of each row.
Json listed(codex::ThreadRuntime& runtime, const std::string& method) {
  Json rows = Json::array();
  std::set<std::string> seen;
  Json cursor = nullptr;
  for (std::size_t page = 0;; ++page) {
    if (page == kPages) throw NotSent("原生侧边栏列表过长，请在电脑端整理后重试");
    Json params = {{"limit", 100}};
    if (!cursor.is_null()) params["cursor"] = cursor;
    const Json answer = runtime.request(method, params);
    for (const Json& row : array_field(answer, "data")) {
      rows.push_back({{"id", row.value("id", Json())}, {"name", row.value("name", Json())}});
    }
    const Json* next = field(answer, "nextCursor");
    if (next == nullptr || next->is_null()) return rows;
    // A cursor seen before would make the loop go round: after "a", "b", "a" the third insert
    // fails and the listing stops with an error.
    if (!next->is_string() || !seen.insert(next->get<std::string>()).second) {
      throw NotSent("原生侧边栏列表已变化，请刷新后重试");
    }
    cursor = *next;
  }
}

// Null stands for no project or section; otherwise 1 to 200 bytes, not characters.
bool valid_target(const Json& value) {
  return value.is_null() || (value.is_string() && !value.get<std::string>().empty() && value.get<std::string>().size() <= 200);
}

}  // namespace

// A null `change` only reads. A real one goes through fixed steps: settle older receipts, validate
// against a fresh snapshot, record as "unknown", send, read back, confirm. The chat's action lock
// and the ledger lock are held throughout, so two changes of one chat cannot interleave.
Json Vantry::organization(const std::string& thread_id, const Json& change) {
  if (!is_thread_id(thread_id)) throw InvalidInput(kBadChange);
  std::string receipt_id;
  if (!change.is_null()) {
    // Exactly these four fields, so a request with an extra one is refused. The kind and both
    // targets are checked later, once the snapshot is there.
    const bool shaped = change.is_object() && change.size() == 4 && change.contains("id") && change.contains("kind") &&
                        change.contains("targetId") && change.contains("expectedId") && change["id"].is_string() &&
                        is_thread_id(change["id"].get<std::string>());
    if (!shaped) throw InvalidInput(kBadChange);
    receipt_id = change["id"].get<std::string>();
  }
  return gated([&]() -> Json {
    auto session = this->session(thread_id, false, false);
    std::string saved_cwd;
    {
      // Released again before `action_lock` is taken, since that lock comes before `mutex` in the
      // order LiveSession sets.
      MutexLock lock(session->mutex);
      if (session->origin == "cli") throw InvalidInput("此功能请在原 CLI 中操作。");
      saved_cwd = session->saved_cwd.value_or("");
    }
    std::lock_guard acting(session->action_lock);
    KeyedLedger& ledger = start_work_->organization;
    std::lock_guard receipts(ledger.mutex);
    Json recorded;
    if (!receipt_id.empty()) {
      if (const Json* found = ledger.find(receipt_id)) {
        recorded = *found;
        // The receipt is stored without its own id, so the id is removed before comparing.
        // Repeating an id with the same chat and fields is a retry; repeating it with "p2" where
        // "p1" was recorded is refused.
        Json asked = change;
        asked.erase("id");
        if (text_of(recorded, "id") != thread_id || recorded.value("change", Json()) != asked) {
          throw InvalidInput("相同请求标识不能用于不同操作");
        }
      }
    }
    return codex::run_in_runtime(runtime_options(codex_home_, kUnsettled), [&](codex::ThreadRuntime& runtime) -> Json {
      // Turns are left out, as only the chat's metadata is needed. An empty saved directory skips
      // the directory check.
      const auto read = [&] {
        const Json answer = runtime.request("thread/read", {{"threadId", thread_id}, {"includeTurns", false}});
        const Json& thread = object_field(answer, "thread");
        if (text_of(thread, "id") != thread_id) throw NotSent("原会话工作目录已变化，请刷新后重试");
        if (!saved_cwd.empty() && text_of(thread, "cwd") != saved_cwd) throw NotSent("原会话工作目录已变化，请刷新后重试");
        return thread;
      };
      const auto snapshot = [&](const Json& thread) {
        return Json{{"id", thread_id}, {"projectId", thread.value("projectId", Json())},
                    {"sectionId", thread.value("sectionId", Json())}, {"identity", identity_of(thread)},
                    {"projects", listed(runtime, "project/list")}, {"sections", listed(runtime, "threadSection/list")},
                    {"status", "confirmed"}, {"host", host_}};
      };
      Json thread = read();
      Json snap = snapshot(thread);

      // An earlier change whose answer was lost is settled only by what the desktop now shows.
      for (auto& [id, receipt] : ledger.entries().items()) {
        if (text_of(receipt, "id") != thread_id || text_of(receipt, "status") != "unknown") continue;
        const Json& was = receipt["change"];
        // A receipt for project "p1" is confirmed only if the chat now shows "p1" under the same
        // identity. A missing field reads as null, so a recorded move to no project matches a chat
        // without one.
        if (snap[value_key(text_of(was, "kind"))] != was.value("targetId", Json()) ||
            receipt.value("identity", Json()) != snap["identity"]) {
          throw InvalidInput("此前分类操作仍待核对；不会重复提交，请先在原客户端核对");
        }
        receipt["status"] = "confirmed";
        ledger.save();
      }
      if (change.is_null()) return snap;
      if (!recorded.is_null()) {
        // Read from the ledger again, not from `recorded`: that copy was made before the loop
        // above, which may just have confirmed this receipt. Nothing is sent for a retry.
        snap["status"] = ledger.find(receipt_id)->value("status", Json());
        return snap;
      }

      const std::string kind = text_of(change, "kind");
      if (kind != "project" && kind != "section") throw InvalidInput(kBadChange);
      const Json& target = change["targetId"];
      const Json& expected = change["expectedId"];
      if (!valid_target(target) || !valid_target(expected)) throw InvalidInput(kBadChange);
      if (!target.is_null()) {
        // The target must be in the lists just read; null has nothing to look up.
        const Json& choices = snap[kind == "project" ? "projects" : "sections"];
        if (std::none_of(choices.begin(), choices.end(), [&](const Json& c) { return c.value("id", Json()) == target; })) {
          throw InvalidInput("目标项目或分区已移除，请刷新后重试");
        }
      }
      const Json current = snap[value_key(kind)];
      // Tested before the expected value, so a chat already at "p2" answers a move from "p1" to
      // "p2" with success, without a receipt or a request.
      if (current == target) return snap;
      if (current != expected) throw InvalidInput(kMovedElsewhere);

      Json asked = change;
      asked.erase("id");
      // Written before the request goes out: if the process dies in between, the next call finds
      // the "unknown" receipt and checks it instead of sending twice.
      ledger.put(receipt_id, {{"id", thread_id}, {"change", asked}, {"identity", snap["identity"]}, {"status", "unknown"}});
      try {
        // The lists took further requests since the first read, so the chat is read once more
        // right before sending and must still be where the snapshot had it.
        const Json again = read();
        if (again.value(value_key(kind), Json()) != current || identity_of(again) != snap["identity"]) {
          throw NotSent(kMovedElsewhere);
        }
        if (kind == "project") {
          // The two requests clear differently: the project is removed with an empty string, the
          // section with null.
          runtime.request("thread/metadata/update",
                          {{"threadId", thread_id}, {"projectId", target.is_null() ? Json("") : target}});
        } else {
          runtime.request("thread/section/move", {{"threadId", thread_id}, {"sectionId", target}});
        }
        // The answer to the request is not taken as proof; the chat itself has to show the target.
        const Json after = read();
        if (after.value(value_key(kind), Json()) != target || identity_of(after) != snap["identity"]) {
          throw codex::CreationError(kUnsettled);
        }
        snap = snapshot(after);
      } catch (const NotSent&) {
        ledger.erase(receipt_id);
        throw;
      } catch (const std::exception& e) {
        log_warning(std::string("sidebar change unsettled: ") + e.what());
        // The receipt stays "unknown", so the loop above must settle it before this chat can be
        // changed again.
        throw codex::CreationError("原生分类结果待核对；不会重复提交，请先在原客户端核对");
      }
      Json done = *ledger.find(receipt_id);
      done["status"] = "confirmed";
      ledger.put(receipt_id, done);
      return snap;
    });
  });
}

}  // namespace pelorin::app
