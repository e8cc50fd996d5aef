/*
 * Drives the workspace operations on a temporary project, from path checks, listing and preview to
 * downloads, uploads and file references. Most requests go through operate(), which answers with
 * JSON, or operate_stream(), which answers with range details and a stream to be drained. Bad
 * requests surface as exceptions, and the tests tell a Refusal from an InvalidInput. Large
 * downloads also leave snapshots in a process-wide cache, so the test that counts them has to
 * clear it first.
 */
#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "features/workspace/workspace.hpp"
#include "workspace_fixture.hpp"

namespace pelorin::workspace {
namespace {

using testing::ProjectDir;
using Files = ProjectDir;

// Appends by the count read, not up to a terminator, so NUL bytes in binary files are kept.
std::string drain(StreamAnswer& answer) {
  std::string out;
  char buffer[4096];
  while (const std::size_t n = answer.stream->read(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

enum class Outcome { ok, invalid, refused };

// Turns the two expected exception types into values, so that a table can name the result of each
// path. Another exception type passes through and fails the test.
Outcome outcome_of(const std::function<void()>& body) {
  try {
    body();
    return Outcome::ok;
  } catch (const Refusal&) {
    return Outcome::refused;
  } catch (const InvalidInput&) {
    return Outcome::invalid;
  }
}

TEST_F(Files, PathRulesConfineEveryOperationToTheProject) {
  write("dir with space/naïve file.txt", "hello");
  std::filesystem::create_directory(base_ / "outside");
  std::ofstream(base_ / "outside" / "secret.txt") << "secret";
  // Both links are placed inside the project but lead out of it, one as a folder in the middle of
  // a path and one as the final file. A check of the path's text alone would accept them.
  std::filesystem::create_directory_symlink(base_ / "outside", at("linked dir"));
  std::filesystem::create_symlink(base_ / "outside" / "secret.txt", at("linked.txt"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

  struct Case {
    std::string path;
    Outcome preview;
  };
  // Paths are judged as written, not tidied up first: "dir with space/../x" would stay inside the
  // project and is still refused, as are a doubled slash and a leading "./". Backslashes, colons
  // and control characters count as malformed input instead, hence the different outcome.
  const Case cases[] = {
      {"dir with space/naïve file.txt", Outcome::ok},
      {"../outside/secret.txt", Outcome::refused},
      {"dir with space/../x", Outcome::refused},
      {"dir with space//naïve file.txt", Outcome::refused},
      {"./linked.txt", Outcome::refused},
      {"/etc/passwd", Outcome::refused},
      {"dir\\x", Outcome::invalid},
      {"c:x", Outcome::invalid},
      {"a\nb", Outcome::invalid},
      {"linked.txt", Outcome::refused},
      {"linked dir/secret.txt", Outcome::refused},
      {"pipe", Outcome::invalid},  // refused as not a regular file, without hanging
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome_of([&] { operate(root(), "preview", {{"path", c.path}}); }), c.preview);
  }
  EXPECT_EQ(outcome_of([&] { operate(root(), "list", {{"path", "linked dir"}}); }), Outcome::refused);
  EXPECT_EQ(operate(root(), "preview", {{"path", "dir with space/naïve file.txt"}})["text"], "hello");

  const Json listing = operate(root(), "list", {{"path", ""}});
  std::map<std::string, std::string> kinds;
  // Links and the pipe are still listed, marked "blocked", so the user sees that they exist
  // although they can't be opened.
  for (const auto& row : listing["entries"]) kinds[row["name"]] = row["kind"];
  EXPECT_EQ(kinds["linked dir"], "blocked");
  EXPECT_EQ(kinds["linked.txt"], "blocked");
  EXPECT_EQ(kinds["pipe"], "blocked");
  EXPECT_EQ(kinds["dir with space"], "directory");
  EXPECT_EQ(listing["project"], "project ü");
}

TEST_F(Files, ListingComesInPagesOf200SortedDirectoriesFirst) {
  // Numbering from 1000 gives every name four digits, so sorting by text equals sorting by number
  // and f1000 is the first file. 448 files and 2 folders make the 450 visible entries; the two dot
  // names created below aren't counted.
  for (int i = 0; i < 448; ++i) write("big/f" + std::to_string(1000 + i), "");
  std::filesystem::create_directory(at("big/Zdir"));
  std::filesystem::create_directory(at("big/adir"));
  write("big/.hidden", "");
  write("big/.vantry-upload-0123", "");

  std::vector<Json> pages;
  Json offset = 0;
  // Follows nextOffset as a client would: 0, 200, 400, then null after the last 50 entries.
  while (!offset.is_null()) {
    pages.push_back(operate(root(), "list", {{"path", "big"}, {"offset", offset}}));
    offset = pages.back()["nextOffset"];
  }
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["entries"].size(), 200u);
  EXPECT_EQ(pages[1]["entries"].size(), 200u);
  EXPECT_EQ(pages[2]["entries"].size(), 50u);
  EXPECT_EQ(pages[0]["nextOffset"], 200);
  EXPECT_EQ(pages[1]["nextOffset"], 400);
  EXPECT_EQ(pages[0]["total"], 450);
  // Case is ignored when sorting: by byte value "Zdir" would come before "adir", as 'Z' is 0x5A
  // and 'a' is 0x61.
  EXPECT_EQ(pages[0]["entries"][0]["name"], "adir");
  EXPECT_EQ(pages[0]["entries"][1]["name"], "Zdir");
  EXPECT_EQ(pages[0]["entries"][2]["path"], "big/f1000");

  const Json hidden = operate(root(), "list", {{"path", "big"}, {"hidden", true}, {"search", ".HID"}});
  ASSERT_EQ(hidden["entries"].size(), 1u);  // the staging name never shows
  EXPECT_EQ(hidden["entries"][0]["name"], ".hidden");
  EXPECT_THROW(operate(root(), "list", {{"offset", -1}}), InvalidInput);
  // One character more than the 200 that a search may hold.
  EXPECT_THROW(operate(root(), "list", {{"search", std::string(201, 'a')}}), InvalidInput);
}

TEST_F(Files, PreviewsTextImagesAndLargeFiles) {
  write("big.txt", std::string(600 * 1024, 'a'));
  // The same size as big.txt, to show that an image is still sent whole where text is withheld.
  // The bytes form no real PNG, so the type has to come from the name, with the extension's case
  // ignored.
  write("pic.PNG", std::string(600 * 1024, '\x89'));
  write("bom.md", "\xEF\xBB\xBF# title");
  // The explicit length keeps the NUL and the 'b' after it; without it the string would end at
  // "a".
  write("bin.dat", std::string("a\0b", 3));

  const Json big = operate(root(), "preview", {{"path", "big.txt"}});
  EXPECT_EQ(big["kind"], "binary");
  EXPECT_FALSE(big.contains("text"));
  EXPECT_EQ(big["size"], 600 * 1024);
  const Json pic = operate(root(), "preview", {{"path", "pic.PNG"}});
  EXPECT_EQ(pic["kind"], "image");
  EXPECT_EQ(pic["mime"], "image/png");
  EXPECT_EQ(base64_decode(pic["data"].get<std::string>()).size(), 600u * 1024);
  // The UTF-8 byte order mark is dropped from the text.
  EXPECT_EQ(operate(root(), "preview", {{"path", "bom.md"}})["text"], "# title");
  EXPECT_EQ(operate(root(), "preview", {{"path", "bin.dat"}})["kind"], "binary");
  EXPECT_EQ(base64_decode(operate(root(), "download", {{"path", "bin.dat"}})["data"].get<std::string>()),
            std::string("a\0b", 3));
  EXPECT_THROW(operate(root(), "preview", {{"path", ""}}), InvalidInput);
  EXPECT_THROW(operate("relative/root", "preview", {{"path", "big.txt"}}), InvalidInput);
  EXPECT_THROW(operate(root(), "rename", {}), InvalidInput);
}

TEST(ByteRange, Table) {
  struct Case {
    std::string range, if_range;
    int status;
    std::uint64_t offset, length;
    std::optional<std::string> content_range;
  };
  const std::string etag = "\"sha256-x\"";
  // For 1000 bytes, "bytes=-500" means the last 500, so the offset is 1000 - 500 = 500. An end
  // past the file is cut to 999: "bytes=10-5000" gives 999 - 10 + 1 = 990 bytes. A well-formed
  // range that selects nothing answers 416, while a malformed one, a list of ranges or an outdated
  // tag is ignored and the whole file is served with 200.
  const Case cases[] = {
      {"", "", 200, 0, 1000, std::nullopt},
      {"bytes=-500", "", 206, 500, 500, "bytes 500-999/1000"},
      {"bytes=0-0", "", 206, 0, 1, "bytes 0-0/1000"},
      {"bytes=990-", "", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=10-5000", etag, 206, 10, 990, "bytes 10-999/1000"},
      {"bytes=-5000", "", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=1000-", "", 416, 0, 0, "bytes */1000"},
      {"bytes=5-4", "", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", "", 416, 0, 0, "bytes */1000"},
      {"bytes=18446744073709551615-", "", 416, 0, 0, "bytes */1000"},  // fits: past the end
      {"bytes=18446744073709551616-", "", 416, 0, 0, "bytes */1000"},  // 20 digits, past 64 bits
      {"bytes=0-99999999999999999999999", "", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", "", 200, 0, 1000, std::nullopt},
      {"bytes=-", "", 200, 0, 1000, std::nullopt},
      {"bytes= 1-2", "", 200, 0, 1000, std::nullopt},
      {"items=1-2", "", 200, 0, 1000, std::nullopt},
      {"bytes=1-2", "\"stale\"", 200, 0, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " / " + c.if_range);
    const RangeResult r = download_range(1000, etag, c.range, c.if_range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.content_range, c.content_range);
  }
  // An empty file has no last byte, so even a suffix range can't be satisfied.
  EXPECT_EQ(download_range(0, etag, "bytes=-1", "").status, 416);
}

TEST_F(Files, DownloadsServeTheRangeOfASnapshot) {
  std::string bytes;
  // The repeating alphabet exposes a wrong offset: byte 0 is 'a', byte 100 is 'w' (100 % 26 = 22)
  // and byte 500 is 'g' (500 % 26 = 6).
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  write("f.bin", bytes);
  StreamAnswer first = operate_stream(root(), "download-stream", {{"path", "f.bin"}, {"range", "bytes=-500"}});
  EXPECT_EQ(first.range.status, 206);
  EXPECT_EQ(first.range.name, "f.bin");
  EXPECT_EQ(drain(first), bytes.substr(500));
  const std::string etag = first.range.etag;
  // The quotes are part of the tag, so the prefix is 8 characters long, and the tag can be sent
  // back as if_range unchanged.
  EXPECT_EQ(etag.substr(0, 8), "\"sha256-");

  StreamAnswer resumed = operate_stream(root(), "download-stream",
                                        {{"path", "f.bin"}, {"range", "bytes=100-199"}, {"if_range", etag}});
  EXPECT_EQ(resumed.range.status, 206);
  EXPECT_EQ(drain(resumed), bytes.substr(100, 100));

  // A tag that no longer matches must bring the whole file: joining a range of new content to an
  // old partial download would corrupt it.
  StreamAnswer stale = operate_stream(root(), "download-stream",
                                      {{"path", "f.bin"}, {"range", "bytes=100-199"}, {"if_range", "\"sha256-old\""}});
  EXPECT_EQ(stale.range.status, 200);
  EXPECT_EQ(drain(stale), bytes);

  // The limit is one byte below the file's size of 1000.
  EXPECT_THROW(operate_stream(root(), "download-stream", {{"path", "f.bin"}, {"limit", 999}}), InvalidInput);
}

TEST_F(Files, AFileChangingMidSnapshotIsRefused) {
  write("grow.log", std::string(200 * 1024, 'x'));
  bool appended = false;
  // Runs from inside the snapshot through the hook, which makes the race repeatable without
  // threads. Only the first call appends, since exchange() returns the earlier value, and the
  // stream closes on return, so the growth is on disk before the snapshot goes on.
  const auto append = [&](std::uint64_t) {
    if (std::exchange(appended, true)) return;
    std::ofstream out(at("grow.log"), std::ios::app);
    out << "more";
  };
  try {
    download_stream(root(), "grow.log", "", "", std::nullopt, SnapshotHooks{append});
    FAIL() << "a changing file was snapshotted";
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), kFileChanging);
  }
}

TEST_F(Files, LargeSnapshotsAreCachedByTheRangeTheyHold) {
  // The cache is shared by the whole process; entries left by other tests would upset the exact
  // counts below.
  TransferCache::shared().clear();
  const std::uint64_t size = kTransferLimit + 4096;
  {
    std::ofstream out(at("large.bin"), std::ios::binary);
    std::string block(4096, '\0');
    for (std::uint64_t i = 0; i < size / 4096; ++i) {
      // Stamps each 4096-byte block with its index, modulo 256, so that a byte read back tells
      // which block it came from.
      block[0] = static_cast<char>(i);
      out << block;
    }
  }
  StreamAnswer tail = operate_stream(root(), "download-stream", {{"path", "large.bin"}, {"range", "bytes=-10"}});
  ASSERT_EQ(tail.range.status, 206);
  EXPECT_EQ(TransferCache::shared().size(), 1u);
  // The cached snapshot holds only the last 10 bytes: a resumed request for another range must
  // not be served from it.
  StreamAnswer head = operate_stream(root(), "download-stream",
                                     {{"path", "large.bin"}, {"range", "bytes=0-4096"}, {"if_range", tail.range.etag}});
  // 206 rather than 200 shows that the tag obtained with the tail range is also valid for another
  // range of the same file.
  ASSERT_EQ(head.range.status, 206);
  const std::string bytes = drain(head);
  // Both ends of a range are included, so 0-4096 is 4097 bytes: all of block 0 plus the first byte
  // of block 1, which holds 1.
  ASSERT_EQ(bytes.size(), 4097u);
  EXPECT_EQ(bytes[0], '\0');
  EXPECT_EQ(bytes[4096], '\x01');
  EXPECT_EQ(TransferCache::shared().size(), 2u);

  // Passing a future time makes the entries look idle for long enough without sleeping.
  TransferCache::shared().purge_idle(TransferCache::Clock::now() + TransferCache::kIdle);
  EXPECT_EQ(TransferCache::shared().size(), 0u);
}

TEST_F(Files, UploadsNeverOverwrite) {
  std::filesystem::create_directory(at("in"));
  const std::string encoded = base64_encode("content");
  const Json first = operate(root(), "upload", {{"path", "in/new file.txt"}, {"encoded", encoded}});
  EXPECT_EQ(first["existing"], false);
  EXPECT_EQ(first["size"], 7);
  EXPECT_EQ(read("in/new file.txt"), "content");
  // Repeating an upload with the same bytes succeeds and reports the file as existing, so a client
  // may retry after a lost answer. Different bytes under that name throw and leave the file as it
  // was.
  EXPECT_EQ(operate(root(), "upload", {{"path", "in/new file.txt"}, {"encoded", encoded}})["existing"], true);
  EXPECT_THROW(operate(root(), "upload", {{"path", "in/new file.txt"}, {"encoded", base64_encode("other")}}),
               InvalidInput);
  EXPECT_EQ(read("in/new file.txt"), "content");
  EXPECT_EQ(operate(root(), "upload", {{"path", "empty"}, {"encoded", ""}})["size"], 0);

  std::filesystem::create_directory(at(".git"));
  // Repository data is off limits at any depth and in spellings that some file systems treat as
  // .git, such as other letter case or a trailing dot.
  for (const std::string path : {".git/config", ".GIT/hooks/x", "sub/.Git./x", ".git"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome_of([&] { operate(root(), "upload", {{"path", path}, {"encoded", encoded}}); }), Outcome::refused);
  }
  EXPECT_THROW(operate(root(), "upload", {{"path", "x"}, {"encoded", "not base64!"}}), InvalidInput);
  std::filesystem::create_symlink(base_, at("out"));
  EXPECT_EQ(outcome_of([&] { operate(root(), "upload", {{"path", "out/x"}, {"encoded", encoded}}); }), Outcome::refused);
  // Neither the successful nor the rejected uploads above may leave a staging file behind. The
  // iterator doesn't follow directory links, so "out" isn't entered.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".vantry-upload-", 0), std::string::npos);
  }
}

TEST_F(Files, ReferencesMustStillNameTheSameFiles) {
  write("a.txt", "a");
  std::filesystem::create_directory(at("d"));
  // Built from the canonical root, so the comparison holds even if the temporary directory is
  // itself reached through a link.
  const std::string absolute = (std::filesystem::canonical(root_) / "a.txt").string();
  const Json files = operate(root(), "references",
                             {{"references", Json::array({{{"path", "a.txt"}, {"absolutePath", absolute}},
                                                          {{"path", "d"}, {"absolutePath", (std::filesystem::canonical(root_) / "d").string()}}})}});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["path"], absolute);
  EXPECT_EQ(files[1]["kind"], "directory");
  const auto refs = [&](Json list) { operate(root(), "references", {{"references", list}}); };
  // Three lists that must fail: an absolute path that isn't where the relative one leads, an entry
  // without an absolute path, and the same file named twice.
  EXPECT_THROW(refs(Json::array({{{"path", "a.txt"}, {"absolutePath", "/elsewhere/a.txt"}}})), InvalidInput);
  EXPECT_THROW(refs(Json::array({{{"path", "a.txt"}}})), InvalidInput);
  EXPECT_THROW(refs(Json::array({{{"path", "a.txt"}, {"absolutePath", absolute}},
                                 {{"path", "a.txt"}, {"absolutePath", absolute}}})),
               InvalidInput);
}

}  // namespace
}  // namespace pelorin::workspace
