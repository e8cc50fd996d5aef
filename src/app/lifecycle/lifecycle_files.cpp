/*
 * Covers the whole life of the files the two sides exchange: read, compare, publish, remove.
 * Reading turns a failure into null and comparison rejects whatever is not an object, so a missing
 * or broken file simply counts as a different record. Writing is the strict counterpart and
 * throws.
 */
#include "app/lifecycle/lifecycle_files.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/json_file.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

Json read_record(const fs::path& path) {
  try {
    return Json::parse(read_file(path));
  } catch (const std::exception&) {
    return Json();
  }
}

bool same_record(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
  const auto ta = a.find("token");
  const auto tb = b.find("token");
  if ((ta == a.end()) != (tb == b.end())) return false;
  if (ta != a.end()) {
    if (!ta->is_string() || !tb->is_string()) return false;
    if (!constant_time_equal(ta->get_ref<const std::string&>(), tb->get_ref<const std::string&>())) return false;
  }
  // Member order carries no meaning here: compare as unordered objects.
  nlohmann::json ua = nlohmann::json::parse(a.dump());
  nlohmann::json ub = nlohmann::json::parse(b.dump());
  // The tokens have matched by now; taking them out keeps them away from the ordinary comparison
  // below, which may stop at the first difference.
  ua.erase("token");
  ub.erase("token");
  return ua == ub;
}

// Neither `/` nor `.` is allowed after the prefix, so an accepted name is a single component below
// the directory it is joined to. `.pairing-` alone fails on its length, `.pairing-a1` passes.
bool valid_exchange_name(std::string_view name) {
  const std::string_view prefix = kExchangePrefix;
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void write_exchange_file(const fs::path& dir, const std::string& id, std::string_view suffix, std::string_view bytes) {
  const fs::path tmp = dir / (id + ".tmp");
  const fs::path target = dir / (id + std::string(suffix));
  // O_EXCL refuses a leftover file of the same name, and the throw below leaves that file in
  // place.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
  int error = 0;
  std::string_view rest = bytes;
  while (!rest.empty() && error == 0) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  // Renaming within one directory after a successful close means a reader polling for the target
  // does not meet half-written content.
  if (error == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + target.string());
  }
}

void remove_if_record(const fs::path& path, const Json& record) {
  if (!same_record(read_record(path), record)) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace pelorin::app
