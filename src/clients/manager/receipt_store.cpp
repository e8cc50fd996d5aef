/*
 * Keeps one row per request id in SQLite, so that a repeated request gets its recorded outcome
 * instead of running again. begin() records the outcome as unknown and finish() replaces it; a row
 * left unknown can later be closed by ignore() or settle_proven(). Changes run inside
 * locked_transaction(), while plain reads take only the mutex. A second table, created by the
 * first new request, ties each id to its chat.
 */
#include "clients/manager/receipt_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "clients/manager/integration_adapter.hpp"

namespace pelorin::clients {

namespace {

constexpr const char* kOnlyUnknown = "只能忽略结果待核对的请求";
constexpr const char* kIgnored = "已忽略此结果；相同请求不会重复执行";
constexpr const char* kProven = "会话记录已显示此请求";

// Looks at both the message and the error name, so either one is enough to report a busy database
// instead of a general failure.
bool busy(const sqlite::Error& e) {
  std::string text = e.what();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("locked") != std::string::npos || text.find("busy") != std::string::npos ||
         e.name.find("BUSY") != std::string::npos || e.name.find("LOCKED") != std::string::npos;
}

// Anything that cannot be read as a record with a text status counts as unknown, so a damaged row
// stays open rather than passing for finished.
std::string status_of(std::string_view result) {
  const Json record = Json::parse(result, nullptr, false);
  if (!record.is_object()) return "unknown";
  const auto status = record.find("status");
  return status != record.end() && status->is_string() ? status->get<std::string>() : "unknown";
}

}  // namespace

ReceiptStore::ReceiptStore(const std::filesystem::path& file, bool create) : file_(file) {
  // Without `create`, a missing file is an error and no tables are made.
  if (!create && !std::filesystem::exists(file)) throw std::runtime_error("receipt database missing");
  db_.emplace(sqlite::Database::open(file, create));
  if (create) {
    db_->exec("CREATE TABLE IF NOT EXISTS requests (id TEXT PRIMARY KEY, fingerprint TEXT, result TEXT)");
    ::chmod(file.c_str(), 0600);
  }
}

// Runs `work` as one transaction and returns its result; callers with nothing to return give back
// 0, because the answer is held in a variable until the commit.
template <class F>
auto ReceiptStore::locked_transaction(F&& work) {
  std::lock_guard lock(mutex_);
  if (!db_) throw VantryUnavailable("客户端连接已关闭");
  try {
    // IMMEDIATE takes the write lock up front, so no other connection can write between the reads
    // and the updates inside `work`. A failure here needs no rollback, since nothing has begun.
    db_->exec("BEGIN IMMEDIATE");
  } catch (const sqlite::Error& e) {
    if (busy(e)) throw VantryUnavailable(kReceiptsBusy);
    throw;
  }
  try {
    auto answer = work(*db_);
    db_->exec("COMMIT");
    return answer;
  } catch (const sqlite::Error& e) {
    // A failing rollback is swallowed so that the first error is the one reported.
    try {
      db_->exec("ROLLBACK");
    } catch (const sqlite::Error&) {
    }
    if (busy(e)) throw VantryUnavailable(kReceiptsBusy);
    throw;
  } catch (...) {
    try {
      db_->exec("ROLLBACK");
    } catch (const sqlite::Error&) {
    }
    throw;
  }
}

// Returns nothing for a new id, meaning the caller may go ahead, and the recorded result for a
// known one.
std::optional<Json> ReceiptStore::begin(const std::string& id, const std::string& fingerprint,
                                        const std::string& provider, const std::string& sid) {
  const Json unknown = {{"status", "unknown"}, {"id", id}, {"message", kUnknownOutcome}};
  return locked_transaction([&](sqlite::Database& db) -> std::optional<Json> {
    auto existing = db.prepare("SELECT fingerprint, result FROM requests WHERE id = ?");
    existing.bind(1, id);
    if (existing.step()) {
      // The same id with different content is refused, since the stored outcome belongs to another
      // request.
      if (existing.column_string(0) != fingerprint) throw InvalidInput(kReusedRequestId);
      return Json::parse(existing.column_string(1));
    }
    auto insert = db.prepare("INSERT INTO requests (id, fingerprint, result) VALUES (?, ?, ?)");
    insert.bind(1, id).bind(2, fingerprint).bind(3, unknown.dump());
    insert.step();
    // Shares the transaction with the insert above, so a request is never recorded without its
    // chat.
    db.exec("CREATE TABLE IF NOT EXISTS request_chats (id TEXT PRIMARY KEY, provider TEXT, sid TEXT)");
    auto chat = db.prepare("INSERT OR REPLACE INTO request_chats (id, provider, sid) VALUES (?, ?, ?)");
    chat.bind(1, id).bind(2, provider).bind(3, sid);
    chat.step();
    return std::nullopt;
  });
}

// An id without a row changes nothing and raises no error.
void ReceiptStore::finish(const std::string& id, const Json& outcome) {
  locked_transaction([&](sqlite::Database& db) {
    auto update = db.prepare("UPDATE requests SET result = ? WHERE id = ?");
    update.bind(1, outcome.dump()).bind(2, id);
    update.step();
    return 0;
  });
}

bool ReceiptStore::has_open() {
  std::lock_guard lock(mutex_);
  if (!db_) throw VantryUnavailable("客户端连接已关闭");
  try {
    auto rows = db_->prepare("SELECT result FROM requests");
    while (rows.step()) {
      const std::string status = status_of(rows.column_text(0));
      // Queued requests count as open too, and one open row is enough to stop looking.
      if (status == "unknown" || status == "queued") return true;
    }
  } catch (const sqlite::Error& e) {
    if (busy(e)) throw VantryUnavailable(kReceiptsBusy);
    throw;
  }
  return false;
}

std::set<std::string> ReceiptStore::unknown_of(const std::string& provider, const std::string& sid) {
  std::set<std::string> ids;
  std::lock_guard lock(mutex_);
  // A closed store or a missing chat table gives an empty set, whereas has_open() throws once
  // closed.
  if (!db_ || !db_->has_table("request_chats")) return ids;
  auto rows = db_->prepare(
      "SELECT r.id, r.result FROM requests r JOIN request_chats c ON c.id = r.id WHERE c.provider = ? AND c.sid = ?");
  rows.bind(1, provider).bind(2, sid);
  while (rows.step()) {
    if (status_of(rows.column_text(1)) == "unknown") ids.insert(rows.column_string(0));
  }
  return ids;
}

Json ReceiptStore::ignore(const std::string& provider, const std::string& sid, const std::string& id) {
  return locked_transaction([&](sqlite::Database& db) {
    if (!db.has_table("request_chats")) throw InvalidInput(kOnlyUnknown);
    auto row = db.prepare(
        "SELECT r.result FROM requests r JOIN request_chats c ON c.id = r.id "
        "WHERE r.id = ? AND c.provider = ? AND c.sid = ?");
    row.bind(1, id).bind(2, provider).bind(3, sid);
    // The query also matches provider and chat, so a request of another chat is refused just like
    // one that is already settled.
    if (!row.step() || status_of(row.column_text(0)) != "unknown") throw InvalidInput(kOnlyUnknown);
    // The row is kept, not deleted: begin() then still finds the id and returns this outcome
    // instead of allowing a second run.
    const Json outcome = {{"status", "ignored"}, {"id", id}, {"message", kIgnored}};
    auto update = db.prepare("UPDATE requests SET result = ? WHERE id = ?");
    update.bind(1, outcome.dump()).bind(2, id);
    update.step();
    return outcome;
  });
}

void ReceiptStore::settle_proven(const std::string& id) {
  locked_transaction([&](sqlite::Database& db) {
    auto row = db.prepare("SELECT result FROM requests WHERE id = ?");
    row.bind(1, id);
    // Only an unknown row is settled, so late proof cannot overwrite an outcome already recorded
    // or ignored.
    if (!row.step() || status_of(row.column_text(0)) != "unknown") return 0;
    const Json outcome = {{"status", "accepted"}, {"id", id}, {"message", kProven}};
    auto update = db.prepare("UPDATE requests SET result = ? WHERE id = ?");
    update.bind(1, outcome.dump()).bind(2, id);
    update.step();
    return 0;
  });
}

std::optional<Json> ReceiptStore::outcome(const std::string& id) {
  std::lock_guard lock(mutex_);
  // A closed store answers the same as an id that was never recorded.
  if (!db_) return std::nullopt;
  auto row = db_->prepare("SELECT result FROM requests WHERE id = ?");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  return Json::parse(row.column_string(0));
}

// Waits for the mutex, so a running transaction ends before the database goes away.
void ReceiptStore::close() {
  std::lock_guard lock(mutex_);
  db_.reset();
}

}  // namespace pelorin::clients
