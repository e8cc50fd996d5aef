/*
 * Carries an archive change from the phone's request to a proven result. perform validates the
 * input, reads the flags, settles older receipts of the chat, prepares the change, records it as
 * unknown, runs it and reads the flags again to confirm it. Status moves pass through commit,
 * which consults the transition table before it touches the ledger. perform and pending hold the
 * ledger's mutex throughout, and commit and settle rely on that.
 */
#include "app/service/archive.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "clients/codex/thread_runtime.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace pelorin::app {

using namespace archive_messages;

std::string_view to_string(ArchiveStatus status) {
  switch (status) {
    case ArchiveStatus::absent:
      return "absent";
    case ArchiveStatus::unknown:
      return "unknown";
    case ArchiveStatus::confirmed:
      return "confirmed";
  }
  return "absent";
}

// An unrecognised text, `absent` included, gives nullopt, which lets commit tell an entry it
// cannot interpret from no entry.
std::optional<ArchiveStatus> archive_status_of(const Json& entry) {
  const std::string status = text_of(entry, "status");
  if (status == "unknown") return ArchiveStatus::unknown;
  if (status == "confirmed") return ArchiveStatus::confirmed;
  return std::nullopt;
}

// Three moves exist: absent to unknown, unknown to confirmed, unknown to absent. Confirmed has no
// way out, so a finished request id cannot be dispatched again.
std::optional<ArchiveStatus> next_archive_status(ArchiveStatus current, ArchiveEvent event) {
  switch (event) {
    case ArchiveEvent::dispatch:
      if (current == ArchiveStatus::absent) return ArchiveStatus::unknown;
      break;
    case ArchiveEvent::prove:
      if (current == ArchiveStatus::unknown) return ArchiveStatus::confirmed;
      break;
    case ArchiveEvent::withdraw:
      if (current == ArchiveStatus::unknown) return ArchiveStatus::absent;
      break;
  }
  return std::nullopt;
}

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

const Json& flags_of(const Json& record) { return object_field(record, "_archiveFlags"); }

// The archived flag of `id` in the record: its subtree flag, else (for the chat itself) its row.
bool archived_in(const Json& record, const std::string& id) {
  const Json& flags = flags_of(record);
  const auto found = flags.find(id);
  // A flag found here decides even when it is neither boolean nor number: it then reads as false
  // and the row is not consulted. Numbers count as set unless 0.
  if (found != flags.end()) return found->is_boolean() ? found->get<bool>() : (found->is_number() && *found != 0);
  if (text_of(record, "id") == id) {
    const Json* row = field(record, "archived");
    return row != nullptr && (row->is_boolean() ? row->get<bool>() : (row->is_number() && *row != 0));
  }
  return false;
}

// The record shows what the entry asked for: the chat has the flag and, for an archive, every
// thread of the recorded scope is archived now.
bool proves(const Json& entry, const Json& record) {
  const bool wanted = entry.value("archived", false);
  if (archived_in(record, text_of(entry, "id")) != wanted) return false;
  // Restoring is proven by the chat's own flag alone. For an archive of chat A with scope [A, B],
  // flags A=1 and B=0 leave it unproven, as does a B missing from the flags.
  if (!wanted) return true;
  for (const Json& id : array_field(entry, "scope")) {
    if (!id.is_string() || !archived_in(record, id.get<std::string>())) return false;
  }
  return true;
}

Json answer(const Json& entry) {
  return {{"id", entry["id"]}, {"archived", entry["archived"]}, {"status", entry["status"]}};
}

}  // namespace

ArchiveCommands::ArchiveCommands(const std::filesystem::path& data_dir) : ledger_(data_dir / "session-archives.json") {}

void ArchiveCommands::commit(const std::string& request_id, ArchiveEvent event, Json entry) {
  const Json* recorded = ledger_.find(request_id);
  const ArchiveStatus current =
      recorded == nullptr ? ArchiveStatus::absent : archive_status_of(*recorded).value_or(ArchiveStatus::absent);
  const auto next = next_archive_status(current, event);
  // value_or made an unrecognised status look absent, so the second test is needed to keep a
  // dispatch from overwriting that entry.
  if (!next || (recorded != nullptr && !archive_status_of(*recorded))) {
    throw std::logic_error("archive receipt cannot move from " + std::string(to_string(current)));
  }
  if (*next == ArchiveStatus::absent) {
    ledger_.erase(request_id);
    return;
  }
  // Starting from the stored entry keeps its id, archived and scope when prove passes no fields.
  Json updated = recorded != nullptr ? *recorded : Json::object();
  for (auto& [key, value] : entry.items()) updated[key] = value;
  updated["status"] = std::string(to_string(*next));
  ledger_.put(request_id, std::move(updated));
}

std::vector<std::string> ArchiveCommands::settle(const std::string& thread_id, const Json& record) {
  std::vector<std::string> open;
  std::vector<std::string> proven;
  for (const auto& [request_id, entry] : ledger_.entries().items()) {
    if (text_of(entry, "id") != thread_id || archive_status_of(entry) != ArchiveStatus::unknown) continue;
    (proves(entry, record) ? proven : open).push_back(request_id);
  }
  // The commits wait until the loop above is done, because they change the ledger it iterates
  // over.
  for (const auto& request_id : proven) commit(request_id, ArchiveEvent::prove);
  return open;
}

Json ArchiveCommands::perform(const Json& identifier, const Json& archived_value, const Json& request_value,
                              const Read& read, const Prepare& prepare) {
  std::lock_guard lock(ledger_.mutex);
  if (!identifier.is_string() || !is_thread_id(identifier.get<std::string>())) throw InvalidInput("会话标识无效");
  const std::string thread_id = identifier.get<std::string>();
  if (!request_value.is_string()) throw InvalidInput(kBadRequestId);
  const std::string request_id = lowered(request_value.get<std::string>());
  if (!is_thread_id(request_id)) throw InvalidInput(kBadRequestId);
  if (!archived_value.is_boolean()) throw InvalidInput(kBadSetting);
  const bool archived = archived_value.get<bool>();

  ledger_.entries();
  const Json before = read();

  if (const Json* recorded = ledger_.find(request_id)) {
    // The default is the opposite of the requested value, so an entry without `archived` counts as
    // a different operation.
    if (text_of(*recorded, "id") != thread_id || recorded->value("archived", !archived) != archived) {
      throw InvalidInput(kReused);
    }
  }
  // An earlier change whose outcome is unknown is settled only by what the flags show now.
  if (!settle(thread_id, before).empty()) throw InvalidInput(kEarlierPending);
  // Looked up afresh since settle may just have confirmed it. A retry that is still unproven was
  // refused above; a confirmed one is answered without running the change again.
  if (const Json* recorded = ledger_.find(request_id)) {
    ledger_.save();
    return answer(*recorded);
  }
  if (archived_in(before, thread_id) == archived) {
    return {{"id", thread_id}, {"archived", archived}, {"status", "confirmed"}};
  }

  // Runs before the receipt is written: if it throws, there is no new entry to block later
  // requests.
  const Change change = prepare();
  Json scope = Json::array();
  if (archived) {
    for (const auto& [id, flag] : flags_of(before).items()) scope.push_back(id);
  }
  // Must precede change(): if the process ends in between, the unknown receipt stays and later
  // flags decide its outcome.
  commit(request_id, ArchiveEvent::dispatch, {{"id", thread_id}, {"archived", archived}, {"scope", scope}});

  try {
    change();
  } catch (const codex::ArchiveRejected& rejected) {
    Json after;
    try {
      after = read();
    } catch (const std::exception& e) {
      log_warning(std::string("archive flags unreadable after a rejection: ") + e.what());
      throw DesktopUnavailable(kUncertain, "archive");
    }
    // Two empty flag sets would compare equal without showing anything, so this withdrawal needs
    // flags that were there before and are unchanged.
    if (!flags_of(before).empty() && flags_of(after) == flags_of(before)) {
      commit(request_id, ArchiveEvent::withdraw);
      throw;
    }
    throw DesktopUnavailable(kUncertain, "archive");
  } catch (const codex::ArchiveNotSent&) {
    commit(request_id, ArchiveEvent::withdraw);
    throw;
  } catch (const std::exception& e) {
    log_warning(std::string("archive outcome unknown: ") + e.what());
    throw DesktopUnavailable(kUncertain, "archive");
  }

  Json after;
  try {
    after = read();
  } catch (const std::exception& e) {
    log_warning(std::string("archive flags unreadable after the change: ") + e.what());
    throw DesktopUnavailable(kUnproven, "archive");
  }
  const Json entry = *ledger_.find(request_id);
  // The receipt stays unknown here, so a later perform or pending can still confirm it from fresh
  // flags.
  if (!proves(entry, after)) throw DesktopUnavailable(kUnproven, "archive");
  commit(request_id, ArchiveEvent::prove);
  return answer(*ledger_.find(request_id));
}

Json ArchiveCommands::pending(const std::string& thread_id, const Read& read) {
  std::lock_guard lock(ledger_.mutex);
  std::vector<std::string> open;
  try {
    // The assignment happens only if both calls succeed; after a failure `open` is still empty, so
    // the fallback lists the unknown entries without duplicates.
    open = settle(thread_id, read());
  } catch (const std::exception& e) {
    log_warning(std::string("archive flags unreadable: ") + e.what());
    for (const auto& [request_id, entry] : ledger_.entries().items()) {
      if (text_of(entry, "id") == thread_id && archive_status_of(entry) == ArchiveStatus::unknown) {
        open.push_back(request_id);
      }
    }
  }
  Json rows = Json::array();
  for (const auto& request_id : open) {
    rows.push_back({{"requestId", request_id}, {"archived", (*ledger_.find(request_id))["archived"]}});
  }
  return rows;
}

}  // namespace pelorin::app
