/*
 * Carries out the message requests of a room: sending, retrying, withdrawing, read receipts,
 * history, images, and changes to its name, profile and avatar. Each handler checks its argument,
 * calls the store or room operation, and turns the result into a view for the front end. Sending
 * and paging also note each shown message's delivery state in the bridge. Records read from the
 * store hold message contents, so many paths wipe them before returning, on failure as well.
 * Several handlers refuse to work while the chat is concealed.
 */
#include "bridge/message_channels.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bridge/app_views.h"
#include "bridge/message_views.h"
#include "bridge/room_views.h"
#include "bridge/view_values.h"
#include "morvel/content.h"
#include "morvel/encoding.h"
#include "morvel/identity.h"
#include "morvel/invite.h"
#include "morvel/record_store.h"
#include "records/stickers.h"
#include "rooms/delivery.h"
#include "rooms/outbox.h"
#include "rooms/send.h"
#include "rooms/settings.h"
#include "rooms/withdrawal.h"

namespace morvel {
namespace {

constexpr std::size_t kOwnerSeedBytes = 32;
// The image slots a message may have: its sticker, then up to eight attachments.
constexpr std::int64_t kLastAttachmentSlot = 7;

const Json& field(const Json& object, std::string_view key) {
  // One shared null stands for every missing member, which lets lookups be nested.
  // validate_outgoing_message calls this before it knows that its payload is an object, so other
  // types must read as missing too.
  static const Json kNull;
  const Json* value = get_member(object, key);
  return value == nullptr ? kNull : *value;
}

// The argument's `messageId` when it is a text.
Result<std::string> message_id_of(const Json& argument) {
  const Json& id = field(argument, "messageId");
  if (!id.is_string()) return err_text(kMessageIdInvalid);
  return id.get<std::string>();
}

// Accepts both integer kinds of the JSON library. A negative number, a fraction or a text gives
// nullopt, which callers treat like a missing value.
std::optional<std::uint64_t> unsigned_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Remembers what the front end was just shown of a message view.
void keep_delivery_state(Bridge& bridge, const Json& view) {
  const Json& id = field(view, "messageId");
  // A later view of the same message replaces the earlier state; a view without a text id leaves
  // no trace.
  if (id.is_string()) bridge.delivery_states[id.get<std::string>()] = delivery_state_view(view);
}

void wipe_rows(std::vector<StoredMessage>& rows) {
  // Reaches what is still in the row: a record that a visitor moved out is from then on the
  // visitor's to wipe.
  for (StoredMessage& row : rows) wipe_json(row.record);
}

// The room's stored messages page by page, newest page first, each page oldest first: `visit` gets each row's
// record and arrival and answers false to stop the walk; `before_page` is asked before each page (false
// stops). Rows are wiped after their page.
template <class BeforePage, class Visit>
Result<void> walk_history(RecordStore& store, std::string_view room, std::uint64_t page_size,
                          BeforePage before_page, Visit visit) {
  // Empty for the first page, which therefore starts at the newest message. After that it holds
  // the oldest arrival seen, and the walk relies on the store returning only older rows. Arrivals
  // 1 to 5 with a page size of 2 come as 4 5, then 2 3, then 1, and an empty page ends the walk.
  std::optional<std::int64_t> before;
  while (before_page()) {
    Result<std::vector<StoredMessage>> page = load_message_page(store, room, 0, before, page_size);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) return {};
    // Taken before the visits, because a visitor may change or empty the rows.
    before = page->front().arrival;
    for (StoredMessage& row : *page) {
      Result<bool> go_on = visit(row);
      if (!go_on || !*go_on) {
        // Stopping early and failing both wipe the whole page, including rows not yet visited. A
        // stop still counts as success, so a caller cannot tell it from a completed walk.
        wipe_rows(*page);
        if (!go_on) return std::unexpected(std::move(go_on.error()));
        return {};
      }
    }
    wipe_rows(*page);
  }
  return {};
}

}  // namespace

Json quote_of(std::string_view reply_to, const Json& quoted) {
  const Json* attachments = get_member(quoted, "attachments");
  const bool sticker = present(quoted, "sticker");
  // A sticker takes precedence over attachments. A message with a sticker is quoted as an image
  // with index -1, one with two attachments as an image with index 0, and plain text as text, also
  // with index 0.
  const bool image = sticker || (attachments != nullptr && attachments->is_array() && !attachments->empty());
  Json quote = object_with_room(6);
  quote["messageId"] = std::string(reply_to);
  quote["from"] = copy_or_null(quoted, "from");
  quote["alias"] = copy_or_null(field(quoted, "profile"), "alias");
  quote["kind"] = image ? "image" : "text";
  quote["mediaIndex"] = sticker ? -1 : 0;
  quote["text"] = copy_or_null(quoted, "text");
  return quote;
}

Result<Json> outgoing_with_quote(const Json& payload, const std::optional<Json>& quoted) {
  if (!payload.is_object()) return err_text(kMessagePayloadInvalid);
  Json message = payload;
  // Overwrites a quote the front end may have put in the payload. What is sent is either null or
  // built from the stored message, so a caller cannot make up the quoted words.
  message["quote"] = nullptr;
  const Json& reply_to = field(payload, "replyTo");
  if (!reply_to.is_string()) return message;
  // Reached only with a text `replyTo`, so an empty `quoted` here means that the message was
  // looked for and not found.
  if (!quoted) return err_text(kQuotedMessageGone);
  if (is_true(*quoted, "withdrawn")) return err_text(kQuotedMessageWithdrawn);
  message["quote"] = quote_of(reply_to.get_ref<const std::string&>(), *quoted);
  return message;
}

Result<Json> validate_outgoing_message(LocalRecords& records, std::string_view room, const Json& payload) {
  const Json& reply_to = field(payload, "replyTo");
  // Without a text `replyTo` the store is not read at all; outgoing_with_quote then either refuses
  // the payload or sets a null quote.
  if (!payload.is_object() || !reply_to.is_string()) return outgoing_with_quote(payload, std::nullopt);
  Result<std::optional<StoredMessage>> found =
      find_message_by_logical_id(records.store, room, reply_to.get_ref<const std::string&>());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return outgoing_with_quote(payload, std::nullopt);
  std::optional<Json> quoted(std::move((*found)->record));
  Result<Json> message = outgoing_with_quote(payload, quoted);
  // Wiped after the quote was built. The answer holds its own copies of the sender, alias and
  // text, so it is unaffected.
  wipe_json(*quoted);
  return message;
}

Result<Json> room_send(const RecordCall& call) {
  if (call.bridge.concealed) return err_text(kChatConcealed);
  Result<Json> payload = validate_outgoing_message(call.records, call.room, field(call.argument, "payload"));
  if (!payload) return std::unexpected(std::move(payload.error()));
  Result<Json> sent = send_message(call.records, call.room, *payload, call.app.clock);
  // Done before the result is checked, so that the payload is wiped whether or not the message
  // could be sent.
  wipe_json(*payload);
  if (!sent) return std::unexpected(std::move(sent.error()));
  Json view = stored_message_view(call.records, call.room, std::move(*sent), false);
  keep_delivery_state(call.bridge, view);
  return view;
}

Result<Json> room_send_sticker(const RecordCall& call) {
  if (call.bridge.concealed) return err_text(kChatConcealed);
  const Json& id = field(call.argument, "id");
  if (!id.is_string()) return err_text(kStickerIdInvalid);
  const std::string& sticker_id = id.get_ref<const std::string&>();
  Result<Json> entry = get_sticker(call.records.store, sticker_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  Json payload = Json::object();
  // Copied, not moved, because the same sticker goes into the view once the message is sent.
  payload["sticker"] = (*entry)["sticker"];
  Result<Json> sent = send_message(call.records, call.room, payload, call.app.clock);
  if (!sent) return std::unexpected(std::move(sent.error()));
  Json view = stored_message_view(call.records, call.room, std::move(*sent), true);
  // Last use of the library entry's sticker, so it can be moved out now.
  view["sticker"] = std::move((*entry)["sticker"]);
  // The message is sent; a library that cannot be written only misses its "recent" mark.
  (void)update_sticker(call.records.store, sticker_id, Json{{"used", true}}, call.app.clock);
  keep_delivery_state(call.bridge, view);
  return view;
}

Result<Json> room_retry_send(const RecordCall& call) {
  if (call.bridge.concealed) return err_text(kChatLocked);
  Result<std::string> id = message_id_of(call.argument);
  if (!id) return std::unexpected(std::move(id.error()));
  Result<Json> retried = retry_message(call.records, call.room, *id, call.app.clock);
  if (!retried) return std::unexpected(std::move(retried.error()));
  return stored_message_view(call.records, call.room, std::move(*retried), false);
}

// There is no check for a concealed chat here, unlike in the sending handlers, and the answer is a
// bare true without any message content.
Result<Json> room_withdraw(const RecordCall& call) {
  Result<std::string> id = message_id_of(call.argument);
  if (!id) return std::unexpected(std::move(id.error()));
  if (Result<void> withdrawn = withdraw_message(call.records, call.room, *id, call.app.clock); !withdrawn) {
    return std::unexpected(std::move(withdrawn.error()));
  }
  return Json(true);
}

Result<Json> room_mark_read(const RecordCall& call) {
  Result<std::string> id = message_id_of(call.argument);
  if (!id) return std::unexpected(std::move(id.error()));
  Result<bool> sent =
      send_read_receipts(call.records, call.room, *id, user_present(call.app, call.bridge), call.app.clock);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // False is an ordinary answer, meaning that no receipt was sent; errors take the path above.
  return Json(*sent);
}

Result<Json> room_mark_all_read(const RecordCall& call) {
  LocalRecords& records = call.records;
  Json read_ids = Json::array();
  // Moves the collected ids out, so it may run only once per request. The unread state is computed
  // at the moment of the call, which is why the last return shows the room as already marked.
  auto answer = [&]() {
    Json out = object_with_room(2);
    out["readIds"] = std::move(read_ids);
    out["unreadState"] = unread_state_view(records);
    return out;
  };
  // With nothing unread, the history is not walked and no receipt is sent.
  if (records.rooms.find(call.room)->second.meta.unread == 0) return answer();
  // A concealed chat skips the receipts, but the room still goes through mark_room_read below.
  if (!call.bridge.concealed) {
    const auto still_present = [&] { return user_present(call.app, call.bridge); };
    Result<void> walked = walk_history(
        records.store, call.room, kReadWalkPageSize, still_present, [&](StoredMessage& row) -> Result<bool> {
          // Presence is asked before every row as well as before every page. If the user leaves
          // halfway, the walk stops there and the ids already collected are still answered.
          if (!still_present()) return false;
          if (is_true(row.record, "out")) return true;
          const Json& id = field(row.record, "id");
          // One stored message without a text id ends the whole request before the room is marked,
          // although receipts for rows visited earlier were already handled.
          if (!id.is_string()) return err_text(kMessageIdInvalid);
          // The id is copied: the receipt rewrites the stored message under it. The row is handed on as
          // read here, so that the receipt does not search the room's rows for it again.
          const std::string message_id = id.get<std::string>();
          Result<bool> sent = send_read_receipt_for(records, call.room, row, true, call.app.clock);
          if (!sent) return std::unexpected(std::move(sent.error()));
          if (*sent) read_ids.push_back(message_id);
          return true;
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  // Presence is asked anew, since it may have changed during the walk.
  if (Result<void> marked =
          mark_room_read(records, call.room, user_present(call.app, call.bridge), call.app.clock);
      !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return answer();
}

Result<Json> room_ack_destroy(const RecordCall& call) {
  Result<std::string> id = message_id_of(call.argument);
  if (!id) return std::unexpected(std::move(id.error()));
  const Json& extra = call.records.rooms.find(call.room)->second.meta.extra;
  // Only reads the record and changes nothing. Under `destroyed` the key alone counts, whatever
  // its value; otherwise the answer depends on `expiredSent`.
  if (get_member(field(extra, "destroyed"), *id) != nullptr) return Json(true);
  return Json(present(field(extra, "expiredSent"), *id));
}

// A fixed answer: neither the draft nor any record is read.
Result<Json> room_check_draft(const RecordCall&) {
  Json answer = object_with_room(2);
  answer["checked"] = false;
  answer["flagged"] = false;
  return answer;
}

Result<Json> room_history(const RecordCall& call) {
  LocalRecords& records = call.records;
  Json views = Json::array();
  Result<void> walked = walk_history(
      records.store, call.room, kHistoryWalkPageSize, [] { return true; },
      [&](StoredMessage& row) -> Result<bool> {
        // Views are appended in the order of the walk, so the list is ordered within a page but
        // not across pages: five messages with a page size of 2 would come as 4 5 2 3 1. Only the
        // record is moved out; the row's arrival stays readable.
        views.push_back(message_view(records, call.room, std::move(row.record), true, row.arrival));
        return true;
      });
  if (!walked) {
    // The views collected so far hold message contents and are dropped on an error, so they are
    // wiped first.
    wipe_json(views);
    return std::unexpected(std::move(walked.error()));
  }
  return views;
}

Result<Json> room_history_page(const RecordCall& call) {
  Result<Json> page = history_page(call.records, call.room, call.argument);
  if (!page) return std::unexpected(std::move(page.error()));
  const Json& messages = field(*page, "messages");
  if (messages.is_array()) {
    // Notes a delivery state for every message on the page, as room_send does for a single one.
    for (const Json& message : messages) keep_delivery_state(call.bridge, message);
  }
  return page;
}

Result<Json> room_history_media(const RecordCall& call) {
  if (call.bridge.concealed) return err_text(kChatConcealed);
  Result<std::string> id = message_id_of(call.argument);
  if (!id) return std::unexpected(std::move(id.error()));
  Result<std::optional<StoredMessage>> found = find_message_by_logical_id(call.records.store, call.room, *id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return err_text(kImageUnavailable);
  Json record = std::move((*found)->record);
  // An expiry that is missing or not a non-negative integer means that the message does not expire
  // by time.
  const std::optional<std::uint64_t> expires = unsigned_integer(field(record, "expiresAt"));
  // The expiry moment itself already counts as gone: with `expiresAt` 1000 and the clock at 1000,
  // the image is refused.
  const bool gone = is_true(record, "withdrawn") || (expires && *expires <= call.app.clock.wall_ms());
  // Copied out before the wipe, because the sender is needed further down to form the id of the
  // stored row.
  const Json from = copy_or_null(record, "from");
  wipe_json(record);
  if (gone) return err_text(kImageUnavailable);
  // -1 is the message's sticker, 0 to 7 its attachments.
  const Json& index = field(call.argument, "index");
  if (!index.is_number_integer()) return err_text(kImageIndexInvalid);
  std::int64_t slot = 0;
  if (index.is_number_unsigned()) {
    // Compared as unsigned before the conversion. Read as signed, 18446744073709551615 would
    // become -1 and pass for the sticker slot.
    if (index.get<std::uint64_t>() > static_cast<std::uint64_t>(kLastAttachmentSlot)) {
      return err_text(kImageIndexInvalid);
    }
    slot = index.get<std::int64_t>();
  } else {
    slot = index.get<std::int64_t>();
    // Integers held as signed arrive here, among them -1 for the sticker. Anything below it or
    // above 7 is refused.
    if (slot < kStickerSlot || slot > kLastAttachmentSlot) return err_text(kImageIndexInvalid);
  }
  if (!from.is_string()) return err_text(kMessageAuthorInvalid);
  // Images are kept under a row id made from the sender and the message id together, so the
  // message id alone would not find them.
  Result<std::optional<Json>> image = read_media_slot(
      call.records.store, call.room, message_row_id(from.get_ref<const std::string&>(), *id), slot);
  if (!image) return std::unexpected(std::move(image.error()));
  if (!*image) return err_text(kImageUnavailable);
  return std::move(**image);
}

Result<Json> room_rename(const RecordCall& call) {
  const Json& name = field(call.argument, "name");
  if (!name.is_string()) return err_text(kRoomNameNotText);
  if (Result<void> renamed =
          rename_room(call.records, call.room, name.get_ref<const std::string&>(), call.app.clock);
      !renamed) {
    return std::unexpected(std::move(renamed.error()));
  }
  // Read back from the room after the change, so the front end gets the name as stored and not as
  // typed.
  return Json(call.records.rooms.find(call.room)->second.meta.name);
}

Result<Json> room_update_profile(const RecordCall& call) {
  const Json& alias = field(call.argument, "alias");
  if (!alias.is_string()) return err_text(kNicknameNotText);
  // A missing `avatarImage` is passed on as null, just like an explicit null.
  if (Result<void> updated = update_profile(call.records, call.room, alias.get_ref<const std::string&>(),
                                            field(call.argument, "avatarImage"), call.app.clock);
      !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return profiles_view(call.records, call.room);
}

namespace {

// Steps 2 to 6 of a room avatar change on the copy `meta`, with its code decoded as `invite`.
Result<void> sign_and_queue_avatar(const RecordCall& call, Meta& meta, const RoomInvite& invite) {
  // Stays empty when the room holds no text owner key, and the signing call is then told that
  // there is none. A key that is present but does not decode to 32 bytes is an error, not a
  // missing key.
  std::optional<SecretBytes> owner_seed;
  if (const Json& key = field(meta.extra, "ownerPrivateKey"); key.is_string()) {
    Result<SecretBytes> seed = decode_base64url_secret(key.get_ref<const std::string&>());
    if (!seed || seed->size() != kOwnerSeedBytes) return err_text(kOwnerPrivateKeyInvalid);
    owner_seed = std::move(*seed);
  }
  // The first avatar gets 1, and a stored counter of 7 gives 8. A stored avatar without a usable
  // counter starts again at 1.
  std::uint64_t counter = 1;
  if (const Json& current = field(meta.extra, "roomAvatar"); current.is_object()) {
    if (std::optional<std::uint64_t> previous = unsigned_integer(field(current, "counter"))) {
      // A counter beyond the largest exact JSON integer could not be read back by the members.
      if (*previous >= kMaxSafeInteger) return err_text(kAvatarCounterInvalid);
      counter = *previous + 1;
    }
  }
  Result<std::string> image = check_avatar(field(call.argument, "image"));
  if (!image) return std::unexpected(std::move(image.error()));
  Result<Json> update =
      sign_room_avatar(invite, *image, counter, meta.peer,
                       owner_seed ? std::optional<ByteView>(view(*owner_seed)) : std::nullopt);
  if (!update) return std::unexpected(std::move(update.error()));
  // Writing by key into a JSON value that is neither null nor an object throws, so any other type
  // is first replaced by an empty object.
  if (!meta.extra.is_object()) meta.extra = Json::object();
  // This copy must come before the move into the payload below, which leaves `update` empty.
  meta.extra["roomAvatar"] = *update;
  Json payload = object_with_room(2);
  payload["t"] = std::string(kRoomAvatarKind);
  payload["value"] = std::move(*update);
  // The names are gathered first, so the queueing loop does not iterate over `meta.members` while
  // `meta` itself is handed to queue_wire_message. Sorting gives the same queue order however the
  // map orders its entries.
  std::vector<std::string> members;
  members.reserve(meta.members.size());
  for (const auto& member : meta.members) members.push_back(member.first);
  std::sort(members.begin(), members.end());
  for (const std::string& member : members) {
    RoomResult<bool> queued = queue_wire_message(meta, member, payload, call.app.clock);
    // Leaves a half-filled queue in `meta`. That does no harm because the caller then drops the
    // copy without saving it.
    if (!queued) return std::unexpected(std::move(queued.error().text));
  }
  return {};
}

}  // namespace

Result<Json> room_avatar_set(const RecordCall& call) {
  // A copy, so that a refused image, a bad key or a failed queueing leaves the stored room
  // unchanged. The new avatar and its messages are saved together by the one persist_room call.
  Meta meta = call.records.rooms.find(call.room)->second.meta;
  Result<RoomInvite> invite = decode_room_code(meta.code, call.app.clock.wall_ms());
  if (!invite) return std::unexpected(std::move(invite.error()));
  Result<void> signed_and_queued = sign_and_queue_avatar(call, meta, *invite);
  // Wiped before the result is looked at, so that the decoded invite does not remain on the error
  // path.
  wipe_room_invite(*invite);
  if (!signed_and_queued) return std::unexpected(std::move(signed_and_queued.error()));
  // The copy is wiped as it is released, whichever way this ends.
  if (Result<void> saved = persist_room(call.records, call.room, std::move(meta)); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return room_status_view(call.records, call.room, connectivity_gates());
}

// Every handler here takes the record path. Several of them use the result of
// `rooms.find(call.room)` without a check, so they must only be called with a room that is in the
// map.
void connect_message_channels(ChannelTable& table) {
  table.set_record("room-send", room_send);
  table.set_record("room-send-sticker", room_send_sticker);
  table.set_record("room-retry-send", room_retry_send);
  table.set_record("room-withdraw", room_withdraw);
  table.set_record("room-mark-read", room_mark_read);
  table.set_record("room-mark-all-read", room_mark_all_read);
  table.set_record("room-ack-destroy", room_ack_destroy);
  table.set_record("room-check-draft", room_check_draft);
  table.set_record("room-history", room_history);
  table.set_record("room-history-page", room_history_page);
  table.set_record("room-history-media", room_history_media);
  table.set_record("room-rename", room_rename);
  table.set_record("room-update-profile", room_update_profile);
  table.set_record("room-avatar-set", room_avatar_set);
}

}  // namespace morvel
