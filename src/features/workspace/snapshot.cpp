/*
 * Copies an open file into an unlinked temporary file while hashing it, so that a download serves
 * fixed bytes under a content-based etag. snapshot_file works out the range and runs copy_pass
 * once, or twice if the first copy lacks the bytes needed; SnapshotStream then reads from the
 * copy. TransferCache keeps snapshots by key and etag so that a later range request can reuse one.
 * Ownership is shared, so an evicted snapshot lives on while a stream still holds it. The cache's
 * entries are guarded by mutex_, and run_timer drops idle ones.
 */
#include "features/workspace/snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "core/failure.hpp"

namespace pelorin::workspace {

namespace {

constexpr std::size_t kChunk = 65536;

// Size and modification time alone could miss a rewrite of equal length whose modification time
// was set back; the change time also moves in that case.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// write may accept fewer bytes than offered, so the loop advances until all are written or an
// error occurs.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InvalidInput(kNotAccessible);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One pass over the file: every byte hashed, the bytes of [want, want + length) kept.
std::shared_ptr<Snapshot> copy_pass(int fd, const struct stat& before, std::uint64_t want, std::uint64_t length,
                                    std::optional<std::uint64_t> limit, const SnapshotHooks& hooks) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->fd = temporary_file("vantry-download-");
  snapshot->base = want;
  snapshot->size = static_cast<std::uint64_t>(before.st_size);
  Sha256 hash;
  std::string buffer(kChunk, '\0');
  std::uint64_t position = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(position));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw InvalidInput(kNotAccessible);
    }
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    hash.update(std::string_view(buffer.data(), got));
    // Intersects this chunk with the wanted range. For want 100000 and length 50000 with full
    // chunks, the first keeps nothing, the second covers 65536 to 131072 and keeps 31072 bytes
    // from buffer offset 34464, and the third keeps the remaining 18928.
    const std::uint64_t from = std::max(position, want);
    const std::uint64_t to = std::min(position + got, want + length);
    if (from < to) write_all(snapshot->fd.get(), buffer.data() + (from - position), to - from);
    position += got;
    // The size was checked before the copy, but the file may have grown since, so the bytes
    // actually read are checked as well.
    if (limit && position > *limit) throw InvalidInput(over_limit_message(*limit));
    if (hooks.after_chunk) hooks.after_chunk(position);
    // A file that grows past its size has changed; reading on could chase a busy log for ever.
    if (position > snapshot->size) break;
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) throw InvalidInput(kNotAccessible);
  // The status comparison catches changes made during the pass, and the byte count catches a file
  // that ended early or ran past its recorded size. Either way the copy is discarded, because its
  // hash might describe a mixture of two states.
  if (!same_file_state(before, after) || position != snapshot->size) throw InvalidInput(kFileChanging);
  // The range may reach past the end of the file, so the bytes really kept are recorded: with 1000
  // bytes read, want 900 and length 500, held is 100.
  snapshot->held = std::min(length, position > want ? position - want : 0);
  snapshot->etag = "\"sha256-" + hash.hex() + "\"";
  return snapshot;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}
// Finishes the hash, so it is called once, after the last update.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &size);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Fd temporary_file(const char* prefix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp replaces the six X characters in place, so `pattern` holds the real name afterwards,
  // and that is the name unlinked below.
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) throw InvalidInput(kNotAccessible);
  // Unlinked at once: the bytes live as long as the descriptor, and nothing is left behind
  // however the program ends.
  ::unlink(pattern.c_str());
  return fd;
}

std::string over_limit_message(std::uint64_t limit) {
  // Whole mebibytes, rounded down: 104857600 is shown as 100.
  return "文件超过 " + std::to_string(limit / 1048576) + " MB 下载限制";
}

// The copy starts at the snapshot's base, so the file offset is shifted by it: offset 5000 with
// base 4000 reads from 1000. The offset must not lie before the base, or the unsigned subtraction
// wraps.
SnapshotStream::SnapshotStream(std::shared_ptr<const Snapshot> snapshot, std::uint64_t offset, std::uint64_t length)
    : snapshot_(std::move(snapshot)), position_(offset - snapshot_->base), left_(length) {}

std::size_t SnapshotStream::read(char* buffer, std::size_t size) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
  if (want == 0) return 0;
  for (;;) {
    // pread leaves the descriptor's own position alone, so several streams can read one shared
    // snapshot without disturbing each other.
    const ssize_t n = ::pread(snapshot_->fd.get(), buffer, want, static_cast<off_t>(position_));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "snapshot read");
    }
    position_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

FileSnapshot snapshot_file(int fd, const struct stat& info, const std::string& name, std::string_view range,
                           std::string_view if_range, std::optional<std::uint64_t> limit, const SnapshotHooks& hooks) {
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (limit && size > *limit) throw InvalidInput(over_limit_message(*limit));
  // The range as it will be if If-Range matches; copied again below when it does not.
  const RangeResult guess = download_range(size, if_range, range, if_range);
  auto snapshot = copy_pass(fd, info, guess.offset, guess.length, limit, hooks);
  RangeResult result = download_range(size, snapshot->etag, range, if_range);
  // If the client's etag is outdated, the answer can be the whole file although only bytes 100 to
  // 199 were copied. A second pass then keeps the right bytes, and its etag must equal the first,
  // since the range was decided from that one.
  if (!snapshot->holds(result.offset, result.length)) {
    const std::string etag = snapshot->etag;
    snapshot = copy_pass(fd, info, result.offset, result.length, limit, hooks);
    if (snapshot->etag != etag) throw InvalidInput(kFileChanging);
  }
  snapshot->name = name;
  result.name = name;
  return FileSnapshot{std::move(snapshot), std::move(result)};
}

TransferCache& TransferCache::shared() {
  static TransferCache cache;
  return cache;
}

std::shared_ptr<const Snapshot> TransferCache::find(const std::string& key, std::string_view etag,
                                                    std::string_view range, Clock::time_point now) {
  MutexLock lock(mutex_);
  // Newest first. One key may have several entries holding different ranges, so an entry that
  // lacks the wanted bytes is passed over and the search goes on.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key != key || it->snapshot->etag != etag) continue;
    // The etag was already compared, so it is passed as If-Range as well and the range is
    // honoured.
    const RangeResult wanted = download_range(it->snapshot->size, etag, range, etag);
    if (!it->snapshot->holds(wanted.offset, wanted.length)) continue;
    // A hit renews the entry, which delays both its eviction in put and its removal in purge_idle.
    it->used = now;
    return it->snapshot;
  }
  return nullptr;
}

void TransferCache::put(const std::string& key, std::shared_ptr<const Snapshot> snapshot, Clock::time_point now) {
  {
    MutexLock lock(mutex_);
    entries_.push_back(Entry{key, std::move(snapshot), now});
    // The entry with the oldest use is evicted, which need not be the one added first.
    while (entries_.size() > kCapacity) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.used < b.used; });
      entries_.erase(oldest);
    }
  }
  wake_.notify_all();
}

void TransferCache::purge_idle(Clock::time_point now) {
  MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return now - e.used >= kIdle; });
}

void TransferCache::clear() {
  MutexLock lock(mutex_);
  entries_.clear();
}

std::size_t TransferCache::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

void TransferCache::run_timer(std::stop_token stop) {
  // Taking the mutex before notifying prevents a lost wake-up: the stop request cannot slip in
  // between the timer's test of the condition and its going to sleep.
  std::stop_callback wake_on_stop(stop, [this] {
    MutexLock lock(mutex_);
    wake_.notify_all();
  });
  for (;;) {
    {
      MutexLock lock(mutex_);
      // Idle while empty; once entries exist, a purge every kIdle.
      lock.wait(wake_, [&]() REQUIRES(mutex_) { return stop.stop_requested() || !entries_.empty(); });
      if (stop.stop_requested()) return;
      // Wake-ups from put do not end this wait, as its condition looks at the stop request alone.
      // An entry used just after one purge survives the next, so it can stay idle for nearly twice
      // kIdle.
      if (lock.wait_for(wake_, kIdle, [&] { return stop.stop_requested(); })) return;
    }
    // Runs after the block has released the mutex, because purge_idle locks it itself.
    purge_idle();
  }
}

}  // namespace pelorin::workspace
