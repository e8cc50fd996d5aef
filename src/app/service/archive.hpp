// Archiving a chat with its sub-agent subtree under durable receipts: `session-archives.json` in
// the service's data directory, one entry per phone-chosen request id, written (and fsync'd) as
// `unknown` before the native change is dispatched. An entry whose outcome is unknown is never
// replayed: it blocks later archive requests of its chat until the chat's current archive flags
// prove it, and only then becomes `confirmed`. A rejection that provably changed nothing and a
// failure before dispatch remove the entry, so the user can simply try again.
//
// Locking: ArchiveCommands' re-entrant lock is held for a whole `perform`, the runtime call
// included, so the archive requests of one service run one at a time. It is taken inside the
// account operation gate and a chat's action lock, never under another ledger's lock; the
// submission ledger's lock is taken inside it, briefly, by the dispatch preparation.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/keyed_ledger.hpp"
#include "core/json.hpp"

namespace pelorin::app {

// Where an archive request stands. Stored as its name in the entry's "status"; `absent` is no
// entry at all.
enum class ArchiveStatus {
  absent,
  unknown,    // dispatched (or about to be), outcome not yet proven by the flags
  confirmed,  // the flags showed the requested state
};

enum class ArchiveEvent {
  dispatch,  // recorded right before the change is run
  prove,     // the current flags show the requested state
  withdraw,  // nothing changed: the change was not sent, or was rejected and the flags are as before
};

std::string_view to_string(ArchiveStatus status);
// The status named in `entry`, or nullopt for one this build does not know.
std::optional<ArchiveStatus> archive_status_of(const Json& entry);
// The transition table: the status after `event`, or nullopt when the event is refused.
std::optional<ArchiveStatus> next_archive_status(ArchiveStatus current, ArchiveEvent event);

namespace archive_messages {
inline constexpr const char* kBadRequestId = "归档请求标识无效";
inline constexpr const char* kBadSetting = "聊天归档设置无效";
inline constexpr const char* kReused = "相同请求标识不能用于不同操作";
inline constexpr const char* kEarlierPending = "此前归档操作仍待核对；旧记录不会自动清除或重发，请先在原客户端核对";
inline constexpr const char* kUncertain = "归档结果待核对，请检查原聊天；不会重复提交";
inline constexpr const char* kUnproven = "归档结果待核对，请刷新原聊天；不会重复提交";
inline constexpr const char* kBlocked = "聊天有排队或待核对操作，请先在原客户端处理";
inline constexpr const char* kScopeChanged = "子会话范围已变化，尚未发送归档请求";
}  // namespace archive_messages

class ArchiveCommands {
 public:
  // Reads the chat's archive flags record: the store's row plus `_archiveFlags`, the archived flag
  // of every thread of its subtree (the chat included).
  using Read = std::function<Json()>;
  // Performs the prepared change.
  using Change = std::function<void()>;
  // Checks that the change may be dispatched (it may raise: nothing is recorded then) and
  // returns it.
  using Prepare = std::function<Change()>;

  explicit ArchiveCommands(const std::filesystem::path& data_dir);
  ArchiveCommands(const ArchiveCommands&) = delete;
  ArchiveCommands& operator=(const ArchiveCommands&) = delete;

  // The receipt procedure: {id, archived, status}. The inputs arrive as the phone sent them and
  // are validated here.
  Json perform(const Json& identifier, const Json& archived, const Json& request_id, const Read& read,
               const Prepare& prepare);

  // The chat's entries still `unknown` after checking them against `read` (when the flags can be
  // read, each that they prove becomes `confirmed`): [{requestId, archived}], oldest first.
  Json pending(const std::string& thread_id, const Read& read);

  std::recursive_mutex& mutex() { return ledger_.mutex; }

 private:
  // Moves the entry under `request_id` by `event` and saves; `entry` is the new entry's fields.
  void commit(const std::string& request_id, ArchiveEvent event, Json entry = Json::object());
  // Settles the chat's unknown entries against `record`; the ids of those still unproven.
  std::vector<std::string> settle(const std::string& thread_id, const Json& record);

  KeyedLedger ledger_;
};

}  // namespace pelorin::app
