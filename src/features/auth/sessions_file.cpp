/*
 * Converts the login state between its structs and JSON text, and swaps the file on disk. Parsing
 * is strict about the document and the policy, which throw, and tolerant about the rest: odd
 * members fall back to defaults and odd entries are skipped. Writing builds the document in a
 * fixed order and leaves the bytes to replace_sessions_file, which fills a temporary file and
 * renames it over the old one. The code takes no lock itself.
 */
#include "features/auth/sessions_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/python_json.hpp"
#include "core/json_file.hpp"
#include "core/random.hpp"

namespace fs = std::filesystem;

namespace pelorin::auth {

namespace {

// Like the two readers below, treats a missing member and one of the wrong type alike and answers
// the neutral value.
double number(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool boolean(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes zero as the integer 0, not as 0.0, so "never expires" has one form in the text.
Json time_value(double seconds) {
  if (seconds == 0) return 0;
  return seconds;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

Json session_json(const SessionRecord& r) {
  Json out = Json::object();
  out["csrf"] = r.csrf;
  out["expires"] = time_value(r.expires);
  out["persistent"] = r.persistent;
  out["trustedDevice"] = r.trusted_device;
  // Left out when unset, so a record that lacked the member still lacks it after being read and
  // written back; false would claim a choice that was not recorded.
  if (r.remembered) out["remembered"] = *r.remembered;
  out["created"] = r.created;
  out["lastSeen"] = r.last_seen;
  out["userAgent"] = r.user_agent;
  out["ip"] = r.ip;
  out["peer"] = r.peer;
  out["source"] = r.source;
  return out;
}

SessionRecord session_from_json(const Json& value) {
  SessionRecord r;
  if (!value.is_object()) return r;
  r.csrf = text(value, "csrf");
  r.expires = number(value, "expires");
  r.persistent = boolean(value, "persistent");
  r.trusted_device = boolean(value, "trustedDevice");
  if (const auto it = value.find("remembered"); it != value.end() && it->is_boolean()) r.remembered = it->get<bool>();
  r.created = number(value, "created");
  r.last_seen = number(value, "lastSeen");
  r.user_agent = text(value, "userAgent");
  r.ip = text(value, "ip");
  r.peer = text(value, "peer");
  r.source = text(value, "source");
  return r;
}

Json auto_block_json(const AutoBlock& b) {
  Json out = Json::object();
  out["id"] = b.id;
  out["ip"] = b.ip;
  out["blockedAt"] = b.blocked_at;
  out["attempts"] = b.attempts;
  return out;
}

SessionsFileContent parse_sessions_file(std::string_view bytes) {
  // With exceptions switched off, bad syntax comes back as a discarded value, which the next line
  // turns into the same error as a document of another type.
  Json doc = Json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw std::runtime_error("auth-sessions.json is not a JSON object");
  SessionsFileContent out;
  if (const auto it = doc.find("identity"); it != doc.end() && it->is_string()) out.identity = it->get<std::string>();
  // An empty name counts as absent, so the caller sees no cookie name rather than an unusable one.
  if (const auto it = doc.find("cookieName"); it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    out.cookie_name = it->get<std::string>();
  // A policy that is present but invalid throws instead of falling back to the default, which
  // would silently change who may connect. Without the key the default policy stays.
  if (const auto it = doc.find("policy"); it != doc.end()) out.state.policy = validate_policy(*it);
  if (const auto it = doc.find("sessions"); it != doc.end() && it->is_object()) {
    for (const auto& [key, record] : it->items()) {
      if (record.is_object()) out.state.sessions[key] = session_from_json(record);
    }
  }
  if (const auto it = doc.find("failures"); it != doc.end() && it->is_object()) {
    for (const auto& [ip, count] : it->items()) {
      // Zero and negative counts are dropped, so an entry in the map means at least one failure.
      if (count.is_number_integer() && count.get<long long>() > 0) out.state.failures[ip] = count.get<long long>();
    }
  }
  if (const auto it = doc.find("autoBlocks"); it != doc.end() && it->is_object()) {
    for (const auto& [ip, block] : it->items()) {
      if (!block.is_object()) continue;
      AutoBlock b;
      b.id = text(block, "id");
      // The map key stands in when the block has no address of its own.
      b.ip = text(block, "ip").empty() ? ip : text(block, "ip");
      b.blocked_at = number(block, "blockedAt");
      const auto attempts = block.find("attempts");
      b.attempts = attempts != block.end() && attempts->is_number_integer() ? attempts->get<long long>() : 0;
      out.state.auto_blocks[ip] = std::move(b);
    }
  }
  return out;
}

std::string sessions_file_text(const std::string& identity, const std::string& cookie_name, const SessionsState& state) {
  Json doc = Json::object();
  doc["identity"] = identity;
  doc["cookieName"] = cookie_name;
  doc["policy"] = policy_json(state.policy);
  Json sessions = Json::object();
  for (const auto& [key, record] : state.sessions) sessions[key] = session_json(record);
  doc["sessions"] = std::move(sessions);
  Json failures = Json::object();
  for (const auto& [ip, count] : state.failures) failures[ip] = count;
  doc["failures"] = std::move(failures);
  Json blocks = Json::object();
  for (const auto& [ip, block] : state.auto_blocks) blocks[ip] = auto_block_json(block);
  doc["autoBlocks"] = std::move(blocks);
  return python_json_dumps(doc, PythonJsonOptions{false, true, false});
}

std::optional<std::string> read_sessions_file(const fs::path& path) { return read_file_if_exists(path); }

// Until the rename the old file is untouched, so a failure at an earlier step leaves the previous
// state readable.
void replace_sessions_file(const fs::path& path, std::string_view bytes) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  const fs::path temp = path.string() + "." + random_id(8) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create", temp, errno);
  // The error number comes in as an argument, taken before close and unlink can overwrite errno.
  auto abandon = [&](const char* what, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail(what, temp, error);
  };
  // The mode given to open is reduced by the umask; this sets it to exactly 0600.
  if (::fchmod(fd, 0600) != 0) abandon("cannot protect", errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it. Short writes are normal and
    // just advance the offset.
    if (n <= 0) abandon("cannot write", n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, so it is checked before the rename. abandon is not
  // used here, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail("cannot write", temp, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    fail("cannot replace", path, error);
  }
}

}  // namespace pelorin::auth
