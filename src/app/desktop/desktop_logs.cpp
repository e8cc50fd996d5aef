/*
 * Prepares log text for display and gathers the secret texts to hide in it. One function reads the
 * end of a file, another regroups its lines into records and reverses them, and a third lists
 * secrets from the settings for the last one to replace. They share no state, so the caller passes
 * results from one to the next. Replacement compares exact bytes, so a webhook address is listed
 * whole and in pieces.
 */
#include "app/desktop/desktop_logs.hpp"

#include <algorithm>
#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/utf8.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

namespace {


bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "ValueError: …", "json.decoder.JSONDecodeError: …", "KeyboardInterrupt:"…
bool error_type_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  bool segment_start = true;
  for (char c : name) {
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    // No segment may begin with a digit, so a line starting with a time such as "12:30:01" is
    // rejected at its first character and begins a new record.
    if (!identifier_char(c) || (segment_start && std::isdigit(static_cast<unsigned char>(c)))) return false;
    segment_start = false;
  }
  if (segment_start) return false;
  // A valid name alone is not enough: "INFO: ready" passes the loop but has none of these endings.
  for (std::string_view suffix : {"Error", "Exception", "Interrupt", "Exit", "Warning"})
    if (name.ends_with(suffix)) return true;
  return false;
}

// Blank and indented lines count as continuations, and so does the closing error line of a
// traceback, which is not indented.
bool continuation_line(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return true;
  return line.starts_with("Traceback (most recent call last):") ||
         line.starts_with("The above exception was the direct cause of the following exception:") ||
         line.starts_with("During handling of the above exception, another exception occurred:") ||
         error_type_line(line);
}

struct UrlParts {
  std::string path;
  std::string query;
};

// The fragment goes first, then the scheme, whose slashes would otherwise be taken for the path.
// "host/hook/abc?key=v#top" gives path "/hook/abc" and query "key=v"; a bare host leaves both
// empty.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos) return parts;
  rest = rest.substr(path_start);
  const auto question = rest.find('?');
  parts.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
  return parts;
}

void add_webhook(std::vector<std::string>& out, const Json& hook) {
  if (!hook.is_object()) return;
  auto text = [&](const char* key) {
    const auto it = hook.find(key);
    return it != hook.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string url = text("webhookUrl");
  if (!url.empty()) {
    out.push_back(url);
    const UrlParts parts = split_url(url);
    // A lone "/" is left out, since hiding it would blank every slash in the log.
    if (!parts.path.empty() && parts.path != "/") out.push_back(parts.path);
    if (!parts.query.empty()) out.push_back(parts.query);
    std::string_view path = parts.path;
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view segment = path.substr(0, slash);
      // Short segments are ordinary words that logs also contain. From "/hook/abcd1234", "hook" is
      // skipped and "abcd1234" is listed.
      if (segment.size() >= 8) out.emplace_back(segment);
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    std::string_view query = parts.query;
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (const auto eq = pair.find('='); eq != std::string_view::npos && eq + 1 < pair.size())
        out.emplace_back(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (const auto headers = hook.find("webhookHeaders"); headers != hook.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      const std::string v = value.get<std::string>();
      out.push_back(v);
      // The last word is listed as well, so a credential is hidden even without its scheme word.
      // "Bearer abc123 " has end 12 and start 6, which yields "abc123".
      const auto end = v.find_last_not_of(" \t");
      if (end == std::string::npos) continue;
      const auto start = v.find_last_of(" \t", end);
      out.push_back(v.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1)));
    }
  }
  out.push_back(text("webhookSignSecret"));
}

}  // namespace

std::string log_tail(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  std::string bytes;
  if (::fstat(fd, &info) == 0) {
    const off_t size = info.st_size;
    const off_t start = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
    bytes.resize(static_cast<std::size_t>(size - start));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
      // The file may shrink after fstat, or a read may fail; what was read so far is kept and the
      // buffer is cut to it.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (start > 0) {
      const auto newline = bytes.find('\n');
      bytes.erase(0, newline == std::string::npos ? bytes.size() : newline + 1);
    }
  }
  ::close(fd);
  return sanitize_utf8(bytes);
}

std::string newest_records_first(std::string_view text) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line opens a record even if it looks like a continuation, because the tail can
    // begin in the middle of a traceback.
    if (records.empty() || !continuation_line(line)) {
      records.emplace_back(line);
    } else {
      records.back() += '\n';
      records.back() += line;
    }
    at = end + 1;
  }
  // Lines keep their order within a record: "A", "  b", "C" becomes "C", "A", "  b".
  std::string out;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

std::vector<std::string> notification_secrets(const Json& settings) {
  std::vector<std::string> out;
  if (!settings.is_object()) return out;
  for (const char* key : {"token", "barkKey", "pushplusToken", "webhookSignSecret"}) {
    const auto it = settings.find(key);
    if (it != settings.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  // The settings object carries the default webhook's fields at its top level, so it is treated as
  // a webhook too.
  add_webhook(out, settings);
  if (const auto extra = settings.find("webhookEndpoints"); extra != settings.end() && extra->is_array())
    for (const auto& hook : *extra) add_webhook(out, hook);
  return out;
}

std::string redact(std::string_view text, std::vector<std::string> secrets) {
  // An empty secret would match at every position without advancing, and the loop below would
  // never end.
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  // With "abcd" and "abcd1234" both listed, the longer must be tried first, or "1234" would stay
  // visible after the marker.
  std::stable_sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  if (secrets.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    bool matched = false;
    for (const auto& secret : secrets) {
      // Near the end of the text compare sees only the remaining bytes, so a longer secret does
      // not match there.
      if (text.compare(at, secret.size(), secret) == 0) {
        out += kRedacted;
        at += secret.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[at++];
  }
  return out;
}

}  // namespace pelorin::app
