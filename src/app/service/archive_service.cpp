// The service's side of archiving: the flags record a receipt is checked against, and the
// preparation of the change (the subtree, the idle check of exactly that subtree, the ledgers
// that must hold nothing open for it, and the runtime that makes the change).
#include <algorithm>
#include <filesystem>

#include "app/service/archive.hpp"
#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "clients/codex/cli_runtime.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace pelorin::app {

namespace fs = std::filesystem;
using namespace archive_messages;

namespace {

// Statuses of ledger entries that may still reach (or have reached) a chat without a known result.
bool open_status(const Json& entry) {
  for (const char* key : {"status", "state"}) {
    const std::string value = text_of(entry, key);
    if (value == "queued" || value == "unknown" || value == "pending" || value == "sent") return true;
  }
  return false;
}

// An entry of a ledger keyed "<thread id>:<request id>" (or by request id alone) that concerns
// one of `subtree`: by its key's thread part, its `source` or its `id`.
bool concerns(const std::string& key, const Json& entry, const std::vector<std::string>& subtree) {
  const auto in = [&](const std::string& id) {
    return !id.empty() && std::find(subtree.begin(), subtree.end(), id) != subtree.end();
  };
  const auto colon = key.find(':');
  if (colon != std::string::npos && in(key.substr(0, colon))) return true;
  return in(text_of(entry, "source")) || in(text_of(entry, "id"));
}

bool ledger_blocks(const Json& entries, const std::vector<std::string>& subtree) {
  if (!entries.is_object()) return false;
  for (const auto& [key, entry] : entries.items()) {
    if (open_status(entry) && concerns(key, entry, subtree)) return true;
  }
  return false;
}

constexpr const char* kBadAlias = "SSH 别名无效";
constexpr const char* kSshUnavailable = "SSH 主机暂不可用，请检查电脑上的连接";
// An SSH host's whole archive change, its runtime's start included.
constexpr std::chrono::seconds kSshArchiveLimit{90};

}  // namespace

Json Vantry::archive_flags_record(const std::string& thread_id) {
  // Another host's store answers from what it read before; the flags must be the host's own now.
  if (host_ != "local") store_->clear_cache();
  Json record = store_->get(thread_id);
  if (!record.is_object()) record = Json::object();
  record["_archiveFlags"] = store_->archive_flags(thread_id);
  return record;
}

std::vector<std::string> Vantry::subtree_ids(const std::string& thread_id) {
  std::vector<std::string> ids;
  for (const Json& row : store_->lifecycle_threads(thread_id)) {
    const std::string id = text_of(row, "id");
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

ArchiveCommands::Change Vantry::prepare_archive(const std::string& thread_id, bool archived, bool disconnect, bool cli,
                                                const std::string& cwd) {
  const std::vector<std::string> subtree = subtree_ids(thread_id);
  const auto check_ledgers = [&] {
    // Other ledgers' locks are never taken under the submission ledger's: their entries are
    // copied first.
    const Json goals = goal_ledger_snapshot_ ? goal_ledger_snapshot_() : goal_commands_->snapshot();
    Json actions;
    {
      std::lock_guard lock(start_work_->message_actions.mutex);
      actions = start_work_->message_actions.entries();
    }
    MutexLock lock(submissions_->submit_lock);
    bool blocked = ledger_blocks(goals, subtree) || ledger_blocks(actions, subtree);
    for (const auto& id : subtree) {
      if (blocked) break;
      for (const Json& row : submissions_->rows(id)) {
        if (row.is_array() && row.size() == 2 && open_status(row[1])) blocked = true;
      }
    }
    if (blocked) throw InvalidInput(kBlocked);
  };
  // Checked before the idle check too, so that an open message is named as such.
  check_ledgers();
  if (!(cli && disconnect)) {
    IdleCheckRequest idle;
    idle.ids = subtree;
    idle.allow_missing_ipc = cli;
    idle.allow_stopped_app = !cli;
    assert_desktop_idle(idle);
  }
  check_ledgers();

  if (cli) {
    auto* runtime = dynamic_cast<codex::CliRuntime*>(cli_.get());
    if (runtime == nullptr) throw InvalidInput("此功能请在原 CLI 中操作。");
    std::function<void()> check_scope;
    if (disconnect) {
      check_scope = [this, thread_id, subtree] {
        std::vector<std::string> now;
        try {
          now = subtree_ids(thread_id);
        } catch (const std::exception& e) {
          log_warning(std::string("archive scope unreadable: ") + e.what());
          throw codex::ArchiveNotSent(kScopeChanged);
        }
        if (now != subtree) throw codex::ArchiveNotSent(kScopeChanged);
      };
    }
    return runtime->sessions().archive_call(thread_id, archived, subtree, disconnect, std::move(check_scope));
  }
  if (!ssh_alias_) {
    auto options = runtime_options(cwd, kUncertain);
    return [options = std::move(options), thread_id, archived, subtree] {
      codex::archive_thread(options, thread_id, archived, subtree);
    };
  }
  // An SSH host: the same runtime archive, its runtime started on the host through ssh.
  if (!codex::valid_ssh_alias(*ssh_alias_)) throw InvalidInput(kBadAlias);
  codex::ThreadRuntime::Options options;
  options.command = codex::ssh_command(*ssh_alias_, codex::remote_runtime_script(cwd));
  options.env = ssh_env_;
  options.failure = kUncertain;
  options.timing.request = kSshArchiveLimit;
  options.limit = kSshArchiveLimit;
  return [options = std::move(options), thread_id, archived, subtree] {
    try {
      codex::archive_thread(options, thread_id, archived, subtree);
    } catch (const codex::ArchiveNotSent& e) {
      // The runtime never answered its start: the host (or its CLI) could not be reached.
      if (e.message() == kUncertain) throw codex::ArchiveNotSent(kSshUnavailable);
      throw;
    }
  };
}

Json Vantry::archive(const std::string& thread_id, const Json& archived, const Json& request_id, const Json& disconnect) {
  if (!disconnect.is_null() && !disconnect.is_boolean()) throw InvalidInput(kBadSetting);
  const bool disconnecting = disconnect.is_boolean() && disconnect.get<bool>();
  if (disconnecting && !(archived.is_boolean() && archived.get<bool>())) throw InvalidInput(kBadSetting);
  if (!is_thread_id(thread_id)) throw InvalidInput("会话标识无效");
  return gated([&]() -> Json {
    if (host_ != "local" && !ssh_alias_) {
      throw DesktopUnavailable("此主机的聊天暂不能在手机上归档，请在电脑 App 中操作", "archive");
    }
    auto session = this->session(thread_id, false, false);
    std::string origin;
    std::string cwd;
    {
      MutexLock lock(session->mutex);
      origin = session->origin;
      cwd = session->saved_cwd.value_or(text_of(session->source_state(), "cwd"));
    }
    std::error_code error;
    // A host's directory is checked on the host (its runtime falls back to the host's home).
    if (!ssh_alias_ && (cwd.empty() || !fs::is_directory(cwd, error))) cwd = codex_home_.string();
    const bool cli = origin == "cli";
    std::lock_guard acting(session->action_lock);
    Json result = archives_->perform(
        Json(thread_id), archived, request_id, [&] { return archive_flags_record(thread_id); },
        [&] { return prepare_archive(thread_id, archived.get<bool>(), disconnecting, cli, cwd); });
    result["host"] = host_;
    MutexLock lock(session->mutex);
    session->changed();
    return result;
  });
}

Json Vantry::archive_state(const std::string& thread_id) {
  if (!is_thread_id(thread_id)) throw InvalidInput("会话标识无效");
  Json archived = nullptr;
  const Json pending = archives_->pending(thread_id, [&] {
    Json record = archive_flags_record(thread_id);
    archived = object_field(record, "_archiveFlags").value(thread_id, false);
    return record;
  });
  return {{"id", thread_id}, {"host", host_}, {"archived", archived}, {"pending", pending}};
}

}  // namespace pelorin::app
