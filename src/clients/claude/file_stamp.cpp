/*
 * Takes the stamp of a regular file and converts stamps to and from a five-number JSON array.
 */
#include "clients/claude/file_stamp.hpp"

#include <sys/stat.h>

namespace pelorin::claude {

Json FileStamp::to_json() const { return Json::array({device, inode, size, mtime_ns, ctime_ns}); }

// Reads the fields in the order to_json writes them; an array of another length or with a
// non-integer part gives nullopt.
std::optional<FileStamp> FileStamp::from_json(const Json& value) {
  if (!value.is_array() || value.size() != 5) return std::nullopt;
  for (const auto& part : value) {
    if (!part.is_number_integer()) return std::nullopt;
  }
  return FileStamp{value[0].get<std::uint64_t>(), value[1].get<std::uint64_t>(), value[2].get<std::uint64_t>(),
                   value[3].get<std::int64_t>(), value[4].get<std::int64_t>()};
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Both times become one nanosecond count: 2 s and 5 ns give 2000000005, so two writes within one
  // second can still differ.
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace pelorin::claude
