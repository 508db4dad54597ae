/*
 * Builds the JSON the front end sees from stored message records. A history request flows from its
 * arguments to a size limit and a bound, then to a SQL page of rows, and each row's record is
 * moved into a view enriched with the open room's member profiles. Records are consumed on that
 * path, and rows that end up in no view are wiped before they are dropped. A separate digest
 * reduces a view to the few values that tell whether its delivery state changed.
 */
#include "bridge/message_views.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "bridge/view_values.h"
#include "morvel/crypto.h"
#include "morvel/record_store.h"
#include "morvel/sqlite.h"

namespace morvel {
namespace {

// The page centred on a message: at most limit/2 messages before it (?4 is limit/2 + 1, the named one
// included), the named one, then the messages after it up to the limit (?3).
constexpr std::string_view kAroundPage =
    "SELECT id,arrival,payload FROM messages WHERE room=?1 AND arrival>=COALESCE((SELECT MIN(arrival) FROM "
    "(SELECT arrival FROM messages WHERE room=?1 AND arrival<=?2 ORDER BY arrival DESC LIMIT ?4)),?2) ORDER "
    "BY "
    "arrival LIMIT ?3";

// A named empty map lets message_view choose between two existing maps by reference; a temporary
// in that choice would make it copy the room's whole member map.
const std::unordered_map<std::string, Json> kNoMembers;

// A missing or malformed list counts as 0, so a receipt can be built from an incomplete record.
std::size_t array_size(const Json* value) { return value && value->is_array() ? value->size() : 0; }

// The pointer leads into `members` and is good only while that map is left unchanged; null means
// the id has no profile.
const Json* profile_of(const std::unordered_map<std::string, Json>& members, const std::string& member) {
  auto found = members.find(member);
  return found == members.end() ? nullptr : &found->second;
}

// Keeps one entry per recipient in the record's order, duplicates included, so positions match
// `recipients`. With recipients ["a","b"] and only "a" known, the result is a full entry for "a"
// and a bare {peerId: "b"}. A recipient that is not a text is looked up as the empty text but
// keeps its own value as `peerId`.
Json recipient_profiles(const std::unordered_map<std::string, Json>& members, const Json& record) {
  Json profiles = Json::array();
  const Json* recipients = get_member(record, "recipients");
  if (!recipients || !recipients->is_array()) return profiles;
  profiles.get_ref<Json::array_t&>().reserve(recipients->size());
  for (const Json& recipient : *recipients) {
    const Json* profile = profile_of(members, recipient.is_string() ? recipient.get<std::string>() : "");
    Json entry = object_with_room(profile ? 4 : 1);
    append_new_member(entry, "peerId", recipient);
    if (profile) {
      append_new_member(entry, "alias", copy_or_null(*profile, "alias"));
      append_new_member(entry, "avatarIndex", copy_or_null(*profile, "avatarIndex"));
      append_new_member(entry, "avatarImage", copy_or_null(*profile, "avatarImage"));
    }
    profiles.push_back(std::move(entry));
  }
  return profiles;
}

// Takes the view being built, whose values were already moved out of the record. Counts and lists
// fall back differently: with three recipients, two in `delivered` and no `readBy`, the receipt
// says total 3, delivered 2, read 0, while `readPeerIds` is null.
Json receipt_of(const Json& record, const Json& profiles) {
  const Json* failed = get_member(record, "failedRecipients");
  std::optional<std::string_view> reason = get_string(record, "failureReason");
  Json receipt = object_with_room(12);
  append_new_member(receipt, "messageId", copy_or_null(record, "id"));
  append_new_member(receipt, "total", array_size(get_member(record, "recipients")));
  append_new_member(receipt, "delivered", array_size(get_member(record, "delivered")));
  append_new_member(receipt, "read", array_size(get_member(record, "readBy")));
  append_new_member(receipt, "deliveredPeerIds", copy_or_null(record, "delivered"));
  append_new_member(receipt, "readPeerIds", copy_or_null(record, "readBy"));
  append_new_member(receipt, "recipientProfiles", profiles);
  // Unlike the id lists above, a missing failure list becomes an empty array and a missing reason
  // an empty text, so neither is ever null.
  append_new_member(receipt, "failedRecipients", failed && failed->is_array() ? *failed : Json::array());
  append_new_member(receipt, "failureReason", reason ? std::string(*reason) : std::string());
  append_new_member(receipt, "queuedMedia", is_true(record, "queuedMedia"));
  append_new_member(receipt, "deliveryState", copy_or_null(record, "deliveryState"));
  append_new_member(receipt, "attemptStartedAt", copy_or_null(record, "attemptStartedAt"));
  return receipt;
}

// An image the page fetches on demand: its bytes leave the view.
void make_lazy(Json& image) {
  // Erasing an absent key does nothing, so an image stored without bytes is marked lazy just the
  // same.
  image.erase("data");
  image["lazy"] = true;
}

// `limit` of the page arguments: a non-negative JSON integer (0 counts as 1, above 100 as 100), else 24.
std::uint64_t page_limit(const Json& args) {
  const Json* limit = get_member(args, "limit");
  std::uint64_t value = kDefaultHistoryPageSize;
  // A parsed non-negative integer is held as unsigned, while one built from a signed C++ value
  // stays signed, so both forms are tested. Thus 500 gives 100 and 0 gives 1, but -3 and 10.5 keep
  // the default of 24.
  if (limit && limit->is_number_unsigned()) {
    value = limit->get<std::uint64_t>();
  } else if (limit && limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  return std::clamp<std::uint64_t>(value, 1, kMaxPageSize);
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> signed_64(const Json& value) {
  // The unsigned test has to come first, because is_number_integer is true for unsigned values
  // too. Without the range check, a number above the signed maximum would turn negative in the
  // cast and become a wrong bound.
  if (value.is_number_unsigned()) {
    std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The arrival number of the room's message named `id`; nullopt when none is stored.
Result<std::optional<std::int64_t>> arrival_of(RecordStore& store, std::string_view room,
                                               std::string_view id) {
  Result<std::optional<StoredMessage>> found = find_message_by_logical_id(store, room, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::int64_t>();
  // Only the arrival number is needed here, so the message content that was loaded with it is
  // wiped at once.
  wipe_json((*found)->record);
  return std::optional<std::int64_t>((*found)->arrival);
}

// The upper bound of the page: `before` as an integer, or the arrival of the message its `id` names.
Result<std::optional<std::int64_t>> page_bound(RecordStore& store, std::string_view room, const Json& args) {
  // A `before` that is missing, of another type, or naming a message that is not stored gives no
  // bound rather than an error; only a failing lookup is an error. For example {"id":"m7"} stored
  // at arrival 120 bounds the page at 120, the same as passing 120 itself.
  const Json* before = get_member(args, "before");
  if (!before) return std::optional<std::int64_t>();
  if (std::optional<std::int64_t> bound = signed_64(*before)) return bound;
  if (std::optional<std::string_view> id = get_string(*before, "id")) return arrival_of(store, room, *id);
  return std::optional<std::int64_t>();
}

// Clears the records in place but keeps the rows, so it must run before the vector goes out of
// scope.
void wipe_rows(std::vector<StoredMessage>& rows) {
  for (StoredMessage& row : rows) wipe_json(row.record);
}

// With a limit of 24, ?4 is 13: the inner query reaches back over the named message and 12 older
// ones, and the outer query reads 24 rows from there, leaving 11 newer ones. If only 3 older
// messages exist, the page holds those 3, the named one and up to 20 newer. A limit of 1 gives
// just the named message.
Result<std::vector<StoredMessage>> page_around(RecordStore& store, std::string_view room,
                                               std::int64_t arrival, std::uint64_t limit) {
  std::optional<sqlite::Statement> statement = store.database().prepare(kAroundPage);
  if (!statement || !statement->bind_text(1, room) || !statement->bind_int(2, arrival) ||
      !statement->bind_int(3, static_cast<std::int64_t>(limit)) ||
      !statement->bind_int(4, static_cast<std::int64_t>(limit / 2 + 1))) {
    return std::unexpected(std::string(kRecordReadFailed));
  }
  std::vector<StoredMessage> rows;
  rows.reserve(limit);
  // An empty row marks the end of the result. A failure midway wipes what was already collected,
  // since a partial page is not handed out.
  for (;;) {
    Result<std::optional<StoredMessage>> row = read_message_record(store, room, *statement);
    if (!row) {
      wipe_rows(rows);
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

// `around` takes precedence over `before`, but the bound is resolved first, so a store error there
// fails the page even when `around` would have decided it. When `around` names a message that is
// not stored, the page falls back to the one `before` describes.
Result<std::vector<StoredMessage>> page_rows(RecordStore& store, std::string_view room, const Json& args,
                                             std::uint64_t limit) {
  Result<std::optional<std::int64_t>> bound = page_bound(store, room, args);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (std::optional<std::string_view> around = get_string(args, "around")) {
    Result<std::optional<std::int64_t>> centre = arrival_of(store, room, *around);
    if (!centre) return std::unexpected(std::move(centre.error()));
    if (*centre) return page_around(store, room, **centre, limit);
  }
  return load_message_page(store, room, 0, *bound, limit);
}

}  // namespace

// After the loop the record's values are moved out, so each later step must read from `view`.
// Images are stripped last.
Json build_message_view(const std::unordered_map<std::string, Json>& members, Json record, bool full,
                        std::optional<std::int64_t> arrival) {
  // The record's members move into an object with room for the six keys a view may add: growing the record
  // in place would copy every member it holds.
  Json view = object_with_room((record.is_object() ? record.size() : 0) + 6);
  if (record.is_object()) {
    for (auto& [key, value] : record.get_ref<Json::object_t&>()) {
      // A number held inside the record is dropped, so the view shows an arrival order only when
      // the caller supplied one.
      if (key != "arrivalOrder") append_new_member(view, key, std::move(value));
    }
  }
  if (arrival) view["arrivalOrder"] = *arrival;
  view["messageId"] = copy_or_null(view, "id");
  if (std::optional<std::string_view> from = get_string(view, "from")) {
    if (const Json* profile = profile_of(members, std::string(*from))) {
      // Works on a copy, so the room's own profile keeps `offline`.
      Json copy = *profile;
      if (copy.is_object()) copy.erase("offline");
      view["profile"] = std::move(copy);
    }
  }
  Json profiles = recipient_profiles(members, view);
  if (is_true(view, "out")) {
    // The receipt copies `profiles`, so it has to be built before they are moved into the view;
    // swapping these lines would leave the receipt with emptied profiles.
    Json receipt = receipt_of(view, profiles);
    view["recipientProfiles"] = std::move(profiles);
    view["receipt"] = std::move(receipt);
  } else {
    view["recipientProfiles"] = std::move(profiles);
    view["read"] = is_true(view, "readAcked");
  }
  if (!full) {
    auto attachments = view.find("attachments");
    // Entries that are not objects are passed through unchanged.
    if (attachments != view.end() && attachments->is_array()) {
      for (Json& image : *attachments) {
        if (image.is_object()) make_lazy(image);
      }
    }
    auto sticker = view.find("sticker");
    if (sticker != view.end() && sticker->is_object()) make_lazy(*sticker);
  }
  return view;
}

Json message_view(const LocalRecords& records, std::string_view room, Json record, bool full,
                  std::optional<std::int64_t> arrival) {
  // Uses find so that viewing a message never adds a room. Without an open room the view has no
  // `profile`, and its recipients carry only their ids.
  auto entry = records.rooms.find(room);
  const auto& members = entry == records.rooms.end() ? kNoMembers : entry->second.meta.members;
  return build_message_view(members, std::move(record), full, arrival);
}

Json stored_message_view(LocalRecords& records, std::string_view room, Json record, bool full) {
  std::optional<std::int64_t> arrival;
  // `id` points into `record`, so the lookup must finish before the record is moved below.
  if (std::optional<std::string_view> id = get_string(record, "id")) {
    Result<std::optional<std::int64_t>> found = arrival_of(records.store, room, *id);
    if (found) arrival = *found;
  }
  return message_view(records, room, std::move(record), full, arrival);
}

// Element order is part of the digest, so reordering the keys, or the ids within a list, changes
// it. A view holding only delivered ["a"] and readBy [] is hashed as
// [["a"],[],null,null,null,null,null,null]; a missing key and an explicit null therefore give the
// same digest.
Json delivery_state_view(const Json& view) {
  // The compact text of the eight-element array, written value by value without copying the values.
  class TextSink final : public JsonTextSink {
   public:
    void append(const char* text, std::size_t size) override { out.append(text, size); }
    std::string out;
  } sink;
  sink.out.push_back('[');
  for (std::string_view key : {"delivered", "readBy", "recipients", "queuedMedia", "deliveryState",
                               "attemptStartedAt", "failedRecipients", "failureReason"}) {
    // The text starts as a lone bracket, so a length above 1 means a value has already been
    // written and a comma is due.
    if (sink.out.size() > 1) sink.out.push_back(',');
    const Json* value = get_member(view, key);
    if (value) {
      write_compact(*value, sink);
    } else {
      sink.out += "null";
    }
  }
  sink.out.push_back(']');
  Json snapshot = object_with_room(3);
  snapshot["withdrawn"] = is_true(view, "withdrawn");
  snapshot["expiresAt"] = copy_or_null(view, "expiresAt");
  snapshot["receiptDigest"] = sha256_hex(as_bytes(sink.out));
  return snapshot;
}

Result<Json> history_page(LocalRecords& records, std::string_view room, const Json& args) {
  const std::uint64_t limit = page_limit(args);
  Result<std::vector<StoredMessage>> rows = page_rows(records.store, room, args, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json page = object_with_room(3);
  Json messages = Json::array();
  bool has_more = false;
  if (!rows->empty()) {
    // Rows come oldest first, so the front one's arrival is both the `before` cursor for the next
    // request and the bound of the one-row probe that decides `hasMore`.
    const std::int64_t first = rows->front().arrival;
    Result<std::vector<StoredMessage>> older = load_message_page(records.store, room, 0, first, 1);
    if (!older) {
      // The page's own rows are still unviewed here and need wiping too, not just the failed
      // probe.
      wipe_rows(*rows);
      return std::unexpected(std::move(older.error()));
    }
    has_more = !older->empty();
    wipe_rows(*older);
    messages.get_ref<Json::array_t&>().reserve(rows->size());
    for (StoredMessage& row : *rows) {
      messages.push_back(message_view(records, room, std::move(row.record), false, row.arrival));
    }
    page["messages"] = std::move(messages);
    page["before"] = first;
  } else {
    page["messages"] = std::move(messages);
    page["before"] = nullptr;
  }
  page["hasMore"] = has_more;
  return page;
}

}  // namespace morvel
