/*
 * Condenses a transcript of JSON lines into the row that lists it as a chat. read_transcript_row
 * loads the whole file between two stamps, then walks its lines once, keeping the latest working
 * directory, model and permission mode, the title from the first real user message, and a short
 * tail of user events. Alongside it gathers the few events from which context usage can be worked
 * out later. Lines that do not parse as objects are skipped, so a damaged line does not cost the
 * whole row.
 */
#include "clients/claude/transcript_row.hpp"

#include <deque>

#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/uuid.hpp"

namespace pelorin::claude {

std::string cli_chat_id(const std::string& origin, const std::string& session) {
  // A name-based UUID gives the same id for the same origin and session on each scan, so nothing
  // has to be stored to recognize a chat.
  return uuid5(kClaudeNamespace, "cli:" + origin + ":" + session);
}

bool is_permission_mode(const std::string& mode) {
  for (const char* known : {"default", "acceptEdits", "plan", "dontAsk", "auto", "bypassPermissions"}) {
    if (mode == known) return true;
  }
  return false;
}

std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    const std::string type = text_of(block, "type");
    if (type != "text" && type != "input_text" && type != "output_text") continue;
    if (!text.empty()) text += "\n";
    text += text_of(block, "text");
  }
  return text;
}

std::string utf8_prefix(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the character, so a cut falls between characters of valid
    // text: with count 1, "é!" advances 2 bytes and gives "é". The min below covers a last
    // character that is itself cut short.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

namespace {

bool flagged(const Json& event, const char* key) { return is_true(event, key); }

bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Dashes stand at the places of the 8-4-4-4-12 form.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Usage on these events is not taken as a reading of the main conversation's context.
bool context_exclusion(const Json& event) {
  return flagged(event, "isSidechain") || flagged(event, "isSynthetic") || flagged(event, "isMeta") ||
         flagged(event, "isCompactSummary") || !text_of(event, "parent_tool_use_id").empty();
}

}  // namespace

std::optional<TranscriptRow> read_transcript_row(const std::filesystem::path& path, const std::string& origin) {
  const std::string session = path.stem().string();
  if (path.extension() != ".jsonl" || !is_uuid_text(session)) return std::nullopt;
  const auto before = stamp_of(path);
  if (!before) return std::nullopt;
  std::string bytes;
  try {
    bytes = read_file(path, {.no_follow = true, .regular_only = true});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto after = stamp_of(path);
  // Equal stamps on both sides of the read, and a byte count that agrees, tie the row to the one
  // file state its stamp names. An append during the read gives no row.
  if (!after || !(*after == *before) || bytes.size() != before->size) return std::nullopt;

  std::string title;
  bool has_user = false;
  std::string cwd, model, mode_event, user_mode;
  std::deque<Json> events;
  Json context = Json::array();
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    // The last line may lack its newline. If it was only half written, the parse below yields a
    // discarded value and the line is skipped.
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    Json event = Json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    const std::string type = text_of(event, "type");
    const Json& message = object_field(event, "message");
    if (type == "user" || type == "assistant") {
      if (auto dir = text_field(event, "cwd"); dir && !dir->empty()) cwd = *dir;
    }
    if (type == "user") {
      if (auto mode = text_field(event, "permissionMode"); mode && is_permission_mode(*mode)) user_mode = *mode;
      if (!flagged(event, "isSidechain") && !flagged(event, "isMeta")) {
        const Json* content = field(message, "content");
        // Tool results are stored as user events too; they must neither count as a user message
        // nor supply the title.
        const bool tool_result = content != nullptr && content->is_array() && !content->empty() &&
                                 text_of((*content)[0], "type") == "tool_result";
        if (!tool_result) {
          // Just the first message is tried: its first line, cut to 120 characters, becomes the
          // title. If that is empty, the row falls back to the default title and later messages
          // are not looked at.
          if (!has_user) {
            std::string text = content ? content_text(*content) : std::string();
            title = utf8_prefix(text.substr(0, text.find('\n')), 120);
          }
          has_user = true;
        }
      }
      events.push_back({{"type", "user"}, {"uuid", text_of(event, "uuid")}});
      // Only type and uuid are kept, for the last 128 user events, which bounds the row however
      // long the transcript is.
      if (events.size() > 128) events.pop_front();
    } else if (type == "assistant") {
      const std::string m = text_of(message, "model");
      // "<synthetic>" marks a message no model wrote, so the last real model name stays.
      if (!m.empty() && m != "<synthetic>") model = m;
      if (!context_exclusion(event) && field(message, "usage") != nullptr) {
        // A new usage reading makes earlier readings and results irrelevant.
        Json kept = Json::array();
        // Compaction boundaries survive because they tell a reader that the context was compacted:
        // [boundary, A1, result] followed by A2 becomes [boundary, A2].
        for (const auto& e : context) {
          if (text_of(e, "type") == "system") kept.push_back(e);
        }
        kept.push_back(event);
        context = std::move(kept);
      }
    } else if (type == "mode" || type == "permission-mode") {
      std::string mode = text_of(event, "mode");
      if (mode.empty()) mode = text_of(event, "permissionMode");
      if (is_permission_mode(mode)) mode_event = mode;
    } else if (type == "system" && text_of(event, "subtype") == "compact_boundary") {
      // Usage read before a compaction no longer describes the context, so the boundary replaces
      // everything gathered so far.
      context = Json::array({event});
    } else if (type == "result" && !context_exclusion(event) && field(event, "modelUsage") != nullptr) {
      context.push_back(event);
    }
  }
  if (!has_user || cwd.empty()) return std::nullopt;

  // A mode event wins over the mode on user events, even when the user event comes later in the
  // file.
  const std::string mode = !mode_event.empty() ? mode_event : user_mode;
  // permissionKnown separates a "default" read from the file from one filled in here, and
  // updatedAt is the file's modification time cut to whole seconds.
  Json row = {{"id", cli_chat_id(origin, session)},
              {"nativeId", session},
              {"backend", "cli"},
              {"mode", "cli"},
              {"host", "local"},
              {"title", title.empty() ? std::string(kCliDefaultTitle) : title},
              {"cwd", cwd},
              {"model", model.empty() ? Json() : Json(model)},
              {"permissionMode", mode.empty() ? std::string("default") : mode},
              {"permissionKnown", !mode.empty()},
              {"updatedAt", before->mtime_ns / 1000000000},
              {"archived", false},
              {"archiveIncomplete", false},
              {"events", Json(std::vector<Json>(events.begin(), events.end()))},
              {"contextEvents", context},
              {"capabilities", {{"archive", false}, {"unarchive", false}}}};
  return TranscriptRow{std::move(row), path, *before, origin, {}};
}

}  // namespace pelorin::claude
