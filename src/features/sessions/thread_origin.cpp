/*
 * Sorts chats into desktop, cli, sub-agent or other, in C++ for a row already read and as SQL
 * conditions for a query. Both forms go by the originator and look at the source only when the
 * originator is null. The C++ tests rule out sub-agents first, but the owner and source filters do
 * not, so a query needs subagent_exclusion_sql beside them to agree.
 */
#include "features/sessions/thread_origin.hpp"

#include <algorithm>
#include <vector>

#include "core/failure.hpp"

namespace pelorin::sessions {
namespace {

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, const std::optional<std::string>& value) {
  return value && std::find(names.begin(), names.end(), *value) != names.end();
}

bool cli_originator(const std::optional<std::string>& value, bool include_vantry) {
  if (!among(kCliOriginators, value)) return false;
  return include_vantry || *value != "vantry";
}

// Doubling an inner quote is SQL's own escape: it's becomes 'it''s'.
std::string literal(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

std::string in_list(const std::vector<std::string_view>& names) {
  std::string sql = "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += literal(names[i]);
  }
  return sql + ")";
}

// `originator IN names OR (originator IS NULL AND source = plain_source)`, each branch only
// with its columns.
std::string originator_or_source(const ThreadColumns& columns, const std::vector<std::string_view>& names,
                                 const std::vector<std::string_view>& plain_sources) {
  std::vector<std::string> branches;
  if (columns.has("originator") && !names.empty()) branches.push_back("originator IN " + in_list(names));
  if (columns.has("source")) {
    const std::string source_test = "source IN " + in_list(plain_sources);
    // The NULL test keeps a known originator in charge: a row with an unlisted originator and
    // source cli fails both branches, while a table without that column is judged by source alone.
    branches.push_back(columns.has("originator") ? "(originator IS NULL AND " + source_test + ")" : source_test);
  }
  // A false condition, so a table with no usable column yields no rows rather than all of them.
  if (branches.empty()) return "0";
  std::string sql = "(";
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) sql += " OR ";
    sql += branches[i];
  }
  return sql + ")";
}

}  // namespace

StoreSource parse_store_source(std::string_view text, const char* message) {
  if (text == "all") return StoreSource::all;
  if (text == "desktop") return StoreSource::desktop;
  if (text == "cli") return StoreSource::cli;
  throw InvalidInput(message);
}

const char* source_name(StoreSource source) {
  switch (source) {
    case StoreSource::desktop: return "desktop";
    case StoreSource::cli: return "cli";
    default: return "all";
  }
}

// The source is searched for the word with its double quotes, as in JSON text, so a bare subagent
// there does not match.
bool is_subagent(const OriginFields& row) {
  return row.thread_source.value_or("") == "subagent" ||
         row.source.value_or("").find("\"subagent\"") != std::string::npos;
}

std::string thread_origin(const OriginFields& row) {
  if (is_subagent(row)) return "subagent";
  // An originator that is present but empty is not null, so the source is then ignored.
  const bool null_originator = !row.originator;
  if (among(kDesktopOriginators, row.originator) || (null_originator && row.source.value_or("") == "vscode")) {
    return "desktop";
  }
  if (among(kCliOriginators, row.originator) || (null_originator && row.source.value_or("") == "cli")) return "cli";
  return "other";
}

bool store_matches(StoreSource store, const OriginFields& row) {
  switch (store) {
    case StoreSource::all: {
      const std::string origin = thread_origin(row);
      return origin == "desktop" || origin == "cli";
    }
    case StoreSource::desktop: return thread_origin(row) == "desktop";
    case StoreSource::cli:
      // thread_origin would call a name on both lists desktop, so the cli store tests its own list
      // directly and accepts it.
      if (is_subagent(row)) return false;
      return cli_originator(row.originator, true) || (!row.originator && row.source.value_or("") == "cli");
  }
  return false;
}

std::string owner_filter_sql(StoreSource store, const ThreadColumns& columns) {
  // Passing the store as the filter too is what lets a cli store keep vantry rows.
  if (store != StoreSource::all) return source_filter_sql(store, store, columns);
  std::vector<std::string_view> names(kDesktopOriginators.begin(), kDesktopOriginators.end());
  for (const auto name : kCliOriginators) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return originator_or_source(columns, names, {"vscode", "cli"});
}

std::string source_filter_sql(StoreSource filter, StoreSource store, const ThreadColumns& columns) {
  if (filter == StoreSource::desktop) {
    return originator_or_source(columns, {kDesktopOriginators.begin(), kDesktopOriginators.end()}, {"vscode"});
  }
  if (filter == StoreSource::cli) {
    std::vector<std::string_view> names;
    for (const auto name : kCliOriginators) {
      if (name != "vantry" || store == StoreSource::cli) names.push_back(name);
    }
    return originator_or_source(columns, names, {"cli"});
  }
  // No condition: other origins pass too unless the owner filter is also applied.
  return "1";
}

std::string subagent_exclusion_sql(const ThreadColumns& columns) {
  std::string sql = "1";
  // NULL <> 'subagent' is NULL in SQL, which WHERE treats as false, so without COALESCE rows with
  // no thread_source would vanish.
  if (columns.has("thread_source")) sql += " AND COALESCE(thread_source, '') <> 'subagent'";
  if (columns.has("source")) sql += " AND instr(COALESCE(source, ''), '\"subagent\"') = 0";
  return "(" + sql + ")";
}

}  // namespace pelorin::sessions
