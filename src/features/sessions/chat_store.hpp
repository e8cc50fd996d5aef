// ChatStore: what a chat service reads of one host's saved chats. The local host reads the Codex
// home directly (SessionStore); an SSH host runs the same reader on the host. Implementations are
// thread-safe and return fresh values the caller may modify.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace pelorin::sessions {

struct ListOptions {
  std::string query;
  std::int64_t limit = 100;
  std::int64_t offset = 0;
  bool archived = false;
  std::string source = "all";
  std::vector<std::string> pinned_ids;
};

class ChatStore {
 public:
  virtual ~ChatStore() = default;

  virtual Json list(const ListOptions& options = {}) const = 0;
  // The same list, shared and never modified: a store that keeps lists per state of its index
  // hands out the kept one, the same object for as long as that state lasts.
  virtual std::shared_ptr<const Json> list_shared(const ListOptions& options = {}) const {
    return std::make_shared<const Json>(list(options));
  }
  virtual Json available_sources() const = 0;
  virtual Json notification_changes(std::int64_t since_ms = 0) const = 0;
  virtual Json lifecycle_threads(const std::optional<std::string>& root_id = std::nullopt) const = 0;
  virtual Json archive_flags(const std::string& thread_id) const = 0;
  virtual Json recencies(const std::vector<std::string>& ids) const = 0;
  virtual Json get(const std::string& thread_id) const = 0;
  virtual Json discovery_diagnostics(const std::optional<std::string>& thread_id = std::nullopt) const = 0;
  virtual Json history(const std::string& thread_id, std::optional<int> turn_limit = std::nullopt,
                       std::optional<int> item_limit = std::nullopt) const = 0;
  virtual Json subagents(const std::string& thread_id) const = 0;
  virtual Json subagent_history(const std::string& thread_id, const std::string& agent_id) const = 0;
  // Forgets whatever the store keeps of earlier reads, so the next read is the host's current
  // state (a store reading another host caches; this computer's reads are always current).
  virtual void clear_cache() {}
};

}  // namespace pelorin::sessions
