// Archived Claude Code transcripts: a transcript moves (hard link, then unlink) between
// <config>/projects/<project>/<uuid>.jsonl and <config>/vantry-archives/<uuid>/<uuid>.jsonl, with
// a manifest recording its digest and a verified copy of the session's sidecar folders. A change
// is a transaction (the .transaction marker); one interrupted is left for the user to check,
// never replayed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::claude {

struct ArchiveState {
  bool archived = false;
  std::filesystem::path transcript;  // where the transcript is now
  std::string project;               // its project folder name
};

// The archive folder of a profile.
std::filesystem::path archive_root(const std::filesystem::path& directory);

// The state of session `uuid` whose project folder is `project`; `verify` also compares the
// transcript's digest with the manifest. Throws Refusal with the user-facing texts.
ArchiveState archive_state(const std::filesystem::path& directory, const std::string& project,
                           const std::string& uuid, bool verify);

// Moves the transcript into (archived) or out of the archive. The caller has proven the profile
// and that nothing writes the session. Throws Refusal; answers the verified state.
ArchiveState archive_change(const std::filesystem::path& directory, const std::string& project,
                            const std::string& uuid, bool archived);

// Tests only: called with the step name ("linked") inside a change.
void set_archive_step_hook(std::function<void(std::string_view)> hook);

}  // namespace pelorin::claude
