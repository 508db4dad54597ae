// A thin RAII layer over the SQLite C API for the sealed record store: one connection with a cache of
// prepared statements, and statements bound only through numbered parameters (`?1`, `?2`, ...), never built
// from data. Used by record_store alone. A connection is used by one thread at a time (it is opened without
// SQLite's mutex).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace morvel::sqlite {

struct Connection;

enum class Step { row, done, failed };

// One use of a prepared statement. Releasing it resets the statement, clears its bindings and hands it back
// to its connection's cache. It must not outlive its `Database`.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Each answers false when SQLite refuses the binding. `index` counts from 1, as in `?1`.
  bool bind_text(int index, std::string_view text);  // copied
  // Not copied: the bytes must stay alive until the statement is stepped to its end or released.
  bool bind_blob(int index, ByteView bytes);
  bool bind_int(int index, std::int64_t value);

  Step step();
  // Steps until the statement is done; false when a step fails.
  bool run();

  // The column of the current row when it holds exactly that type (no conversions), else nullopt.
  std::optional<std::string_view> column_text(int column) const;
  std::optional<ByteView> column_blob(int column) const;
  std::optional<std::int64_t> column_int(int column) const;

 private:
  friend class Database;
  Statement(Connection* owner, sqlite3_stmt* handle);
  void release() noexcept;

  Connection* owner_ = nullptr;
  sqlite3_stmt* handle_ = nullptr;
};

// An open connection. Releasing it finalizes every cached statement and closes the connection.
class Database {
 public:
  // Opens read-write, creating the file when missing, with URI file names allowed and without SQLite's
  // connection mutex. nullopt when the file cannot be opened or `path` holds a NUL byte.
  static std::optional<Database> open(std::string_view path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  bool set_busy_timeout(int milliseconds);
  // Runs a fixed text of one or more statements (no parameters); false when any of them fails.
  bool execute(std::string_view sql);
  // A statement from the cache, prepared on first use; nullopt when the text does not prepare.
  std::optional<Statement> prepare(std::string_view sql);
  // True while an explicit transaction is open on this connection.
  bool in_transaction() const;
  // SQLite's text for the last failure, for diagnostics only (never shown to the user).
  std::string last_error() const;

 private:
  explicit Database(std::unique_ptr<Connection> connection);

  // On the heap, so that moving the database leaves its statements' back-pointer valid.
  std::unique_ptr<Connection> connection_;
};

}  // namespace morvel::sqlite
