// SessionStore: the read-only reader of the chats Codex saved in its home directory. It lists
// and classifies chats, reads one chat's row, reads a bounded recent part of its history (from
// Codex's item projection when that is current, else backwards from the rollout file), finds
// sub-agents and reports change clocks. It never writes a Codex file and never establishes live
// state. Lists and available sources are kept per state of the thread index (its files'
// identities, stamps and SQLite's change counters), so a repeated list reads no database until
// the index changes. Thread-safe: each read of the index opens its own connection; the history
// cache, the CLI prompt cache and the list cache each have their own lock, held only while the
// cache is read or written, and the index files' header reads have one more. No two are held
// together. Results are fresh values the caller may modify.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/sessions/chat_store.hpp"
#include "features/sessions/thread_origin.hpp"

namespace pelorin::sessions {

// The chat store cannot be read right now (a desktop-unavailable failure).
struct StoreUnavailable : DesktopUnavailable {
  explicit StoreUnavailable(std::string message) : DesktopUnavailable(std::move(message), "store") {}
};

// A thread that is absent or not accessible through this store.
struct ThreadNotFound : NotFound {
  explicit ThreadNotFound(std::string message) : NotFound(std::move(message)) {}
};

inline constexpr const char* kStoreMissingMessage = "暂时找不到 Codex 会话数据库，请打开电脑 Codex 后重试。";
inline constexpr const char* kStoreUpdatingMessage = "Codex 会话数据库正在更新，请稍后重试。";
inline constexpr const char* kStoreUnreadableMessage = "暂时无法读取 Codex 会话数据库，请稍后重试或重新打开电脑 Codex。";
inline constexpr const char* kThreadMissingMessage = "找不到这个 Codex 会话";
inline constexpr const char* kThreadInaccessibleMessage = "不是可访问的 Codex 会话";
inline constexpr const char* kRolloutOutsideMessage = "会话记录路径不在 Codex 数据目录中";
inline constexpr const char* kArchiveIncompleteMessage = "无法完整核验聊天和子智能体的归档状态";

inline constexpr std::size_t kHistoryCacheEntries = 8;
inline constexpr std::uint64_t kHistoryCacheMaxBytes = 4194304;
inline constexpr std::size_t kSubagentLimit = 128;
inline constexpr int kSubagentChainLimit = 32;
inline constexpr int kSubagentHistoryTurns = 10;
// Lists kept for the current state of the thread index: at most this many results, holding at
// most this many rows between them (a larger result is not kept).
inline constexpr std::size_t kListCacheEntries = 16;
inline constexpr std::size_t kListCacheRows = 4000;

struct SessionStoreOptions {
  // Test seam: runs after a WAL database's private copy is written and before it is checked
  // again, so a test can make the `-wal` file appear "during" the copy.
  std::function<void(const std::filesystem::path& copy)> after_private_copy;
};

// Descriptors the store keeps on the thread index's files (defined with the store).
class KeptIndexFiles;

class SessionStore final : public ChatStore {
 public:
  // `source` is "all", "desktop" or "cli" (else InvalidInput "未知会话来源").
  explicit SessionStore(std::filesystem::path codex_home, std::string_view source = "all",
                        SessionStoreOptions options = {});
  ~SessionStore() override;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  const std::filesystem::path& codex_home() const { return home_; }
  StoreSource source() const { return source_; }

  Json list(const ListOptions& options = {}) const override;
  std::shared_ptr<const Json> list_shared(const ListOptions& options = {}) const override;
  Json available_sources() const override;
  Json notification_changes(std::int64_t since_ms = 0) const override;
  Json lifecycle_threads(const std::optional<std::string>& root_id = std::nullopt) const override;
  Json archive_flags(const std::string& thread_id) const override;
  Json recencies(const std::vector<std::string>& ids) const override;
  Json get(const std::string& thread_id) const override;
  Json discovery_diagnostics(const std::optional<std::string>& thread_id = std::nullopt) const override;
  Json history(const std::string& thread_id, std::optional<int> turn_limit = std::nullopt,
               std::optional<int> item_limit = std::nullopt) const override;
  Json subagents(const std::string& thread_id) const override;
  Json subagent_history(const std::string& thread_id, const std::string& agent_id) const override;

  // The rollout reader and the projection reader on their own, for a row as `get` returns it.
  Json rollout_history(const Json& row, std::optional<int> turn_limit) const;
  std::optional<Json> projection_history(const Json& row, int item_limit) const;

  // The resolved rollout path when it lies inside `sessions` or `archived_sessions` of the home;
  // nullopt when it does not exist. Throws InvalidInput when it resolves outside the home.
  std::optional<std::filesystem::path> contained_rollout(std::string_view rollout_path) const;

 private:
  struct CliPrompts {
    std::map<std::string, std::string> labels;
    std::set<std::string> matches;
  };
  struct HistoryKey {
    std::string path;
    std::uint64_t inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    int turn_limit = -1;
    bool operator==(const HistoryKey&) const = default;
  };

  // Lists and available sources of one state of the thread index, told apart by its signature.
  struct ListCache {
    std::string signature;
    std::shared_ptr<const Json> sources;
    std::list<std::pair<std::string, std::shared_ptr<const Json>>> lists;  // most recently used first
    std::size_t rows = 0;
  };

  // Runs `body` on a fresh connection to `database` (default: the newest state database).
  template <class F>
  auto with_index(F&& body, const std::filesystem::path* database = nullptr) const;
  // The newest state database and what tells its current contents from any earlier ones.
  std::pair<std::filesystem::path, std::string> index_signature() const;
  std::shared_ptr<const Json> cached_list(const std::string& signature, const std::string& key) const;
  void keep_list(const std::string& signature, const std::string& key, std::shared_ptr<const Json> rows) const;
  // `stamp`, when given, receives the prompt history file's stamp the result was read under.
  std::shared_ptr<const CliPrompts> cli_prompts(const std::string& query, std::string* stamp = nullptr) const;
  Json row_view(Json row) const;

  std::filesystem::path home_;
  StoreSource source_;
  SessionStoreOptions options_;

  mutable std::mutex history_mutex_;
  mutable std::list<std::pair<HistoryKey, Json>> history_cache_;  // most recently used first

  mutable std::mutex cli_mutex_;
  mutable std::optional<std::pair<std::string, std::shared_ptr<const CliPrompts>>> cli_cache_;

  mutable std::mutex list_mutex_;
  mutable ListCache list_cache_;
  std::unique_ptr<KeptIndexFiles> index_files_;  // locks itself
};

}  // namespace pelorin::sessions
