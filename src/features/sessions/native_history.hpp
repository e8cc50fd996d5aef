// Readers of saved-history shapes shared by the chat store and chat normalization: the items of
// a turn, submission receipts found in saved history, patch line counts and file change
// summaries. Pure functions: inputs are never modified, results are new values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"

namespace pelorin::sessions {

// The items of a turn's `items` value: an array as it is; a canonical island map flattened in
// island order; another object's `items` array; anything else nothing.
Json items_array(const Json& items);

// Submission ids that saved history shows as received, for a state record whose `id` is
// `thread_id`: its `persistedUserMessageIds` and the client ids of user message items. Only
// canonical lowercase UUIDs count. In first-seen order, each once.
std::vector<std::string> persisted_submission_ids(const Json& state, std::string_view thread_id);

struct PatchCounts {
  std::int64_t added = 0;
  std::int64_t removed = 0;
};
PatchCounts native_patch_counts(std::string_view diff);

// File change summaries {path, added, removed, diff} of the file-change items among `items`.
Json native_file_changes(const Json& items);

// A turn's summaries: its precomputed `_nativeFileChanges`, else its authoritative `diff`
// split per file, else those of its items.
Json native_turn_file_changes(const Json& turn);

// Splits text into lines the way the saved files are written (LF, with a CR before it dropped).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace pelorin::sessions
