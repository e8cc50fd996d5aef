#include "app/service/submission_ledger.hpp"

#include <set>
#include <stdexcept>

#include "core/json_file.hpp"

namespace pelorin::app {

namespace {

// The thread id of a key: the part before the first ':'.
std::string thread_of(const std::string& key) { return key.substr(0, key.find(':')); }
std::string submission_of(const std::string& key) {
  const auto colon = key.find(':');
  return colon == std::string::npos ? std::string() : key.substr(colon + 1);
}

}  // namespace

SubmissionLedger::SubmissionLedger(std::filesystem::path file) : file_(std::move(file)) {
  Json loaded = read_json(file_, Json::object());
  if (!loaded.is_object()) throw std::runtime_error("submission ledger is not a JSON object: " + file_.string());
  entries_ = std::move(loaded);
}

Json* SubmissionLedger::find(const std::string& thread_id, const std::string& submission_id) {
  const auto found = entries_.find(key(thread_id, submission_id));
  return found == entries_.end() ? nullptr : &*found;
}

void SubmissionLedger::append(const std::string& thread_id, const std::string& submission_id, Json entry) {
  entries_[key(thread_id, submission_id)] = std::move(entry);
}

void SubmissionLedger::save() { write_file_atomic(file_, json_text(entries_), WriteOptions{.durable = true}); }

Json SubmissionLedger::rows(const std::string& thread_id) const {
  Json rows = Json::array();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (thread_of(it.key()) == thread_id) rows.push_back(Json::array({submission_of(it.key()), it.value()}));
  }
  return rows;
}

void SubmissionLedger::replace_rows(const std::string& thread_id, const Json& rows) {
  Json next = Json::object();
  std::size_t index = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (thread_of(it.key()) != thread_id) {
      next[it.key()] = it.value();
      continue;
    }
    if (index >= rows.size()) throw std::logic_error("submission rows do not match the ledger");
    const Json& row = rows[index++];
    next[key(thread_id, row[0].get<std::string>())] = row[1];
  }
  if (index != rows.size()) throw std::logic_error("submission rows do not match the ledger");
  entries_ = std::move(next);
}

std::vector<std::string> SubmissionLedger::ids_in_status(const std::string& thread_id,
                                                         const std::string& status) const {
  std::vector<std::string> ids;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (thread_of(it.key()) == thread_id && it.value().value("status", "") == status) {
      ids.push_back(submission_of(it.key()));
    }
  }
  return ids;
}

std::vector<std::string> SubmissionLedger::threads_with(const std::string& status) const {
  std::vector<std::string> threads;
  std::set<std::string> seen;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it.value().value("status", "") != status) continue;
    const std::string thread = thread_of(it.key());
    if (seen.insert(thread).second) threads.push_back(thread);
  }
  return threads;
}

bool SubmissionLedger::blocks(const std::optional<std::vector<std::string>>& thread_ids) const {
  const std::set<std::string> wanted = thread_ids ? std::set<std::string>(thread_ids->begin(), thread_ids->end())
                                                  : std::set<std::string>();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const std::string status = it.value().value("status", "");
    if (status != "queued" && status != "unknown") continue;
    if (!thread_ids || wanted.count(thread_of(it.key()))) return true;
  }
  return false;
}

}  // namespace pelorin::app
