// Inline images in tool outputs: the bounded walk, its placeholders and attachments, the cache's
// previews, and what public turns keep back.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "features/attachments/tool_images.hpp"

namespace pelorin::attachments {
namespace {

// Only the signature is real PNG; the rest is text, so these tests depend on the signature being
// recognised and not on a decodable image. A different n gives different bytes and so a different
// SHA-256 id.
std::string png(int n) { return std::string("\x89PNG\r\n\x1a\n", 8) + "image-" + std::to_string(n); }
// J is not a hex digit, so the last escape ends before it and the literal needs no split.
std::string jpeg() { return "\xff\xd8\xff\xe0JFIF"; }
Json part(const std::string& bytes, const std::string& mime = "image/png") {
  return {{"type", "image"}, {"data", base64_encode(bytes)}, {"mimeType", mime}};
}

TEST(ToolImages, AtMostTwentyImagesPerOutput) {
  Json content = Json::array();
  // Every image differs, so the cut at twenty comes from the limit and not from repeats sharing an
  // id.
  for (int i = 0; i < 21; ++i) content.push_back(part(png(i)));
  const auto [cleaned, attachments] = extract_tool_images(Json{{"content", content}});
  ASSERT_EQ(attachments.size(), 20u);
  // Names count from 1 while the array counts from 0, so the last accepted image, png(19), is the
  // twentieth.
  EXPECT_EQ(attachments[0]["name"], "Image 1.png");
  EXPECT_EQ(attachments[19]["desktopId"], sha256_hex(png(19)));
  EXPECT_EQ(cleaned["content"][19]["preview"], sha256_hex(png(19)));
  // The image over the limit keeps its place in the array. Comparing the whole object also shows
  // that its data and mimeType are gone.
  EXPECT_EQ(cleaned["content"][20], (Json{{"type", "image"}, {"preview", "unavailable"}}));
}

TEST(ToolImages, OnlyImagesThatAreWhatTheyClaim) {
  const auto [cleaned, attachments] = extract_tool_images(Json::array({
      part(jpeg(), "image/png"),                               // JPEG bytes declared PNG
      part(png(1), "image/svg+xml"),                           // not a raster type
      Json{{"type", "image"}, {"data", "%%%"}, {"mimeType", "image/png"}},  // not Base64
      Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + base64_encode(jpeg())}}}},
      Json{{"type", "image"}, {"url", "https://example.com/x.png"}},  // no data: left alone
  }));
  // Of the five elements only the image_url one yields an attachment: its data URL declares JPEG
  // and the bytes are JPEG.
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["mime"], "image/jpeg");
  // Refused images become placeholders instead of being removed, so the later elements keep their
  // indexes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cleaned[i]["preview"], "unavailable") << i;
  EXPECT_EQ(cleaned[3]["preview"], sha256_hex(jpeg()));
  EXPECT_EQ(cleaned[4]["url"], "https://example.com/x.png");
}

TEST(ToolImages, NestedJsonTextsAreRewrittenAndRepeatsShareOneId) {
  const Json inner = {{"result", Json::array({part(png(7)), {{"type", "text"}, {"text", "日志"}}})}};
  const Json output = Json::array({
      {{"type", "text"}, {"text", inner.dump()}},
      {{"type", "text"}, {"text", "{not json"}},
      part(png(7)),
  });
  const auto [cleaned, attachments] = extract_tool_images(output);
  // The same bytes occur once inside a JSON text and once at the top level. Ids are content
  // hashes, so both places refer to one attachment.
  ASSERT_EQ(attachments.size(), 1u);
  // The rewritten text has to parse again, because whoever reads the tool output still expects
  // JSON there.
  const Json rewritten = Json::parse(cleaned[0]["text"].get<std::string>());
  EXPECT_EQ(rewritten["result"][0]["preview"], sha256_hex(png(7)));
  EXPECT_EQ(rewritten["result"][1]["text"], "日志");
  EXPECT_NE(cleaned[0]["text"].get<std::string>().find("日志"), std::string::npos);  // not escaped
  // A text that opens like JSON but does not parse passes through unchanged.
  EXPECT_EQ(cleaned[1]["text"], "{not json");
  EXPECT_EQ(cleaned[2]["preview"], sha256_hex(png(7)));
}

TEST(ToolImages, WalkBudgetEndsWithMarkers) {
  Json deep = part(png(1));
  // Each turn wraps the image once more, which puts it twelve content levels down.
  for (int i = 0; i < 12; ++i) deep = Json{{"content", deep}};
  const auto [cleaned, attachments] = extract_tool_images(deep);
  EXPECT_TRUE(attachments.empty());  // beyond the depth limit nothing is walked

  Json many = Json::array();
  for (int i = 0; i < 8000; ++i) many.push_back(std::string(10, 'x'));
  const auto [cut, none] = extract_tool_images(many);
  // When the budget runs out, the last element is a marker in place of the elements that were cut.
  const Json& last = cut.back();
  EXPECT_EQ(last["reason"], "toolOutputBudget");
  EXPECT_GT(last["items"].get<int>(), 0);
  // The marker is not one of the input elements, hence the minus one. If 5000 strings were kept,
  // cut would hold 5001 elements and the marker would say 3000.
  EXPECT_EQ(cut.size() - 1 + last["items"].get<std::size_t>(), many.size());
}

TEST(ToolImages, CachePreviewsAndPublicTurns) {
  auto& cache = ToolImageCache::shared();
  const auto [cleaned, attachments] = cache.extract(Json::array({part(png(3))}));
  ASSERT_EQ(attachments.size(), 1u);
  // Extracting equal content again must give equal attachments, ids included.
  EXPECT_EQ(cache.extract(Json::array({part(png(3))})).second, attachments);
  EXPECT_EQ(cache.preview(attachments[0]), png(3));
  Json forged = attachments[0];
  // This id has the length of a SHA-256 hex digest but is not the digest of the data beside it.
  // The preview must come back empty instead of returning the bytes the attachment brought along.
  forged["desktopId"] = std::string(64, 'a');
  forged["data"] = base64_encode(png(4));
  EXPECT_FALSE(cache.preview(forged));

  const Json turns = Json::array({{{"id", "t"},
                                   {"diff", "secret diff"},
                                   {"fileChanges", Json::array({{{"path", "a"}, {"added", 1}, {"removed", 2}, {"diff", "d"}}})},
                                   {"messages", Json::array({{{"id", "m"}, {"attachments", attachments}}})}}});
  const Json shown = public_turns(turns);
  EXPECT_FALSE(shown[0].contains("diff"));
  // The line counts stay visible while the diff text is dropped, both here and on the turn itself.
  EXPECT_EQ(shown[0]["fileChanges"][0], (Json{{"path", "a"}, {"added", 1}, {"removed", 2}}));
  EXPECT_FALSE(shown[0]["messages"][0]["attachments"][0].contains("data"));
  EXPECT_EQ(shown[0]["messages"][0]["attachments"][0]["desktopId"], sha256_hex(png(3)));
  // With false the attachments list is emptied but stays present.
  EXPECT_TRUE(public_turns(turns, false)[0]["messages"][0]["attachments"].empty());
}

TEST(HistoryImages, PreviewOnlyForTheBoundChatAndAMatchingType) {
  HistoryImages images;
  Json messages = Json::array({{{"id", "m"}, {"attachments", Json::array({{{"type", "image"}, {"_nativeImage", {{"event", "e1"}, {"part", 0}}}}})}}});
  // bind edits messages in place: the native reference is taken out and a desktopId is put in. The
  // attachment is therefore looked up only after this call.
  images.bind("claude", "chat-1", messages);
  const Json& attachment = messages[0]["attachments"][0];
  EXPECT_FALSE(attachment.contains("_nativeImage"));
  const std::string id = attachment["desktopId"];
  // The loader receives the native reference that bind removed from the message, which is how the
  // image is found again from its id alone.
  const auto load = [](const Json& native) {
    EXPECT_EQ(native["event"], "e1");
    return Json{{"data", base64_encode(png(1))}, {"mediaType", "image/png"}};
  };
  const auto [record, native] = images.preview("claude", "chat-1", id, load);
  EXPECT_EQ(record["previewMime"], "image/png");
  EXPECT_EQ(record["previewSha256"], sha256_hex(png(1)));

  // Returns the error text, or an empty string when nothing was thrown, so a missing error fails
  // the comparison.
  const auto message = [&](const std::string& chat, const std::function<Json(const Json&)>& loader) {
    try {
      images.preview("claude", chat, id, loader);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The id is valid only together with the chat it was bound for; the same id under another chat
  // counts as expired.
  EXPECT_EQ(message("chat-2", load), "图片引用已失效，请刷新聊天后重试");
  // The loader's mediaType is checked against the bytes it returned, here JPEG declared as PNG.
  EXPECT_EQ(message("chat-1", [](const Json&) { return Json{{"data", base64_encode(jpeg())}, {"mediaType", "image/png"}}; }),
            "原生图片格式不支持预览");
  EXPECT_EQ(message("chat-1", [](const Json&) { return Json("nope"); }), "原生图片响应无效");
}

}  // namespace
}  // namespace pelorin::attachments
