/*
 * Checks the body of a mutation and reduces it to the two texts that identify it: a canonical
 * request id and a digest of the operation. A failed check throws InvalidInput with the sentence
 * to show. The functions keep no state and none needs another to have run. Blank-text checks go
 * through trim_text, which decodes whole code points so that Unicode spaces count as blank, while
 * length limits count code points and not bytes.
 */
#include "clients/manager/write_requests.hpp"

#include <array>
#include <cctype>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/python_json.hpp"
#include "core/utf8.hpp"

namespace pelorin::clients {

namespace {

constexpr const char* kBadRequestId = "请求 ID 无效";
constexpr const char* kMessageLength = "请输入 1–100000 字的消息";
constexpr const char* kTitleLength = "聊天名称不能超过 120 字";
constexpr const char* kForkMessage = "请选择原会话中可分支的消息";

bool non_empty_array(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_array() && !it->empty();
}

// Decodes one UTF-8 sequence at `i` (the text is valid UTF-8 where this is used).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  // The lead byte decides the length, and each following byte gives its low 6 bits. E3 80 80
  // yields (3 << 12) | 0 | 0 = 0x3000, the ideographic space.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { length = 1; return c; }
  if ((c >> 5) == 0x6 && i + 1 < s.size()) { length = 2; return ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); }
  if ((c >> 4) == 0xE && i + 2 < s.size()) {
    length = 3;
    return ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  if (i + 3 < s.size()) {
    length = 4;
    return ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
  }
  // A sequence cut off by the end of the text counts as one byte, so nothing is read past the end
  // and a scan still advances.
  length = 1;
  return c;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string s(text);
  // Prefixes go before braces, so "urn:uuid:{...}" exposes its brace to the loops below. The match
  // is case-sensitive: the "U" of "URN:" stays and fails the hex check.
  for (const std::string_view prefix : {"urn:", "uuid:"}) {
    for (auto at = s.find(prefix); at != std::string::npos; at = s.find(prefix)) s.erase(at, prefix.size());
  }
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.erase(s.begin());
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.pop_back();
  std::string hex;
  for (char c : s) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Two spellings of one UUID give the same text here, so a retry that writes its id differently is
// still recognised as a repeat.
std::string request_id_of(const Json& body) {
  const auto id = body.find("id");
  if (id == body.end() || !id->is_string()) throw InvalidInput(kBadRequestId);
  auto canonical = canonical_uuid(id->get<std::string>());
  if (!canonical) throw InvalidInput(kBadRequestId);
  return *canonical;
}

std::string trim_text(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t length = 1;
    if (!is_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so the last character is
    // judged whole and never cut in half.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 1;
    if (!is_space(decode_at(text, start, length))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

void validate_write(const std::string& action, const Json& body) {
  if (action == "send") {
    const auto text = body.find("text");
    if (text == body.end() || !text->is_string()) throw InvalidInput(kMessageLength);
    const std::string& value = text->get_ref<const std::string&>();
    // Blank text is accepted when images, files or references come with it, but `text` must still
    // be present as a string. The limit applies to the untrimmed value.
    const bool has_content = !trim_text(value).empty() || non_empty_array(body, "resolvedImages") ||
                             non_empty_array(body, "resolvedFiles") || non_empty_array(body, "references");
    if (!has_content || code_point_count(value) > kMaxMessageCodePoints) throw InvalidInput(kMessageLength);
  } else if (action == "create") {
    const auto title = body.find("title");
    // A missing or empty title passes; a title that is present but not a string, null included, is
    // refused.
    if (title != body.end() && (!title->is_string() || code_point_count(title->get<std::string>()) > 120)) {
      throw InvalidInput(kTitleLength);
    }
  } else if (action == "fork") {
    // An unexpected key refuses the whole fork instead of being ignored.
    for (const auto& [key, value] : body.items()) {
      if (key != "id" && key != "messageId") throw InvalidInput(kForkMessage);
    }
    const auto message = body.find("messageId");
    if (message == body.end() || !message->is_string() || trim_text(message->get<std::string>()).empty() ||
        code_point_count(message->get<std::string>()) > 512) {
      throw InvalidInput(kForkMessage);
    }
  }
}

std::string operation_fingerprint(const std::string& provider, const std::string& action, const Json& sid,
                                  const Json& body) {
  // Dumping one array keeps the boundaries between the values: provider "ab" with action "c"
  // cannot give the same text as "a" with "bc".
  return sha256_hex(python_json_dumps(Json::array({provider, action, sid, body})));
}

}  // namespace pelorin::clients
