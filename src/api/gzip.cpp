/*
 * Decides whether a client takes gzip, compresses bodies in memory, and remembers recent results.
 * accepts_gzip() reads the header entry by entry, with quality() judging the parameters. GzipMemo
 * wraps gzip_compress() with a small list, most recently used first, so that a repeated body is
 * not packed again.
 */
#include "api/gzip.hpp"

#include <zlib.h>

#include <charconv>
#include <climits>

#include "api/request_head.hpp"

namespace pelorin::api {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Quality of one entry's parameters ("q=0.5"): 1 when absent, nothing when malformed.
std::optional<double> quality(std::string_view params) {
  double q = 1.0;
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    // The whole value must be a number: "0.5x" stops early and counts as malformed.
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  }
  return q;
}

}  // namespace

// For "br, gzip;q=0.5" the first entry is skipped and the second gives 0.5, so true; "gzip;q=0" is
// a refusal. A "*" entry does not count as gzip.
bool accepts_gzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view entry = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semi = entry.find(';');
    if (!iequals(trim(entry.substr(0, semi)), "gzip")) continue;
    auto q = quality(semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1));
    if (q && *q > 0) return true;
  }
  return false;
}

std::optional<std::string> gzip_compress(std::string_view data, int level) {
  // zlib's input count is an unsigned int, so a longer body would be cut short.
  if (data.size() > UINT_MAX) return std::nullopt;
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper with a zeroed header (no name, modification time 0).
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  // Sized to zlib's upper bound, so that a single Z_FINISH call can complete the stream; the
  // buffer is trimmed afterwards.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  // Frees zlib's state before the result is checked, so the failure return does not leak it.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

std::shared_ptr<const std::string> GzipMemo::compress(std::string_view body) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Whole bodies are compared, so a hit is exact.
      if (it->first != body) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
  }
  // Compression runs without the lock, so other threads are not held up; two that miss on the same
  // body both do the work.
  auto packed = gzip_compress(body);
  if (!packed) return nullptr;
  auto shared = std::make_shared<const std::string>(std::move(*packed));
  std::lock_guard lock(mutex_);
  entries_.emplace_front(std::string(body), shared);
  // Drops the entry unused for longest. Callers holding its shared_ptr keep their bytes.
  if (entries_.size() > capacity_) entries_.pop_back();
  return shared;
}

}  // namespace pelorin::api
