/*
 * Turns raw transcript events into what a client shows: messages, turn states, context usage and
 * single images. Translator takes the events in order and carries a task list from one to the
 * next, because a tool result can complete a task that an earlier tool call opened. Images leave
 * the translation as references of event and part, and history_image later resolves such a
 * reference against the events. transcript_turns and context_reading are separate passes that keep
 * no state between calls.
 */
#include "clients/claude/transcript_translation.hpp"

#include <map>
#include <regex>
#include <vector>

#include "clients/claude/message_content.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"

namespace pelorin::claude {

namespace {

bool flagged(const Json& event, const char* key) { return is_true(event, key); }

// An event without a message object is treated as the message itself, so both nested and flat
// events can be read the same way.
const Json& message_of(const Json& event) {
  const Json* message = field(event, "message");
  return message != nullptr && message->is_object() ? *message : event;
}

std::string event_id(const Json& event, std::size_t index) {
  std::string id = text_of(event, "uuid");
  if (id.empty()) id = text_of(message_of(event), "id");
  // The position is the last resort, and an id made from it holds only while the same list of
  // events is passed.
  return id.empty() ? std::to_string(index) : id;
}

Json content_blocks(const Json& message) {
  const Json* content = field(message, "content");
  if (content == nullptr) return Json::array();
  // Plain string content is wrapped as one text block, so callers deal with one shape and an image
  // part always indexes an array.
  if (content->is_string()) return Json::array({{{"type", "text"}, {"text", *content}}});
  return content->is_array() ? *content : Json::array();
}

struct Task {
  std::string key;
  std::string content;
  std::string status;
};

// Events must be fed in transcript order, since tasks_ and pending_creates_ reflect everything
// seen so far and each list put on a message is a snapshot of that moment.
class Translator {
 public:
  Json messages = Json::array();

  void event(const Json& event, std::size_t index) {
    if (flagged(event, "isSynthetic") || flagged(event, "isMeta")) return;
    const Json& message = message_of(event);
    std::string role = text_of(message, "role");
    // Falling back to the event type lets events without a role through when they are user or
    // assistant ones; system and result events without a role stop at the next check.
    if (role.empty()) role = text_of(event, "type");
    if (role != "user" && role != "assistant") return;
    const std::string id = event_id(event, index);
    // Unlike id, this gets no position as a fallback: history_image searches by uuid or message
    // id, so a reference made from a position could not be found again.
    std::string image_event = text_of(event, "uuid");
    if (image_event.empty()) image_event = text_of(message, "id");
    std::vector<std::string> texts;
    int flushes = 0;
    // Joins the text blocks gathered since the last flush into one message, numbered by flush and
    // not by part. The blocks text a, text b, tool, text c give :text:0 with "a\nb", :tool:2 and
    // :text:1.
    auto flush = [&] {
      if (texts.empty()) return;
      std::string joined;
      for (const auto& t : texts) joined += (joined.empty() ? "" : "\n") + t;
      Json out = {{"id", id + ":text:" + std::to_string(flushes++)}, {"eventId", id}, {"role", role}, {"text", joined}};
      for (const char* key : {"model", "effort"}) {
        if (auto value = text_field(message, key)) out[key] = *value;
      }
      messages.push_back(std::move(out));
      texts.clear();
    };
    const Json blocks = content_blocks(message);
    for (std::size_t part = 0; part < blocks.size(); ++part) {
      const Json& block = blocks[part];
      if (!block.is_object()) continue;
      const std::string type = text_of(block, "type");
      const std::string p = std::to_string(part);
      if (type == "text" || type == "input_text" || type == "output_text") {
        texts.push_back(text_of(block, "text"));
        continue;
      }
      // Text that came before this block has to go out first, or it would appear after the tool
      // call or image it introduced.
      flush();
      if (type == "tool_use") {
        tool_use(id, p, block);
      } else if (type == "tool_result") {
        tool_result(id, p, block);
      } else if (type == "image" || type == "input_image") {
        Json source = field(block, "imageRef") != nullptr ? block["imageRef"] : Json();
        // The reference carries the block's index in the same array history_image rebuilds, so
        // both must use content_blocks. The image bytes stay out of the message list.
        if (source.is_null() && !image_event.empty()) source = {{"event", image_event}, {"part", part}};
        messages.push_back({{"id", id + ":image:" + p}, {"role", role}, {"text", ""},
                            {"attachments", Json::array({{{"type", "image"}, {"name", "图片"}, {"_nativeImage", source}}})}});
      } else if (type == "thinking_summary") {
        std::string text = text_of(block, "text");
        if (text.empty()) text = text_of(block, "summary");
        messages.push_back({{"id", id + ":thinking:" + p}, {"role", "reasoning"}, {"kind", "reasoning"},
                            {"title", "思考摘要"}, {"text", text}});
      }
    }
    flush();
  }

 private:
  std::vector<Task> tasks_;
  std::map<std::string, std::string> pending_creates_;  // tool_use id → pending task key

  Json task_list() const {
    Json list = Json::array();
    for (const auto& task : tasks_) list.push_back({{"content", task.content}, {"status", task.status}});
    return list;
  }

  void tool_use(const std::string& id, const std::string& part, const Json& block) {
    const std::string name = text_of(block, "name");
    const Json& input = object_field(block, "input");
    // The title is the first of description, subject and tool name that is not empty.
    std::string title = text_of(input, "description");
    if (title.empty()) title = text_of(input, "subject");
    if (title.empty()) title = name;
    Json activity = {{"id", id + ":tool:" + part}, {"role", "activity"}, {"kind", "step"}, {"title", title},
                     {"text", input.empty() ? name : input.dump(2, ' ', false, Json::error_handler_t::replace)},
                     {"status", field(block, "status") ? block["status"] : Json()}, {"tool", name}};
    bool changed = false;
    if (name == "TodoWrite") {
      tasks_.clear();
      std::string lines;
      for (const auto& todo : array_field(input, "todos")) {
        std::string content = text_of(todo, "content");
        if (content.empty()) content = text_of(todo, "subject");
        std::string status = text_of(todo, "status");
        if (status.empty()) status = "pending";
        tasks_.push_back({content, content, status});
        lines += (lines.empty() ? "" : "\n") + std::string(status == "completed" ? "✓ " : "◌ ") + content;
      }
      activity["text"] = lines;
      changed = true;
    } else if (name == "TaskCreate") {
      // The real id is known only once the result arrives, so the task is filed under its call id
      // until tool_result renames it.
      const std::string key = "pending:" + text_of(block, "id");
      std::string content = text_of(input, "subject");
      if (content.empty()) content = text_of(input, "description");
      tasks_.push_back({key, content, "pending"});
      pending_creates_[text_of(block, "id")] = key;
      changed = true;
    } else if (name == "TaskUpdate") {
      const std::string task_id = id_text(field(input, "taskId") ? input["taskId"] : Json());
      const std::string status = text_of(input, "status");
      auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.key == task_id; });
      // Deleting an id that is not in the list changes nothing.
      if (status == "deleted") {
        if (it != tasks_.end()) tasks_.erase(it);
      } else {
        if (it == tasks_.end()) {
          tasks_.push_back({task_id, "任务 " + task_id, "pending"});
          it = std::prev(tasks_.end());
        }
        if (!status.empty()) it->status = status;
        if (auto subject = text_field(input, "subject")) it->content = *subject;
      }
      changed = true;
    }
    // The whole list is attached after each change, so a client can show it without replaying
    // earlier steps.
    if (changed) activity["tasks"] = task_list();
    messages.push_back(std::move(activity));
    // File changes yield a second message after the step itself, holding the written content or a
    // diff.
    if (name == "Write" || name == "Edit" || name == "MultiEdit") {
      std::string text;
      // Not a computed diff: all old lines are marked '-', then all new lines '+', even those that
      // are the same in both.
      auto diff = [](const Json& edit) {
        std::string out;
        auto lines = [&](const std::string& body, char mark) {
          std::size_t start = 0;
          // Running up to and including size keeps the empty line after a final newline: "a\n"
          // gives "-a" and "-". An empty body likewise gives one bare mark.
          while (start <= body.size()) {
            const std::size_t end = std::min(body.find('\n', start), body.size());
            out += (out.empty() ? "" : "\n") + std::string(1, mark) + body.substr(start, end - start);
            start = end + 1;
          }
        };
        lines(text_of(edit, "old_string"), '-');
        lines(text_of(edit, "new_string"), '+');
        return out;
      };
      if (name == "Write") {
        text = text_of(input, "content");
      } else if (name == "Edit") {
        text = diff(input);
      } else {
        // A blank line separates the edits of a MultiEdit, which share one message.
        for (const auto& edit : array_field(input, "edits")) text += (text.empty() ? "" : "\n\n") + diff(edit);
      }
      std::string path = text_of(input, "file_path");
      messages.push_back({{"id", id + ":code:" + part}, {"role", "activity"}, {"kind", "code"},
                          {"title", path.empty() ? std::string("文件变更") : path},
                          {"language", name == "Write" ? "" : "diff"},
                          {"changeType", name == "Write" ? "write" : "edit"}, {"text", text}});
    }
  }

  void tool_result(const std::string& id, const std::string& part, const Json& block) {
    std::string text;
    const Json* content = field(block, "content");
    if (content != nullptr && content->is_string()) {
      text = content->get<std::string>();
    } else if (content != nullptr && content->is_array()) {
      for (const auto& piece : *content) {
        const std::string t = piece.is_string() ? piece.get<std::string>() : text_of(piece, "text");
        if (!t.empty()) text += (text.empty() ? "" : "\n") + t;
      }
    }
    bool changed = false;
    // Matches the result to the TaskCreate call that caused it; results of other tools have no
    // entry here and leave the tasks alone.
    if (auto it = pending_creates_.find(text_of(block, "tool_use_id")); it != pending_creates_.end()) {
      auto task = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.key == it->second; });
      if (task != tasks_.end()) {
        if (is_true(block, "is_error")) {
          // The creation failed, so the task that was shown early is taken back.
          tasks_.erase(task);
        } else {
          std::string created;
          // Two answer forms are read: JSON such as {"task":{"id":"7"}} or {"id":"7"}, then plain
          // text such as "Task #7 created", from which the pattern takes 7. The parse is told not
          // to throw, so ordinary text simply gives no object.
          Json answer = Json::parse(text, nullptr, false);
          if (answer.is_object()) {
            const Json& inner = field(answer, "task") ? answer["task"] : answer;
            if (const Json* v = field(inner, "id")) created = id_text(*v);
          }
          if (created.empty()) {
            static const std::regex number(R"(Task\s*#?(\d+)[^\n]*?created)");
            std::smatch m;
            if (std::regex_search(text, m, number)) created = m[1];
          }
          // From here on a TaskUpdate finds the task by its real id; without one the pending key
          // stays.
          if (!created.empty()) task->key = created;
        }
        changed = true;
      }
      pending_creates_.erase(it);
    }
    // An empty result adds no message, though the task changes above still hold for the next
    // snapshot.
    if (!text.empty()) {
      // The cap of 30000 counts characters, not bytes, and applies to the shown text; the id
      // lookup above used the full text.
      Json activity = {{"id", id + ":result:" + part}, {"role", "activity"}, {"kind", "step"},
                       {"title", "执行结果"}, {"text", utf8_prefix_chars(text, 30000)}};
      if (changed) activity["tasks"] = task_list();
      messages.push_back(std::move(activity));
    }
  }

  static std::string utf8_prefix_chars(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
      const auto c = static_cast<unsigned char>(text[i]);
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return text.substr(0, std::min(i, text.size()));
  }
};

bool context_excluded(const Json& event) {
  return flagged(event, "isSidechain") || flagged(event, "isSynthetic") || flagged(event, "isMeta") ||
         flagged(event, "isCompactSummary") || !text_of(event, "parent_tool_use_id").empty();
}

// Missing, non-integer and negative values all become 0, so callers can add the result or test it
// against 0 without further checks.
std::int64_t int_or_zero(const Json& map, const char* key) {
  const Json* v = field(map, key);
  return v != nullptr && v->is_number_integer() && v->get<std::int64_t>() > 0 ? v->get<std::int64_t>() : 0;
}

}  // namespace

Json translate_transcript(const Json& events) {
  Translator translator;
  if (!events.is_array()) return translator.messages;
  // The index passed on is the place in the full array, counting skipped entries, because event_id
  // may build ids from it.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].is_object()) translator.event(events[i], i);
  }
  return translator.messages;
}

// Turn states come from result events alone. An id seen twice keeps its first place in the list
// but takes its last state.
Json transcript_turns(const Json& events) {
  std::vector<std::string> order;
  std::map<std::string, std::string> status;
  for (const auto& event : events) {
    if (!event.is_object() || text_of(event, "type") != "result") continue;
    if (context_excluded(event) || flagged(event, "isSyntheticResult")) continue;
    const std::string id = text_of(event, "uuid");
    // A result without a usable uuid could not be referred to as a turn.
    if (id.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    const std::string subtype = text_of(event, "subtype");
    const Json* num = field(event, "num_turns");
    std::string state;
    if (is_true(event, "is_error") || subtype.rfind("error_", 0) == 0) {
      state = "failed";
    } else if (subtype == "success" && field(event, "is_error") && event["is_error"] == false &&
               !(num && num->is_number() && num->get<double>() == 0)) {
      state = "completed";
    } else {
      continue;
    }
    if (!status.count(id)) order.push_back(id);
    status[id] = state;
  }
  Json turns = Json::array();
  for (const auto& id : order) turns.push_back({{"turnId", id}, {"status", status[id]}});
  return turns;
}

// Reads forward and lets later events overwrite earlier ones, so the answer describes the last
// main-conversation prompt with usable usage.
Json context_reading(const Json& events) {
  Json reading;
  bool compacted = false;
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    const std::string type = text_of(event, "type");
    if (type == "system" && text_of(event, "subtype") == "compact_boundary") {
      // The old size is void after a compaction, so the status is "unavailable" until the next
      // assistant usage, and readings from then on are marked compacted.
      reading = Json();
      compacted = true;
    } else if (type == "assistant" && !context_excluded(event)) {
      const Json& message = message_of(event);
      const Json& usage = object_field(message, "usage");
      const Json* input = field(usage, "input_tokens");
      // An unusable count leaves the earlier reading in place.
      if (input == nullptr || !input->is_number_integer() || input->get<std::int64_t>() < 0) continue;
      // Cached tokens are reported apart from input_tokens but fill the context as well: 10 input,
      // 200 written to the cache and 3000 read from it make 3210 used.
      const std::int64_t used = input->get<std::int64_t>() + int_or_zero(usage, "cache_creation_input_tokens") +
                                int_or_zero(usage, "cache_read_input_tokens");
      std::int64_t window = int_or_zero(usage, "context_window");
      if (window == 0) window = int_or_zero(message, "context_window");
      // An unknown window is null, not 0, so it cannot be taken for a real size.
      reading = {{"usedTokens", used}, {"contextWindow", window > 0 ? Json(window) : Json()},
                 {"measurement", "lastPrompt"}, {"model", text_of(message, "model")}, {"compacted", compacted}};
    } else if (type == "result" && !reading.is_null() && !context_excluded(event) &&
               !flagged(event, "isSyntheticResult")) {
      // A result reports usage per model, so the window is looked up under the model of the
      // current reading. A result that comes before a reading is ignored, as there is nothing to
      // complete.
      const Json& usage = object_field(object_field(event, "modelUsage"), text_of(reading, "model"));
      if (const std::int64_t window = int_or_zero(usage, "contextWindow"); window > 0) reading["contextWindow"] = window;
    }
  }
  return {{"lastPromptContextUsage", reading}, {"contextUsageStatus", reading.is_null() ? "unavailable" : "available"}};
}

Json history_image(const Json& events, const Json& source) {
  const Json* event_name = field(source, "event");
  const Json* part = field(source, "part");
  // Checked before the cast to an unsigned index below, where a negative part would turn into a
  // huge one.
  if (event_name == nullptr || !event_name->is_string() || part == nullptr || !part->is_number_integer() ||
      part->get<std::int64_t>() < 0 || part->get<std::int64_t>() > 4095) {
    throw InvalidInput("图片引用无效");
  }
  const std::string name = event_name->get<std::string>();
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    const Json& message = message_of(event);
    // The name may be an event uuid or a message id, the same two sources Translator uses for its
    // references.
    if (text_of(event, "uuid") != name && text_of(message, "id") != name) continue;
    const Json blocks = content_blocks(message);
    const auto index = static_cast<std::size_t>(part->get<std::int64_t>());
    // Several events may carry the same message id, so a match without an image at this part moves
    // on to the next event instead of failing.
    if (index >= blocks.size()) continue;
    const Json& block = blocks[index];
    const std::string type = text_of(block, "type");
    if (type != "image" && type != "input_image") continue;
    const Json& src = object_field(block, "source");
    if (text_of(src, "type") == "base64" && !text_of(src, "data").empty()) {
      std::string media = text_of(src, "media_type");
      // Both spellings of the media type key are accepted.
      if (media.empty()) media = text_of(src, "mediaType");
      return {{"mediaType", media}, {"data", text_of(src, "data")}};
    }
    // Three places may hold the URL, tried in this order. Only embedded data URLs parse, so a web
    // address is passed over and not fetched.
    for (const std::string& url : {text_of(block, "image_url"), text_of(src, "url"), text_of(block, "url")}) {
      if (auto parsed = parse_image_data_url(url)) return {{"mediaType", parsed->first}, {"data", parsed->second}};
    }
  }
  throw NotFound("原生历史中未找到可预览图片");
}

}  // namespace pelorin::claude
