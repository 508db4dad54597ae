/*
 * Keeps the room records: parses and checks what the user typed, turns a Meta into JSON and back,
 * and moves rooms between the encrypted store and the map in memory. add_room builds a new Meta
 * and hands it to persist_room, which writes the store first and the map second. A room whose
 * record could not be opened stays in unopened_rooms, and joins and writes for it are refused
 * until reopen_pending_room has read, upgraded and decoded it. The functions taking a LocalRecords
 * do no locking themselves, so the caller must hold the lock of the shared Guarded around them.
 * Decoded secrets are wiped by small scope guards and by Meta's destructor.
 */
#include "model.h"

#include <algorithm>
#include <iterator>

#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/offline.h"
#include "morvel/random.h"
#include "signals.h"

namespace morvel {
namespace {

// ---- texts the user typed ----

constexpr char32_t kReplacementChar = 0xfffd;

// The character starting at `at` and its length in bytes; nullopt for a byte that does not start valid UTF-8.
std::optional<std::pair<char32_t, std::size_t>> utf8_at(std::string_view text, std::size_t at) {
  // The cast matters: where char is signed, a byte such as 0xe4 would be negative and the mask and
  // range tests below would go wrong.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  // Example: E4 BD A0 has a three-byte lead, so c starts as 4, becomes 0x13d after BD and 0x4f60
  // after A0. `min` is the smallest character that needs this length.
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, c = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, c = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which reads `length` bytes without a bounds check of its own.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(at + i) & 0x3f);
  }
  // Refuses overlong forms (C0 80 would decode to 0, below the minimum 0x80), values past the end
  // of Unicode, and UTF-16 surrogates.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{c, length};
}

// The characters of a text; a byte that does not start valid UTF-8 becomes U+FFFD.
std::vector<char32_t> characters_of(std::string_view text, bool* all_valid = nullptr) {
  std::vector<char32_t> out;
  if (all_valid != nullptr) *all_valid = true;
  for (std::size_t at = 0; at < text.size();) {
    auto c = utf8_at(text, at);
    if (!c) {
      if (all_valid != nullptr) *all_valid = false;
      out.push_back(kReplacementChar);
      // Only one byte is skipped, so decoding resumes at the next possible lead byte: E4 41 gives
      // U+FFFD and then "A", not one lost pair.
      at += 1;
      continue;
    }
    out.push_back(c->first);
    at += c->second;
  }
  return out;
}

// Does not check its input: the characters must come from characters_of, which yields no
// surrogates and nothing above 0x10ffff. Example: 0xe9 takes the two-byte branch and becomes C3
// A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Covers the range below space, DEL and the block 0x80 to 0x9f. Tab and line breaks are white
// space as well, so a check made after trimming meets them only inside a text.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The characters without white space at either end.
std::vector<char32_t> trimmed(std::vector<char32_t> chars) {
  auto first = std::find_if_not(chars.begin(), chars.end(), is_white_space);
  // The backward search stops at `first`, not at the start of the text. For a text of white space
  // alone `first` is the end, the backward range is empty, and the result is an empty list instead
  // of a reversed range.
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), is_white_space).base();
  return std::vector<char32_t>(first, last);
}

// Cuts by characters before encoding, so the limit never splits a multi-byte sequence.
std::string text_of(const std::vector<char32_t>& chars, std::size_t max_chars) {
  std::string out;
  for (std::size_t i = 0; i < chars.size() && i < max_chars; ++i) append_utf8(out, chars[i]);
  return out;
}

// The nickname as stored, or nullopt when it breaks the nickname rule. Text that is not UTF-8 is refused too:
// it could not be stored.
std::optional<std::string> checked_alias(std::string_view alias) {
  bool valid = true;
  std::vector<char32_t> chars = trimmed(characters_of(alias, &valid));
  // The length is counted in characters after trimming: spaces at the ends do not count, and a
  // three-byte character counts once. A nickname that is too long is refused, not cut.
  if (!valid || chars.size() > kMaxAliasChars || std::any_of(chars.begin(), chars.end(), is_control)) {
    return std::nullopt;
  }
  return text_of(chars, kMaxAliasChars);
}

// ---- the record ----

// Zeroes every text inside a JSON value in place, leaving the structure (and each text's buffer) as it is.
void zero_json_texts(Json& value) {
  // Numbers, booleans and null fall through untouched, so a record that was never filled in can be
  // passed too.
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (Json& child : value) zero_json_texts(child);
  }
}

// An absent member reads as an empty map, while a member of another type, null included, is an
// error. Copies the records, so the source value still holds its own texts and must be wiped by
// its owner.
Result<std::unordered_map<std::string, Json>> read_record_map(const Json& object, std::string_view key) {
  std::unordered_map<std::string, Json> out;
  const Json* member = get_member(object, key);
  if (member == nullptr) return out;
  if (!member->is_object()) return err_text(kRoomMetaInvalid);
  for (const auto& [id, record] : member->items()) out.emplace(id, record);
  return out;
}

// Written in key order, so that equal records write equal bytes.
Json write_record_map(const std::unordered_map<std::string, Json>& map) {
  // Sorts pointers to the map's entries, so no record is copied until it goes into the output. The
  // unordered map itself has no stable order to rely on.
  std::vector<const std::pair<const std::string, Json>*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  for (const auto* entry : entries) out[entry->first] = entry->second;
  return out;
}

// Absent and null give the same value, so the comparison in persist_room sees no change between
// them. The null is static because the result is a reference that must outlive the call.
const Json& last_wire_order(const Json& extra) {
  static const Json kNull;
  const Json* value = get_member(extra, "lastWireOrder");
  return value != nullptr ? *value : kNull;
}

bool is_unopened(const LocalRecords& records, std::string_view room) {
  return std::find(records.unopened_rooms.begin(), records.unopened_rooms.end(), room) !=
         records.unopened_rooms.end();
}

// Wipes a decoded room code's secrets however the operation ends.
class InviteWipe {
 public:
  // Keeps only a reference: declare the guard after the invite it watches, so that it is destroyed
  // first and wipes an object that still exists.
  explicit InviteWipe(RoomInvite& invite) : invite_(invite) {}
  InviteWipe(const InviteWipe&) = delete;
  InviteWipe& operator=(const InviteWipe&) = delete;
  ~InviteWipe() { wipe_room_invite(invite_); }

 private:
  RoomInvite& invite_;
};

// Wipes a JSON record holding the room's secrets however the operation ends.
class JsonWipe {
 public:
  // Like InviteWipe, it must be declared after its value and in the same or an inner scope.
  explicit JsonWipe(Json& value) : value_(value) {}
  JsonWipe(const JsonWipe&) = delete;
  JsonWipe& operator=(const JsonWipe&) = delete;
  ~JsonWipe() { wipe_json(value_); }

 private:
  Json& value_;
};

// Erases the elements of an ordered map or set keyed by (room id, text) that belong to `room`.
template <class Container>
void erase_room_keys(Container& container, std::string_view room) {
  // Lets one template serve both container kinds: a map's element is ((room, text), value), a
  // set's is (room, text). The `requires` test picks the branch at compile time.
  const auto room_of = [](const auto& element) -> const std::string& {
    if constexpr (requires { element.first.first; }) {
      return element.first.first;  // a map's (key, value)
    } else {
      return element.first;  // a set's key
    }
  };
  // The empty text sorts before every other, so this lands on the room's first key. With keys
  // (a,x), (b,1), (b,2), (c,0) and room b, it starts at (b,1), erases two and stops at c.
  auto it = container.lower_bound({std::string(room), std::string()});
  while (it != container.end() && room_of(*it) == room) it = container.erase(it);
}

// Bounds how many opened message records are in memory at once during a rebuild.
constexpr std::uint64_t kRebuildPageSize = 100;

// Rebuilds the message-id registry (`authors`: message id -> author, `messageIds`) of a room stored before it
// existed, from every stored message, newest page first. Errors: kMessageAuthorConflict and those of
// load_message_page.
Result<void> rebuild_message_registry(RecordStore& store, std::string_view room, Json& extra) {
  // No upper bound for the first page; each later page is bounded by the oldest arrival of the one
  // before. The loop ends on an empty page, so 250 messages take pages of 100, 100 and 50 and one
  // empty page.
  std::optional<std::int64_t> before;
  for (;;) {
    Result<std::vector<StoredMessage>> page =
        load_message_page(store, room, std::numeric_limits<std::int64_t>::min(), before, kRebuildPageSize);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) return {};
    // A conflict is noted here instead of returned at once, so that the loop still reaches the
    // wipe of each remaining record on the page. Once it is set, no further message is registered.
    Result<void> outcome;
    for (StoredMessage& message : *page) {
      const std::optional<std::string_view> id = get_string(message.record, "id");
      const std::optional<std::string_view> from = get_string(message.record, "from");
      if (outcome && id && from) {
        // Creates the member when absent and replaces it when it has another type. Messages
        // lacking a text `id` or `from` are passed over without an error.
        if (!extra["authors"].is_object()) extra["authors"] = Json::object();
        Json& authors = extra["authors"];
        const std::optional<std::string_view> known = get_string(authors, *id);
        // The same id from the same author is accepted, which lets a rebuild run over a registry
        // that is already partly filled. Two authors for one id stop it.
        if (known && *known != *from) {
          outcome = err_text(kMessageAuthorConflict);
        } else {
          authors[std::string(*id)] = *from;
          if (!extra["messageIds"].is_array()) extra["messageIds"] = Json::array();
          Json& ids = extra["messageIds"];
          // `messageIds` is an array and not a set, so duplicates have to be looked for by hand.
          bool listed = false;
          for (const Json& listed_id : ids)
            listed = listed || (listed_id.is_string() && listed_id.get_ref<const std::string&>() == *id);
          if (!listed) ids.push_back(*id);
        }
      }
      wipe_json(message.record);
    }
    if (!outcome) return outcome;
    // Pages come oldest first; the next one ends below the oldest arrival seen.
    before = page->front().arrival;
  }
}

}  // namespace

// ---- Meta ----

Meta& Meta::operator=(Meta other) noexcept {
  // `other` was taken by value and leaves with the old contents, so its destructor wipes the
  // secrets that the assignment replaced.
  swap(other);
  return *this;
}

Meta::~Meta() { wipe_meta(*this); }

// Assignment rests on this function alone: a field added to Meta but not swapped here would
// silently keep its old value.
void Meta::swap(Meta& other) noexcept {
  code.swap(other.code);
  peer.swap(other.peer);
  alias.swap(other.alias);
  name.swap(other.name);
  room_name.swap(other.room_name);
  members.swap(other.members);
  outbox.swap(other.outbox);
  std::swap(unread, other.unread);
  extra.swap(other.extra);
}

// Runs from the destructor, so also for a Meta that read_room_meta gave up on half-way; empty
// texts, empty maps and a null `extra` must all be accepted.
void wipe_meta(Meta& meta) {
  wipe_string(meta.code);
  wipe_string(meta.alias);
  wipe_string(meta.name);
  zero_json_texts(meta.extra);
  for (auto& [id, record] : meta.members) zero_json_texts(record);
  for (auto& [id, entry] : meta.outbox) zero_json_texts(entry);
}

// Accepts older or sparser records: only code, peer, alias and name are required, and a missing
// `unread`, `members`, `outbox` or `extra` keeps its default. A member that is present with the
// wrong type fails the whole read, except `extra`, which is taken as it is.
Result<Meta> read_room_meta(const Json& value) {
  if (!value.is_object()) return err_text(kRoomMetaInvalid);
  Meta meta;
  const auto required_text = [&](std::string_view key, std::string& out) {
    std::optional<std::string_view> text = get_string(value, key);
    if (!text) return false;
    out.assign(*text);
    return true;
  };
  if (!required_text("code", meta.code) || !required_text("peer", meta.peer) ||
      !required_text("alias", meta.alias) || !required_text("name", meta.name)) {
    return err_text(kRoomMetaInvalid);
  }
  // write_room_meta stores an unset room name as null, so null must read back as unset.
  if (const Json* room_name = get_member(value, "room_name"); room_name != nullptr && !room_name->is_null()) {
    meta.room_name = *room_name;
  }
  auto members = read_record_map(value, "members");
  auto outbox = read_record_map(value, "outbox");
  if (!members || !outbox) return err_text(kRoomMetaInvalid);
  meta.members = std::move(*members);
  meta.outbox = std::move(*outbox);
  if (const Json* unread = get_member(value, "unread"); unread != nullptr) {
    if (!is_unsigned_integer(*unread)) return err_text(kRoomMetaInvalid);
    meta.unread = unread->get<std::uint64_t>();
  }
  if (const Json* extra = get_member(value, "extra"); extra != nullptr) meta.extra = *extra;
  return meta;
}

// The result holds copies of the room code and of `extra`, which ~Meta does not reach; the caller
// must wipe it, as persist_room does with JsonWipe.
Result<Json> write_room_meta(const Meta& meta) {
  Json out = Json::object();
  out["code"] = meta.code;
  out["peer"] = meta.peer;
  out["alias"] = meta.alias;
  out["name"] = meta.name;
  out["room_name"] = meta.room_name ? *meta.room_name : Json(nullptr);
  out["members"] = write_record_map(meta.members);
  out["outbox"] = write_record_map(meta.outbox);
  out["unread"] = meta.unread;
  out["extra"] = meta.extra;
  return out;
}

// ---- RoomEntry and LocalRecords ----

RoomEntry::RoomEntry(Meta meta_in)
    : meta(std::move(meta_in)),
      status(kRoomConnecting),
      mailbox_watch(std::make_unique<WatchSender<MailboxWatchState>>()),
      wire_order(std::make_shared<WakeSignal>()) {}

RoomEntry::RoomEntry(RoomEntry&&) noexcept = default;
RoomEntry& RoomEntry::operator=(RoomEntry&&) noexcept = default;
RoomEntry::~RoomEntry() = default;

LocalRecords::LocalRecords(RecordStore store_in, SecretBytes seed)
    : store(std::move(store_in)), device_signing_seed(std::move(seed)) {}

SharedRecords share_local_records(LocalRecords records) {
  return std::make_shared<Guarded<LocalRecords>>(std::move(records));
}

// Touches neither the stored rows nor `rooms`. A room with nothing pending is not an error.
void forget_room_pending(LocalRecords& records, std::string_view room) {
  if (auto it = records.pending_messages.find(room); it != records.pending_messages.end()) {
    records.pending_messages.erase(it);
  }
  erase_room_keys(records.room_deadlines, room);
  erase_room_keys(records.inbound_images, room);
  erase_room_keys(records.pending_peers, room);
}

// ---- room persistence ----

Result<std::string> add_room(LocalRecords& records, std::string_view code, std::string_view alias,
                             std::string_view room_name) {
  Result<RoomInvite> decoded = decode_room_code(code, now_ms());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  InviteWipe invite_wipe(*decoded);
  const RoomInvite& invite = *decoded;
  // The room id is copied out of the invite because the guard wipes the invite when the function
  // returns.
  std::string room = invite.discovery_tag;

  if (is_unopened(records, room)) return err_text(kRoomAwaitsUnlockJoin);
  // A second join keeps the first nickname and name.
  if (records.rooms.contains(room)) return room;

  std::optional<std::string> nickname = checked_alias(alias);
  if (!nickname) return err_text(kAliasInvalid);
  // Unlike the nickname, a bad room name is repaired, not refused: invalid bytes become U+FFFD and
  // the excess is cut. Trimming comes first, so leading spaces do not use up the limit.
  std::string kept_name = text_of(trimmed(characters_of(room_name)), kMaxRoomNameChars);

  Meta meta;
  meta.code = std::string(code);
  meta.peer = random_token(16);
  meta.alias = std::move(*nickname);
  if (!kept_name.empty()) {
    // Recorded only for a name the user gave. Otherwise `room_name` stays unset and the default
    // goes into `meta.name` alone.
    Json shared_name = Json::object();
    shared_name["name"] = kept_name;
    shared_name["counter"] = 1;
    shared_name["author"] = meta.peer;
    meta.room_name = std::move(shared_name);
  }
  meta.name = kept_name.empty() ? std::string(kDefaultRoomName) : std::move(kept_name);
  meta.unread = 0;
  Json extra = Json::object();
  extra["offlineKeys"] = export_offline_keys(generate_offline_keys());
  extra["avatarIndex"] = 0;
  extra["avatarImage"] = "";
  extra["readSent"] = Json::array();
  extra["left"] = false;
  extra["mode"] = invite.mode;
  extra["retention"] = invite.retention;
  extra["expiresAt"] = invite.expires_at;
  meta.extra = std::move(extra);

  Result<void> persisted = persist_room(records, room, std::move(meta));
  if (!persisted) return std::unexpected(std::move(persisted.error()));
  return room;
}

Result<void> persist_room(LocalRecords& records, std::string_view room, Meta meta,
                          std::optional<MessageToSave> message) {
  // A room whose old record waits to be unlocked is never overwritten.
  if (is_unopened(records, room)) return err_text(kRoomAwaitsUnlockWrite);

  // Works out whether the message is new to the store. This has to happen before save_message,
  // after which the lookup would find the message itself.
  std::string message_id;
  bool is_new = false;
  if (message) {
    std::optional<std::string_view> id = get_string(message->record, "id");
    if (!id) return err_text(kMessageIdInvalid);
    message_id.assign(*id);
    const auto pending_room = records.pending_messages.find(room);
    const bool pending =
        pending_room != records.pending_messages.end() && pending_room->second.contains(message_id);
    if (pending) {
      // A message saved again while still pending keeps its first answer. Looking in the store
      // would now find the earlier save and turn a new message into a known one.
      is_new = pending_room->second.at(message_id);
    } else {
      Result<std::optional<StoredMessage>> stored =
          find_message_by_logical_id(records.store, room, message_id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      is_new = !stored->has_value();
      // Only the existence of the stored message matters, so its opened record is wiped at once.
      if (stored->has_value()) wipe_json((*stored)->record);
    }
  }

  Result<Json> room_record = write_room_meta(meta);
  if (!room_record) return err_text(kSaveFailed);
  JsonWipe record_wipe(*room_record);
  // The store first: a refused write leaves the room in memory as it was.
  Result<void> saved = save_message(records.store, room, *room_record, message);
  if (!saved) return saved;

  // Noted only after a successful save, so a refused write leaves no pending entry behind.
  if (message) records.pending_messages[std::string(room)][message_id] = is_new;

  if (auto open = records.rooms.find(room); open != records.rooms.end()) {
    RoomEntry& entry = open->second;
    // Compared before the assignment, which replaces the old `extra`. Only `meta` is replaced in
    // an open entry: its status and its wire_order signal stay, so tasks already waiting on that
    // signal are the ones notified.
    const bool order_changed = !json_equal(last_wire_order(entry.meta.extra), last_wire_order(meta.extra));
    entry.meta = std::move(meta);
    if (order_changed) entry.wire_order->notify();
  } else {
    records.rooms.emplace(std::string(room), RoomEntry(std::move(meta)));
  }
  return {};
}

// Runs once per record: `nativeSchema` 1 marks it as done. The mark is set last, so a rebuild that
// fails leaves the record unmarked and the next call starts over. Changes only the Meta passed in,
// not the store.
Result<void> upgrade_message_registry(RecordStore& store, std::string_view room, Meta& meta) {
  const Json* schema = get_member(meta.extra, "nativeSchema");
  if (schema != nullptr && safe_integer(*schema) == 1) return {};
  if (Result<void> rebuilt = rebuild_message_registry(store, room, meta.extra); !rebuilt) return rebuilt;
  const Json* wire = get_member(meta.extra, "wireOutbox");
  // True when entries wait in `outbox` but no `wireOutbox` exists: two waiting entries without one
  // give true, an empty outbox gives false. The right side is evaluated before the subscript on
  // the left can insert a member, so `wire` is still valid when read.
  meta.extra["legacyQueuePending"] = (wire == nullptr || wire->is_null()) && !meta.outbox.empty();
  meta.extra["nativeSchema"] = 1;
  return {};
}

// Does nothing for a room that is not waiting, so a repeated call succeeds. On success the room
// gets a fresh RoomEntry, which starts in the connecting status.
Result<void> reopen_pending_room(LocalRecords& records, std::string_view room) {
  if (!is_unopened(records, room)) return {};

  Result<Json> opened = err_text(kRoomKeyStillWrong);
  {
    // The block ends the statement before the upgrade below reads messages from the same database.
    // The payload is a view into the statement's row, so it must be decrypted inside the block.
    std::optional<sqlite::Statement> query =
        records.store.database().prepare("SELECT payload FROM rooms WHERE id=?1");
    if (!query || !query->bind_text(1, room) || query->step() != sqlite::Step::row) {
      return err_text(kRoomKeyStillWrong);
    }
    std::optional<ByteView> payload = query->column_blob(0);
    if (!payload) return err_text(kRoomKeyStillWrong);
    opened = open_record(records.store.cipher(), room_label(room), *payload);
  }
  if (!opened) return err_text(kRoomKeyStillWrong);
  JsonWipe opened_wipe(*opened);

  Result<Meta> meta = read_room_meta(*opened);
  if (!meta) return err_text(kRoomRecordUnreadable);
  // The upgrade sets members of `extra` by name, which needs an object; read_room_meta lets other
  // types through.
  if (!meta->extra.is_object()) meta->extra = Json::object();
  // A room held back at start-up was never brought up to the current form; without its message-id registry it
  // could not tell a replayed message id from a new one. The stored row stays as it is until the next save.
  if (Result<void> upgraded = upgrade_message_registry(records.store, room, *meta); !upgraded)
    return upgraded;
  // A burn room whose code has expired cannot come back.
  Result<RoomInvite> decoded = decode_room_code(meta->code, now_ms());
  // Decoding serves only as a check here, so the invite is wiped straight after. A failure returns
  // with the room still listed as unopened.
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  wipe_room_invite(*decoded);

  records.rooms.insert_or_assign(std::string(room), RoomEntry(std::move(*meta)));
  // Last step on purpose: each earlier failure leaves the room on the list, so it can be tried
  // again and persist_room keeps refusing to overwrite its stored row.
  std::erase(records.unopened_rooms, room);
  return {};
}

// A room's own `identitySeed` wins; without one, or when the room is not open, the device's seed
// is used. A seed that is present but does not decode to 32 bytes is an error and never falls
// back, since that would change the identity the room signs with.
Result<SecretBytes> room_identity_seed(const LocalRecords& records, std::string_view room) {
  if (auto open = records.rooms.find(room); open != records.rooms.end()) {
    if (std::optional<std::string_view> text = get_string(open->second.meta.extra, "identitySeed")) {
      Result<SecretBytes> seed = decode_base64url_secret(*text);
      if (!seed || seed->size() != 32) return err_text(kDeviceIdentityDamaged);
      return seed;
    }
  }
  return records.device_signing_seed;
}

std::vector<Json> sorted_room_list(const LocalRecords& records) {
  // The ids are views of the map's keys, so `records` must not change while the list is built.
  std::vector<std::pair<std::string_view, Json>> rooms;
  rooms.reserve(records.rooms.size());
  for (const auto& [id, entry] : records.rooms) {
    // Carries neither the room code nor `extra`, so the secrets kept there do not reach the list.
    Json summary = Json::object();
    summary["id"] = id;
    summary["name"] = entry.meta.name;
    summary["alias"] = entry.meta.alias;
    summary["peer"] = entry.meta.peer;
    summary["members"] = write_record_map(entry.meta.members);
    summary["unread"] = entry.meta.unread;
    summary["status"] = entry.status;
    summary["online"] = entry.online;
    rooms.emplace_back(id, std::move(summary));
  }
  // Byte order: an upper-case first letter sorts before a lower-case one.
  std::stable_sort(rooms.begin(), rooms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  out.reserve(rooms.size());
  for (auto& [id, summary] : rooms) out.push_back(std::move(summary));
  return out;
}

}  // namespace morvel
