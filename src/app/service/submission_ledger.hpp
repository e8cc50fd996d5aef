// SubmissionLedger: the durable record of everything the phone sent into the chats of one
// service — `submissions.json` in the service's data directory, one entry per
// "<thread id>:<submission id>", in insertion order, which is also each chat's queue order. An
// entry is written (and fsync'd) before anything about it leaves the gateway, so a message is
// never sent twice, whatever crashes or retries happen. An entry's status moves only as
// `next_status` allows, and only inside `commit`, which saves the change or undoes it.
//
// Locking: `submit_lock` guards the entries and the file. It is a leaf lock: it may be taken
// while a chat's action lock or condition lock is held, but nothing else is taken while it is
// held, and it is never held across a desktop request. Every member below except the
// constructor requires it (checked by clang's thread-safety analysis).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin::app {

// Where a recorded message stands. Stored as its name ("queued", …) in the entry's "status".
enum class SubmissionStatus {
  queued,     // waits in the chat's queue; nothing has been sent
  unknown,    // handed to the desktop, answer not (yet) seen: never sent again
  accepted,   // the desktop took it, or saved history shows it
  ignored,    // the user gave up on an unknown outcome
  cancelled,  // left the queue unsent: withdrawn, or not sendable by this build
};

// What happens to a message.
enum class SubmissionEvent {
  queue,     // recorded to wait in the queue
  send,      // recorded right before it is sent
  dispatch,  // the queue's head leaves to be sent
  reject,    // the queue's head cannot be sent by this build and is dropped unsent
  deliver,   // the desktop answered that it took the message
  receipt,   // saved history shows the message
  ignore,    // the user settles an unknown outcome by ignoring it
  withdraw,  // the user takes a queued message back
  edit,      // the user changes a queued message's text
  reorder,   // the user moves a queued message within the queue
};

std::string_view to_string(SubmissionStatus status);
std::string_view to_string(SubmissionEvent event);
// The status named `text`, or nullopt for a name this build does not know.
std::optional<SubmissionStatus> parse_submission_status(std::string_view text);

// The transition table: the status a message has after `event`, or nullopt when the event is
// refused in its current status. `current` is nullopt for a message not recorded yet (only queue
// and send apply to it, and only to it: a recorded id is never recorded again).
std::optional<SubmissionStatus> next_status(std::optional<SubmissionStatus> current, SubmissionEvent event);

// The entry's status, or nullopt when it has none this build knows (such an entry is kept as it
// is and no event applies to it).
std::optional<SubmissionStatus> status_of(const Json& entry);
// Moves `entry` by `event` as the table allows; false, with the entry untouched, when refused.
bool advance(Json& entry, SubmissionEvent event);

class SubmissionLedger {
 public:
  // Loads the file (a missing file is an empty ledger; an unreadable one is a failure: starting
  // without it could send a recorded message again).
  explicit SubmissionLedger(std::filesystem::path file);
  SubmissionLedger(const SubmissionLedger&) = delete;
  SubmissionLedger& operator=(const SubmissionLedger&) = delete;

  Mutex submit_lock;

  static std::string key(const std::string& thread_id, const std::string& submission_id) {
    return thread_id + ":" + submission_id;
  }

  // The entry, or null when there is none. The pointer stays valid until the next commit.
  const Json* find(const std::string& thread_id, const std::string& submission_id) const REQUIRES(submit_lock);
  // The chat's entries in ledger order, as [submission id, entry] pairs.
  Json rows(const std::string& thread_id) const REQUIRES(submit_lock);
  // Submission ids of the chat in `status`, in ledger order.
  std::vector<std::string> ids_in_status(const std::string& thread_id, SubmissionStatus status) const
      REQUIRES(submit_lock);
  // Thread ids that have an entry in `status` (each once, in ledger order).
  std::vector<std::string> threads_with(SubmissionStatus status) const REQUIRES(submit_lock);
  // True when a queued or unknown entry exists for one of `thread_ids` (for any chat when nullopt).
  bool blocks(const std::optional<std::vector<std::string>>& thread_ids) const REQUIRES(submit_lock);

  // The one way to change entries, handed to a commit's function; valid only during the commit.
  class Change {
   public:
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

    // Records a new entry by `event` (queue or send), which sets its "status" (in place when
    // `entry` already has the key, so the caller chooses where it sits in the stored object).
    // Throws std::logic_error when the key exists or the table refuses.
    void record(const std::string& thread_id, const std::string& submission_id, SubmissionEvent event, Json entry);
    // Moves the entry by `event`; false when there is no such entry or the table refuses.
    bool apply(const std::string& thread_id, const std::string& submission_id, SubmissionEvent event);
    // Writes `rows` (the chat's entries as `rows()` gave them, possibly reordered, changed and
    // moved with `advance`) back into the positions the chat's entries occupy. Throws
    // std::logic_error unless `rows` holds each of the chat's entries exactly once and every
    // changed status is one event away from the stored one.
    void replace_rows(const std::string& thread_id, const Json& rows);

   private:
    friend class SubmissionLedger;
    explicit Change(Json& entries) : entries_(entries) {}
    Json& entries_;
    bool touched_ = false;
  };

  // What a commit does when its save fails.
  enum class IfSaveFails {
    roll_back,  // restore the entries as they were and rethrow
    // Keep the change in memory and log the failure: only for a change whose absence from the
    // file is safe (the file stays behind until the next commit saves everything).
    keep,
  };
  // Runs `change` on the entries, then writes the whole ledger durably (temporary file, fsync,
  // rename, fsync of the directory) when it changed anything. If `change` throws, the entries
  // are restored and the exception rethrown; a failed save is handled as `if_save_fails` says.
  void commit(const std::function<void(Change&)>& change, IfSaveFails if_save_fails = IfSaveFails::roll_back)
      REQUIRES(submit_lock);

 private:
  const std::filesystem::path file_;
  Json entries_ GUARDED_BY(submit_lock) = Json::object();
};

}  // namespace pelorin::app
