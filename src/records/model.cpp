/*
 * Keeps the rooms of a device in memory and in the record store, with a change reaching the store
 * before it counts as made. A room's Meta is read from and written to one JSON record. New or
 * replaced contents go through persist_room, while RoomEdit changes an open room in place and can
 * take the change back; both share store_room_state for the write. Large lists inside Meta::extra
 * are searched through RoomListIndex, which notices when its list has changed. Rooms that could
 * not be opened wait in unopened_rooms and refuse writes until reopen_pending_room brings them in.
 */
#include "records/model.h"

#include <algorithm>
#include <chrono>

#include "common/signals.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/offline.h"
#include "morvel/random.h"
#include "morvel/text.h"

namespace morvel {
namespace {

// ---- texts the user typed ----

// The first `max_chars` characters, written back as UTF-8.
std::string text_of(std::span<const char32_t> chars, std::size_t max_chars) {
  // The limit counts code points, not bytes, so a cut cannot fall inside a UTF-8 sequence.
  // span::first requires a count within the span, hence the min: 5 characters with a limit of 3
  // give the first 3, and 2 characters are kept whole.
  return encode_utf8(chars.first(std::min(chars.size(), max_chars)));
}

// The nickname as stored, or nullopt when it breaks the nickname rule. Text that is not UTF-8 is refused too:
// it could not be stored.
std::optional<std::string> checked_alias(std::string_view alias) {
  if (!is_valid_utf8(alias)) return std::nullopt;
  // `chars` is a view into `all`, so the vector has to stay alive until the text is encoded again.
  const std::vector<char32_t> all = decode_scalars(alias);
  const std::span<const char32_t> chars = trim_white_space(all);
  // Length and control characters are judged after trimming, so white space at the ends does not
  // count against the limit. A nickname that is too long is refused, not shortened, and an empty
  // one passes.
  if (chars.size() > kMaxAliasChars || std::any_of(chars.begin(), chars.end(), is_control))
    return std::nullopt;
  return text_of(chars, kMaxAliasChars);
}

// ---- the record ----

Result<std::unordered_map<std::string, Json>> read_record_map(const Json& object, std::string_view key) {
  // A missing member reads as an empty map, so a record without it still loads; a member of
  // another type makes the whole record invalid.
  std::unordered_map<std::string, Json> out;
  const Json* member = get_member(object, key);
  if (member == nullptr) return out;
  if (!member->is_object()) return err_text(kRoomMetaInvalid);
  for (const auto& [id, record] : member->items()) out.emplace(id, record);
  return out;
}

// Written in key order, so that equal records write equal bytes.
Json write_record_map(const std::unordered_map<std::string, Json>& map) {
  // The hash map has no stable order, so pointers to its entries are sorted and the records
  // themselves stay where they are until they are copied out.
  std::vector<const std::pair<const std::string, Json>*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  for (const auto* entry : entries) append_new_member(out, entry->first, entry->second);
  return out;
}

// The stored form of a room that persist_room owns, built by moving its large parts (members, outbox,
// extra) into the record instead of copying them: a room carries thousands of message ids, and a change
// would otherwise pay for a deep copy of all of them before it is written. `give_back` moves them back, so
// the room is whole again whether or not the write went through.
class LentRoomRecord {
 public:
  // While this object holds the parts, `meta` has its map keys but moved-from values, and its
  // `extra` is moved from too. Nothing may read or change the room until give_back has run. The
  // short texts are copied, so they stay readable.
  explicit LentRoomRecord(Meta& meta) : meta_(meta) {
    record_ = Json::object();
    // The members and their order match write_room_meta; a field added to one form has to be added
    // to the other, or the two would produce different records of the same room.
    record_["code"] = meta.code;
    record_["peer"] = meta.peer;
    record_["alias"] = meta.alias;
    record_["name"] = meta.name;
    record_["room_name"] = meta.room_name ? *meta.room_name : Json(nullptr);
    // `members_` and `outbox_` remember which map entry each value came from. They hold plain
    // pointers, so no entry may be erased from the maps while the record is lent out.
    record_["members"] = lend_map(meta.members, members_);
    record_["outbox"] = lend_map(meta.outbox, outbox_);
    record_["unread"] = meta.unread;
    record_["extra"] = std::move(meta.extra);
  }
  // A copy would move the same parts back a second time and overwrite the room with emptied
  // values.
  LentRoomRecord(const LentRoomRecord&) = delete;
  LentRoomRecord& operator=(const LentRoomRecord&) = delete;
  ~LentRoomRecord() {
    give_back();
    wipe_json(record_);  // what is left are copies of the room's texts
  }

  const Json& record() const { return record_; }

  void give_back() {
    // Runs once: after an early call the destructor comes here again, and a second pass would move
    // emptied values over the restored ones.
    if (returned_) return;
    returned_ = true;
    meta_.extra = std::move(record_["extra"]);
    return_map(record_["members"], members_);
    return_map(record_["outbox"], outbox_);
  }

 private:
  using Entries = std::vector<std::pair<const std::string, Json>*>;

  // Written in key order, so that equal records write equal bytes (as write_record_map).
  static Json lend_map(std::unordered_map<std::string, Json>& map, Entries& entries) {
    entries.reserve(map.size());
    for (auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Json out = Json::object();
    // The value is moved out but the key is copied, because a map's key is const and the map must
    // keep its entries for return_map.
    for (auto* entry : entries) append_new_member(out, entry->first, std::move(entry->second));
    return out;
  }
  // The object keeps the order it was built in, which is the order of `entries`.
  static void return_map(Json& lent, const Entries& entries) {
    // Values go back by position without a key look-up: the value at position 2 of the object
    // belongs to entries[2]. This holds only as long as nothing adds, removes or reorders members
    // of the lent object.
    std::size_t i = 0;
    for (auto& [key, value] : lent.items()) entries[i++]->second = std::move(value);
  }

  Meta& meta_;
  Json record_;
  Entries members_;
  Entries outbox_;
  bool returned_ = false;
};

const Json& last_wire_order(const Json& extra) {
  // A static null gives the function something to refer to when the member is absent, so a missing
  // order and a stored null compare as equal. Otherwise the result points into `extra` and lasts
  // only until that changes.
  static const Json kNull;
  const Json* value = get_member(extra, "lastWireOrder");
  return value != nullptr ? *value : kNull;
}

// Wipes a decoded room code's secrets however the operation ends.
class InviteWipe {
 public:
  // Holds a reference, so it must be declared after the invite it wipes: locals are destroyed in
  // reverse order, and the invite has to exist still when the wipe runs.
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
  // Maps and sets share this one function: a map's element is ((room, text), value) and a set's is
  // (room, text), so the room id sits one level deeper in a map.
  const auto room_of = [](const auto& element) -> const std::string& {
    if constexpr (requires { element.first.first; }) {
      return element.first.first;  // a map's (key, value)
    } else {
      return element.first;  // a set's key
    }
  };
  // The empty string sorts before every other text, so (room, "") is the lowest key the room can
  // have. The room's keys are adjacent in the order, and the loop stops at the first one of
  // another room.
  auto it = container.lower_bound({std::string(room), std::string()});
  while (it != container.end() && room_of(*it) == room) it = container.erase(it);
}

// Bounds how many decoded messages the rebuild holds in memory at once.
constexpr std::uint64_t kRebuildPageSize = 100;

// `now` plus `delay_ms`, held at the clock's end instead of running past it.
MonoInstant after_delay(MonoInstant now, std::uint64_t delay_ms) {
  using Milliseconds = std::chrono::milliseconds;
  // Compares the delay with what is left before the clock's maximum, because adding first could
  // overflow. With 1,000 ms left, a delay of 5,000 gives MonoInstant::max(), while 400 gives now +
  // 400 ms. The check also ensures that the cast to a signed count fits.
  const auto room_left = std::chrono::duration_cast<Milliseconds>(MonoInstant::max() - now).count();
  if (delay_ms >= static_cast<std::uint64_t>(room_left)) return MonoInstant::max();
  return now + Milliseconds(static_cast<std::int64_t>(delay_ms));
}

// The subtraction is unsigned and would wrap for a time in the past: until 5,000 at now 7,000
// gives 0, not a huge delay.
std::uint64_t remaining_ms(std::uint64_t until, std::uint64_t now) { return until > now ? until - now : 0; }

// Rebuilds the message-id registry (`authors`: message id -> author, `messageIds`) of a room stored before it
// existed, from every stored message, newest page first. Errors: kMessageAuthorConflict and those of
// load_message_page.
Result<void> rebuild_message_registry(RecordStore& store, std::string_view room, Json& extra) {
  // Empty for the first page, which sets no upper bound. With 250 messages the loop reads pages of
  // 100, 100 and 50, and the empty page after them ends it.
  std::optional<std::int64_t> before;
  for (;;) {
    Result<std::vector<StoredMessage>> page =
        load_message_page(store, room, std::numeric_limits<std::int64_t>::min(), before, kRebuildPageSize);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) return {};
    // A conflict is remembered instead of returned at once, so that the loop still reaches and
    // wipes the remaining messages of the page.
    Result<void> outcome;
    for (StoredMessage& message : *page) {
      const std::optional<std::string_view> id = get_string(message.record, "id");
      const std::optional<std::string_view> from = get_string(message.record, "from");
      // Messages without a text `id` or `from` are passed over, and nothing more is registered
      // after a conflict.
      if (outcome && id && from) {
        if (!extra["authors"].is_object()) extra["authors"] = Json::object();
        Json& authors = extra["authors"];
        const std::optional<std::string_view> known = get_string(authors, *id);
        // Meeting the same id with the same author again is fine, so the rebuild can run over a
        // registry that is already partly filled. Only a different author for a known id is a
        // conflict.
        if (known && *known != *from) {
          outcome = err_text(kMessageAuthorConflict);
        } else {
          authors[std::string(*id)] = *from;
          // Adding `messageIds` can move the other members of `extra` in memory, so the `authors`
          // reference must not be used from here on.
          if (!extra["messageIds"].is_array()) extra["messageIds"] = Json::array();
          Json& ids = extra["messageIds"];
          bool listed = false;
          for (const Json& listed_id : ids)
            listed = listed || (listed_id.is_string() && listed_id.get_ref<const std::string&>() == *id);
          if (!listed) ids.push_back(*id);
        }
      }
      // `id` and `from` are views into this record, so the wipe comes after their last use.
      wipe_json(message.record);
    }
    if (!outcome) return outcome;
    // Pages come oldest first; the next one ends below the oldest arrival seen.
    before = page->front().arrival;
  }
}

// The text a list position stands for in its index: an array's element (empty when not a text), an
// object's key.
std::string_view list_text_at(const Json& list, std::size_t position) {
  // Objects keep their members in one contiguous, ordered block, which is what lets a position
  // serve as an index for them as it does for arrays.
  if (list.is_object()) return list.get_ref<const Json::object_t&>().data()[position].first;
  const Json& element = list[position];
  return element.is_string() ? std::string_view(element.get_ref<const std::string&>()) : std::string_view();
}

// The address of the list's storage, by which RoomListIndex::of notices a list that was replaced
// or reallocated. Other JSON types have no such storage and give null.
const void* list_data(const Json& list) {
  if (list.is_object()) return list.get_ref<const Json::object_t&>().data();
  if (list.is_array()) return list.get_ref<const Json::array_t&>().data();
  return nullptr;
}

bool is_growing_list(std::string_view key) {
  return std::ranges::find(kGrowingRoomLists, key) != std::end(kGrowingRoomLists);
}

// The form each growing list has when it is well formed.
bool has_list_form(std::string_view key, const Json& value) {
  // `authors` maps message id to author; the other growing lists are plain arrays.
  return key == "authors" ? value.is_object() : value.is_array();
}

// Wipes and removes the elements of a list beyond its first `size`.
void truncate_list(Json& list, std::size_t size) {
  // Works from the end, so the elements that stay keep their positions: a list of 7 cut to 5 loses
  // positions 6 and 5. A list that is already short enough is left alone.
  if (list.is_object()) {
    auto& entries = list.get_ref<Json::object_t&>();
    while (entries.size() > size) {
      wipe_json_value(entries.back().second);
      entries.pop_back();
    }
  } else if (list.is_array()) {
    auto& elements = list.get_ref<Json::array_t&>();
    while (elements.size() > size) {
      wipe_json_value(elements.back());
      elements.pop_back();
    }
  }
}

// The member may still have the wrong JSON type; callers check the form they need.
const Json* growing_list(const Meta& meta, std::string_view key) {
  return meta.extra.is_object() ? get_member(meta.extra, key) : nullptr;
}

}  // namespace

// ---- look-ups in the growing lists ----

RoomListIndex::List& RoomListIndex::of(std::string_view key, const Json& list) {
  List& index = lists_[std::string(key)];
  const std::size_t size = list.is_object() || list.is_array() ? list.size() : 0;
  const void* data = list_data(list);
  // A cheap test in place of comparing the whole list: same storage, same length, same first and
  // last text. It catches growth, truncation and replacement. An element changed in the middle
  // goes unnoticed, so such an edit must leave the indexed texts as they are; register_author, for
  // one, replaces only the value behind a key.
  const bool current =
      index.data == data && index.size == size &&
      (size == 0 || (index.first == list_text_at(list, 0) && index.last == list_text_at(list, size - 1)));
  if (current) return index;
  index.at.clear();
  index.data = data;
  index.size = size;
  index.first.clear();
  index.last.clear();
  if (size == 0) return index;
  index.at.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Array elements that are not texts get no entry, but they still count as positions, so the
    // stored positions match the list.
    if (list.is_array() && !list[i].is_string()) continue;
    // emplace keeps the first position when a text occurs twice.
    index.at.emplace(std::string(list_text_at(list, i)), i);
  }
  index.first = list_text_at(list, 0);
  index.last = list_text_at(list, size - 1);
  return index;
}

void RoomListIndex::appended(List& index, const Json& list, std::string_view text) {
  // Call this right after adding `text` at the end, with an index that was current before that. It
  // adds the one entry and takes over the new storage address, so the next look-up does not
  // rebuild the whole index because the list was reallocated.
  const std::size_t size = list.size();
  index.at.emplace(std::string(text), size - 1);
  index.data = list_data(list);
  index.size = size;
  if (size == 1) index.first = list_text_at(list, 0);
  index.last = list_text_at(list, size - 1);
}

bool room_list_has(const Meta& meta, std::string_view key, std::string_view text) {
  const Json* list = growing_list(meta, key);
  if (list == nullptr || !list->is_array()) return false;
  // The index is brought up to date even though `meta` is const; it is derived from the list and
  // not part of the record.
  const RoomListIndex::List& index = meta.index.of(key, *list);
  return index.at.contains(std::string(text));
}

bool room_list_add(Meta& meta, std::string_view key, std::string_view text) {
  // A wrong type is replaced with an empty container, since indexing by key or appending would
  // throw on it. What was there is wiped first.
  if (!meta.extra.is_object()) {
    wipe_json(meta.extra);
    meta.extra = Json::object();
  }
  Json& list = meta.extra[std::string(key)];
  if (!list.is_array()) {
    wipe_json(list);
    list = Json::array();
  }
  RoomListIndex::List& index = meta.index.of(key, list);
  // Returns false for a text already listed, so the list gains no duplicate and a caller learns
  // whether the text was new.
  if (index.at.contains(std::string(text))) return false;
  list.push_back(std::string(text));
  RoomListIndex::appended(index, list, text);
  return true;
}

std::optional<std::string_view> registered_author(const Meta& meta, std::string_view id) {
  const Json* authors = growing_list(meta, "authors");
  if (authors == nullptr || !authors->is_object()) return std::nullopt;
  const RoomListIndex::List& index = meta.index.of("authors", *authors);
  const auto found = index.at.find(std::string(id));
  if (found == index.at.end()) return std::nullopt;
  // The index gives the position, and the author is read from the live record. The returned view
  // points into `extra` and ends with the next change to it.
  const Json& author = authors->get_ref<const Json::object_t&>().data()[found->second].second;
  if (!author.is_string()) return std::nullopt;
  return std::string_view(author.get_ref<const std::string&>());
}

void register_author(Meta& meta, std::string_view id, std::string_view author) {
  if (!meta.extra.is_object()) {
    wipe_json(meta.extra);
    meta.extra = Json::object();
  }
  Json& authors = meta.extra["authors"];
  if (!authors.is_object()) {
    wipe_json(authors);
    authors = Json::object();
  }
  RoomListIndex::List& index = meta.index.of("authors", authors);
  // A known id keeps its position and only its author is replaced, so the index needs no update.
  // RoomEdit cannot undo such a replacement by truncation; it takes a keep_whole("authors")
  // beforehand.
  if (const auto found = index.at.find(std::string(id)); found != index.at.end()) {
    Json& value = authors.get_ref<Json::object_t&>().data()[found->second].second;
    wipe_json_value(value);
    value = std::string(author);
    return;
  }
  // The look-up above has shown that the id is absent, so appending cannot create a second member
  // with the same key.
  append_new_member(authors, std::string(id), Json(std::string(author)));
  RoomListIndex::appended(index, authors, id);
}

// ---- Meta ----

void wipe_json_value(Json& value) {
  // Walks nested objects and arrays down to their strings; numbers, booleans and nulls are left as
  // they are.
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (Json& child : value) wipe_json_value(child);
  }
}

Meta& Meta::operator=(Meta other) noexcept {
  // `other` is the new value, taken by copy or move. After the swap it holds the old contents, and
  // its destructor wipes them on return. persist_room and RoomEdit rely on this when they replace
  // a room.
  swap(other);
  return *this;
}

Meta::~Meta() { wipe_meta(*this); }

void Meta::swap(Meta& other) noexcept {
  // Assignment works through this swap alone, so a field added to Meta must be swapped here too or
  // it would keep its old value.
  code.swap(other.code);
  peer.swap(other.peer);
  alias.swap(other.alias);
  name.swap(other.name);
  room_name.swap(other.room_name);
  members.swap(other.members);
  outbox.swap(other.outbox);
  std::swap(unread, other.unread);
  extra.swap(other.extra);
  index.swap(other.index);
  offline_keys.swap(other.offline_keys);
  decoded_room.swap(other.decoded_room);
}

void wipe_meta(Meta& meta) {
  wipe_string(meta.code);
  wipe_string(meta.alias);
  wipe_string(meta.name);
  wipe_json_value(meta.extra);
  for (auto& [id, record] : meta.members) wipe_json_value(record);
  for (auto& [id, entry] : meta.outbox) wipe_json_value(entry);
}

Result<Meta> read_room_meta(const Json& value) {
  if (!value.is_object()) return err_text(kRoomMetaInvalid);
  Meta meta;
  // The four texts are mandatory and must be strings; an empty string is accepted.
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
  // An absent name and a null one both leave `room_name` unset, which mirrors the null that the
  // writer stores for an unset name.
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
  // Taken over without a type check, so code that uses `extra` has to test that it is an object or
  // make it one, as reopen_pending_room does.
  if (const Json* extra = get_member(value, "extra"); extra != nullptr) meta.extra = *extra;
  return meta;
}

Result<Json> write_room_meta(const Meta& meta) {
  // Copies the whole room and leaves `meta` intact, unlike LentRoomRecord, which moves the large
  // parts out for the time of a write.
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

void forget_room_pending(LocalRecords& records, std::string_view room) {
  // Drops what is tracked in memory for the room: pending messages, expiry, message deadlines,
  // inbound images and pending peers. The open room and its stored record are not touched.
  if (auto it = records.pending_messages.find(room); it != records.pending_messages.end()) {
    records.pending_messages.erase(it);
  }
  if (auto it = records.room_expiry.find(room); it != records.room_expiry.end())
    records.room_expiry.erase(it);
  erase_room_keys(records.message_deadlines, room);
  erase_room_keys(records.inbound_images, room);
  erase_room_keys(records.pending_peers, room);
}

bool is_unopened(const LocalRecords& records, std::string_view room) {
  // add_room and store_room_state refuse a room found here; reopen_pending_room takes it off the
  // list.
  return std::ranges::any_of(records.unopened_rooms,
                             [room](const UnopenedRoom& unopened) { return unopened.room == room; });
}

void arm_room_deadlines(LocalRecords& records, std::string_view room, const Clock& clock) {
  const auto open = records.rooms.find(room);
  if (open == records.rooms.end()) return;
  // Stored expiry times are wall-clock times, but the timers run on the monotonic clock. Both are
  // read once so that all deadlines share one base: at wall time 10,000 an expiry of 15,000
  // becomes `mono` plus 5,000 ms, and one already past becomes `mono` itself.
  const std::uint64_t now = clock.wall_ms();
  const MonoInstant mono = clock.monotonic();
  const Json& extra = open->second.meta.extra;
  // An absent, malformed or zero expiry arms nothing, so such a room has no expiry timer set here.
  if (const Json* expires = get_member(extra, "expiresAt");
      expires != nullptr && is_unsigned_integer(*expires) && expires->get<std::uint64_t>() > 0) {
    records.room_expiry.insert_or_assign(std::string(room),
                                         after_delay(mono, remaining_ms(expires->get<std::uint64_t>(), now)));
  }
  const Json* deadlines = get_member(extra, "deadlines");
  if (deadlines == nullptr || !deadlines->is_object()) return;
  for (const auto& [name, deadline] : deadlines->items()) {
    const Json* expires = get_member(deadline, "expiresAt");
    // A deadline without a usable `expiresAt` keeps the delay 0 and is due at once instead of
    // being dropped.
    std::uint64_t delay = 0;
    if (expires != nullptr && is_unsigned_integer(*expires)) {
      // The wait is capped at kMaxRearmedMessageDelayMs, however far ahead the stored time lies.
      delay = std::min(remaining_ms(expires->get<std::uint64_t>(), now), kMaxRearmedMessageDelayMs);
    }
    records.message_deadlines.insert_or_assign({std::string(room), name}, after_delay(mono, delay));
  }
}

Result<std::optional<Json>> open_stored_room(RecordStore& store, std::string_view room) {
  std::optional<sqlite::Statement> query = store.database().prepare("SELECT payload FROM rooms WHERE id=?1");
  if (!query || !query->bind_text(1, room)) return err_text(kRecordReadFailed);
  switch (query->step()) {
    case sqlite::Step::done:
      // No row is not an error: the caller gets an empty optional and can tell an unknown room
      // from a failed read.
      return std::optional<Json>();
    case sqlite::Step::failed:
      return err_text(kRecordReadFailed);
    case sqlite::Step::row:
      break;
  }
  // The view belongs to the statement's current row, so it must be opened before the statement is
  // stepped again or destroyed.
  std::optional<ByteView> payload = query->column_blob(0);
  if (!payload) return err_text(kRecordReadFailed);
  Result<Json> opened = open_record(store.cipher(), room_label(room), *payload);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::optional<Json>(std::move(*opened));
}

// ---- room persistence ----

Result<std::string> add_room(LocalRecords& records, std::string_view code, std::string_view alias,
                             std::string_view room_name) {
  Result<RoomInvite> decoded = decode_room_code(code, now_ms());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Declared before the first early return below, so that those paths wipe the invite too. `room`
  // is a copy of its own and outlives the wipe.
  InviteWipe invite_wipe(*decoded);
  const RoomInvite& invite = *decoded;
  std::string room = invite.discovery_tag;

  if (is_unopened(records, room)) return err_text(kRoomAwaitsUnlockJoin);
  // A second join keeps the first nickname and name.
  if (records.rooms.contains(room)) return room;

  // Checked only for a new room: joining one that is already open returns before the nickname is
  // looked at.
  std::optional<std::string> nickname = checked_alias(alias);
  if (!nickname) return err_text(kAliasInvalid);
  const std::vector<char32_t> name_chars = decode_scalars(room_name);
  std::string kept_name = text_of(trim_white_space(name_chars), kMaxRoomNameChars);

  Meta meta;
  meta.code = std::string(code);
  meta.peer = random_token(16);
  meta.alias = std::move(*nickname);
  // A typed name starts the shared name at counter 1 with this peer as its author. Without one,
  // `room_name` stays unset and only the local `name` gets the default.
  if (!kept_name.empty()) {
    Json shared_name = Json::object();
    shared_name["name"] = kept_name;
    shared_name["counter"] = 1;
    shared_name["author"] = meta.peer;
    meta.room_name = std::move(shared_name);
  }
  // `kept_name` may be moved away here because this is its last use; the shared name above took a
  // copy.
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

  // A failed write ends here, before the room appears in memory. The deadlines come afterwards
  // because arm_room_deadlines reads them from the open room.
  Result<void> persisted = persist_room(records, room, std::move(meta));
  if (!persisted) return std::unexpected(std::move(persisted.error()));
  arm_room_deadlines(records, room);
  return room;
}

namespace {

// Writes `meta` as the stored record of `room` (and the message) without taking it into memory: the first
// half of persist_room, shared with RoomEdit, which writes the open room in place.
Result<void> store_room_state(LocalRecords& records, std::string_view room, Meta& meta,
                              std::optional<MessageToSave> message) {
  // A room whose old record waits to be unlocked is never overwritten.
  if (is_unopened(records, room)) return err_text(kRoomAwaitsUnlockWrite);

  std::string message_id;
  bool is_new = false;
  if (message) {
    std::optional<std::string_view> id = get_string(message->record, "id");
    if (!id) return err_text(kMessageIdInvalid);
    // Copied because the id is needed again after the save, as the key in pending_messages.
    message_id.assign(*id);
    const auto pending_room = records.pending_messages.find(room);
    // A message still pending keeps the answer from its first save. Asking the store again would
    // find the row that save wrote and report the message as not new.
    const bool pending =
        pending_room != records.pending_messages.end() && pending_room->second.contains(message_id);
    if (pending) {
      is_new = pending_room->second.at(message_id);
    } else {
      Result<std::optional<StoredMessage>> stored =
          find_message_by_logical_id(records.store, room, message_id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      is_new = !stored->has_value();
      if (stored->has_value()) wipe_json((*stored)->record);
    }
  }

  // Acknowledged wire items handed over by the transport leave with this write.
  const auto open = records.rooms.find(room);
  // The list of acknowledged items is cleared only after the write has succeeded. If the write
  // fails it stays, and the next save removes the items again.
  const bool takes_acked = open != records.rooms.end() && !open->second.acked_wire_items.empty();
  if (takes_acked && meta.extra.is_object()) {
    if (auto outbox = meta.extra.find("wireOutbox"); outbox != meta.extra.end() && outbox->is_object()) {
      for (const std::string& key : open->second.acked_wire_items) {
        if (auto item = outbox->find(key); item != outbox->end()) {
          wipe_json_value(*item);
          outbox->erase(item);
        }
      }
    }
  }

  Result<void> saved;
  {
    // The inner block ends the loan before the result is looked at, so `meta` is whole again on
    // both paths.
    LentRoomRecord room_record(meta);
    // The store first: a refused write leaves the room in memory as it was.
    saved = save_message(records.store, room, room_record.record(), message);
  }
  if (!saved) return saved;

  if (takes_acked) open->second.acked_wire_items.clear();
  if (message) records.pending_messages[std::string(room)][message_id] = is_new;
  return {};
}

}  // namespace

Result<void> persist_room(LocalRecords& records, std::string_view room, Meta meta,
                          std::optional<MessageToSave> message) {
  // On failure the open room is untouched, because `meta` is this function's own copy.
  if (Result<void> stored = store_room_state(records, room, meta, message); !stored) return stored;

  if (auto open = records.rooms.find(room); open != records.rooms.end()) {
    RoomEntry& entry = open->second;
    // Compared before the move, while the old order still exists. The waiters are woken after the
    // assignment, so they find the new contents. A room that was not open gets a fresh signal and
    // needs no wake-up.
    const bool order_changed = !json_equal(last_wire_order(entry.meta.extra), last_wire_order(meta.extra));
    entry.meta = std::move(meta);
    if (order_changed) entry.wire_order->notify();
  } else {
    records.rooms.emplace(std::string(room), RoomEntry(std::move(meta)));
  }
  return {};
}

// ---- RoomEdit ----

RoomEdit::RoomEdit(LocalRecords& records, std::string_view room)
    : records_(records), room_(room), entry_(&records.rooms.find(room)->second) {
  // The room must already be open, since the look-up is used unchecked, and its entry has to stay
  // in place for as long as the edit lives. The first point to return to is taken at once.
  rebase();
}

RoomEdit::~RoomEdit() {
  // Leaving without a successful finish takes back what was changed since the last point, also
  // when an exception unwinds the scope.
  if (holding_) rollback();
}

void RoomEdit::rebase() {
  const Meta& live = entry_->meta;
  // Field by field instead of a copy of the whole Meta, so that the growing lists are not
  // duplicated for every edit.
  Meta point;
  point.code = live.code;
  point.peer = live.peer;
  point.alias = live.alias;
  point.name = live.name;
  point.room_name = live.room_name;
  point.members = live.members;
  point.outbox = live.outbox;
  point.unread = live.unread;
  lists_.clear();
  if (live.extra.is_object()) {
    point.extra = Json::object();
    for (const auto& [key, value] : live.extra.items()) {
      if (is_growing_list(key) && has_list_form(key, value)) {
        // A growing list is kept as its length alone, with a null that holds its place among the
        // members. With 5,000 message ids at the point and 3 appended since, a rollback cuts the
        // list back to 5,000. Any change other than appending needs keep_whole first.
        append_new_member(point.extra, key, Json());
        lists_.push_back(GrowingList{key, value.size(), std::nullopt});
      } else {
        append_new_member(point.extra, key, value);
      }
    }
  } else {
    point.extra = live.extra;
  }
  point_ = std::move(point);
  // A copy, because last_wire_order returns a reference into the record that the edit is about to
  // change.
  wire_order_ = last_wire_order(live.extra);
  holding_ = true;
}

void RoomEdit::keep_whole(std::string_view key) {
  if (!holding_) return;
  for (GrowingList& list : lists_) {
    // Call before changing or removing existing elements. A second call for the same list does
    // nothing, so the first copy is the one a rollback uses.
    if (list.key != key || list.whole) continue;
    const Json* value = growing_list(entry_->meta, key);
    // Only the point's elements: whatever was appended since goes with the rollback.
    Json whole = value != nullptr ? *value : Json();
    // With 5 elements at the point and 2 appended since, the copy of 7 is cut to 5.
    truncate_list(whole, list.size);
    list.whole = std::move(whole);
  }
}

Result<void> RoomEdit::finish(std::optional<MessageToSave> message) {
  Meta& live = entry_->meta;
  // A refused write undoes the edit before the error is returned, so memory and store agree again.
  if (Result<void> stored = store_room_state(records_, room_, live, message); !stored) {
    rollback();
    return stored;
  }
  if (!json_equal(wire_order_, last_wire_order(live.extra))) entry_->wire_order->notify();
  holding_ = false;
  // Assigning an empty Meta wipes the kept copies of the old contents now instead of when the edit
  // ends.
  point_ = Meta();
  return {};
}

void RoomEdit::rollback() {
  if (!holding_) return;
  holding_ = false;
  Meta& live = entry_->meta;
  for (GrowingList& list : lists_) {
    Json restored;
    if (list.whole) {
      // A list saved by keep_whole comes back from its copy; otherwise the live list is moved over
      // and its tail cut off, which avoids copying it.
      restored = std::move(*list.whole);
    } else if (live.extra.is_object()) {
      if (auto found = live.extra.find(list.key);
          found != live.extra.end() && has_list_form(list.key, *found)) {
        restored = std::move(*found);
        truncate_list(restored, list.size);
      }
    }
    point_.extra[list.key] = std::move(restored);
  }
  // The look-ups stay with the room: they notice by themselves what the rollback took off.
  point_.index = std::move(live.index);
  point_.offline_keys = live.offline_keys;
  point_.decoded_room = live.decoded_room;
  // What the operation changed is wiped with the replaced contents.
  live = std::move(point_);
  point_ = Meta();
}

Result<void> RoomEdit::write(std::optional<MessageToSave> message) {
  Meta& live = entry_->meta;
  // Unlike finish, a failure leaves the changes in memory and the old point in force: the caller
  // may try again, or the destructor rolls back.
  if (Result<void> stored = store_room_state(records_, room_, live, message); !stored) return stored;
  if (!json_equal(wire_order_, last_wire_order(live.extra))) entry_->wire_order->notify();
  // The state just written becomes the new point, so a later rollback returns to it and not to the
  // start of the edit.
  rebase();
  return {};
}

void reset_room_run_time(Meta& meta, const RoomInvite& invite) {
  Json& extra = meta.extra;
  // Existing offline keys are kept; a new set is made only when the record has none. The
  // connection state below is reset unconditionally, and mode, retention and expiry are taken from
  // the invite again.
  if (const Json* keys = get_member(extra, "offlineKeys"); keys == nullptr || keys->is_null()) {
    extra["offlineKeys"] = export_offline_keys(generate_offline_keys());
  }
  extra["onlinePeers"] = Json::array();
  extra["transportPeers"] = Json::array();
  extra["relayConnected"] = false;
  extra["routes"] = Json::object();
  extra["availableRoutes"] = Json::object();
  extra["discovery"] = Json::object();
  extra["mailboxStatus"] = "waiting";
  extra["mailboxStatusEpoch"] = nullptr;
  extra["mode"] = invite.mode;
  extra["retention"] = invite.retention;
  extra["expiresAt"] = invite.expires_at;
}

Result<void> upgrade_message_registry(RecordStore& store, std::string_view room, Meta& meta) {
  const Json* schema = get_member(meta.extra, "nativeSchema");
  // Schema 1 marks a record whose registry is complete, so the stored messages are scanned only
  // once it is missing or different.
  if (schema != nullptr && safe_integer(*schema) == 1) return {};
  if (Result<void> rebuilt = rebuild_message_registry(store, room, meta.extra); !rebuilt) return rebuilt;
  const Json* wire = get_member(meta.extra, "wireOutbox");
  // True when messages wait in the old `outbox` and no `wireOutbox` exists: 2 entries and no wire
  // outbox give true, an empty outbox gives false.
  meta.extra["legacyQueuePending"] = (wire == nullptr || wire->is_null()) && !meta.outbox.empty();
  // Set last, so a rebuild that failed leaves the record unmarked and is repeated next time. The
  // change is in memory only; the caller decides when to save.
  meta.extra["nativeSchema"] = 1;
  return {};
}

Result<void> reopen_pending_room(LocalRecords& records, std::string_view room, const Clock& clock) {
  // A room that is not waiting counts as success, so the call can be repeated. On an error below,
  // the room stays in unopened_rooms.
  if (!is_unopened(records, room)) return {};

  Result<std::optional<Json>> opened = open_stored_room(records.store, room);
  // A missing row and a record that does not open give the same error.
  if (!opened || !opened->has_value()) return err_text(kRoomKeyStillWrong);
  JsonWipe opened_wipe(**opened);

  Result<Meta> meta = read_room_meta(**opened);
  if (!meta) return err_text(kRoomRecordUnreadable);
  if (!meta->extra.is_object()) meta->extra = Json::object();
  // A room held back at start-up was never brought up to the current form; without its message-id registry it
  // could not tell a replayed message id from a new one. The stored row stays as it is until the next save.
  if (Result<void> upgraded = upgrade_message_registry(records.store, room, *meta); !upgraded)
    return upgraded;
  // A burn room whose code has expired cannot come back.
  Result<RoomInvite> decoded = decode_room_code(meta->code, clock.wall_ms());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // What a start gives every room it opens: a stored record may still say it was connected.
  reset_room_run_time(*meta, *decoded);
  wipe_room_invite(*decoded);

  // The room enters the open rooms only after all checks have passed. It then leaves the waiting
  // list, which lifts the refusal in store_room_state, and the deadlines follow because they are
  // read from the open room.
  records.rooms.insert_or_assign(std::string(room), RoomEntry(std::move(*meta)));
  std::erase_if(records.unopened_rooms,
                [room](const UnopenedRoom& unopened) { return unopened.room == room; });
  arm_room_deadlines(records, room, clock);
  return {};
}

Result<SecretBytes> room_identity_seed(const LocalRecords& records, std::string_view room) {
  if (auto open = records.rooms.find(room); open != records.rooms.end()) {
    if (std::optional<std::string_view> text = get_string(open->second.meta.extra, "identitySeed")) {
      Result<SecretBytes> seed = decode_base64url_secret(*text);
      // A seed of the room's own that does not decode to exactly 32 bytes is an error. Falling
      // back to the device seed here would silently give the room a different identity; the
      // fallback is for rooms without a seed of their own.
      if (!seed || seed->size() != 32) return err_text(kDeviceIdentityDamaged);
      return seed;
    }
  }
  return records.device_signing_seed;
}

std::vector<Json> sorted_room_list(const LocalRecords& records) {
  // The views point at the keys of records.rooms, which does not change during the call. Sorting
  // is by room id, not by the displayed name.
  std::vector<std::pair<std::string_view, Json>> rooms;
  rooms.reserve(records.rooms.size());
  for (const auto& [id, entry] : records.rooms) {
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
