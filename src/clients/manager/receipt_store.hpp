// ReceiptStore: the SQLite receipt table that makes every integration mutation happen at most
// once. A row (request id, fingerprint of the operation, outcome record) is written before
// anything is dispatched; a repeated id answers the stored outcome and dispatches nothing.
// Besides `requests`, `request_chats` (made on first use) says which provider and chat a request
// belongs to, so that the user — or a later read that shows the request — can settle an outcome
// left "unknown".
// Threading: every member is thread-safe; one plain lock guards the connection and is never held
// across an adapter call.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace pelorin::clients {

inline constexpr const char* kUnknownOutcome = "结果待核对，请检查桌面原会话；相同请求不会重复执行";
inline constexpr const char* kReceiptsBusy = "接入的操作记录正被另一网关占用，请停止旧网关后重试";
inline constexpr const char* kReusedRequestId = "相同请求 ID 不能用于不同操作";

class ReceiptStore {
 public:
  // Opens `file`, creating it (mode 0600) and the `requests` table when `create`; an existing
  // file is required otherwise (std::runtime_error when missing).
  explicit ReceiptStore(const std::filesystem::path& file, bool create = true);
  ReceiptStore(const ReceiptStore&) = delete;
  ReceiptStore& operator=(const ReceiptStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Records (id, fingerprint, the "unknown" outcome) unless the id exists, together with its
  // provider and chat. Answers nothing when the row is new (the caller dispatches), else the
  // stored outcome; another fingerprint under the id is refused. A database that another
  // process holds is refused (VantryUnavailable) and nothing is recorded.
  std::optional<Json> begin(const std::string& id, const std::string& fingerprint, const std::string& provider,
                            const std::string& sid);
  // Stores the outcome of a request begun above.
  void finish(const std::string& id, const Json& outcome);
  // Whether any row's outcome is still "unknown" or "queued" (archiving waits for them).
  bool has_open();
  // Ids of the "unknown" rows of one chat.
  std::set<std::string> unknown_of(const std::string& provider, const std::string& sid);
  // The user settles an "unknown" outcome of this chat by ignoring it: the outcome becomes
  // {"status": "ignored", ...}; anything else is refused.
  Json ignore(const std::string& provider, const std::string& sid, const std::string& id);
  // A read of the chat showed the request: an "unknown" outcome becomes "accepted".
  void settle_proven(const std::string& id);
  // The stored outcome of `id`, if any.
  std::optional<Json> outcome(const std::string& id);
  void close();

 private:
  template <class F>
  auto locked_transaction(F&& work);

  const std::filesystem::path file_;
  std::mutex mutex_;
  std::optional<sqlite::Database> db_;
};

}  // namespace pelorin::clients
