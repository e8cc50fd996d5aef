// Claude Code chats of this computer: the saved transcripts of the current profile as chat rows
// (cached by file stamp), their detail and history pages, and the CLI processes the gateway
// started itself to continue or create a chat (one per session, owned until close).
// Thread-safe. The lock guards the index, the owned map and the login cache; it is never held
// while a child process is started, asked or waited for.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "clients/claude/cli_process.hpp"
#include "clients/claude/cli_profile.hpp"
#include "clients/claude/login_cache.hpp"
#include "clients/claude/process_census.hpp"
#include "clients/claude/transcript_row.hpp"
#include "core/json.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin::claude {

class ClaudeCli {
 public:
  // `upload_root`: desktop-sessions/uploads of the data directory.
  // `census` checks that no Claude Code process of this user runs (assert_no_cli_running).
  ClaudeCli(std::filesystem::path upload_root, ProfileResolver resolver, CensusCheck census = assert_no_cli_running);
  ~ClaudeCli();
  ClaudeCli(const ClaudeCli&) = delete;
  ClaudeCli& operator=(const ClaudeCli&) = delete;

  Json status();
  bool busy();
  Json listing();
  bool contains(const std::string& sid);
  // A chat created by its first message: {status: "ready", result: {id}}.
  Json create(const std::string& cwd, const std::string& origin, const std::string& message,
              const std::optional<Json>& directory_identity, const std::optional<std::string>& account_identity);
  Json call(const std::string& action, const std::string& sid, const Json& body);
  // What decides the models chat `sid` would run with, for the model catalogs (cli_model_identity.cpp).
  Json model_identity(const std::string& sid);
  void close();

  // The current profile (nullopt when Claude Code is not installed or after close).
  std::optional<CliProfile> profile();
  bool login_ready(const CliProfile& profile) { return login_.cached(profile); }

 private:
  struct Owned {
    std::shared_ptr<CliProcess> process;
    bool live() const { return process && process->alive(); }
  };

  std::vector<TranscriptRow> scan(const CliProfile& profile);
  TranscriptRow lookup(const std::string& sid);
  std::shared_ptr<CliProcess> owned(const std::string& session);
  Json public_row(const TranscriptRow& row);
  std::filesystem::path upload_folder(const std::string& sid);
  std::shared_ptr<CliProcess> start_process(const CliProfile& profile, const std::string& session, bool resume,
                                            const std::string& mode, const std::string& model,
                                            const std::filesystem::path& cwd, const std::string& sid);

  Json detail(const TranscriptRow& row, const Json& body);
  Json archive(const TranscriptRow& row, const std::shared_ptr<CliProcess>& process, const std::string& action,
               const Json& body);
  bool archive_safe(const CliProfile& profile, bool supported, bool live);
  Json resume(const TranscriptRow& row, const Json& body);
  Json send(CliProcess& process, const Json& body);
  Json respond(CliProcess& process, const Json& body);
  Json access(const TranscriptRow& row, CliProcess* process, const Json& body);
  Json catalog(CliProcess& process, const Json& body);
  Json settings(CliProcess& process, const Json& body);

  const std::filesystem::path upload_root_;
  const ProfileResolver resolver_;
  const CensusCheck census_;
  LoginCache login_;

  Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::map<std::string, TranscriptRow> index_ GUARDED_BY(mutex_);       // chat id → row
  std::map<std::string, std::shared_ptr<CliProcess>> owned_ GUARDED_BY(mutex_);  // session → process
  std::set<std::string> starting_ GUARDED_BY(mutex_);                  // sessions being started
};

}  // namespace pelorin::claude
