/*
 * Reads one page of a transcript with one JSON event per line, walking backwards in blocks from
 * the end of the file or from a cursor, and returns the events in file order. The cursor holds the
 * identity, the file stamp and the byte offset of the oldest line already returned, so the next
 * page ends just before that line. The stamp is compared on the open descriptor before and after
 * reading, so a page is returned only if both checks match.
 */
#include "clients/claude/history_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"

namespace pelorin::claude {

namespace {

constexpr std::size_t kBlock = 65536;
// Equals 64 full blocks; a page that needs more bytes than this throws instead of returning
// partial results.
constexpr std::size_t kPageScan = 4194304;
constexpr const char* kCursorInvalid = "Claude 历史游标无效";
constexpr const char* kChanged = "Claude 历史已变化，请重新加载最近记录";

// Owns the descriptor, so every throw in read_history_page still closes it; copying is deleted
// because two owners would close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Asks the descriptor, not the path, so the stamp belongs to the file being read even if the path
// is replaced. The fields must be computed as in stamp_of, or equal files would compare as
// changed.
std::optional<FileStamp> stamp_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// pread may return fewer bytes than asked, hence the loop; end of file or an error before `size`
// bytes throws.
std::string read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) throw InvalidInput("Claude 历史读取期间发生变化");
    done += static_cast<std::size_t>(n);
  }
  return data;
}

}  // namespace

std::string encode_history_cursor(const std::string& identity, const FileStamp& stamp, std::uint64_t offset) {
  std::string text = base64url_encode(compact_json(Json::array({identity, stamp.to_json(), offset})));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

HistoryPage read_history_page(const std::filesystem::path& path, const std::string& identity, const FileStamp& stamp,
                              const std::optional<std::string>& cursor, int limit) {
  if (limit < 1 || limit > 100) throw InvalidInput("Claude 历史分页大小无效");
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw InvalidInput(kChanged);
  const auto current = stamp_of_fd(fd.get());
  if (!current || !(*current == stamp)) throw InvalidInput(kChanged);

  std::uint64_t pos = stamp.size;
  bool tail_pending = true;  // a last line without its newline is still being written
  if (cursor) {
    std::string padded = *cursor;
    while (padded.size() % 4 != 0) padded += '=';
    Json decoded;
    try {
      decoded = Json::parse(base64url_decode(padded));
    } catch (const std::exception&) {
      throw InvalidInput(kCursorInvalid);
    }
    if (!decoded.is_array() || decoded.size() != 3 || decoded[0] != identity || !decoded[2].is_number_unsigned()) {
      throw InvalidInput(kCursorInvalid);
    }
    const auto cursor_stamp = FileStamp::from_json(decoded[1]);
    if (!cursor_stamp || !(*cursor_stamp == stamp)) throw InvalidInput(kChanged);
    pos = decoded[2].get<std::uint64_t>();
    // An offset must be 0 or follow a newline: in "a\nb\n", 2 is accepted and 1 is rejected. The
    // size test comes first, so the read stays inside the file.
    if (pos > stamp.size || (pos > 0 && read_at(fd.get(), pos - 1, 1) != "\n")) throw InvalidInput(kCursorInvalid);
    tail_pending = false;
  }

  HistoryPage page;
  std::vector<Json> collected;
  int counted = 0;
  std::string carry;
  std::uint64_t read_from = pos;
  std::size_t scanned = 0;
  bool done = false;
  while (!done && read_from > 0) {
    const std::uint64_t start = read_from >= kBlock ? read_from - kBlock : 0;
    const std::size_t size = static_cast<std::size_t>(read_from - start);
    scanned += size;
    if (scanned > kPageScan) throw InvalidInput("Claude 历史单页扫描超过限制，请缩小分页范围");
    // The carried bytes directly follow this block in the file, so `start` plus an index into
    // `data` remains a true file offset.
    std::string data = read_at(fd.get(), start, size) + carry;
    carry.clear();
    read_from = start;
    std::size_t end = data.size();
    if (tail_pending) {
      const auto nl = data.rfind('\n');
      if (nl == std::string::npos) {
        if (start > 0) continue;  // the partial tail is all this block holds; drop it
        break;
      }
      end = nl + 1;
      tail_pending = false;
    }
    while (end > 0) {
      // Searching from end - 2 skips the newline that closes the current line: for "a\nb\n" with
      // end 4 it finds index 1, so the line is "b".
      const auto nl = end >= 2 ? data.rfind('\n', end - 2) : std::string::npos;
      if (nl == std::string::npos && start > 0) {
        // The line may begin in an earlier block, so its bytes wait to be joined to that block.
        carry = data.substr(0, end);
        break;
      }
      const std::size_t line_start = nl == std::string::npos ? 0 : nl + 1;
      const std::uint64_t offset = start + line_start;
      const std::string_view line(data.data() + line_start, end - line_start - (data[end - 1] == '\n' ? 1 : 0));
      end = line_start;
      Json event = Json::parse(line, nullptr, false);
      if (!event.is_object()) continue;
      const std::string type = text_of(event, "type");
      if (type != "user" && type != "assistant" && type != "result" && type != "system") continue;
      // Other kept events travel with the page without using up the limit, so it can hold more
      // than `limit` events.
      const bool counts = (type == "user" || type == "assistant") && !is_true(event, "isSynthetic") &&
                          !is_true(event, "isMeta");
      if (counts && text_of(event, "uuid").empty() && text_of(object_field(event, "message"), "id").empty()) {
        // The line's offset gives an event without ids the same uuid on each read of an unchanged
        // file.
        event["uuid"] = "file:" + std::to_string(offset);
      }
      collected.push_back(std::move(event));
      if (counts && ++counted == limit) {
        // At offset 0 nothing older exists, so no cursor is issued.
        if (offset > 0) {
          page.before = encode_history_cursor(identity, stamp, offset);
          page.has_more = true;
        }
        done = true;
        break;
      }
    }
  }
  const auto after = stamp_of_fd(fd.get());
  if (!after || !(*after == stamp)) throw InvalidInput("Claude 历史读取期间发生变化");
  std::reverse(collected.begin(), collected.end());
  page.events = Json(std::move(collected));
  return page;
}

}  // namespace pelorin::claude
