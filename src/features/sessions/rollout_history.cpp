/*
 * Reads a chat's rollout, a file with one JSON record per line, and rebuilds the chat's turns from
 * it. read_rollout_tail fetches the raw lines, either the whole file or, walking backwards through
 * BackwardLines, enough to cover the newest turns, and returns them oldest first.
 * parse_rollout_lines feeds them in that order to a RolloutParser. Items and settings go to the
 * turn opened last, so lines fed out of order would land in the wrong turn.
 */
#include "features/sessions/rollout_history.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/json.hpp"
#include "core/json_fields.hpp"
#include "features/sessions/native_history.hpp"

namespace pelorin::sessions {
namespace {

// pread may return fewer bytes than asked for, so the loop continues from what is done; the
// descriptor's own position does not move. Errors other than an interrupted call throw.
std::string read_at(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string data(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, data.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read rollout");
    }
    if (n == 0) break;  // the file shrank under us: keep what exists
    done += static_cast<std::uint64_t>(n);
  }
  data.resize(done);
  return data;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool all_space(std::string_view text) { return std::all_of(text.begin(), text.end(), is_space); }

// A malformed line, such as a last record still being written, gives nullopt and not an exception,
// so one bad line does not cost the rest of the history.
std::optional<Json> parse_line(std::string_view line) {
  try {
    Json record = Json::parse(line);
    if (record.is_object()) return record;
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

// Yields the non-blank lines of a file from the last to the first, reading blocks backwards.
// A line cut by a block boundary is carried over to the next (earlier) block.
class BackwardLines {
 public:
  BackwardLines(int fd, std::uint64_t size) : fd_(fd), pos_(size) {}

  // Takes the text between the last newline before end_ and end_ itself, then moves end_ back to
  // that newline. For "a\nb\n" the first pass finds an empty line after the final newline and
  // skips it, and the next two return "b" and "a". The line is copied because the next load()
  // replaces data_.
  std::optional<std::string> next() {
    for (;;) {
      while (end_ > region_) {
        std::size_t begin = data_.rfind('\n', end_ - 1);
        begin = (begin == std::string::npos || begin < region_) ? region_ : begin + 1;
        std::string_view line = std::string_view(data_).substr(begin, end_ - begin);
        end_ = begin > region_ ? begin - 1 : region_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!all_space(line)) return std::string(line);
      }
      if (!load()) return std::nullopt;
    }
  }

  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  // Puts an earlier part of the file into data_ with the carried line start appended. With 4-byte
  // blocks, "ab\ncdef\n" first loads "def\n", where "def" may be cut and is held back; the next
  // load makes "ab\ncdef" and both lines come out whole.
  bool load() {
    // What is left of the current block is the start of a line that began earlier.
    std::string carry = region_ > 0 ? data_.substr(0, region_ - 1) : std::string();
    if (pos_ == 0 && carry.empty()) return false;
    if (pos_ == 0) {
      data_ = std::move(carry);
      region_ = 0;
      end_ = data_.size();
      return true;
    }
    for (;;) {
      const std::uint64_t start = pos_ >= kRolloutBlockBytes ? pos_ - kRolloutBlockBytes : 0;
      std::string block = read_at(fd_, start, pos_ - start);
      bytes_read_ += block.size();
      block += carry;
      pos_ = start;
      if (start == 0) {
        data_ = std::move(block);
        region_ = 0;
        end_ = data_.size();
        return true;
      }
      const std::size_t first_break = block.find('\n');
      // No newline means the block lies inside one long line, so it is extended backwards until
      // the line's start shows up.
      if (first_break == std::string::npos) {
        carry = std::move(block);
        continue;
      }
      data_ = std::move(block);
      region_ = first_break + 1;
      end_ = data_.size();
      return true;
    }
  }

  int fd_;
  std::uint64_t pos_;
  std::string data_;
  std::size_t region_ = 0;  // lines start at or after this index of data_ (earlier: carried)
  std::size_t end_ = 0;     // lines not yet returned end here
  std::uint64_t bytes_read_ = 0;
};

bool is_session_meta(std::string_view line) {
  // The plain text search spares other lines a JSON parse; the parse then confirms the match,
  // since the same words may occur inside a message.
  if (line.find("\"session_meta\"") == std::string_view::npos) return false;
  const auto record = parse_line(line);
  return record && text_or(*record, "type") == "session_meta";
}

}  // namespace

bool is_turn_start(const Json& record) {
  return text_or(record, "type") == "event_msg" && text_or(object_field(record, "payload"), "type") == "task_started";
}

RolloutTail read_rollout_tail(int fd, std::uint64_t size, std::optional<int> turn_limit) {
  RolloutTail tail;
  if (!turn_limit) {
    const std::string data = read_at(fd, 0, size);
    tail.bytes_read = data.size();
    for (const auto line : split_lines(data)) {
      if (!all_space(line)) tail.lines.emplace_back(line);
    }
    return tail;
  }
  // A limit below 1 counts as 1. With turns A, B and C and a limit of 2, collecting stops at B's
  // start, so the result runs from that line to the end of the file.
  const int limit = std::max(1, *turn_limit);
  BackwardLines lines(fd, size);
  std::vector<std::string> reversed;
  int starts = 0;
  while (auto line = lines.next()) {
    const bool candidate = line->find("\"task_started\"") != std::string::npos;
    reversed.push_back(std::move(*line));
    if (!candidate) continue;
    const auto record = parse_line(reversed.back());
    if (!record || !is_turn_start(*record)) continue;
    if (++starts < limit) continue;
    // The history is complete when nothing but the session header lies before this turn start.
    tail.complete = true;
    // The older lines are only examined, not returned, though the blocks loaded for them count in
    // bytes_read.
    while (auto older = lines.next()) {
      if (!is_session_meta(*older)) {
        tail.complete = false;
        break;
      }
    }
    break;
  }
  tail.bytes_read = lines.bytes_read();
  tail.lines.assign(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
  return tail;
}

namespace {

std::string joined_text(const Json& content) {
  std::string text;
  bool first = true;
  for (const auto& part : content.is_array() ? content : Json::array()) {
    const Json* value = field(part, "text");
    if (value == nullptr || !value->is_string()) continue;
    // A flag and not text.empty(), so an empty first part keeps its separator: "" and "b" join to
    // "\nb".
    if (!first) text += '\n';
    text += value->get<std::string>();
    first = false;
  }
  return text;
}

// Single use: feed() the records oldest first, then call finish() once, which moves the collected
// turns out.
class RolloutParser {
 public:
  explicit RolloutParser(std::string_view thread_id) : thread_id_(thread_id) {}

  void feed(const Json& record) {
    const std::string type = text_or(record, "type");
    const Json& payload = object_field(record, "payload");
    const std::string kind = text_or(payload, "type");
    if (type == "event_msg") {
      event(kind, payload);
    } else if (type == "turn_context") {
      if (current() == nullptr) return;
      const Json& settings = object_field(object_field(payload, "collaboration_mode"), "settings");
      Json params = Json::object();
      const Json* model = present(payload, "model");
      if (model == nullptr) model = present(settings, "model");
      const Json* effort = present(payload, "effort");
      if (effort == nullptr) effort = present(settings, "reasoning_effort");
      // Each turn_context replaces the turn's params whole, so a value missing from both places
      // becomes null and does not keep the earlier one.
      params["model"] = model != nullptr ? *model : Json();
      params["effort"] = effort != nullptr ? *effort : Json();
      (*current())["params"] = std::move(params);
    } else if (type == "response_item") {
      response_item(kind, payload);
    }
  }

  Json finish() {
    Json result = Json::object();
    std::optional<Json> latest_model, latest_effort;
    for (auto& turn : turns_) {
      turn["_nativeFileChanges"] = native_file_changes(turn["items"]);
      turn["_nativeFileChangesBasis"] = "recorded";
      const Json& params = object_field(turn, "params");
      // A turn without a value leaves the previous one standing: if turn 1 ran m1 and turn 2
      // records no model, the latest is m1.
      if (const Json* model = present(params, "model")) latest_model = *model;
      if (const Json* effort = present(params, "effort")) latest_effort = *effort;
    }
    result["turns"] = std::move(turns_);
    if (usage_) result["latestTokenUsageInfo"] = *usage_;
    result["persistedUserMessageIds"] = std::move(persisted_);
    result["latestReasoningEffort"] = latest_effort.value_or(Json());
    result["latestTurnModel"] = latest_model.value_or(Json());
    return result;
  }

 private:
  void event(const std::string& kind, const Json& payload) {
    if (kind == "task_started") {
      turns_.push_back(Json{{"turnId", payload.value("turn_id", Json())}, {"status", "inProgress"}, {"items", Json::array()}});
      current_index_ = turns_.size() - 1;
      history_open_ = false;
    } else if (kind == "token_count") {
      const Json& info = object_field(payload, "info");
      const Json* last = field(info, "last_token_usage");
      if (last != nullptr && last->is_object()) {
        usage_ = Json{{"last", {{"totalTokens", last->value("total_tokens", Json())}}},
                      {"modelContextWindow", info.value("model_context_window", Json())}};
      }
    } else if (kind == "task_complete" || kind == "turn_aborted") {
      // Only the status changes. The turn stays current, so items recorded after its end still go
      // to it until the next task_started.
      if (Json* turn = current()) (*turn)["status"] = kind == "task_complete" ? "completed" : "interrupted";
    } else if (kind == "item_completed") {
      item_completed(payload);
    }
  }

  // `item_completed` carries {thread_id, turn_id, item}; the ids may also sit on the item itself.
  void item_completed(const Json& payload) {
    const Json& item = object_field(payload, "item");
    const std::string type = text_or(item, "type");
    if (type == "UserMessage") {
      const std::string thread = text_or(payload, "thread_id", text_or(item, "thread_id"));
      const std::string turn = text_or(payload, "turn_id", text_or(item, "turn_id"));
      // A receipt counts only for this chat and its current turn. No item is added here; the
      // message text comes through response_item().
      if (current() == nullptr || thread != thread_id_) return;
      if (turn != text_or(*current(), "turnId")) return;
      if (const Json* client = present(item, "client_id"); client != nullptr && client->is_string()) {
        persisted_.push_back(*client);
      }
    } else if (type == "ImageView" || type == "imageView") {
      // Unlike a file change, an image view may come before the first turn start; open_turn() then
      // creates the pseudo-turn for it.
      Json& turn = open_turn();
      Json& items = turn["items"];
      const Json* id = present(item, "id");
      items.push_back(Json{{"id", id != nullptr ? *id : Json(std::to_string(items.size()))},
                           {"type", "ImageView"},
                           {"path", item.value("path", Json())}});
    } else if (type == "FileChange" || type == "fileChange") {
      if (current() == nullptr) return;
      Json change = item;
      change["type"] = "fileChange";
      if (present(change, "status") == nullptr) change["status"] = "completed";
      (*current())["items"].push_back(std::move(change));
    }
  }

  void response_item(const std::string& kind, const Json& payload) {
    if (kind == "message") {
      const std::string role = text_or(payload, "role");
      // Returns before open_turn(), so a message of another role cannot create the pseudo-turn.
      if (role != "user" && role != "assistant") return;
      Json& items = open_turn()["items"];
      const std::string index = std::to_string(items.size());
      if (role == "user") {
        items.push_back(Json{{"type", "userMessage"}, {"id", index}, {"content", payload.value("content", Json())}});
      } else {
        items.push_back(Json{{"type", "agentMessage"},
                             {"id", index},
                             {"text", joined_text(payload.value("content", Json()))},
                             {"phase", payload.value("phase", Json())}});
      }
    } else if (kind == "agent_message" || kind == "agentMessage") {
      Json& items = open_turn()["items"];
      const Json* id = present(payload, "id");
      items.push_back(Json{{"type", "agentMessage"},
                           {"id", id != nullptr ? *id : Json(std::to_string(items.size()))},
                           {"text", payload.value("text", Json())}});
    } else if (kind == "function_call" || kind == "custom_tool_call" || kind == "function_call_output" ||
               kind == "custom_tool_call_output") {
      Json& items = open_turn()["items"];
      Json item = payload;
      // The order is own id, call id, position in the turn. A call and its output that carry only
      // the same call_id therefore end up with the same id.
      if (present(item, "id") == nullptr) {
        const Json* call = present(payload, "call_id");
        item["id"] = call != nullptr ? *call : Json(std::to_string(items.size()));
      }
      items.push_back(std::move(item));
    }
  }

  // The turn items go to: the current turn, else the pseudo-turn of items recorded before the
  // first turn start.
  Json& open_turn() {
    // Runs at most once per parse, because current_index_ stays set from then on. The returned
    // reference is good only until turns_ grows again.
    if (!current_index_) {
      turns_.push_back(Json{{"turnId", "history"}, {"status", "completed"}, {"items", Json::array()}});
      current_index_ = turns_.size() - 1;
      history_open_ = true;
    }
    return turns_[*current_index_];
  }

  // The turn opened by the latest turn start, if any.
  Json* current() { return current_index_ && !history_open_ ? &turns_[*current_index_] : nullptr; }

  std::string thread_id_;
  Json turns_ = Json::array();
  // An index and not a pointer, because adding a turn can move the array's elements.
  std::optional<std::size_t> current_index_;
  // True while current_index_ names the pseudo-turn; current() then returns null, so settings, end
  // states and receipts cannot land on it.
  bool history_open_ = false;
  std::optional<Json> usage_;
  Json persisted_ = Json::array();
};

}  // namespace

// Lines that are not JSON objects are skipped. A tail cut at a turn start parses like a full file,
// as its first record opens a turn.
Json parse_rollout_lines(const std::vector<std::string>& lines, std::string_view thread_id) {
  RolloutParser parser(thread_id);
  for (const auto& line : lines) {
    if (auto record = parse_line(line)) parser.feed(*record);
  }
  return parser.finish();
}

}  // namespace pelorin::sessions
