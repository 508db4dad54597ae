// Plain SQLite through its C interface: the floor the sealed store's benchmarks are judged against. The same
// pragmas (WAL, synchronous FULL, secure_delete, 4 KiB pages, foreign keys) and the same room, message and
// image tables as the store, without sealing. Shared by store_scale_bench, import_bench and image_bench; also
// the processor-time clock they read.
#pragma once
#include <sqlite3.h>
#include <time.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace morvel::bench {

inline constexpr const char* kPlainPragmas =
    "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON; PRAGMA synchronous=FULL; "
    "PRAGMA foreign_keys=ON; ";
inline constexpr const char* kPlainTables =
    "CREATE TABLE IF NOT EXISTS rooms (id TEXT PRIMARY KEY, payload BLOB NOT NULL); "
    "CREATE TABLE IF NOT EXISTS messages (arrival INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT NULL "
    "REFERENCES rooms(id), id TEXT NOT NULL, payload BLOB NOT NULL, UNIQUE(room,id)); "
    "CREATE INDEX IF NOT EXISTS messages_room_arrival ON messages(room,arrival); "
    "CREATE TABLE IF NOT EXISTS media(room TEXT NOT NULL, message TEXT NOT NULL, slot INTEGER NOT NULL, "
    "payload BLOB NOT NULL, PRIMARY KEY(room,message,slot), FOREIGN KEY(room,message) REFERENCES "
    "messages(room,id) ON DELETE CASCADE);";
inline constexpr const char* kPlainRoomUpsert =
    "INSERT INTO rooms(id,payload) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload";
inline constexpr const char* kPlainMessageUpsert =
    "INSERT INTO messages(room,id,payload) VALUES(?1,?2,?3) ON CONFLICT(room,id) DO UPDATE SET "
    "payload=excluded.payload";

// Processor time of the calling thread. On a shared machine the wall clock also counts the time the thread
// waited for a processor, which changes from one moment to the next; this does not.
inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

class PlainDb {
 public:
  explicit PlainDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("plain open");
    exec(kPlainPragmas);
    exec(kPlainTables);
    room_ = prepare(kPlainRoomUpsert);
    message_ = prepare(kPlainMessageUpsert);
  }
  ~PlainDb() {
    sqlite3_finalize(room_);
    sqlite3_finalize(message_);
    sqlite3_close_v2(db_);
  }
  PlainDb(const PlainDb&) = delete;
  PlainDb& operator=(const PlainDb&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("plain exec: ") + sqlite3_errmsg(db_));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error("plain prepare");
    return statement;
  }
  void write_room(std::string_view room, std::string_view payload) { write(room_, room, {}, payload); }
  void write_message(std::string_view room, std::string_view id, std::string_view payload) {
    write(message_, room, id, payload);
  }
  // One save's rows: the room row and the message row, in one transaction.
  void save(std::string_view room, std::string_view id, std::string_view room_payload,
            std::string_view message_payload) {
    exec("BEGIN");
    write_room(room, room_payload);
    write_message(room, id, message_payload);
    exec("COMMIT");
  }
  sqlite3* handle() { return db_; }

 private:
  // Binds ?1 room, then (when `id` is not empty) ?2 id, and the payload last.
  void write(sqlite3_stmt* statement, std::string_view room, std::string_view id, std::string_view payload) {
    sqlite3_bind_text(statement, 1, room.data(), static_cast<int>(room.size()), SQLITE_STATIC);
    int next = 2;
    if (!id.empty())
      sqlite3_bind_text(statement, next++, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_blob(statement, next, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error("plain write");
    sqlite3_reset(statement);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* room_ = nullptr;
  sqlite3_stmt* message_ = nullptr;
};

}  // namespace morvel::bench
