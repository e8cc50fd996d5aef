/*
 * Checks how saved LAN address lists gain a matching list of adapter ids, first through the files
 * in a temporary directory and then record by record. The file-level call takes the path of
 * config.json, also updates desktop.json beside it, and returns the updated config. The
 * record-level call returns the new selection, or nothing when the record must stay as it is.
 */
#include "features/network/legacy_selection.hpp"

#include <gtest/gtest.h>

#include "core/json_file.hpp"
#include "../../core/test_support.hpp"

namespace pelorin::network {
namespace {

// The id doubles as the name, so "bridge100" is recognised as virtual by either field.
InterfaceRow lan_row(std::string id, std::vector<std::string> addresses) {
  InterfaceRow row;
  row.id = row.name = std::move(id);
  row.addresses = std::move(addresses);
  return row;
}

TEST(LegacyMigration, BothFilesGetTheAdapterSelectionAndKeepTheAddresses) {
  test_support::TempDir dir;
  const std::vector<InterfaceRow> rows = {lan_row("en0", {"192.168.1.5"}), lan_row("bridge100", {"192.168.1.5"}),
                                          lan_row("en1", {"10.0.0.4"})};
  write_json(dir / "config.json", Json{{"auth", {{"mode", "password"}}}, {"lanAddresses", {"192.168.1.5"}}});
  write_json(dir / "desktop.json", Json{{"port", 8787}, {"lanAddresses", {"10.0.0.4"}}});
  const Json config = migrate_legacy_interfaces(dir / "config.json", rows);
  // bridge100 holds the same address but is virtual, so en0 is the single match.
  EXPECT_EQ(config["lanInterfaces"], Json::array({"en0"}));
  EXPECT_EQ(read_json(dir / "config.json", Json())["lanAddresses"], Json::array({"192.168.1.5"}));
  // Migrated by the same call, although only the path of config.json was passed in.
  EXPECT_EQ(read_json(dir / "desktop.json", Json())["lanInterfaces"], Json::array({"en1"}));
}

TEST(LegacyMigration, WhatNoSingleAdapterExplainsIsLeftAlone) {
  const std::vector<InterfaceRow> two_physical = {lan_row("en0", {"192.168.1.5"}), lan_row("en1", {"192.168.1.5"})};
  const Json record = Json{{"lanAddresses", {"192.168.1.5"}}};
  // Both adapters are physical and hold the address, and the null sibling offers no way to choose
  // between them.
  EXPECT_EQ(migrated_selection(record, Json(), two_physical), std::nullopt);
  // The sibling record that already migrated the same addresses lends its selection.
  const Json sibling = Json{{"lanAddresses", {"192.168.1.5"}}, {"lanInterfaces", {"en1"}}};
  EXPECT_EQ(migrated_selection(record, sibling, two_physical), Json::array({"en1"}));
  // An empty address list is a valid choice and becomes an empty adapter list, unlike the null
  // value below, which yields nothing.
  EXPECT_EQ(migrated_selection(Json{{"lanAddresses", Json::array()}}, Json(), two_physical), Json::array());
  EXPECT_EQ(migrated_selection(sibling, record, two_physical), std::nullopt);  // has its own
  EXPECT_EQ(migrated_selection(Json{{"lanAddresses", nullptr}}, Json(), two_physical), std::nullopt);
  EXPECT_EQ(migrated_selection(Json{{"lanAddresses", {"not an address"}}}, Json(), two_physical), std::nullopt);

  test_support::TempDir dir;
  write_json(dir / "config.json", record);
  migrate_legacy_interfaces(dir / "config.json", two_physical);
  // An undecided migration leaves the key out altogether, and the absent sibling file is not
  // created as a side effect.
  EXPECT_FALSE(read_json(dir / "config.json", Json()).contains("lanInterfaces"));
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop.json"));
}

}  // namespace
}  // namespace pelorin::network
