// A small RAII layer over the SQLite C API. Values are always bound, never spliced into SQL.
// Read-only opens of other programs' databases go through a `file:` URI with the path escaped,
// so names with spaces, `#`, `?` or `%` open the file they name. A Database and its Statements
// belong to one thread at a time; a Statement must not outlive its Database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pelorin::sqlite {

// A failure reported by SQLite: `code` is the (extended) result code, `name` its symbolic name
// such as "SQLITE_BUSY".
class Error : public std::runtime_error {
 public:
  Error(int code, std::string name, const std::string& message)
      : std::runtime_error(message), code(code), name(std::move(name)) {}
  int code;
  std::string name;
};

// "file:" URI for an absolute path with every byte outside the unreserved set and "/" escaped,
// followed by `query` ("mode=ro", …) when non-empty.
std::string file_uri(const std::filesystem::path& path, std::string_view query = {});

enum class ColumnType { integer, real, text, blob, null };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_null(int index);

  // Advances to the next row; false when there is none.
  bool step();
  void reset();

  int column_count() const;
  std::string column_name(int column) const;
  ColumnType column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == ColumnType::null; }
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Valid until the next step, reset or conversion of the same column.
  std::string_view column_text(int column) const;
  std::string column_string(int column) const { return std::string(column_text(column)); }
  std::optional<std::string> column_optional_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A one-argument SQL function: receives the argument as text (nullopt for NULL) and returns an
// integer. Exceptions inside become an SQL error of the statement.
using TextFunction = std::function<std::int64_t(std::optional<std::string_view>)>;

class Database {
 public:
  // Opens an existing database read-only through a `file:` URI with mode=ro.
  static Database open_read_only(const std::filesystem::path& path,
                                 std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(0));
  // Opens (creating when `create`) a database for reading and writing.
  static Database open(const std::filesystem::path& path, bool create = true,
                       std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(0));

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Statement prepare(std::string_view sql);
  // Runs statements without results (no parameters).
  void exec(std::string_view sql);
  // Column names of `table` in declaration order; empty when the table does not exist.
  std::vector<std::string> table_columns(std::string_view table);
  bool has_table(std::string_view table);
  void define_function(const std::string& name, TextFunction function);

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Quotes an identifier for SQL text ("name" with inner quotes doubled). For names that come
// from the database's own schema, never from outside input.
std::string quote_identifier(std::string_view name);

}  // namespace pelorin::sqlite
