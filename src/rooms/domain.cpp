/*
 * Guards the use of a room and keeps two costly results with its `Meta`: the decoded room code and
 * the imported offline keys. `find_room` goes from the room's entry to the left mark, the code and
 * the deadline, and stops at the first failure. Both caches hold the value they were made from and
 * compare it on each call, so a changed code or key pair misses without being invalidated. The
 * remaining functions record nothing: they estimate whether a write fits the quota, order two room
 * names and test ids.
 */
#include "rooms/domain.h"

#include <cstdint>
#include <string>
#include <utility>

#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/record_store.h"
#include "morvel/secret.h"

namespace morvel {
namespace {

std::uint64_t counter_of(const Json& name_object) {
  const Json* counter = get_member(name_object, "counter");
  if (counter == nullptr || !is_unsigned_integer(*counter)) return 0;
  return counter->get<std::uint64_t>();
}

// The view points into `name_object` and must not outlive it; a missing text compares as empty,
// the lowest rank.
std::string_view text_of(const Json& name_object, std::string_view key) {
  return get_string(name_object, key).value_or(std::string_view());
}

}  // namespace

Result<void> find_room(const LocalRecords& records, std::string_view room, const Clock& clock) {
  const auto entry = records.rooms.find(room);
  if (entry == records.rooms.end()) return err_text(kRoomNotFound);
  const Meta& meta = entry->second.meta;
  if (meta.extra.is_object() && get_bool(meta.extra, "left") == true) return err_text(kRoomLeft);

  // Decoded only to learn whether the code still holds. The answer is a copy with secrets, so it
  // is wiped at once.
  Result<RoomInvite> decoded = decode_open_room(meta, clock.wall_ms());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  wipe_room_invite(*decoded);

  const auto deadline = records.room_expiry.find(room);
  // The deadline itself already counts as expired: with a deadline of 5000, 4999 passes and 5000
  // fails. A room without an entry has no deadline here.
  if (deadline != records.room_expiry.end() && clock.monotonic() >= deadline->second) {
    return err_text(kRoomExpired);
  }
  return {};
}

bool room_write_exceeds_quota(const LocalRecords& records, std::string_view room, const Meta* meta,
                              const Json* message) {
  const std::optional<std::uint64_t> usage = kept_room_usage(records.store, room);
  if (!usage) return false;
  // Each sealed row is its text and a nonce and tag; the room row is counted whole, so a room within one row
  // of its quota counts as full.
  const auto text_size = [](const Json& value) {
    std::string text = compact(value);
    const std::size_t size = text.size();
    wipe_string(text);
    return size;
  };
  // Starts with the overhead of the room row, which is counted even when `meta` is null. A `meta`
  // that cannot be written out adds nothing beyond it.
  std::uint64_t written = kMinSealedSize;
  if (meta != nullptr) {
    if (Result<Json> row = write_room_meta(*meta)) {
      written += text_size(*row);
      wipe_json(*row);
    }
  }
  if (message != nullptr) written += kMinSealedSize + text_size(*message);
  return *usage + written > records.store.room_quota();
}

Result<OfflineKeys> room_offline_keys(Meta& meta) {
  const Json* stored = meta.extra.is_object() ? get_member(meta.extra, "offlineKeys") : nullptr;
  // Only a missing or null value leads to a new pair. Anything else goes to the import below,
  // whose error is returned while the stored value stays as it is.
  if (stored == nullptr || stored->is_null()) {
    if (!meta.extra.is_object()) {
      wipe_json(meta.extra);
      meta.extra = Json::object();
    }
    OfflineKeys fresh = generate_offline_keys();
    meta.extra["offlineKeys"] = export_offline_keys(fresh);
  }
  return import_offline_keys(meta.extra["offlineKeys"]);
}

DecodedRoomCache::~DecodedRoomCache() {
  wipe_string(code);
  wipe_room_invite(invite);
}

Result<RoomInvite> decode_open_room(const Meta& meta, std::uint64_t now_ms) {
  // The cache is filled through a const `Meta`, so even this reading call changes shared state and
  // depends on the lock.
  if (meta.decoded_room && meta.decoded_room->code == meta.code) return meta.decoded_room->invite;
  Result<RoomInvite> decoded = decode_room_code(meta.code, now_ms);
  if (!decoded) return decoded;
  // Only the rules of a burn room and the date of a day's room make the answer depend on the time.
  if (decoded->version >= 2 && decoded->retention == "room") {
    meta.decoded_room = std::make_shared<const DecodedRoomCache>(meta.code, *decoded);
  }
  return decoded;
}

Result<std::shared_ptr<const OfflineKeyCache>> cached_room_offline_keys(Meta& meta) {
  const Json* stored = meta.extra.is_object() ? get_member(meta.extra, "offlineKeys") : nullptr;
  // Compared by value. A caller still holding the earlier pointer keeps those keys alive after the
  // room has moved on to others.
  if (stored != nullptr && meta.offline_keys && json_equal(meta.offline_keys->source, *stored)) {
    return meta.offline_keys;
  }
  Result<OfflineKeys> keys = room_offline_keys(meta);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Read from `extra` again because `stored` may be null: the call above may just have created the
  // pair, which the caller then has to persist.
  meta.offline_keys = std::make_shared<const OfflineKeyCache>(meta.extra["offlineKeys"], std::move(*keys));
  return meta.offline_keys;
}

RoomNameOrder room_name_is_newer(const Json& incoming, const std::optional<Json>& stored) {
  if (!stored || stored->is_null()) return RoomNameOrder::none_stored;
  const std::uint64_t incoming_counter = counter_of(incoming);
  const std::uint64_t stored_counter = counter_of(*stored);
  // The counter decides alone when it differs: 4 by "a" beats 3 by "z". At 3 against 3, author "b"
  // beats "a", whatever the names are.
  if (incoming_counter != stored_counter) {
    return incoming_counter > stored_counter ? RoomNameOrder::newer : RoomNameOrder::not_newer;
  }
  // std::string_view compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
  const int by_author = text_of(incoming, "author").compare(text_of(*stored, "author"));
  if (by_author != 0) return by_author > 0 ? RoomNameOrder::newer : RoomNameOrder::not_newer;
  return text_of(incoming, "name").compare(text_of(*stored, "name")) > 0 ? RoomNameOrder::newer
                                                                         : RoomNameOrder::not_newer;
}

bool is_id_text(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && !has_invalid_id_char(text);
}

bool is_message_id(const Json* value) {
  return value != nullptr && value->is_string() && is_id_text(value->get_ref<const std::string&>(), 12, 64);
}

}  // namespace morvel
