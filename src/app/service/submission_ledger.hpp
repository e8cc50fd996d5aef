// SubmissionLedger: the durable record of everything the phone sent into the chats of one
// service — `submissions.json` in the service's data directory, one entry per
// "<thread id>:<submission id>", in insertion order, which is also each chat's queue order. An
// entry is written (and fsync'd) before anything about it leaves the gateway, so a message is
// never sent twice, whatever crashes or retries happen.
//
// Locking: `submit_lock` guards the entries and the file. It is a leaf lock: it may be taken
// while a chat's action lock or condition lock is held, but nothing else is taken while it is
// held, and it is never held across a desktop request. Every member below except the
// constructor requires it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace pelorin::app {

class SubmissionLedger {
 public:
  // Loads the file (a missing file is an empty ledger; an unreadable one is a failure: starting
  // without it could send a recorded message again).
  explicit SubmissionLedger(std::filesystem::path file);
  SubmissionLedger(const SubmissionLedger&) = delete;
  SubmissionLedger& operator=(const SubmissionLedger&) = delete;

  std::mutex submit_lock;

  static std::string key(const std::string& thread_id, const std::string& submission_id) {
    return thread_id + ":" + submission_id;
  }

  // The entry, or null when there is none. The pointer stays valid until the next change.
  Json* find(const std::string& thread_id, const std::string& submission_id);
  // Appends a new entry (the key must be new).
  void append(const std::string& thread_id, const std::string& submission_id, Json entry);
  // Writes the whole ledger durably (temporary file, fsync, rename, fsync of the directory).
  // Throws on failure; the in-memory entries are left as they are for the caller to restore.
  void save();

  // The chat's entries in ledger order, as [submission id, entry] pairs.
  Json rows(const std::string& thread_id) const;
  // Writes `rows` (the chat's entries, possibly reordered and changed) back into the ledger
  // positions the chat's entries occupy; `rows` must hold the same number of entries.
  void replace_rows(const std::string& thread_id, const Json& rows);
  // Submission ids of the chat in `status`, in ledger order.
  std::vector<std::string> ids_in_status(const std::string& thread_id, const std::string& status) const;
  // Thread ids that have an entry in `status` (each once, in ledger order).
  std::vector<std::string> threads_with(const std::string& status) const;
  // True when an entry in status `queued` or `unknown` exists for one of `thread_ids` (for any
  // chat when nullopt).
  bool blocks(const std::optional<std::vector<std::string>>& thread_ids) const;

  // A copy of everything, and its restoration, for changes that roll back on a failed save.
  Json snapshot() const { return entries_; }
  void restore(Json entries) { entries_ = std::move(entries); }

 private:
  const std::filesystem::path file_;
  Json entries_ = Json::object();
};

}  // namespace pelorin::app
