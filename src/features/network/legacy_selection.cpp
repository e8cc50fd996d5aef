/*
 * Gives records that hold just the older `lanAddresses` a matching `lanInterfaces`.
 * migrated_selection decides for one record without touching a file; migrate_legacy_interfaces
 * reads both files under the lock, asks it about each, and writes back those that changed. The
 * older key stays in place.
 */
#include "features/network/legacy_selection.hpp"

#include "core/json_file.hpp"
#include "core/session_file_lock.hpp"

namespace fs = std::filesystem;

namespace pelorin::network {

std::optional<Json> migrated_selection(const Json& record, const Json& other, const std::vector<InterfaceRow>& rows) {
  if (!record.is_object() || record.contains("lanInterfaces")) return std::nullopt;
  const Json legacy = record.value("lanAddresses", Json());
  if (legacy.is_null()) return std::nullopt;
  std::optional<std::vector<std::string>> addresses;
  try {
    addresses = selected_addresses(legacy);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!addresses || addresses->empty()) return Json::array();
  // With the same older addresses the sibling's choice is taken before the rows are consulted, so
  // both files agree even if the addresses have since moved to another adapter.
  if (other.is_object() && other.contains("lanInterfaces") && other["lanInterfaces"].is_array() &&
      other.value("lanAddresses", Json()) == legacy)
    return other["lanInterfaces"];
  const auto ids = migrate_addresses_to_interfaces(rows, *addresses);
  if (!ids) return std::nullopt;
  return Json(*ids);
}

Json migrate_legacy_interfaces(const fs::path& config_path, const std::vector<InterfaceRow>& rows) {
  SessionFileLock lock(config_path);
  const fs::path desktop_path = config_path.parent_path() / "desktop.json";
  Json config = read_json(config_path, Json::object());
  Json desktop;
  try {
    desktop = read_json(desktop_path, Json());
  } catch (const std::exception&) {
    desktop = Json();  // the desktop shell's own file; a broken one is not ours to fix
  }
  // Both are decided before either record changes, so each sees its sibling as it was read. An
  // unreadable desktop.json is null here and so is not written.
  const auto config_selection = migrated_selection(config, desktop, rows);
  const auto desktop_selection = migrated_selection(desktop, config, rows);
  if (config_selection) {
    config["lanInterfaces"] = *config_selection;
    write_json(config_path, config);
  }
  if (desktop_selection) {
    desktop["lanInterfaces"] = *desktop_selection;
    write_json(desktop_path, desktop);
  }
  return config;
}

}  // namespace pelorin::network
