// The user's rooms while the program runs: the stored room record `Meta` (its JSON form and its wiping), the
// open room `RoomEntry` with its signals, the open local records `LocalRecords`, and room persistence
// (creating, reopening, storing and listing rooms). Used by the opening of the records, the import, the room
// domain, the transports, the mailbox client, the front-end bridge and the diagnostics. Every operation on
// `LocalRecords` runs with its lock held by the caller and never waits.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvel/bytes.h"
#include "morvel/clock.h"
#include "morvel/guarded.h"
#include "morvel/identity.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/record_store.h"
#include "morvel/result.h"
#include "morvel/secret.h"

namespace morvel {

// signals.h; kept out of this header, which nearly every module includes.
class WakeSignal;
template <class T>
class WatchSender;

// Messages of room persistence ("记录忙" kRecordsBusy and "保存失败" kSaveFailed are the record store's).
inline constexpr std::string_view kRoomAwaitsUnlockJoin = "这个房间的原记录待解锁，请保留原密钥后重试";
inline constexpr std::string_view kAliasInvalid = "昵称最多80个字符，不能包含控制字符";
inline constexpr std::string_view kRoomAwaitsUnlockWrite = "这个房间的原记录待解锁，不能覆盖";
inline constexpr std::string_view kMessageIdInvalid = "消息标识无效";
inline constexpr std::string_view kRoomKeyStillWrong =
    "系统授权已完成，但当前密钥仍无法解开这个旧房间。需要原来的本机密钥；原记录已保留。";
inline constexpr std::string_view kRoomRecordUnreadable = "本机房间记录无法读取，原记录已保留。";
// "设备身份损坏" (kDeviceIdentityDamaged) is the device identity's own text (identity.h).
// The reader's own refusal. Never shown: every caller answers its own message instead.
inline constexpr std::string_view kRoomMetaInvalid = "房间记录格式无效";

// The display name of a room created without one.
inline constexpr std::string_view kDefaultRoomName = "私密房间";
// The status of every entry when it is created.
inline constexpr std::string_view kRoomConnecting = "connecting";
// Stored per-message deadlines fire at most this long after a room is opened (they are checked again then).
inline constexpr std::uint64_t kMaxRearmedMessageDelayMs = 30'000;
inline constexpr std::size_t kMaxAliasChars = 80;
inline constexpr std::size_t kMaxRoomNameChars = 40;

// ---- the stored room record ----

// Look-ups in the lists of a room that grow with its history (`messageIds`, `authors`, `offlineSeen`,
// `readSent` in `extra`): text -> position, built from the list on first use and kept up to date by the
// appends made through room_list_add and register_author. Any other change of a list is noticed (its buffer,
// length, first or last text differ) and the list is indexed again. Never stored; a copy starts empty.
class RoomListIndex {
 public:
  RoomListIndex() = default;
  RoomListIndex(const RoomListIndex&) {}
  RoomListIndex(RoomListIndex&&) noexcept = default;
  RoomListIndex& operator=(const RoomListIndex&) {
    lists_.clear();
    return *this;
  }
  RoomListIndex& operator=(RoomListIndex&&) noexcept = default;
  void swap(RoomListIndex& other) noexcept { lists_.swap(other.lists_); }

  struct List {
    const void* data = nullptr;
    std::size_t size = 0;
    std::string first;
    std::string last;
    std::unordered_map<std::string, std::size_t> at;
  };
  // The index of `list` (an array of texts, or an object for `authors`), built again when it is stale.
  List& of(std::string_view key, const Json& list);
  // Records that `text` was appended to `list` as its last element; `index` was current before the append.
  static void appended(List& index, const Json& list, std::string_view text);

 private:
  std::unordered_map<std::string, List> lists_;
};

// The room's offline keys as imported from `extra.offlineKeys` (rooms/domain.h), kept with the room so that
// each envelope does not derive them again.
struct OfflineKeyCache;
// The room code as decoded, for a code whose decoding does not depend on the time (rooms/domain.h).
struct DecodedRoomCache;

// One room as it is stored. Releasing a `Meta` (destruction, or being assigned over) first zeroes its texts
// (`wipe_meta`); copies are independent and each wipes itself.
struct Meta {
  std::string code;  // the room code or invitation text the room was joined with
  std::string peer;  // this device's member id in the room (22 characters)
  std::string alias;
  std::string name;
  std::optional<Json> room_name;  // {name, counter, author} shared with the members; none: null
  std::unordered_map<std::string, Json> members;  // member id -> member record
  std::unordered_map<std::string, Json> outbox;   // message id -> outbox entry
  std::uint64_t unread = 0;
  Json extra;  // the rest of the room's state; an object in practice, null when the record had none
  mutable RoomListIndex index;  // look-ups in the growing lists of `extra`; not part of the record
  // The keys imported from `extra.offlineKeys` with the value they came from; used only while that value is
  // unchanged. Not part of the record.
  mutable std::shared_ptr<const OfflineKeyCache> offline_keys;
  // The room code decoded, with the code it came from; used only while `code` is unchanged. Not part of the
  // record.
  mutable std::shared_ptr<const DecodedRoomCache> decoded_room;

  Meta() = default;
  Meta(const Meta&) = default;
  Meta(Meta&&) noexcept = default;
  // By value: the previous contents end up in `other` and are wiped with it.
  Meta& operator=(Meta other) noexcept;
  ~Meta();
  void swap(Meta& other) noexcept;
};

// The lists of `extra` that grow with the room's history; every operation only appends to them (but for
// the oldest `offlineSeen` ids dropped at its bound, see RoomEdit::keep_whole).
inline constexpr std::string_view kGrowingRoomLists[] = {"messageIds", "authors", "offlineSeen", "readSent"};

// Whether the list `key` of the room's `extra` is an array holding the text `text` (json_array_has_text,
// in constant time).
bool room_list_has(const Meta& meta, std::string_view key, std::string_view text);
// Appends `text` to the list `key` of `extra` unless it holds it already (push_unique_json: a value that is
// not an array becomes an empty array first, `extra` an object). True when it appended.
bool room_list_add(Meta& meta, std::string_view key, std::string_view text);
// The author `authors` in `extra` records for message id `id` when that is a text (get_string, in constant
// time).
std::optional<std::string_view> registered_author(const Meta& meta, std::string_view id);
// Sets `authors[id]` to `author` (`authors`, and `extra`, becoming objects first when they are not).
void register_author(Meta& meta, std::string_view id, std::string_view author);

// Zeroes, in place, every text inside `value` (array elements and object values at any depth; object keys
// stay) over its whole buffer and empties it, leaving the structure as it is. For JSON that held secrets.
void wipe_json_value(Json& value);

// Zeroes the whole buffers of `code`, `alias` and `name` (their capacity, not only their length) and every
// text inside `extra` and inside each value of `members` and `outbox`, at any depth, leaving those texts
// empty and the buffers allocated. `peer`, `room_name` and the map keys are left as they are.
void wipe_meta(Meta& meta);

// Reads the stored JSON form: `code`, `peer`, `alias`, `name` required texts; `room_name` missing or null for
// none; `members` and `outbox` objects, empty when missing; `unread` a non-negative integer, 0 when missing;
// `extra` any value, null when missing. Unknown keys are ignored. Fails with kRoomMetaInvalid, which callers
// replace by their own message.
Result<Meta> read_room_meta(const Json& value);

// The stored JSON form: exactly the nine keys code, peer, alias, name, room_name (null when none), members,
// outbox, unread, extra, in this order. The Result keeps the callers' failure path ("保存失败"); this
// in-memory form always writes. The answer holds the room's secrets: wipe it (wipe_json) when done.
Result<Json> write_room_meta(const Meta& meta);

// ---- open rooms ----

// What the relay tells about this device's mailbox in one room, published to the room's mailbox task.
struct MailboxWatchState {
  std::uint64_t connection = 0;   // number of the relay connection the state belongs to
  std::uint64_t ready_count = 0;  // "mailbox-ready" events on that connection while watching
  bool watching = false;          // the relay confirmed the watch and has not withdrawn it
};

// One open room: the value of the room map under the room id.
struct RoomEntry {
  // A fresh entry: status "connecting", new signals, no member online.
  explicit RoomEntry(Meta meta);
  RoomEntry(RoomEntry&&) noexcept;
  // Replacing an entry closes the replaced entry's mailbox watch, which ends that room's mailbox task.
  RoomEntry& operator=(RoomEntry&&) noexcept;
  ~RoomEntry();

  Meta meta;
  std::string status;
  // The room's latest-value channel of MailboxWatchState (all zero at first), and with it the room's close
  // signal: the mailbox task and the relay session subscribe to it; when the entry is dropped or replaced the
  // channel closes and every subscriber wakes.
  std::unique_ptr<WatchSender<MailboxWatchState>> mailbox_watch;
  // Woken (one stored wake) when `lastWireOrder` in `extra` changes; shared with the room's mailbox task.
  std::shared_ptr<WakeSignal> wire_order;
  std::uint64_t online = 0;  // members online
  std::uint64_t secure = 0;  // members with an established secure channel
  // Wire items whose frames the members acknowledged while the stored row still holds them, handed over by
  // the room's transport for the length of one of its steps: the step's own write of the room takes them off
  // with its change (in memory and store together), so that they need no write of their own. Emptied by
  // that write.
  std::set<std::string, std::less<>> acked_wire_items;
};

// One chunked image of an inbound message: what its announcement said and the chunks received so far.
struct InboundImageFile {
  std::string file_id;
  std::string name;
  std::string type;
  std::uint64_t size = 0;
  std::uint64_t chunk_count = 0;
  std::map<std::uint64_t, SecretBytes> chunks;  // index -> bytes; zeroed when released
};

// An image reception in progress, under (room id, message id).
struct InboundImage {
  std::string sender;  // the member id that announced the message
  Json announcement;   // the "message" payload as received
  MonoInstant started;
  std::vector<InboundImageFile> files;  // in announcement order
};

// A stored room that could not be opened, with the reason the front end shows.
struct UnopenedRoom {
  std::string room;
  std::string error;
};

// The open local records: one per process, shared as `SharedRecords`.
struct LocalRecords {
  LocalRecords(RecordStore store, SecretBytes device_signing_seed);

  // Stored rooms that could not be opened (their sealed record did not open with the record key, or the room
  // itself is at fault), each with its error: no entry, never overwritten, retried with reopen_pending_room.
  std::vector<UnopenedRoom> unopened_rooms;
  // The room the front end has open (set by the front-end bridge), empty when none.
  std::string current_room;
  RecordStore store;
  std::map<std::string, RoomEntry, std::less<>> rooms;  // room id -> entry
  // room id -> the room's own expiry on the monotonic clock. Kept apart from the message deadlines: a message
  // id is chosen by a peer or an old installation and must never stand for the room's deadline.
  std::map<std::string, MonoInstant, std::less<>> room_expiry;
  // (room id, message id) -> monotonic deadline of that message.
  std::map<std::pair<std::string, std::string>, MonoInstant> message_deadlines;
  // room id -> message id -> whether the message is new; filled by persist_room, drained by the front end.
  std::map<std::string, std::map<std::string, bool, std::less<>>, std::less<>> pending_messages;
  // (room id, message id) -> reception in progress; empty when opened.
  std::map<std::pair<std::string, std::string>, InboundImage> inbound_images;
  // (room id, member id) marks the transports keep for members whose delivery waits.
  std::set<std::pair<std::string, std::string>> pending_peers;
  // The seed of this device's long-lived Ed25519 identity key (32 bytes).
  SecretBytes device_signing_seed;
};

// The handle every user shares. Lock with `lock(kRecordsBusy)`; hold it only around synchronous work.
using SharedRecords = std::shared_ptr<Guarded<LocalRecords>>;
SharedRecords share_local_records(LocalRecords records);

// Forgets everything the records keep for a room apart from its entry and the unopened list: its pending
// messages, deadlines, image receptions (chunks zeroed) and pending peer marks. Caller holds the lock.
void forget_room_pending(LocalRecords& records, std::string_view room);

// Whether the room is on the unopened list. Caller holds the lock.
bool is_unopened(const LocalRecords& records, std::string_view room);

// Arms the deadlines of an open room from its `extra`, as every room gets them when it is opened, imported or
// reopened: the room's own expiry (`expiresAt` a positive integer) at its real time, and each entry of
// `deadlines` at its `expiresAt` but at the latest kMaxRearmedMessageDelayMs from now (at once when that is
// not a non-negative integer). A room not open is left alone. Caller holds the lock.
void arm_room_deadlines(LocalRecords& records, std::string_view room, const Clock& clock = system_clock());

// The room's stored record opened with the record key (nullopt when no row is stored), for a room without an
// entry. Errors: kRecordReadFailed when the row cannot be read, and the texts of open_record. The answer
// holds the room's secrets: wipe it (wipe_json). Caller holds the lock.
Result<std::optional<Json>> open_stored_room(RecordStore& store, std::string_view room);

// ---- room persistence ----

// Joins a room from a code or invitation text the user gave, and answers the room id; a new room has its
// deadlines armed. A room already open is answered unchanged (the first nickname stays). Errors: those of
// decode_room_code, "这个房间的原记录待解锁， 请保留原密钥后重试" (kRoomAwaitsUnlockJoin),
// "昵称最多80个字符，不能包含控制字符" (kAliasInvalid), and those of persist_room. Caller holds the lock.
Result<std::string> add_room(LocalRecords& records, std::string_view code, std::string_view alias,
                             std::string_view room_name);

// The single way a changed room reaches the store and memory. Writes the room record (and the message, stored
// under `message->id`, its row id "author:messageId") first; only then does the open entry take `meta` (its
// status, signals and counts stay) or a fresh entry appear. A message's own `id` marks it pending for the
// front end, new unless already stored (a message already pending keeps its flag). A change of
// `lastWireOrder` in `extra` wakes the entry's wire-order signal. On failure memory is unchanged and `meta`
// is wiped. Errors: "这个房间的原记录待解锁，不能覆盖" (kRoomAwaitsUnlockWrite), "消息标识无效"
// (kMessageIdInvalid), "保存失败" (kSaveFailed), and those of find_message_by_logical_id and save_message
// unchanged. Caller holds the lock.
Result<void> persist_room(LocalRecords& records, std::string_view room, Meta meta,
                          std::optional<MessageToSave> message = std::nullopt);

// One operation's change of an open room, made directly on its entry's `meta` rather than on a copy: a room
// carries thousands of message ids, and copying and wiping all of them for every message cost more than the
// message itself. At its start, and after each write, the edit keeps a copy of the room's parts that do not
// grow with its history and only the lengths of those that do (kGrowingRoomLists, which operations only
// append to). A write that fails keeps the room as changed (so that the caller can still look at it) until
// rollback; an edit ended without rollback after its last change rolls back by itself. Either way the room
// comes back exactly as it was at the last write or start: memory and store agree. Caller holds the lock,
// and the room stays open for the edit's life.
class RoomEdit {
 public:
  RoomEdit(LocalRecords& records, std::string_view room);
  RoomEdit(const RoomEdit&) = delete;
  RoomEdit& operator=(const RoomEdit&) = delete;
  ~RoomEdit();

  Meta& meta() { return entry_->meta; }
  // persist_room for the room as it is now, without copying it; on success this state is the new point to
  // come back to. Errors: those of persist_room.
  Result<void> write(std::optional<MessageToSave> message = std::nullopt);
  // Puts the room back as it was at the last point. The edit is over afterwards: it rolls back no more.
  void rollback();
  // Takes the room as it is now as the point to come back to (after an operation that stored it by itself).
  void rebase();
  // The last write of the edit: write without taking a new point; on failure the room is rolled back.
  // Either way the edit is over.
  Result<void> finish(std::optional<MessageToSave> message = std::nullopt);
  // Keeps a whole copy of the growing list `key` (as at the last point), before a change that does not only
  // append to it.
  void keep_whole(std::string_view key);

 private:
  struct GrowingList {
    std::string key;
    std::size_t size = 0;
    std::optional<Json> whole;
  };
  LocalRecords& records_;
  std::string room_;
  RoomEntry* entry_;
  Meta point_;  // the parts that do not grow; null in place of each growing list
  std::vector<GrowingList> lists_;
  Json wire_order_;  // `lastWireOrder` at the point
  bool holding_ = false;
};

inline constexpr std::string_view kMessageAuthorConflict = "本地消息作者冲突";

// Gives a room the run-time state of a fresh start, in memory: an offline key pair when it has none, the
// connection keys reset (no peers, routes or discovery, relay disconnected, mailbox "waiting"), and `mode`,
// `retention` and `expiresAt` from its decoded code.
void reset_room_run_time(Meta& meta, const RoomInvite& invite);

// Brings a room stored before the message-id registry existed (no `nativeSchema` 1 in `extra`) up to the
// current form in memory: rebuilds `authors` and `messageIds` from every stored message, sets
// `legacyQueuePending` (an outbox but no wire outbox) and `nativeSchema` 1. A room already in that form is
// untouched. Errors: kMessageAuthorConflict, those of load_message_page. Caller holds the lock.
Result<void> upgrade_message_registry(RecordStore& store, std::string_view room, Meta& meta);

// Retries a room of the unopened list with the current record key; a room not on the list succeeds untouched.
// A room not yet in the current form is brought up to it in memory (upgrade_message_registry); its code must
// still decode at the clock's wall time (a burn room whose code expired stays closed); the room comes back
// with its deadlines armed. The stored row is never rewritten. Errors: kRoomKeyStillWrong,
// kRoomRecordUnreadable, kMessageAuthorConflict, those of decode_room_code; on each the room stays on the
// list. Caller holds the lock.
Result<void> reopen_pending_room(LocalRecords& records, std::string_view room,
                                 const Clock& clock = system_clock());

// The 32-byte seed of this device's identity in the room: the room's `identitySeed` (base64url) when it is a
// text, otherwise (also for a room not open) the device signing seed. Errors: "设备身份损坏"
// (kDeviceIdentityDamaged) when that text does not decode to exactly 32 bytes. Caller holds the lock.
Result<SecretBytes> room_identity_seed(const LocalRecords& records, std::string_view room);

// One summary per open room, {id, name, alias, peer, members, unread, status, online}, sorted by id in byte
// order. Caller holds the lock.
std::vector<Json> sorted_room_list(const LocalRecords& records);

}  // namespace morvel
