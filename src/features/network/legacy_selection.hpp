// Start-up migration of the older LAN selection (selected addresses) to the adapter selection,
// in config.json and in the desktop shell's desktop.json beside it. A selection that no single
// adapter explains is left as it is: it is never widened to every adapter.
// Runs under the configuration file's session-file lock (shared with the desktop controller).
#pragma once

#include <filesystem>

#include "core/json.hpp"
#include "features/network/interfaces.hpp"

namespace pelorin::network {

// The `lanInterfaces` a record should get, or nothing when it keeps its own (it has one, has no
// older selection, or the addresses cannot be resolved). `other` is the sibling record.
std::optional<Json> migrated_selection(const Json& record, const Json& other, const std::vector<InterfaceRow>& rows);

// Migrates both files and returns config.json as it now is.
Json migrate_legacy_interfaces(const std::filesystem::path& config_path, const std::vector<InterfaceRow>& rows);

}  // namespace pelorin::network
