#include "morvel/record_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "morvel/random.h"
#include "morvel/secret.h"

namespace morvel {
namespace {

using sqlite::Statement;
using sqlite::Step;

constexpr int kBusyTimeoutMs = 1000;

// Every statement is idempotent, so opening an existing store changes nothing.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL; "
    "PRAGMA secure_delete=ON; "
    "PRAGMA synchronous=FULL; "
    "PRAGMA temp_store=MEMORY; "
    "PRAGMA foreign_keys=ON; "
    "CREATE TABLE IF NOT EXISTS rooms (id TEXT PRIMARY KEY, payload BLOB NOT NULL); "
    "CREATE TABLE IF NOT EXISTS messages (arrival INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT NULL "
    "REFERENCES rooms(id), id TEXT NOT NULL, payload BLOB NOT NULL, UNIQUE(room,id)); "
    "CREATE INDEX IF NOT EXISTS messages_room_arrival ON messages(room,arrival); "
    "CREATE TABLE IF NOT EXISTS vault (id TEXT PRIMARY KEY,payload BLOB NOT NULL); "
    "CREATE TABLE IF NOT EXISTS media(room TEXT NOT NULL, message TEXT NOT NULL, slot INTEGER NOT NULL, "
    "payload "
    "BLOB NOT NULL, PRIMARY KEY(room,message,slot), FOREIGN KEY(room,message) REFERENCES messages(room,id) "
    "ON "
    "DELETE CASCADE);";

// The page cache (in KiB) of ordinary use, SQLite's own default, and the wider one of a bulk import. A
// larger cache in ordinary use would make each save that reaches a new page allocate it.
constexpr std::string_view kUsualCacheSize = "PRAGMA cache_size=-2000";
constexpr std::string_view kImportCacheSize = "PRAGMA cache_size=-32768";

constexpr std::string_view kVaultSelect = "SELECT payload FROM vault WHERE id=?1";
constexpr std::string_view kVaultUpsert =
    "INSERT INTO vault(id,payload)VALUES(?1,?2)ON CONFLICT(id)DO UPDATE SET payload=excluded.payload";
constexpr std::string_view kRoomUpsert =
    "INSERT INTO rooms(id,payload) VALUES (?1,?2) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload";
constexpr std::string_view kRoomUpsertInSave =
    "INSERT INTO rooms(id,payload) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload";
constexpr std::string_view kMessageUpsert =
    "INSERT INTO messages(room,id,payload) VALUES(?1,?2,?3) ON CONFLICT(room,id) DO UPDATE SET "
    "payload=excluded.payload";
constexpr std::string_view kMediaUpsert =
    "INSERT INTO media(room,message,slot,payload)VALUES(?1,?2,?3,?4)ON CONFLICT(room,message,slot)DO UPDATE "
    "SET "
    "payload=excluded.payload";
constexpr std::string_view kMediaDeleteOfMessage = "DELETE FROM media WHERE room=?1 AND message=?2";
// The room's total as the usage table keeps it: one row looked up by its key, however long the history.
constexpr std::string_view kRoomTotalUsage =
    "SELECT COALESCE((SELECT bytes FROM room_usage WHERE room=?1),0)";
constexpr std::string_view kRoomRowUsage =
    "SELECT COALESCE((SELECT length(payload) FROM rooms WHERE id=?1),0)";
constexpr std::string_view kMessageRowUsage =
    "SELECT COALESCE((SELECT length(payload) FROM messages WHERE room=?1 AND id=?2),0)";
constexpr std::string_view kMessageMediaUsage =
    "SELECT COALESCE(SUM(length(payload)),0) FROM media WHERE room=?1 AND message=?2";
constexpr std::string_view kMediaRowUsage =
    "SELECT COALESCE((SELECT length(payload) FROM media WHERE room=?1 AND message=?2 AND slot=?3),0)";
constexpr std::string_view kMessageSelect = "SELECT payload FROM messages WHERE room=?1 AND id=?2";
// The rows whose id ends in the logical id, earliest first. The match is found in the (room,id) index, which
// holds every id: written as one query on the table, SQLite walks the room by arrival and reads each row,
// payload and all, to look at its id, which made every save of a new message read the room's whole history.
constexpr std::string_view kMessageByLogicalId =
    "SELECT id,arrival,payload FROM messages WHERE arrival IN "
    "(SELECT arrival FROM messages WHERE room=?1 AND substr(id,instr(id,':')+1)=?2) ORDER BY arrival LIMIT 2";
constexpr std::string_view kMessagePage =
    "SELECT arrival,id,payload FROM messages WHERE room=?1 AND arrival>?2 AND arrival<?3 ORDER BY arrival "
    "DESC "
    "LIMIT ?4";
constexpr std::string_view kMessageCount = "SELECT COUNT(*) FROM messages WHERE room=?1";
constexpr std::string_view kMediaSelect =
    "SELECT payload FROM media WHERE room=?1 AND message=?2 AND slot=?3";
constexpr std::string_view kRoomsSelect = "SELECT id,payload FROM rooms";
constexpr std::string_view kMessagesDeleteOfRoom = "DELETE FROM messages WHERE room=?1";
constexpr std::string_view kRoomDelete = "DELETE FROM rooms WHERE id=?1";

// Wipes a record's strings when it goes out of scope: the working copies of message records carry image
// bytes.
struct WipeOnExit {
  Json& value;
  ~WipeOnExit() { wipe_json(value); }
};

// Runs one fixed statement through the statement cache: saves parse BEGIN and COMMIT once, not every time.
bool run_fixed(sqlite::Database& database, std::string_view sql) {
  std::optional<Statement> statement = database.prepare(sql);
  return statement && statement->run();
}

// A transaction this operation opened itself: rolled back unless committed.
class OwnTransaction {
 public:
  explicit OwnTransaction(sqlite::Database& database) : database_(&database) {}
  OwnTransaction(const OwnTransaction&) = delete;
  OwnTransaction& operator=(const OwnTransaction&) = delete;
  ~OwnTransaction() {
    if (database_ != nullptr) run_fixed(*database_, "ROLLBACK");
  }
  bool commit() {
    if (!run_fixed(*database_, "COMMIT")) return false;
    database_ = nullptr;
    return true;
  }

 private:
  sqlite::Database* database_;
};

// SQLite gives its write-ahead log, shared-memory index and journal the permissions of the database file, so
// an owner-only database keeps the records' metadata (room ids, message ids, sizes) from other local users.
// Creates the database file 0600 when missing and narrows an existing one (and any companion file left by an
// earlier run) to 0600. A link in place of a file is refused. False when that cannot be done.
bool owner_only_files(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat info {};
  const bool done = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!done) return false;
  for (std::string_view suffix : std::array<std::string_view, 3>{"-wal", "-shm", "-journal"}) {
    const std::string companion = path + std::string(suffix);
    const int existing = ::open(companion.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (existing < 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    const bool narrowed =
        ::fstat(existing, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(existing, 0600) == 0;
    ::close(existing);
    if (!narrowed) return false;
  }
  return true;
}

// ---- the usage table ----
//
// Each room's sealed bytes (its row, its message rows and its image rows) in a row of its own, kept by
// triggers inside the transaction of every write, so a rolled-back write rolls its change back with it and
// a write by any connection (or any program) keeps it right. Without it the first save of a room after
// opening summed the room's payloads, which in a program that opens the store for each command made every
// save read the room's whole history. A room with nothing left has no row (the total is then 0).
constexpr std::string_view kUsageTable =
    "CREATE TABLE room_usage(room TEXT PRIMARY KEY, bytes INTEGER NOT NULL) WITHOUT ROWID";
// A store written before the table existed: every room's total, summed once.
constexpr std::string_view kUsageFill =
    "INSERT INTO room_usage(room,bytes) SELECT room,SUM(bytes) FROM (SELECT id AS room,length(payload) AS "
    "bytes FROM rooms UNION ALL SELECT room,length(payload) FROM messages UNION ALL SELECT "
    "room,length(payload) FROM media) GROUP BY room";

// The tables whose payloads count, and the column naming their room.
struct CountedTable {
  std::string_view table;
  std::string_view room;
};
constexpr std::array<CountedTable, 3> kCountedTables{
    {{"rooms", "id"}, {"messages", "room"}, {"media", "room"}}};
// Per counted table: a row added, a row changed within its room, a row moved to another room, a row removed.
constexpr std::array<std::string_view, 4> kUsageTriggerKinds{"added", "changed", "moved", "removed"};
// The names of an earlier form of the triggers, which read the replaced row's payload: dropped wherever
// found.
constexpr std::array<std::string_view, 4> kRetiredUsageTriggerKinds{"insert", "update", "move", "delete"};
constexpr std::size_t kUsageObjectCount = 1 + kCountedTables.size() * kUsageTriggerKinds.size();

std::string usage_trigger_name(const CountedTable& counted, std::string_view kind) {
  return "room_usage_" + std::string(counted.table) + "_" + std::string(kind);
}

// The statements that create the usage table's triggers. A trigger that names `old.payload` makes SQLite
// read the whole replaced payload before the trigger runs (a room's record is a few hundred KB), while
// `length()` of a column in a query reads only its size: the replaced row's size is taken by a query, in a
// BEFORE trigger, where the row is still the replaced one. The new payload is already in memory.
std::string usage_triggers() {
  std::string sql;
  for (const CountedTable& counted : kCountedTables) {
    const std::string table(counted.table);
    const std::string room(counted.room);
    const std::string old_size = "(SELECT length(payload) FROM " + table + " WHERE rowid=old.rowid)";
    const std::string add =
        "INSERT INTO room_usage(room,bytes) VALUES(new." + room +
        ",length(new.payload)) ON CONFLICT(room) DO UPDATE SET bytes=bytes+excluded.bytes;";
    const std::string subtract = "UPDATE room_usage SET bytes=bytes-" + old_size + " WHERE room=old." + room +
                                 ";DELETE FROM room_usage WHERE room=old." + room + " AND bytes<=0;";
    sql += "CREATE TRIGGER " + usage_trigger_name(counted, "added") + " AFTER INSERT ON " + table +
           " BEGIN " + add + " END;";
    sql += "CREATE TRIGGER " + usage_trigger_name(counted, "changed") + " BEFORE UPDATE ON " + table +
           " WHEN old." + room + "=new." + room + " BEGIN UPDATE room_usage SET bytes=bytes-" + old_size +
           "+length(new.payload) WHERE room=new." + room + "; END;";
    sql += "CREATE TRIGGER " + usage_trigger_name(counted, "moved") + " BEFORE UPDATE ON " + table +
           " WHEN old." + room + " IS NOT new." + room + " BEGIN " + subtract + add + " END;";
    sql += "CREATE TRIGGER " + usage_trigger_name(counted, "removed") + " BEFORE DELETE ON " + table +
           " BEGIN " + subtract + " END;";
  }
  return sql;
}

// Whether the schema holds the usage table and its triggers exactly: every one of them and none of the
// retired ones (an earlier program, opening a store after this one, makes its own set beside ours).
std::optional<bool> usage_objects_current(sqlite::Database& database) {
  std::string current = "'room_usage'";
  std::string retired;
  for (const CountedTable& counted : kCountedTables) {
    for (std::string_view kind : kUsageTriggerKinds)
      current += ",'" + usage_trigger_name(counted, kind) + "'";
    for (std::string_view kind : kRetiredUsageTriggerKinds)
      retired += std::string(retired.empty() ? "" : ",") + "'" + usage_trigger_name(counted, kind) + "'";
  }
  std::optional<Statement> statement =
      database.prepare("SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + current +
                       ")),(SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + retired + "))");
  if (!statement || statement->step() != Step::row) return std::nullopt;
  std::optional<std::int64_t> present = statement->column_int(0);
  std::optional<std::int64_t> left_over = statement->column_int(1);
  if (!present || !left_over) return std::nullopt;
  return *present == static_cast<std::int64_t>(kUsageObjectCount) && *left_over == 0;
}

// Brings a store without the usage table (or with only part of it) to the current form, all or nothing:
// the table is made and filled from the rows, and its triggers keep it from then on. A store that has it is
// left alone without taking the write lock.
bool keep_room_usage(sqlite::Database& database) {
  std::optional<bool> current = usage_objects_current(database);
  if (!current) return false;
  if (*current) return true;
  if (!database.execute("BEGIN IMMEDIATE")) return false;
  OwnTransaction transaction(database);
  // Another program may have brought the store up to date while this one waited for the lock.
  current = usage_objects_current(database);
  if (!current) return false;
  if (!*current) {
    std::string drop = "DROP TABLE IF EXISTS room_usage;";
    for (const CountedTable& counted : kCountedTables) {
      for (std::string_view kind : kUsageTriggerKinds)
        drop += "DROP TRIGGER IF EXISTS " + usage_trigger_name(counted, kind) + ";";
      for (std::string_view kind : kRetiredUsageTriggerKinds)
        drop += "DROP TRIGGER IF EXISTS " + usage_trigger_name(counted, kind) + ";";
    }
    if (!database.execute(drop) || !database.execute(kUsageTable) || !database.execute(kUsageFill) ||
        !database.execute(usage_triggers())) {
      return false;
    }
  }
  return transaction.commit();
}

// A single-value query bound to (text, text?, integer?) answering one non-negative integer.
std::optional<std::uint64_t> usage_query(sqlite::Database& database, std::string_view sql,
                                         std::string_view room,
                                         std::optional<std::string_view> message = std::nullopt,
                                         std::optional<std::int64_t> slot = std::nullopt) {
  std::optional<Statement> statement = database.prepare(sql);
  if (!statement || !statement->bind_text(1, room)) return std::nullopt;
  if (message && !statement->bind_text(2, *message)) return std::nullopt;
  if (slot && !statement->bind_int(3, *slot)) return std::nullopt;
  if (statement->step() != Step::row) return std::nullopt;
  std::optional<std::int64_t> value = statement->column_int(0);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// ---- the running usage totals ----

constexpr std::string_view kDataVersion = "PRAGMA data_version";

// What a save reads before it writes, after the connection's data_version (kDataVersion), in one statement
// that looks the room row up once: the stored sizes of the room row and of one message row (0 when absent),
// and the stored room row itself when it has the size ?3 (null otherwise: only a row of the new record's
// sealed size can hold the same text, and a large room row is not read for every message). The version is not
// a column here: read through the pragma's table function, SQLite prepares the pragma afresh on every step,
// which cost a save as much as its own insert.
constexpr std::string_view kSaveSnapshot =
    "SELECT COALESCE(length(r.payload),0),"
    "COALESCE((SELECT length(payload) FROM messages WHERE room=?1 AND id=?2),0),"
    "CASE WHEN length(r.payload)=?3 THEN r.payload END "
    "FROM (SELECT 1) LEFT JOIN rooms r ON r.id=?1";

struct RowSizes {
  std::uint64_t room;
  std::uint64_t message;
};

// Room records up to this size are compared with the stored one before they are written again.
constexpr std::size_t kComparedRoomText = 64 * 1024;

// True when the stored room payload opens to exactly `text`: writing it again would change nothing but the
// nonce (and cost a page write per save).
bool holds_same_room_text(const RecordCipher& cipher, std::string_view room, ByteView payload,
                          ByteView text) {
  if (text.size() > kComparedRoomText || payload.size() != text.size() + kMinSealedSize) return false;
  const std::string label = room_label(room);
  std::optional<SecretBytes> stored =
      cipher.open(payload.first(kSealNonceSize), as_bytes(label),
                  payload.subspan(kSealNonceSize, text.size()), payload.last(kSealTagSize));
  return stored && std::equal(stored->begin(), stored->end(), text.begin(), text.end());
}

std::optional<std::int64_t> data_version(sqlite::Database& database) {
  std::optional<Statement> statement = database.prepare(kDataVersion);
  if (!statement || statement->step() != Step::row) return std::nullopt;
  return statement->column_int(0);
}

// `version`: the connection's data_version just read (nullopt when it could not be read: every total is
// dropped).
void settle_ledger(RecordStore& store, bool inside_outer, std::optional<std::int64_t> version) {
  RoomUsageLedger& ledger = store.usage_ledger();
  if (!version || version != ledger.data_version) {
    ledger.totals.clear();
    ledger.before_transaction.clear();
  }
  ledger.data_version = version;
  if (!ledger.before_transaction.empty() && !inside_outer) {
    for (const auto& [room, before] : ledger.before_transaction) ledger.totals.erase(room);
    ledger.before_transaction.clear();
  }
}

std::optional<std::uint64_t> kept_total(const RoomUsageLedger& ledger, std::string_view room) {
  auto found = ledger.totals.find(std::string(room));
  if (found == ledger.totals.end()) return std::nullopt;
  return found->second;
}

// Records the room's new total (nullopt: forget it, the next save scans again). Inside a transaction the
// store did not open itself (`outer`), the total before that transaction is kept for its rollback.
void note_total(RecordStore& store, std::string_view room, std::optional<std::uint64_t> total, bool outer) {
  RoomUsageLedger& ledger = store.usage_ledger();
  std::string key(room);
  if (outer) ledger.before_transaction.try_emplace(key, kept_total(ledger, room));
  if (total) {
    ledger.totals[std::move(key)] = *total;
  } else {
    ledger.totals.erase(key);
  }
}

// Removes `key` the way the stored format expects: the object's last member takes the removed member's place.
void swap_remove(Json& object, std::string_view key) {
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(object.size());
  for (auto& member : object.get_ref<Json::object_t&>())
    members.emplace_back(member.first, std::move(member.second));
  auto found = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (found == members.end()) return;
  wipe_json(found->second);
  if (found != members.end() - 1) *found = std::move(members.back());
  members.pop_back();
  Json rebuilt = Json::object();
  for (auto& [name, value] : members) rebuilt[name] = std::move(value);
  object = std::move(rebuilt);
}

struct ImageRow {
  std::int64_t slot;
  Bytes payload;
};

bool is_image_with_data(const Json* image) {
  return image != nullptr && image->is_object() && image->contains("data");
}

// `image` (an attachment or the sticker of the record being saved) sealed whole into its own row, and its
// place in the stored record, `shell`, left without the data and marked lazy. The shell is a copy of the
// image whose data is a null placeholder (see without_image_data).
Result<void> split_image(const RecordCipher& cipher, std::string_view room, std::string_view message,
                         std::int64_t slot, const Json& image, Json& shell, std::vector<ImageRow>& rows) {
  if (!is_image_with_data(&image)) return {};
  Result<Bytes> sealed = seal_record(cipher, media_label(room, message, slot), image);
  if (!sealed) return std::unexpected(sealed.error());
  rows.push_back(ImageRow{slot, std::move(*sealed)});
  swap_remove(shell, "data");
  shell["lazy"] = true;
  return {};
}

// A copy of the image with its data replaced by null: the member stays where it was, so that removing it
// leaves the members in the order removing it from the image itself would.
Json image_shell(const Json& image) {
  if (!is_image_with_data(&image)) return image;
  Json shell = Json::object();
  bool placed = false;  // the first "data", the one a look-up finds
  for (const auto& [key, value] : image.items()) {
    const bool data = !placed && key == "data";
    placed = placed || data;
    append_new_member(shell, key, data ? Json() : value);
  }
  return shell;
}

// A copy of the message record without the image data of its attachments and sticker (image_shell): the
// data, several MB of text for a photo, is sealed from the record itself and never copied.
Json without_image_data(const Json& record) {
  Json copy = Json::object();
  bool attachments_seen = false;  // only the first of a key is the one a look-up finds
  bool sticker_seen = false;
  for (const auto& [key, value] : record.items()) {
    const bool first_attachments = !attachments_seen && key == "attachments";
    const bool first_sticker = !sticker_seen && key == "sticker";
    attachments_seen = attachments_seen || first_attachments;
    sticker_seen = sticker_seen || first_sticker;
    if (first_attachments && value.is_array()) {
      Json attachments = Json::array();
      attachments.get_ref<Json::array_t&>().reserve(value.size());
      for (const Json& image : value) attachments.push_back(image_shell(image));
      append_new_member(copy, key, std::move(attachments));
    } else if (first_sticker) {
      append_new_member(copy, key, image_shell(value));
    } else {
      append_new_member(copy, key, value);
    }
  }
  return copy;
}

// True when the record's attachments or sticker still carry image content to split off.
bool holds_image_data(const Json& record) {
  if (!record.is_object()) return false;
  if (is_image_with_data(get_member(record, "sticker"))) return true;
  const Json* attachments = get_member(record, "attachments");
  if (attachments == nullptr || !attachments->is_array()) return false;
  return std::any_of(attachments->begin(), attachments->end(),
                     [](const Json& image) { return is_image_with_data(&image); });
}

bool is_withdrawn(const Json& record) { return get_bool(record, "withdrawn").value_or(false); }

// Steps a bound statement that selects one sealed payload and opens it: nullopt when there is no row,
// `read_failed` when the step or the column fails, and open_record's texts.
Result<std::optional<Json>> open_payload_row(const RecordCipher& cipher, Statement& statement,
                                             std::string_view label, std::string_view read_failed) {
  switch (statement.step()) {
    case Step::done:
      return std::optional<Json>();
    case Step::failed:
      return err_text(read_failed);
    case Step::row:
      break;
  }
  std::optional<ByteView> payload = statement.column_blob(0);
  if (!payload) return err_text(read_failed);
  Result<Json> value = open_record(cipher, label, *payload);
  if (!value) return std::unexpected(value.error());
  return std::optional<Json>(std::move(*value));
}

// Steps a bound statement selecting (id, arrival, payload) and opens the message: nullopt after the last row,
// kRecordReadFailed when the step fails, `columns_invalid` when a column is missing, and open_record's texts.
Result<std::optional<StoredMessage>> next_message_row(RecordStore& store, std::string_view room,
                                                      Statement& rows, std::string_view columns_invalid) {
  switch (rows.step()) {
    case Step::done:
      return std::optional<StoredMessage>();
    case Step::failed:
      return err_text(kRecordReadFailed);
    case Step::row:
      break;
  }
  std::optional<std::string_view> id = rows.column_text(0);
  std::optional<std::int64_t> arrival = rows.column_int(1);
  std::optional<ByteView> payload = rows.column_blob(2);
  if (!id || !arrival || !payload) return err_text(columns_invalid);
  Result<Json> record = open_record(store.cipher(), message_label(room, *id), *payload);
  if (!record) return std::unexpected(record.error());
  return StoredMessage{std::string(*id), *arrival, std::move(*record)};
}

// Seals `value` under `label` and upserts it as the payload of the row `id` (`upsert` binds ?1 id, ?2
// payload). Errors: seal_record's texts, `write_failed`.
Result<void> put_sealed_row(RecordStore& store, std::string_view upsert, std::string_view id,
                            std::string_view label, const Json& value, std::string_view write_failed) {
  Result<Bytes> sealed = seal_record(store.cipher(), label, value);
  if (!sealed) return std::unexpected(sealed.error());
  std::optional<Statement> statement = store.database().prepare(upsert);
  if (!statement || !statement->bind_text(1, id) || !statement->bind_blob(2, *sealed) || !statement->run()) {
    return err_text(write_failed);
  }
  return {};
}

}  // namespace

// ---- labels ----

namespace {

// One allocation per label: a page opens a record, and so builds a label, for every row.
template <class... Parts>
std::string joined(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ...));
  (out.append(std::string_view(parts)), ...);
  return out;
}

}  // namespace

std::string room_label(std::string_view room) { return joined("Morvel-cache|1|room|", room); }

std::string message_label(std::string_view room, std::string_view message) {
  return joined("Morvel-cache|1|message|", room, "|", message);
}

std::string media_label(std::string_view room, std::string_view message, std::int64_t slot) {
  return joined("Morvel-media|1|", room, "|", message, "|", std::to_string(slot));
}

std::string vault_label(std::string_view name) { return joined("Morvel-vault|1|", name); }

// ---- sealing ----

namespace {

// The value's compact text appended to `out`, as it is sealed. Errors: kRecordFormatInvalid.
Result<void> record_text(const Json& value, SecretBytes& out) {
  // Opening reads records back with the nesting limit of every JSON reader: a deeper one would be sealed and
  // then never open again, failing every page of history that holds it.
  if (!nesting_within_limit(value)) return err_text(kRecordFormatInvalid);
  try {
    compact_secret_into(value, out);
  } catch (const Json::exception&) {
    return err_text(kRecordFormatInvalid);
  }
  return {};
}

// What a thread keeps of its plaintext buffers between records. The record of a busy room (thousands of
// message ids) is a few hundred KB and is written and read at every change, so that much is kept; a buffer
// grown by a large image is released rather than kept.
constexpr std::size_t kKeptPlaintextCapacity = 1024 * 1024;

// Seals `text` into `payload` (resized to fit): nonce, ciphertext, tag.
void seal_text_into(const RecordCipher& cipher, std::string_view label, ByteView text, Bytes& payload) {
  payload.resize(kSealNonceSize + text.size() + kSealTagSize);
  fill_public_random(std::span<std::uint8_t>(payload.data(), kSealNonceSize));
  cipher.seal_into(ByteView(payload.data(), kSealNonceSize), as_bytes(label), text,
                   payload.data() + kSealNonceSize);
}

// Appends a record's text to the payload it is sealed in. A block the text outgrows is zeroed before it is
// released, as a wiping buffer's is; the last one is encrypted in place, which overwrites the text.
class PayloadSink final : public JsonTextSink {
 public:
  explicit PayloadSink(Bytes& out) : out_(out) {}
  void append(const char* text, std::size_t size) override {
    if (size > out_.capacity() - out_.size()) {
      Bytes grown;
      grown.reserve(std::max(out_.capacity() * 2, out_.size() + size));
      grown.insert(grown.end(), out_.data(), out_.data() + out_.size());
      cleanse(out_.data(), out_.size());
      out_.swap(grown);
    }
    // As bytes, so that the text is copied whole rather than character by character.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    out_.insert(out_.end(), bytes, bytes + size);
  }

 private:
  Bytes& out_;
};

}  // namespace

Result<Bytes> seal_record(const RecordCipher& cipher, std::string_view label, const Json& value) {
  // The text is written straight into the payload after the nonce's place and encrypted where it lies: no
  // plaintext buffer beside the payload, which for an image is several MB more to fill, wipe and free.
  if (!nesting_within_limit(value)) return err_text(kRecordFormatInvalid);
  Bytes payload;
  payload.reserve(kSealNonceSize + compact_size_hint(value) + kSealTagSize);
  payload.resize(kSealNonceSize);
  PayloadSink sink(payload);
  try {
    write_compact(value, sink);
  } catch (const Json::exception&) {
    cleanse(payload.data(), payload.size());
    return err_text(kRecordFormatInvalid);
  }
  const std::size_t text_size = payload.size() - kSealNonceSize;
  static constexpr std::array<char, kSealTagSize> kTagPlace{};
  sink.append(kTagPlace.data(), kTagPlace.size());
  fill_public_random(std::span<std::uint8_t>(payload.data(), kSealNonceSize));
  std::uint8_t* const text = payload.data() + kSealNonceSize;
  cipher.seal_into(ByteView(payload.data(), kSealNonceSize), as_bytes(label), ByteView(text, text_size),
                   text);
  return payload;
}

Result<Bytes> seal_record(ByteView key, std::string_view label, const Json& value) {
  std::optional<RecordCipher> cipher = record_cipher(key);
  if (!cipher) {
    // The text is written before the encryption refuses the key: a value that cannot be written says so
    // first.
    if (!nesting_within_limit(value)) return err_text(kRecordFormatInvalid);
    try {
      wipe_secret(compact_secret(value));
    } catch (const Json::exception&) {
      return err_text(kRecordFormatInvalid);
    }
    return err_text(kRecordSealFailed);
  }
  return seal_record(*cipher, label, value);
}

Result<Json> open_record(const RecordCipher& cipher, std::string_view label, ByteView payload) {
  if (payload.size() < kMinSealedSize) return err_text(kRecordDamaged);
  ByteView nonce = payload.first(kSealNonceSize);
  ByteView ciphertext = payload.subspan(kSealNonceSize, payload.size() - kMinSealedSize);
  ByteView tag = payload.last(kSealTagSize);
  // One plaintext buffer per thread, reused: a page opens fifty records in a row, and a fresh buffer for each
  // (allocated, zeroed, wiped, freed) cost more than the parse of the record. It is sized without being
  // zeroed first, since the decryption writes all of it: an image's record is several MB.
  using PlainText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  thread_local PlainText plaintext;
  // Every use ends with the text zeroed; a buffer grown past what is kept is released, which zeroes it whole.
  struct EndOfUse {
    PlainText& text;
    ~EndOfUse() {
      if (text.capacity() > kKeptPlaintextCapacity) {
        PlainText().swap(text);
        return;
      }
      cleanse(text.data(), text.size());
      text.clear();
    }
  } end_of_use{plaintext};
  bool opened = false;
  // The length is the ciphertext's, not the one handed to the operation (which may be the whole capacity).
  plaintext.resize_and_overwrite(ciphertext.size(), [&](char* out, std::size_t) {
    opened = cipher.open_into(nonce, as_bytes(label), ciphertext, tag, reinterpret_cast<std::uint8_t*>(out));
    return ciphertext.size();  // kept whole even when refused, so that whatever was written is zeroed with it
  });
  if (!opened) return err_text(kRecordLocked);
  std::optional<Json> value = parse_json(std::string_view(plaintext));
  if (!value) return err_text(kRecordFormatInvalid);
  return std::move(*value);
}

Result<Json> open_record(ByteView key, std::string_view label, ByteView payload) {
  // A payload too short to be a seal is damaged whatever the key.
  if (payload.size() < kMinSealedSize) return err_text(kRecordDamaged);
  std::optional<RecordCipher> cipher = record_cipher(key);
  if (!cipher) return err_text(kRecordLocked);
  return open_record(*cipher, label, payload);
}

// ---- the store ----

Result<RecordStore> open_record_store(std::string_view path, ByteView key, std::uint64_t room_quota) {
  std::optional<RecordCipher> cipher = record_cipher(key);
  if (!cipher) return err_text(kStoreOpenFailed);
  // SQLite reads a name that begins with "file:" as a URI whose parameters could open another file, open it
  // read-only or in memory: a database path is only ever a path.
  if (path.find('\0') != std::string_view::npos || path.starts_with("file:"))
    return err_text(kStoreOpenFailed);
  if (!owner_only_files(std::string(path))) return err_text(kStoreOpenFailed);
  std::optional<sqlite::Database> database = sqlite::Database::open(path);
  if (!database) return err_text(kStoreOpenFailed);
  if (!database->set_busy_timeout(kBusyTimeoutMs)) return err_text(kStoreInitFailed);
  if (!database->execute(kSchema)) return err_text(kStoreInitFailed);
  if (!keep_room_usage(*database)) return err_text(kStoreInitFailed);
  return RecordStore(std::move(*database), std::move(*cipher), room_quota);
}

Result<std::optional<Json>> vault_get(RecordStore& store, std::string_view name) {
  std::optional<Statement> statement = store.database().prepare(kVaultSelect);
  if (!statement || !statement->bind_text(1, name)) return err_text(kVaultReadFailed);
  return open_payload_row(store.cipher(), *statement, vault_label(name), kVaultReadFailed);
}

Result<void> vault_put(RecordStore& store, std::string_view name, const Json& value) {
  return put_sealed_row(store, kVaultUpsert, name, vault_label(name), value, kVaultWriteFailed);
}

Result<void> begin_import(RecordStore& store) {
  if (store.database().in_transaction()) return err_text(kRecordOperationBusy);
  settle_ledger(store, false, data_version(store.database()));
  if (!store.database().execute("BEGIN IMMEDIATE")) return err_text(kImportStartFailed);
  // The import's transaction holds a whole room: with the usual page cache its changed pages would be
  // written out and read back again and again as it grows. The cache is widened while it lasts (a failure
  // only costs speed).
  (void)store.database().execute(kImportCacheSize);
  return {};
}

Result<void> finish_import(RecordStore& store, bool commit) {
  const bool finished = store.database().execute(commit ? "COMMIT" : "ROLLBACK");
  (void)store.database().execute(kUsualCacheSize);
  bool rolled_back = finished && !commit;
  // A COMMIT that fails (a deferred constraint, a full disk) leaves the transaction open; every later save
  // would join it and be lost with it. The import is abandoned instead.
  if (!finished && store.database().in_transaction()) rolled_back = store.database().execute("ROLLBACK");
  RoomUsageLedger& ledger = store.usage_ledger();
  for (auto& [room, before] : ledger.before_transaction) {
    if (finished && commit) continue;
    // Rolled back: the totals are what they were. Otherwise the outcome is unknown, so read them again.
    if (rolled_back && before) {
      ledger.totals[room] = *before;
    } else {
      ledger.totals.erase(room);
    }
  }
  ledger.before_transaction.clear();
  if (!finished) return err_text(kImportFinishFailed);
  return {};
}

// ---- rooms, messages and images ----

Result<void> save_room(RecordStore& store, std::string_view room, const Json& room_record) {
  Result<Bytes> sealed = seal_record(store.cipher(), room_label(room), room_record);
  if (!sealed) return std::unexpected(sealed.error());
  sqlite::Database& database = store.database();
  settle_ledger(store, database.in_transaction(), data_version(database));
  // A kept total follows the size of the room row; without one there is nothing to follow.
  std::optional<std::uint64_t> total = kept_total(store.usage_ledger(), room);
  std::optional<std::uint64_t> old_room;
  if (total) old_room = usage_query(database, kRoomRowUsage, room);
  std::optional<Statement> statement = database.prepare(kRoomUpsert);
  if (!statement || !statement->bind_text(1, room) || !statement->bind_blob(2, *sealed) ||
      !statement->run()) {
    // A failed single statement changes nothing, but inside an outer transaction be safe rather than exact.
    if (total && database.in_transaction()) note_total(store, room, std::nullopt, true);
    return err_text(kRoomSaveFailed);
  }
  if (total) {
    note_total(store, room,
               old_room && *old_room <= *total
                   ? std::optional<std::uint64_t>(saturating_add(*total - *old_room, sealed->size()))
                   : std::nullopt,
               database.in_transaction());
  }
  return {};
}

namespace {

// save_message, and without `room_record` save_message_only: the room row is then neither written nor
// counted as replaced (it stays as stored).
Result<void> save_rows(RecordStore& store, std::string_view room, const Json* room_record,
                       std::optional<MessageToSave> message) {
  sqlite::Database& database = store.database();
  // The room record's text is written first (a value that cannot be written fails before anything else) and
  // sealed once it is known to differ from the stored one.
  // The room record is written at every change of the room and is the largest row a save writes (a few
  // hundred KB in a busy room): its text and its sealed form go through buffers the thread keeps, so a save
  // does not map, fault in and free that much memory twice.
  thread_local SecretBytes room_text;
  const ReusedBufferWipe wipe_room_text(room_text, kKeptPlaintextCapacity);
  thread_local Bytes sealed_room;
  struct EmptyAfterUse {
    Bytes& bytes;
    ~EmptyAfterUse() {
      bytes.clear();
      if (bytes.capacity() > kKeptPlaintextCapacity) Bytes().swap(bytes);
    }
  } empty_sealed_room{sealed_room};
  if (room_record != nullptr) {
    if (Result<void> written = record_text(*room_record, room_text); !written) return written;
  }

  Bytes sealed_message;
  std::vector<ImageRow> image_rows;
  bool withdrawn = false;
  if (message) {
    withdrawn = is_withdrawn(message->record);
    // Most messages carry no image content: they are sealed as given, without a working copy.
    Json stored;
    WipeOnExit wipe_stored{stored};
    const bool splits_images = holds_image_data(message->record);
    if (splits_images) {
      const Json& record = message->record;
      stored = without_image_data(record);
      if (const Json* attachments = get_member(record, "attachments");
          attachments != nullptr && attachments->is_array()) {
        Json& shells = stored["attachments"];
        for (std::size_t i = 0; i < attachments->size(); ++i) {
          Result<void> split = split_image(store.cipher(), room, message->id, static_cast<std::int64_t>(i),
                                           (*attachments)[i], shells[i], image_rows);
          if (!split) return split;
        }
      }
      if (const Json* sticker = get_member(record, "sticker"); sticker != nullptr) {
        Result<void> split = split_image(store.cipher(), room, message->id, kStickerSlot, *sticker,
                                         stored["sticker"], image_rows);
        if (!split) return split;
      }
    }
    Result<Bytes> sealed = seal_record(store.cipher(), message_label(room, message->id),
                                       splits_images ? stored : message->record);
    if (!sealed) return std::unexpected(sealed.error());
    sealed_message = std::move(*sealed);
  }

  // Inside a bulk import the writes join its transaction; otherwise the measuring and the writes are all or
  // nothing in one of their own (one read snapshot for the queries, a refusal rolls back an empty write).
  const bool joined = database.in_transaction();
  std::optional<OwnTransaction> transaction;
  if (!joined) {
    if (!run_fixed(database, "BEGIN")) return err_text(kSaveFailed);
    transaction.emplace(database);
  }
  // The connection's data version, then the two rows this save replaces; the first read opens the
  // transaction's snapshot, so both see the same state.
  const std::optional<std::int64_t> version = data_version(database);
  std::optional<RowSizes> sizes;
  bool room_unchanged = false;
  if (version) {
    std::optional<Statement> snapshot = database.prepare(kSaveSnapshot);
    const std::int64_t compared_size = room_record != nullptr && room_text.size() <= kComparedRoomText
                                           ? static_cast<std::int64_t>(room_text.size() + kMinSealedSize)
                                           : -1;
    if (snapshot && snapshot->bind_text(1, room) &&
        snapshot->bind_text(2, message ? message->id : std::string_view()) &&
        snapshot->bind_int(3, compared_size) && snapshot->step() == Step::row) {
      std::optional<std::int64_t> room_size = snapshot->column_int(0);
      std::optional<std::int64_t> message_size = snapshot->column_int(1);
      if (room_size && message_size && *room_size >= 0 && *message_size >= 0) {
        sizes = RowSizes{static_cast<std::uint64_t>(*room_size), static_cast<std::uint64_t>(*message_size)};
      }
      // A room record that has not changed is left as stored, as the database itself does with a row
      // rewritten to the same bytes.
      std::optional<ByteView> room_row = snapshot->column_blob(2);
      room_unchanged = room_record != nullptr && room_row &&
                       holds_same_room_text(store.cipher(), room, *room_row, view(room_text));
    }
  }
  settle_ledger(store, joined, version);
  if (!sizes) note_total(store, room, std::nullopt, joined);  // this save cannot be followed: read again
  const bool writes_room = room_record != nullptr && !room_unchanged;
  if (writes_room) seal_text_into(store.cipher(), room_label(room), view(room_text), sealed_room);

  // The room's total before and after this save, when known: what the write removes and adds.
  std::optional<std::uint64_t> total = kept_total(store.usage_ledger(), room);
  std::uint64_t removed = 0;
  std::uint64_t added = sealed_room.size();
  if (message) {
    // The quota counts sealed bytes. A save that does not grow the room is always allowed, so a full room can
    // still shrink. The room's total is read once from the usage table and then kept (RoomUsageLedger):
    // every figure is a lookup of one row by its key.
    if (!total) {
      total = usage_query(database, kRoomTotalUsage, room);
      if (!total) return err_text(kRoomUsageFailed);
      note_total(store, room, total, joined);
    }
    if (!sizes) {
      // Which measurement failed decides the text.
      if (!usage_query(database, kRoomRowUsage, room)) return err_text(kRoomUsageFailed);
      if (!usage_query(database, kMessageRowUsage, room, message->id)) return err_text(kMessageUsageFailed);
      return err_text(kRoomUsageFailed);
    }
    std::uint64_t replaced = saturating_add(writes_room ? sizes->room : 0, sizes->message);
    if (withdrawn) {
      std::optional<std::uint64_t> images = usage_query(database, kMessageMediaUsage, room, message->id);
      if (!images) return err_text(kMediaUsageFailed);
      replaced = saturating_add(replaced, *images);
    } else {
      for (const ImageRow& row : image_rows) {
        std::optional<std::uint64_t> old_image =
            usage_query(database, kMediaRowUsage, room, message->id, row.slot);
        if (!old_image) return err_text(kMediaUsageFailed);
        replaced = saturating_add(replaced, *old_image);
      }
    }
    std::uint64_t written = saturating_add(sealed_room.size(), sealed_message.size());
    for (const ImageRow& row : image_rows) written = saturating_add(written, row.payload.size());
    std::uint64_t rest = *total > replaced ? *total - replaced : 0;
    std::uint64_t projected = saturating_add(rest, written);
    if (projected > store.room_quota() && written > replaced) return err_text(kRoomQuotaReached);
    // What the rows hold afterwards: a withdrawn message's image rows are all deleted, the new ones with
    // them.
    removed = replaced;
    added = withdrawn ? saturating_add(sealed_room.size(), sealed_message.size()) : written;
  } else if (total && writes_room) {
    removed = sizes->room;  // `total` is kept only when `sizes` was read
  }

  Result<void> wrote = [&]() -> Result<void> {
    // The room row goes first: messages reference it and foreign keys are enforced.
    std::optional<Statement> statement;
    if (writes_room) {
      statement = database.prepare(kRoomUpsertInSave);
      if (!statement || !statement->bind_text(1, room) || !statement->bind_blob(2, sealed_room) ||
          !statement->run()) {
        return err_text(kSaveFailed);
      }
    }
    if (!message) return {};
    statement = database.prepare(kMessageUpsert);
    if (!statement || !statement->bind_text(1, room) || !statement->bind_text(2, message->id) ||
        !statement->bind_blob(3, sealed_message) || !statement->run()) {
      return err_text(kSaveFailed);
    }
    for (const ImageRow& row : image_rows) {
      // The previous image's statement goes back to the cache first, or every image after the first would
      // prepare the text again.
      statement.reset();
      statement = database.prepare(kMediaUpsert);
      if (!statement || !statement->bind_text(1, room) || !statement->bind_text(2, message->id) ||
          !statement->bind_int(3, row.slot) || !statement->bind_blob(4, row.payload) || !statement->run()) {
        return err_text(kMediaSaveFailed);
      }
    }
    if (withdrawn) {
      statement = database.prepare(kMediaDeleteOfMessage);
      if (!statement || !statement->bind_text(1, room) || !statement->bind_text(2, message->id) ||
          !statement->run()) {
        return err_text(kMediaRemoveFailed);
      }
    }
    return {};
  }();
  if (!wrote) {
    // Our own transaction rolls back and the total stays right; inside an outer one part of the save may
    // remain, so the total is read again next time.
    if (joined) note_total(store, room, std::nullopt, true);
    return wrote;
  }
  if (transaction && !transaction->commit()) return err_text(kSaveFailed);
  if (total) {
    note_total(store, room,
               removed <= *total ? std::optional<std::uint64_t>(saturating_add(*total - removed, added))
                                 : std::nullopt,
               joined);
  }
  return {};
}

}  // namespace

Result<void> save_message(RecordStore& store, std::string_view room, const Json& room_record,
                          std::optional<MessageToSave> message) {
  return save_rows(store, room, &room_record, message);
}

Result<void> save_message_only(RecordStore& store, std::string_view room, MessageToSave message) {
  return save_rows(store, room, nullptr, message);
}

Result<std::optional<Json>> read_message(RecordStore& store, std::string_view room, std::string_view id) {
  std::optional<Statement> statement = store.database().prepare(kMessageSelect);
  if (!statement || !statement->bind_text(1, room) || !statement->bind_text(2, id)) {
    return err_text(kMessageReadFailed);
  }
  return open_payload_row(store.cipher(), *statement, message_label(room, id), kMessageReadFailed);
}

Result<std::optional<StoredMessage>> read_message_record(RecordStore& store, std::string_view room,
                                                         Statement& rows) {
  return next_message_row(store, room, rows, kRecordReadFailed);
}

Result<std::optional<StoredMessage>> find_message_by_logical_id(RecordStore& store, std::string_view room,
                                                                std::string_view logical) {
  std::optional<Statement> statement = store.database().prepare(kMessageByLogicalId);
  if (!statement || !statement->bind_text(1, room) || !statement->bind_text(2, logical)) {
    return err_text(kRecordReadFailed);
  }
  return next_message_row(store, room, *statement, kRecordInvalid);
}

Result<std::vector<StoredMessage>> load_message_page(RecordStore& store, std::string_view room,
                                                     std::int64_t after, std::optional<std::int64_t> before,
                                                     std::uint64_t limit) {
  std::uint64_t count = std::clamp<std::uint64_t>(limit, 1, kMaxPageSize);
  std::optional<Statement> statement = store.database().prepare(kMessagePage);
  if (!statement || !statement->bind_text(1, room) || !statement->bind_int(2, after) ||
      !statement->bind_int(3, before.value_or(std::numeric_limits<std::int64_t>::max())) ||
      !statement->bind_int(4, static_cast<std::int64_t>(count))) {
    return err_text(kRecordReadFailed);
  }
  std::vector<StoredMessage> page;
  page.reserve(count);
  auto fail = [&page](std::string text) -> Result<std::vector<StoredMessage>> {
    for (StoredMessage& opened : page) wipe_json(opened.record);
    return std::unexpected(std::move(text));
  };
  for (;;) {
    Step step = statement->step();
    if (step == Step::done) break;
    if (step == Step::failed) return fail(std::string(kRecordReadFailed));
    std::optional<std::int64_t> arrival = statement->column_int(0);
    std::optional<std::string_view> id = statement->column_text(1);
    std::optional<ByteView> payload = statement->column_blob(2);
    if (!arrival || !id || !payload) return fail(std::string(kRecordReadFailed));
    Result<Json> record = open_record(store.cipher(), message_label(room, *id), *payload);
    if (!record) return fail(std::move(record.error()));
    page.push_back(StoredMessage{std::string(*id), *arrival, std::move(*record)});
  }
  std::reverse(page.begin(), page.end());
  return page;
}

Result<std::uint64_t> count_messages(RecordStore& store, std::string_view room) {
  std::optional<std::uint64_t> count = usage_query(store.database(), kMessageCount, room);
  if (!count) return err_text(kCountFailed);
  return *count;
}

Result<std::optional<Json>> read_media_slot(RecordStore& store, std::string_view room,
                                            std::string_view message, std::int64_t slot) {
  {
    std::optional<Statement> statement = store.database().prepare(kMediaSelect);
    if (!statement || !statement->bind_text(1, room) || !statement->bind_text(2, message) ||
        !statement->bind_int(3, slot)) {
      return err_text(kMediaReadFailed);
    }
    Result<std::optional<Json>> image =
        open_payload_row(store.cipher(), *statement, media_label(room, message, slot), kMediaReadFailed);
    if (!image || *image) return image;
  }
  // A record stored before images were split off still holds them inline.
  Result<std::optional<Json>> record = read_message(store, room, message);
  if (!record || !*record) return record;
  WipeOnExit wipe_record{**record};
  const Json* image = nullptr;
  if (slot == kStickerSlot) {
    image = get_member(**record, "sticker");
  } else if (const Json* attachments = get_member(**record, "attachments");
             slot >= 0 && attachments != nullptr && attachments->is_array() &&
             static_cast<std::uint64_t>(slot) < attachments->size()) {
    image = &(*attachments)[static_cast<std::size_t>(slot)];
  }
  if (image == nullptr || !image->is_object() || !image->contains("data")) return std::optional<Json>();
  return std::optional<Json>(*image);
}

Result<LoadedRooms> load_rooms(RecordStore& store) {
  std::optional<Statement> statement = store.database().prepare(kRoomsSelect);
  if (!statement) return err_text(kRoomsReadFailed);
  LoadedRooms rooms;
  for (;;) {
    Step step = statement->step();
    if (step == Step::done) break;
    std::optional<std::string_view> id;
    std::optional<ByteView> payload;
    if (step == Step::row) {
      id = statement->column_text(0);
      payload = statement->column_blob(1);
    }
    if (!id || !payload) {
      for (auto& opened : rooms.opened) wipe_json(opened.second);
      return err_text(kRoomsReadFailed);
    }
    // One room that does not open (another key, damage) must not keep the others from opening.
    Result<Json> record = open_record(store.cipher(), room_label(*id), *payload);
    if (record) {
      rooms.opened.emplace_back(std::string(*id), std::move(*record));
    } else {
      rooms.unopened.emplace_back(*id);
    }
  }
  return rooms;
}

Result<void> remove_room_records(RecordStore& store, std::string_view room) {
  sqlite::Database& database = store.database();
  if (database.in_transaction() || !database.execute("BEGIN")) return err_text(kRecordsBusy);
  OwnTransaction transaction(database);
  {
    // Image rows go with their messages (foreign-key cascade).
    std::optional<Statement> statement = database.prepare(kMessagesDeleteOfRoom);
    if (!statement || !statement->bind_text(1, room) || !statement->run())
      return err_text(kRecordsRemoveFailed);
    statement = database.prepare(kRoomDelete);
    if (!statement || !statement->bind_text(1, room) || !statement->run()) return err_text(kRoomRemoveFailed);
  }
  if (!transaction.commit()) return err_text(kRoomRemoveFailed);
  // Nothing of the room is left; its next save reads an empty room.
  store.usage_ledger().totals.erase(std::string(room));
  return {};
}

std::optional<std::uint64_t> kept_room_usage(const RecordStore& store, std::string_view room) {
  return kept_total(store.usage_ledger(), room);
}

}  // namespace morvel
