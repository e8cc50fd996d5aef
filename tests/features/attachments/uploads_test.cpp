// The private upload store: idempotent puts, thumbnails, previews, message resolution and
// expiry that spares uploads still needed; the per-conversation store of other desktops and the
// download policy file.
#include <fstream>

#include <gtest/gtest.h>

#include "../../core/test_support.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/attachments/uploads.hpp"

namespace pelorin::attachments {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::string kChat = "0b7ac1b4-1f2e-4c3d-9a8b-7c6d5e4f3a21";
const std::string kId1 = "11111111-2222-4333-8444-555555555555";
const std::string kId2 = "21111111-2222-4333-8444-555555555555";
// The explicit length keeps the zero bytes; without it the string would end right after the
// signature. The 16 bytes are 8 of signature, 4 of chunk length and 4 of chunk type.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kGif = "GIF89a\x01\x00\x01\x00";
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);

// Only Failure is caught, so any other exception still fails the test. An empty result means that
// nothing was thrown.
std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

// Members are built in the order declared, so the directory and the clock must stay above the
// store that is constructed from them.
class UploadStore : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock;
  Uploads uploads{dir.path(), &clock};
};

TEST_F(UploadStore, PutIsIdempotentAndAnIdNamesOneFile) {
  const Json first = uploads.put(kChat, kId1, "shot.png", kPng);
  EXPECT_EQ(first["image"], "image/png");
  EXPECT_EQ(first["size"], kPng.size());
  // Repeating a put with the same name and bytes is no error and returns the first record, so a
  // client may retry.
  EXPECT_EQ(uploads.put(kChat, kId1, "shot.png", kPng), first);
  EXPECT_EQ(message_of([&] { uploads.put(kChat, kId1, "shot.png", kPng + "x"); }), "同一附件标识不能用于不同文件");
  // The bytes are the same here; a different name alone makes it a different file.
  EXPECT_EQ(message_of([&] { uploads.put(kChat, kId1, "other.png", kPng); }), "同一附件标识不能用于不同文件");

  const Json record = uploads.get(kChat, kId1);
  // The stored file has a fixed base name, so the client's file name does not become part of the
  // path.
  EXPECT_TRUE(fs::path(record["localPath"].get<std::string>()).filename() == "original.png");
  EXPECT_EQ(record["path"], record["localPath"]);
  EXPECT_EQ(test_support::mode_of(record["localPath"].get<std::string>()), 0600u);
  // A document keeps its own suffix; anything odd is stored as .bin.
  uploads.put(kChat, kId2, "report.PDF", "%PDF-1.4");
  EXPECT_TRUE(uploads.get(kChat, kId2)["localPath"].get<std::string>().ends_with("original.pdf"));
}

TEST_F(UploadStore, RefusesBadIdsNamesAndSizes) {
  // Each case has one bad field and is otherwise acceptable, so the message shows which check
  // refused it.
  const struct {
    std::string chat, id, name, bytes, message;
  } cases[] = {
      {kChat, kId1, "a.txt", "", "每个附件需为 1 字节至 20 MB"},
      {kChat, kId1, "a.txt", std::string(kUploadLimit + 1, 'x'), "每个附件需为 1 字节至 20 MB"},
      {kChat, kId1, "", "x", "文件名无效"},
      {kChat, kId1, "..", "x", "文件名无效"},
      {kChat, kId1, "a/b", "x", "文件名无效"},
      {kChat, kId1, "a\nb", "x", "文件名无效"},
      {kChat, kId1, std::string(201, 'a'), "x", "文件名无效"},
      {kChat, "../../etc", "a.txt", "x", "附件标识无效"},
      {"not-a-chat", kId1, "a.txt", "x", "附件标识无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { uploads.put(c.chat, c.id, c.name, c.bytes); }), c.message) << c.name;
  }
}

TEST_F(UploadStore, ThumbnailsAndPreviews) {
  uploads.put(kChat, kId1, "shot.png", kPng);
  uploads.put(kChat, kId2, "notes.txt", "hello");
  // Without a thumbnail the original is served, and the variant tells the caller that it did not
  // get the smaller picture.
  EXPECT_EQ(uploads.preview(kChat, kId1, "thumb").variant, "fallback-original");
  // Each refused call breaks one rule: the format, the width, the byte count, and last the kind of
  // upload, since kId2 is a text file.
  EXPECT_EQ(message_of([&] { uploads.set_thumb(kChat, kId1, kGif, 10, 10); }), "缩略图格式无效");
  EXPECT_EQ(message_of([&] { uploads.set_thumb(kChat, kId1, kWebp, 0, 10); }), "缩略图尺寸无效");
  EXPECT_EQ(message_of([&] { uploads.set_thumb(kChat, kId1, "", 1, 1); }), "缩略图需为 1 字节至 1 MB");
  EXPECT_EQ(message_of([&] { uploads.set_thumb(kChat, kId2, kWebp, 10, 10); }), "只有图片附件可以生成缩略图");
  EXPECT_EQ(message_of([&] { uploads.preview(kChat, kId2, "thumb"); }), "图片附件不存在");

  const Json thumbed = uploads.set_thumb(kChat, kId1, kWebp, 320, 240);
  EXPECT_EQ(thumbed["thumb"], "thumb.webp");
  EXPECT_EQ(thumbed["thumbWidth"], 320);
  const UploadPreview thumb = uploads.preview(kChat, kId1, "thumb");
  EXPECT_EQ(thumb.variant, "thumb");
  EXPECT_EQ(thumb.mime, "image/webp");
  EXPECT_EQ(thumb.bytes, kWebp);
  EXPECT_EQ(uploads.preview(kChat, kId1, "original").bytes, kPng);

  // A thumbnail replaced by a link is not served; the original is.
  const fs::path thumb_path = uploads.get(kChat, kId1)["thumbPath"].get<std::string>();
  fs::remove(thumb_path);
  // The record still names this path, so the link has to be noticed when the preview is read.
  fs::create_symlink("/etc/hostname", thumb_path);
  EXPECT_EQ(uploads.preview(kChat, kId1, "thumb").variant, "fallback-original");
}

TEST_F(UploadStore, RecordsThatAreLinksOrMissingFilesAreUnavailable) {
  uploads.put(kChat, kId1, "shot.png", kPng);
  const fs::path local = uploads.get(kChat, kId1)["localPath"].get<std::string>();
  // The record stays behind, so get must look for the file as well as for its record.
  fs::remove(local);
  EXPECT_EQ(message_of([&] { uploads.get(kChat, kId1); }), "附件已不可用，请重新上传");

  uploads.put(kChat, kId2, "a.txt", "a");
  const fs::path record = dir / "uploads" / kChat / (kId2 + ".json");
  fs::rename(record, dir / "elsewhere.json");
  // The link leads to the unchanged, valid record. Being a link is therefore the only ground for
  // refusing it.
  fs::create_symlink(dir / "elsewhere.json", record);
  EXPECT_EQ(message_of([&] { uploads.get(kChat, kId2); }), "附件路径无效");
}

TEST_F(UploadStore, MessageAttachmentsAreBounded) {
  uploads.put(kChat, kId1, "a.txt", "a");
  EXPECT_EQ(uploads.resolve(kChat, Json::array({kId1})).size(), 1u);
  // Two entries are well within ten, so it is the repetition that is refused.
  EXPECT_EQ(message_of([&] { uploads.resolve(kChat, Json::array({kId1, kId1})); }), "每条消息最多添加 10 个不同附件");
  Json eleven = Json::array();
  // All eleven ids differ: for i from 0 to 9 the eighth digit changes, and i = 10 repeats that
  // digit of i = 0 but ends in 1 instead of 0.
  for (int i = 0; i < 11; ++i) eleven.push_back("0000000" + std::to_string(i % 10) + "-2222-4333-8444-55555555555" + std::to_string(i / 10));
  // None of these ids was uploaded, so the count has to be checked before the lookup; otherwise
  // the message would be the one for a missing upload.
  EXPECT_EQ(message_of([&] { uploads.resolve(kChat, eleven); }), "每条消息最多添加 10 个不同附件");
  EXPECT_EQ(message_of([&] { uploads.resolve(kChat, Json::array({kId2})); }), "附件已不可用，请重新上传");
}

TEST_F(UploadStore, ExpirySparesUploadsOfPendingMessages) {
  uploads.put(kChat, kId1, "queued.txt", "q");
  uploads.put(kChat, kId2, "done.txt", "d");
  clock.advance(std::chrono::hours(24 * 6));
  // Nothing is removed at six days. The next step brings the age to seven days and one hour, past
  // the retention time.
  EXPECT_EQ(uploads.collect(kRetention, {}), 0);

  clock.advance(std::chrono::hours(25));
  // The listed id is spared although it is just as old as the other, and the return value counts
  // the uploads removed.
  EXPECT_EQ(uploads.collect(kRetention, {kId1}), 1);
  EXPECT_NO_THROW(uploads.get(kChat, kId1));
  EXPECT_FALSE(fs::exists(dir / "uploads" / kChat / kId2));
  EXPECT_FALSE(fs::exists(dir / "uploads" / kChat / (kId2 + ".json")));

  // Once its message went out, the queued upload goes too.
  EXPECT_EQ(uploads.collect(kRetention, {}), 1);
  EXPECT_FALSE(fs::exists(dir / "uploads" / kChat / kId1));
}

TEST_F(UploadStore, AnUnreadableRecordStillExpires) {
  uploads.put(kChat, kId1, "a.txt", "a");
  const fs::path record = dir / "uploads" / kChat / (kId1 + ".json");
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // collect reads it.
  std::ofstream(record) << "{not json";
  // The record's file is as old as the real clock says; the store's clock is set far ahead.
  clock.set_now(static_cast<double>(std::time(nullptr)) + 8 * 86400.0);
  // The broken record gives no usable time, so the age comes from the file's own modification
  // time. Otherwise such an upload would stay for good.
  EXPECT_EQ(uploads.collect(kRetention, {}), 1);
  EXPECT_FALSE(fs::exists(dir / "uploads" / kChat / kId1));
  EXPECT_FALSE(fs::exists(record));
}

TEST(DesktopUploadStore, OtherFilesOnlyForCliChats) {
  TempDir dir;
  DesktopUploads desktop(dir.path());
  const std::string scope = DesktopUploads::scope("claude", "session-1");
  // The scope must be the same on each call, because it stands where the chat id stands and is the
  // only way back to the files.
  EXPECT_EQ(scope, DesktopUploads::scope("claude", "session-1"));
  EXPECT_NE(scope, DesktopUploads::scope("deepseek", "session-1"));
  EXPECT_EQ(message_of([] { DesktopUploads::scope("other", "s"); }), "会话标识无效");
  EXPECT_EQ(message_of([] { DesktopUploads::scope("claude", ""); }), "会话标识无效");

  desktop.store().put(scope, kId1, "shot.png", kPng);
  desktop.store().put(scope, kId2, "notes.txt", "n");
  // The last argument says whether files other than images are allowed. Images are returned inline
  // as data URLs.
  const auto images = desktop.resolve("claude", "session-1", Json::array({kId1}), false);
  ASSERT_EQ(images.images.size(), 1u);
  EXPECT_TRUE(images.images[0]["url"].get<std::string>().starts_with("data:image/png;base64,"));

  const Json both = Json::array({kId1, kId2});
  // One file that is not an image refuses the whole message, even though the other upload is
  // acceptable.
  EXPECT_EQ(message_of([&] { desktop.resolve("claude", "session-1", both, false); }),
            "此应用的消息附件仅支持图片；其他文件请使用文件传输。");
  const auto cli = desktop.resolve("claude", "session-1", both, true);
  ASSERT_EQ(cli.files.size(), 1u);
  EXPECT_EQ(cli.files[0]["name"], "notes.txt");
}

TEST(DownloadPolicy, DefaultSaveAndValidation) {
  TempDir dir;
  // No policy has been saved yet, so the default is returned.
  EXPECT_EQ(transfer_settings(dir.path())["clickDownloadMiB"], 20);
  const Json value = {{"clickDownloadMiB", 64}};
  EXPECT_EQ(transfer_settings(dir.path(), &value)["clickDownloadMiB"], 64);
  // Reading without a value shows that the previous call wrote the setting and did not just echo
  // it.
  EXPECT_EQ(transfer_settings(dir.path())["clickDownloadMiB"], 64);
  // Without a directory there is nowhere to save, so a change is refused.
  EXPECT_EQ(message_of([&] { transfer_settings(std::nullopt, &value); }), "文件传输设置暂不可用");
  // 0 and 1048577 lie one step outside the range and 1.5 is no integer. In the last case 5 is
  // valid but the extra key is not.
  for (const Json& bad : {Json{{"clickDownloadMiB", 0}}, Json{{"clickDownloadMiB", 1048577}},
                          Json{{"clickDownloadMiB", 1.5}}, Json{{"clickDownloadMiB", 5}, {"extra", 1}}}) {
    EXPECT_EQ(message_of([&] { transfer_settings(dir.path(), &bad); }), "下载阈值须为 1–1048576 MiB 的整数") << bad;
  }
}

}  // namespace
}  // namespace pelorin::attachments
