/*
 * Makes, checks, reads back and deletes rooms and their codes for the front end, and builds and
 * decodes invitation links. A new code is assembled by build_room_code and then decoded by
 * room_of_code, the same decoding that codes from outside go through, so the room id comes from
 * the decoder. The seed of a generated code is kept under that room id in the created-owners item
 * of the record store, where discarding the code erases it. The record operations work directly on
 * the LocalRecords they are given, while the invitation and pending operations are coroutines run
 * without the router's locks. connect_saved_room_channels puts them into the table, which must
 * already hold their names.
 */
#include "bridge/saved_rooms.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <utility>

#include "bridge/app_views.h"
#include "bridge/room_channels.h"
#include "bridge/view_values.h"
#include "common/events.h"
#include "control/policy.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "morvel/secret.h"
#include "records/model.h"
#include "system/services.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

constexpr std::array<std::string_view, 4> kRoomModes{"auto", "internet", "lan", "offline"};
constexpr std::string_view kInternetMode = "internet";
constexpr std::string_view kAutoMode = "auto";
constexpr std::string_view kRetentionRoom = "room";
constexpr std::string_view kRetentionBurn = "burn";
constexpr int kRoomCodeVersion = 5;
constexpr std::string_view kRoomCodePrefix = "HM5-";
// Counts decoded bytes, not characters: the seed travels as base64url text, where 32 bytes take 43
// characters without padding.
constexpr std::size_t kOwnerSeedBytes = 32;
constexpr std::size_t kRoomSecretBytes = 32;
constexpr std::string_view kClipboardText = "clipboard-text";
constexpr std::string_view kQrGenerate = "qr-generate";

// The type test has to come first, because get_ref throws on a value that is not a string; a
// missing member, read as null, simply compares false.
bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Wipes the texts it watches when the scope ends, whichever way it ends.
class WipeOnExit {
 public:
  // Keeps pointers, not copies, so the watched strings must be declared before this object: locals
  // are destroyed in reverse order, and the wipe then runs while they still exist.
  explicit WipeOnExit(std::initializer_list<std::string*> texts) : texts_(texts) {}
  // A copy would wipe the same strings when its own scope ended, while the first owner may still
  // be using them.
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    for (std::string* text : texts_) wipe_string(*text);
  }

 private:
  std::vector<std::string*> texts_;
};

// The room id of a code checked at `now_ms`.
Result<std::string> room_of_code(std::string_view code, std::uint64_t now_ms) {
  Result<RoomInvite> invite = decode_room_code(code, now_ms);
  if (!invite) return std::unexpected(invite.error());
  // The id is copied out before the invitation is wiped, so the caller gets only the id and none
  // of the decoded secrets.
  std::string room = invite->discovery_tag;
  wipe_room_invite(*invite);
  return room;
}

// The {roomCode, alias} of an open room.
Result<Json> open_room_code(const LocalRecords& records, std::string_view room) {
  // Looks only among the opened rooms; a room still waiting in unopened_rooms gives the
  // missing-room error here.
  const auto found = records.rooms.find(room);
  if (found == records.rooms.end()) return err_text(kLocalRoomMissing);
  Json answer = Json::object();
  answer["roomCode"] = found->second.meta.code;
  answer["alias"] = found->second.meta.alias;
  return answer;
}

Result<std::string> room_id_argument(const Json& argument) {
  if (!argument.is_string()) return err_text(kRoomIdInvalid);
  return argument.get<std::string>();
}

// The owners of codes made here, to be changed and written back: a missing item is an empty object.
Result<Json> read_created_owners(RecordStore& store) {
  Result<std::optional<Json>> owners = vault_get(store, kCreatedOwnersItem);
  if (!owners) return std::unexpected(owners.error());
  return owners->has_value() ? std::move(**owners) : Json::object();
}

}  // namespace

// Gives the first midnight after the local day that contains now_ms, in milliseconds. At 15:00 on
// 31 January it is the start of 1 February, nine hours later unless the zone shifts its clock in
// between.
Result<std::int64_t> next_local_midnight(std::int64_t now_ms) {
  // The zone TZ names now, also when it changed since the last reading.
  tzset();
  const std::optional<std::chrono::year_month_day> today = local_date_of_millis(now_ms);
  if (!today) return err_text(kLocalDateInvalid);
  // The day is added on the serial day count, so month and year ends carry over: 31 December
  // becomes 1 January of the next year.
  const std::chrono::year_month_day next{std::chrono::sys_days(*today) + std::chrono::days{1}};
  if (!next.ok() || static_cast<int>(next.year()) > 32767) return err_text(kLocalDateInvalid);
  const std::optional<std::int64_t> midnight = first_local_midnight(next);
  // Largest count of seconds that can still be multiplied by 1000 without overflow:
  // 9223372036854775 seconds give 9223372036854775000, just below the 64-bit maximum.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  if (!midnight || *midnight > kMaxSeconds || *midnight < -kMaxSeconds) return err_text(kLocalDateInvalid);
  return *midnight * 1000;
}

// Decoding serves purely as a check: the room id is dropped and the stripped code returned, so
// callers hold a code that the decoder accepted at now_ms.
Result<std::string> checked_room_code(std::string_view text, std::uint64_t now_ms) {
  Result<std::string> code = strip_invite_link(text);
  if (!code) return std::unexpected(code.error());
  Result<std::string> room = room_of_code(*code, now_ms);
  if (!room) return std::unexpected(room.error());
  return code;
}

std::string invitation_link(std::string_view code) {
  std::string link(kInvitationLinkPrefix);
  link += code;
  return link;
}

// Builds the code from its inputs alone, without touching the store; the caller keeps the seed,
// and only the public key derived from it goes into the code.
Result<GeneratedRoomCode> build_room_code(const Json& argument, std::uint64_t now_ms, std::string_view secret,
                                          std::string_view owner_seed) {
  const Json& mode = member_or_null(argument, "mode");
  if (!mode.is_string() ||
      std::ranges::find(kRoomModes, mode.get_ref<const std::string&>()) == kRoomModes.end()) {
    return err_text(kRoomModeInvalid);
  }
  const std::string& mode_text = mode.get_ref<const std::string&>();
  const Json& retention_value = member_or_null(argument, "retention");
  // Burn is the default for a retention that is missing or not a string; a string must be exactly
  // one of the two known rules, otherwise the request is refused.
  std::string_view retention = kRetentionBurn;
  if (retention_value.is_string()) {
    if (!is_text(retention_value, kRetentionRoom) && !is_text(retention_value, kRetentionBurn)) {
      return err_text(kClearingRuleInvalid);
    }
    retention = retention_value.get_ref<const std::string&>();
  }
  // Stays 0 for room retention, which has no end time; burn retention replaces it with the next
  // local midnight.
  std::int64_t expires_at = 0;
  if (retention == kRetentionBurn) {
    // The clock value is unsigned and the midnight calculation signed, so a value above the signed
    // maximum would turn negative in the cast below.
    if (now_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return err_text(kLocalDateInvalid);
    }
    Result<std::int64_t> midnight = next_local_midnight(static_cast<std::int64_t>(now_ms));
    if (!midnight) return std::unexpected(midnight.error());
    expires_at = *midnight;
  }
  std::string owner_public_key;
  {
    Result<SecretBytes> seed = decode_base64url_secret(owner_seed);
    if (!seed || seed->size() != kOwnerSeedBytes) return err_text(kOwnerKeyInvalid);
    const std::optional<PublicKey> public_key = ed25519_public_from_seed(view(*seed));
    // The raw seed is wiped as soon as the public key exists and before the result is tested, so a
    // failed derivation leaves no copy either.
    wipe_bytes(*seed);
    if (!public_key) return err_text(kOwnerKeyInvalid);
    owner_public_key = encode_base64url(*public_key);
  }
  // Only auto and internet codes carry a relay address: the given one if it is a non-empty string,
  // else the default. For lan and offline the field stays empty and a given relayUrl is ignored.
  std::string relay_url;
  if (mode_text == kAutoMode || mode_text == kInternetMode) {
    const Json& given = member_or_null(argument, "relayUrl");
    relay_url = given.is_string() && !given.get_ref<const std::string&>().empty() ? given.get<std::string>()
                                                                                  : default_relay_url();
  }
  Json object = Json::object();
  object["v"] = kRoomCodeVersion;
  object["mode"] = mode_text;
  object["retention"] = std::string(retention);
  object["expiresAt"] = expires_at;
  object["relayUrl"] = std::move(relay_url);
  object["secret"] = std::string(secret);
  object["ownerPublicKey"] = std::move(owner_public_key);
  std::string text = compact(object);
  // The object holds its own copy of the secret, as does the serialized text wiped below; each has
  // to be cleared separately.
  wipe_json(object);
  GeneratedRoomCode generated;
  generated.code = std::string(kRoomCodePrefix) + encode_base64url(as_bytes(text));
  wipe_string(text);
  generated.expires_at = expires_at;
  // Decodes the finished code before handing it out, so one the decoder would refuse, for instance
  // over a field taken from the argument, ends as an error here. It also supplies the room id
  // under which the owner entry is stored.
  Result<std::string> room = room_of_code(generated.code, now_ms);
  if (!room) {
    wipe_string(generated.code);
    return std::unexpected(room.error());
  }
  generated.room = std::move(*room);
  return generated;
}

Result<Json> saved_rooms(const RecordCall& call) { return saved_rooms_view(call.records); }

Result<Json> unread_state(const RecordCall& call) { return unread_state_view(call.records); }

// Answers null when no last room has been stored, which is not an error.
Result<Json> saved_room_last(const RecordCall& call) {
  Result<std::optional<Json>> last = vault_get(call.records.store, kLastRoomItem);
  if (!last) return std::unexpected(last.error());
  return last->has_value() ? std::move(**last) : Json();
}

Result<Json> saved_room_code(const RecordCall& call) {
  Result<std::string> room = room_id_argument(call.argument);
  if (!room) return std::unexpected(room.error());
  return open_room_code(call.records, *room);
}

// Reopens the room only if it is still listed as unopened; for one already open this is the same
// as saved_room_code. A failed reopening is reported with its own error.
Result<Json> saved_room_unlock_retry(const RecordCall& call) {
  Result<std::string> room = room_id_argument(call.argument);
  if (!room) return std::unexpected(room.error());
  if (is_unopened(call.records, *room)) {
    if (auto reopened = reopen_pending_room(call.records, *room, call.app.clock); !reopened) {
      return std::unexpected(reopened.error());
    }
  }
  return open_room_code(call.records, *room);
}

// Deletes the stored rows first: if the store refuses, the function returns with memory, tasks and
// notifications untouched, so the room stays usable. The later steps report no failure.
Result<Json> saved_room_delete(const RecordCall& call) {
  Result<std::string> room = room_id_argument(call.argument);
  if (!room) return std::unexpected(room.error());
  LocalRecords& records = call.records;
  // Only the store can refuse; once the room's rows are gone every other step follows.
  if (auto removed = remove_room_records(records.store, *room); !removed) {
    return std::unexpected(removed.error());
  }
  // The entry's `Meta` wipes its secrets as it goes.
  if (auto found = records.rooms.find(*room); found != records.rooms.end()) records.rooms.erase(found);
  std::erase_if(records.unopened_rooms, [&](const UnopenedRoom& unopened) { return unopened.room == *room; });
  call.app.shell.stop_room_tasks(*room);
  forget_room_pending(records, *room);
  if (records.current_room == *room) records.current_room.clear();
  call.app.shell.clear_message_notification(*room, std::nullopt);
  // The bridge keeps its own room id beside records.current_room, so it is compared separately and
  // reset only if it belongs to the deleted room.
  if (call.bridge.room_id == *room) reset_bridge(call.bridge);
  (void)emit_native_event(call.app.events, kSavedRoomsChangedChannel, Json());
  return Json(true);
}

Result<Json> room_generate_code(const RecordCall& call) {
  // Only internet mode takes the software gate; auto, lan and offline take the local transport
  // gate. An unknown mode also goes through the latter and is refused afterwards by
  // build_room_code.
  Result<void> gate = is_text(member_or_null(call.argument, "mode"), kInternetMode)
                          ? ensure_software_usable()
                          : ensure_local_transport_permitted();
  if (!gate) return std::unexpected(gate.error());
  std::string seed = random_token(kOwnerSeedBytes);
  std::string secret = random_token(kRoomSecretBytes);
  // Declared after both strings and before the first return that follows, so the seed and the
  // secret are wiped on the error paths as well as on success.
  WipeOnExit wipe{&seed, &secret};
  const std::uint64_t now = call.app.clock.wall_ms();
  Result<GeneratedRoomCode> generated = build_room_code(call.argument, now, secret, seed);
  if (!generated) return std::unexpected(generated.error());
  Result<Json> owners = read_created_owners(call.records.store);
  if (!owners) return std::unexpected(owners.error());
  // Anything but an object is refused rather than replaced, so the stored item stays as it was.
  if (!owners->is_object()) {
    wipe_json(*owners);
    return err_text(kCreatedOwnersInvalid);
  }
  // A full item loses its first entry in iteration order before the new one goes in, so the
  // insertion does not make it larger. createdAt plays no part in the choice.
  if (owners->size() >= kMaxCreatedOwners) owners->erase(owners->begin());
  Json entry = Json::object();
  entry["seed"] = seed;
  entry["code"] = generated->code;
  entry["createdAt"] = now;
  (*owners)[generated->room] = std::move(entry);
  // The code is answered only after the seed has been written: if the write fails the caller gets
  // the error and no code, so no code goes out whose owner seed was lost.
  Result<void> written = vault_put(call.records.store, kCreatedOwnersItem, *owners);
  wipe_json(*owners);
  if (!written) return std::unexpected(written.error());
  return Json(std::move(generated->code));
}

// Expects the bare code, since no link is stripped here. A code the decoder refuses at the present
// time returns its error before the store is read.
Result<Json> room_discard_code(const RecordCall& call) {
  if (!call.argument.is_string()) return err_text(kRoomCodeInvalid);
  Result<std::string> room =
      room_of_code(call.argument.get_ref<const std::string&>(), call.app.clock.wall_ms());
  if (!room) return std::unexpected(room.error());
  Result<Json> owners = read_created_owners(call.records.store);
  if (!owners) return std::unexpected(owners.error());
  // Erasing an absent key does nothing, so discarding a code with no entry still writes the item
  // back and answers true.
  if (owners->is_object()) owners->erase(*room);
  Result<void> written = vault_put(call.records.store, kCreatedOwnersItem, *owners);
  wipe_json(*owners);
  if (!written) return std::unexpected(written.error());
  return Json(true);
}

LockFreeOperation take_invitation_operation(std::function<Result<std::optional<std::string>>()> take) {
  // The captured take lives in the closure, not in the coroutine frame, and the body starts only
  // when awaited; the stored operation must therefore stay alive until the coroutine has finished.
  return [take = std::move(take)](const BridgeApp&, Json) -> awaitable<Result<Json>> {
    Result<std::optional<std::string>> taken = take();
    if (!taken) co_return std::unexpected(taken.error());
    co_return taken->has_value() ? Json(std::move(**taken)) : Json();
  };
}

LockFreeOperation take_activation_operation(std::function<Result<std::optional<Json>>()> take) {
  return [take = std::move(take)](const BridgeApp&, Json) -> awaitable<Result<Json>> {
    Result<std::optional<Json>> taken = take();
    if (!taken) co_return std::unexpected(taken.error());
    co_return taken->has_value() ? std::move(**taken) : Json();
  };
}

// Both parameters are taken by value because app is needed again after the clipboard wait, when a
// caller's reference might no longer be valid.
awaitable<Result<Json>> invitation_decode(BridgeApp app, Json argument) {
  if (auto gate = ensure_version_allowed(); !gate) co_return std::unexpected(gate.error());
  std::string text;
  if (argument.is_string()) {
    text = argument.get<std::string>();
  } else {
    // The clipboard is asked only when the argument is not a string, and only after the version
    // gate has passed. An answer that is not text leaves the string empty, and checked_room_code
    // decides on that.
    Result<Json> clipboard = co_await app.services.native_request(std::string(kClipboardText), Json());
    if (!clipboard) co_return std::unexpected(clipboard.error());
    if (clipboard->is_string()) text = clipboard->get<std::string>();
  }
  // The clock is read after the wait, so the code is judged at the moment it is used rather than
  // when the request began.
  Result<std::string> code = checked_room_code(text, app.clock.wall_ms());
  if (!code) co_return std::unexpected(code.error());
  co_return Json(std::move(*code));
}

namespace {

// The link of "invitation-create" and "invitation-qr", rebuilt from the code in the argument.
Result<std::string> link_of_argument(const BridgeApp& app, const Json& argument) {
  if (auto gate = ensure_version_allowed(); !gate) return std::unexpected(gate.error());
  if (!argument.is_string()) return err_text(kRoomCodeInvalid);
  Result<std::string> code = checked_room_code(argument.get_ref<const std::string&>(), app.clock.wall_ms());
  if (!code) return std::unexpected(code.error());
  // The prefix is put on the stripped code, so an argument that was already a link does not end up
  // with it twice.
  return invitation_link(*code);
}

}  // namespace

awaitable<Result<Json>> invitation_create(BridgeApp app, Json argument) {
  Result<std::string> link = link_of_argument(app, argument);
  if (!link) co_return std::unexpected(link.error());
  Json answer = Json::object();
  answer["link"] = std::move(*link);
  co_return answer;
}

awaitable<Result<Json>> invitation_qr(BridgeApp app, Json argument) {
  Result<std::string> link = link_of_argument(app, argument);
  if (!link) co_return std::unexpected(link.error());
  Json payload = Json::object();
  // Copied, not moved, because the same link is returned beside the picture after the wait.
  payload["value"] = *link;
  Result<Json> picture = co_await app.services.native_request(std::string(kQrGenerate), std::move(payload));
  if (!picture) co_return std::unexpected(picture.error());
  Json answer = Json::object();
  answer["link"] = std::move(*link);
  answer["dataURL"] = std::move(*picture);
  co_return answer;
}

// The setters replace operations of existing channels and add none; their false for an unknown
// name is not looked at here, so each name must match the table exactly. The setter must also fit
// the channel's group, as each fills a different field of Channel.
void connect_saved_room_channels(ChannelTable& table) {
  table.set_record("saved-rooms", saved_rooms);
  table.set_record("saved-room-last", saved_room_last);
  table.set_record("saved-room-code", saved_room_code);
  table.set_record("saved-room-delete", saved_room_delete);
  table.set_record("saved-room-unlock-retry", saved_room_unlock_retry);
  table.set_record("unread-state", unread_state);
  table.set_record("room-generate-code", room_generate_code);
  table.set_record("room-discard-code", room_discard_code);
  table.set_lock_free("invitation-pending", take_invitation_operation(take_pending_invitation));
  table.set_lock_free("notification-pending", take_activation_operation(take_pending_activation));
  table.set_lock_free("invitation-decode", invitation_decode);
  table.set_lock_free("invitation-create", invitation_create);
  table.set_lock_free("invitation-qr", invitation_qr);
}

}  // namespace morvel
