/*
 * Wraps the SQLite C API so that destructors free the handles and failed calls become an Error
 * thrown by raise. A Database is opened through file_uri and open_handle; prepare then hands out a
 * Statement that keeps the same connection pointer for error texts. A Statement runs in a cycle:
 * bind, step while reading columns, then reset before binding again. define_function goes the
 * other way and lets SQL call a C++ function.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace pelorin::sqlite {
namespace {

// Prefers the connection's own message, which is more specific than the generic text for `rc`.
// Call it before any other SQLite call on `db`, which could replace the stored error; the text is
// copied, so the Error outlives the connection.
[[noreturn]] void raise(sqlite3* db, int rc) {
  const char* name = sqlite3_errstr(rc);
  std::string message = db != nullptr ? sqlite3_errmsg(db) : (name != nullptr ? name : "sqlite error");
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // sqlite3_errstr gives prose; the symbolic names are what a log reader searches for.
  static const std::pair<int, const char*> kNames[] = {
      {SQLITE_ERROR, "SQLITE_ERROR"},   {SQLITE_INTERNAL, "SQLITE_INTERNAL"}, {SQLITE_PERM, "SQLITE_PERM"},
      {SQLITE_ABORT, "SQLITE_ABORT"},   {SQLITE_BUSY, "SQLITE_BUSY"},         {SQLITE_LOCKED, "SQLITE_LOCKED"},
      {SQLITE_NOMEM, "SQLITE_NOMEM"},   {SQLITE_READONLY, "SQLITE_READONLY"}, {SQLITE_INTERRUPT, "SQLITE_INTERRUPT"},
      {SQLITE_IOERR, "SQLITE_IOERR"},   {SQLITE_CORRUPT, "SQLITE_CORRUPT"},   {SQLITE_NOTFOUND, "SQLITE_NOTFOUND"},
      {SQLITE_FULL, "SQLITE_FULL"},     {SQLITE_CANTOPEN, "SQLITE_CANTOPEN"}, {SQLITE_PROTOCOL, "SQLITE_PROTOCOL"},
      {SQLITE_SCHEMA, "SQLITE_SCHEMA"}, {SQLITE_TOOBIG, "SQLITE_TOOBIG"},     {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"},
      {SQLITE_MISMATCH, "SQLITE_MISMATCH"}, {SQLITE_MISUSE, "SQLITE_MISUSE"}, {SQLITE_NOLFS, "SQLITE_NOLFS"},
      {SQLITE_AUTH, "SQLITE_AUTH"},     {SQLITE_RANGE, "SQLITE_RANGE"},       {SQLITE_NOTADB, "SQLITE_NOTADB"},
  };
  std::string symbolic = "SQLITE_UNKNOWN";
  for (const auto& [code, text] : kNames) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff = 5 gives SQLITE_BUSY. The Error still carries 517.
    if ((extended & 0xff) == code) symbolic = text;
  }
  throw Error(extended, symbolic, message);
}

}  // namespace

std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file:";
  // Bytes are taken unsigned, because 0xC3 as a signed char would make the kHex index negative.
  // Here it becomes %C3, and `#` (0x23) becomes %23.
  for (const unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  if (!query.empty()) {
    uri += '?';
    uri += query;
  }
  return uri;
}

std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    // An inner quote is written twice: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// --- Statement ---

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalize the statement and keep the dead pointer. Nulling
  // the source leaves its destructor nothing to finalize.
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) raise(db_, rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so `text` may go away before step runs.
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise(db_, rc);
}

// The code from sqlite3_reset is ignored because it repeats a failure that step has already
// thrown. Cleared parameters read as NULL, so bind them again for the next run.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::column_text(int column) const {
  // Text first, length second: the first call may convert the value, and the second then counts
  // the converted bytes. An integer 42 gives "42" and length 2.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  // Tested before the text is fetched, because the column type is undefined after a conversion.
  if (is_null(column)) return std::nullopt;
  return column_string(column);
}

// --- Database ---

namespace {

sqlite3* open_handle(const std::string& name, int flags, std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed. raise
    // goes first because the message lives in that handle.
    try {
      raise(db, rc);
    } catch (...) {
      sqlite3_close_v2(db);
      throw;
    }
  }
  sqlite3_extended_result_codes(db, 1);
  // With zero no wait is set, and a locked database fails at once with SQLITE_BUSY.
  if (busy_timeout.count() > 0) sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  return db;
}

struct FunctionBox {
  TextFunction function;
};

// SQLite's C frames call this and no exception may cross them, so a throw becomes an SQL error.
// The argument view points into SQLite's own value and is good only during the call.
void call_text_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* box = static_cast<FunctionBox*>(sqlite3_user_data(context));
  std::optional<std::string_view> argument;
  if (argc > 0 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    argument = std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  }
  try {
    sqlite3_result_int64(context, box->function(argument));
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "function failed", -1);
  }
}

}  // namespace

Database Database::open_read_only(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  const auto absolute = std::filesystem::absolute(path);
  return Database(open_handle(file_uri(absolute, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, busy_timeout));
}

Database Database::open(const std::filesystem::path& path, bool create, std::chrono::milliseconds busy_timeout) {
  const auto absolute = std::filesystem::absolute(path);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI;
  if (create) flags |= SQLITE_OPEN_CREATE;
  return Database(open_handle(file_uri(absolute), flags, busy_timeout));
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no terminating NUL. Only the first statement is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    raise(db_, rc);
  }
  return Statement(db_, stmt);
}

void Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(db_, rc);
}

std::vector<std::string> Database::table_columns(std::string_view table) {
  std::vector<std::string> columns;
  auto statement = prepare("SELECT name FROM pragma_table_info(?)");
  statement.bind(1, table);
  while (statement.step()) columns.push_back(statement.column_string(0));
  return columns;
}

// Views and temporary tables do not count, and the name match is case-sensitive.
bool Database::has_table(std::string_view table) {
  auto statement = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  statement.bind(1, table);
  return statement.step();
}

void Database::define_function(const std::string& name, TextFunction function) {
  // SQLite owns `box` once it is registered and deletes it when the function is replaced or the
  // connection closes, so whatever `function` refers to must last that long.
  auto* box = new FunctionBox{std::move(function)};
  const int rc = sqlite3_create_function_v2(
      db_, name.c_str(), 1, SQLITE_UTF8, box, call_text_function, nullptr, nullptr,
      [](void* data) { delete static_cast<FunctionBox*>(data); });
  // On failure SQLite has already called the destructor on `box`.
  if (rc != SQLITE_OK) raise(db_, rc);
}

}  // namespace pelorin::sqlite
