/*
 * Flattens a nested chat record into display rows and answers reads on them by page, by change and
 * by full text. update() does the writing: it turns messages into entries, picks a window, builds
 * rows, compares their keys with the previous rows to keep or replace the epoch, then replaces
 * rows, texts, positions and digests together. The reads rely on those staying in step, since a
 * cursor resolves to an index into both rows_ and row_bytes_. Where a cursor or sequence no longer
 * resolves, page() and changes() return a newest page marked reset, while detail() throws.
 */
#include "features/sessions/timeline.hpp"

#include <algorithm>
#include <set>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/uuid.hpp"
#include "features/sessions/chat_normalization.hpp"
#include "core/json_fields.hpp"
#include "features/sessions/native_history.hpp"
#include "features/sessions/text_cut.hpp"

namespace pelorin::sessions {
namespace {

constexpr std::size_t kMaxAttachments = 20;
constexpr std::size_t kAttachmentPathChars = 4096;
constexpr std::size_t kAttachmentFieldChars = 300;

// Without its hyphens the UUID is plain hex and holds no dot, so position() can split a cursor at
// the first dot.
std::string new_epoch() {
  std::string id = uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Keeps 24 hex digits, 96 bits of the SHA-256, so that the keys and versions carried by rows stay
// short.
std::string digest24(std::string_view bytes) { return sha256_hex(bytes).substr(0, 24); }

// Null gives an empty string and other non-strings their compact JSON, so the id 7 and the id "7"
// both become the text 7 and compare equal.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return compact_json(value);
}

// A row before it is built. turn and message point into the view given to update(), so an entry
// must not outlive that call. identity is [turn id, message id, kind, ordinal], or [turn id,
// "error"] for an error; the window anchors store it and compare it.
struct Entry {
  Json identity;
  std::string turn_id;
  const Json* turn = nullptr;
  const Json* message = nullptr;  // null for file summaries and errors
  bool file_summary = false;
  bool error = false;
  bool first_user = false;
  std::int64_t ordinal = 0;
};

// Bounds what attachments add to a row: the first 20 are kept, with five known fields each, and
// long values are cut. Anything but an array gives an empty list.
Json trimmed_attachments(const Json& attachments) {
  Json trimmed = Json::array();
  if (!attachments.is_array()) return trimmed;
  for (std::size_t i = 0; i < attachments.size() && i < kMaxAttachments; ++i) {
    Json entry = Json::object();
    for (const auto* name : {"type", "name", "path", "desktopId", "uploadId"}) {
      const Json* value = present(attachments[i], name);
      if (value == nullptr) continue;
      entry[name] = cut_code_points(as_text(*value), std::string_view(name) == "path" ? kAttachmentPathChars
                                                                                     : kAttachmentFieldChars);
    }
    trimmed.push_back(std::move(entry));
  }
  return trimmed;
}

// Totals are summed from the same a and r that go into the file list, so they agree with it; a
// missing or non-numeric count is 0 in both.
Json file_summary(const Json& turn) {
  std::int64_t added = 0, removed = 0;
  Json files = Json::array();
  for (const auto& change : array_field(turn, "fileChanges")) {
    const std::int64_t a = change.value("added", Json(0)).is_number() ? change.value("added", Json(0)).get<std::int64_t>() : 0;
    const std::int64_t r = change.value("removed", Json(0)).is_number() ? change.value("removed", Json(0)).get<std::int64_t>() : 0;
    added += a;
    removed += r;
    files.push_back(Json{{"path", change.value("path", Json())}, {"added", a}, {"removed", r}});
  }
  const auto basis = text_field(turn, "fileChangesBasis");
  return Json{{"count", files.size()},
              {"added", added},
              {"removed", removed},
              {"basis", basis ? *basis : "recorded"},
              {"files", std::move(files)}};
}

// The row and its full text for one entry.
std::pair<Json, std::string> build_row(const Entry& entry) {
  const Json& turn = *entry.turn;
  const std::string turn_status = as_text(turn.value("status", Json()));
  const bool actionable = is_true(turn, "actionable");
  Json row = Json::object();
  if (entry.error) {
    // An error row has no message, so its key comes from the turn id and the word "error". The
    // uncut text is returned beside the row because detail() serves it later.
    const Json& error = turn["error"];
    const std::string text = error.is_string() ? error.get<std::string>() : compact_json(error);
    row["key"] = digest24(compact_json(Json::array({entry.turn_id, "error"}))) + "-error";
    row["turnId"] = entry.turn_id;
    row["order"] = 0;
    row["version"] = digest24(text);
    row["role"] = "error";
    row["kind"] = "error";
    row["text"] = cut_code_points(text, kTextPreview);
    // The offsets after 8000 and after 8001 characters differ only when a character lies beyond
    // the preview.
    row["truncated"] = code_point_offset(text, kTextPreview + 1) > code_point_offset(text, kTextPreview);
    row["turnStatus"] = turn_status;
    row["editable"] = false;
    row["forkable"] = false;
    return {std::move(row), text};
  }
  Json message_id, kind;
  std::string full_text, role;
  Json summary;
  Json attachments = Json::array();
  if (entry.file_summary) {
    // These constants match the identity that build_entries() gives a file summary, so key and
    // identity name the same entry.
    message_id = "native-file-changes";
    kind = "fileChanges";
    role = "fileChanges";
    summary = file_summary(turn);
  } else {
    const Json& message = *entry.message;
    message_id = message.value("id", Json());
    kind = message.value("kind", Json());
    role = text_or(message, "role");
    full_text = as_text(message.value("text", Json()));
    if (const Json* output = present(message, "output")) full_text += "\n\n" + as_text(*output);
    attachments = trimmed_attachments(message.value("attachments", Json()));
  }
  const Json model = turn.value("model", Json());
  const Json effort = turn.value("effort", Json());
  // The key depends on where the message belongs, not on its content, so an edited message keeps
  // its key. The ordinal separates messages that share turn, id and kind: two without an id get
  // the same digest but end in -0 and -1.
  row["key"] = digest24(compact_json(Json::array({entry.turn_id, message_id, kind}))) + "-" +
               std::to_string(entry.ordinal);
  row["turnId"] = entry.turn_id;
  // A placeholder; update() sets the real order once it knows how the new rows line up with the
  // old.
  row["order"] = 0;
  // Hashes the full text rather than the preview, so an edit past the cut still changes the
  // version, and through it the row digest that changes() compares.
  row["version"] = digest24(compact_json(Json::array({full_text, model, effort, attachments, summary})));
  row["role"] = role;
  row["kind"] = kind;
  if (entry.message != nullptr) {
    for (const auto* name : {"status", "title", "phase", "requestId"}) {
      if (const Json* value = field(*entry.message, name)) row[name] = *value;
    }
  }
  const bool short_preview = role == "activity" || role == "fileChanges";
  if (entry.file_summary) {
    row["text"] = "";
    row["truncated"] = false;
  } else {
    row["text"] = cut_code_points(full_text, short_preview ? kActivityPreview : kTextPreview);
    // Activity text counts as truncated whenever there is any, even if it fits in 180 characters.
    // Other messages count as truncated only past 8000.
    row["truncated"] = role == "activity" ? !full_text.empty()
                                          : code_point_prefix_bytes(full_text, kTextPreview) < full_text.size();
  }
  row["turnStatus"] = turn_status;
  row["editable"] = actionable && entry.first_user && kind == "userMessage";
  // A fork needs a finished answer: an assistant message whose phase is not commentary, in a turn
  // that is actionable and completed.
  row["forkable"] = actionable && role == "assistant" && entry.message != nullptr &&
                    text_or(*entry.message, "phase") != "commentary" && turn_status == "completed";
  if (entry.file_summary) row["fileSummary"] = summary;
  if (role == "assistant") {
    if (!model.is_null()) row["model"] = model;
    if (!effort.is_null()) row["effort"] = effort;
  }
  if (!attachments.empty()) row["attachments"] = std::move(attachments);
  return {std::move(row), full_text};
}

// Emits entries in display order: a turn's messages, then its file summary, then its error.
// Ordinals and the first-user mark restart with each turn.
std::vector<Entry> build_entries(const Json& turns, const std::set<std::string>& hidden) {
  std::vector<Entry> entries;
  for (const auto& turn : turns) {
    const std::string turn_id = as_text(turn.value("id", Json()));
    std::map<std::pair<std::string, std::string>, std::int64_t> seen;
    bool first_user_taken = false;
    for (const auto& message : array_field(turn, "messages")) {
      const std::string role = text_or(message, "role");
      if (role == "user") {
        const Json* request = present(message, "requestId");
        // Hidden requests are skipped before first_user_taken is set, so the next visible user
        // message still counts as the turn's first.
        if (request != nullptr && hidden.count(as_text(*request))) continue;
      }
      Entry entry;
      entry.turn_id = turn_id;
      entry.turn = &turn;
      entry.message = &message;
      const Json id = message.value("id", Json());
      const Json kind = message.value("kind", Json());
      const auto key = std::make_pair(compact_json(id), compact_json(kind));
      const Json* ordinal = field(message, "_timelineOrdinal");
      // An ordinal already stored on the message wins over the running count. The count advances
      // either way, so a later message without one continues from the number of matches seen.
      entry.ordinal = ordinal != nullptr && ordinal->is_number_integer() ? ordinal->get<std::int64_t>() : seen[key];
      ++seen[key];
      if (const Json* flag = field(message, "_firstUser"); flag != nullptr && flag->is_boolean()) {
        entry.first_user = flag->get<bool>();
      } else {
        entry.first_user = role == "user" && !first_user_taken;
      }
      if (role == "user") first_user_taken = true;
      entry.identity = Json::array({turn_id, id, kind, entry.ordinal});
      entries.push_back(std::move(entry));
    }
    // The summary waits for the turn to complete, so a running turn shows no file totals.
    if (text_or(turn, "status") == "completed" && !array_field(turn, "fileChanges").empty()) {
      Entry entry;
      entry.turn_id = turn_id;
      entry.turn = &turn;
      entry.file_summary = true;
      entry.identity = Json::array({turn_id, "native-file-changes", "fileChanges", 0});
      entries.push_back(std::move(entry));
    }
    if (present(turn, "error") != nullptr) {
      Entry entry;
      entry.turn_id = turn_id;
      entry.turn = &turn;
      entry.error = true;
      entry.identity = Json::array({turn_id, "error"});
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace

Timeline::Timeline() : epoch_(new_epoch()) {}

void Timeline::update(const Json& view, std::optional<int> limit) {
  const Json* sequence_value = field(view, "sequence");
  const std::int64_t sequence =
      sequence_value != nullptr && sequence_value->is_number() ? sequence_value->get<std::int64_t>() : -1;
  // limit_ is optional twice over. Without the outer layer, a first view with neither sequence nor
  // limit would equal the initial state (-1, none) and be skipped.
  if (limit_ && *limit_ == limit && sequence == sequence_) return;

  std::set<std::string> hidden;
  for (const auto& id : array_field(view, "goalActivationIds")) hidden.insert(as_text(id));
  const Json& turns = array_field(view, "turns");
  const std::vector<Entry> entries = build_entries(turns, hidden);

  std::size_t start = 0;
  if (limit) {
    const auto count = static_cast<std::size_t>(std::max(0, *limit));
    start = entries.size() > count ? entries.size() - count : 0;
    // Once a window has begun at an entry, it does not begin later while that entry exists. With
    // 50 entries and limit 20 the window starts at 30; after five appends the limit alone gives
    // 35, but the anchor holds it at 30. Otherwise rows would drop off the front and break the
    // epoch on appends.
    if (!window_anchor_.is_null()) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].identity == window_anchor_) {
          start = std::min(start, i);
          break;
        }
      }
    }
  }
  window_more_ = start > 0 || is_true(view, "historyWindowMore");
  window_anchor_ = start < entries.size() ? entries[start].identity : Json();
  // The source anchor skips file summaries and errors, which have no message behind them, and
  // messages marked _historyCarry. What remains has the four-part identity that
  // anchored_item_limit() requires.
  source_anchor_ = Json();
  for (std::size_t i = start; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (entry.message == nullptr || is_true(*entry.message, "_historyCarry")) continue;
    source_anchor_ = entry.identity;
    break;
  }

  Json rows = Json::array();
  std::unordered_map<std::string, std::string> details;
  std::vector<std::string> new_keys;
  for (std::size_t i = start; i < entries.size(); ++i) {
    auto [row, text] = build_row(entries[i]);
    new_keys.push_back(row["key"].get<std::string>());
    details[new_keys.back()] = std::move(text);
    rows.push_back(std::move(row));
  }

  // rows_ still holds the previous rows here; it must not be replaced until their keys have been
  // read.
  std::vector<std::string> old_keys;
  for (const auto& row : rows_) old_keys.push_back(row["key"].get<std::string>());
  std::size_t first = 0;
  if (!old_keys.empty()) {
    const auto it = std::find(new_keys.begin(), new_keys.end(), old_keys.front());
    if (it != new_keys.end()) first = static_cast<std::size_t>(it - new_keys.begin());
  }
  // The epoch survives only if the old keys appear in the new list as one unbroken run. Rows may
  // be added before or after it; a removal, a reorder or an insertion in the middle fails the
  // test. With no old rows it passes.
  const bool continuous = first + old_keys.size() <= new_keys.size() &&
                          std::equal(old_keys.begin(), old_keys.end(), new_keys.begin() + static_cast<std::ptrdiff_t>(first));
  if (!continuous) {
    // The recorded digests go with the epoch, so changes() cannot compare across the break.
    epoch_ = new_epoch();
    versions_.clear();
    order_origin_ = 0;
  } else if (!old_keys.empty()) {
    // Rows added in front take lower orders so that existing ones keep theirs. If a and b had
    // orders 0 and 1 and two rows arrive before them, the origin becomes -2 and a and b are still
    // 0 and 1.
    order_origin_ -= static_cast<std::int64_t>(first);
  }

  std::unordered_map<std::string, std::string> digests;
  row_bytes_.clear();
  positions_.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The order must be set before encoding, because the digest covers it. As old rows keep their
    // order within an epoch, loading earlier history does not mark them as changed.
    rows[i]["order"] = order_origin_ + static_cast<std::int64_t>(i);
    const std::string encoded = compact_json(rows[i]);
    row_bytes_.push_back(encoded.size());
    digests[new_keys[i]] = sha256_hex(encoded);
    positions_[new_keys[i]] = i;
  }

  sequence_ = sequence;
  limit_ = limit;
  rows_ = std::move(rows);
  details_ = std::move(details);

  meta_ = Json::object();
  for (const auto& [key, value] : view.items()) {
    if (key != "turns") meta_[key] = value;
  }
  // The break leaves only the inner loop, so later turns overwrite the value and the last turn
  // with a visible user message wins. It stays null if there is none.
  Json latest_user = nullptr;
  for (const auto& turn : turns) {
    for (const auto& message : array_field(turn, "messages")) {
      if (text_or(message, "role") != "user") continue;
      const Json* request = present(message, "requestId");
      if (request == nullptr || !hidden.count(as_text(*request))) {
        latest_user = turn.value("id", Json());
        break;
      }
    }
  }
  meta_["latestUserTurnId"] = latest_user;

  // The same sequence can be built again with another limit; its old digests are replaced so that
  // a lookup by sequence finds one entry. Beyond 16 entries the one recorded earliest is dropped.
  versions_.erase(std::remove_if(versions_.begin(), versions_.end(), [&](const auto& v) { return v.first == sequence; }),
                  versions_.end());
  versions_.emplace_back(sequence, std::move(digests));
  while (versions_.size() > kRecordedSequences) versions_.erase(versions_.begin());
}

std::string Timeline::cursor(std::string_view key) const { return epoch_ + "." + std::string(key); }

// Returns nothing for a cursor of another epoch, a key outside the current window or text without
// a dot.
std::optional<std::size_t> Timeline::position(std::string_view cursor) const {
  const auto dot = cursor.find('.');
  if (dot == std::string_view::npos || cursor.substr(0, dot) != epoch_) return std::nullopt;
  const auto it = positions_.find(std::string(cursor.substr(dot + 1)));
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

Json Timeline::newest_page(int limit, bool reset) const {
  Json page = this->page(limit);
  if (reset) page["reset"] = true;
  return page;
}

Json Timeline::page(int limit, const std::optional<std::string>& before) const {
  std::size_t end = rows_.size();
  if (before) {
    const auto at = position(*before);
    // newest_page() calls back without a cursor, so this recursion ends after one step.
    if (!at) return newest_page(limit, true);
    end = *at;
  }
  const auto count = static_cast<std::size_t>(std::clamp(limit, 1, static_cast<int>(kMaxPageRows)));
  std::size_t begin = end, bytes = 0;
  while (begin > 0 && end - begin < count) {
    const std::size_t size = row_bytes_[begin - 1];
    // The byte limit is not applied to the first row, so a row larger than a page is still
    // delivered and paging backwards moves on.
    if (begin != end && bytes + size > kPageBytes) break;
    bytes += size;
    --begin;
  }
  Json rows = Json::array();
  for (std::size_t i = begin; i < end; ++i) rows.push_back(rows_[i]);
  const bool more = begin > 0 || window_more_ || is_true(meta_, "savedHistoryMore");
  return Json{{"epoch", epoch_},
              {"sequence", sequence_},
              {"rows", std::move(rows)},
              {"before", begin < end ? Json(cursor(rows_[begin]["key"].get<std::string>())) : Json()},
              {"hasMore", more},
              {"meta", meta_}};
}

// Compares each row's digest at `after` with its current one and sends those that are new or
// differ. Removed rows need no report, since a removal starts a new epoch.
Json Timeline::changes(std::int64_t after, std::string_view epoch, const std::optional<std::string>& start) const {
  if (epoch != epoch_) return newest_page(20, true);
  const auto recorded = std::find_if(versions_.begin(), versions_.end(), [&](const auto& v) { return v.first == after; });
  const auto current = std::find_if(versions_.begin(), versions_.end(), [&](const auto& v) { return v.first == sequence_; });
  if (recorded == versions_.end() || current == versions_.end()) return newest_page(20, true);
  std::size_t from = 0;
  // With a start cursor, changes to rows above it are left out.
  if (start) {
    const auto at = position(*start);
    if (!at) return newest_page(20, true);
    from = *at;
  }
  Json rows = Json::array();
  std::size_t bytes = 0;
  for (std::size_t i = from; i < rows_.size(); ++i) {
    const std::string key = rows_[i]["key"].get<std::string>();
    const auto old = recorded->second.find(key);
    if (old != recorded->second.end() && old->second == current->second.at(key)) continue;
    bytes += row_bytes_[i];
    rows.push_back(rows_[i]);
    // A result over the limits is given up whole, never cut short: a partial list under the
    // current sequence would make the reader miss the rest.
    if (rows.size() > kMaxPageRows || bytes > kPageBytes) return newest_page(20, true);
  }
  return Json{{"epoch", epoch_}, {"sequence", sequence_}, {"rows", std::move(rows)}, {"meta", meta_}};
}

Json Timeline::detail(std::string_view cursor, std::int64_t offset, const std::optional<std::string>& version) const {
  const auto at = position(cursor);
  if (!at) throw InvalidInput(kStaleRowMessage);
  const Json& row = rows_[*at];
  const std::string key = row["key"].get<std::string>();
  const std::string& text = details_.at(key);
  const std::string current_version = row["version"].get<std::string>();
  std::size_t total = 0;  // length in characters
  for (std::size_t i = 0; i < text.size(); i += code_point_prefix_bytes(std::string_view(text).substr(i), 1)) ++total;
  std::size_t start = 0;
  // The offset counts only for the version it was taken from; with another version or none,
  // reading restarts at 0, so slices of two texts are never joined.
  if (version && *version == current_version) {
    start = std::min(static_cast<std::size_t>(std::max<std::int64_t>(0, offset)), total);
  }
  const std::string_view rest = std::string_view(text).substr(code_point_offset(text, start));
  const std::size_t slice_bytes = code_point_prefix_bytes(rest, kDetailChars);
  // For 40000 characters, next is 16000, then 32000, then null, because 32000 plus the remaining
  // 8000 reaches the total.
  const std::size_t next = start + std::min(kDetailChars, total - start);
  return Json{{"key", key},
              {"version", current_version},
              {"text", std::string(rest.substr(0, slice_bytes))},
              {"offset", start},
              {"next", next < total ? Json(next) : Json()}};
}

// Walks the raw items, rebuilding id, kind and ordinal for each until one matches the anchor. With
// 50 items, the anchor at index 20 and limit 20, the result is 30.
int anchored_item_limit(const Json& state, const Json& anchor, int limit) {
  if (!anchor.is_array() || anchor.size() != 4) return limit;
  const Json turns = ordered_turns(state);
  std::int64_t total = 0;
  std::optional<std::int64_t> anchor_index;
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const Json& turn = turns[t];
    const auto turn_id_text = text_field(turn, "turnId");
    const std::string turn_id = turn_id_text ? *turn_id_text : std::to_string(t);
    const Json items = items_array(turn.value("items", Json()));
    std::set<std::string> calls;
    std::map<std::pair<std::string, std::string>, std::int64_t> seen;
    for (const auto& item : items) {
      // Counted before any skip and after the match too, because the limit is in raw items,
      // including those that yield no identity of their own.
      const std::int64_t index = total++;
      if (anchor_index) continue;
      const std::string type = text_or(item, "type");
      std::string id, kind;
      if (type == "function_call" || type == "custom_tool_call") {
        const Json* call = present(item, "call_id");
        if (call == nullptr) call = present(item, "id");
        id = call != nullptr ? compact_json(*call) : "null";
        kind = "storedToolEvent";
        calls.insert(call != nullptr ? as_text(*call) : std::string());
      } else if ((type == "function_call_output" || type == "custom_tool_call_output") &&
                 calls.count(text_or(item, "call_id"))) {
        // An output whose call was seen earlier in the turn belongs to that call, so it takes no
        // ordinal. One without its call is identified by its own id and type below.
        continue;
      } else {
        id = compact_json(item.value("id", Json()));
        kind = type.empty() ? "unknown" : type;
      }
      const std::int64_t ordinal = seen[{id, kind}]++;
      if (turn_id == as_text(anchor[0]) && id == compact_json(anchor[1]) && kind == as_text(anchor[2]) &&
          anchor[3].is_number_integer() && ordinal == anchor[3].get<std::int64_t>()) {
        anchor_index = index;
      }
    }
  }
  if (!anchor_index) return limit;
  return static_cast<int>(std::max<std::int64_t>(limit, total - *anchor_index));
}

}  // namespace pelorin::sessions
