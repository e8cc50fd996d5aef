/*
 * Refuses to go on unless the session registry under a config directory shows that no live process
 * holds the session in question. assert_session_closed walks the registry's .json records, and one
 * it cannot read or cannot tie to this PID domain ends in a refusal, not a pass. pid_domain
 * supplies the domain to compare with, and start_time tells a process that still runs from a later
 * one that was given the same PID.
 */
#include "clients/claude/live_writers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <system_error>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"

namespace pelorin::claude {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Field 22 of /proc/<pid>/stat, or nullopt when the process is gone.
std::optional<std::string> start_time(long pid) {
  auto stat = read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The command name may itself hold spaces or ')', so counting starts behind the last ')'. That
  // leaves rest at field 3, and 19 steps over spaces reach field 22.
  std::string rest = stat->substr(close + 2);
  std::size_t field_no = 3;
  std::size_t begin = 0;
  while (field_no < 22) {
    begin = rest.find(' ', begin);
    if (begin == std::string::npos) return std::nullopt;
    ++begin;
    ++field_no;
  }
  return rest.substr(begin, rest.find(' ', begin) - begin);
}

}  // namespace

std::optional<std::string> pid_domain() {
  try {
    const std::string machine = trim(read_file("/etc/machine-id"));
    static const std::regex hex32("[0-9a-f]{32}");
    if (!std::regex_match(machine, hex32)) return std::nullopt;
    std::error_code ec;
    const std::string ns = fs::read_symlink("/proc/self/ns/pid", ec).string();
    static const std::regex form(R"(pid:\[\d+\])");
    if (ec || !std::regex_match(ns, form)) return std::nullopt;
    return "linux:" + machine + ":" + ns;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void assert_session_closed(const fs::path& directory, const std::optional<std::string>& session) {
  const fs::path registry = directory / "sessions";
  struct stat st {};
  if (::lstat(registry.c_str(), &st) != 0) {
    if (errno == ENOENT && !session) return;
    throw Refusal(kLiveWriterUnknown);
  }
  // lstat does not follow links, so a symlink in place of the registry is refused here as well.
  if (!S_ISDIR(st.st_mode)) throw Refusal(kLiveWriterUnknown);
  const auto domain = pid_domain();
  std::error_code ec;
  for (fs::directory_iterator it(registry, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (entry.extension() != ".json") continue;
    Json record;
    try {
      record = Json::parse(read_file(entry, {.no_follow = true, .regular_only = true, .limit = 65536}));
    } catch (const std::exception&) {
      throw Refusal(kLiveWriterUnknown);
    }
    const Json* pid = field(record, "pid");
    // The file name must be the PID in plain decimal: 4321.json has to hold pid 4321.
    if (!record.is_object() || pid == nullptr || !pid->is_number_integer() || pid->get<long>() <= 0 ||
        std::to_string(pid->get<long>()) != entry.stem().string()) {
      throw Refusal(kLiveWriterUnknown);
    }
    // The filter comes after the checks above, so a malformed record blocks even when it may
    // belong to another session.
    if (session && text_of(record, "sessionId") != *session) continue;
    const std::string proc_start = id_text(field(record, "procStart") ? record["procStart"] : Json());
    // A PID means something only inside its own namespace; a record from another machine or
    // container cannot be looked up in this /proc.
    if (proc_start.empty() || !domain || text_of(record, "pidDomain") != *domain) throw Refusal(kLiveWriterUnknown);
    const auto running = start_time(pid->get<long>());
    if (running && *running == proc_start) throw Refusal(kLiveWriterRunning);
  }
  // A listing error also ends the loop, so without this check a half-read registry would pass as a
  // complete one.
  if (ec) throw Refusal(kLiveWriterUnknown);
}

}  // namespace pelorin::claude
