// Commands over the front-end bridge's views: message views, delivery snapshots and history pages; room
// status, member and identity views; saved-room, unread and safety views; new room codes and the invitation
// links the bridge hands out; the quote of an outgoing reply. History pages open the database named by "db"
// with the record key "key" (URL-safe base64 of 32 bytes); the other room views run on rooms given in their
// stored form ("meta", as write_room_meta writes it) over an empty scratch store, removed after.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "bridge/app_views.h"
#include "bridge/message_channels.h"
#include "bridge/message_views.h"
#include "bridge/room_views.h"
#include "bridge/saved_rooms.h"
#include "command.h"
#include "morvel/identity.h"
#include "morvel/record_store.h"
#include "morvel/secret.h"
#include "records/model.h"

namespace morvel::tool {
namespace {

// Accepts only JSON true or false; 0, 1 or "true" throw. Here as in the helpers below, a request
// of the wrong shape is thrown as BadRequest, while a refusal by the called code travels back as
// an error Result.
bool flag(const Json& request, std::string_view key) {
  const Json& value = member(request, key);
  if (!value.is_boolean()) throw BadRequest("\"" + std::string(key) + "\" must be true or false");
  return value.get<bool>();
}

// Takes the signed 64-bit range in two steps, because the JSON type keeps unsigned and signed
// integers apart: 9223372036854775807 passes the first test, -1 the second, and
// 9223372036854775808 or a fraction reaches the throw.
std::int64_t integer_64(const Json& request, std::string_view key) {
  const Json& value = member(request, key);
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  // is_number_integer is true for unsigned values too. Without the second condition a number above
  // the limit would be read here and come out negative.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  throw BadRequest("\"" + std::string(key) + "\" must be a signed 64-bit integer");
}

// member id -> profile, from the request's object under `key`.
std::unordered_map<std::string, Json> profiles(const Json& request, std::string_view key) {
  const Json& value = member(request, key);
  if (!value.is_object()) throw BadRequest("\"" + std::string(key) + "\" must be an object");
  std::unordered_map<std::string, Json> out;
  for (const auto& [id, profile] : value.items()) out.emplace(id, profile);
  return out;
}

// The open local records of one stored room: the database of the request, with the room's entry built from
// its stored record.
Result<LocalRecords> open_room_records(const Json& request, const std::string& room) {
  Bytes key = bytes(request, "key");
  SecretBytes secret = secret_bytes(key);
  // Overwritten once the key is in its SecretBytes and before the store is opened, so the early
  // returns below leave no decoded copy in this buffer.
  cleanse(key.data(), key.size());
  Result<RecordStore> store = open_record_store(text(request, "db"), view(secret));
  if (!store) return std::unexpected(store.error());
  Result<std::optional<Json>> stored = open_stored_room(*store, room);
  if (!stored) return std::unexpected(stored.error());
  // Two levels are checked: the Result above fails when the read fails, while an empty optional
  // means the read worked and found no record for this room.
  if (!*stored) throw BadRequest("the room's record is not stored");
  Result<Meta> meta = read_room_meta(**stored);
  // Wiped before `meta` is checked, so the stored record is cleared on the failing path as well.
  wipe_json(**stored);
  if (!meta) throw BadRequest("the room's stored record is not a room");
  LocalRecords records(std::move(*store), SecretBytes(32, 0));
  records.rooms.emplace(room, RoomEntry(std::move(*meta)));
  return records;
}

// The stored form comes from the request here, so one that cannot be read is the caller's fault
// and is thrown; the reader's own error text is dropped.
Meta room_meta(const Json& stored) {
  Result<Meta> meta = read_room_meta(stored);
  if (!meta) throw BadRequest("a room's \"meta\" must be its stored form");
  return std::move(*meta);
}

// Local records over an empty scratch store; the records close before their directory goes.
struct ScratchRecords {
  // Must stay declared before `records`: members are destroyed in reverse order, and swapping the
  // two would remove the directory under an open database.
  ScratchDirectory directory;
  std::optional<LocalRecords> records;
};

// Scratch records holding the rooms of `rooms` ({room id: meta}).
Result<std::unique_ptr<ScratchRecords>> scratch_records(const Json& rooms,
                                                        SecretBytes seed = SecretBytes(32, 0)) {
  if (!rooms.is_object()) throw BadRequest("\"rooms\" must be an object");
  // Held by pointer so that returning it moves only the pointer, and the directory and the records
  // stay in place. On an error return or a throw from room_meta below, its destructor still cleans
  // up.
  auto scratch = std::make_unique<ScratchRecords>();
  Result<RecordStore> store =
      open_record_store((scratch->directory.path() / "chat.sqlite").string(), Bytes(32, 1));
  if (!store) return std::unexpected(store.error());
  // The optional is filled only after the store has opened, as the store needs the directory to
  // exist first. The store is moved in, so use `records.store` from here on.
  LocalRecords& records = scratch->records.emplace(std::move(*store), std::move(seed));
  for (const auto& [id, meta] : rooms.items()) records.rooms.emplace(id, RoomEntry(room_meta(meta)));
  return scratch;
}

// The double braces build an object with one member: room "r1" with its meta becomes {"r1": meta},
// the same shape the commands over several rooms receive.
Result<std::unique_ptr<ScratchRecords>> one_room_records(const Json& request,
                                                         SecretBytes seed = SecretBytes(32, 0)) {
  return scratch_records(Json{{text(request, "room"), member(request, "meta")}}, std::move(seed));
}

Result<Json> run_room_status_view(const Json& request) {
  const std::string room = text(request, "room");
  Result<std::unique_ptr<ScratchRecords>> scratch = one_room_records(request);
  if (!scratch) return std::unexpected(scratch.error());
  LocalRecords& records = *(*scratch)->records;
  // `at` finds the entry because one_room_records stored it under this same id. Status and link
  // count are then set by hand, so the view shows the request's values.
  RoomEntry& entry = records.rooms.at(room);
  entry.status = text(request, "status");
  entry.online = unsigned_number(request, "linked");
  const Json& gates = member(request, "gates");
  // The values are matched by position, so their order must follow the fields of
  // ConnectivityGates; swapping the two flags would still compile.
  ConnectivityGates given{flag(gates, "usage"), flag(gates, "local"), unsigned_number(gates, "epoch")};
  return room_status_view(records, room, given);
}

Result<Json> run_profiles_view(const Json& request) {
  Result<std::unique_ptr<ScratchRecords>> scratch = one_room_records(request);
  if (!scratch) return std::unexpected(scratch.error());
  return profiles_view(*(*scratch)->records, text(request, "room"));
}

Result<Json> run_identity_view(const Json& request) {
  Bytes seed = bytes(request, "deviceSeed");
  // Checked on the decoded bytes, before the seed is copied and moved into the scratch records as
  // their device seed.
  if (seed.size() != kDeviceSeedSize) throw BadRequest("\"deviceSeed\" must be 32 bytes");
  SecretBytes secret = secret_bytes(seed);
  cleanse(seed.data(), seed.size());
  Result<std::unique_ptr<ScratchRecords>> scratch = one_room_records(request, std::move(secret));
  if (!scratch) return std::unexpected(scratch.error());
  LocalRecords& records = *(*scratch)->records;
  // Stored before the view is built, and exactly as given, with no check of its shape. Without
  // "verified" the item is simply not written, and the view runs over a store that lacks it.
  if (const Json* verified = get_member(request, "verified")) {
    Result<void> put = vault_put(records.store, kVerifiedDevicesItem, *verified);
    if (!put) return std::unexpected(put.error());
  }
  return identity_view(records, text(request, "room"));
}

// No code is a normal answer here: an empty optional becomes JSON null and not an error.
Result<Json> run_pair_code(const Json& request) {
  std::optional<std::string> code =
      pair_comparison_code(text(request, "room"), text(request, "ownKey"), text(request, "peerKey"));
  return code ? Json(*code) : Json(nullptr);
}

Result<Json> run_saved_rooms_view(const Json& request) {
  Result<std::unique_ptr<ScratchRecords>> scratch = scratch_records(member(request, "rooms"));
  if (!scratch) return std::unexpected(scratch.error());
  LocalRecords& records = *(*scratch)->records;
  const Json& unopened = member(request, "unopened");
  if (!unopened.is_array()) throw BadRequest("\"unopened\" must be an array of room ids");
  for (const Json& id : unopened) {
    if (!id.is_string()) throw BadRequest("\"unopened\" must be an array of room ids");
    // Each id gets the same fixed reason text. Ids are not compared with "rooms", so one named in
    // both appears in both lists of the records.
    records.unopened_rooms.push_back(UnopenedRoom{id.get<std::string>(), std::string(kRoomRecordUnreadable)});
  }
  return saved_rooms_view(records);
}

Result<Json> run_unread_state_view(const Json& request) {
  Result<std::unique_ptr<ScratchRecords>> scratch = scratch_records(member(request, "rooms"));
  if (!scratch) return std::unexpected(scratch.error());
  return unread_state_view(*(*scratch)->records);
}

Result<Json> run_safety_state_view(const Json& request) {
  return safety_state_of(member(request, "control"));
}

Result<Json> run_message_view(const Json& request) {
  std::optional<std::int64_t> arrival;
  // A missing arrival reaches the view as no value, which differs from 0; a negative one is let
  // through by integer_64.
  if (has(request, "arrival")) arrival = integer_64(request, "arrival");
  return build_message_view(profiles(request, "members"), member(request, "record"), flag(request, "full"),
                            arrival);
}

Result<Json> run_delivery_snapshot(const Json& request) {
  return delivery_state_view(member(request, "view"));
}

Result<Json> run_history_page(const Json& request) {
  // Read once and used both as the key of the room's entry and for the page, so the two cannot
  // differ.
  const std::string room = text(request, "room");
  Result<LocalRecords> records = open_room_records(request, room);
  if (!records) return std::unexpected(records.error());
  return history_page(*records, room, member(request, "args"));
}

// The request's own secret and owner seed stand in for the random ones; the rest of it is the channel's
// argument. The local midnight follows TZ.
Result<Json> run_room_code_generate(const Json& request) {
  const std::uint64_t now = unsigned_number(request, "nowMs");
  // Decoded only to measure it: build_room_code takes the text form read below. The bytes are
  // cleared before the size is judged, so a secret of the wrong length is wiped before the throw
  // too.
  Bytes secret = bytes(request, "secret");
  const std::size_t secret_size = secret.size();
  cleanse(secret.data(), secret.size());
  if (secret_size != 32) throw BadRequest("\"secret\" must be 32 bytes");
  std::string secret_text = text(request, "secret");
  std::string seed = text(request, "ownerSeed");
  Result<GeneratedRoomCode> generated = build_room_code(request, now, secret_text, seed);
  // Both copies are wiped after the call that reads them and before its result is checked, so a
  // refusal clears them as well.
  wipe_string(secret_text);
  wipe_string(seed);
  if (!generated) return std::unexpected(generated.error());
  Json out = Json::object();
  out["code"] = generated->code;
  out["roomId"] = generated->room;
  out["expiresAt"] = generated->expires_at;
  return out;
}

Result<Json> run_invitation_link(const Json& request) {
  Result<std::string> code = checked_room_code(text(request, "text"), unsigned_number(request, "nowMs"));
  if (!code) return std::unexpected(code.error());
  Json out = Json::object();
  out["code"] = *code;
  // Built from the code that checked_room_code returned and not from the request's text, so "code"
  // and "link" always agree.
  out["link"] = invitation_link(*code);
  return out;
}

Result<Json> run_outgoing_quote(const Json& request) {
  // Stays empty when the request has no "quoted"; what a missing record means for the payload is
  // left to outgoing_with_quote.
  std::optional<Json> quoted;
  if (has(request, "quoted")) quoted = member(request, "quoted");
  return outgoing_with_quote(member(request, "payload"), quoted);
}

}  // namespace

// Each entry gives the command's name, the shape of its request, the shape of its answer and its
// function. The shapes are plain text that the compiler does not compare with the functions, so a
// member added to or dropped from a function above must be changed here by hand. The functions sit
// in an unnamed namespace, so this table is how code outside the file gets to them.
MORVEL_TOOL_COMMANDS(
    Command{"message-view",
            R"({"record", "members": {member id: profile}, "full": bool, "arrival"?: integer})",
            "the message view", run_message_view},
    Command{"delivery-snapshot", R"({"view"})", R"({"withdrawn", "expiresAt", "receiptDigest"})",
            run_delivery_snapshot},
    Command{"history-page", R"({"db", "key", "room", "args"})", R"({"messages", "before", "hasMore"})",
            run_history_page},
    Command{"room-status-view",
            R"({"room", "meta", "status", "linked", "gates": {"usage", "local", "epoch"}})", "the room state",
            run_room_status_view},
    Command{"profiles-view", R"({"room", "meta"})", "the member list", run_profiles_view},
    Command{"identity-view", R"({"room", "meta", "deviceSeed": 32 bytes, "verified"?: any JSON})",
            "the identity view, or its error", run_identity_view},
    Command{"pair-code", R"({"room", "ownKey", "peerKey"})", "the comparison code, or null", run_pair_code},
    Command{"saved-rooms-view", R"({"rooms": {room id: meta}, "unopened": [room id]})", "the saved-room list",
            run_saved_rooms_view},
    Command{"unread-state-view", R"({"rooms": {room id: meta}})",
            R"({"revision", "total", "rooms"}; revisions count from 0 in each process)",
            run_unread_state_view},
    Command{"safety-state-view", R"({"control"})", "the safety state around it", run_safety_state_view},
    Command{"room-code-generate",
            R"({"mode", "relayUrl"?, "retention"?, "nowMs", "secret": 32 bytes, "ownerSeed": 32 bytes})",
            R"({"code", "roomId", "expiresAt"}, or the refusal)", run_room_code_generate},
    Command{"invitation-link", R"({"text", "nowMs"})", R"({"code", "link"}, or the decoder's refusal)",
            run_invitation_link},
    Command{"outgoing-quote", R"({"payload", "quoted": the stored record "replyTo" names, or null})",
            "the payload with its \"quote\", or the refusal", run_outgoing_quote});

}  // namespace morvel::tool
