/*
 * Turns saved-chat JSON and diff text into a turn's flat item list, the submission ids that
 * history confirms, and one change summary per path. The diff code rests on split_lines, and
 * items_array hides the item layouts from the functions that read items. native_turn_file_changes
 * picks one source for a turn and falls back to native_file_changes; both feed a SummaryMerger
 * local to the call, so nothing is kept between calls.
 */
#include "features/sessions/native_history.hpp"

#include <map>
#include <set>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "core/json_fields.hpp"

namespace pelorin::sessions {
namespace {

// Collects summaries per path in first-seen order, summing counts and joining diffs.
class SummaryMerger {
 public:
  // The first sighting of a path appends an entry and records its position; later ones add to that
  // entry in place. For one path, +2 -1 followed by +3 -0 ends as added 5, removed 1.
  void add(const std::string& path, PatchCounts counts, const std::string& diff) {
    auto it = index_.find(path);
    if (it == index_.end()) {
      index_.emplace(path, result_.size());
      result_.push_back(Json{{"path", path}, {"added", counts.added}, {"removed", counts.removed}, {"diff", diff}});
      return;
    }
    Json& entry = result_[it->second];
    entry["added"] = entry["added"].get<std::int64_t>() + counts.added;
    entry["removed"] = entry["removed"].get<std::int64_t>() + counts.removed;
    std::string joined = entry["diff"].get<std::string>();
    if (!joined.empty() && !diff.empty()) joined += '\n';
    joined += diff;
    entry["diff"] = joined;
  }
  Json take() { return std::move(result_); }

 private:
  Json result_ = Json::array();
  std::map<std::string, std::size_t> index_;
};

bool is_unified_start(std::string_view diff) {
  return diff.starts_with("diff --git ") || diff.starts_with("--- ") || diff.starts_with("+++ ");
}

// Path of one `diff --git` section; nullopt when it names none or a quoted path is undecodable.
std::optional<std::string> section_path(std::string_view section) {
  // The first match of each marker wins because headers come before hunks, where a removed line of
  // text "-- x" also reads "--- x".
  std::optional<std::string> plus, minus, rename;
  for (const auto line : split_lines(section)) {
    if (!plus && line.starts_with("+++ ")) plus = std::string(line.substr(4));
    else if (!minus && line.starts_with("--- ")) minus = std::string(line.substr(4));
    else if (!rename && line.starts_with("rename to ")) rename = std::string(line.substr(10));
  }
  std::optional<std::string> raw;
  // The new name is preferred. A deletion falls back to the old one, since its +++ side is
  // /dev/null, and a pure rename has only its "rename to" line.
  if (plus && *plus != "/dev/null") raw = plus;
  else if (minus && *minus != "/dev/null") raw = minus;
  else if (rename) raw = rename;
  if (!raw) return std::nullopt;
  std::string path = *raw;
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
    try {
      const Json decoded = Json::parse(path);
      if (!decoded.is_string()) return std::nullopt;
      path = decoded.get<std::string>();
    } catch (const Json::exception&) {
      return std::nullopt;
    }
  }
  if (path.starts_with("a/") || path.starts_with("b/")) path = path.substr(2);
  return path;
}

std::int64_t line_count(std::string_view text) { return static_cast<std::int64_t>(split_lines(text).size()); }

}  // namespace

// Returns views into `text`, so the caller must keep that buffer alive while using them. A final
// newline starts no further line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

Json items_array(const Json& items) {
  if (items.is_array()) return items;
  if (!items.is_object()) return Json::array();
  const Json& entities = object_field(items, "entitiesByKey");
  // Islands fix the order and entities hold the content: an entry's `value` is a key into
  // entitiesByKey. Keys without an entity are skipped, and an entity that no entry names is left
  // out.
  if (!entities.empty()) {
    Json result = Json::array();
    for (const auto& island : array_field(items, "islands")) {
      for (const auto& entry : array_field(island, "entries")) {
        const Json* key = field(entry, "value");
        if (key == nullptr || !key->is_string()) continue;
        const auto it = entities.find(key->get<std::string>());
        if (it != entities.end()) result.push_back(*it);
      }
    }
    return result;
  }
  return array_field(items, "items");
}

std::vector<std::string> persisted_submission_ids(const Json& state, std::string_view thread_id) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  if (text_or(state, "id") != thread_id) return ids;
  const auto keep = [&](const Json* value) {
    if (value == nullptr || !value->is_string()) return;
    const auto& text = value->get_ref<const std::string&>();
    if (is_thread_id(text) && seen.insert(text).second) ids.push_back(text);
  };
  for (const auto& id : array_field(state, "persistedUserMessageIds")) keep(&id);
  for (const auto& turn : array_field(state, "turns")) {
    if (present(turn, "turnId") == nullptr) continue;
    const Json items = items_array(turn.value("items", Json()));
    for (const auto& item : items) {
      if (text_or(item, "type") != "userMessage") continue;
      const Json* id = present(item, "clientId");
      keep(id != nullptr ? id : field(item, "client_id"));
    }
  }
  return ids;
}

PatchCounts native_patch_counts(std::string_view diff) {
  PatchCounts counts;
  // Text that opens with file headers is counted only inside hunks; a bare fragment is counted
  // from its first line, as it may have no @@ line at all.
  bool unified = is_unified_start(diff);
  bool in_hunk = false;
  for (const auto line : split_lines(diff)) {
    if (line.starts_with("@@")) {
      in_hunk = true;
      continue;
    }
    if (line.starts_with("diff --git ")) {
      in_hunk = false;
      unified = true;
      continue;
    }
    // Keeps headers out of the counts: for "--- a/x", "+++ b/x", "@@ -1 +1,2 @@", "-old", "+new",
    // "+more" the first two lines stop here and the result is added 2, removed 1.
    if (unified && !in_hunk) continue;
    if (line.starts_with("+")) ++counts.added;
    else if (line.starts_with("-")) ++counts.removed;
  }
  return counts;
}

Json native_file_changes(const Json& items) {
  SummaryMerger merger;
  std::set<std::string> seen_items;
  for (const auto& item : items) {
    const std::string type = text_or(item, "type");
    if (type != "fileChange" && type != "FileChange") continue;
    const std::string status = text_or(item, "status");
    if (status == "failed" || status == "declined" || status == "inProgress") continue;
    // Because this follows the status test, an inProgress copy of an item does not claim the id,
    // and its later completed copy still counts. Items without an id are not checked for repeats.
    if (const Json* id = present(item, "id"); id != nullptr && !seen_items.insert(id_text(*id)).second) continue;
    Json changes = Json::array();
    if (const Json* raw = field(item, "changes"); raw != nullptr) {
      if (raw->is_array()) {
        changes = *raw;
      } else if (raw->is_object()) {
        // The map form is keyed by path. The key replaces any `path` inside the change, and a
        // change that is not an object keeps only the path and so counts zero lines.
        for (const auto& [path, change] : raw->items()) {
          Json entry = change.is_object() ? change : Json::object();
          entry["path"] = path;
          changes.push_back(std::move(entry));
        }
      }
    }
    for (const auto& change : changes) {
      const auto path = text_field(change, "path");
      if (!path) continue;
      std::optional<std::string> diff = text_field(change, "diff");
      if (!diff) diff = text_field(change, "unified_diff");
      const std::string kind = text_or(change, "type");
      const auto content = text_field(change, "content");
      if (!diff && (kind == "add" || kind == "delete") && content) {
        const char mark = kind == "add" ? '+' : '-';
        std::string prefixed;
        for (const auto line : split_lines(*content)) {
          if (!prefixed.empty()) prefixed += '\n';
          prefixed += mark;
          prefixed += line;
        }
        // Counted from the content, not from `prefixed`: a deleted first line "-- x" becomes "---
        // x", which native_patch_counts would take for a file header.
        const std::int64_t lines = line_count(*content);
        merger.add(*path, kind == "add" ? PatchCounts{lines, 0} : PatchCounts{0, lines}, prefixed);
        continue;
      }
      const std::string text = diff.value_or("");
      merger.add(*path, native_patch_counts(text), text);
    }
  }
  return merger.take();
}

Json native_turn_file_changes(const Json& turn) {
  if (const Json* native = present(turn, "_nativeFileChanges"); native != nullptr && native->is_array()) return *native;
  const auto diff = text_field(turn, "diff");
  // Once the diff has this form its result stands, even if no section names a path; the items are
  // read only when the diff is absent or of another form.
  if (diff && (*diff).starts_with("diff --git ")) {
    SummaryMerger merger;
    std::vector<std::string> sections;
    for (const auto line : split_lines(*diff)) {
      if (line.starts_with("diff --git ") || sections.empty()) sections.emplace_back();
      std::string& section = sections.back();
      if (!section.empty()) section += '\n';
      section += line;
    }
    for (const auto& section : sections) {
      const auto path = section_path(section);
      if (!path) continue;
      merger.add(*path, native_patch_counts(section), section);
    }
    return merger.take();
  }
  return native_file_changes(items_array(turn.value("items", Json())));
}

}  // namespace pelorin::sessions
