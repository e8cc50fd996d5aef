/*
 * Turns the runtime's `skills/list` answer into stored records and cuts stored buckets into pages
 * for the phone. `refresh_skill_bucket` drives the first half: it asks the session, normalizes the
 * answer, writes the bucket to the store and returns what the store then holds. `skill_page` works
 * on a bucket already in memory and touches neither the runtime nor the disk.
 */
#include "clients/codex/catalog_skills.hpp"

#include <algorithm>
#include <cctype>

#include "clients/codex/catalog_runtime.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"

namespace pelorin::codex {
namespace {

namespace fs = std::filesystem;

std::string fold_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `equivalent` sees through links and needs both paths to exist; when it fails, the normalized
// spellings are compared, so `/a/./b` still equals `/a/b`.
bool same_directory(const std::string& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::path(a).lexically_normal() == b.lexically_normal();
}

}  // namespace

NativeSkills normalize_native_skills(const Json& data, const fs::path& cwd, double now) {
  NativeSkills native;
  if (!data.is_array()) return native;
  for (const Json& entry : data) {
    const auto entry_cwd = text_field(entry, "cwd");
    if (!entry_cwd || !same_directory(*entry_cwd, cwd)) continue;
    for (const Json& error : array_field(entry, "errors")) native.errors.push_back(error);
    for (const Json& skill : array_field(entry, "skills")) {
      const Json* enabled = field(skill, "enabled");
      // Only an explicit false disables a skill; a missing or non-boolean `enabled` keeps it.
      if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) continue;
      const std::string path = text_of(skill, "path");
      const std::string name = text_of(skill, "name");
      if (path.empty() || name.empty()) continue;
      const fs::path file = fs::path(path).is_absolute() ? fs::path(path) : cwd / path;
      // Building a record reads the skill file, so it can throw. Catching it per skill keeps one
      // unreadable file from losing the whole list.
      try {
        native.records.push_back(skill_record(file, name, text_of(object_field(skill, "interface"), "displayName"),
                                              text_of(skill, "description"), text_of(skill, "scope"), now));
      } catch (const std::exception& error) {
        log_warning("skill left out path=" + file.string() + " error=" + error.what());
      }
    }
  }
  return native;
}

SkillBucket refresh_skill_bucket(CatalogSession& session, SkillStore& store, const fs::path& codex_home,
                                 const fs::path& cwd, const std::string& runtime_version, double now) {
  // A failed request throws before the write below, leaving the stored bucket as it was. An answer
  // without `data`, however, yields an empty bucket that replaces it.
  const Json answer = session.request("skills/list", {{"cwds", {cwd.string()}}, {"forceReload", false}});
  const Json* data = field(answer, "data");
  NativeSkills native = normalize_native_skills(data != nullptr ? *data : Json::array(), cwd, now);
  SkillBucket bucket;
  bucket.bucket_id = skill_bucket_id(codex_home, cwd);
  bucket.cwd = cwd.string();
  bucket.refreshed_at = now;
  bucket.runtime_version = runtime_version;
  bucket.errors = std::move(native.errors);
  bucket.skills = std::move(native.records);
  store.write(bucket);
  // Read back because the store drops repeated skill ids; the caller gets the same list that later
  // reads will give.
  return *store.read(bucket.bucket_id);
}

Json skill_row(const SkillRecord& record) {
  return {{"id", record.skill_id},     {"path", record.path},   {"name", record.name},
          {"description", record.description}, {"scope", record.scope}, {"displayName", record.display_name}};
}

SkillPage skill_page(const SkillBucket& bucket, const std::string& query, std::size_t offset, std::size_t limit) {
  SkillPage page;
  page.offset = offset;
  page.limit = limit == 0 ? kSkillPageLimit : std::min(limit, kSkillMaxPageLimit);
  const std::string needle = fold_case(query);
  for (const SkillRecord& record : bucket.skills) {
    if (!needle.empty() && record.search_text.find(needle) == std::string::npos) continue;
    // `total` doubles as the index of the current match. With offset 2, limit 2 and five matches,
    // those at index 2 and 3 are added, and counting goes on to 5 so the phone knows how many
    // there are.
    if (page.total >= offset && page.skills.size() < page.limit) page.skills.push_back(skill_row(record));
    ++page.total;
  }
  return page;
}

}  // namespace pelorin::codex
