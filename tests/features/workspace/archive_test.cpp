/*
 * Builds folders in a temporary project, asks the workspace code for each as a streamed ZIP,
 * writes the stream to disk and lets outside programs judge the result. The expectations cover
 * entry names, order and sizes, ZIP64 records, resumed downloads, and the folders that must be
 * turned down. A stream is drained to a file first, because python and unzip need a path to open.
 * Archives are saved under base_, beside the project, so they never become part of the tree being
 * archived.
 */
#include <sys/stat.h>

#include "core/failure.hpp"
#include "core/process.hpp"
#include "features/workspace/workspace.hpp"
#include "workspace_fixture.hpp"

namespace pelorin::workspace {
namespace {

using Archive = testing::ProjectDir;

// Copies until read() returns 0, which marks the end of the stream. The output file is closed on
// return, so its bytes are flushed before another process opens the path.
std::filesystem::path save(StreamAnswer& answer, const std::filesystem::path& to) {
  std::ofstream out(to, std::ios::binary);
  char buffer[65536];
  while (const std::size_t n = answer.stream->read(buffer, sizeof buffer)) out.write(buffer, static_cast<std::streamsize>(n));
  return to;
}

// Checks the archive with readers written elsewhere: python's zipfile (CRCs, names, sizes,
// ZIP64 records) and unzip -t. Returns python's report ("<count> <name>:<size> …").
std::string check_with_readers(const std::filesystem::path& zip, bool list = true) {
  // testzip() yields the first member with a bad CRC, or None. With list off, print still puts a
  // blank after the count, and that blank survives the newline trimming below.
  const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    assert bad is None, bad
    infos = z.infolist()
    assert all(i.compress_type == zipfile.ZIP_STORED for i in infos)
    print(len(infos), " ".join("%s:%d" % (i.filename, i.file_size) for i in infos) if sys.argv[2] == "1" else "")
)";
  const ProcessResult python = run_process({.argv = {"python3", "-c", script, zip.string(), list ? "1" : "0"}});
  EXPECT_EQ(python.exit_code, 0) << python.err;
  const ProcessResult unzip = run_process({.argv = {"unzip", "-tqq", zip.string()}});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  std::string out = python.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(Archive, AFolderBecomesAStoredZipWithSortedEntries) {
  write("docs/b.txt", "bee");
  write("docs/a ü.txt", "a");
  write("docs/sub/.hidden", "h");
  // Hidden files belong in the archive but upload staging names do not: sub/.hidden is among the
  // six entries expected below, this one is not.
  write("docs/.vantry-upload-00", "staging");
  std::filesystem::create_directory(at("docs/empty"));

  StreamAnswer answer = operate_stream(root(), "archive-stream", {{"path", "docs"}});
  EXPECT_EQ(answer.range.status, 200);
  EXPECT_EQ(answer.range.name, "docs.zip");
  const auto zip = save(answer, base_ / "docs.zip");
  EXPECT_EQ(check_with_readers(zip), "6 docs/:0 docs/a ü.txt:1 docs/b.txt:3 docs/empty/:0 docs/sub/:0 docs/sub/.hidden:1");

  // Every file member's local header carries a ZIP64 extra field (0x0001).
  const std::string zip64 = R"(
import struct, sys, zipfile
data = open(sys.argv[1], "rb").read()
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    at = info.header_offset
    name_length, extra_length = struct.unpack("<HH", data[at + 26:at + 30])
    extra, ids = data[at + 30 + name_length:at + 30 + name_length + extra_length], []
    while len(extra) >= 4:
        ids.append(int.from_bytes(extra[:2], "little"))
        extra = extra[4 + int.from_bytes(extra[2:4], "little"):]
    if not info.is_dir() and 1 not in ids:
        print(info.filename)
)";
  // The script prints just the names of file members that lack the record, so empty output is the
  // passing result. The exit code is checked first, since a crashed script would print nothing
  // either.
  const ProcessResult members = run_process({.argv = {"python3", "-c", zip64, zip.string()}});
  EXPECT_EQ(members.exit_code, 0) << members.err;
  EXPECT_EQ(members.out, "") << "members without ZIP64 records";

  // A resumed download with the archive's tag is served from the same snapshot.
  StreamAnswer part = operate_stream(root(), "archive-stream",
                                     {{"path", "docs"}, {"range", "bytes=0-1"}, {"if_range", answer.range.etag}});
  EXPECT_EQ(part.range.status, 206);
  EXPECT_EQ(part.range.etag, answer.range.etag);
  char magic[2];
  ASSERT_EQ(part.stream->read(magic, 2), 2u);
  EXPECT_EQ(std::string(magic, 2), "PK");
}

TEST_F(Archive, LinksAndSpecialFilesStopTheArchive) {
  write("with link/a.txt", "a");
  std::filesystem::create_symlink("/etc/passwd", at("with link/passwd"));
  ASSERT_EQ(::mkfifo(at("with fifo").c_str(), 0600), 0);
  write("fifo dir/x", "x");
  ASSERT_EQ(::mkfifo(at("fifo dir/pipe").c_str(), 0600), 0);
  for (const std::string path : {"with link", "fifo dir"}) {
    SCOPED_TRACE(path);
    try {
      operate_stream(root(), "archive-stream", {{"path", path}});
      // FAIL() records the failure and returns from the test; it isn't a Refusal, so the handler
      // below can't hide it.
      FAIL() << "archived";
    } catch (const Refusal& e) {
      EXPECT_EQ(e.message(), "文件夹含链接或特殊文件，无法下载");
    }
  }
  EXPECT_THROW(operate_stream(root(), "archive-stream", {{"path", ""}}), InvalidInput);
}

TEST_F(Archive, MoreThan65535EntriesUseZip64Records) {
  // 66,000 files in 66 folders: past the 16-bit entry count of the classic end record.
  for (int d = 0; d < 66; ++d) {
    const auto dir = at("many/d" + std::to_string(d));
    std::filesystem::create_directories(dir);
    // The temporary stream creates an empty file and closes it at once, so descriptors don't pile
    // up over 66,000 files.
    for (int f = 0; f < 1000; ++f) std::ofstream(dir / std::to_string(f));
  }
  StreamAnswer answer = operate_stream(root(), "archive-stream", {{"path", "many"}});
  const auto zip = save(answer, base_ / "many.zip");
  // 66,000 files + 66 subfolders + the entry for many/ itself = 66,067.
  EXPECT_EQ(check_with_readers(zip, false), "66067 ");
}

}  // namespace
}  // namespace pelorin::workspace
