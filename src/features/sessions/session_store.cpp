/*
 * Answers queries about saved chats from a SQLite thread index, and reads their turns from rollout
 * files or a history projection database. with_index opens the newest index for one read, hands it
 * to a body and turns read errors into StoreUnavailable. Lists and sources are cached under a
 * signature taken before the query, while CLI prompts and rollout histories have caches with locks
 * of their own. get decides whether a thread may be shown through this store, so archive flags,
 * sub-agents and histories go through it first. history tries the projection when an item limit is
 * given and otherwise reads the rollout.
 */
#include "features/sessions/session_store.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/utf8.hpp"
#include "core/json_fields.hpp"
#include "features/sessions/rollout_history.hpp"
#include "features/sessions/text_cut.hpp"

namespace pelorin::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kIndexBusyTimeout(3000);
// Shorter than the index timeout because a busy projection is not fatal: projection_history gives
// up and history reads the rollout instead.
constexpr std::chrono::milliseconds kProjectionBusyTimeout(200);
// Counted in code points, not bytes, so a label in a multi-byte script is not cut to a fraction of
// this length.
constexpr std::size_t kCliLabelCharacters = 200;

// Columns of `threads` the store reads when present.
constexpr std::array<std::string_view, 20> kKnownColumns = {
    "id",       "name",        "title",          "cwd",          "updated_at", "updated_at_ms", "recency_at",
    "recency_at_ms", "model_provider", "model",   "originator",   "source",     "thread_source", "archived",
    "is_pinned", "project_id", "rollout_path",   "agent_nickname", "agent_role", "agent_path"};

// What a file looked like at one moment. Two equal stamps are taken to mean that the file was
// neither replaced nor written in between; open_index compares whole stamps, while the prompt
// cache and the projection compare chosen fields.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The cast comes before the multiplication so that the product is computed in 64 bits. For
// example, 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Appends `text` with its length, so that joined fields cannot run into each other.
void append_field(std::string& out, std::string_view text) {
  // The fields "ab" and "c" become "2:ab1:c", while "a" and "bc" become "1:a2:bc"; without the
  // lengths both pairs would give the key "abc".
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// Empty on any stat failure, not only when the file is absent. Two empty results compare equal, so
// a caller that tests for change has to check for emptiness as well.
std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Uses the error_code overload so that a failed check counts as "not there" instead of throwing;
// with_index also calls this while it is already handling an exception.
bool exists_quietly(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Appends to the file name itself, so "x.sqlite" with "-wal" gives "x.sqlite-wal". The path
// operator "/" would name a child of the database file instead.
fs::path sibling(const fs::path& path, std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); }

}  // namespace

// Descriptors on the thread index's files, open for reading their headers and copying them. They
// stay open on purpose: closing any descriptor of a file drops every POSIX lock this process holds
// on it, including the locks of a SQLite connection reading that file on another thread. A
// descriptor is closed only when its path names another file or none (the old one was deleted or
// replaced), or, past kMaxFiles, when it is the one used least recently (the files of a state
// database the desktop has moved away from). Thread-safe: one lock of its own, held across reads.
class KeptIndexFiles {
 public:
  KeptIndexFiles() = default;
  // A copy would hold the same descriptor numbers and close them a second time, perhaps after the
  // system had given them to another file.
  KeptIndexFiles(const KeptIndexFiles&) = delete;
  KeptIndexFiles& operator=(const KeptIndexFiles&) = delete;
  ~KeptIndexFiles() {
    for (auto& [path, file] : files_) ::close(file.fd);
  }

  // Appends the file's identity, size and times (only its identity without `with_times`) and
  // its first `bytes` bytes to `out`, or "-" when the file is absent or unreadable.
  void append(const fs::path& path, std::size_t bytes, std::string& out, bool with_times = true) {
    // Held until the bytes are read, because another thread's call to current could otherwise
    // close this descriptor through replacement or eviction in the middle of the read.
    std::lock_guard lock(mutex_);
    struct stat st {};
    const int fd = current(path, st);
    if (fd < 0) {
      // Has no leading length, so an absent file cannot produce the same signature text as a
      // present one, whose part starts with digits and a colon.
      out += "-;";
      return;
    }
    std::string identity = std::to_string(st.st_dev) + "," + std::to_string(st.st_ino);
    if (with_times) {
      identity += "," + std::to_string(st.st_size) + "," + std::to_string(nanoseconds(st.st_mtim)) + "," +
                  std::to_string(nanoseconds(st.st_ctim));
    }
    append_field(out, identity);
    // A failed read adds an empty field, "0:", after the identity. The signature stays well formed
    // and still differs from that of an absent file.
    append_field(out, read_head(fd, bytes).value_or(""));
  }

  // The file's first `bytes` bytes (fewer when it is shorter); nullopt when it cannot be opened.
  std::optional<std::string> head(const fs::path& path, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    struct stat st {};
    const int fd = current(path, st);
    if (fd < 0) return std::nullopt;
    auto head = read_head(fd, bytes);
    // Here a read error throws, while append folds it into its output: a caller of head decides
    // how to open the database from these bytes and must not mistake an error for a short file.
    if (!head) throw std::system_error(errno, std::generic_category(), "read " + path.string());
    return head;
  }

  // Copies the file to `target` (a private file), reading through the kept descriptor.
  void copy(const fs::path& path, const fs::path& target) {
    std::lock_guard lock(mutex_);
    struct stat st {};
    const int fd = current(path, st);
    if (fd < 0) throw std::system_error(ENOENT, std::generic_category(), "open " + path.string());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::string buffer(1 << 16, '\0');
    // pread takes an explicit offset, so the copy always starts at byte 0 whatever was read
    // through this descriptor before. A short read is no problem, since the offset moves on by
    // what was really read and only a result of 0 ends the loop.
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
      if (got < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
      if (got == 0) break;
      out.write(buffer.data(), got);
      offset += got;
    }
    // Closed before the stream is tested, because buffered data may be written only now; a full
    // disk could otherwise go unnoticed and leave a truncated copy.
    out.close();
    if (!out) throw std::system_error(EIO, std::generic_category(), "write " + target.string());
  }

 private:
  struct Open {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // Taken from the counter uses_, so the smallest value marks the entry that has gone unused the
    // longest, independent of any clock.
    std::uint64_t used = 0;  // when it was last handed out (a counter)
  };

  static std::optional<std::string> read_head(int fd, std::size_t bytes) {
    std::string head(bytes, '\0');
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 0) return std::nullopt;
    // Shrinks to the bytes really read. Callers rely on the size to tell a short or empty file
    // from a full header, so no padding zeros may remain.
    head.resize(static_cast<std::size_t>(got));
    return head;
  }

  // The kept descriptor of the file `path` names now, opened when needed, with its status in
  // `st`; -1 when there is no such regular file.
  int current(const fs::path& path, struct stat& st) {
    // Must be called with mutex_ held. The returned descriptor still belongs to files_; callers
    // must not close it or keep it beyond their lock.
    auto found = files_.find(path.string());
    if (::stat(path.c_str(), &st) != 0) {
      // Deleted: nothing can open it any more.
      if (found != files_.end()) {
        ::close(found->second.fd);
        files_.erase(found);
      }
      return -1;
    }
    // Device and inode together identify a file. If the path now names another file, as after a
    // rename over it, the kept descriptor would still read the old contents, so it is not reused.
    if (found != files_.end() && found->second.device == st.st_dev && found->second.inode == st.st_ino) {
      found->second.used = ++uses_;
      return found->second.fd;
    }
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer; such a
    // file is then turned away by the regular-file test below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat opened {};
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
      ::close(fd);
      return -1;
    }
    if (fd < 0) return -1;
    // The old descriptor is given up only after its successor has been opened and checked. Erasing
    // it before the size test also means that a replacement at full capacity, 8 entries down to 7,
    // evicts no other file.
    if (found != files_.end()) {
      ::close(found->second.fd);
      files_.erase(found);
    }
    if (files_.size() >= kMaxFiles) {
      // A linear search is enough for at most kMaxFiles entries. It runs before the new entry is
      // added, so the new descriptor itself can never be the one evicted.
      const auto oldest = std::min_element(files_.begin(), files_.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      ::close(oldest->second.fd);
      files_.erase(oldest);
    }
    // Records the identity from fstat on the descriptor rather than from the earlier stat of the
    // path. If the path was swapped between the two calls, the entry still describes the file that
    // is really open.
    files_[path.string()] = Open{fd, opened.st_dev, opened.st_ino, ++uses_};
    return fd;
  }

  // A state database's file, log and log index, and the history projection: one state in use,
  // room for the one before it.
  static constexpr std::size_t kMaxFiles = 8;
  std::mutex mutex_;
  std::map<std::string, Open> files_;
  std::uint64_t uses_ = 0;
};

namespace {

// Bytes 18 and 19 of the header are both 2 in write-ahead-log mode.
bool header_says_wal(KeptIndexFiles& files, const fs::path& path) {
  // Reads 20 bytes so that offsets 18 and 19 are included. A shorter file, such as an empty one,
  // fails the size test and counts as not being in write-ahead-log mode.
  const auto header = files.head(path, 20);
  if (!header) throw std::system_error(ENOENT, std::generic_category(), "read database header");
  return header->size() == 20 && (*header)[18] == 2 && (*header)[19] == 2;
}

// A private directory removed with its contents when the read ends.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    // mkdtemp replaces the six X characters in place, hence the writable string, and creates the
    // directory with access for the owner only. The finished name is kept afterwards.
    std::string pattern = (fs::temp_directory_path() / "vantry-history-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~PrivateDirectory() {
    // Errors are ignored because an exception leaving a destructor would end the process, and this
    // one may run while another exception is unwinding.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Each object owns its directory; a copy that went out of scope would delete the files under the
  // other one.
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One open connection to the newest state database.
struct ThreadIndex {
  fs::path database;
  std::unique_ptr<PrivateDirectory> private_dir;  // destroyed after `db` (declared before it)
  std::optional<sqlite::Database> db;
  ThreadColumns columns;
  bool has_projects = false;
};

// Picks the state database with the latest write time. On equal times the one found first stays,
// as only a strictly later time replaces it. An error while listing ends the loop with the best
// match so far, and having none throws.
fs::path newest_state_database(const fs::path& home) {
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code error;
  for (fs::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // 13 is the length of "state_" plus ".sqlite". Testing the length first keeps size() - 7 from
    // wrapping round on short names. The suffix test leaves out the "-wal" and "-shm" files beside
    // a database.
    if (name.size() < 13 || name.rfind("state_", 0) != 0 || name.substr(name.size() - 7) != ".sqlite") continue;
    std::error_code stat_error;
    if (!it->is_regular_file(stat_error)) continue;
    const auto time = it->last_write_time(stat_error);
    if (stat_error) continue;
    if (!newest || time > newest_time) {
      newest = it->path();
      newest_time = time;
    }
  }
  if (!newest) throw StoreUnavailable(kStoreMissingMessage);
  return *newest;
}

// The database's header is read and a private copy made through `files`, never by opening and
// closing the database file, which would drop the locks of this process's other connections.
std::unique_ptr<ThreadIndex> open_index(const fs::path& database, const SessionStoreOptions& options,
                                        KeptIndexFiles& files) {
  auto index = std::make_unique<ThreadIndex>();
  index->database = database;
  const fs::path wal = sibling(index->database, "-wal");
  // Both conditions are needed: with the log present, or in rollback-journal mode, the original
  // can be opened read-only and no copy is made.
  if (header_says_wal(files, index->database) && !exists_quietly(wal)) {
    // Read-only connections cannot open a WAL database whose log is gone; read a private copy.
    const auto before = stamp_of(index->database);
    index->private_dir = std::make_unique<PrivateDirectory>();
    // The log may have appeared since the first test, which means that a writer is active; the
    // main file alone could then lack commits that exist only in the log.
    if (exists_quietly(wal)) throw StoreUnavailable(kStoreUpdatingMessage);
    const fs::path copy = index->private_dir->path() / "history.sqlite";
    files.copy(index->database, copy);
    // Runs between the copy and the checks below, so a log or a file change that appears during
    // this call is still noticed.
    if (options.after_private_copy) options.after_private_copy(copy);
    // Proves that the copy is of one state: no log appeared, and identity, size and times are as
    // before the copy. The test of `before` is needed because two empty stamps would compare
    // equal.
    if (exists_quietly(wal) || !before || stamp_of(index->database) != before) {
      throw StoreUnavailable(kStoreUpdatingMessage);
    }
    index->db.emplace(sqlite::Database::open(copy, false, kIndexBusyTimeout));
  } else {
    index->db.emplace(sqlite::Database::open_read_only(index->database, kIndexBusyTimeout));
  }
  // Columns differ between databases, so the names found here decide which columns the SQL built
  // later may mention; naming an absent one would make the whole statement fail.
  for (auto& column : index->db->table_columns("threads")) index->columns.names.insert(std::move(column));
  index->has_projects = index->db->has_table("projects");
  return index;
}

Json column_value(const sqlite::Statement& statement, int column) {
  switch (statement.column_type(column)) {
    case sqlite::ColumnType::integer: return statement.column_int64(column);
    case sqlite::ColumnType::real: return statement.column_double(column);
    // Text is cleaned on the way in because SQLite does not enforce valid UTF-8, while JSON text
    // requires it. NULL and blob values both become JSON null.
    case sqlite::ColumnType::text: return sanitize_utf8(statement.column_text(column));
    default: return nullptr;
  }
}

Json row_json(const sqlite::Statement& statement) {
  Json row = Json::object();
  for (int i = 0; i < statement.column_count(); ++i) row[statement.column_name(i)] = column_value(statement, i);
  return row;
}

// A missing key and a JSON null both give an empty result, while an empty string is returned as
// such, so callers that want a usable name also test for emptiness. A number such as 5 comes back
// as the text "5".
std::optional<std::string> optional_text(const Json& row, std::string_view key) {
  const Json* value = field(row, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return value->is_string() ? value->get<std::string>() : compact_json(*value);
}

OriginFields origin_fields(const Json& row) {
  return {optional_text(row, "originator"), optional_text(row, "source"), optional_text(row, "thread_source")};
}

// The `thread_spawn` record of a sub-agent's `source` document, when it has one.
std::optional<Json> spawn_of(const Json& row) {
  const auto source = optional_text(row, "source");
  // A cheap text search that spares most rows the JSON parse; `source` may also hold a plain word
  // such as "cli", which is not a JSON document.
  if (!source || source->find("subagent") == std::string::npos) return std::nullopt;
  try {
    const Json document = Json::parse(*source);
    const Json& spawn = object_field(object_field(document, "subagent"), "thread_spawn");
    // Returns a copy, because `spawn` refers into `document`, which ends with this block. Text
    // that cannot be parsed is treated like a row without a spawn record.
    if (spawn.is_object() && !spawn.empty()) return spawn;
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> spawn_parent(const Json& row) {
  const auto spawn = spawn_of(row);
  if (!spawn) return std::nullopt;
  return text_field(*spawn, "parent_thread_id");
}

// The result is used only for ordering. Its unit is milliseconds when recency_at_ms exists, hence
// the factor 1000 on the fallbacks, and otherwise the unit of the plain columns. One expression
// serves all rows of a query, so the units are never mixed within a sort.
std::string recency_sql(const ThreadColumns& columns) {
  if (columns.has("recency_at_ms")) {
    std::string sql = "COALESCE(recency_at_ms";
    if (columns.has("recency_at")) sql += ", recency_at * 1000";
    if (columns.has("updated_at")) sql += ", updated_at * 1000";
    return sql + ")";
  }
  if (columns.has("recency_at")) return columns.has("updated_at") ? "COALESCE(recency_at, updated_at)" : "recency_at";
  return columns.has("updated_at") ? "updated_at" : "NULL";
}

// Keeps the order of `wanted` and leaves out columns the table lacks. The result is empty when
// none exist, which a caller has to handle before placing it after SELECT.
std::string select_list(const ThreadColumns& columns, std::initializer_list<std::string_view> wanted) {
  std::string sql;
  for (const auto column : wanted) {
    if (!columns.has(column)) continue;
    if (!sql.empty()) sql += ", ";
    sql += column;
  }
  return sql;
}

std::string known_columns(const ThreadColumns& columns) {
  std::string sql;
  for (const auto column : kKnownColumns) {
    if (!columns.has(column)) continue;
    if (!sql.empty()) sql += ", ";
    sql += column;
  }
  // Falls back to SQLite's built-in rowid so that the SELECT stays valid even when the table has
  // none of the known columns.
  return sql.empty() ? "rowid" : sql;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // Only notes that a space is due; it is written when the next visible character arrives.
      // Leading and trailing whitespace therefore vanish, and "  a \n b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

std::string fold_case(std::string_view text) {
  std::string out(text);
  // Works byte by byte, and the cast to unsigned char is required because tolower is undefined for
  // negative values other than EOF, which the bytes of multi-byte characters can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares whole path components, so /h/sessions2/a does not count as inside /h/sessions, as a
// text prefix test would claim. The final test also rejects the directory itself: only something
// below it passes.
bool has_ancestor(const fs::path& path, const fs::path& ancestor) {
  auto a = ancestor.begin();
  auto p = path.begin();
  for (; a != ancestor.end(); ++a, ++p) {
    if (p == path.end() || *a != *p) return false;
  }
  return p != path.end();
}

// Closes on every way out, exceptions included. This is used for rollout files, which SQLite does
// not lock, so the rule about keeping index descriptors open does not apply to them.
struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// History state fields every saved history carries.
Json base_history(const Json& row) {
  Json state = Json::object();
  state["id"] = row.value("id", Json());
  const auto name = optional_text(row, "name");
  // An empty name counts as none, so the title of the row is used; when that is missing too, the
  // value is null.
  state["title"] = name && !name->empty() ? Json(*name) : row.value("title", Json());
  state["cwd"] = row.value("cwd", Json());
  state["modelProvider"] = row.value("model_provider", Json());
  return state;
}

void finish_history(Json& state, bool complete) {
  // `complete` says that nothing older was left out, which tells the reader of the state that
  // there are no earlier turns to ask for.
  state["turnsPagination"] = Json{{"hasLoadedOldest", complete}};
  state["requests"] = Json::array();
  state["threadRuntimeStatus"] = Json{{"type", "notLoaded"}};
}

}  // namespace

// Defaulted here because destroying the unique_ptr needs the full definition of KeptIndexFiles,
// which stands above.
SessionStore::~SessionStore() = default;

SessionStore::SessionStore(fs::path codex_home, std::string_view source, SessionStoreOptions options)
    : home_(std::move(codex_home)),
      source_(parse_store_source(source, "未知会话来源")),
      options_(std::move(options)),
      index_files_(std::make_unique<KeptIndexFiles>()) {}

template <class F>
auto SessionStore::with_index(F&& body, const fs::path* newest) const {
  std::optional<fs::path> database;
  try {
    // Callers that computed a signature pass its database here, so that the result is read from
    // the same path it will be cached under, even if a newer database has appeared meanwhile.
    database = newest != nullptr ? *newest : newest_state_database(home_);
    auto index = open_index(*database, options_, *index_files_);
    // The index lives only for this call. The body must return values that own their data, since
    // the connection and any private copy are gone once this function returns.
    return body(*index);
  } catch (const Failure&) {
    // A Failure already carries its meaning for the caller, such as a thread that was not found,
    // so it passes unchanged and is not logged as a database problem.
    throw;
  } catch (const std::exception& error) {
    std::string sqlite_name = "none";
    if (const auto* failure = dynamic_cast<const sqlite::Error*>(&error)) sqlite_name = failure->name;
    else if (dynamic_cast<const fs::filesystem_error*>(&error) != nullptr) sqlite_name = "OSError";
    else if (dynamic_cast<const std::system_error*>(&error) != nullptr) sqlite_name = "OSError";
    // When the search for a database itself failed there is no path to report, so the log shows
    // the pattern that was searched.
    const fs::path db = database.value_or(home_ / "state_*.sqlite");
    log_warning("Session database read failed: database=" + db.string() + " sqlite=" + sqlite_name +
                " wal=" + (exists_quietly(sibling(db, "-wal")) ? "true" : "false") +
                " shm=" + (exists_quietly(sibling(db, "-shm")) ? "true" : "false") + " error=" + error.what());
    throw StoreUnavailable(kStoreUnreadableMessage);
  }
}

// A write to the index changes at least one of: which file is newest, that file's identity,
// size or times, SQLite's file change counter in its header (rollback journal), or the log's
// header and the change counter of the log index's header (write-ahead log). The counters matter:
// file times move in clock ticks, so two commits within one tick that keep the size would
// otherwise look the same. Read before the query that a result is kept under, never after, so a
// kept result is never older than its signature.
std::pair<fs::path, std::string> SessionStore::index_signature() const {
  fs::path database = newest_state_database(home_);
  std::string signature;
  // The path is part of the signature too, so a switch to another state database drops the kept
  // results whatever the contents of its files.
  append_field(signature, database.string());
  index_files_->append(database, 100, signature);                  // header with the change counter
  index_files_->append(sibling(database, "-wal"), 32, signature);  // log header: salts, checkpoint sequence
  // Only the log index's header: readers write their marks further on in that file, and a
  // result must not go stale because this gateway read it.
  index_files_->append(sibling(database, "-shm"), 48, signature, false);
  return {std::move(database), std::move(signature)};
}

std::shared_ptr<const Json> SessionStore::cached_list(const std::string& signature, const std::string& key) const {
  std::lock_guard lock(list_mutex_);
  // The cache holds the results of one signature at a time, so this single comparison decides for
  // all lists at once whether they are still current.
  if (list_cache_.signature != signature) return nullptr;
  auto& lists = list_cache_.lists;
  for (auto it = lists.begin(); it != lists.end(); ++it) {
    if (it->first != key) continue;
    // Moves the hit to the front, which keeps the list ordered from most to least recently used;
    // keep_list evicts from the back. Splicing relinks the node without copying its rows.
    lists.splice(lists.begin(), lists, it);
    return lists.front().second;
  }
  return nullptr;
}

void SessionStore::keep_list(const std::string& signature, const std::string& key,
                             std::shared_ptr<const Json> rows) const {
  // A result larger than the whole budget would push out every other list and then itself in the
  // loop below, so it is not stored at all.
  if (rows->size() > kListCacheRows) return;
  std::lock_guard lock(list_mutex_);
  // Another signature discards all lists, the kept sources and the row count together, so results
  // from two states of the index never sit side by side.
  if (list_cache_.signature != signature) list_cache_ = ListCache{signature, nullptr, {}, 0};
  auto& lists = list_cache_.lists;
  for (auto it = lists.begin(); it != lists.end(); ++it) {
    if (it->first != key) continue;
    // list_cache_.rows must stay equal to the sum of the sizes of the kept lists. Two callers can
    // miss on the same key and both store a result, so the earlier entry is subtracted before the
    // new one is added.
    list_cache_.rows -= it->second->size();
    lists.erase(it);
    break;
  }
  // The size has to be added before the pointer is moved into the list on the next line.
  list_cache_.rows += rows->size();
  lists.emplace_front(key, std::move(rows));
  // Both limits hold after the loop. Since the new list alone fits the row budget, eviction by
  // rows stops before it reaches that list.
  while (lists.size() > kListCacheEntries || list_cache_.rows > kListCacheRows) {
    list_cache_.rows -= lists.back().second->size();
    lists.pop_back();
  }
}

std::shared_ptr<const SessionStore::CliPrompts> SessionStore::cli_prompts(const std::string& query,
                                                                          std::string* stamp_out) const {
  const fs::path file = home_ / "history.jsonl";
  // Taken before the file is read. If a prompt is appended during the read, the result is kept
  // under the older stamp, the next call sees a different one and the file is read again.
  const auto stamp = stamp_of(file);
  std::string key;
  if (stamp) {
    key = std::to_string(stamp->device) + ":" + std::to_string(stamp->inode) + ":" + std::to_string(stamp->size) +
          ":" + std::to_string(stamp->mtime_ns) + ":";
    // Handed out without the query, as list already has the query in its own key and needs only
    // the state of the file.
    if (stamp_out != nullptr) *stamp_out = key;
    key += query;
    std::lock_guard lock(cli_mutex_);
    if (cli_cache_ && cli_cache_->first == key) return cli_cache_->second;
  }
  // A missing prompt file gives empty labels and matches, and nothing is cached because there is
  // no stamp to check it against.
  auto prompts = std::make_shared<CliPrompts>();
  if (stamp) {
    // Parsed without the lock, so callers with a cached result are not held up by a long file; two
    // callers may do the same work at once. The shared_ptr keeps a result alive for its holders
    // after the cache has replaced it.
    std::ifstream in(file, std::ios::binary);
    const std::string folded_query = fold_case(query);
    std::map<std::string, std::string> texts;
    std::string line;
    while (std::getline(in, line)) {
      Json record;
      try {
        record = Json::parse(sanitize_utf8(line));
      } catch (const Json::exception&) {
        continue;
      }
      const auto session = text_field(record, "session_id");
      const auto text = text_field(record, "text");
      if (!session || !text) continue;
      const std::string collapsed = collapse_whitespace(*text);
      if (collapsed.empty()) continue;
      // Later lines overwrite earlier ones, so a session is labelled with its last non-blank
      // prompt in the file.
      prompts->labels[*session] = cut_code_points(collapsed, kCliLabelCharacters);
      // Searches the full text of every prompt, not the shortened label, so a session can match
      // through an old prompt or through words beyond the cut.
      if (!folded_query.empty() && fold_case(*text).find(folded_query) != std::string::npos) {
        prompts->matches.insert(*session);
      }
    }
    std::lock_guard lock(cli_mutex_);
    cli_cache_.emplace(key, prompts);
  }
  return prompts;
}

Json SessionStore::row_view(Json row) const {
  const OriginFields fields = origin_fields(row);
  // In a CLI store each row is reported as "cli" whatever its origin columns say; in the other
  // stores the origin is derived from those columns.
  row["origin"] = source_ == StoreSource::cli ? std::string("cli") : thread_origin(fields);
  return row;
}

Json SessionStore::list(const ListOptions& options) const { return *list_shared(options); }

std::shared_ptr<const Json> SessionStore::list_shared(const ListOptions& options) const {
  const StoreSource filter = parse_store_source(options.source, "不支持的会话来源");
  const bool cli_store = source_ == StoreSource::cli;
  const auto [database, signature] = index_signature();
  std::shared_ptr<const CliPrompts> prompts;
  std::string prompt_stamp;
  // Has to come before the key is built, because it fills prompt_stamp. The key thus changes when
  // the prompt file does, even while the index stays the same.
  if (cli_store) prompts = cli_prompts(options.query, &prompt_stamp);
  // Every option that shapes the answer, and the prompt history that labels and matches rows.
  std::string key;
  append_field(key, options.query);
  append_field(key, std::to_string(options.limit) + "," + std::to_string(options.offset) + "," +
                        (options.archived ? "1" : "0") + "," + options.source);
  append_field(key, prompt_stamp);
  // Added in the order given. The same ids in another order make another key, which costs one more
  // query but cannot return a wrong list.
  for (const auto& id : options.pinned_ids) append_field(key, id);
  if (auto kept = cached_list(signature, key)) return kept;

  auto rows = std::make_shared<const Json>(with_index([&](ThreadIndex& index) {
    const ThreadColumns& columns = index.columns;
    std::string where = owner_filter_sql(source_, columns) + " AND " + subagent_exclusion_sql(columns);
    // Without an `archived` column no thread can be known as archived, so a request for archived
    // ones gets the condition 0 and finds nothing, while a normal request is left unfiltered.
    if (columns.has("archived")) where += " AND archived = ?1";
    else if (options.archived) where += " AND 0";
    if (filter != StoreSource::all) where += " AND " + source_filter_sql(filter, source_, columns);
    if (!options.query.empty()) {
      std::string search;
      for (const auto column : {"name", "title", "cwd"}) {
        if (columns.has(column)) search += std::string(column) + " LIKE ?2 OR ";
      }
      // Always the last term, so the trailing "OR " of the loop has a right-hand side even when
      // none of the three columns exist.
      search += "vantry_cli_input_match(id)";
      where += " AND (" + search + ")";
    }
    std::string order;
    if (!options.pinned_ids.empty()) order = "vantry_session_pinned(id) DESC, ";
    // The id breaks ties between threads of equal recency. Without it SQLite could order them
    // differently from query to query, and a thread could appear on two pages or on none.
    order += recency_sql(columns) + " DESC, id DESC";
    // The parameter numbers are written out, so limit and offset remain ?3 and ?4 when the
    // conditions that use ?1 or ?2 are left out.
    const std::string sql = "SELECT " + known_columns(columns) + " FROM threads WHERE " + where + " ORDER BY " +
                            order + " LIMIT ?3 OFFSET ?4";

    const std::set<std::string> pinned(options.pinned_ids.begin(), options.pinned_ids.end());
    // The functions hold references to `pinned` and `prompts`, so the statement must be stepped to
    // its end within this body, while both still exist.
    index.db->define_function("vantry_session_pinned", [&pinned](std::optional<std::string_view> id) -> std::int64_t {
      return id && pinned.count(std::string(*id)) ? 1 : 0;
    });
    index.db->define_function("vantry_cli_input_match", [&](std::optional<std::string_view> id) -> std::int64_t {
      return prompts && id && prompts->matches.count(std::string(*id)) ? 1 : 0;
    });
    auto statement = index.db->prepare(sql);
    if (columns.has("archived")) statement.bind(1, options.archived ? 1 : 0);
    if (!options.query.empty()) statement.bind(2, "%" + options.query + "%");
    // SQLite reads a negative LIMIT as "no limit", so a negative value is raised to 0 and gives an
    // empty list.
    statement.bind(3, std::max<std::int64_t>(0, options.limit));
    statement.bind(4, std::max<std::int64_t>(0, options.offset));

    Json rows = Json::array();
    while (statement.step()) rows.push_back(row_view(row_json(statement)));

    if (columns.has("project_id") && index.has_projects) {
      std::map<std::string, Json> projects;
      for (const auto& row : rows) {
        const Json* id = present(row, "project_id");
        // Every project id is entered once with a null value, so rows that share a project cost
        // one lookup, and an id without a row in `projects` stays null.
        if (id != nullptr) projects.emplace(id_text(*id), Json());
      }
      if (!projects.empty()) {
        auto lookup = index.db->prepare("SELECT id, name FROM projects WHERE id = ?1");
        for (auto& [id, project] : projects) {
          // The prepared statement is used again for each id and has to be reset before it takes a
          // new value.
          lookup.reset();
          lookup.bind(1, id);
          if (lookup.step()) project = Json{{"id", column_value(lookup, 0)}, {"name", column_value(lookup, 1)}};
        }
      }
      for (auto& row : rows) {
        const Json* id = present(row, "project_id");
        row["_nativeProject"] = id != nullptr ? projects[id_text(*id)] : Json();
      }
    }
    if (cli_store) {
      for (auto& row : rows) {
        // Order of preference: a name given to the thread, then its prompt label, then the stored
        // title, which may be null.
        const auto name = optional_text(row, "name");
        const auto label = prompts->labels.find(text_or(row, "id"));
        if (name && !name->empty()) row["display_title"] = *name;
        else if (label != prompts->labels.end()) row["display_title"] = label->second;
        else row["display_title"] = row.value("title", Json());
      }
    }
    return rows;
  }, &database));
  // Stored under the signature read before the query. If the index changed in between, the next
  // call computes another signature and does not find this entry.
  keep_list(signature, key, rows);
  return rows;
}

Json SessionStore::available_sources() const {
  const auto [database, signature] = index_signature();
  {
    std::lock_guard lock(list_mutex_);
    // Returns a copy made under the lock, since another thread may replace the cache as soon as
    // the lock is released.
    if (list_cache_.signature == signature && list_cache_.sources) return *list_cache_.sources;
  }
  auto sources = std::make_shared<const Json>(with_index([&](ThreadIndex& index) {
    const ThreadColumns& columns = index.columns;
    const std::string selected = select_list(columns, {"originator", "source", "thread_source"});
    // Without any origin column the query selects NULL, so each matching row is still visited and
    // given an origin.
    const std::string sql = "SELECT " + (selected.empty() ? std::string("NULL") : selected) + " FROM threads WHERE " +
                            owner_filter_sql(source_, columns) + " AND " + subagent_exclusion_sql(columns);
    auto statement = index.db->prepare(sql);
    // The set removes duplicates and sorts, so the answer does not depend on the order of the
    // rows.
    std::set<std::string> origins;
    while (statement.step()) origins.insert(row_view(row_json(statement))["origin"].get<std::string>());
    Json result = Json::array();
    for (const auto& origin : origins) result.push_back(origin);
    return result;
  }, &database));
  std::lock_guard lock(list_mutex_);
  if (list_cache_.signature != signature) list_cache_ = ListCache{signature, nullptr, {}, 0};
  list_cache_.sources = sources;
  return *sources;
}

Json SessionStore::notification_changes(std::int64_t since_ms) const {
  return with_index([&](ThreadIndex& index) {
    const ThreadColumns& columns = index.columns;
    // The latest of all the clocks counts, with second-based columns scaled to milliseconds:
    // updated_at 1700 and recency_at_ms 1650000 give 1700000. COALESCE is needed because SQLite's
    // MAX with several arguments returns NULL as soon as one of them is NULL.
    std::string clock = "MAX(";
    for (const auto& [column, term] : std::initializer_list<std::pair<const char*, const char*>>{
             {"updated_at", "updated_at * 1000"},
             {"updated_at_ms", "updated_at_ms"},
             {"recency_at", "recency_at * 1000"},
             {"recency_at_ms", "recency_at_ms"}}) {
      if (columns.has(column)) clock += "COALESCE(" + std::string(term) + ", 0), ";
    }
    // Two zeros, because MAX with a single argument is SQLite's aggregate function and would be an
    // error in WHERE. With no clock column at all this leaves MAX(0, 0), a plain 0.
    clock += "0, 0)";
    const std::string sql = "SELECT id, " + clock + " AS changed_at FROM threads WHERE " +
                            owner_filter_sql(source_, columns) + " AND " + subagent_exclusion_sql(columns) +
                            " AND " + clock + " >= ?1";
    auto statement = index.db->prepare(sql);
    // The bound is inclusive, so a thread changed exactly at since_ms is reported.
    statement.bind(1, since_ms);
    Json result = Json::array();
    while (statement.step()) {
      result.push_back(Json{{"id", column_value(statement, 0)}, {"changed_at", column_value(statement, 1)}});
    }
    return result;
  });
}

namespace {

// The parent is worked out once when the row is loaded, as with_subtrees goes over the rows
// repeatedly and would otherwise parse `source` on each pass.
struct LifecycleRow {
  Json row;
  std::optional<std::string> parent;
};

// id → row with its sub-agent parent, for every row of the index.
std::map<std::string, LifecycleRow> lifecycle_rows(ThreadIndex& index, bool with_archived) {
  const ThreadColumns& columns = index.columns;
  std::string selected = select_list(columns, {"id", "originator", "source", "thread_source"});
  if (with_archived && columns.has("archived")) selected += ", archived";
  auto statement = index.db->prepare("SELECT " + selected + " FROM threads");
  std::map<std::string, LifecycleRow> rows;
  while (statement.step()) {
    Json row = row_json(statement);
    const std::string id = text_or(row, "id");
    auto parent = spawn_parent(row);
    rows[id] = LifecycleRow{std::move(row), std::move(parent)};
  }
  return rows;
}

// Repeats whole passes until one adds nothing, because a child may sort before its parent. With a
// as parent of c and c as parent of b, the first pass adds only c and the second adds b. insert
// refuses known ids, so a cycle of parents still ends.
std::set<std::string> with_subtrees(std::set<std::string> members, const std::map<std::string, LifecycleRow>& rows) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, entry] : rows) {
      if (entry.parent && members.count(*entry.parent) && members.insert(id).second) grew = true;
    }
  }
  return members;
}

}  // namespace

Json SessionStore::lifecycle_threads(const std::optional<std::string>& root_id) const {
  return with_index([&](ThreadIndex& index) {
    const auto rows = lifecycle_rows(index, false);
    std::set<std::string> roots;
    if (root_id) {
      // An explicit root only has to exist in the index; the origin filter below applies when
      // roots are searched for.
      if (!rows.count(*root_id)) throw ThreadNotFound(kThreadMissingMessage);
      roots.insert(*root_id);
    } else {
      const bool has_originator = index.columns.has("originator");
      for (const auto& [id, entry] : rows) {
        const OriginFields fields = origin_fields(entry.row);
        bool root;
        if (source_ == StoreSource::all) {
          // Without an `originator` column a desktop thread cannot be told directly, so anything
          // whose source is not exactly "cli" is taken as a root, including rows with no source.
          root = thread_origin(fields) == "desktop" || (!has_originator && fields.source.value_or("") != "cli");
        } else {
          root = store_matches(source_, fields);
        }
        if (root) roots.insert(id);
      }
    }
    Json result = Json::array();
    // Sub-agents are added through their parents, as they need not pass the root test themselves.
    // The result is sorted by id.
    for (const auto& id : with_subtrees(std::move(roots), rows)) result.push_back(Json{{"id", id}});
    return result;
  });
}

Json SessionStore::archive_flags(const std::string& thread_id) const {
  get(thread_id);
  return with_index([&](ThreadIndex& index) {
    const auto rows = lifecycle_rows(index, true);
    // Checked again because get used a separate read, and the thread may have been deleted since.
    if (!rows.count(thread_id)) throw ThreadNotFound(kThreadMissingMessage);
    const auto subtree = with_subtrees({thread_id}, rows);
    Json flags = Json::object();
    for (const auto& id : subtree) {
      const Json* archived = present(rows.at(id).row, "archived");
      // One thread without a numeric flag fails the whole call, so the caller never acts on a
      // partial set of flags. A table without an `archived` column ends here too.
      if (archived == nullptr || !archived->is_number()) throw StoreUnavailable(kArchiveIncompleteMessage);
      flags[id] = archived->get<double>() != 0;
    }
    return flags;
  });
}

Json SessionStore::recencies(const std::vector<std::string>& ids) const {
  Json result = Json::object();
  if (ids.empty()) return result;
  // Every requested id starts at 0 and therefore appears in the result even when the index has no
  // such thread.
  for (const auto& id : ids) result[id] = 0;
  return with_index([&](ThreadIndex& index) {
    const ThreadColumns& columns = index.columns;
    std::string terms;
    for (const auto& [column, term] : std::initializer_list<std::pair<const char*, const char*>>{
             {"recency_at_ms", "recency_at_ms"},
             {"recency_at", "recency_at * 1000"},
             {"updated_at_ms", "updated_at_ms"},
             {"updated_at", "updated_at * 1000"}}) {
      // NULLIF turns a stored 0 into NULL so that COALESCE moves on to the next clock:
      // recency_at_ms 0 with recency_at 1700 gives 1700000. The first usable value wins here,
      // unlike the maximum in notification_changes.
      if (columns.has(column)) terms += ", NULLIF(" + std::string(term) + ", 0)";
    }
    // The leading NULL gives the terms, each of which starts with a comma, something to follow,
    // and the final 0 covers rows without any usable time.
    const std::string value = "COALESCE(NULL" + terms + ", 0)";
    constexpr std::size_t kChunk = 400;
    // Works in blocks because SQLite limits the bound parameters of a statement: 1000 ids run as
    // 400, 400 and 200. The SQL is prepared anew each time, as the last block may need fewer
    // placeholders.
    for (std::size_t start = 0; start < ids.size(); start += kChunk) {
      const std::size_t count = std::min(kChunk, ids.size() - start);
      std::string placeholders;
      for (std::size_t i = 0; i < count; ++i) placeholders += i == 0 ? "?" : ", ?";
      auto statement =
          index.db->prepare("SELECT id, " + value + " FROM threads WHERE id IN (" + placeholders + ")");
      for (std::size_t i = 0; i < count; ++i) statement.bind(static_cast<int>(i + 1), ids[start + i]);
      while (statement.step()) {
        const Json recency = column_value(statement, 1);
        result[statement.column_string(0)] =
            recency.is_number_float() ? Json(static_cast<std::int64_t>(recency.get<double>())) : recency;
      }
    }
    return result;
  });
}

Json SessionStore::get(const std::string& thread_id) const {
  Json row = with_index([&](ThreadIndex& index) {
    auto statement = index.db->prepare("SELECT * FROM threads WHERE id = ?1");
    statement.bind(1, thread_id);
    // Thrown from inside with_index, which lets it through, so a missing thread is not reported as
    // an unreadable store.
    if (!statement.step()) throw ThreadNotFound(kThreadMissingMessage);
    return row_json(statement);
  });
  const OriginFields fields = origin_fields(row);
  const std::string origin = thread_origin(fields);
  // A thread must be a desktop or CLI chat and also belong to this store. Sub-agents are refused
  // here even though they have rows, which is why subagent_history reads them by another way.
  if ((origin != "desktop" && origin != "cli") || !store_matches(source_, fields)) {
    throw ThreadNotFound(kThreadInaccessibleMessage);
  }
  row = row_view(std::move(row));
  if (source_ == StoreSource::cli) {
    // The empty query matches nothing and is used only for the labels.
    const auto prompts = cli_prompts("");
    const auto name = optional_text(row, "name");
    const auto label = prompts->labels.find(thread_id);
    if (name && !name->empty()) row["display_title"] = *name;
    else if (label != prompts->labels.end()) row["display_title"] = label->second;
    else row["display_title"] = row.value("title", Json());
  }
  return row;
}

// Returns the resolved path of an existing rollout, an empty result when it is missing or no path
// is given, and throws InvalidInput when it lies outside the two session directories.
std::optional<fs::path> SessionStore::contained_rollout(std::string_view rollout_path) const {
  if (rollout_path.empty()) return std::nullopt;
  fs::path path(rollout_path);
  if (path.is_relative()) path = home_ / path;
  std::error_code error;
  // canonical follows symbolic links, so the test below applies to the real target: a link inside
  // `sessions` that leads elsewhere is refused. It fails for a path that does not exist.
  const fs::path resolved = fs::canonical(path, error);
  if (error) {
    // A dangling path still has to lie inside the home to be reported as merely missing.
    const fs::path lexical = fs::weakly_canonical(path, error);
    bool inside = false;
    for (const auto* name : {"sessions", "archived_sessions"}) {
      std::error_code dir_error;
      const fs::path dir = fs::weakly_canonical(home_ / name, dir_error);
      if (!dir_error && has_ancestor(lexical, dir)) inside = true;
    }
    if (!inside) throw InvalidInput(kRolloutOutsideMessage);
    return std::nullopt;
  }
  for (const auto* name : {"sessions", "archived_sessions"}) {
    std::error_code dir_error;
    // The directories are resolved as well, since the home may itself be reached through a link
    // and the prefixes would then not match.
    const fs::path dir = fs::canonical(home_ / name, dir_error);
    if (!dir_error && has_ancestor(resolved, dir)) return resolved;
  }
  throw InvalidInput(kRolloutOutsideMessage);
}

Json SessionStore::discovery_diagnostics(const std::optional<std::string>& thread_id) const {
  return with_index([&](ThreadIndex& index) {
    const ThreadColumns& columns = index.columns;
    const std::string selected =
        select_list(columns, {"id", "originator", "source", "thread_source", "archived", "rollout_path"});
    auto statement = index.db->prepare("SELECT " + selected + " FROM threads");
    Json counts = {{"desktop", 0}, {"cli", 0}, {"other", 0}, {"subagent", 0}, {"archived", 0}, {"visible", 0}};
    std::optional<Json> target_row;
    while (statement.step()) {
      Json row = row_json(statement);
      const std::string origin = thread_origin(origin_fields(row));
      const Json* flag = present(row, "archived");
      // A missing or non-numeric flag counts as not archived here, whereas archive_flags treats it
      // as an error.
      const bool archived = flag != nullptr && flag->is_number() && flag->get<double>() != 0;
      // Origins are counted over the whole index without the store's own filter, so "archived" and
      // "visible" overlap with the origin counts rather than adding to them.
      counts[origin] = counts[origin].get<std::int64_t>() + 1;
      if (archived) counts["archived"] = counts["archived"].get<std::int64_t>() + 1;
      if (!archived && (origin == "desktop" || origin == "cli")) {
        counts["visible"] = counts["visible"].get<std::int64_t>() + 1;
      }
      if (thread_id && text_or(row, "id") == *thread_id) target_row = std::move(row);
    }
    Json result = {{"status", "ok"},
                   {"phase", "discovery"},
                   {"homeSource", "provided"},
                   {"counts", counts},
                   {"schema",
                    {{"originator", columns.has("originator")},
                     {"source", columns.has("source")},
                     {"threadSource", columns.has("thread_source")},
                     {"rolloutPath", columns.has("rollout_path")}}}};
    if (thread_id) {
      Json target = {{"found", target_row.has_value()}, {"origin", nullptr}, {"archived", nullptr}};
      // Starts as "missing" and is replaced only when the row was found; later checks narrow it
      // down to "readable", the only reason that leads to "ready".
      std::string reason = "missing";
      if (target_row) {
        const std::string origin = thread_origin(origin_fields(*target_row));
        const Json* flag = present(*target_row, "archived");
        target["origin"] = origin;
        target["archived"] = flag != nullptr && flag->is_number() && flag->get<double>() != 0;
        if (origin == "subagent") {
          reason = "subagent";
        } else if (origin == "other") {
          reason = "unsupported_origin";
        } else {
          const auto path = optional_text(*target_row, "rollout_path");
          try {
            const auto resolved = contained_rollout(path.value_or(""));
            if (!resolved) {
              reason = "rollout_missing";
            } else {
              std::ifstream in(*resolved, std::ios::binary);
              char byte;
              // Reading one byte tests real access and not just existence. An empty rollout also
              // fails this read and is reported as "rollout_unreadable".
              reason = in.read(&byte, 1) ? "readable" : "rollout_unreadable";
            }
          } catch (const InvalidInput&) {
            reason = "rollout_outside_home";
          }
        }
      }
      target["reason"] = reason;
      target["read"] = reason == "readable" ? "ready" : "unavailable";
      result["target"] = std::move(target);
    }
    return result;
  });
}

Json SessionStore::history(const std::string& thread_id, std::optional<int> turn_limit,
                           std::optional<int> item_limit) const {
  const Json row = get(thread_id);
  if (item_limit) {
    // An item limit below 1 is raised to 1. An empty result means that the projection could not
    // answer exactly, and the rollout is read with turn_limit instead; the item limit has no
    // effect there.
    if (auto projected = projection_history(row, std::max(1, *item_limit))) return std::move(*projected);
  }
  return rollout_history(row, turn_limit);
}

Json SessionStore::rollout_history(const Json& row, std::optional<int> turn_limit) const {
  const auto resolved = contained_rollout(optional_text(row, "rollout_path").value_or(""));
  if (!resolved) {
    log_warning("Saved rollout missing: thread=" + text_or(row, "id"));
    throw StoreUnavailable(kStoreUnreadableMessage);
  }
  // The path was already resolved, so its last component is no link; O_NOFOLLOW makes the open
  // fail if one has been put there since.
  ScopedFd file{::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log_warning("Saved rollout unreadable: thread=" + text_or(row, "id"));
    throw StoreUnavailable(kStoreUnreadableMessage);
  }
  // Built from fstat on the open descriptor, so the key describes the very file that is read. An
  // append changes size and time and so misses the cache; -1 stands for "no turn limit".
  const HistoryKey key{resolved->string(), static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                       nanoseconds(st.st_mtim), turn_limit.value_or(-1)};
  // Title, directory, provider and model come from the index and can change while the rollout does
  // not, so they are taken from the current row on each hit. The state is passed by value, which
  // leaves the cached entry untouched.
  const auto refreshed = [&row](Json state) {
    const Json base = base_history(row);
    for (const auto* name : {"title", "cwd", "modelProvider"}) state[name] = base[name];
    if (const Json* model = present(row, "model")) state["latestModel"] = *model;
    return state;
  };
  {
    std::lock_guard lock(history_mutex_);
    for (auto it = history_cache_.begin(); it != history_cache_.end(); ++it) {
      if (it->first == key) {
        history_cache_.splice(history_cache_.begin(), history_cache_, it);
        return refreshed(it->second);
      }
    }
  }
  RolloutTail tail;
  try {
    // Reading up to the size in the key leaves out lines appended after fstat, so the cached state
    // matches its key.
    tail = read_rollout_tail(file.fd, static_cast<std::uint64_t>(st.st_size), turn_limit);
  } catch (const std::system_error& error) {
    log_warning("Saved rollout read failed: thread=" + text_or(row, "id") + " error=" + error.what());
    throw StoreUnavailable(kStoreUnreadableMessage);
  }
  const std::string thread_id = text_or(row, "id");
  Json parsed = parse_rollout_lines(tail.lines, thread_id);
  Json state = base_history(row);
  const Json* row_model = present(row, "model");
  // The model in the index row comes first; the newest one named in the rollout is used only when
  // the row has none.
  state["latestModel"] = row_model != nullptr ? *row_model : parsed["latestTurnModel"];
  state["latestReasoningEffort"] = parsed["latestReasoningEffort"];
  if (parsed.contains("latestTokenUsageInfo")) state["latestTokenUsageInfo"] = parsed["latestTokenUsageInfo"];
  state["tokenUsageFromHistory"] = true;
  state["persistedUserMessageIds"] = parsed["persistedUserMessageIds"];
  state["turns"] = std::move(parsed["turns"]);
  finish_history(state, tail.complete);
  // Judged by the bytes read, not by the file size, so a short tail of a very large rollout can
  // still be cached.
  if (tail.bytes_read <= kHistoryCacheMaxBytes) {
    std::lock_guard lock(history_mutex_);
    history_cache_.emplace_front(key, state);
    while (history_cache_.size() > kHistoryCacheEntries) history_cache_.pop_back();
  }
  return state;
}

std::optional<Json> SessionStore::projection_history(const Json& row, int item_limit) const {
  try {
    const auto resolved = contained_rollout(optional_text(row, "rollout_path").value_or(""));
    if (!resolved) return std::nullopt;
    // Taken before the projection is opened and compared again at the end, so a rollout that grows
    // in between is noticed.
    const auto before = stamp_of(*resolved);
    if (!before) return std::nullopt;
    const fs::path database = home_ / "thread_history_1.sqlite";
    if (!exists_quietly(database)) return std::nullopt;
    // A read-only connection needs the log and its index to exist in this mode. Instead of copying
    // the database, as open_index does, this gives up and leaves the work to the rollout.
    if (header_says_wal(*index_files_, database) &&
        (!exists_quietly(sibling(database, "-wal")) || !exists_quietly(sibling(database, "-shm")))) {
      return std::nullopt;
    }
    auto db = sqlite::Database::open_read_only(database, kProjectionBusyTimeout);
    // Holds the reads below in one transaction, so the offset, items and turn headers come from
    // the same state of the database even while it is being written.
    db.exec("BEGIN");
    const std::string thread_id = text_or(row, "id");
    auto offset = db.prepare(
        "SELECT next_rollout_byte_offset FROM thread_history_projection_state WHERE thread_id = ?1");
    offset.bind(1, thread_id);
    // The projection is used only when it has taken in the whole rollout. With a file of 5000
    // bytes and an offset of 4096, the last 904 bytes would be missing from the answer.
    if (!offset.step() || offset.column_type(0) != sqlite::ColumnType::integer ||
        offset.column_int64(0) != static_cast<std::int64_t>(before->size)) {
      return std::nullopt;
    }
    auto items = db.prepare(
        "SELECT turn_id, item_json FROM thread_items WHERE thread_id = ?1 ORDER BY rollout_ordinal DESC LIMIT ?2");
    items.bind(1, thread_id);
    // Asks for one item more than needed, only to learn whether older ones exist. The cast comes
    // first so that adding 1 cannot overflow an int.
    items.bind(2, static_cast<std::int64_t>(item_limit) + 1);
    std::vector<std::pair<std::string, Json>> newest_first;
    while (items.step()) {
      Json item = Json::parse(items.column_text(1));
      if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) return std::nullopt;
      newest_first.emplace_back(items.column_string(0), std::move(item));
    }
    if (newest_first.empty()) return std::nullopt;
    const bool more = newest_first.size() > static_cast<std::size_t>(item_limit);
    // Rows arrive newest first, so this drops the oldest one, the extra item. It must happen
    // before the reversal, which would put that item at the front.
    if (more) newest_first.resize(static_cast<std::size_t>(item_limit));
    std::reverse(newest_first.begin(), newest_first.end());

    auto header = db.prepare(
        "SELECT status, error_json, started_at, first_user_item_id FROM thread_turns "
        "WHERE thread_id = ?1 AND turn_id = ?2");
    Json turns = Json::array();
    std::map<std::string, std::size_t> turn_index;
    for (auto& [turn_id, item] : newest_first) {
      auto it = turn_index.find(turn_id);
      if (it == turn_index.end()) {
        header.reset();
        header.bind(1, thread_id);
        header.bind(2, turn_id);
        if (!header.step()) return std::nullopt;
        Json error = nullptr;
        if (!header.is_null(1)) error = Json::parse(header.column_text(1));
        // Only the first turn in the window can have lost items to the limit. With limit 3 and
        // items A1, A2, B1, B2, A1 is dropped: turn A is marked incomplete and turn B complete.
        turns.push_back(Json{{"turnId", turn_id},
                             {"status", column_value(header, 0)},
                             {"turnStartedAtMs", column_value(header, 2)},
                             {"_firstUserItemId", column_value(header, 3)},
                             {"_itemsComplete", !(more && turns.empty())},
                             {"error", error},
                             {"items", Json::array()}});
        // Keeps positions and not references, because push_back on the array may move its
        // elements.
        it = turn_index.emplace(turn_id, turns.size() - 1).first;
      }
      turns[it->second]["items"].push_back(std::move(item));
    }
    // An output whose call lies outside the window would show as an orphan: use the rollout.
    for (const auto& turn : turns) {
      // Calls are gathered over the whole turn before outputs are checked, so the relative order
      // of the two does not matter.
      std::set<std::string> calls;
      for (const auto& item : turn["items"]) {
        const std::string type = text_or(item, "type");
        if (type == "function_call" || type == "custom_tool_call") {
          const Json* id = present(item, "call_id");
          if (id == nullptr) id = present(item, "id");
          if (id != nullptr) calls.insert(id_text(*id));
        }
      }
      for (const auto& item : turn["items"]) {
        const std::string type = text_or(item, "type");
        if (type != "function_call_output" && type != "custom_tool_call_output") continue;
        const Json* id = present(item, "call_id");
        if (id == nullptr || !calls.count(id_text(*id))) return std::nullopt;
      }
    }
    db.exec("COMMIT");
    const auto after = stamp_of(*resolved);
    // The items mirror the rollout as it was at `before`; any change since then means that they
    // may already be out of date.
    if (!after || after->inode != before->inode || after->size != before->size || after->mtime_ns != before->mtime_ns) {
      return std::nullopt;
    }
    Json state = base_history(row);
    state["latestModel"] = row.value("model", Json());
    state["turns"] = std::move(turns);
    finish_history(state, !more);
    state["historyReadSource"] = "native-index";
    return state;
  } catch (...) {
    // The projection is only a faster source, so every failure, from a busy database to malformed
    // JSON, leads to the rollout and not to an error for the caller.
    return std::nullopt;
  }
}

Json SessionStore::subagents(const std::string& thread_id) const {
  get(thread_id);
  return with_index([&](ThreadIndex& index) {
    const ThreadColumns& columns = index.columns;
    Json agents = Json::array();
    if (!columns.has("source")) return Json{{"agents", agents}, {"limited", false}};
    const std::string order = columns.has("updated_at") ? " ORDER BY updated_at DESC" : "";
    // LIKE only narrows the rows down, since the parent's id may occur anywhere in the `source`
    // text; the spawn record is compared exactly below.
    auto statement =
        index.db->prepare("SELECT * FROM threads WHERE source LIKE '%' || ?1 || '%'" + order + " LIMIT 129");
    // Contains the root from the start, so a cycle that leads back to it neither lists it as its
    // own sub-agent nor queues it again.
    std::set<std::string> seen{thread_id};
    std::vector<std::string> queue{thread_id};
    // Breadth first: all direct children come before grandchildren, and the queue grows while the
    // loop runs.
    for (std::size_t next = 0; next < queue.size() && agents.size() < kSubagentLimit; ++next) {
      // Copied and not referenced, because the push_back below can reallocate the queue.
      const std::string parent = queue[next];
      statement.reset();
      statement.bind(1, parent);
      while (statement.step() && agents.size() < kSubagentLimit) {
        Json row = row_json(statement);
        const auto spawn = spawn_of(row);
        const std::string id = text_or(row, "id");
        // The insert stands last so that an id is marked as seen only when the row really is a
        // child of this parent; a row matched by chance can still be found under its true parent.
        if (!spawn || text_or(*spawn, "parent_thread_id") != parent || !seen.insert(id).second) continue;
        // Prefers the row's own column and falls back to the same detail in the spawn record, then
        // to null.
        const auto pick = [&](const char* column, const char* spawn_key) {
          const auto value = optional_text(row, column);
          if (value && !value->empty()) return Json(*value);
          return spawn->value(spawn_key, Json());
        };
        std::string title = "子智能体";
        for (const auto* column : {"name", "title"}) {
          const auto value = optional_text(row, column);
          if (value && !value->empty()) {
            title = *value;
            break;
          }
        }
        const Json* archived = present(row, "archived");
        agents.push_back(Json{{"id", id},
                              {"parentId", parent},
                              {"title", title},
                              {"nickname", pick("agent_nickname", "agent_nickname")},
                              {"role", pick("agent_role", "agent_role")},
                              {"path", pick("agent_path", "agent_path")},
                              {"updated", row.value("updated_at", Json())},
                              {"archived", archived != nullptr && archived->is_number() && archived->get<double>() != 0}});
        queue.push_back(id);
      }
    }
    // Worked out before `agents` is moved into the result. Reaching the limit exactly also reports
    // true.
    const bool limited = agents.size() >= kSubagentLimit;
    return Json{{"agents", std::move(agents)}, {"limited", limited}};
  });
}

Json SessionStore::subagent_history(const std::string& thread_id, const std::string& agent_id) const {
  get(thread_id);
  if (agent_id == thread_id) throw ThreadNotFound("请选择子智能体");
  // Reads the agent's row directly because get refuses sub-agents; the walk up to thread_id takes
  // the place of that access check.
  const Json agent = with_index([&](ThreadIndex& index) {
    auto statement = index.db->prepare("SELECT * FROM threads WHERE id = ?1");
    const auto read = [&](const std::string& id) -> std::optional<Json> {
      statement.reset();
      statement.bind(1, id);
      if (!statement.step()) return std::nullopt;
      return row_json(statement);
    };
    auto agent_row = read(agent_id);
    if (!agent_row) throw ThreadNotFound("子智能体不存在");
    std::set<std::string> visited{agent_id};
    Json current = *agent_row;
    // Follows parents upwards until thread_id is met. For c under b under thread a, step 0 loads b
    // and step 1 finds a. A missing parent, a repeated id or too many steps all mean that the
    // agent does not belong to this chat.
    for (int step = 0;; ++step) {
      if (step >= kSubagentChainLimit) throw ThreadNotFound("子智能体不属于此聊天");
      const auto parent = spawn_parent(current);
      if (!parent) throw ThreadNotFound("子智能体不属于此聊天");
      if (*parent == thread_id) break;
      if (!visited.insert(*parent).second) throw ThreadNotFound("子智能体不属于此聊天");
      auto parent_row = read(*parent);
      if (!parent_row) throw ThreadNotFound("子智能体不属于此聊天");
      current = std::move(*parent_row);
    }
    return *agent_row;
  });
  // Goes straight to the rollout with a fixed turn limit; the projection is not tried for
  // sub-agents.
  return rollout_history(agent, kSubagentHistoryTurns);
}

}  // namespace pelorin::sessions
