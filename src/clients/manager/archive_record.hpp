// The archive command record of one integration: `session-archives.json` in the adapter's own
// directory, keyed by the chat's scoped id, holding each archive request id with what it asked
// and how it ended. A request is recorded before the adapter is asked; a repeat answers the
// record; an outcome the adapter could not confirm stays "unknown" and is never sent again.
// Threading: one re-entrant lock per record, held for the whole check-record-dispatch-record
// sequence (the caller's change window already serialises the integration).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/service/keyed_ledger.hpp"
#include "core/json.hpp"

namespace pelorin::clients {

class ArchiveRecord {
 public:
  explicit ArchiveRecord(const std::filesystem::path& adapter_directory)
      : ledger_(adapter_directory / "session-archives.json") {}

  // `request` is {id (canonical), archived, disconnect}. `check` runs the pre-dispatch checks
  // (throwing refuses with nothing recorded); `dispatch` asks the adapter. Answers the outcome
  // record {status, id: request id, archived, message?}.
  Json perform(const std::string& scoped_id, const Json& request, const std::function<void()>& check,
               const std::function<Json()>& dispatch);

 private:
  app::KeyedLedger ledger_;
};

}  // namespace pelorin::clients
