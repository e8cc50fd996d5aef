// The model identity of a Claude Code chat of this computer: the profile it runs under, its
// directory, the chat's working directory, the credential-bearing variables of the gateway's
// environment and the digests of the files that choose the account and the model. Any change of
// these makes another identity, so a catalog listed for one account is never shown for another.
#include <cstdlib>

#include "clients/claude/cli_sessions.hpp"
#include "clients/manager/integration_adapter.hpp"
#include "core/crypto.hpp"
#include "core/json_file.hpp"
#include "core/json_fields.hpp"

namespace pelorin::claude {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProfileMoved = "Claude Code 接入已变化";
constexpr const char* kVariables[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                                      "ANTHROPIC_BASE_URL", "ANTHROPIC_CUSTOM_HEADERS"};

Json file_digest(const fs::path& path) {
  try {
    return sha256_hex(read_file(path, {.regular_only = true, .limit = 8u << 20}));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Json ClaudeCli::model_identity(const std::string& sid) {
  const auto current = profile();
  std::optional<std::string> indexed_origin;
  {
    MutexLock lock(mutex_);
    if (const auto it = index_.find(sid); it != index_.end()) indexed_origin = it->second.origin;
  }
  // A chat listed under another profile than the active one would run elsewhere now.
  if (!current || (indexed_origin && *indexed_origin != current->origin)) {
    throw clients::VantryUnavailable(kProfileMoved);
  }
  const TranscriptRow row = lookup(sid);
  if (current->origin != row.origin) throw clients::VantryUnavailable(kProfileMoved);
  const std::string cwd = text_of(row.row, "cwd");
  Json local = Json::array({"local-cli", current->origin, current->directory.string(), cwd});
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    local.push_back(value != nullptr ? Json(value) : Json(nullptr));
  }
  Json stamps = Json::array({file_digest(current->directory / ".credentials.json"),
                             file_digest(current->directory / "settings.json")});
  if (!cwd.empty()) {
    stamps.push_back(file_digest(fs::path(cwd) / ".claude" / "settings.json"));
    stamps.push_back(file_digest(fs::path(cwd) / ".claude" / "settings.local.json"));
  }
  const auto process = owned(text_of(row.row, "nativeId"));
  const bool live = process && process->alive() && process->error().empty() && process->origin() == row.origin;
  return {{"parts", Json::array({"desktop", "claude", local, stamps})},
          {"live", live},
          {"refreshable", live && !process->models_unlisted()}};
}

}  // namespace pelorin::claude
