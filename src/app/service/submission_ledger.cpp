/*
 * Keeps submissions in one JSON object that mirrors a file, and decides how the status of each may
 * move. next_status is the single transition table: advance, Change::record, Change::apply and the
 * check in replace_rows all ask it. Readers walk the object in order and split each key into a
 * thread id and a submission id. Writers run inside commit, which copies the object, lets a Change
 * edit it in place and then saves the whole of it. The copy is put back when the function throws
 * and, by default, when the save fails.
 */
#include "app/service/submission_ledger.hpp"

#include <set>
#include <stdexcept>

#include "core/json_file.hpp"
#include "core/log.hpp"

namespace pelorin::app {

namespace {

using Status = SubmissionStatus;
using Event = SubmissionEvent;

// The thread id of a key: the part before the first ':'.
std::string thread_of(const std::string& key) { return key.substr(0, key.find(':')); }
// Splits at the first ':' as thread_of does, so "t1:a:b" gives "a:b" here and "t1" there. A key
// without a colon gives an empty id, while thread_of returns it whole.
std::string submission_of(const std::string& key) {
  const auto colon = key.find(':');
  return colon == std::string::npos ? std::string() : key.substr(colon + 1);
}

// A field present on one side only counts as different, even when its value is null; absent on
// both sides counts as equal. That is how replace_rows notices a status that was added or removed.
bool field_differs(const Json& a, const Json& b, const char* name) {
  const auto x = a.find(name), y = b.find(name);
  return (x == a.end()) != (y == b.end()) || (x != a.end() && *x != *y);
}

}  // namespace

std::string_view to_string(SubmissionStatus status) {
  switch (status) {
    case Status::queued: return "queued";
    case Status::unknown: return "unknown";
    case Status::accepted: return "accepted";
    case Status::ignored: return "ignored";
    case Status::cancelled: return "cancelled";
  }
  return "";
}

std::string_view to_string(SubmissionEvent event) {
  switch (event) {
    case Event::queue: return "queue";
    case Event::send: return "send";
    case Event::dispatch: return "dispatch";
    case Event::reject: return "reject";
    case Event::deliver: return "deliver";
    case Event::receipt: return "receipt";
    case Event::ignore: return "ignore";
    case Event::withdraw: return "withdraw";
    case Event::edit: return "edit";
    case Event::reorder: return "reorder";
  }
  return "";
}

std::optional<SubmissionStatus> parse_submission_status(std::string_view text) {
  // The list is written by hand: a status left out of it could be stored but not read back, and no
  // event would apply to its entry.
  for (const Status status : {Status::queued, Status::unknown, Status::accepted, Status::ignored, Status::cancelled}) {
    if (to_string(status) == text) return status;
  }
  return std::nullopt;
}

std::optional<SubmissionStatus> next_status(std::optional<SubmissionStatus> current, SubmissionEvent event) {
  if (!current) {
    if (event == Event::queue) return Status::queued;
    if (event == Event::send) return Status::unknown;
    return std::nullopt;
  }
  switch (*current) {
    // Dispatch leads to unknown, not to accepted, because the message counts as possibly sent from
    // the moment it leaves the queue.
    case Status::queued:
      switch (event) {
        case Event::dispatch: return Status::unknown;
        case Event::reject:
        case Event::withdraw: return Status::cancelled;
        case Event::edit:
        case Event::reorder: return Status::queued;
        default: return std::nullopt;
      }
    // No event leads from here back to queued, so a message that may have been sent cannot enter
    // the queue again.
    case Status::unknown:
      switch (event) {
        case Event::deliver:
        case Event::receipt: return Status::accepted;
        case Event::ignore: return Status::ignored;
        default: return std::nullopt;
      }
    case Status::accepted:
      // A receipt may settle a message while the desktop's answer is still on its way.
      return event == Event::deliver ? std::optional(Status::accepted) : std::nullopt;
    case Status::ignored:
      // Ignoring twice answers the same; the user's decision is not undone by a late answer.
      return event == Event::ignore ? std::optional(Status::ignored) : std::nullopt;
    case Status::cancelled:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Whether one event moves `from` to `to`.
bool reachable(std::optional<SubmissionStatus> from, std::optional<SubmissionStatus> to) {
  // A missing status on either side is refused, so replace_rows can neither give a status to an
  // entry that has none nor take one away.
  if (!from || !to) return false;
  // queue and send are left out because they apply only to a message without an entry. Like the
  // list in parse_submission_status, this one must grow with its enum.
  for (const Event event : {Event::dispatch, Event::reject, Event::deliver, Event::receipt, Event::ignore,
                            Event::withdraw, Event::edit, Event::reorder}) {
    if (next_status(from, event) == to) return true;
  }
  return false;
}

}  // namespace

std::optional<SubmissionStatus> status_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto found = entry.find("status");
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return parse_submission_status(found->get_ref<const std::string&>());
}

bool advance(Json& entry, SubmissionEvent event) {
  const auto current = status_of(entry);
  if (!current) return false;
  const auto next = next_status(current, event);
  if (!next) return false;
  // True means the event was allowed, not that the status moved: edit on a queued entry returns
  // true and leaves "status" unwritten.
  if (next != current) entry["status"] = to_string(*next);
  return true;
}

SubmissionLedger::SubmissionLedger(std::filesystem::path file) : file_(std::move(file)) {
  Json loaded = read_json(file_, Json::object());
  // A file holding, say, an array can be parsed but has no keys to look up. It stops the start
  // instead of passing for an empty ledger.
  if (!loaded.is_object()) throw std::runtime_error("submission ledger is not a JSON object: " + file_.string());
  entries_ = std::move(loaded);
}

const Json* SubmissionLedger::find(const std::string& thread_id, const std::string& submission_id) const {
  const auto found = entries_.find(key(thread_id, submission_id));
  return found == entries_.end() ? nullptr : &*found;
}

Json SubmissionLedger::rows(const std::string& thread_id) const {
  Json rows = Json::array();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (thread_of(it.key()) == thread_id) rows.push_back(Json::array({submission_of(it.key()), it.value()}));
  }
  return rows;
}

std::vector<std::string> SubmissionLedger::ids_in_status(const std::string& thread_id, SubmissionStatus status) const {
  std::vector<std::string> ids;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // An entry whose status is not recognised gives nullopt, which equals no status, so it is left
    // out of the result.
    if (thread_of(it.key()) == thread_id && status_of(it.value()) == status) ids.push_back(submission_of(it.key()));
  }
  return ids;
}

std::vector<std::string> SubmissionLedger::threads_with(SubmissionStatus status) const {
  std::vector<std::string> threads;
  std::set<std::string> seen;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (status_of(it.value()) != status) continue;
    const std::string thread = thread_of(it.key());
    // The set tells whether a thread was met before; the vector keeps the order of first
    // appearance, which the sorted set would lose.
    if (seen.insert(thread).second) threads.push_back(thread);
  }
  return threads;
}

bool SubmissionLedger::blocks(const std::optional<std::vector<std::string>>& thread_ids) const {
  const std::set<std::string> wanted = thread_ids ? std::set<std::string>(thread_ids->begin(), thread_ids->end())
                                                  : std::set<std::string>();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const auto status = status_of(it.value());
    if (status != Status::queued && status != Status::unknown) continue;
    // nullopt and an empty list differ: with nullopt one open entry anywhere is enough, with an
    // empty list nothing matches and the result is false.
    if (!thread_ids || wanted.count(thread_of(it.key()))) return true;
  }
  return false;
}

void SubmissionLedger::Change::record(const std::string& thread_id, const std::string& submission_id,
                                      SubmissionEvent event, Json entry) {
  const std::string id = key(thread_id, submission_id);
  if (entries_.contains(id)) throw std::logic_error("submission recorded twice: " + id);
  const auto status = next_status(std::nullopt, event);
  if (!status) throw std::logic_error("not a way to record a submission: " + std::string(to_string(event)));
  entry["status"] = to_string(*status);
  entries_[id] = std::move(entry);
  touched_ = true;
}

bool SubmissionLedger::Change::apply(const std::string& thread_id, const std::string& submission_id,
                                     SubmissionEvent event) {
  const auto found = entries_.find(key(thread_id, submission_id));
  if (found == entries_.end() || !advance(*found, event)) return false;
  // Set for an allowed event that keeps the status too, so a deliver on an accepted entry still
  // causes a save.
  touched_ = true;
  return true;
}

void SubmissionLedger::Change::replace_rows(const std::string& thread_id, const Json& rows) {
  // The new object is built by walking the old one: other threads' entries are copied as they
  // stand, and each place held by this thread takes the next row. With stored keys A:1, B:9, A:2
  // and rows 2, 1 for A, the result is A:2, B:9, A:1.
  Json next = Json::object();
  std::size_t index = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (thread_of(it.key()) != thread_id) {
      next[it.key()] = it.value();
      continue;
    }
    if (index >= rows.size()) throw std::logic_error("submission rows do not match the ledger");
    const Json& row = rows[index++];
    const std::string id = key(thread_id, row[0].get<std::string>());
    // Each of the chat's entries comes back once, and a changed status is one the table allows.
    const auto stored = entries_.find(id);
    // An id must be stored and not yet placed. Together with the two count checks this proves the
    // rows to be a rearrangement of the chat's entries.
    if (stored == entries_.end() || next.contains(id)) {
      throw std::logic_error("submission rows do not match the ledger: " + id);
    }
    // Only a changed status is checked; other fields may change freely. Queued to unknown passes
    // by dispatch, while queued to accepted fails because it takes two events.
    if (field_differs(*stored, row[1], "status") && !reachable(status_of(*stored), status_of(row[1]))) {
      throw std::logic_error("submission status moved outside its transitions: " + id);
    }
    next[id] = row[1];
  }
  if (index != rows.size()) throw std::logic_error("submission rows do not match the ledger");
  // entries_ stays as it was until every row has passed.
  entries_ = std::move(next);
  touched_ = true;
}

void SubmissionLedger::commit(const std::function<void(Change&)>& change, IfSaveFails if_save_fails) {
  // Change edits the live object, so a function that throws halfway may have made some of its
  // edits already; only a full copy undoes them all.
  Json before = entries_;
  Change changing(entries_);
  try {
    change(changing);
  } catch (...) {
    entries_ = std::move(before);
    throw;
  }
  // A function that changed nothing, such as a receipt for an id without an entry, costs no write.
  if (!changing.touched_) return;
  try {
    write_file_atomic(file_, json_text(entries_), WriteOptions{.durable = true});
  } catch (const std::exception& e) {
    if (if_save_fails == IfSaveFails::keep) {
      log_warning(std::string("Submission ledger not saved; the change is kept in memory: ") + e.what());
      return;
    }
    entries_ = std::move(before);
    throw;
  } catch (...) {
    // if_save_fails is not asked here: an exception outside std::exception restores the entries
    // even under keep.
    entries_ = std::move(before);
    throw;
  }
}

}  // namespace pelorin::app
