// The sealed record store `chat.sqlite`: rooms, messages, their images and the vault of named settings, every
// payload sealed with AES-256-GCM under the record key and a context label naming its kind and identifiers.
// Used by the local records (opening, room persistence, import) and by service control (vault). Every call
// runs while the caller holds the local records' lock; the store is never used by two threads at once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvel/bytes.h"
#include "morvel/crypto.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "morvel/sqlite.h"

namespace morvel {

inline constexpr std::string_view kStoreOpenFailed = "无法打开本地记录";
inline constexpr std::string_view kStoreInitFailed = "本地记录初始化失败";
// Declared for completeness: the random source aborts the process rather than fail (random.h).
inline constexpr std::string_view kRandomUnavailable = "安全随机数不可用";
inline constexpr std::string_view kRecordFormatInvalid = "记录格式无效";
inline constexpr std::string_view kRecordSealFailed = "记录加密失败";
inline constexpr std::string_view kRecordDamaged = "记录损坏";
inline constexpr std::string_view kRecordLocked = "记录无法解锁";
inline constexpr std::string_view kVaultReadFailed = "读取设置失败";
inline constexpr std::string_view kVaultWriteFailed = "保存设置失败";
inline constexpr std::string_view kRecordOperationBusy = "记录操作忙";
inline constexpr std::string_view kImportStartFailed = "无法开始导入";
inline constexpr std::string_view kImportFinishFailed = "无法完成导入";
inline constexpr std::string_view kRecordReadFailed = "读取记录失败";
inline constexpr std::string_view kRecordInvalid = "记录无效";
inline constexpr std::string_view kRoomSaveFailed = "保存房间失败";
inline constexpr std::string_view kRoomUsageFailed = "统计房间空间失败";
inline constexpr std::string_view kMessageUsageFailed = "统计消息空间失败";
inline constexpr std::string_view kMediaUsageFailed = "统计图片空间失败";
inline constexpr std::string_view kRoomQuotaReached =
    "本房间保存空间已达256MB，请删除不需要的房间或创建新房间";
inline constexpr std::string_view kSaveFailed = "保存失败";
inline constexpr std::string_view kMediaSaveFailed = "保存图片失败";
inline constexpr std::string_view kMediaRemoveFailed = "移除图片失败";
inline constexpr std::string_view kMessageReadFailed = "读取消息失败";
inline constexpr std::string_view kCountFailed = "统计记录失败";
inline constexpr std::string_view kMediaReadFailed = "读取图片失败";
inline constexpr std::string_view kRoomsReadFailed = "读取房间失败";
inline constexpr std::string_view kRecordsBusy = "记录忙";
inline constexpr std::string_view kRecordsRemoveFailed = "移除记录失败";
inline constexpr std::string_view kRoomRemoveFailed = "移除房间失败";

// Sealed payload: 12-byte nonce, ciphertext, 16-byte tag.
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kMinSealedSize = kSealNonceSize + kSealTagSize;
// Sealed bytes a room may occupy: its own row, its message rows and its image rows.
inline constexpr std::uint64_t kRoomQuotaBytes = 268'435'456;
// The image slot of a message's sticker; attachments use 0, 1, ...
inline constexpr std::int64_t kStickerSlot = -1;
inline constexpr std::size_t kMaxPageSize = 100;

// ---- context labels (the associated data of each kind of record) ----
std::string room_label(std::string_view room);
std::string message_label(std::string_view room, std::string_view message);
std::string media_label(std::string_view room, std::string_view message, std::int64_t slot);
std::string vault_label(std::string_view name);

// ---- sealing ----
// nonce + AES-256-GCM ciphertext of the value's compact JSON text + tag, with `label` as associated data.
// Errors: kRecordFormatInvalid (a string that is not UTF-8), kRecordSealFailed (also for a key not 32 bytes).
Result<Bytes> seal_record(ByteView key, std::string_view label, const Json& value);
Result<Bytes> seal_record(const RecordCipher& cipher, std::string_view label, const Json& value);
// The value sealed under `label`; any JSON value. The plaintext is wiped; the caller wipes the value
// (`wipe_json`) when done. Errors: kRecordDamaged (under 28 bytes), kRecordLocked (wrong key, label or bytes;
// also a key not 32 bytes), kRecordFormatInvalid.
Result<Json> open_record(ByteView key, std::string_view label, ByteView payload);
Result<Json> open_record(const RecordCipher& cipher, std::string_view label, ByteView payload);

// ---- the store ----
// Each room's sealed bytes as this connection sees them, so the quota check of a save costs the same in a
// full room as in an empty one. A room's total is read from the store's usage table (one row, kept by the
// database's triggers) the first time the room is written, then follows every write of the store. Totals
// changed inside a transaction the store did not open itself (the bulk import) remember their value before
// it: restored on rollback, dropped when the outcome is unknown. A commit by another connection (PRAGMA
// data_version) drops every total.
struct RoomUsageLedger {
  std::unordered_map<std::string, std::uint64_t> totals;
  // Rooms changed inside the open outer transaction: room -> total before it (nullopt: not known then).
  std::unordered_map<std::string, std::optional<std::uint64_t>> before_transaction;
  std::optional<std::int64_t> data_version;
};

// The open database with the record key. Releasing it wipes the key, empties the statement cache and closes
// the connection.
class RecordStore {
 public:
  RecordStore(RecordStore&&) noexcept = default;
  RecordStore& operator=(RecordStore&&) noexcept = default;

  // The connection, for the row reader's callers and for inspection in tests.
  sqlite::Database& database() { return database_; }
  const RecordCipher& cipher() const { return cipher_; }
  std::uint64_t room_quota() const { return room_quota_; }
  // The running totals of the rooms' sealed bytes, kept by the operations below.
  RoomUsageLedger& usage_ledger() { return usage_; }
  const RoomUsageLedger& usage_ledger() const { return usage_; }

 private:
  friend Result<RecordStore> open_record_store(std::string_view path, ByteView key, std::uint64_t room_quota);
  RecordStore(sqlite::Database database, RecordCipher cipher, std::uint64_t room_quota)
      : database_(std::move(database)), cipher_(std::move(cipher)), room_quota_(room_quota) {}

  sqlite::Database database_;
  RecordCipher cipher_;
  std::uint64_t room_quota_;
  RoomUsageLedger usage_;
};

// Opens or creates the database at `path` (write-ahead log, secure delete, full synchronous writes, foreign
// keys, 1,000 ms busy timeout) and creates the tables when missing. A store written before the usage table
// (each room's sealed bytes, kept by triggers) gets it on its first open, filled from its rows in one
// transaction. `room_quota` is the per-room limit of sealed bytes. Errors: kStoreOpenFailed (NUL in the
// path, cannot open, key not 32 bytes), kStoreInitFailed.
Result<RecordStore> open_record_store(std::string_view path, ByteView key,
                                      std::uint64_t room_quota = kRoomQuotaBytes);

// A copy of the open store's record key in a buffer that wipes itself; the caller holds the records' lock
// only for the copy and hands the key on (the protection switch keeps the same key, it never makes one).
inline SecretBytes record_key_copy(const RecordStore& store) { return store.cipher().key_copy(); }

// The vault item's value, or nullopt when it was never written. Errors: kVaultReadFailed; open_record's
// texts.
Result<std::optional<Json>> vault_get(RecordStore& store, std::string_view name);
// Inserts or replaces. Errors: seal_record's texts; kVaultWriteFailed.
Result<void> vault_put(RecordStore& store, std::string_view name, const Json& value);

// Opens the bulk-import transaction (the write lock at once); the writes below join it until finish_import.
// Errors: kRecordOperationBusy (a transaction is already open), kImportStartFailed.
Result<void> begin_import(RecordStore& store);
// Commits (`commit` true) or rolls back the import transaction. Errors: kImportFinishFailed.
Result<void> finish_import(RecordStore& store, bool commit);

// ---- rooms, messages and images ----
struct StoredMessage {
  std::string id;
  std::int64_t arrival = 0;
  Json record;
};

struct MessageToSave {
  std::string_view id;
  const Json& record;
};

struct LoadedRooms {
  std::vector<std::pair<std::string, Json>> opened;  // (room id, room record), in the database's order
  std::vector<std::string> unopened;                 // ids of rooms whose record does not open
};

// Inserts or replaces the room record. Errors: seal_record's texts; kRoomSaveFailed.
Result<void> save_room(RecordStore& store, std::string_view room, const Json& room_record);

// Saves the room record and, when given, one message: image `data` of its attachments and sticker is sealed
// into rows of its own and the stored record keeps `lazy` true in its place. Refused without writing when the
// save would grow the room beyond the store's quota. A withdrawn message loses its image rows. Joins an open
// import transaction, otherwise writes in one of its own. Errors: seal_record's texts; kRoomUsageFailed,
// kMessageUsageFailed, kMediaUsageFailed, kRoomQuotaReached, kSaveFailed, kMediaSaveFailed,
// kMediaRemoveFailed.
Result<void> save_message(RecordStore& store, std::string_view room, const Json& room_record,
                          std::optional<MessageToSave> message);

// save_message for a room whose row is already stored, leaving that row as it is: for a bulk import, which
// writes the room record before its messages and again after them, inside the import's transaction (the rows
// in between would never be seen). The quota counts the room row at its stored size. Errors: those of
// save_message (kSaveFailed also when the room row is missing).
Result<void> save_message_only(RecordStore& store, std::string_view room, MessageToSave message);

// The message record, or nullopt when there is no such row. Errors: kMessageReadFailed; open_record's texts.
Result<std::optional<Json>> read_message(RecordStore& store, std::string_view room, std::string_view id);

// Steps `rows` (columns: message id, arrival, payload) once: the next message opened with its label, nullopt
// when the rows are exhausted. Errors: kRecordReadFailed; open_record's texts.
Result<std::optional<StoredMessage>> read_message_record(RecordStore& store, std::string_view room,
                                                         sqlite::Statement& rows);

// The first message whose id, after its first ":" (or whole, without one), is `logical`; nullopt when none.
// Errors: kRecordReadFailed, kRecordInvalid; open_record's texts.
Result<std::optional<StoredMessage>> find_message_by_logical_id(RecordStore& store, std::string_view room,
                                                                std::string_view logical);

// The newest messages with `after` < arrival < `before` (absent: no upper bound), at most `limit` (0 counts
// as 1, above 100 as 100), oldest first. One payload that does not open fails the page. Errors:
// kRecordReadFailed; open_record's texts.
Result<std::vector<StoredMessage>> load_message_page(RecordStore& store, std::string_view room,
                                                     std::int64_t after, std::optional<std::int64_t> before,
                                                     std::uint64_t limit);

// The number of message rows of the room. Errors: kCountFailed.
Result<std::uint64_t> count_messages(RecordStore& store, std::string_view room);

// The image object (with `data`) of the slot (kStickerSlot for the sticker), falling back to the inline image
// of a message stored before images were split off; nullopt when there is none. Errors: kMediaReadFailed;
// read_message's and open_record's texts.
Result<std::optional<Json>> read_media_slot(RecordStore& store, std::string_view room,
                                            std::string_view message, std::int64_t slot);

// Every room: those that open, and the ids of those that do not (left untouched). Errors: kRoomsReadFailed.
Result<LoadedRooms> load_rooms(RecordStore& store);

// The room's sealed bytes (its row, its message rows and its image rows) as the store keeps them for the
// quota check; nullopt while the store has not read them yet (no save in this room since it was opened, or
// the total was dropped: another connection wrote, an import's outcome was unknown). For inspection.
std::optional<std::uint64_t> kept_room_usage(const RecordStore& store, std::string_view room);

// Deletes the room with its messages and images, all or nothing.
// Errors: kRecordsBusy (a transaction such as an import is open), kRecordsRemoveFailed, kRoomRemoveFailed.
Result<void> remove_room_records(RecordStore& store, std::string_view room);

}  // namespace morvel
