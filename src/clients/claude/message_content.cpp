/*
 * Builds the input for one user message in a fixed order: skill command, text, uploaded file list,
 * mention tokens, then images. message_content drives the steps and hands paths to
 * with_file_mentions and image URLs to parse_image_data_url. Bad input throws instead of being
 * dropped, so a message is built whole or not at all. The result is a plain string unless there
 * are images, which turn it into an array of blocks.
 */
#include "clients/claude/message_content.hpp"

#include <regex>

#include "clients/manager/integration_adapter.hpp"
#include "core/json_fields.hpp"

namespace pelorin::claude {

namespace {

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

bool absolute_path(const std::string& path) {
  // Accepts drive paths such as C:\a or C:/a, and network paths that begin with two backslashes.
  static const std::regex windows(R"(^[A-Za-z]:[\\/].*|^\\\\.*)");
  return (!path.empty() && path[0] == '/') || std::regex_match(path, windows);
}

bool has_control(const std::string& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    // A double quote is refused along with control characters because with_file_mentions wraps
    // paths in quotes without escaping them.
    if (c < 0x20 || c == 0x7f || c == '"') return true;
    // U+0080–U+009F in UTF-8: C2 80 – C2 9F
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_image_data_url(const std::string& url) {
  std::string kind;
  for (const char* candidate : {"png", "jpeg", "gif", "webp"}) {
    // The whole prefix must match, so image/jpg or an extra parameter before ";base64," gives no
    // kind.
    if (url.rfind("data:image/" + std::string(candidate) + ";base64,", 0) == 0) kind = candidate;
  }
  if (kind.empty()) return std::nullopt;
  std::string data = url.substr(url.find(',') + 1);
  // Plain base64, checked by hand: the data can run to megabytes.
  const std::size_t pad = data.find('=');
  // After the first '=' nothing but '=' may follow: "QUI=" passes, "QU=I" does not.
  const bool valid = !data.empty() &&
                     data.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                         std::string::npos &&
                     (pad == std::string::npos || data.find_first_not_of('=', pad) == std::string::npos);
  if (!valid) return std::nullopt;
  return std::make_pair("image/" + kind, std::move(data));
}

std::string with_file_mentions(const std::string& text, const Json& files) {
  std::string tokens;
  if (files.is_array()) {
    for (const auto& file : files) {
      std::string path = text_of(file, "path");
      if (!absolute_path(path) || has_control(path)) {
        throw clients::ResumePreflightBlocked("原生文件引用不支持此路径，请检查文件名后重新选择");
      }
      // Directories end in exactly one slash, whatever was sent: /srv/a// and /srv/a both become
      // /srv/a/.
      if (text_of(file, "kind") == "directory") {
        while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        path += "/";
      }
      const bool spaced = path.find_first_of(" \t") != std::string::npos;
      tokens += (tokens.empty() ? "" : "\n") + std::string("@") + (spaced ? "\"" + path + "\"" : path);
    }
  }
  if (tokens.empty()) return text;
  if (text.empty()) return tokens;
  return text + "\n\n" + tokens;
}

Json message_content(const Json& body, const std::set<std::string>& skills) {
  std::string text = text_of(body, "text");
  const Json& plugins = array_field(body, "plugins");
  if (plugins.size() > 1) throw clients::ResumePreflightBlocked("Claude Code CLI 每条消息只能调用一个 Skill");
  if (plugins.size() == 1) {
    const std::string skill = plugins[0].is_string() ? plugins[0].get<std::string>() : text_of(plugins[0], "id");
    if (!skills.count(skill)) throw clients::ResumePreflightBlocked("技能已不可用，请刷新后选择");
    // The command has to lead the message, so it is put in front before files and mentions are
    // appended: skill "x" with text "hello" gives "/x hello".
    text = "/" + skill + (blank(text) ? "" : " " + text);
  }
  const Json& files = array_field(body, "resolvedFiles");
  if (!files.empty()) {
    Json listed = Json::array();
    for (const auto& file : files) {
      const std::string path = text_of(file, "path");
      if (path.empty() || path[0] != '/') throw InvalidInput("文件附件格式无效");
      listed.push_back({{"name", text_of(file, "name")}, {"path", path}});
    }
    // Dumped as JSON so that quotes or newlines in a file name stay inside their string; the
    // replace handler swaps invalid UTF-8 for a replacement character where the default would
    // throw.
    text += std::string(blank(text) ? "" : "\n\n") + "请读取并参考这些已上传的本机文件：\n" +
            listed.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  text = with_file_mentions(text, array_field(body, "resolvedReferences"));
  const Json& images = array_field(body, "resolvedImages");
  if (images.empty()) return text;
  Json blocks = Json::array();
  // An image sent without text gets no text block, not an empty one.
  if (!blank(text)) blocks.push_back({{"type", "text"}, {"text", text}});
  for (const auto& image : images) {
    const std::string url = image.is_string() ? image.get<std::string>() : text_of(image, "url");
    const auto parsed = parse_image_data_url(url);
    if (!parsed) throw InvalidInput("图片附件格式无效");
    const auto& [mime, data] = *parsed;
    blocks.push_back({{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", mime}, {"data", data}}}});
  }
  return blocks;
}

}  // namespace pelorin::claude
