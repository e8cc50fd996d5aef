/*
 * Moves a session transcript between its project folder and an archive bundle by adding a hard
 * link, checking digests, then removing the old name, so the transcript keeps at least one name
 * throughout. archive_state judges from the manifest and the file system which place is valid;
 * archive_change calls it before and after a move. The manifest's phase carries the state:
 * "preparing" is written before the link, and the final phase after the old name is gone.
 * Transaction's marker folder keeps two changes in one profile from overlapping.
 */
#include "clients/claude/archive_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "clients/claude/live_writers.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"

namespace pelorin::claude {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInterrupted = "Claude 文件归档事务中断，请在电脑端核对；不会自动重放";
constexpr const char* kConflict = "Claude 归档文件冲突或已变化，请在电脑端核对";
constexpr const char* kUnverifiable = "Claude 归档记录不可验证";

std::function<void(std::string_view)> g_step_hook;

void step(std::string_view name) {
  if (g_step_hook) g_step_hook(name);
}

// lstat reports a dangling symlink as present, so a link at a path that must be free still counts
// as a conflict.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Owned by this user and not a link (regular file or folder as asked).
bool owned_plain(const fs::path& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

std::string file_digest(const fs::path& path) {
  return sha256_hex(read_file(path, {.no_follow = true, .regular_only = true}));
}

// Works for folders too, where fsync makes created and removed names durable. Failure is ignored:
// this step is best effort.
void sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The name becomes a single path component, so separators and dot names are refused: "a/b" or ".."
// could lead outside the intended folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Ties a manifest to this profile folder, user, device, inode and machine. archive_state compares
// the whole object, so a bundle copied along with its profile to another place is refused as
// unverifiable.
Json identity(const fs::path& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) throw Refusal(kUnverifiable);
  const auto domain = pid_domain();
  if (!domain) throw Refusal("当前系统的 Claude 原生进程清单未验证");
  // The machine part only: the PID namespace does not name the file system's owner.
  const std::string machine = domain->substr(0, domain->rfind(':'));
  return {{"configDir", fs::absolute(directory).lexically_normal().string()},
          {"uid", ::getuid()},
          {"device", static_cast<std::uint64_t>(st.st_dev)},
          {"inode", static_cast<std::uint64_t>(st.st_ino)},
          {"domain", machine}};
}

fs::path bundle_of(const fs::path& directory, const std::string& uuid) { return archive_root(directory) / uuid; }

// The bundle folder is synced after the file so that the manifest's directory entry is durable as
// well as its content.
void write_manifest(const fs::path& bundle, const Json& manifest) {
  write_json(bundle / "manifest.json", manifest, {.durable = true});
  sync_path(bundle);
}

// Relative path → SHA-256 of every owned regular file below `root`.
std::map<std::string, std::string> folder_digests(const fs::path& root) {
  std::map<std::string, std::string> digests;
  // A missing folder gives an empty map, so a session without sidecars is archived with none
  // recorded.
  if (!owned_plain(root, true)) return digests;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Keys are relative to root, so root/a/b.txt becomes "a/b.txt" and can be joined to either the
    // source or the copy. Links and files of other users are left out.
    if (owned_plain(it->path(), false)) digests[fs::relative(it->path(), root).string()] = file_digest(it->path());
  }
  return digests;
}

void copy_synced(const fs::path& from, const fs::path& to) {
  const std::string bytes = read_file(from, {.no_follow = true, .regular_only = true});
  fs::create_directories(to.parent_path());
  // O_EXCL makes creation fail when anything already has this name, so neither a backup nor a
  // restore overwrites a file.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Refusal("Claude 附属文件冲突，恢复不会覆盖");
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop goes on from the count already written.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw Refusal("Claude 附属文件在备份期间变化");
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

// Holds the profile's change lock as a folder, because mkdir either creates it or fails in one
// atomic step. A refused constructor never runs the destructor, so the loser does not remove the
// holder's marker. Exceptions release it on unwinding; a killed process leaves it behind, and
// later changes are then refused.
class Transaction {
 public:
  explicit Transaction(const fs::path& directory) : marker_(archive_root(directory) / ".transaction") {
    ::mkdir(archive_root(directory).c_str(), 0700);
    if (::mkdir(marker_.c_str(), 0700) != 0) throw Refusal("Claude 文件归档事务待核对，不会自动重放");
  }
  ~Transaction() {
    std::error_code ec;
    fs::remove_all(marker_, ec);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  fs::path marker_;
};

}  // namespace

void set_archive_step_hook(std::function<void(std::string_view)> hook) { g_step_hook = std::move(hook); }

fs::path archive_root(const fs::path& directory) { return directory / "vantry-archives"; }

ArchiveState archive_state(const fs::path& directory, const std::string& project, const std::string& uuid,
                           bool verify) {
  const fs::path source = directory / "projects" / project / (uuid + ".jsonl");
  const fs::path bundle = bundle_of(directory, uuid);
  const fs::path target = bundle / (uuid + ".jsonl");
  // Without a manifest the session has not been archived, and the caller's project name is used.
  // Once a manifest exists, its own project field decides the path instead.
  if (!exists_no_follow(bundle / "manifest.json")) {
    if (!plain_name(project) || !owned_plain(source, false)) throw Refusal(kUnverifiable);
    return {false, source, project};
  }
  if (!owned_plain(bundle, true) || !owned_plain(bundle / "manifest.json", false)) throw Refusal(kUnverifiable);
  Json manifest;
  try {
    manifest = read_json(bundle / "manifest.json", Json::object());
  } catch (const std::exception&) {
    throw Refusal(kUnverifiable);
  }
  if (manifest.value("schema", 0) != 1 || text_of(manifest, "nativeId") != uuid ||
      !plain_name(text_of(manifest, "project")) || object_field(manifest, "identity") != identity(directory)) {
    throw Refusal(kUnverifiable);
  }
  const std::string phase = text_of(manifest, "phase");
  // "preparing" lands here: a change stopped between its two manifest writes, so neither location
  // can be presumed right.
  if (phase != "archived" && phase != "restored") throw Refusal(kInterrupted);
  const bool archived = phase == "archived";
  const fs::path real_source = directory / "projects" / text_of(manifest, "project") / (uuid + ".jsonl");
  const fs::path present = archived ? target : real_source;
  const fs::path absent = archived ? real_source : target;
  // The transcript must be at exactly the place its phase names. Finding both names, or neither,
  // is a conflict.
  if (exists_no_follow(absent) || !owned_plain(present, false)) throw Refusal(kConflict);
  struct stat a {}, b {};
  // A hard link cannot cross file systems, so the transcript has to be on the profile folder's
  // device.
  if (::stat(present.c_str(), &a) != 0 || ::stat(directory.c_str(), &b) != 0 || a.st_dev != b.st_dev) {
    throw Refusal(kUnverifiable);
  }
  // A restored transcript belongs to the CLI again and may grow; only the archived copy is pinned.
  if (verify && archived && file_digest(present) != text_of(manifest, "sha256")) throw Refusal(kConflict);
  return {archived, present, text_of(manifest, "project")};
}

ArchiveState archive_change(const fs::path& directory, const std::string& project, const std::string& uuid,
                            bool archived) {
  Transaction transaction(directory);
  const ArchiveState state = archive_state(directory, project, uuid, true);
  // Asking for the current state is a no-op. It also means that a session without a manifest gets
  // past this line only when it is being archived.
  if (state.archived == archived) return state;
  const fs::path bundle = bundle_of(directory, uuid);
  const fs::path source = directory / "projects" / state.project / (uuid + ".jsonl");
  const fs::path target = bundle / (uuid + ".jsonl");
  const std::vector<fs::path> sidecar_sources = {directory / "projects" / state.project / uuid,
                                                 directory / "file-history" / uuid};

  Json manifest;
  if (!exists_no_follow(bundle / "manifest.json")) {
    ::mkdir(archive_root(directory).c_str(), 0700);
    if (::mkdir(bundle.c_str(), 0700) != 0 && errno != EEXIST) throw Refusal(kUnverifiable);
    // The first manifest says "restored" because the transcript is still in its project folder; a
    // failure before the link then leaves a state that archive_state accepts.
    manifest = {{"schema", 1}, {"nativeId", uuid}, {"project", state.project}, {"identity", identity(directory)},
                {"sha256", file_digest(source)}, {"sidecars", Json::object()}, {"phase", "restored"}};
    write_manifest(bundle, manifest);
  } else {
    manifest = read_json(bundle / "manifest.json", Json::object());
  }
  const std::string previous = text_of(manifest, "phase");

  if (archived) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || st.st_nlink != 1) throw Refusal("Claude 会话已有共享硬链接，不能归档");
    // Taken afresh, since a restored transcript may have grown since the digest in an older
    // manifest.
    manifest["sha256"] = file_digest(source);
    Json sidecars = Json::object();
    for (std::size_t i = 0; i < sidecar_sources.size(); ++i) {
      const fs::path copy_root = bundle / "sidecars" / std::to_string(i);
      std::error_code ec;
      // Copies from an earlier archive must go first, or the exclusive create in copy_synced would
      // refuse them.
      fs::remove_all(copy_root, ec);
      for (const auto& [relative, digest] : folder_digests(sidecar_sources[i])) {
        const fs::path copy = copy_root / relative;
        copy_synced(sidecar_sources[i] / relative, copy);
        // Both sides are hashed again after the copy, so a sidecar written to meanwhile stops the
        // change before the transcript is touched. The originals stay where they are.
        if (file_digest(copy) != digest || file_digest(sidecar_sources[i] / relative) != digest) {
          throw Refusal("Claude 附属文件在备份期间变化");
        }
        sidecars[std::to_string(i) + "/" + relative] = digest;
      }
    }
    manifest["sidecars"] = sidecars;
  } else {
    // Sidecars are put back before the transcript moves. An original that is still there with the
    // recorded digest is accepted; different content stops the restore.
    for (const auto& [key, digest] : object_field(manifest, "sidecars").items()) {
      const fs::path copy = bundle / "sidecars" / key;
      if (!owned_plain(copy, false) || file_digest(copy) != digest.get<std::string>()) {
        throw Refusal("Claude 附属文件备份已变化");
      }
      const std::size_t slash = key.find('/');
      // The key's leading number is the index in sidecar_sources: "1/a/b.txt" becomes a/b.txt
      // under file-history/<uuid>. That list's order is therefore part of the stored format, and
      // at() throws on an index beyond it.
      const fs::path original = sidecar_sources.at(std::stoul(key.substr(0, slash))) / key.substr(slash + 1);
      if (exists_no_follow(original)) {
        if (file_digest(original) != digest.get<std::string>()) throw Refusal("Claude 附属文件冲突，恢复不会覆盖");
      } else {
        copy_synced(copy, original);
      }
    }
  }

  const fs::path from = archived ? source : target;
  const fs::path to = archived ? target : source;
  manifest["phase"] = "preparing";
  write_manifest(bundle, manifest);
  sync_path(from);
  // link fails if the destination exists, whereas rename would replace it.
  if (::link(from.c_str(), to.c_str()) != 0) {
    manifest["phase"] = previous;
    write_manifest(bundle, manifest);
    throw Refusal(kConflict);
  }
  try {
    step("linked");
    // Both names share one inode, so a write through either since the digest was recorded shows
    // here, while the old name can still be kept.
    if (file_digest(from) != text_of(manifest, "sha256") || file_digest(to) != text_of(manifest, "sha256")) {
      throw Refusal("Claude 会话在归档期间变化");
    }
    step("checked");
  } catch (...) {
    // Both names still hold the same file: undo the link and the phase.
    ::unlink(to.c_str());
    manifest["phase"] = previous;
    write_manifest(bundle, manifest);
    throw;
  }
  ::unlink(from.c_str());
  sync_path(from.parent_path());
  sync_path(to.parent_path());
  // Written after the unlink and folder syncs. A crash before this point leaves "preparing", which
  // is reported as interrupted rather than taken as finished.
  manifest["phase"] = archived ? "archived" : "restored";
  write_manifest(bundle, manifest);
  return archive_state(directory, state.project, uuid, true);
}

}  // namespace pelorin::claude
