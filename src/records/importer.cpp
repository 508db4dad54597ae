/*
 * Carries the rooms, messages and preferences of an older installation's folder tree into the
 * local records. import_legacy_records gets the keys and the optional identity seed, then takes
 * the room folders in turn: one step opens a room and decides whether it is wanted, the next
 * converts it inside a store transaction, and the finished room joins `records.rooms`. Preferences
 * come last, because the last opened room is looked up among the rooms present by then. A failing
 * room, or failing preferences, becomes an entry in the report, while a failure before the room
 * loop ends the import.
 */
#include "records/importer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/file_read.h"
#include "morvel/content.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/offline.h"
#include "morvel/record_store.h"
#include "morvel/text.h"
#include "records/emoji.h"
#include "records/stickers.h"

namespace morvel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultAlias = "成员";
constexpr std::string_view kDefaultTextDisplay = "hover";
constexpr std::string_view kRoomFile = "room.bin";
constexpr std::string_view kRecordSuffix = ".bin";
// A room folder is named by the SHA-256 of its room code in hex, 32 bytes and so 64 digits. The id
// in last-room.json has the same form.
constexpr std::size_t kFolderNameLength = 64;
constexpr std::size_t kProtocolIdMin = 8;
constexpr std::size_t kProtocolIdMax = 128;
constexpr std::size_t kSenderIdMin = 8;
constexpr std::size_t kSenderIdMax = 64;
constexpr std::size_t kMessageIdMin = 12;
constexpr std::size_t kMessageIdMax = 64;
constexpr std::size_t kSeedSize = 32;
// DER header of an Ed25519 private key in PKCS #8 form; the 32-byte seed follows it.
constexpr std::array<std::uint8_t, 16> kEd25519Pkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                              0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::size_t kFingerprintGroups = 8;
constexpr std::size_t kFingerprintGroupChars = 8;

// One lasting null, so that member_or_null can return a reference for an absent member too.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// The member's value, or null when the object lacks it (or is no object).
const Json& member_or_null(const Json& object, std::string_view key) {
  // The result points into `object` or at the shared null; nothing is copied. The object must
  // therefore outlive the reference, and passing a temporary would leave it dangling.
  const Json* value = get_member(object, key);
  return value == nullptr ? null_json() : *value;
}

bool is_integer_one(const Json& value) { return safe_integer(value) == std::optional<std::int64_t>(1); }

// The number 1, the text "true" and null count as false, so a flag of the wrong type reads as
// unset instead of failing the import.
bool is_exactly_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

bool is_hex_digit(char c, bool upper_allowed, bool lower_allowed) {
  if (c >= '0' && c <= '9') return true;
  if (lower_allowed && c >= 'a' && c <= 'f') return true;
  return upper_allowed && c >= 'A' && c <= 'F';
}

// The two case flags exist because the callers differ: fingerprints must be upper case, room
// folder names lower case, and the last-room id may be either.
bool is_hex_text(std::string_view text, std::size_t length, bool upper_allowed, bool lower_allowed) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [&](char c) {
           return is_hex_digit(c, upper_allowed, lower_allowed);
         });
}

bool is_identifier(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && !has_invalid_id_char(text);
}

// Whether the attributes of `path` can be read, following links: the test for "this old file exists".
bool attributes_readable(const fs::path& path) {
  // A stat refused for lack of permission gives false just like a missing file. Callers then skip
  // the item or, for the settings file, go on as a keychain installation.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// closedir also closes the descriptor that fdopendir took over, so the directory handle needs no
// separate close.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A listing gives up passing over unreadable entries after this many: the folder itself is failing then.
constexpr int kMaxUnreadableEntries = 64;

// `key` says what kind of thing failed: "folder" with a room folder's name, or "collection" with
// "rooms" or "preferences".
Json error_entry(std::string_view key, std::string_view name, std::string_view error) {
  Json entry = Json::object();
  entry[std::string(key)] = std::string(name);
  entry["error"] = std::string(error);
  return entry;
}

// Steps 1 to 5 of one room: the room record opened and checked against its folder, and whether the room is
// left out. Everything later is build_legacy_room.
struct OpenedRoom {
  Json record;  // the old room record's plaintext; wiped when released
  std::string id;
  std::string mode;
  std::string retention;
  std::uint64_t expires_at = 0;

  OpenedRoom() = default;
  OpenedRoom(OpenedRoom&&) noexcept = default;
  // Assigning over a filled room would release its plaintext without the wipe in the destructor,
  // so a room can be moved into a new object but not over an existing one.
  OpenedRoom& operator=(OpenedRoom&&) = delete;
  ~OpenedRoom() { wipe_json(record); }
};

Result<std::optional<OpenedRoom>> open_legacy_room(const fs::path& folder_path, const LegacyKeys& keys,
                                                   std::string_view folder, const LocalRecords& records,
                                                   std::uint64_t now_ms) {
  if (Result<void> checked = check_legacy_root(folder_path); !checked)
    return std::unexpected(checked.error());
  Result<Json> sealed = read_legacy_json(folder_path / kRoomFile, kLegacyRecordFileMax);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  Result<Json> record = open_legacy_record(keys, folder, kRoomFile, *sealed);
  if (!record) return std::unexpected(std::move(record.error()));
  OpenedRoom room;
  room.record = std::move(*record);
  std::optional<std::string_view> code = get_string(room.record, "roomCode");
  if (!code) return err_text(kLegacyRoomCodeMissing);
  // The hash ties the record to its folder: a room record copied into another room's folder is
  // refused here, before its code is decoded.
  if (sha256_hex(as_bytes(*code)) != folder) return err_text(kLegacyRoomFolderMismatch);
  Result<RoomInvite> invite = decode_room_code(*code, std::nullopt);
  if (!invite) return std::unexpected(std::move(invite.error()));
  room.id = invite->discovery_tag;
  room.mode = invite->mode;
  room.retention = invite->retention;
  room.expires_at = invite->expires_at;
  // The four fields needed later are copied out above, because the invite is unusable after the
  // wipe.
  wipe_room_invite(*invite);
  // An expiry of 0 means the room does not expire. Otherwise the moment itself already counts:
  // with expires_at 5000, a room read at 5000 is expired and one read at 4999 is not.
  const bool expired = room.expires_at != 0 && now_ms >= room.expires_at;
  const bool present = records.rooms.contains(room.id) || is_unopened(records, room.id);
  // The empty optional means "left out, nothing wrong" and is kept apart from an error:
  // import_legacy_records counts the first as skipped and reports the second.
  if (expired || present) return std::optional<OpenedRoom>();
  return std::optional<OpenedRoom>(std::move(room));
}

// `ownerPrivateKey` as stored: null, the 32-byte seed in base64url, or an unexpected value kept as it was.
Result<Json> owner_private_key(const Json& protocol) {
  const Json* value = get_member(protocol, "ownerPrivateKey");
  if (value == nullptr) return Json(nullptr);
  if (!value->is_string()) return *value;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty()) return Json(nullptr);
  Result<SecretBytes> key = decode_base64url_secret(text);
  if (!key) return err_text(kLegacyOwnerKeyInvalid);
  // Two stored forms end as the same 32 bytes in base64url. A 32-byte key is the seed itself; a
  // 48-byte key must begin with the 16-byte header, and the 32 bytes after it are taken. Other
  // lengths, or 48 bytes with a different header, are refused.
  if (key->size() == kSeedSize) return encode_base64url(view(*key));
  if (key->size() == kEd25519Pkcs8Prefix.size() + kSeedSize &&
      std::equal(kEd25519Pkcs8Prefix.begin(), kEd25519Pkcs8Prefix.end(), key->begin())) {
    return encode_base64url(view(*key).subspan(kEd25519Pkcs8Prefix.size()));
  }
  return err_text(kLegacyOwnerKeyFormat);
}

// The wire items of the old outbox, each checked against the members and the envelope's binding.
Result<Json> legacy_wire_outbox(const Json& offline, const Meta& meta, std::string_view room) {
  Result<Json> outbox = map_legacy_protocol_ids(member_or_null(offline, "outbox"));
  if (!outbox) return outbox;
  Json wire = Json::object();
  for (const auto& [key, item] : outbox->items()) {
    std::optional<std::string_view> to = get_string(item, "peerId");
    // Recipients are looked up in `meta.members`, so the caller has to fill the members before it
    // converts the outbox.
    if (!to || !meta.members.contains(std::string(*to))) return err_text(kLegacyOutboxRecipientInvalid);
    const Json& envelope = member_or_null(item, "envelope");
    // The envelope must repeat the entry's key as its id, name this device as sender, and agree on
    // recipient and room. A missing field gives an empty optional, which equals none of these
    // values, so it fails the same test as a wrong one.
    if (get_string(envelope, "id") != std::optional<std::string_view>(key) ||
        get_string(envelope, "from") != std::optional<std::string_view>(meta.peer) ||
        get_string(envelope, "to") != to ||
        get_string(envelope, "room") != std::optional<std::string_view>(room)) {
      return err_text(kLegacyOutboxBindingInvalid);
    }
    Json payload = Json::object();
    payload["t"] = member_or_null(item, "type");
    payload["messageId"] = member_or_null(item, "messageId");
    Json entry = Json::object();
    entry["to"] = std::string(*to);
    entry["payload"] = std::move(payload);
    entry["envelope"] = envelope;
    entry["uploaded"] = is_exactly_true(member_or_null(item, "uploaded"));
    entry["createdAt"] = member_or_null(envelope, "createdAt");
    // map_legacy_protocol_ids has already refused duplicate ids, so appending cannot give one id
    // two entries.
    append_new_member(wire, key, entry);
  }
  return wire;
}

// The message files of a room folder: names ending ".bin" other than "room.bin", sorted by name.
Result<std::vector<fs::path>> legacy_message_files(const fs::path& folder_path) {
  // An entry that cannot be read is passed over: one bad entry does not cost the whole room.
  std::optional<std::vector<std::string>> names =
      list_legacy_folder(folder_path, UnreadableEntry::passed_over);
  if (!names) return err_text(kLegacyMessageListUnreadable);
  std::vector<std::string> kept;
  for (std::string& name : *names) {
    // Other names are passed over in silence. A file called just ".bin" gets through here and is
    // refused in convert_legacy_messages, because the id left after removing the suffix is too
    // short.
    if (!is_valid_utf8(name) || name.size() < kRecordSuffix.size() || !name.ends_with(kRecordSuffix) ||
        name == kRoomFile) {
      continue;
    }
    kept.push_back(std::move(name));
    // Tested after the push, so exactly kLegacyMessagesPerRoom files are accepted and one more
    // refuses the room, before its message files are read.
    if (kept.size() > kLegacyMessagesPerRoom) return err_text(kLegacyTooManyMessages);
  }
  // The folder gives names in no fixed order. Sorting makes the order in which ids are appended to
  // `messageIds` and `authors` the same on each run.
  std::sort(kept.begin(), kept.end());
  std::vector<fs::path> files;
  files.reserve(kept.size());
  for (const std::string& name : kept) files.push_back(folder_path / name);
  return files;
}

// Steps 6 to 18 of one room: the `Meta` built from the old room record, then the room and its messages
// stored in one import transaction.
Result<ImportedRoom> build_legacy_room(const OpenedRoom& opened, const fs::path& folder_path,
                                       const LegacyKeys& keys, std::string_view folder, LocalRecords& records,
                                       const std::optional<SecretBytes>& identity_seed,
                                       std::uint64_t now_ms) {
  // Stands in for a `protocol` that is missing or no object. It is static because `protocol` is a
  // reference used to the end of the function; the peer id is then missing and the room is refused
  // below.
  static const Json empty_object = Json::object();
  const Json& record = opened.record;
  const Json& protocol_value = member_or_null(record, "protocol");
  const Json& protocol = protocol_value.is_object() ? protocol_value : empty_object;
  const Json& offline = member_or_null(protocol, "offline");

  Meta meta;
  std::optional<std::string_view> peer = get_string(protocol, "peerId");
  if (!peer || !is_identifier(*peer, kSenderIdMin, kSenderIdMax)) return err_text(kLegacyPeerMissing);
  meta.peer = std::string(*peer);

  Result<OfflineKeys> offline_keys = import_offline_keys(member_or_null(offline, "keys"));
  if (!offline_keys) return std::unexpected(std::move(offline_keys.error()));

  Result<Json> members = map_legacy_protocol_ids(member_or_null(offline, "members"));
  if (!members) return std::unexpected(std::move(members.error()));
  for (const auto& [id, member] : members->items()) {
    // This device must not be listed among its own room's members, and the id in the pair must
    // agree with the `peerId` inside the member.
    if (id == meta.peer || get_string(member, "peerId") != std::optional<std::string_view>(id)) {
      return err_text(kLegacyMemberMismatch);
    }
    // A missing or null capability is accepted, but one that is present must parse. The parsed
    // form is used as a test only, as is the avatar's below: the member is stored as the old
    // record had it.
    if (const Json* capability = get_member(member, "offline");
        capability != nullptr && !capability->is_null()) {
      if (Result<void> checked = parse_offline_capability(*capability); !checked) {
        return std::unexpected(checked.error());
      }
    }
    if (Result<std::string> avatar = check_avatar(member_or_null(member, "avatarImage")); !avatar) {
      return std::unexpected(std::move(avatar.error()));
    }
    meta.members.emplace(id, member);
  }

  std::array<Json, 4> lists;
  // The pointers lead into the opened record or to the shared null, both of which outlive the
  // loop. A missing list arrives as null and fails the room, because map_legacy_protocol_ids
  // accepts arrays only.
  const std::array<const Json*, 4> sources = {
      &member_or_null(offline, "withdrawn"), &member_or_null(offline, "destroyed"),
      &member_or_null(offline, "deadlines"), &member_or_null(protocol, "sentMessages")};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    Result<Json> mapped = map_legacy_protocol_ids(*sources[i]);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    lists[i] = std::move(*mapped);
  }
  // The names follow the order of `sources`. Reordering one without the other would swap the lists
  // with no error, since they have the same shape at this point.
  auto& [withdrawn, destroyed, deadlines, sent] = lists;

  Result<Json> wire = legacy_wire_outbox(offline, meta, opened.id);
  if (!wire) return std::unexpected(std::move(wire.error()));

  // Checked in the order `extra` is built: the room avatar comes before the authors.
  Result<std::string> avatar = check_avatar(member_or_null(protocol, "avatarImage"));
  if (!avatar) return std::unexpected(std::move(avatar.error()));
  Json authors = Json::object();
  // Unlike the four lists above, `receivedFrom` may be absent and then gives no known authors. If
  // the key is there, its value must be a valid pair list, so null is refused.
  if (const Json* received = get_member(protocol, "receivedFrom"); received != nullptr) {
    Result<Json> mapped = map_legacy_protocol_ids(*received);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    authors = std::move(*mapped);
  }
  std::optional<std::string_view> text_display = get_string(record, "textDisplay");

  Json& extra = meta.extra;
  extra = Json::object();
  extra["offlineKeys"] = export_offline_keys(*offline_keys);
  extra["mode"] = opened.mode;
  extra["retention"] = opened.retention;
  extra["expiresAt"] = opened.expires_at;
  extra["left"] = is_exactly_true(member_or_null(record, "left"));
  extra["textDisplay"] = std::string(text_display.value_or(kDefaultTextDisplay));
  extra["avatarIndex"] = member_or_null(protocol, "avatarIndex");
  extra["avatarImage"] = std::move(*avatar);
  extra["readSent"] = member_or_null(protocol, "readSent");
  extra["offlineSeen"] = member_or_null(offline, "seen");
  extra["messageIds"] = member_or_null(protocol, "messageIds");
  extra["authors"] = std::move(authors);
  extra["deadlines"] = std::move(deadlines);
  extra["withdrawn"] = std::move(withdrawn);
  extra["destroyed"] = std::move(destroyed);
  extra["wireOutbox"] = std::move(*wire);
  extra["roomAvatar"] = member_or_null(protocol, "roomAvatarState");
  Result<Json> owner_key = owner_private_key(protocol);
  if (!owner_key) return std::unexpected(std::move(owner_key.error()));
  extra["ownerPrivateKey"] = std::move(*owner_key);
  // The key is left out altogether when there is no seed, so a reader has to expect it to be
  // absent.
  if (identity_seed) extra["identitySeed"] = encode_base64url(view(*identity_seed));

  // Dereferenced without a test because open_legacy_room has already refused a record without a
  // text `roomCode`. Another caller would have to keep that condition.
  meta.code = std::string(*get_string(record, "roomCode"));
  meta.alias = std::string(get_string(record, "alias").value_or(kDefaultAlias));
  const Json& name_state = member_or_null(protocol, "roomNameState");
  meta.name = std::string(get_string(name_state, "name").value_or(kDefaultRoomName));
  if (name_state.is_object()) meta.room_name = name_state;

  // Listed before the transaction opens, like the checks above, so a failure up to here has
  // nothing to undo in the store.
  Result<std::vector<fs::path>> files = legacy_message_files(folder_path);
  if (!files) return std::unexpected(std::move(files.error()));

  RecordStore& store = records.store;
  if (Result<void> begun = begin_import(store); !begun) return std::unexpected(begun.error());
  // `meta.peer` goes in as a view into the same `meta` that the call changes. That holds because
  // the conversion alters `unread`, `outbox` and `extra` and leaves `peer` alone. The transaction
  // must be ended on the failure path as well, or it would still be open when the next room begins
  // its own.
  Result<std::uint64_t> count = convert_legacy_messages(*files, store, opened.id, meta, keys, folder,
                                                        meta.peer, protocol, sent, now_ms);
  if (!count) {
    (void)finish_import(store, false);
    return std::unexpected(std::move(count.error()));
  }
  if (Result<void> finished = finish_import(store, true); !finished) return std::unexpected(finished.error());
  return ImportedRoom{.id = opened.id, .meta = std::move(meta), .messages = *count};
}

// The old room's withdrawn, destroyed and deadline lists by message id. Each can be as long as the history
// and an ordered object finds a member by searching them in turn, so every message looking itself up in the
// lists made an import cost their length times its messages; the index is built once per room instead.
class LeftOutIndex {
 public:
  // Views into `extra`'s lists, which must outlive the index and keep their members.
  explicit LeftOutIndex(const Json& extra) {
    for (std::string_view list : {"withdrawn", "destroyed"}) {
      const Json& members = member_or_null(extra, list);
      if (!members.is_object()) continue;
      for (const auto& [id, value] : members.get_ref<const Json::object_t&>()) {
        // An id whose value is null does not count as removed, so its message is still imported.
        if (!value.is_null()) removed_.insert(id);
      }
    }
    const Json& deadlines = member_or_null(extra, "deadlines");
    if (deadlines.is_object()) {
      for (const auto& [id, value] : deadlines.get_ref<const Json::object_t&>()) {
        const Json& expires_at = member_or_null(value, "expiresAt");
        // A deadline without an unsigned `expiresAt` is ignored, and the message is then treated
        // as having none.
        if (is_unsigned_integer(expires_at)) expires_at_.try_emplace(id, expires_at.get<std::uint64_t>());
      }
    }
  }

  // Whether the old message is left out: withdrawn, destroyed, or past its deadline.
  bool left_out(std::string_view id, std::uint64_t now_ms) const {
    if (removed_.contains(id)) return true;
    const auto deadline = expires_at_.find(id);
    // The deadline itself is already past: with expiresAt 1000 the message is left out at 1000 and
    // kept at 999.
    return deadline != expires_at_.end() && deadline->second <= now_ms;
  }

 private:
  std::unordered_set<std::string_view> removed_;
  std::unordered_map<std::string_view, std::uint64_t> expires_at_;
};

bool holds_text(const Json& list, std::string_view text) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& element) {
           return element.is_string() && element.get_ref<const std::string&>() == text;
         });
}

// A value that is no array counts as 0. A sent entry with neither `recipients` nor `delivered`
// thus compares 0 with 0 and is not taken for undelivered.
std::size_t array_size(const Json& value) { return value.is_array() ? value.size() : 0; }

Result<void> check_legacy_images(const Json& message) {
  // Attachments that are no array are passed over. Inside an array each element must have
  // canonical base64 data that check_image accepts together with its declared type, a missing type
  // being passed as empty text. One bad image fails the message and with it the room.
  if (const Json& attachments = member_or_null(message, "attachments"); attachments.is_array()) {
    for (const Json& attachment : attachments) {
      std::optional<std::string_view> data = get_string(attachment, "data");
      if (!data) return err_text(kLegacyImageDataMissing);
      std::optional<Bytes> bytes = decode_base64_canonical(*data);
      if (!bytes) return err_text(kLegacyImageEncodingInvalid);
      Result<ImageType> image = check_image(*bytes, get_string(attachment, "type").value_or(""),
                                            FrameLimit::on, kAttachmentPixelBudget);
      if (!image) return std::unexpected(std::move(image.error()));
    }
  }
  if (const Json* sticker = get_member(message, "sticker"); sticker != nullptr && !sticker->is_null()) {
    if (Result<StickerImage> checked = parse_sticker_record(*sticker); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return {};
}

Result<Json> write_meta(const Meta& meta) {
  // The writer's own error is replaced, so that the import reports an unusable room state in its
  // own words.
  Result<Json> written = write_room_meta(meta);
  if (!written) return err_text(kLegacyRoomStateInvalid);
  return written;
}

// The room's record written as write_room_meta writes it, with its large parts lent instead of copied:
// `extra` (the message ids and authors, as long as the history) and the outbox (a copy of every undelivered
// message of its own) are moved into the record and back. A copy of them, wiped and freed again at both
// writes of a room, cost an import more the more messages the room holds. The meta is whole again on every
// path.
class LentMeta {
 public:
  explicit LentMeta(Meta& meta)
      : meta_(meta), extra_(std::move(meta.extra)), outbox_(std::move(meta.outbox)) {
    // The standard leaves a moved-from map valid but with unspecified content, so both members are
    // set to a known empty state before write_room_meta reads them.
    meta.extra = Json();
    meta.outbox.clear();
  }
  LentMeta(const LentMeta&) = delete;
  LentMeta& operator=(const LentMeta&) = delete;
  // Covers the early return in save_meta as well: if the record could not be written, nothing has
  // been lent yet and both parts still hold their full content.
  ~LentMeta() {
    meta_.extra = std::move(extra_);
    meta_.outbox = std::move(outbox_);
  }

  // The record with the lent parts in place of the empty ones write_room_meta wrote; they go back by
  // `take_back` before the record is wiped.
  void lend(Json& record) {
    entries_.reserve(outbox_.size());
    // Pointers to the elements of an unordered_map stay valid until the element is erased. Nothing
    // is inserted or erased before take_back, so they serve both for sorting and for returning the
    // values.
    for (auto& entry : outbox_) entries_.push_back(&entry);
    record["extra"] = std::move(extra_);
    // In key order, as write_room_meta writes a map, so that equal rooms write equal bytes.
    std::sort(entries_.begin(), entries_.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Json outbox = Json::object();
    // The values move out while the keys stay behind in `outbox_`, so take_back has to restore
    // values only.
    for (auto* entry : entries_) append_new_member(outbox, entry->first, std::move(entry->second));
    record["outbox"] = std::move(outbox);
  }
  void take_back(Json& record) {
    extra_ = std::move(record["extra"]);
    std::size_t i = 0;
    // Values are matched by position, not by key: the i-th member of the record belongs to the
    // i-th sorted pointer. Reordering the record's outbox between lend and take_back would put
    // messages under the wrong ids.
    for (auto& [key, value] : record["outbox"].items()) entries_[i++]->second = std::move(value);
    entries_.clear();
  }

 private:
  Meta& meta_;
  Json extra_;
  std::unordered_map<std::string, Json> outbox_;
  std::vector<std::pair<const std::string, Json>*> entries_;
};

Result<void> save_meta(RecordStore& store, std::string_view room, Meta& meta) {
  LentMeta lent(meta);
  Result<Json> written = write_meta(meta);
  if (!written) return std::unexpected(std::move(written.error()));
  lent.lend(*written);
  // The outcome is held back instead of being returned at once, so that a failed save also returns
  // the lent parts and wipes the record. Wiping before take_back would destroy the live ids,
  // authors and outbox.
  Result<void> saved = save_room(store, room, *written);
  lent.take_back(*written);
  wipe_json(*written);
  return saved;
}

// ---- preferences ----

bool is_fingerprint(const Json& value) {
  if (!value.is_string()) return false;
  std::string_view text = value.get_ref<const std::string&>();
  std::size_t groups = 0;
  std::size_t start = 0;
  // Accepts eight groups of eight upper-case hex digits with one space between them, 8 * 8 + 7 =
  // 71 characters. A doubled, leading or trailing space produces an empty group, which fails the
  // length test.
  for (;;) {
    const std::size_t space = text.find(' ', start);
    std::string_view group = text.substr(start, space == std::string_view::npos ? text.npos : space - start);
    if (!is_hex_text(group, kFingerprintGroupChars, true, false)) return false;
    ++groups;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return groups == kFingerprintGroups;
}

// The stored list item, an empty array when absent; `unreadable` when it is no array.
Result<Json> vault_list(RecordStore& store, std::string_view item, std::string_view unreadable) {
  Result<std::optional<Json>> stored = vault_get(store, item);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A list not stored yet starts empty, but a stored value of another type is an error. Treating
  // it as empty would let the import overwrite it.
  if (!stored->has_value()) return Json::array();
  if (!(*stored)->is_array()) return err_text(unreadable);
  return std::move(**stored);
}

Result<Json> open_sealed_preference(const fs::path& root, const LegacyKeys& keys, std::string_view folder,
                                    std::string_view file, std::size_t max) {
  // attributes_readable follows links, so this is the place where a preference folder that is
  // itself a link gets refused.
  if (Result<void> checked = check_legacy_root(root / folder); !checked)
    return std::unexpected(checked.error());
  Result<Json> sealed = read_legacy_json(root / folder / file, max);
  if (!sealed) return sealed;
  return open_legacy_record(keys, folder, file, *sealed);
}

}  // namespace

// ---- readers ----

std::optional<std::vector<std::string>> list_legacy_folder(const fs::path& path, UnreadableEntry unreadable,
                                                           dirent* (*read_entry)(DIR*)) {
  // O_NOFOLLOW refuses a path whose last part is a link, and O_DIRECTORY refuses anything but a
  // folder. The listing then reads from this descriptor, so replacing the path afterwards does not
  // change what is listed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  // fdopendir takes over the descriptor only when it succeeds; after a failure it still belongs to
  // this function and must be closed here.
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  int failures = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno untouched at the end.
    // Without this reset, an error left from an earlier call would make the end look like a
    // failure.
    errno = 0;
    const dirent* entry = read_entry(dir.get());
    if (entry == nullptr) {
      if (errno == 0) break;
      if (unreadable == UnreadableEntry::fails_listing) return std::nullopt;
      // Failures are counted over the whole listing, not in a row: 64 are passed over and the 65th
      // ends the loop. The names collected so far are then returned as a normal result, not as an
      // error.
      if (++failures > kMaxUnreadableEntries) break;
      continue;
    }
    // Views the entry's own buffer, which the next read may overwrite, so the name is copied into
    // `names` before the loop goes round.
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

Result<void> check_legacy_root(const fs::path& path) {
  struct stat info {};
  // lstat does not follow a link in the last part of the path, so a link to a folder is reported
  // as "not a folder". The same check serves the root, "Rooms", the single room folders and the
  // preference folders.
  if (::lstat(path.c_str(), &info) != 0) return err_text(kLegacyRootMissing);
  if (!S_ISDIR(info.st_mode)) return err_text(kLegacyRootNotFolder);
  return {};
}

Result<SecretBytes> read_legacy_file(const fs::path& path, std::size_t max) {
  std::expected<SecretBytes, FileReadFault> bytes = read_bounded_file(path, max);
  if (bytes) return std::move(*bytes);
  switch (bytes.error()) {
    case FileReadFault::open_failed:
      return err_text(kLegacyOpenFailed);
    case FileReadFault::attributes_failed:
      return err_text(kLegacyAttributesFailed);
    case FileReadFault::not_regular:
    case FileReadFault::declared_too_large:
      return err_text(kLegacyNotRegularOrTooLarge);
    case FileReadFault::read_failed:
      return err_text(kLegacyReadFailed);
    // Left to the return below the switch. With the faults listed by name and no default, a
    // compiler can warn when a new one is added.
    case FileReadFault::too_large:
      break;
  }
  return err_text(kLegacyTooLarge);
}

Result<Json> read_legacy_json(const fs::path& path, std::size_t max) {
  Result<SecretBytes> bytes = read_legacy_file(path, max);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse_json(as_text(view(*bytes)), kLegacyJsonUnreadable);
}

Result<bool> legacy_protection_mode(const fs::path& root) {
  if (Result<void> checked = check_legacy_root(root); !checked) return std::unexpected(checked.error());
  const fs::path settings_path = root / "local-protection.json";
  // Without a settings file the old installation counts as protected by the keychain, which
  // matches import_legacy_records asking for a password in that case.
  if (!attributes_readable(settings_path)) return true;
  Result<Json> settings = read_legacy_json(settings_path, kLegacySettingsFileMax);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // A missing mode, or one other than "keychain", gives false and no error.
  const bool keychain = get_string(*settings, "mode") == std::optional<std::string_view>("keychain");
  wipe_json(*settings);
  return keychain;
}

Result<SecretBytes> legacy_password_from_reply(const Json& reply) {
  if (!reply.is_string()) return err_text(kLegacyPasswordReplyInvalid);
  // The reply must be canonical base64. A wrong type and a wrong encoding give the same error, so
  // the caller learns just that the reply is unusable.
  std::optional<SecretBytes> password = decode_base64_canonical_secret(reply.get_ref<const std::string&>());
  if (!password) return err_text(kLegacyPasswordReplyInvalid);
  return std::move(*password);
}

// ---- rooms ----

Result<Json> map_legacy_protocol_ids(const Json& value) {
  // Turns a list of pairs into an object, so [["abcdefgh", 1]] becomes {"abcdefgh": 1}. Ids have 8
  // to 128 bytes. The length limit is tested before the loop, so an oversized list costs no work.
  if (!value.is_array()) return err_text(kLegacyProtocolFormat);
  if (value.size() > kLegacyIdPairsMax) return err_text(kLegacyProtocolTooMany);
  Json mapped = Json::object();
  std::unordered_set<std::string> seen;
  for (const Json& pair : value) {
    if (!pair.is_array() || pair.size() != 2) return err_text(kLegacyProtocolPair);
    const Json& id = pair[0];
    if (!id.is_string() || !is_identifier(id.get_ref<const std::string&>(), kProtocolIdMin, kProtocolIdMax)) {
      return err_text(kLegacyProtocolId);
    }
    // A repeated id is refused, because neither of its two values could be preferred. The separate
    // set keeps this test from searching the growing object for each pair.
    if (!seen.insert(id.get<std::string>()).second) return err_text(kLegacyProtocolDuplicate);
    append_new_member(mapped, id.get_ref<const std::string&>(), pair[1]);
  }
  return mapped;
}

// Must run inside the import transaction that the caller has opened, and leaves ending it to the
// caller. The result counts the messages stored, without those left out. On an error `meta` may
// already hold the unread count, ids and outbox entries of earlier messages, so the caller has to
// drop it, as build_legacy_room does.
Result<std::uint64_t> convert_legacy_messages(const std::vector<fs::path>& files, RecordStore& store,
                                              std::string_view room, Meta& meta, const LegacyKeys& keys,
                                              std::string_view folder, std::string_view peer,
                                              const Json& protocol, const Json& sent, std::uint64_t now_ms) {
  // The first of two writes: the room is stored before its messages, and the save after the loop
  // replaces it with the state they produced.
  if (Result<void> saved = save_meta(store, room, meta); !saved) return std::unexpected(saved.error());
  const Json& read_sent = member_or_null(protocol, "readSent");
  std::uint64_t count = 0;
  // `authors` and `messageIds` grow with every message: they are looked up through indexes of their own
  // (built when the first message reaches them), so a message costs the same at the end of a large room as
  // at its start.
  std::optional<std::unordered_map<std::string, std::size_t>> author_at;  // id -> position in `authors`
  // The optional itself tells whether an index was built. An empty set could not, since it may
  // also stand for a list that has no entries.
  std::optional<std::unordered_set<std::string>> listed_ids;
  // The old room's lists are as long as its history: looked up by id through an index, not searched.
  std::unordered_set<std::string_view> read_acked_ids;
  // The set holds views into `protocol`, which belongs to the opened room's record and outlives
  // this call.
  if (read_sent.is_array()) {
    for (const Json& element : read_sent) {
      if (element.is_string()) read_acked_ids.insert(element.get_ref<const std::string&>());
    }
  }
  // Built after the first save_meta has handed `extra` back. The loop changes `authors` and
  // `messageIds` in it, but not the three lists this index looks into.
  const LeftOutIndex left_out(meta.extra);
  std::unordered_map<std::string_view, const Json*> sent_entries;
  if (sent.is_object()) {
    for (const auto& member : sent.get_ref<const Json::object_t&>()) {
      sent_entries.try_emplace(member.first, &member.second);
    }
  }
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    // "msg000000001.bin" gives "msg000000001", 12 characters and just long enough. For a name
    // shorter than the suffix the subtraction wraps and substr returns the whole name, which the
    // suffix test in the next line refuses.
    const std::string id = name.substr(0, name.size() - kRecordSuffix.size());
    if (!name.ends_with(kRecordSuffix) || !is_identifier(id, kMessageIdMin, kMessageIdMax)) {
      return err_text(kLegacyMessageNameInvalid);
    }
    Result<Json> sealed = read_legacy_json(file, kLegacyRecordFileMax);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    Result<Json> opened = open_legacy_record(keys, folder, name, *sealed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Json& message = *opened;
    // The id inside the message must match the file name, so a renamed file cannot take the place
    // of another message.
    if (get_string(message, "messageId") != std::optional<std::string_view>(id)) {
      wipe_json(message);
      return err_text(kLegacyMessageIdMismatch);
    }
    std::optional<std::string_view> from_text = get_string(message, "from");
    if (!from_text || !is_identifier(*from_text, kSenderIdMin, kSenderIdMax)) {
      wipe_json(message);
      return err_text(kLegacyMessageSenderInvalid);
    }
    // Copied, because the view points into `message`, which gains members below while the sender
    // is still needed for the author list and the storage key.
    const std::string from(*from_text);
    // This comes after the id and sender checks, so a malformed message fails the room even if it
    // was withdrawn. A message left out here adds nothing to the unread count, outbox, authors,
    // ids or result.
    if (left_out.left_out(id, now_ms)) {
      wipe_json(message);
      continue;
    }

    const bool own = from == peer;
    const bool read_acked = read_acked_ids.contains(id);
    message["id"] = id;
    message["out"] = own;
    message["readAcked"] = read_acked;
    const auto sent_found = sent_entries.find(id);
    const Json* sent_entry = sent_found != sent_entries.end() ? sent_found->second : nullptr;
    // Delivery state comes from the old `sentMessages` list and is written over what the message
    // file holds under these keys. `read` is stored as `readBy` and `mediaPending` as
    // `queuedMedia`. Without an entry the four keys stay as the file had them.
    if (sent_entry != nullptr) {
      message["recipients"] = member_or_null(*sent_entry, "recipients");
      message["delivered"] = member_or_null(*sent_entry, "delivered");
      message["readBy"] = member_or_null(*sent_entry, "read");
      message["queuedMedia"] = is_exactly_true(member_or_null(*sent_entry, "mediaPending"));
    }
    if (!own && !read_acked) ++meta.unread;
    // Compares lengths, not names: 1 delivered of 3 recipients goes to the outbox, 3 of 3 does
    // not.
    if (sent_entry != nullptr && array_size(member_or_null(*sent_entry, "delivered")) <
                                     array_size(member_or_null(*sent_entry, "recipients"))) {
      // Copied after the fields above were set, so the outbox entry carries the id, recipients and
      // delivery state too.
      Json entry = message;
      // The outbox keeps no images; the copy's image data is wiped before it is freed.
      if (Json* attachments = entry.contains("attachments") ? &entry["attachments"] : nullptr) {
        wipe_json(*attachments);
      }
      entry.erase("attachments");
      meta.outbox[id] = std::move(entry);
    }
    // The outbox may already hold this message when its images fail. That has no lasting effect,
    // because the error makes build_legacy_room drop the whole meta.
    if (Result<void> images = check_legacy_images(message); !images) {
      wipe_json(message);
      return std::unexpected(images.error());
    }

    // References into `extra` are taken afresh each time: adding a key to it moves its members.
    Json& authors = meta.extra["authors"];
    if (!authors.is_object()) authors = Json::object();
    // The members in order, as the vector the object keeps them in (its own [] looks keys up).
    std::vector<std::pair<const std::string, Json>>& author_members = authors.get_ref<Json::object_t&>();
    if (!author_at) {
      author_at.emplace();
      for (std::size_t i = 0; i < author_members.size(); ++i)
        author_at->try_emplace(author_members[i].first, i);
    }
    // The old `receivedFrom` list may already name a sender for this id. The same sender is fine
    // and a different one fails the room; a value that is no text is replaced by the sender from
    // the message.
    if (auto known = author_at->find(id); known != author_at->end()) {
      Json& author = author_members[known->second].second;
      if (author.is_string() && author.get_ref<const std::string&>() != from) {
        wipe_json(message);
        return err_text(kLegacyAuthorConflict);
      }
      author = from;
    } else {
      // Appended as `authors[id] = from` would append a new key, without its search.
      author_members.emplace_back(id, from);
      // The new member is the last one, so its position is the size minus 1. The index stays right
      // because members are appended here and not removed or reordered.
      author_at->emplace(id, author_members.size() - 1);
    }
    Json& message_ids = meta.extra["messageIds"];
    if (!message_ids.is_array()) message_ids = Json::array();
    if (!listed_ids) {
      listed_ids.emplace();
      for (const Json& listed : message_ids) {
        if (listed.is_string()) listed_ids->insert(listed.get<std::string>());
      }
    }
    // insert reports false for an id the old record already listed, so the list gets no second
    // copy of it.
    if (listed_ids->insert(id).second) message_ids.push_back(id);

    // The room record grows with every message (its ids and authors); rewriting it with each one made an
    // import cost the square of its messages. Inside the import's transaction only its last state is ever
    // seen, and that is written once after the messages (save_meta below).
    const std::string key = from + ":" + id;
    // The result is kept so that the plaintext is wiped before a failed save returns.
    Result<void> saved = save_message_only(store, room, MessageToSave{key, message});
    wipe_json(message);
    if (!saved) return std::unexpected(saved.error());
    ++count;
  }
  if (Result<void> saved = save_meta(store, room, meta); !saved) return std::unexpected(saved.error());
  return count;
}

// Imports a single room with the same two steps as the loop in import_legacy_records; an empty
// result means the room has expired or is already present. It does not add the room to
// `records.rooms` or arm its deadlines, so the caller has to do both.
Result<std::optional<ImportedRoom>> import_legacy_room(const fs::path& folder_path, const LegacyKeys& keys,
                                                       std::string_view folder, LocalRecords& records,
                                                       const std::optional<SecretBytes>& identity_seed,
                                                       std::uint64_t now_ms) {
  Result<std::optional<OpenedRoom>> opened = open_legacy_room(folder_path, keys, folder, records, now_ms);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!opened->has_value()) return std::optional<ImportedRoom>();
  Result<ImportedRoom> room =
      build_legacy_room(**opened, folder_path, keys, folder, records, identity_seed, now_ms);
  if (!room) return std::unexpected(std::move(room.error()));
  return std::optional<ImportedRoom>(std::move(*room));
}

// ---- preferences ----

Result<Json> import_legacy_preferences(LocalRecords& records, const fs::path& root, const LegacyKeys& keys) {
  RecordStore& store = records.store;
  // New values are collected here and written together at the end. A bad file in a later section
  // therefore returns before the store has been changed by the earlier ones.
  std::vector<std::pair<std::string_view, Json>> pending;
  std::uint64_t stickers = 0, emoji = 0, verified_devices = 0, preferences = 0;

  if (attributes_readable(root / "Stickers" / "library.bin")) {
    Result<Json> old = open_sealed_preference(root, keys, "Stickers", "library.bin", kLegacyStickerFileMax);
    if (!old) return old;
    const Json& items = member_or_null(*old, "items");
    if (!items.is_array() || items.size() > kMaxStickerEntries ||
        !is_integer_one(member_or_null(*old, "v"))) {
      return err_text(kLegacyStickersInvalid);
    }
    // The old stickers are added to the library already stored, so the result holds both.
    Result<Json> library = read_sticker_library(store);
    if (!library) return library;
    for (const Json& item : items) {
      Result<StickerImage> sticker = parse_sticker_record(member_or_null(item, "sticker"));
      if (!sticker) return std::unexpected(std::move(sticker.error()));
      // The id is computed again from the sticker's data, and an entry whose stored id disagrees
      // fails the preferences.
      const std::string id = sha256_hex(as_bytes(sticker->data));
      if (get_string(item, "id") != std::optional<std::string_view>(id))
        return err_text(kLegacyStickerIdMismatch);
      // Duplicates are sorted out before the limit is tested, so a full library still accepts an
      // old file whose stickers it already holds. As `library` grows during the loop, this also
      // catches a sticker listed twice in the old file.
      if (std::any_of(library->begin(), library->end(), [&](const Json& entry) {
            return get_string(entry, "id") == std::optional<std::string_view>(id);
          })) {
        continue;
      }
      if (library->size() >= kMaxStickerEntries) return err_text(kLegacyStickersOverLimit);
      const Json& created_at = member_or_null(item, "createdAt");
      const Json& last_used = member_or_null(item, "lastUsed");
      Json entry = Json::object();
      entry["id"] = id;
      entry["sticker"] = to_json(*sticker);
      entry["tags"] = clean_text(get_string(item, "tags").value_or(""), kMaxStickerTagChars);
      entry["favorite"] = is_exactly_true(member_or_null(item, "favorite"));
      // A time that is missing or not an unsigned integer becomes 0 and does not fail the sticker.
      entry["createdAt"] = is_unsigned_integer(created_at) ? created_at : Json(0);
      entry["lastUsed"] = is_unsigned_integer(last_used) ? last_used : Json(0);
      library->push_back(std::move(entry));
      ++stickers;
    }
    pending.emplace_back(kStickerLibraryItem, std::move(*library));
  }

  if (attributes_readable(root / "OnlineEmoji" / "favorites.bin")) {
    Result<Json> old =
        open_sealed_preference(root, keys, "OnlineEmoji", "favorites.bin", kLegacyEmojiFileMax);
    if (!old) return old;
    if (!old->is_array() || old->size() > kMaxEmojiFavorites) return err_text(kLegacyEmojiInvalid);
    Result<Json> favorites = vault_list(store, kEmojiFavoritesItem, kEmojiFavoritesUnreadable);
    if (!favorites) return favorites;
    for (const Json& old_item : *old) {
      Result<Json> item = parse_meme_item(old_item);
      if (!item) return item;
      // A reference into `item`, so it must not be used after the push_back below has moved the
      // item away.
      const Json& id = (*item)["id"];
      if (std::any_of(favorites->begin(), favorites->end(),
                      [&](const Json& held) { return json_equal(member_or_null(held, "id"), id); })) {
        continue;
      }
      if (favorites->size() >= kMaxEmojiFavorites) return err_text(kLegacyEmojiOverLimit);
      favorites->push_back(std::move(*item));
      ++emoji;
    }
    pending.emplace_back(kEmojiFavoritesItem, std::move(*favorites));
  }

  if (const fs::path file = root / "Identity" / "verified-devices.bin"; attributes_readable(file)) {
    // This file is a wrapped block of bytes and not sealed JSON, so it does not go through
    // open_sealed_preference, and the folder check made there is repeated here.
    if (Result<void> checked = check_legacy_root(root / "Identity"); !checked) {
      return std::unexpected(checked.error());
    }
    Result<SecretBytes> wrapped = read_legacy_file(file, kLegacyVerifiedFileMax);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    Result<SecretBytes> plain = unwrap_legacy_key(keys, view(*wrapped));
    if (!plain) return std::unexpected(std::move(plain.error()));
    std::optional<Json> old = parse_json(as_text(view(*plain)));
    // Both branches give a reference, so nothing is copied, and `fingerprints` can be named in the
    // test below even when parsing failed.
    const Json& fingerprints = old ? member_or_null(*old, "fingerprints") : null_json();
    if (!old || !fingerprints.is_array() || fingerprints.size() > kMaxVerifiedDevices ||
        !is_integer_one(member_or_null(*old, "version"))) {
      return err_text(kLegacyVerifiedInvalid);
    }
    Result<Json> verified = vault_list(store, kVerifiedDevicesItem, kVerifiedDevicesUnreadable);
    if (!verified) return verified;
    for (const Json& fingerprint : fingerprints) {
      if (!is_fingerprint(fingerprint)) return err_text(kLegacyFingerprintInvalid);
      // Known fingerprints are skipped before the limit is tested, as with stickers and emoji, and
      // are not counted as added.
      if (holds_text(*verified, fingerprint.get_ref<const std::string&>())) continue;
      if (verified->size() >= kMaxVerifiedDevices) return err_text(kLegacyVerifiedOverLimit);
      verified->push_back(fingerprint);
      ++verified_devices;
    }
    pending.emplace_back(kVerifiedDevicesItem, std::move(*verified));
  }

  struct Single {
    std::string_view file;
    std::string_view item;
    std::string_view key;
  };
  for (const Single& single : {Single{"notification-sound.json", kSoundItem, "enabled"},
                               Single{"welcome-completed.json", kOnboardingItem, "completed"}}) {
    const fs::path file = root / single.file;
    if (!attributes_readable(file)) continue;
    Result<std::optional<Json>> existing = vault_get(store, single.item);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // A value already stored wins over the old one. The old file is then not read at all, so a
    // damaged one does not fail the preferences.
    if (existing->has_value()) continue;
    Result<Json> old = read_legacy_json(file, kLegacyPreferenceFileMax);
    if (!old) return old;
    // One boolean is taken over and other keys of the old file are dropped; a missing or
    // non-boolean value is an error.
    std::optional<bool> value = get_bool(*old, single.key);
    if (!value) return err_text(kLegacyPreferenceInvalid);
    Json stored = Json::object();
    stored[std::string(single.key)] = *value;
    pending.emplace_back(single.item, std::move(stored));
    ++preferences;
  }

  if (const fs::path file = root / "last-room.json"; attributes_readable(file)) {
    Result<std::optional<Json>> existing = vault_get(store, kLastRoomItem);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (!existing->has_value()) {
      Result<Json> old = read_legacy_json(file, kLegacyLastRoomFileMax);
      if (!old) return old;
      std::optional<std::string_view> id = get_string(*old, "id");
      if (!id || !is_integer_one(member_or_null(*old, "v")) ||
          !is_hex_text(*id, kFolderNameLength, true, true)) {
        return err_text(kLegacyLastRoomInvalid);
      }
      // The old file names the room by the hash of its code, while the store uses the room's id,
      // so the codes of the present rooms are hashed until one matches. This needs the rooms to be
      // imported first. Without a match nothing is stored, and that is no error.
      for (const auto& [room, entry] : records.rooms) {
        if (sha256_hex(as_bytes(entry.meta.code)) == *id) {
          pending.emplace_back(kLastRoomItem, Json(room));
          break;
        }
      }
    }
  }

  if (Result<void> begun = begin_import(store); !begun) return std::unexpected(begun.error());
  for (const auto& [item, value] : pending) {
    // A failed write must end the transaction before returning, or the store would be left with it
    // open.
    if (Result<void> put = vault_put(store, item, value); !put) {
      (void)finish_import(store, false);
      return std::unexpected(put.error());
    }
  }
  if (Result<void> finished = finish_import(store, true); !finished) return std::unexpected(finished.error());
  // These count what was newly added, not what the old files contained. The last opened room is
  // not included in the counts.
  Json counts = Json::object();
  counts["stickers"] = stickers;
  counts["emoji"] = emoji;
  counts["verifiedDevices"] = verified_devices;
  counts["preferences"] = preferences;
  return counts;
}

// ---- the whole import ----

Result<Json> import_legacy_records(const fs::path& root, std::optional<SecretBytes> password,
                                   const SharedRecords& shared, const Clock& clock) {
  // The guard lives until the return, so the records stay locked for the whole import. If the lock
  // cannot be had, the import ends with the guard's error before it reads the old tree.
  auto guard = shared->lock(kRecordsBusy);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return import_legacy_records(root, std::move(password), **guard, clock);
}

Result<Json> import_legacy_records(const fs::path& root, std::optional<SecretBytes> password,
                                   LocalRecords& records, const Clock& clock) {
  if (Result<void> checked = check_legacy_root(root); !checked) return std::unexpected(checked.error());
  LegacyKeys keys;
  if (const fs::path settings_path = root / "local-protection.json"; !attributes_readable(settings_path)) {
    // Without a settings file the keys rest on the keychain password alone, so a missing one ends
    // the import. With a settings file, read_legacy_protection is given the settings and the
    // optional password and decides.
    if (!password) return err_text(kLegacyNeedsPassword);
    keys.keychain_password = std::move(password);
  } else {
    Result<Json> settings = read_legacy_json(settings_path, kLegacySettingsFileMax);
    if (!settings) return std::unexpected(std::move(settings.error()));
    Result<LegacyKeys> read = read_legacy_protection(*settings, std::move(password));
    // Wiped before the result is looked at, so that success and failure are both covered.
    wipe_json(*settings);
    if (!read) return std::unexpected(std::move(read.error()));
    keys = std::move(*read);
  }
  const fs::path rooms_path = root / "Rooms";
  if (Result<void> checked = check_legacy_root(rooms_path); !checked) return std::unexpected(checked.error());

  // Read before the rooms because each imported room stores the seed in its own record. A missing
  // identity file leaves it unset, but one that exists and cannot be read ends the import.
  std::optional<SecretBytes> identity_seed;
  if (const fs::path file = root / "Identity" / "device-identity.bin"; attributes_readable(file)) {
    if (Result<void> checked = check_legacy_root(root / "Identity"); !checked) {
      return std::unexpected(checked.error());
    }
    Result<SecretBytes> bytes = read_legacy_file(file, kLegacyIdentityFileMax);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Result<SecretBytes> seed = read_legacy_identity(keys, view(*bytes));
    if (!seed) return std::unexpected(std::move(seed.error()));
    identity_seed = std::move(*seed);
  }

  // Stricter than the listing of messages: one unreadable entry fails it, since a room passed over
  // here would be missing from the report without a trace.
  std::optional<std::vector<std::string>> names =
      list_legacy_folder(rooms_path, UnreadableEntry::fails_listing);
  if (!names) return err_text(kLegacyRoomListUnreadable);

  // Read once, so that the rooms and their messages are judged against the same moment however
  // long the import takes.
  const std::uint64_t now = clock.wall_ms();
  Json imported = Json::array();
  Json errors = Json::array();
  std::uint64_t skipped = 0;
  std::size_t taken = 0;
  for (const std::string& name : *names) {
    if (!is_hex_text(name, kFolderNameLength, false, true)) continue;
    const fs::path folder_path = rooms_path / name;
    Result<std::optional<OpenedRoom>> opened = open_legacy_room(folder_path, keys, name, records, now);
    // A room already present (or expired) is decided before the limit: it never counts toward it, so a
    // repeated import moves on past the rooms an earlier run stored.
    if (opened && !opened->has_value()) {
      ++skipped;
      continue;
    }
    // Tested before the increment, so exactly kLegacyRoomsPerRun rooms are tried and the next
    // wanted one ends the loop with a single "rooms" entry. Rooms that fail count as tried too.
    if (taken == kLegacyRoomsPerRun) {
      errors.push_back(error_entry("collection", "rooms", kLegacyRoomLimit));
      break;
    }
    ++taken;
    if (!opened) {
      errors.push_back(error_entry("folder", name, opened.error()));
      continue;
    }
    Result<ImportedRoom> room =
        build_legacy_room(**opened, folder_path, keys, name, records, identity_seed, now);
    // A failed room is reported and the loop goes on, so one damaged room does not cost the
    // others.
    if (!room) {
      errors.push_back(error_entry("folder", name, room.error()));
      continue;
    }
    Json entry = Json::object();
    entry["id"] = room->id;
    entry["messages"] = room->messages;
    imported.push_back(std::move(entry));
    // Added at once, so a later folder that leads to the same room id is found present and
    // skipped. Only the meta is moved out, which leaves `room->id` usable for arming the deadlines
    // below.
    records.rooms.emplace(room->id, RoomEntry(std::move(room->meta)));
    // As the opening gives every room: without them the room would not expire, nor its messages, until the
    // next start.
    arm_room_deadlines(records, room->id, clock);
  }

  Json report = Json::object();
  report["imported"] = std::move(imported);
  report["skipped"] = skipped;
  // Runs after the loop, so the last opened room can be matched with rooms imported just now. If
  // it fails, the imported rooms stay, and the report carries null for the preferences together
  // with an error entry.
  Result<Json> preferences = import_legacy_preferences(records, root, keys);
  if (preferences) {
    report["preferences"] = std::move(*preferences);
  } else {
    report["preferences"] = nullptr;
    errors.push_back(error_entry("collection", "preferences", preferences.error()));
  }
  report["errors"] = std::move(errors);
  report["sourceUnchanged"] = true;
  return report;
}

}  // namespace morvel
