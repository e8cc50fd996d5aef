// Where a saved chat came from and which stores may see it. The same rules exist twice: as
// pure functions over one row (origin, matching) and as SQL conditions (list filters); one case
// table in the tests drives both, and the SSH hosts' reader follows the same table. Pure.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pelorin::sessions {

// The client names that created a chat. "vantry" (the gateway's own short-lived runtime) is in
// both lists and counts as desktop wherever the order of the rules decides.
inline constexpr std::array<std::string_view, 3> kDesktopOriginators = {"Codex Desktop", "codex_work_desktop", "vantry"};
inline constexpr std::array<std::string_view, 5> kCliOriginators = {"codex-tui", "codex_cli_rs", "vantry-cli",
                                                                    "vantry_wsl", "vantry"};

enum class StoreSource { all, desktop, cli };

// "all", "desktop" or "cli"; anything else throws InvalidInput with `message`.
StoreSource parse_store_source(std::string_view text, const char* message);
const char* source_name(StoreSource source);

// The columns of a row that decide its origin (nullopt for NULL or an absent column).
struct OriginFields {
  std::optional<std::string> originator;
  std::optional<std::string> source;
  std::optional<std::string> thread_source;
};

// "subagent", "desktop", "cli" or "other".
std::string thread_origin(const OriginFields& row);
bool is_subagent(const OriginFields& row);
// Whether a store opened for `store` may read the row (`get`, lifecycle roots).
bool store_matches(StoreSource store, const OriginFields& row);

// SQL conditions over the `threads` table for the columns present. Only constants of this file
// appear in the text; nothing from outside is spliced.
struct ThreadColumns {
  std::set<std::string> names;
  bool has(std::string_view column) const { return names.count(std::string(column)) > 0; }
};
std::string owner_filter_sql(StoreSource store, const ThreadColumns& columns);
// The list filter for `filter` (desktop or cli) in a store opened for `store`.
std::string source_filter_sql(StoreSource filter, StoreSource store, const ThreadColumns& columns);
// Leaves sub-agent rows out (true when neither column exists).
std::string subagent_exclusion_sql(const ThreadColumns& columns);

}  // namespace pelorin::sessions
