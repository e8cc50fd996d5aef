/*
 * Keeps model answers and skill buckets in two SQLite files under the home's `.vantry` directory,
 * and computes the hashes that key them. Opening a store creates its directory and tables, and
 * each store serialises its database calls with its own mutex. Model answers are stored as JSON
 * text under an identity derived from the files and variables that affect them. Skills are stored
 * once per path and linked to buckets by position, so several directories can share a record.
 * `skill_record` takes a file's fingerprint when it is listed, and `check_skills` compares that
 * fingerprint with the disk when the skill is chosen.
 */
#include "clients/codex/catalog_store.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <system_error>

#include <sqlite3.h>
#include <sys/stat.h>

#include "core/crypto.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/python_json.hpp"

// Must stay at global scope: declared inside the namespace it would name a different variable.
extern char** environ;

namespace pelorin::codex {
namespace {

namespace fs = std::filesystem;

constexpr auto kBusyTimeout = std::chrono::seconds(3);

constexpr std::string_view kModelSchema = R"(
CREATE TABLE IF NOT EXISTS catalogs (
  identity TEXT PRIMARY KEY,
  updated_at REAL NOT NULL,
  value TEXT NOT NULL
);)";

constexpr std::string_view kSkillSchema = R"(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS skill_records (
  skill_id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  display_name TEXT NOT NULL,
  description TEXT NOT NULL,
  scope TEXT NOT NULL,
  search_text TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  updated_at REAL NOT NULL,
  resolved_path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS skill_buckets (
  bucket_id TEXT PRIMARY KEY,
  cwd TEXT NOT NULL,
  refreshed_at REAL NOT NULL,
  runtime_version TEXT NOT NULL,
  errors_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS bucket_skills (
  bucket_id TEXT NOT NULL REFERENCES skill_buckets(bucket_id) ON DELETE CASCADE,
  skill_id TEXT NOT NULL REFERENCES skill_records(skill_id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  PRIMARY KEY (bucket_id, skill_id)
);
CREATE INDEX IF NOT EXISTS bucket_skills_position ON bucket_skills(bucket_id, position);
)";

// SQLite may keep recent data in the `-wal` and `-shm` files beside the database, so they get the
// same owner-only mode. Failures are ignored here.
void make_private(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = path.string() + suffix;
    std::error_code ignored;
    if (fs::exists(file, ignored)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ignored);
  }
}

// Opens the store, creating its tables; a file SQLite cannot read is deleted and created afresh.
sqlite::Database open_store(const fs::path& path, std::string_view schema) {
  for (int attempt = 0;; ++attempt) {
    try {
      sqlite::Database db = sqlite::Database::open(path, true, kBusyTimeout);
      db.exec(schema);
      make_private(path);
      return db;
    } catch (const sqlite::Error& error) {
      // The low byte of an extended SQLite code is its primary code: 267 (a corrupt virtual table)
      // & 0xff gives 11, SQLITE_CORRUPT.
      const int primary = error.code & 0xff;
      // Only a damaged or foreign file is worth deleting. Other errors, such as a busy database,
      // are rethrown with the file left in place, and so is a second failure, which keeps the loop
      // to two attempts.
      if (attempt > 0 || (primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT)) throw;
      log_warning("catalog store unreadable, recreating path=" + path.string() + " error=" + error.what());
      // The side files go too, since a leftover `-wal` belongs to the deleted database and not to
      // the new one.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ignored;
        fs::remove(path.string() + suffix, ignored);
      }
    }
  }
}

// Resolves links as far as the path exists, so different spellings of one directory give the same
// key; if that fails, the absolute, normalized spelling is used.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  return error ? fs::absolute(path).lexically_normal() : result;
}

std::optional<std::string> file_hash(const fs::path& path) {
  const auto content = read_file_if_exists(path);
  if (!content) return std::nullopt;
  return sha256_hex(*content);
}

bool identity_variable(const std::string& name) {
  static constexpr std::string_view kSuffixes[] = {"_API_KEY", "_AUTH_TOKEN", "_BEARER_TOKEN", "_BASE_URL"};
  if (name == "CODEX_HOME" || name == "OPENAI_API_KEY" || name == "OPENAI_BASE_URL") return true;
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes), [&](std::string_view suffix) {
    // The length test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix. `ACME_API_KEY` matches `_API_KEY`; plain `API_KEY` does not.
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

// ASCII case folding; other characters are kept as they are.
std::string fold_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct FileFacts {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// `stat` follows links, so size and time are those of the target. The seconds are widened before
// multiplying: 5 s and 7 ns become 5000000007.
FileFacts file_facts(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return {static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Columns are read by number, so this order must match the SELECT list in `SkillStore::read`.
SkillRecord record_from(sqlite::Statement& row) {
  SkillRecord record;
  record.skill_id = row.column_string(0);
  record.path = row.column_string(1);
  record.name = row.column_string(2);
  record.display_name = row.column_string(3);
  record.description = row.column_string(4);
  record.scope = row.column_string(5);
  record.search_text = row.column_string(6);
  record.size = row.column_int64(7);
  record.mtime_ns = row.column_int64(8);
  record.content_hash = row.column_string(9);
  record.updated_at = row.column_double(10);
  record.resolved_path = row.column_string(11);
  return record;
}

}  // namespace

// Throws when the directory cannot be created or restricted to its owner, which also makes the
// construction of either store fail.
fs::path catalog_store_dir(const fs::path& codex_home) {
  const fs::path dir = codex_home / ".vantry";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

// The hash covers the serialized text, so any change in how the parts are ordered or written makes
// existing entries unreachable.
std::string catalog_identity(const Json& parts) { return sha256_hex(python_json_dumps(parts)); }

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Split at the first `=` only, so `A=b=c` gives the name `A` and the value `b=c`.
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  return environment;
}

// Anything that can change the model list goes into the key, so a new login, an edited
// configuration or another API key leads to a different entry instead of a stale answer. Variable
// values are hashed before they are added, and a missing file counts as null, which keeps it
// distinct from an empty one.
std::string desktop_model_identity(const fs::path& codex_home, const fs::path& cwd, const std::string& provider,
                                   const std::map<std::string, std::string>& environment) {
  const auto hash_or_null = [](const std::optional<std::string>& hash) { return hash ? Json(*hash) : Json(nullptr); };
  Json variables = Json::object();
  for (const auto& [name, value] : environment) {
    if (identity_variable(name)) variables[name] = sha256_hex(value);
  }
  const Json parts = Json::array({"codex-desktop-v2", resolved(codex_home).string(), resolved(cwd).string(), provider,
                                  Json::array({hash_or_null(file_hash(codex_home / "auth.json")),
                                               hash_or_null(file_hash(codex_home / "config.toml"))}),
                                  variables});
  return catalog_identity(parts);
}

// `db_` is opened from `path_`, so `path_` has to be declared before it in the class.
ModelStore::ModelStore(const fs::path& codex_home)
    : path_(catalog_store_dir(codex_home) / "models-v1.sqlite3"), db_(open_store(path_, kModelSchema)) {}

std::optional<StoredModels> ModelStore::get(const std::string& identity) {
  MutexLock lock(mutex_);
  auto row = db_.prepare("SELECT updated_at, value FROM catalogs WHERE identity = ?");
  row.bind(1, identity);
  if (!row.step()) return std::nullopt;
  Json value = Json::parse(row.column_text(1), nullptr, false);
  // Text that no longer parses is treated as a miss, so the caller fetches again and the next
  // `put` overwrites it.
  if (value.is_discarded()) return std::nullopt;
  return StoredModels{row.column_double(0), std::move(value)};
}

void ModelStore::put(const std::string& identity, double updated_at, const Json& value) {
  MutexLock lock(mutex_);
  auto row = db_.prepare(
      "INSERT INTO catalogs (identity, updated_at, value) VALUES (?, ?, ?) "
      "ON CONFLICT(identity) DO UPDATE SET updated_at = excluded.updated_at, value = excluded.value");
  row.bind(1, identity).bind(2, updated_at).bind(3, compact_json(value));
  row.step();
  // Repeated after the write because SQLite may have created side files since the store was
  // opened.
  make_private(path_);
}

void ModelStore::clear() {
  MutexLock lock(mutex_);
  db_.exec("DELETE FROM catalogs");
}

SkillRecord skill_record(const fs::path& path, const std::string& name, const std::string& display_name,
                         const std::string& description, const std::string& scope, double now) {
  SkillRecord record;
  // Normalized by spelling only, so a link keeps its own path and id even when its target changes;
  // `resolved_path` records the target separately. `/s/a/../b` and `/s/b` give the same id.
  const fs::path absolute = fs::absolute(path).lexically_normal();
  record.path = absolute.string();
  record.skill_id = sha256_hex(record.path);
  record.name = name;
  record.display_name = display_name.empty() ? name : display_name;
  record.description = description;
  record.scope = scope;
  record.search_text = fold_case(name + "\n" + record.display_name + "\n" + description);
  // Size and time are taken before the content is hashed. If the file is edited in between, the
  // stored facts are the older ones, and `check_skills` will normally notice the difference.
  const FileFacts facts = file_facts(absolute);
  record.size = facts.size;
  record.mtime_ns = facts.mtime_ns;
  record.content_hash = sha256_hex(read_file(absolute));
  record.updated_at = now;
  std::error_code error;
  const fs::path target = fs::canonical(absolute, error);
  // On failure `resolved_path` stays empty, and `check_skills` refuses such a record.
  if (!error) record.resolved_path = target.string();
  return record;
}

std::string skill_bucket_id(const fs::path& codex_home, const fs::path& cwd) {
  std::string key = resolved(codex_home).string();
  // The NUL cannot occur in a path, so it keeps the two apart: without it, `/a` with `/b/c` and
  // `/a/b` with `/c` would both give `/a/b/c`.
  key += '\0';
  key += resolved(cwd).string();
  return sha256_hex(key);
}

// Not a version number but a fingerprint of the executable: a size of 120 and a time of 45 give
// `120:45`. An update that replaces the file changes it without the runtime being started. Throws
// when the file cannot be read by `stat`.
std::string runtime_version(const fs::path& executable) {
  const FileFacts facts = file_facts(executable);
  return std::to_string(facts.size) + ":" + std::to_string(facts.mtime_ns);
}

SkillStore::SkillStore(const fs::path& codex_home)
    : path_(catalog_store_dir(codex_home) / "skills-v2.sqlite3"), db_(open_store(path_, kSkillSchema)) {}

// Returns nothing only when the bucket was never written; a known bucket without skills comes back
// with an empty list. Both queries run under one lock, so a write through this store cannot fall
// between them.
std::optional<SkillBucket> SkillStore::read(const std::string& bucket_id) {
  MutexLock lock(mutex_);
  auto head = db_.prepare("SELECT cwd, refreshed_at, runtime_version, errors_json FROM skill_buckets WHERE bucket_id = ?");
  head.bind(1, bucket_id);
  if (!head.step()) return std::nullopt;
  SkillBucket bucket;
  bucket.bucket_id = bucket_id;
  bucket.cwd = head.column_string(0);
  bucket.refreshed_at = head.column_double(1);
  bucket.runtime_version = head.column_string(2);
  bucket.errors = Json::parse(head.column_text(3), nullptr, false);
  // Damaged error text costs only the errors; the skills are still returned.
  if (!bucket.errors.is_array()) bucket.errors = Json::array();
  auto rows = db_.prepare(
      "SELECT r.skill_id, r.path, r.name, r.display_name, r.description, r.scope, r.search_text, r.size, r.mtime_ns, "
      "r.content_hash, r.updated_at, r.resolved_path FROM bucket_skills b JOIN skill_records r USING (skill_id) "
      "WHERE b.bucket_id = ? ORDER BY b.position, r.skill_id");
  rows.bind(1, bucket_id);
  while (rows.step()) bucket.skills.push_back(record_from(rows));
  return bucket;
}

void SkillStore::write(const SkillBucket& bucket) {
  MutexLock lock(mutex_);
  // Takes SQLite's write lock at once, so waiting for another writer happens here and not halfway
  // through. It stands outside the `try` because there is nothing to roll back if it fails.
  db_.exec("BEGIN IMMEDIATE");
  try {
    // The bucket row goes in first because the membership rows refer to it. It is updated in
    // place: replacing it would delete the old row.
    auto head = db_.prepare(
        "INSERT INTO skill_buckets (bucket_id, cwd, refreshed_at, runtime_version, errors_json) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(bucket_id) DO UPDATE SET cwd = excluded.cwd, refreshed_at = excluded.refreshed_at, "
        "runtime_version = excluded.runtime_version, errors_json = excluded.errors_json");
    head.bind(1, bucket.bucket_id).bind(2, bucket.cwd).bind(3, bucket.refreshed_at).bind(4, bucket.runtime_version);
    head.bind(5, compact_json(bucket.errors.is_array() ? bucket.errors : Json::array()));
    head.step();
    // Membership is rebuilt from scratch, which drops skills that have left the list and lets the
    // positions start at 0 again.
    auto clear = db_.prepare("DELETE FROM bucket_skills WHERE bucket_id = ?");
    clear.bind(1, bucket.bucket_id);
    clear.step();
    // Updating in place also protects other buckets: INSERT OR REPLACE would delete the shared
    // record first and cascade to their membership rows. The new facts are seen by every bucket
    // that lists this skill.
    auto record = db_.prepare(
        "INSERT INTO skill_records (skill_id, path, name, display_name, description, scope, search_text, size, "
        "mtime_ns, content_hash, updated_at, resolved_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(skill_id) DO UPDATE SET path = excluded.path, name = excluded.name, "
        "display_name = excluded.display_name, description = excluded.description, scope = excluded.scope, "
        "search_text = excluded.search_text, size = excluded.size, mtime_ns = excluded.mtime_ns, "
        "content_hash = excluded.content_hash, updated_at = excluded.updated_at, "
        "resolved_path = excluded.resolved_path");
    auto member = db_.prepare("INSERT INTO bucket_skills (bucket_id, skill_id, position) VALUES (?, ?, ?)");
    std::set<std::string> seen;
    std::int64_t position = 0;
    for (const SkillRecord& skill : bucket.skills) {
      // A repeated id would break the primary key of `bucket_skills`. The first one wins and
      // positions stay without gaps: A, B, A is stored as A at 0 and B at 1.
      if (!seen.insert(skill.skill_id).second) continue;
      record.reset();
      record.bind(1, skill.skill_id).bind(2, skill.path).bind(3, skill.name).bind(4, skill.display_name);
      record.bind(5, skill.description).bind(6, skill.scope).bind(7, skill.search_text).bind(8, skill.size);
      record.bind(9, skill.mtime_ns).bind(10, skill.content_hash).bind(11, skill.updated_at);
      record.bind(12, skill.resolved_path);
      // The record must exist before the membership row that refers to it.
      record.step();
      member.reset();
      member.bind(1, bucket.bucket_id).bind(2, skill.skill_id).bind(3, position++);
      member.step();
    }
    // Removes records that no bucket lists any more; one still used by another directory stays.
    db_.exec("DELETE FROM skill_records WHERE skill_id NOT IN (SELECT skill_id FROM bucket_skills)");
    db_.exec("COMMIT");
  } catch (...) {
    // Undoes the whole write, so the previous bucket remains complete, and the original error goes
    // on to the caller.
    db_.exec("ROLLBACK");
    throw;
  }
  make_private(path_);
}

// Never throws for a bad file: a missing, unreadable or non-array cache gives nothing, and entries
// that are not objects are dropped. An array without usable entries still gives an empty array.
std::optional<Json> SkillStore::legacy_cache() const {
  try {
    const auto text = read_file_if_exists(path_.parent_path() / "skill-cache.json");
    if (!text) return std::nullopt;
    Json value = Json::parse(*text, nullptr, false);
    if (!value.is_array()) return std::nullopt;
    Json objects = Json::array();
    for (Json& entry : value) {
      if (entry.is_object()) objects.push_back(std::move(entry));
    }
    return objects;
  } catch (const std::exception& error) {
    log_warning(std::string("legacy skill cache unreadable: ") + error.what());
    return std::nullopt;
  }
}

// Returns the chosen records in the order of `ids`, or throws at the first one that fails; there
// is no partial result.
std::vector<SkillRecord> check_skills(const SkillBucket& bucket, const std::vector<std::string>& ids) {
  std::vector<SkillRecord> selected;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // Tested before the next id is looked at, so ids beyond the limit are ignored, not refused.
    // Repeats do not use up a place.
    if (seen.size() == kMaxSelectedSkills) break;
    if (!seen.insert(id).second) continue;
    const auto found = std::find_if(bucket.skills.begin(), bucket.skills.end(),
                                    [&](const SkillRecord& skill) { return skill.skill_id == id; });
    if (found == bucket.skills.end()) throw SkillRefused("Skill 不可用，请刷新列表", true);
    std::error_code error;
    const fs::path target = fs::canonical(found->path, error);
    if (error) throw SkillRefused("Skill 不可用，请刷新列表", true);
    // Compared before the content, so a link moved to another file is refused even if both files
    // are identical. Only this refusal passes false: it is the one `validate_skills` does not
    // retry, since a refreshed bucket would quietly accept the new target.
    if (found->resolved_path.empty() || target.string() != found->resolved_path) {
      throw SkillRefused("Skill 链接目标已变化，请刷新列表后重新选择", false);
    }
    bool unchanged = false;
    try {
      const FileFacts facts = file_facts(target);
      // Size and time are compared first, so the file is read and hashed only when both agree. A
      // file saved again with the same content is therefore still refused, because its time
      // differs. If reading throws, `unchanged` stays false and the skill is refused as well.
      unchanged = facts.size == found->size && facts.mtime_ns == found->mtime_ns &&
                  sha256_hex(read_file(target)) == found->content_hash;
    } catch (const std::exception&) {
    }
    if (!unchanged) throw SkillRefused("Skill 已修改，请刷新列表", true);
    selected.push_back(*found);
  }
  return selected;
}

}  // namespace pelorin::codex
