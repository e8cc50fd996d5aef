/*
 * Makes an archive command run at most once per request id by writing a pessimistic outcome before
 * the dispatch and replacing it afterwards. The ledger lock spans the lookup, both writes and the
 * dispatch, so two callers with one id cannot both find it unused.
 */
#include "clients/manager/archive_record.hpp"

#include <mutex>

#include "clients/manager/integration_adapter.hpp"

namespace pelorin::clients {

namespace {

constexpr const char* kCorrupt = "归档记录无效，请查看本机日志";
constexpr const char* kReused = "相同请求标识不能用于不同操作";
constexpr const char* kUnknown = "归档结果待核对，请在原客户端核对；不会重复提交";

}  // namespace

Json ArchiveRecord::perform(const std::string& scoped_id, const Json& request, const std::function<void()>& check,
                            const std::function<Json()>& dispatch) {
  const std::string id = request["id"].get<std::string>();
  std::lock_guard lock(ledger_.mutex);
  Json all = ledger_.entries(kCorrupt);
  // Searches all chats, not just this one, because an id already used for another chat must be
  // refused.
  for (const auto& [other, entries] : all.items()) {
    if (!entries.is_object() || !entries.contains(id)) continue;
    const Json& entry = entries[id];
    if (other != scoped_id || entry.value("archived", Json()) != request["archived"] ||
        entry.value("disconnect", false) != request.value("disconnect", false)) {
      throw InvalidInput(kReused);
    }
    // The stored outcome is returned whatever it was, even "blocked". A new attempt needs a new
    // request id.
    return entry.value("outcome", Json::object());
  }
  check();
  Json entries = all.value(scoped_id, Json::object());
  Json entry = {{"archived", request["archived"]},
                {"disconnect", request.value("disconnect", false)},
                {"outcome", {{"status", "unknown"}, {"id", id}, {"archived", request["archived"]}, {"message", kUnknown}}}};
  entries[id] = entry;
  // Written before dispatch, so a process that stops midway leaves "unknown" behind. If this write
  // throws, nothing is sent.
  ledger_.put(scoped_id, entries);
  Json outcome;
  try {
    const Json answer = dispatch();
    outcome = answer.is_object() ? answer : Json::object();
    // An answer without a status, including one that is not an object, counts as confirmed.
    if (!outcome.contains("status")) outcome["status"] = "confirmed";
    outcome["id"] = id;
    outcome["archived"] = request["archived"];
  } catch (const ResumePreflightBlocked& e) {
    outcome = {{"status", "blocked"}, {"id", id}, {"archived", request["archived"]}, {"message", e.message()}};
  } catch (const Refusal& e) {
    outcome = entry["outcome"];
    outcome["message"] = e.message();
  } catch (const std::exception&) {
    outcome = entry["outcome"];
  }
  entries[id]["outcome"] = outcome;
  ledger_.put(scoped_id, entries);
  return outcome;
}

}  // namespace pelorin::clients
