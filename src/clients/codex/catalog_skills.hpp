// Skills as the catalog lists them: the runtime's `skills/list` answer turned into records for
// the store (only the requested directory's enabled skills with a path and a name), a bucket
// refreshed from a catalog session, and the phone's rows and pages. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "clients/codex/catalog_store.hpp"
#include "core/json.hpp"

namespace pelorin::codex {

class CatalogSession;

inline constexpr std::size_t kSkillPageLimit = 200;
inline constexpr std::size_t kSkillMaxPageLimit = 500;

struct NativeSkills {
  std::vector<SkillRecord> records;
  Json errors = Json::array();
};

// The entries of `data` whose `cwd` is `cwd`: enabled skills with a path and a name (a relative
// path taken relative to `cwd`); a skill file that cannot be read is left out.
NativeSkills normalize_native_skills(const Json& data, const std::filesystem::path& cwd, double now);

// Asks the session for the directory's skills (`skills/list`, `forceReload` false), writes the
// bucket and returns it.
SkillBucket refresh_skill_bucket(CatalogSession& session, SkillStore& store, const std::filesystem::path& codex_home,
                                 const std::filesystem::path& cwd, const std::string& runtime_version, double now);

// The phone's row: `id`, `path`, `name`, `description`, `scope`, `displayName`.
Json skill_row(const SkillRecord& record);

struct SkillPage {
  Json skills = Json::array();
  std::size_t total = 0;  // matches of the query
  std::size_t offset = 0;
  std::size_t limit = kSkillPageLimit;
};

// The skills whose search text contains the case-folded `query`, in bucket order, from `offset`,
// at most `limit` (0: the default page; at most the largest page).
SkillPage skill_page(const SkillBucket& bucket, const std::string& query, std::size_t offset, std::size_t limit);

}  // namespace pelorin::codex
