// The catalog's durable caches in the private `.vantry` directory (0700) of a Codex home — the
// only place in a Codex home the gateway ever writes: `models-v1.sqlite3` (model answers by
// identity) and `skills-v2.sqlite3` (skills per bucket: one Codex home and project directory).
// A database that SQLite cannot read is deleted with its journal files and created afresh; a
// cache is never worth failing a read. Also the identities that key them and the checks that a
// selected skill is still the file that was listed.
//
// Each store is thread-safe: one lock around its connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/thread_annotations.hpp"

namespace pelorin::codex {

// `<codex home>/.vantry`, created 0700 when missing.
std::filesystem::path catalog_store_dir(const std::filesystem::path& codex_home);

// SHA-256 hex of the parts as Python's json.dumps(parts, sort_keys=True) writes them.
std::string catalog_identity(const Json& parts);

// The identity of the desktop catalog's models: the resolved Codex home and directory, the
// provider, the hashes of `auth.json` and `config.toml` (null when absent), and the hashes of the
// values of CODEX_HOME, OPENAI_API_KEY, OPENAI_BASE_URL and every variable ending in _API_KEY,
// _AUTH_TOKEN, _BEARER_TOKEN or _BASE_URL among `environment`.
std::string desktop_model_identity(const std::filesystem::path& codex_home, const std::filesystem::path& cwd,
                                   const std::string& provider,
                                   const std::map<std::string, std::string>& environment);
// This process's environment, as the identity reads it.
std::map<std::string, std::string> process_environment();

struct StoredModels {
  double updated_at = 0;  // seconds since the epoch
  Json value;
};

class ModelStore {
 public:
  explicit ModelStore(const std::filesystem::path& codex_home);
  std::optional<StoredModels> get(const std::string& identity);
  void put(const std::string& identity, double updated_at, const Json& value);
  void clear();
  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  Mutex mutex_;
  sqlite::Database db_ GUARDED_BY(mutex_);
};

struct SkillRecord {
  std::string skill_id;  // SHA-256 hex of the absolute path
  std::string path;
  std::string name;
  std::string display_name;
  std::string description;
  std::string scope;
  std::string search_text;  // case-folded name, display name and description
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string content_hash;  // SHA-256 hex of the file
  double updated_at = 0;
  std::string resolved_path;  // empty when the path did not resolve
};

// A record for the skill file at `path` as it is on disk now. std::system_error when it cannot
// be read.
SkillRecord skill_record(const std::filesystem::path& path, const std::string& name, const std::string& display_name,
                         const std::string& description, const std::string& scope, double now);

struct SkillBucket {
  std::string bucket_id;
  std::string cwd;
  double refreshed_at = 0;
  std::string runtime_version;
  Json errors = Json::array();
  std::vector<SkillRecord> skills;  // by position, then id
};

// SHA-256 hex of the resolved Codex home, a NUL character and the resolved directory.
std::string skill_bucket_id(const std::filesystem::path& codex_home, const std::filesystem::path& cwd);
// The runtime executable's size and modification time in nanoseconds, joined by a colon.
std::string runtime_version(const std::filesystem::path& executable);

class SkillStore {
 public:
  explicit SkillStore(const std::filesystem::path& codex_home);
  std::optional<SkillBucket> read(const std::string& bucket_id);
  // Replaces the bucket: records de-duplicated by id (the first stays), positions as given;
  // records no bucket uses any more are deleted. One transaction.
  void write(const SkillBucket& bucket);
  // `skill-cache.json` of an older gateway (an array of objects), when present and readable.
  std::optional<Json> legacy_cache() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  Mutex mutex_;
  sqlite::Database db_ GUARDED_BY(mutex_);
};

// A selected skill that is no longer what was listed. `retry` is false only for a retargeted
// link: refreshing the list would not make the choice right.
struct SkillRefused : InvalidInput {
  SkillRefused(std::string message, bool retry) : InvalidInput(std::move(message)), retry(retry) {}
  bool retry;
};

// The first 8 distinct ids of `ids`, each checked against `bucket` and the disk: listed ("Skill
// 不可用，请刷新列表"), its link still pointing where it did ("Skill 链接目标已变化，请刷新列表后重新选择"),
// the same size, modification time and content ("Skill 已修改，请刷新列表"). Throws SkillRefused.
std::vector<SkillRecord> check_skills(const SkillBucket& bucket, const std::vector<std::string>& ids);

inline constexpr std::size_t kMaxSelectedSkills = 8;

}  // namespace pelorin::codex
