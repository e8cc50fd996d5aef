// The records a service keeps of the work the phone starts: new chats (`creations.json`), forks
// and edits from a message (`message-actions.json`), chosen project directories
// (`projects.json`), the gateway's pins (`session-pins.json`), and renames and sidebar moves with
// receipts (`session-renames.json`, `session-organization.json`). Each ledger's re-entrant lock is
// held for its whole read-validate-dispatch-record sequence; creations are serialised by theirs.
// Order: a chat's action lock → the rename or organization ledger; the message-action ledger → a
// chat's action lock; the creation ledger is taken with no chat lock held. The project and pin ledgers are leaves.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "app/service/keyed_ledger.hpp"

namespace pelorin::app {

struct StartWork {
  explicit StartWork(const std::filesystem::path& data_dir)
      : creations(data_dir / "creations.json"),
        message_actions(data_dir / "message-actions.json"),
        projects(data_dir / "projects.json"),
        pins(data_dir / "session-pins.json"),
        renames(data_dir / "session-renames.json"),
        organization(data_dir / "session-organization.json") {}

  KeyedLedger creations;
  KeyedLedger message_actions;
  KeyedLedger projects;
  KeyedLedger pins;
  KeyedLedger renames;
  KeyedLedger organization;

  // Which chat each fork came from, as the message-action ledger records it: read by chat views
  // under a chat's condition lock, so kept apart behind a leaf lock of its own.
  void note_origin(const std::string& child, const Json& origin) {
    std::lock_guard lock(origins_mutex);
    origins.emplace(child, origin);
  }
  Json origin_of(const std::string& child) {
    std::lock_guard lock(origins_mutex);
    const auto found = origins.find(child);
    return found == origins.end() ? Json() : found->second;
  }
  std::mutex origins_mutex;
  std::map<std::string, Json> origins;
};

}  // namespace pelorin::app
