// KeyedLedger: one of the small durable records of starting work from the phone — creations,
// message actions, projects, pins, renames — a JSON object keyed by request id (or project key,
// or environment) in the service's data directory, written whole and fsync'd before anything it
// records happens, so a retry finds what an earlier attempt left, whatever crashed in between.
//
// Locking: `mutex` (re-entrant) is held by the caller for a whole read-validate-dispatch-record
// sequence of one kind of write; every member requires it. Never held across a desktop request
// of another ledger's kind; taken after a chat's action lock when both are needed.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace pelorin::app {

class KeyedLedger {
 public:
  explicit KeyedLedger(std::filesystem::path file) : file_(std::move(file)) {}
  KeyedLedger(const KeyedLedger&) = delete;
  KeyedLedger& operator=(const KeyedLedger&) = delete;

  std::recursive_mutex mutex;

  // The whole record (an object), read on first use. A file that is not a JSON object fails
  // with `corrupt` when given, else with a generic store failure.
  Json& entries(const char* corrupt = nullptr);
  // The entry under `key`, or null.
  const Json* find(const std::string& key);
  // Stores `entry` under `key` and saves; on a failed save the record is as it was.
  void put(const std::string& key, Json entry);
  void erase(const std::string& key);
  // Saves the record as it stands.
  void save();

 private:
  const std::filesystem::path file_;
  std::optional<Json> entries_;
};

}  // namespace pelorin::app
