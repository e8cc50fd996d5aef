// Chat state normalization: turns a desktop thread state record (or a saved history record of
// the same shape) into the gateway's normalized chat record — turns with display messages,
// pending requests the phone can answer, permission mode, context usage and goal. Every
// function is pure: inputs are never modified and results are new values. Thread-safe as long
// as the image extractor is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace pelorin::sessions {

inline constexpr const char* kUnsupportedRequestMessage = "请在桌面 App 处理此请求";

// Extracts inline images from a tool output: returns the cleaned output and an array of image
// attachments. The shared tool image cache supplies the real one; `keep_tool_output` returns the
// output unchanged with no attachments.
using ImageExtractor = std::function<std::pair<Json, Json>(const Json& output)>;
std::pair<Json, Json> keep_tool_output(const Json& output);

struct NormalizeOptions {
  bool connected = true;
  ImageExtractor extract_images = keep_tool_output;
  std::optional<int> item_limit;
};

Json normalize_state(const Json& state, const NormalizeOptions& options = {});
Json normalize_item(const Json& item, const ImageExtractor& extract_images = keep_tool_output);

// The state's turns in display order (canonical turn history or the `turns` array).
Json ordered_turns(const Json& state);
std::string text_content(const Json& content);
// The gateway submission id of a user item, or null.
Json request_id(const Json& item);

Json pending_requests(const Json& state);
Json async_requests(const Json& state);
Json normalize_request(const Json& request);
// {app, persistModes} when the elicitation parameters are a computer-use approval.
std::optional<Json> computer_use_approval(const Json& params);
bool form_supported(const Json& schema);
// The replies of a question-reply message: an array of objects, empty for any other text.
Json question_replies(std::string_view text);

// "full-access", "auto-review", "ask" or "custom".
std::string permission_mode(const Json& state, bool legacy_reviewer = false);
// {usedTokens, contextWindow, cached} or null.
Json context_usage(const Json& state);

// `files`: records with `name`, `path` and, for images, `isImage` true (or `type`/`kind` "image").
std::string attachment_prompt(std::string_view text, const Json& files);
std::string user_display_text(std::string_view text);
Json desktop_file_attachments(std::string_view text);

}  // namespace pelorin::sessions
