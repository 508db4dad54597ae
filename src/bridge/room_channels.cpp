/*
 * Opens, describes, changes and ends the front end's session on a room. Record operations work on
 * the open records and the `Bridge` passed in their call; lock-free ones lock `Bridge` themselves
 * or use no shared state. `room_start` ties the two together by setting the session token and the
 * same room key in `Bridge` and in `records.current_room`, and later operations rely on that
 * match. Metadata changes follow one path: copy the room's `Meta`, edit its `extra` object, hand
 * the copy to `persist_room`. `connect_room_channels` must run before the router can reach any of
 * this.
 */
#include "bridge/room_channels.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/message_views.h"
#include "bridge/room_views.h"
#include "common/signals.h"
#include "control/policy.h"
#include "morvel/content.h"
#include "morvel/deployment.h"
#include "morvel/invite.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "records/session_lock.h"
#include "rooms/domain.h"
#include "routes/nearby_route.h"
#include "system/services.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

// The two accepted display modes; "hover" also stands in for a room that has none stored.
constexpr std::string_view kTextDisplayHover = "hover";
constexpr std::string_view kTextDisplayAutomatic = "automatic";
// Both bounds are inclusive: a token of 16 or 80 bytes passes, one of 15 or 81 does not.
constexpr std::size_t kMinSessionIdBytes = 16;
constexpr std::size_t kMaxSessionIdBytes = 80;
constexpr std::uint64_t kAvatarChoices = 100;

// The size is counted in bytes, which equals characters here because only ASCII letters, digits
// and '-' are accepted. A 36-character UUID with hyphens passes; an empty string fails on length.
bool valid_session_id(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() < kMinSessionIdBytes || text.size() > kMaxSessionIdBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Gives a shared null for a missing key or a non-object, so callers can test the type without
// checking presence first. The result is a reference into `object`: it must not be used after that
// value is changed, wiped or destroyed.
const Json& field(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// A JSON integer that is not negative, whichever way it was written.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  // Unsigned values are taken first because `is_number_integer` is true for them too, and one
  // above the signed 64-bit maximum would not survive the signed read below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The stored avatar index of a new room: a non-negative integer modulo 100, anything else 0.
std::uint64_t avatar_index_of(const Json& value) {
  // For example 250 is stored as 50, while -3, "7" and a missing value are all stored as 0.
  return non_negative_integer(value).value_or(0) % kAvatarChoices;
}

// The open room's `Meta`; the router checked the room exists.
Meta& room_meta(LocalRecords& records, std::string_view room) {
  // Operations that change something copy this `Meta` first, so their edits do not touch the
  // record in memory before `persist_room` is called.
  return records.rooms.find(room)->second.meta;
}

// An `extra` that is not an object is replaced by an empty one, which lets callers assign keys
// directly. The returned reference points into `meta` and ends its use once `meta` is moved into
// `persist_room`.
Json& extra_object(Meta& meta) {
  if (!meta.extra.is_object()) meta.extra = Json::object();
  return meta.extra;
}

// A stored string is returned as it stands; the restriction to the two known modes is applied when
// `text_display_set` writes it.
std::string text_display_of(const Meta& meta) {
  const Json& value = field(meta.extra, "textDisplay");
  return value.is_string() ? value.get<std::string>() : std::string(kTextDisplayHover);
}

Result<Json> status_view(const LocalRecords& records, std::string_view room) {
  return room_status_view(records, room, connectivity_gates());
}

// Adds what a starting session needs on top of the ordinary status view. It reads the stored
// `Meta`, so it has to run after the room was added and its changes persisted; the room must
// exist, as the lookup is not checked.
Result<Json> room_start_answer(LocalRecords& records, std::string_view room, const Json& history) {
  const Meta& meta = records.rooms.find(room)->second.meta;
  Json answer = room_status_view(records, room, connectivity_gates());
  answer["alias"] = meta.alias;
  const Json& image = field(meta.extra, "avatarImage");
  answer["avatarImage"] = image;
  answer["avatarIndex"] = field(meta.extra, "avatarIndex");
  answer["profiles"] = profiles_view(records, room);
  answer["savedRoomId"] = std::string(room);
  answer["textDisplay"] = text_display_of(meta);
  answer["initialHistory"] = history;
  std::vector<std::string> ids;
  ids.reserve(meta.members.size());
  for (const auto& member : meta.members) ids.push_back(member.first);
  // The members sit in an unordered map, so sorting makes the list the same for the same set of
  // members.
  std::sort(ids.begin(), ids.end());
  answer["knownPeerIds"] = ids;
  return answer;
}

}  // namespace

// Input checks and gates come before the first change to the records, and `Bridge` is touched only
// once the history and the answer are built. An error up to that point therefore leaves the
// previous session in place.
Result<Json> room_start(const RecordCall& call) {
  LocalRecords& records = call.records;
  const Json& argument = call.argument;
  // Step 1: the session token.
  const Json& session = field(argument, "sessionId");
  if (!valid_session_id(session)) return err_text(kSessionIdInvalid);
  // Step 2: the code, out of an invitation link.
  const Json& code_value = field(argument, "roomCode");
  if (!code_value.is_string()) return err_text(kRoomCodeInvalid);
  Result<std::string> code = strip_invite_link(code_value.get_ref<const std::string&>());
  if (!code) return std::unexpected(code.error());
  // Step 3: the avatar; null or "" is none.
  const Json& image_value = field(argument, "avatarImage");
  std::string avatar;
  if (!image_value.is_null() &&
      !(image_value.is_string() && image_value.get_ref<const std::string&>().empty())) {
    Result<std::string> checked = check_avatar(image_value);
    if (!checked) return std::unexpected(checked.error());
    avatar = std::move(*checked);
  }
  // Step 4: the code must be valid now.
  Result<RoomInvite> invite = decode_room_code(*code, call.app.clock.wall_ms());
  if (!invite) return std::unexpected(invite.error());
  // The tag and the mode are copied out because the decoded invite is wiped right after;
  // `add_room` later works from the code itself.
  const std::string room = invite->discovery_tag;
  const std::string mode = invite->mode;
  wipe_room_invite(*invite);
  // Step 5: the rooms this device created.
  Result<std::optional<Json>> owners = vault_get(records.store, kCreatedOwnersItem);
  if (!owners) return std::unexpected(owners.error());
  // Only whether this device created the room and its owner seed are kept; the rest of the item, secrets
  // of other rooms included, is wiped at once.
  const Json& owner = owners->has_value() ? field(**owners, room) : field(Json(), "");
  // A "seed" of any type marks the room as created here, but only a string is kept as the owner
  // key.
  const bool created_here = owner.is_object() && owner.contains("seed");
  // `owner` points into the vault item, so the seed needs its own copy before that item is wiped.
  // After the wipe `owner` must not be read again.
  const std::optional<std::string> seed = field(owner, "seed").is_string()
                                              ? std::optional(field(owner, "seed").get<std::string>())
                                              : std::nullopt;
  if (owners->has_value()) wipe_json_value(**owners);
  // Step 6: a room not open yet passes its mode's gate.
  const bool was_open = records.rooms.contains(room);
  if (!was_open) {
    // Only the mode "internet" needs the software gate; any other mode takes the local transport
    // gate. A room already open passes neither again.
    Result<void> gate = mode == "internet" ? ensure_software_usable() : ensure_local_transport_permitted();
    if (!gate) return std::unexpected(gate.error());
  }
  // Step 7: the nickname and, for a room this device created, its name.
  const Json& alias_value = field(argument, "alias");
  const std::string alias =
      alias_value.is_string() ? alias_value.get<std::string>() : std::string(kDefaultAlias);
  std::string room_name;
  // For a room created elsewhere the name stays empty, so a "roomName" sent while joining is
  // ignored.
  if (created_here) {
    const Json& name = field(argument, "roomName");
    if (name.is_string()) room_name = name.get<std::string>();
  }
  // Step 8.
  Result<std::string> added = add_room(records, *code, alias, room_name);
  if (!added) return std::unexpected(added.error());
  // Steps 9 to 11: a new room's avatar, the owner's key, a left room joined again.
  {
    // Edits go to a copy that is saved only if something changed. Reopening a joined room that was
    // not left therefore writes no metadata here.
    Meta meta = records.rooms.find(*added)->second.meta;
    Json& extra = extra_object(meta);
    bool changed = false;
    // A room that was already open keeps its stored avatar, even when the argument brings another
    // one.
    if (!was_open) {
      extra["avatarIndex"] = avatar_index_of(field(argument, "avatarIndex"));
      extra["avatarImage"] = avatar;
      changed = true;
    }
    // The owner key is set on each start of a room created here, so such a start also saves the
    // metadata.
    if (seed) {
      extra["ownerPrivateKey"] = *seed;
      changed = true;
    }
    if (const Json& left = field(extra, "left"); left.is_boolean() && left.get<bool>()) {
      extra["left"] = false;
      changed = true;
    }
    if (changed) {
      if (auto saved = persist_room(records, *added, std::move(meta)); !saved) {
        return std::unexpected(saved.error());
      }
    }
  }
  // Step 12.
  if (auto found = find_room(records, *added, call.app.clock); !found) return std::unexpected(found.error());
  Result<Json> history = history_page(records, *added, Json::object());
  if (!history) return std::unexpected(history.error());
  // Step 13.
  Result<Json> answer = room_start_answer(records, *added, *history);
  // Step 14: a new session, seeded with what the first page shows.
  reset_bridge(call.bridge);
  // From here on the token decides which stop, conceal and unlock requests are accepted.
  call.bridge.session_id = session.get<std::string>();
  call.bridge.room_id = *added;
  // Without these snapshots the event task would treat the messages of the first page as never
  // shown. With them it sends only what differs, such as a new receipt or a withdrawal. Messages
  // without a string id cannot be tracked and are passed over.
  for (const Json& message : field(*history, "messages")) {
    const Json& id = field(message, "messageId");
    if (id.is_string()) call.bridge.delivery_states[id.get<std::string>()] = delivery_state_view(message);
  }
  // Step 15.
  records.pending_messages.erase(*added);
  // Has to equal `Bridge::room_id`; the event task forwards nothing while the two differ.
  records.current_room = *added;
  // Steps 16 and 17: the room runs even when "last-room" cannot be written; that error is then the answer.
  Result<void> written = vault_put(records.store, kLastRoomItem, Json(*added));
  // The callback runs after this call has returned, so it copies the room key, while the shell is
  // held by reference and must outlive it.
  if (call.after_unlock != nullptr) {
    *call.after_unlock = [&shell = call.app.shell, room = *added]() { return shell.start_room_tasks(room); };
  }
  if (!written) return std::unexpected(written.error());
  return answer;
}

// The check for an empty current session keeps an empty "sessionId" from matching when no session
// exists. The room's tasks are not stopped here, unlike in `room_leave`, so the room goes on
// running without a front end.
Result<Json> room_stop(const RecordCall& call) {
  const Json& session = field(call.argument, "sessionId");
  if (session.is_string() && !call.bridge.session_id.empty() &&
      session.get_ref<const std::string&>() == call.bridge.session_id) {
    reset_bridge(call.bridge);
    call.records.current_room.clear();
  }
  return Json();
}

Result<Json> room_leave(const RecordCall& call) {
  LocalRecords& records = call.records;
  Meta meta = room_meta(records, call.room);
  // Leaving is a stored flag, not a deletion: the metadata stays, and `room_start` clears the flag
  // when the room is joined again.
  extra_object(meta)["left"] = true;
  // The room's pending work: image receptions and the marks of members whose delivery waits.
  std::erase_if(records.inbound_images, [&](const auto& entry) { return entry.first.first == call.room; });
  std::erase_if(records.pending_peers, [&](const auto& entry) { return entry.first == call.room; });
  if (auto saved = persist_room(records, call.room, std::move(meta)); !saved) {
    return std::unexpected(saved.error());
  }
  records.current_room.clear();
  Result<std::optional<Json>> last = vault_get(records.store, kLastRoomItem);
  if (!last) return std::unexpected(last.error());
  // "last-room" is set to null only when it names this room; another room remembered there is
  // kept.
  if (last->has_value() && (*last)->is_string() && (*last)->get_ref<const std::string&>() == call.room) {
    if (auto written = vault_put(records.store, kLastRoomItem, Json()); !written) {
      return std::unexpected(written.error());
    }
  }
  // The tasks and the session end only after the flag and "last-room" have been dealt with; an
  // earlier error returns with both still in place.
  call.app.shell.stop_room_tasks(call.room);
  reset_bridge(call.bridge);
  return Json(true);
}

Result<Json> room_state(const RecordCall& call) { return status_view(call.records, call.room); }

Result<Json> room_profiles(const RecordCall& call) { return profiles_view(call.records, call.room); }

// Asks for a new discovery by storing a raised counter. A stored 4 becomes 5; a missing, negative
// or non-integer value, or one that has reached `kMaxSafeInteger`, starts again at 1. The result
// is always a changed or first value within the safe range.
Result<Json> room_retry_discovery(const RecordCall& call) {
  Meta meta = room_meta(call.records, call.room);
  Json& extra = extra_object(meta);
  const Json& previous = field(extra, "discoveryRevision");
  std::uint64_t next = 1;
  if (std::optional<std::uint64_t> count = non_negative_integer(previous);
      count && *count < kMaxSafeInteger) {
    next = *count + 1;
  }
  extra["discoveryRevision"] = next;
  if (auto saved = persist_room(call.records, call.room, std::move(meta)); !saved) {
    return std::unexpected(saved.error());
  }
  return status_view(call.records, call.room);
}

Result<Json> text_display_get(const RecordCall& call) {
  return Json(text_display_of(room_meta(call.records, call.room)));
}

// The match is exact and case-sensitive, and it is made before the copy of `Meta`, so a refused
// value writes nothing. On success the accepted value itself is the answer.
Result<Json> text_display_set(const RecordCall& call) {
  const Json& value = field(call.argument, "value");
  if (!value.is_string() || (value.get_ref<const std::string&>() != kTextDisplayHover &&
                             value.get_ref<const std::string&>() != kTextDisplayAutomatic)) {
    return err_text(kTextDisplayInvalid);
  }
  Meta meta = room_meta(call.records, call.room);
  extra_object(meta)["textDisplay"] = value;
  if (auto saved = persist_room(call.records, call.room, std::move(meta)); !saved) {
    return std::unexpected(saved.error());
  }
  return value;
}

// Does not uncover anything: it only confirms that the chat is already uncovered. Of the
// operations here, `room_unlock` is the one that clears `concealed` for a running session.
Result<Json> room_keep_concealed(const RecordCall& call) {
  if (call.bridge.concealed || privacy_locked(call.app.session_lock)) return err_text(kUnlockFirst);
  return Json(true);
}

// Checks the session, waits for the privacy lock to be released, then checks again before
// uncovering the chat. `Bridge` is free during the wait, so other operations are not blocked while
// the user is being asked.
awaitable<Result<Json>> room_unlock(BridgeApp app, Json argument) {
  const Json& session = field(argument, "sessionId");
  if (!session.is_string()) co_return err_text(kSessionEnded);
  const std::string token = session.get<std::string>();
  {
    auto bridge = app.bridge.lock(kSessionBusy);
    if (!bridge) co_return std::unexpected(bridge.error());
    if ((*bridge)->session_id.empty() || (*bridge)->session_id != token) co_return err_text(kSessionEnded);
  }
  const Json& theme = field(argument, "theme");
  // A missing or non-string theme is not an error; it is passed on as empty text.
  std::string theme_text = theme.is_string() ? theme.get<std::string>() : std::string();
  Result<void> unlocked = co_await unlock_privacy_lock(app.privacy, std::move(theme_text));
  if (!unlocked) co_return std::unexpected(unlocked.error());
  // While the wait was suspended the front end may have started another session or concealed the
  // room again. Uncovering without this second check could expose a room that the request was not
  // made for.
  auto bridge = app.bridge.lock(kSessionBusy);
  if (!bridge) co_return std::unexpected(bridge.error());
  if ((*bridge)->session_id != token || privacy_locked(app.session_lock))
    co_return err_text(kLockStateChanged);
  (*bridge)->concealed = false;
  // The room event task forwards what waited while the room was covered.
  room_event_signal().notify();
  co_return Json(true);
}

// The flag is set before the lock is engaged, so when engaging fails the caller gets the error but
// the chat stays covered.
awaitable<Result<Json>> room_conceal(BridgeApp app, Json argument) {
  auto bridge = app.bridge.lock(kSessionBusy);
  if (!bridge) co_return std::unexpected(bridge.error());
  const Json& session = field(argument, "sessionId");
  if (!session.is_string() || (*bridge)->session_id.empty() ||
      session.get_ref<const std::string&>() != (*bridge)->session_id) {
    co_return err_text(kSessionEnded);
  }
  (*bridge)->concealed = true;
  // `Bridge` stays held while the lock engages: no unlock can slip in between.
  if (auto engaged = engage_privacy_lock(app.privacy); !engaged) co_return std::unexpected(engaged.error());
  co_return Json(true);
}

awaitable<Result<Json>> room_notification_status(BridgeApp app, Json) {
  co_return co_await app.services.native_request("notification-status", Json());
}

// Only "offline" depends on the device, through the nearby helper. These flags do not consult the
// gates; `room_start` applies those when a room is opened.
awaitable<Result<Json>> room_modes(BridgeApp, Json) {
  Json modes = Json::object();
  modes["offline"] = Json{{"available", nearby_helper_available()}};
  modes["lan"] = Json{{"available", true}};
  modes["internet"] = Json{{"available", true}};
  Json automatic = Json::object();
  automatic["available"] = true;
  automatic["relayUrl"] = default_relay_url();
  modes["auto"] = std::move(automatic);
  co_return modes;
}

void connect_room_channels(ChannelTable& table) {
  table.set_record("room-start", room_start);
  table.set_record("room-stop", room_stop);
  table.set_record("room-leave", room_leave);
  table.set_record("room-state", room_state);
  table.set_record("room-profiles", room_profiles);
  table.set_record("room-retry-discovery", room_retry_discovery);
  table.set_record("text-display-get", text_display_get);
  table.set_record("text-display-set", text_display_set);
  // This name is registered twice on purpose: the lock-free entry serves `concealed` true, this
  // one serves everything else.
  table.set_record("room-set-concealed", room_keep_concealed);
  table.set_lock_free("room-set-concealed", room_conceal);
  table.set_lock_free("room-unlock", room_unlock);
  table.set_lock_free("room-notification-status", room_notification_status);
  table.set_lock_free("room-modes", room_modes);
}

}  // namespace morvel
