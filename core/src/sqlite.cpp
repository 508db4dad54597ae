#include "morvel/sqlite.h"

#include <sqlite3.h>

#include <unordered_map>
#include <utility>

#include "sqlite_gathered_writes.h"

namespace morvel::sqlite {

// Texts looked up as views, so finding a cached statement copies nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct Connection {
  sqlite3* handle = nullptr;
  // Each text's prepared statement while it is not in use (null while it is). A second use of the same text
  // while the first is still open prepares a statement of its own, finalized when released. The entries stay
  // once made, so taking and giving back a statement allocates nothing.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle;
  // The slot in `idle` each cached statement goes back to.
  std::unordered_map<sqlite3_stmt*, sqlite3_stmt**> home;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& [sql, statement] : idle) {
      if (statement != nullptr) sqlite3_finalize(statement);
    }
    idle.clear();
    // close_v2 defers the close to the last statement's finalization rather than failing.
    if (handle != nullptr) sqlite3_close_v2(handle);
  }

  void give_back(sqlite3_stmt* statement) noexcept {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    auto found = home.find(statement);
    if (found != home.end() && *found->second == nullptr) {
      *found->second = statement;
      return;
    }
    if (found != home.end()) home.erase(found);
    sqlite3_finalize(statement);
  }
};

// ---- Statement ----

Statement::Statement(Connection* owner, sqlite3_stmt* handle) : owner_(owner), handle_(handle) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (handle_ == nullptr) return;
  owner_->give_back(handle_);
  handle_ = nullptr;
  owner_ = nullptr;
}

bool Statement::bind_text(int index, std::string_view text) {
  return sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool Statement::bind_blob(int index, ByteView bytes) {
  // A null pointer would bind SQL NULL; an empty blob needs a non-null one.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  return sqlite3_bind_blob64(handle_, index, data, bytes.size(), SQLITE_STATIC) == SQLITE_OK;
}

bool Statement::bind_int(int index, std::int64_t value) {
  return sqlite3_bind_int64(handle_, index, value) == SQLITE_OK;
}

Step Statement::step() {
  switch (sqlite3_step(handle_)) {
    case SQLITE_ROW:
      return Step::row;
    case SQLITE_DONE:
      return Step::done;
    default:
      return Step::failed;
  }
}

bool Statement::run() {
  for (;;) {
    switch (step()) {
      case Step::row:
        continue;
      case Step::done:
        return true;
      case Step::failed:
        return false;
    }
  }
}

std::optional<std::string_view> Statement::column_text(int column) const {
  if (sqlite3_column_type(handle_, column) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(handle_, column);
  if (text == nullptr) return std::nullopt;  // out of memory
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(handle_, column)));
}

std::optional<ByteView> Statement::column_blob(int column) const {
  if (sqlite3_column_type(handle_, column) != SQLITE_BLOB) return std::nullopt;
  const void* data = sqlite3_column_blob(handle_, column);
  int size = sqlite3_column_bytes(handle_, column);
  if (data == nullptr) {
    if (size == 0 && sqlite3_errcode(sqlite3_db_handle(handle_)) != SQLITE_NOMEM) return ByteView{};
    return std::nullopt;
  }
  return ByteView(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_int(int column) const {
  if (sqlite3_column_type(handle_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(handle_, column);
}

// ---- Database ----

Database::Database(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

std::optional<Database> Database::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  auto connection = std::make_unique<Connection>();
  std::string name(path);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &connection->handle, flags, gathering_vfs_name());
  if (rc != SQLITE_OK) return std::nullopt;  // the handle, if any, is closed with `connection`
  return Database(std::move(connection));
}

bool Database::set_busy_timeout(int milliseconds) {
  return sqlite3_busy_timeout(connection_->handle, milliseconds) == SQLITE_OK;
}

bool Database::execute(std::string_view sql) {
  std::string text(sql);
  return sqlite3_exec(connection_->handle, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::optional<Statement> Database::prepare(std::string_view sql) {
  Connection& connection = *connection_;
  auto found = connection.idle.find(sql);
  if (found != connection.idle.end() && found->second != nullptr) {
    return Statement(&connection, std::exchange(found->second, nullptr));
  }
  sqlite3_stmt* handle = nullptr;
  int rc = sqlite3_prepare_v3(connection.handle, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &handle, nullptr);
  if (rc != SQLITE_OK || handle == nullptr) {
    sqlite3_finalize(handle);
    return std::nullopt;
  }
  // The first statement of a text gets a slot to go back to; one prepared while that one is out does not.
  if (found == connection.idle.end()) {
    try {
      found = connection.idle.emplace(std::string(sql), nullptr).first;
      connection.home.emplace(handle, &found->second);
    } catch (...) {
      if (found != connection.idle.end()) connection.idle.erase(found);
      sqlite3_finalize(handle);
      return std::nullopt;
    }
  }
  return Statement(&connection, handle);
}

bool Database::in_transaction() const { return sqlite3_get_autocommit(connection_->handle) == 0; }

std::string Database::last_error() const { return sqlite3_errmsg(connection_->handle); }

}  // namespace morvel::sqlite
