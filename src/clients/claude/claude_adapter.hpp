// The integration manager's door to Claude. This gateway serves the Claude Code chats of this
// computer (ClaudeCli); Claude Desktop's own chats are not reachable from here, and the status
// says so instead of pretending to be connected.
// Thread-safe (see IntegrationAdapter).
#pragma once

#include <filesystem>
#include <memory>

#include "clients/claude/cli_sessions.hpp"
#include "clients/manager/integration_adapter.hpp"

namespace pelorin::claude {

class ClaudeAdapter final : public clients::IntegrationAdapter {
 public:
  // `directory`: desktop-sessions/claude (created 0700); `upload_root`: desktop-sessions/uploads.
  ClaudeAdapter(std::filesystem::path directory, std::filesystem::path upload_root, ProfileResolver resolver = {});
  ~ClaudeAdapter() override;

  Json call(const std::string& action, const std::string& sid, const Json& body) override;
  Json status() override;
  std::filesystem::path directory() const override { return directory_; }
  Json project_environments() override;
  std::optional<Json> model_identity(const std::string& sid) override;
  void close() override;

  ClaudeCli& cli() { return *cli_; }

 private:
  Json cli_projects();
  Json create_cli(const Json& body);

  const std::filesystem::path directory_;
  std::unique_ptr<ClaudeCli> cli_;
};

}  // namespace pelorin::claude
