// Timeline: a normalized chat record flattened into a bounded list of display rows with stable
// keys, content versions and orders, and the three reads the phone makes on it (a page before a
// cursor, the rows changed since a sequence, one row's full text in slices). Cursors hold only
// within one epoch; rows removed or reordered start a new epoch, appends and edits do not.
// Not locked: the owner (a followed chat) calls it under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace pelorin::sessions {

inline constexpr std::size_t kPageBytes = 196608;
inline constexpr std::size_t kTextPreview = 8000;
inline constexpr std::size_t kDetailChars = 16000;
inline constexpr std::size_t kActivityPreview = 180;
inline constexpr std::size_t kRecordedSequences = 16;
inline constexpr std::size_t kMaxPageRows = 100;
inline constexpr const char* kStaleRowMessage = "这条内容已更新，请重新打开聊天";

class Timeline {
 public:
  Timeline();

  // Rebuilds from a view (normalized chat record with `sequence`, `turns`, and optionally
  // `goalActivationIds`, `historyWindowMore`, `savedHistoryMore`) for an item limit. Does
  // nothing when both the sequence and the limit are the last ones.
  void update(const Json& view, std::optional<int> limit);

  std::string cursor(std::string_view key) const;
  std::optional<std::size_t> position(std::string_view cursor) const;

  Json page(int limit = 20, const std::optional<std::string>& before = std::nullopt) const;
  Json changes(std::int64_t after, std::string_view epoch, const std::optional<std::string>& start = std::nullopt) const;
  // Throws InvalidInput kStaleRowMessage when the cursor no longer resolves.
  Json detail(std::string_view cursor, std::int64_t offset = 0, const std::optional<std::string>& version = std::nullopt) const;

  const std::string& epoch() const { return epoch_; }
  std::int64_t sequence() const { return sequence_; }
  const Json& rows() const { return rows_; }
  const Json& meta() const { return meta_; }
  bool window_more() const { return window_more_; }
  const Json& window_anchor() const { return window_anchor_; }
  const Json& source_anchor() const { return source_anchor_; }

 private:
  Json newest_page(int limit, bool reset) const;

  std::string epoch_;
  std::int64_t sequence_ = -1;
  std::optional<std::optional<int>> limit_;  // unset until the first update
  Json rows_ = Json::array();
  std::vector<std::size_t> row_bytes_;
  std::int64_t order_origin_ = 0;
  std::unordered_map<std::string, std::string> details_;
  std::unordered_map<std::string, std::size_t> positions_;
  std::vector<std::pair<std::int64_t, std::unordered_map<std::string, std::string>>> versions_;
  Json meta_ = Json::object();
  Json window_anchor_;  // null when there is none
  Json source_anchor_;
  bool window_more_ = false;
};

// The item limit that keeps `anchor` (a timeline's source anchor) inside the window built from
// the raw `state`: the larger of `limit` and the number of raw items from the anchor's item to
// the end. `limit` itself when the anchor is not found.
int anchored_item_limit(const Json& state, const Json& anchor, int limit);

}  // namespace pelorin::sessions
