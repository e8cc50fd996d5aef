// Downloads are served from private snapshots: a file (or a folder's ZIP) is copied into an
// unlinked temporary file while it is hashed, and proven unchanged afterwards, so a file that
// changes mid-transfer is refused instead of sent torn. A snapshot holds one byte range of its
// entity (a whole ZIP, or the range a request asked for), and is found again only for a range it
// holds. The process-wide TransferCache keeps at most two snapshots of large entities for
// resumed downloads (If-Range).
// Threading: Snapshot and SnapshotStream are immutable after creation apart from a stream's own
// position (one thread per stream); several streams read one snapshot at once (pread). The
// cache's one mutex guards its entries and is never held while copying or streaming.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "core/thread_annotations.hpp"
#include "features/workspace/byte_range.hpp"
#include "features/workspace/project_paths.hpp"

namespace pelorin::workspace {

inline constexpr std::uint64_t kTransferLimit = 20971520;
inline constexpr const char* kFileChanging = "文件正在变化，请稍后重新下载";

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // finishes the digest

 private:
  void* context_;
};

// An unlinked temporary file in the system's temporary directory (created 0600).
Fd temporary_file(const char* prefix);

struct Snapshot {
  Fd fd;                   // the bytes [base, base + held) of the entity
  std::uint64_t base = 0;
  std::uint64_t held = 0;
  std::uint64_t size = 0;  // the whole entity
  std::string etag;        // "\"sha256-…\"" for files, "\"…\"" for archives
  std::string name;

  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset >= base && offset - base <= held && length <= held - (offset - base);
  }
};

// Delivers `length` bytes of a snapshot from entity offset `offset`. read() returns 0 at the end.
class SnapshotStream {
 public:
  SnapshotStream(std::shared_ptr<const Snapshot> snapshot, std::uint64_t offset, std::uint64_t length);
  std::size_t read(char* buffer, std::size_t size);

 private:
  std::shared_ptr<const Snapshot> snapshot_;
  std::uint64_t position_;
  std::uint64_t left_;
};

struct StreamAnswer {
  RangeResult range;
  std::unique_ptr<SnapshotStream> stream;
};

// Test seam: called after each chunk a snapshot copies, with the bytes read so far.
struct SnapshotHooks {
  std::function<void(std::uint64_t)> after_chunk;
};

// Snapshots the regular file open as `fd` (its status `info`) for `range` / `if_range`. With a
// limit, a larger file fails "文件超过 N MB 下载限制". A file that changed while copied fails
// "文件正在变化，请稍后重新下载".
struct FileSnapshot {
  std::shared_ptr<const Snapshot> snapshot;
  RangeResult range;
};
FileSnapshot snapshot_file(int fd, const struct stat& info, const std::string& name, std::string_view range,
                           std::string_view if_range, std::optional<std::uint64_t> limit,
                           const SnapshotHooks& hooks = {});

// The message for a file over a download limit of `limit` bytes.
std::string over_limit_message(std::uint64_t limit);

class TransferCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 2;
  static constexpr std::chrono::seconds kIdle{1800};

  // The one cache of this process.
  static TransferCache& shared();

  // The most recently stored snapshot under `key` whose tag is `etag` and that holds `range`
  // of it (evaluated against its own size and tag); its use is noted.
  std::shared_ptr<const Snapshot> find(const std::string& key, std::string_view etag, std::string_view range,
                                       Clock::time_point now = Clock::now());
  // Stores a snapshot; the least recently used entries beyond the capacity are dropped (streams
  // still reading them keep them alive).
  void put(const std::string& key, std::shared_ptr<const Snapshot> snapshot, Clock::time_point now = Clock::now());
  // Drops entries unused for kIdle.
  void purge_idle(Clock::time_point now = Clock::now());
  void clear();
  std::size_t size() const;
  // The idle timer: purges every kIdle while entries exist, until `stop` is requested.
  void run_timer(std::stop_token stop);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Snapshot> snapshot;
    Clock::time_point used;
  };
  mutable Mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace pelorin::workspace
