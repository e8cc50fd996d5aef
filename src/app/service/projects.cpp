/*
 * Checks paths and ids that come from clients, and turns them into directory identities, listings,
 * project keys and pin lists. A path passes text checks, `~` expansion, canonicalisation and stat
 * before anything is returned. The resulting cwd, device and inode go back to the caller, which
 * can hand them in again so that an exchanged directory is noticed. Bad input ends in InvalidInput
 * with a message for the user. Pin edits work on the ledger's JSON in place, with a copy kept to
 * undo them when the change is stale or the save fails.
 */
#include "app/service/projects.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/service/keyed_ledger.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "core/python_json.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace pelorin::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPathChars = 4096;
constexpr std::size_t kFolderChars = 200;
// 2^53 - 1: up to here a double holds each integer exactly, so a client that keeps JSON numbers as
// doubles can count revisions without two of them merging.
constexpr std::int64_t kMaxRevision = 9007199254740991;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as 1.
// On malformed text the result is just a count of such bytes, which is why callers test
// is_valid_utf8 as well.
std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The cast matters: where char is signed, the bytes of a multi-byte character are negative and
// would pass as below 0x20. NUL is refused too, so c_str() later yields the whole path.
bool has_control(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Also true for empty text, where find_first_not_of returns npos.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? home : "/";
}

// `~` expanded; nullopt when the result is not absolute or has a ".." component.
std::optional<fs::path> absolute_path(const std::string& text) {
  std::string expanded = text;
  // `substr(1)` keeps the slash: "~/a" with HOME=/home/u becomes "/home/u/a". "~name" is not
  // expanded, stays relative and is refused below.
  if (expanded == "~") expanded = home_directory();
  else if (expanded.starts_with("~/")) expanded = home_directory() + expanded.substr(1);
  const fs::path path(expanded);
  if (!path.is_absolute()) return std::nullopt;
  // Compares whole components, so a folder called "a..b" passes while "/a/../b" does not.
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
  }
  return path;
}

// The path alone would still match after another directory was moved into its place; device and
// inode tell the two apart.
Json identity_of(const fs::path& path, const struct stat& st) {
  return {{"cwd", path.string()}, {"device", static_cast<std::int64_t>(st.st_dev)},
          {"inode", static_cast<std::int64_t>(st.st_ino)}};
}

// A missing member reads as null, which identity_of does not produce, so an incomplete identity
// from a client does not match a current one. A value that is not an object gives false instead of
// throwing.
bool same_identity(const Json& a, const Json& b) {
  return a.is_object() && b.is_object() && a.value("cwd", Json()) == b.value("cwd", Json()) &&
         a.value("device", Json()) == b.value("device", Json()) && a.value("inode", Json()) == b.value("inode", Json());
}

std::string casefold(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Works from the path as typed to the resolved one: stat, optional mkdir, canonical, stat again,
// then the type and access checks. The comparison with `expected` comes last, since it needs the
// identity of the resolved directory.
Json project_directory(const Json& value, const Json& create, const Json* expected) {
  constexpr const char* kIncomplete = "请输入完整的项目目录";
  if (!value.is_string()) throw InvalidInput(kIncomplete);
  const std::string text = value.get<std::string>();
  if (blank(text) || code_points(text) > kPathChars || has_control(text) || !is_valid_utf8(text)) {
    throw InvalidInput(kIncomplete);
  }
  if (!create.is_boolean()) throw InvalidInput("创建目录选项无效");
  const auto path = absolute_path(text);
  if (!path) throw InvalidInput("请使用绝对路径或 ~/ 开头的目录，不含 ..");
  constexpr const char* kUnreachable = "项目目录不存在或不可访问；新目录请勾选创建，并确保父目录存在";
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // Only a missing path may be created. Other errors, such as a denied parent, are reported even
    // when `create` is true.
    if (errno != ENOENT || !create.get<bool>()) throw InvalidInput(kUnreachable);
    // Just the last component is made: for "/a/b/c", "/a/b" must already be a directory.
    struct stat parent {};
    if (::stat(path->parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
      throw InvalidInput("父目录不存在");
    }
    // EEXIST means something appeared at the path since the stat above. It is accepted here and
    // judged by the later checks, which refuse a plain file.
    if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) throw InvalidInput(kUnreachable);
    if (::stat(path->c_str(), &st) != 0) throw InvalidInput(kUnreachable);
  }
  std::error_code error;
  const fs::path resolved = fs::canonical(*path, error);
  if (error) throw InvalidInput(kUnreachable);
  // Stat runs again on the resolved path so that cwd, device and inode all describe the same name;
  // two symlinked spellings of one directory give one identity.
  if (::stat(resolved.c_str(), &st) != 0) throw InvalidInput(kUnreachable);
  if (!S_ISDIR(st.st_mode)) throw InvalidInput("所选路径不是目录");
  if (::access(resolved.c_str(), R_OK | W_OK | X_OK) != 0) throw InvalidInput("项目目录不可读写");
  Json identity = identity_of(resolved, st);
  if (expected != nullptr && !same_identity(identity, *expected)) throw InvalidInput("项目目录已变化，请重新选择目录");
  return identity;
}

// The new folder is made before the directory is read, so the returned listing already contains
// it.
Json directory_listing(const Json& path_value, const Json& hidden, const Json& name, const Json& identity) {
  if (!hidden.is_boolean()) throw InvalidInput("目录显示选项无效");
  constexpr const char* kBadPath = "目录路径无效";
  std::string text = home_directory();
  if (!path_value.is_null()) {
    if (!path_value.is_string()) throw InvalidInput(kBadPath);
    text = path_value.get<std::string>();
    if (blank(text)) text = home_directory();
  }
  if (code_points(text) > kPathChars || has_control(text) || !is_valid_utf8(text)) throw InvalidInput(kBadPath);
  const auto path = absolute_path(text);
  if (!path) throw InvalidInput(kBadPath);
  std::error_code error;
  fs::path dir = fs::canonical(*path, error);
  struct stat st {};
  // `error` is tested first because canonical returns an empty path on failure, which must not
  // reach stat.
  if (error || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), R_OK | X_OK) != 0) {
    throw InvalidInput("目录不可浏览");
  }
  const Json current = identity_of(dir, st);
  if (!name.is_null()) {
    constexpr const char* kBadName = "请输入有效的文件夹名称，不含路径分隔符";
    if (!name.is_string()) throw InvalidInput(kBadName);
    const std::string folder = name.get<std::string>();
    // Without separators, "." and "..", `dir / folder` can only name a direct child; a name with a
    // leading slash would replace `dir` altogether.
    if (blank(folder) || code_points(folder) > kFolderChars || folder == "." || folder == ".." ||
        folder.find_first_of("/\\:") != std::string::npos || has_control(folder) || !is_valid_utf8(folder)) {
      throw InvalidInput(kBadName);
    }
    // Must precede mkdir: the folder is created only if the directory is still the one the client
    // was shown.
    if (!same_identity(identity, current)) throw InvalidInput("当前目录已变化，请刷新后新建");
    if (::mkdir((dir / folder).c_str(), 0700) != 0) {
      if (errno == EEXIST) throw InvalidInput("文件夹已存在，请刷新后选择");
      throw InvalidInput("无法浏览此目录，请检查访问权限");
    }
  }
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) throw InvalidInput("无法浏览此目录，请检查访问权限");
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // readdir gives no empty names, so front() has a character to read.
    if (child.front() == '.' && !hidden.get<bool>()) continue;
    struct stat child_stat {};
    // stat follows links: a link to a directory is listed, a dangling one is skipped. Names that
    // are not UTF-8 are left out below because JSON strings cannot carry them.
    if (::stat((dir / child).c_str(), &child_stat) != 0 || !S_ISDIR(child_stat.st_mode)) continue;
    if (!is_valid_utf8(child)) continue;
    names.push_back(child);
  }
  ::closedir(handle);
  // The byte comparison breaks ties between names that differ only in case, which keeps the order
  // fixed: "b", "a", "B" becomes "a", "B", "b".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string fa = casefold(a), fb = casefold(b);
    return fa != fb ? fa < fb : a < b;
  });
  Json directories = Json::array();
  for (const auto& child : names) directories.push_back({{"name", child}, {"path", (dir / child).string()}});
  // `parent` is null at the root, since parent_path of "/" is "/" again and would offer a step up
  // that leads nowhere.
  return {{"path", dir.string()},
          {"parent", dir == dir.root_path() ? Json() : Json(dir.parent_path().string())},
          {"home", home_directory()},
          {"roots", Json::array({{{"name", "/"}, {"path", "/"}}})},
          {"identity", current},
          {"directories", std::move(directories)}};
}

std::string gateway_project_key(const std::string& host, const std::string& cwd, const std::string& kind) {
  const std::string key = host + "|directory:" + sha256_hex(cwd);
  return kind == "cli" ? "cli|" + key : key;
}

std::string derived_cli_project_key(const std::string& host, const std::string& cwd) {
  return "cli|" + host + "|" + sha256_hex(cwd).substr(0, 20);
}

// Searches for the last bar, so a host may contain bars itself. "cli|local|" plus 20 digits has
// its last bar at 9 and yields the 5 characters "local". A key from gateway_project_key fails
// here, because its tail "directory:..." is not 20 hex digits.
std::optional<std::string> cli_key_host(const std::string& key) {
  if (!key.starts_with("cli|")) return std::nullopt;
  const auto bar = key.rfind('|');
  if (bar <= 3) return std::nullopt;
  const std::string digits = key.substr(bar + 1);
  if (digits.size() != 20 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  return key.substr(4, bar - 4);
}

// "C:\work\app\" gives "app". The loop keeps at least one character, so "/" reaches the end as "/"
// and yields an empty name.
std::string path_name(const std::string& path) {
  std::string text = path;
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

Json desktop_projects(const fs::path& codex_home) {
  Json rows = Json::array();
  Json state;
  try {
    state = read_json(codex_home / ".codex-global-state.json", Json::object());
  } catch (const std::exception&) {
    // An unreadable state file counts as having no projects, so callers need no error path for it.
    return rows;
  }
  const Json* projects = field(state, "local-projects");
  if (projects == nullptr) return rows;
  // Uses the first root path as the project's directory; an entry without one is dropped. The
  // record's own id wins over the key it is stored under.
  const auto add = [&](const std::string& key_id, const Json& project) {
    if (!project.is_object()) return;
    const Json& roots = array_field(project, "rootPaths");
    if (roots.empty() || !roots.front().is_string()) return;
    const std::string id = project.contains("id") ? id_text(project["id"]) : key_id;
    const std::string cwd = roots.front().get<std::string>();
    std::string name = text_of(project, "name");
    if (name.empty()) name = path_name(cwd);
    rows.push_back({{"key", "local|" + id}, {"id", id}, {"host", "local"}, {"hostLabel", "此电脑"},
                    {"name", name}, {"cwd", cwd}, {"type", "desktop"}, {"nativeProject", true},
                    {"environment", "desktop|local"}});
  };
  // Both shapes are accepted: an object keyed by id, and an array whose entries carry their ids
  // themselves.
  if (projects->is_object()) {
    for (const auto& [id, project] : projects->items()) add(id, project);
  } else if (projects->is_array()) {
    for (const auto& project : *projects) add("", project);
  }
  return rows;
}

std::string project_confirmation(const Json& project) { return sha256_hex(python_json_dumps(project)); }

// Validates everything before touching the ledger, then applies revision and pin list together and
// saves once. A stale revision is answered with the stored state instead of an error.
Json set_pin(KeyedLedger& pins, const std::string& environment, const Json& id, const Json& pinned,
             const Json& client_id, const Json& revision) {
  if (!id.is_string() || id.get<std::string>().empty() || code_points(id.get<std::string>()) > 512) {
    throw InvalidInput("会话标识无效");
  }
  if (client_id.is_null() != revision.is_null()) throw InvalidInput("聊天置顶同步标识无效");
  std::string client;
  if (!client_id.is_null()) {
    if (!client_id.is_string()) throw InvalidInput("聊天置顶同步标识无效");
    // Lower case gives one revision entry per client, however it spells its id.
    client = casefold(client_id.get<std::string>());
    if (!is_thread_id(client)) throw InvalidInput("聊天置顶同步标识无效");
    if (!revision.is_number_integer() || revision.get<std::int64_t>() < 1 || revision.get<std::int64_t>() > kMaxRevision) {
      throw InvalidInput("聊天置顶同步版本无效");
    }
  }
  if (!pinned.is_boolean()) throw InvalidInput("聊天置顶开关无效");
  const std::string chat = id.get<std::string>();
  Json& all = pins.entries("聊天置顶记录无效");
  // Taken before the first insertion, so restoring it also removes the empty entries made below.
  Json before = all;
  // The record is an ordered object: every reference into it is taken after the last insertion.
  if (!all.contains(environment) || !all[environment].is_array()) all[environment] = Json::array();
  if (!client.empty()) {
    if (!all.contains("_clientRevisions") || !all["_clientRevisions"].is_object()) all["_clientRevisions"] = Json::object();
    // operator[] creates missing levels as null. Null is not an integer, so a client's first
    // revision for a chat is accepted.
    Json& last = all["_clientRevisions"][environment][chat][client];
    const std::int64_t wanted = revision.get<std::int64_t>();
    // Equal counts as old, which makes a repeated request harmless: with 7 stored, 7 or 6 changes
    // nothing and returns the current pin with revision 7.
    if (last.is_number_integer() && wanted <= last.get<std::int64_t>()) {
      const Json& list = all[environment];
      // Built before `all` is replaced, because `list` and `last` refer into it.
      const Json answer = {{"id", chat},
                           {"vantryPinned", std::find(list.begin(), list.end(), Json(chat)) != list.end()},
                           {"clientId", client},
                           {"revision", last}};
      all = std::move(before);
      return answer;
    }
    last = wanted;
  }
  // Removes the chat first and appends it again only when pinned, so repeated pins leave one
  // entry. Pinning "c" in ["b", "a"] gives ["a", "b", "c"]. Entries that are not strings are lost
  // here.
  std::vector<std::string> ids;
  for (const Json& entry : all[environment]) {
    if (entry.is_string() && entry.get<std::string>() != chat) ids.push_back(entry.get<std::string>());
  }
  if (pinned.get<bool>()) ids.push_back(chat);
  std::sort(ids.begin(), ids.end());
  Json list = Json::array();
  for (auto& entry : ids) list.push_back(std::move(entry));
  all[environment] = std::move(list);
  try {
    pins.save();
  } catch (...) {
    // Memory must not show a pin or revision that was not saved; otherwise the client's retry
    // would be taken for old.
    all = std::move(before);
    throw;
  }
  return {{"id", chat}, {"vantryPinned", pinned.get<bool>()},
          {"clientId", client.empty() ? Json() : Json(client)}, {"revision", client.empty() ? Json() : revision}};
}

Json pinned_ids(KeyedLedger& pins, const std::string& environment) {
  const Json& all = pins.entries("聊天置顶记录无效");
  const auto found = all.find(environment);
  // Inserts nothing: an unknown environment or a malformed entry reads as an empty list.
  return found != all.end() && found->is_array() ? *found : Json::array();
}

}  // namespace pelorin::app
