/*
 * Applies one payload from a room member to that room's stored state and returns the replies meant
 * for that member. A payload arrives directly or inside an offline envelope; either way the room
 * is looked up first, and the payload's `t` selects the handler. Outside image chunks, handlers
 * work on the Meta of a RoomEdit, put outgoing items into the wire outbox held in that same Meta,
 * and then store both together. Code that stores the room by another route must be followed by a
 * rebase of the edit before the edit is used again. Failures are split into peer faults, caused by
 * the payload, and local faults, caused by this device.
 */
#include "rooms/receive.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "morvel/content.h"
#include "morvel/encoding.h"
#include "morvel/identity.h"
#include "morvel/invite.h"
#include "morvel/offline.h"
#include "morvel/text.h"
#include "rooms/images.h"
#include "rooms/outbox.h"
#include "rooms/send.h"

namespace morvel {
namespace {

// Rows loaded per step when resolve_quote walks the history, which limits how many message records
// are in memory at once.
constexpr std::uint64_t kHistoryPage = 200;
// Kinds that receive_offline_envelope lets through. Names, avatars, profiles and image chunks are
// not among them, so they are refused when they come in an envelope.
constexpr std::array<std::string_view, 7> kOfflineKinds = {
    "message", "withdraw", "delivered", "read", "destroy-offer", "destroy-ack", "envelope-ack",
};

// The result refers either into `object` or to one shared null, so lookups can be chained without
// checking each level. It must not be used after `object` is gone or its members have moved.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* value = get_member(object, key);
  return value != nullptr ? *value : kNull;
}

// A missing member and one of the wrong type look the same here; the caller decides whether that
// means a default, as for `counter` in room_name, or a refusal, as for the times in withdraw.
std::optional<std::uint64_t> unsigned_of(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  if (value == nullptr || !is_unsigned_integer(*value)) return std::nullopt;
  return value->get<std::uint64_t>();
}

// Call it on a failed result only, since it reads the error without checking that there is one.
template <class T>
std::unexpected<RoomFault> local(const Result<T>& failed) {
  return local_fault(failed.error());
}

// The room code decoded at `now`, wiped when dropped.
class DecodedRoom {
 public:
  DecodedRoom(const Meta& meta, std::uint64_t now) : decoded_(decode_open_room(meta, now)) {}
  // Copying is ruled out so that this object stays the one holder of the decoded code and its
  // destructor's wipe covers it.
  DecodedRoom(const DecodedRoom&) = delete;
  DecodedRoom& operator=(const DecodedRoom&) = delete;
  ~DecodedRoom() {
    if (decoded_) wipe_room_invite(*decoded_);
  }
  explicit operator bool() const { return decoded_.has_value(); }
  // Valid only after the bool test has succeeded, and only as long as this object lives.
  const RoomInvite& invite() const { return *decoded_; }
  std::unexpected<RoomFault> fault() const { return local_fault(decoded_.error()); }

 private:
  Result<RoomInvite> decoded_;
};

// Keeps `offlineSeen` within its bound by dropping its oldest ids, then records `id`. A full record must not
// refuse every new envelope: an envelope lives at most 7 days, and a repeated payload is caught by its own
// rules.
void record_offline_seen(RoomEdit& edit, std::string_view id) {
  Meta& meta = edit.meta();
  // An id already on the list returns before any trimming, so a repeat never pushes out an older
  // id.
  if (room_list_has(meta, "offlineSeen", id)) return;
  Json& seen = meta.extra["offlineSeen"];
  if (seen.is_array() && seen.size() >= kMaxOfflineSeen) {
    edit.keep_whole("offlineSeen");
    // Leaves room for exactly one more: a list of kMaxOfflineSeen ids loses 1, and one that is 3
    // over the bound loses 4, so the add below brings it back to kMaxOfflineSeen.
    const std::size_t drop = seen.size() - (kMaxOfflineSeen - 1);
    for (std::size_t i = 0; i < drop; ++i) wipe_json(seen[i]);
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  room_list_add(meta, "offlineSeen", id);
}

// The monotonic deadline of wall-clock time `at`, seen from `now`.
MonoInstant deadline_of(const Clock& clock, std::uint64_t now, std::uint64_t at) {
  // A time already past gives 0, so the deadline is due at once and the unsigned subtraction
  // cannot wrap. With `now` 1000 and `at` 61000 the deadline is 60 seconds ahead. The cap of 2^31
  // - 1 ms, about 24.8 days, makes a more distant time come due early on this clock.
  const std::uint64_t ahead = at > now ? at - now : 0;
  return clock.monotonic() + std::chrono::milliseconds(static_cast<std::int64_t>(
                                 std::min<std::uint64_t>(ahead, std::numeric_limits<std::int32_t>::max())));
}

// The outbox form of an own message: the stored message without its images.
Json without_attachments(Json message) {
  // The message is taken by value, so the caller's own copy keeps its images.
  message.erase("attachments");
  return message;
}

// Which of two room avatars is newer: by `counter`, then by `author`; a missing one is older than any.
bool avatar_is_newer(const Json& incoming, const Json& current) {
  const auto counter = [](const Json& avatar) -> std::optional<std::uint64_t> {
    return unsigned_of(avatar, "counter");
  };
  // An empty optional compares below any number, which is what makes a missing counter the oldest.
  // Counter 4 beats 3 whoever the authors are; at equal counters author "b" beats "a", so devices
  // that see the two in different orders settle on the same one. An equal counter and author is
  // not newer.
  if (counter(incoming) != counter(current)) return counter(incoming) > counter(current);
  return get_string(incoming, "author") > get_string(current, "author");
}

// The alias a member's profile gives it: its control characters dropped, at most 80 characters, untrimmed.
std::string member_alias(const Json& alias) {
  // An explicitly empty alias stays empty, while a missing or non-string one becomes
  // kDefaultMemberAlias.
  if (alias.is_string() && alias.get_ref<const std::string&>().empty()) return "";
  const std::string_view text =
      alias.is_string() ? std::string_view(alias.get_ref<const std::string&>()) : kDefaultMemberAlias;
  std::vector<char32_t> kept;
  for (char32_t c : decode_scalars(text)) {
    // The limit counts kept code points, not bytes or dropped characters: three control characters
    // followed by 80 letters still yield all 80 letters.
    if (kept.size() == kMaxAliasChars) break;
    if (!is_control(c)) kept.push_back(c);
  }
  return encode_utf8(kept);
}

// 1 when the profile's `key` is a positive integer, else 0.
int capability_flag(const Json& payload, std::string_view key) {
  const Json* value = get_member(payload, key);
  // The channel announces its own build's support as `true`; a positive integer says the same.
  if (value != nullptr && value->is_boolean()) return value->get<bool>() ? 1 : 0;
  // A missing member, a string or a fraction such as 1.5 counts as no support.
  if (value == nullptr || !value->is_number_integer()) return 0;
  // The JSON library stores signed and unsigned integers apart, so each is read as its own type;
  // otherwise -1 could be read as a huge positive number. 2 gives 1, while 0 and -1 give 0.
  const bool positive =
      value->is_number_unsigned() ? value->get<std::uint64_t>() > 0 : value->get<std::int64_t>() > 0;
  return positive ? 1 : 0;
}

// Everything one payload does to one room: its edit of the open room, the replies it queues, and whether the
// store already holds the room as it is.
class Application {
 public:
  Application(LocalRecords& records, std::string_view room, std::string_view sender, RoomEdit& edit,
              const Clock& clock)
      : records_(records),
        room_(room),
        sender_(sender),
        edit_(edit),
        meta_(edit.meta()),
        clock_(clock),
        now_(clock.wall_ms()) {}

  // Meant to be called once per object: `stored_` and `replies_` describe a single payload and are
  // not reset.
  RoomResult<std::vector<Json>> apply(const Json& payload, std::optional<std::string_view> offline_id);

 private:
  RoomResult<std::vector<Json>> message(const Json& payload, std::optional<std::string_view> offline_id);
  RoomResult<std::vector<Json>> receipt(const Json& payload, bool read);
  RoomResult<std::vector<Json>> withdraw(const Json& payload);
  RoomResult<std::vector<Json>> destroy_offer(const Json& payload);
  RoomResult<std::vector<Json>> destroy_ack(const Json& payload);
  RoomResult<std::vector<Json>> room_name(const Json& payload);
  RoomResult<std::vector<Json>> room_avatar(const Json& payload);
  RoomResult<std::vector<Json>> profile(const Json& payload);
  RoomResult<std::vector<Json>> envelope_ack(const Json& payload);

  // Queues the replies toward the sender and stores the room: the end of every kind that changes it.
  RoomResult<std::vector<Json>> finish();
  // Stores the room as it now is (and a message); on failure the room is put back as last stored.
  RoomResult<void> persist(std::optional<MessageToSave> message = std::nullopt);
  bool room_is_full(const std::optional<MessageToSave>& message) const;
  // After an operation that stored the room itself: what it stored is the point to come back to.
  void refresh() { edit_.rebase(); }
  // A true result means the outbox changed and still has to be stored; callers treat false as
  // nothing new to write.
  RoomResult<bool> queue(const Json& reply) { return queue_wire_message(meta_, sender_, reply, sealer_); }
  // A row that does not exist is a success holding an empty optional, so callers can tell it from
  // a store that failed.
  RoomResult<std::optional<Json>> read(std::string_view row) {
    Result<std::optional<Json>> found = read_message(records_.store, room_, row);
    if (!found) return local(found);
    return std::move(*found);
  }

  LocalRecords& records_;
  // This and `sender_` are views: the caller's strings must outlive the object.
  std::string_view room_;
  std::string_view sender_;
  RoomEdit& edit_;
  // Refers to the edit's own Meta, so what a handler changes here is what `edit_.write` stores,
  // with no copying back.
  Meta& meta_;
  const Clock& clock_;
  // Read once, so that every expiry worked out for one payload starts from the same moment.
  std::uint64_t now_;
  // Shared by the queue calls of one payload. It is built from `clock_`, which must therefore stay
  // declared above it, as members are initialised in declaration order.
  OutboxSealer sealer_{clock_};
  // Filled by `profile` alone and queued by `finish`. The message handler queues and returns its
  // own replies without this list.
  std::vector<Json> replies_;
  bool stored_ = false;  // the store holds meta_ as it is, and nothing is left to queue
};

// A message row passed here goes into the same write as the room. Success sets `stored_`, which
// lets a following `finish` skip a second write.
RoomResult<void> Application::persist(std::optional<MessageToSave> message) {
  Result<void> persisted = edit_.write(message);
  if (!persisted) {
    // A room its members' content fills costs only the member whose payload asked for the write.
    const bool full = room_is_full(message);
    // Must come after the quota check above, which looks at the room including the change that was
    // just refused.
    edit_.rollback();
    if (full) return peer_fault(persisted.error());
    return local(persisted);
  }
  stored_ = true;
  return {};
}

// The message record counts towards the quota together with the room; a null record means the
// write holds the room alone.
bool Application::room_is_full(const std::optional<MessageToSave>& message) const {
  return room_write_exceeds_quota(records_, room_, &meta_, message ? &message->record : nullptr);
}

// Replies enter the outbox before the write, so the change and its answers are stored together.
// After a receipt that has already persisted, with no replies waiting, nothing more is written;
// after a profile with two replies, a single write covers the profile and both of them.
RoomResult<std::vector<Json>> Application::finish() {
  for (const Json& reply : replies_) {
    RoomResult<bool> queued = queue(reply);
    if (!queued) return std::unexpected(std::move(queued.error()));
    // A reply that changed the outbox makes the last write out of date, so the room has to be
    // stored again.
    stored_ = stored_ && !*queued;
  }
  if (!stored_) {
    if (RoomResult<void> persisted = persist(); !persisted) return std::unexpected(persisted.error());
  }
  return std::move(replies_);
}

RoomResult<std::vector<Json>> Application::apply(const Json& payload,
                                                 std::optional<std::string_view> offline_id) {
  // Also refuses payloads that carry this device's own member id as their sender.
  if (!is_id_text(sender_, 8, 128) || sender_ == meta_.peer) return peer_fault(kSenderInvalid);
  const std::optional<std::string_view> kind = get_string(payload, "t");
  if (!kind) return peer_fault(kPayloadKindInvalid);
  ensure_json_object(meta_.extra);
  // An offline envelope of another kind is recorded as seen, and acknowledged, in the same write as the
  // change its payload makes: one whole-room write instead of three.
  if (offline_id && *kind != "message") {
    record_offline_seen(edit_, *offline_id);
    if (*kind != "envelope-ack") {
      RoomResult<bool> queued = queue(Json{{"t", "envelope-ack"}, {"messageId", *offline_id}});
      if (!queued) return std::unexpected(std::move(queued.error()));
    }
  }
  // `message` gets the offline id because it decides for itself when the envelope counts as seen;
  // for the other kinds that was settled above.
  if (*kind == "message") return message(payload, offline_id);
  if (*kind == "delivered") return receipt(payload, false);
  if (*kind == "read") return receipt(payload, true);
  if (*kind == "withdraw") return withdraw(payload);
  if (*kind == "destroy-offer") return destroy_offer(payload);
  if (*kind == "destroy-ack") return destroy_ack(payload);
  if (*kind == "room-name") return room_name(payload);
  if (*kind == "room-avatar") return room_avatar(payload);
  if (*kind == "profile") return profile(payload);
  if (*kind == "envelope-ack") return envelope_ack(payload);
  if (*kind == "chunk") {
    // A completed image stores the room by itself: what it stored is the point to come back to.
    RoomResult<std::vector<Json>> taken = receive_image_chunk(records_, room_, sender_, payload, clock_);
    refresh();
    return taken;
  }
  // An unknown kind is not a fault. It leaves the room's content alone but still goes through
  // `finish`, which stores the seen record and acknowledgement when the payload came in an
  // envelope.
  return finish();
}

// The checks run from cheapest outcome to newest: gone, already stored, envelope seen before, id
// used by someone else, room full, and only then the content. A repeat is thus answered without
// its text or files being looked at again.
RoomResult<std::vector<Json>> Application::message(const Json& payload,
                                                   std::optional<std::string_view> offline_id) {
  const Json* id_value = get_member(payload, "messageId");
  if (!is_message_id(id_value)) return peer_fault(kMessageIdInvalid);
  const std::string id = id_value->get<std::string>();

  // The envelope is recorded as seen only in the write that also holds its reply: an envelope whose reply
  // cannot be queued yet is not acknowledged, and its next listing answers it.
  const bool newly = offline_id && !room_list_has(meta_, "offlineSeen", *offline_id);
  const auto note_seen = [&] {
    if (newly) record_offline_seen(edit_, *offline_id);
  };
  // A reply this device cannot queue now waits for the sender's next copy of the message; an envelope
  // stays at the service for it.
  const auto reply_waits = [&](const RoomFault& fault) -> RoomResult<std::vector<Json>> {
    if (offline_id) return std::unexpected(fault);
    return std::vector<Json>();
  };

  // Keeps a late or repeated copy from bringing back a message that was withdrawn or destroyed.
  // The entry must name this sender; the same id from another member goes on to the conflict
  // checks below.
  for (const char* gone : {"withdrawn", "destroyed"}) {
    const Json& entry = member_or_null(member_or_null(meta_.extra, gone), id);
    if (get_string(entry, "from") == sender_) {
      if (newly) {
        note_seen();
        if (RoomResult<void> persisted = persist(); !persisted) return std::unexpected(persisted.error());
      }
      return std::vector<Json>();
    }
  }

  // The row is derived from sender and id together, so this lookup finds this sender's copy. The
  // same id stored under another sender is caught by the logical id lookup further down.
  const std::string row = message_row_id(sender_, id);
  RoomResult<std::optional<Json>> stored = read(row);
  if (!stored) return std::unexpected(stored.error());
  if (stored->has_value()) {
    // Only the row's existence matters here, so its content is wiped straight away.
    wipe_json(**stored);
    std::vector<Json> replies = {Json{{"t", "delivered"}, {"messageId", id}}};
    // A read receipt that was already due is repeated too, in case the sender missed the first
    // one.
    if (room_list_has(meta_, "readSent", id)) {
      replies.push_back(Json{{"t", "read"}, {"messageId", id}});
    }
    bool queued_any = false;
    for (const Json& reply : replies) {
      RoomResult<bool> queued = queue(reply);
      // Leaves before note_seen, so the envelope stays unrecorded and can be answered on a later
      // listing.
      if (!queued && queued.error().kind == FaultKind::busy) return reply_waits(queued.error());
      if (!queued) return std::unexpected(std::move(queued.error()));
      queued_any = queued_any || *queued;
    }
    note_seen();
    // A direct repeat whose replies are already waiting in the outbox costs no write.
    if (newly || queued_any) {
      if (RoomResult<void> persisted = persist(); !persisted) return std::unexpected(persisted.error());
    }
    return replies;
  }
  // The envelope was handled before but its row is no longer there, so the message must not be
  // stored a second time.
  if (offline_id && !newly) return std::vector<Json>();
  Result<std::optional<StoredMessage>> taken = find_message_by_logical_id(records_.store, room_, id);
  if (!taken) return local(taken);
  // Whoever sent the stored message, one id may name only one message in a room; withdraw and
  // resolve_quote rely on that when they look a message up by id alone.
  if (taken->has_value()) {
    wipe_json((*taken)->record);
    return peer_fault(kMessageIdTaken);
  }

  if (std::optional<std::string_view> author = registered_author(meta_, id); author && *author != sender_) {
    return peer_fault(kMessageIdAuthorConflict);
  }
  Result<std::uint64_t> count = count_messages(records_.store, room_);
  if (!count) return local(count);
  // The count is of messages already stored, so the one that brings it up to kMaxRoomMessages is
  // still accepted and the next is refused.
  if (*count >= kMaxRoomMessages) return peer_fault(kRoomMessagesFull);

  const Json* files = get_member(payload, "files");
  if (files == nullptr || !files->is_array()) return peer_fault(kFilesInvalid);
  const Json* text = get_member(payload, "text");
  if (text == nullptr || !text->is_string()) return peer_fault(kTextFormatInvalid);
  // Length is measured in UTF-16 units, not bytes or characters: an emoji that takes 4 bytes in
  // UTF-8 counts as 2.
  if (utf16_length(text->get_ref<const std::string&>()) > kMaxTextUnits)
    return peer_fault(kInboundTextTooLong);
  // A message with images is stored once its images are complete: the announcement starts their reception
  // and stays unanswered until then.
  if (!files->empty()) {
    if (RoomResult<void> started = validate_image_descriptors(records_, room_, sender_, payload, clock_);
        !started) {
      return std::unexpected(std::move(started.error()));
    }
    note_seen();
    if (newly) {
      if (RoomResult<void> persisted = persist(); !persisted) return std::unexpected(persisted.error());
    }
    return std::vector<Json>();
  }

  // Another member's image message may still be arriving under this id. It has no row yet, so the
  // store lookups above cannot find it.
  if (image_reception_of_other(records_, room_, id, sender_)) return peer_fault(kMessageIdAuthorConflict);
  if (RoomResult<void> registered = register_message_id(meta_, id, sender_); !registered) {
    return std::unexpected(registered.error());
  }
  Json sticker = nullptr;
  // A missing or null sticker is simply stored as null, but one that does not parse refuses the
  // whole message.
  if (const Json& given = member_or_null(payload, "sticker"); !given.is_null()) {
    Result<StickerImage> parsed = parse_sticker_record(given);
    if (!parsed) return peer_fault(parsed.error());
    sticker = to_json(*parsed);
  }
  Json quote = received_quote(meta_, member_or_null(payload, "quote"));
  const std::string& body = text->get_ref<const std::string&>();
  const auto member = meta_.members.find(std::string(sender_));

  Json stored_message = Json::object();
  stored_message["id"] = id;
  stored_message["from"] = sender_;
  stored_message["text"] = body;
  // Falls back to the time of arrival when the sender gives no usable time. `withdraw` later
  // compares its `sentAt` with this stored value, and a difference refuses the withdrawal.
  stored_message["sentAt"] = unsigned_of(payload, "sentAt").value_or(now_);
  stored_message["out"] = false;
  stored_message["attachments"] = Json::array();
  stored_message["sticker"] = std::move(sticker);
  stored_message["quote"] = std::move(quote);
  stored_message["mentions"] = to_json(normalize_mentions(body, member_or_null(payload, "mentions")));
  // A copy of the sender's profile as it is now, so a later profile does not alter this message;
  // null when the sender has no entry in `members`.
  stored_message["profile"] = member != meta_.members.end() ? member->second : Json(nullptr);
  // Stops at the largest value instead of wrapping round to zero unread messages.
  if (meta_.unread < std::numeric_limits<std::uint64_t>::max()) ++meta_.unread;

  // The message is stored even when its reply cannot be queued now: what arrived is never lost to a full
  // queue, and the sender's next copy is answered from what is stored.
  const Json reply = Json{{"t", "delivered"}, {"messageId", id}};
  RoomResult<bool> queued = queue(reply);
  // Only a busy queue is tolerated here; any other failure ends the handler before the message is
  // stored.
  if (!queued && queued.error().kind != FaultKind::busy) return std::unexpected(std::move(queued.error()));
  // With a full queue and an offline envelope, the row is stored, the envelope is not recorded,
  // and the busy fault goes back to the caller. The next listing then finds the row, queues
  // `delivered` and records the envelope.
  if (queued) note_seen();
  if (RoomResult<void> persisted = persist(MessageToSave{row, stored_message}); !persisted) {
    return std::unexpected(persisted.error());
  }
  if (!queued) return reply_waits(queued.error());
  return std::vector<Json>{reply};
}

RoomResult<std::vector<Json>> Application::receipt(const Json& payload, bool read_receipt) {
  const Json* id_value = get_member(payload, "messageId");
  if (!is_message_id(id_value)) return peer_fault(kReceiptIdInvalid);
  const std::string id = id_value->get<std::string>();
  // The row is looked up under this device's own id, because a receipt is about a message sent
  // from here. The id in the payload is thus never matched against another member's message.
  const std::string row = message_row_id(meta_.peer, id);
  RoomResult<std::optional<Json>> stored = read(row);
  if (!stored) return std::unexpected(stored.error());
  // A receipt for a message that is not stored is accepted without effect; `finish` still stores
  // what `apply` recorded for an envelope.
  if (!stored->has_value()) return finish();
  Json& message = **stored;

  // A sender who is not among the message's recipients changes neither its delivery state nor its
  // readers.
  if (json_array_has_text(member_or_null(message, "recipients"), sender_)) {
    // Adding each name once keeps the size comparison below meaningful, as a repeated receipt
    // would otherwise count as another recipient. A read receipt also lands here, so reading
    // implies delivery even if the `delivered` receipt never came.
    push_unique_json(message["delivered"], Json(std::string(sender_)));
    if (read_receipt) {
      push_unique_json(message["readBy"], Json(std::string(sender_)));
      message["read"] = true;
    }
    if (Json& outbox = meta_.extra["wireOutbox"]; outbox.is_object()) {
      Json kept = Json::object();
      for (auto& [key, item] : outbox.items()) {
        // Items that keeps_wire_item rejects for this sender and id are left out of the rebuilt
        // outbox, so they are not kept for sending.
        if (keeps_wire_item(sender_, id, item)) kept[key] = std::move(item);
      }
      outbox = std::move(kept);
    }
    // With three recipients, the first two receipts only refresh the outbox copy; the third
    // distinct one marks the message delivered, clears its retry state and removes its outbox
    // entry.
    if (message["delivered"].size() == message["recipients"].size()) {
      message["queuedMedia"] = false;
      message["deliveryState"] = "delivered";
      message["failedRecipients"] = Json::array();
      message["manualRetryRequired"] = false;
      if (auto entry = meta_.outbox.find(id); entry != meta_.outbox.end()) meta_.outbox.erase(entry);
    } else if (auto entry = meta_.outbox.find(id); entry != meta_.outbox.end()) {
      // Keeps the outbox copy in step with the stored row, so its list of recipients already
      // reached stays current.
      entry->second = without_attachments(message);
    }
  }

  DecodedRoom decoded(meta_, now_);
  if (!decoded) return decoded.fault();
  // A copy, not a reference: adding `expiresAt` below may move the message's members.
  const Json recipients = member_or_null(message, "recipients");
  const Json& read_by = member_or_null(message, "readBy");
  // The countdown starts when the last recipient has read the message, not the first: with three
  // recipients, two readers change nothing here.
  if (decoded.invite().retention == "burn" && recipients.is_array() && read_by.is_array() &&
      read_by.size() == recipients.size()) {
    // The earlier time wins. A repeated receipt five seconds later works out a time five seconds
    // later, but the `expiresAt` already on the message holds, so repeats cannot postpone the end.
    std::uint64_t expires = now_ + kBurnAfterReadMs;
    if (std::optional<std::uint64_t> own = unsigned_of(message, "expiresAt"))
      expires = std::min(expires, *own);
    message["expiresAt"] = expires;
    for (const Json& recipient : recipients) {
      if (!recipient.is_string()) continue;
      const Json offer = Json{{"t", "destroy-offer"}, {"messageId", id}, {"expiresAt", expires}};
      // Goes to each recipient in turn, so it cannot use the `queue` helper, which addresses only
      // the payload's sender. A failure here returns before the message is stored.
      RoomResult<bool> queued = queue_wire_message(meta_, recipient.get<std::string>(), offer, sealer_);
      if (!queued) return std::unexpected(std::move(queued.error()));
    }
    ensure_json_object(meta_.extra["deadlines"]);
    // The stored entry keeps the wall-clock expiry with the room, while `message_deadlines` holds
    // the matching monotonic deadline in memory. An entry already in that map is left as it is.
    meta_.extra["deadlines"][id] = Json{{"from", meta_.peer}, {"expiresAt", expires}};
    records_.message_deadlines.try_emplace({std::string(room_), id}, deadline_of(clock_, now_, expires));
  }
  if (RoomResult<void> persisted = persist(MessageToSave{row, message}); !persisted) {
    return std::unexpected(persisted.error());
  }
  return finish();
}

RoomResult<std::vector<Json>> Application::withdraw(const Json& payload) {
  const Json* id_value = get_member(payload, "messageId");
  if (!is_message_id(id_value)) return peer_fault(kWithdrawIdInvalid);
  const std::string id = id_value->get<std::string>();
  const std::optional<std::uint64_t> sent_at = unsigned_of(payload, "sentAt");
  const std::optional<std::uint64_t> at = unsigned_of(payload, "at");
  // The order test comes first, as it keeps the unsigned subtraction from wrapping. With `sentAt`
  // 1000, an `at` of 1000 + kWithdrawWindowMs is still accepted and one millisecond more is
  // refused.
  if (!sent_at || !at || *at < *sent_at || *at - *sent_at > kWithdrawWindowMs) {
    return peer_fault(kWithdrawTimeInvalid);
  }
  // A repeat by its author is answered from what the first one recorded: its message and quotes were
  // blanked then, and every later quote arrives blank, so neither the message nor the history is read again.
  const Json* earlier = get_member(member_or_null(meta_.extra, "withdrawn"), id);
  if (earlier != nullptr && get_string(*earlier, "from") == sender_) return finish();
  Result<std::optional<StoredMessage>> stored = find_message_by_logical_id(records_.store, room_, id);
  if (!stored) return local(stored);
  if (stored->has_value()) {
    const Json& record = (*stored)->record;
    // Author and sending time must both match the stored message. The result is taken before the
    // wipe, which clears the record they are read from.
    const bool same = get_string(record, "from") == sender_ && unsigned_of(record, "sentAt") == sent_at;
    wipe_json((*stored)->record);
    if (!same) return peer_fault(kWithdrawOthers);
  }
  // Another member has already withdrawn this id, so this sender may not take the entry over.
  if (earlier != nullptr) return peer_fault(kWithdrawAuthorMismatch);
  // Nor may it end, or take the id of, an image another member is sending.
  if (image_reception_of_other(records_, room_, id, sender_)) return peer_fault(kMessageIdAuthorConflict);
  if (RoomResult<void> registered = register_message_id(meta_, id, sender_); !registered) {
    return std::unexpected(registered.error());
  }
  // This also holds for a message that has not arrived yet: the entry makes `message` discard it
  // when it comes later from the same sender.
  ensure_json_object(meta_.extra["withdrawn"]);
  meta_.extra["withdrawn"][id] = Json{{"from", sender_}, {"at", *at}, {"sentAt", *sent_at}};
  if (RoomResult<void> persisted = persist(); !persisted) return std::unexpected(persisted.error());
  // Done only after the withdrawal is stored, so a failed write leaves the image reception as it
  // was.
  drop_image_reception(records_, room_, id);

  // Must follow the persist above, because resolve_quote starts from the room held in `records_`,
  // not from this edit. It then stores the room itself, hence the refresh before `finish`.
  if (RoomResult<void> resolved = resolve_quote(records_, room_, message_row_id(sender_, id), id);
      !resolved) {
    return std::unexpected(resolved.error());
  }
  refresh();
  return finish();
}

RoomResult<std::vector<Json>> Application::destroy_offer(const Json& payload) {
  DecodedRoom decoded(meta_, now_);
  if (!decoded) return decoded.fault();
  // Rooms with this retention ignore destroy offers, and the payload is not reported as a fault.
  if (decoded.invite().retention == "room") return std::vector<Json>();
  const Json* id_value = get_member(payload, "messageId");
  if (!is_message_id(id_value)) return peer_fault(kDestroyIdInvalid);
  const std::string id = id_value->get<std::string>();
  // An offer counts only for a message whose read receipt was sent from here, so it cannot put a
  // countdown on one that is still unread.
  if (!room_list_has(meta_, "readSent", id)) return std::vector<Json>();

  const std::string row = message_row_id(sender_, id);
  RoomResult<std::optional<Json>> stored = read(row);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return finish();
  Json& message = **stored;
  // The earliest of three times applies: kBurnAfterReadMs from now, the offered time and any
  // expiry the message already has. An offer of now + 2000 shortens a longer wait, while a later
  // one never extends it.
  std::uint64_t expires = now_ + kBurnAfterReadMs;
  if (std::optional<std::uint64_t> offered = unsigned_of(payload, "expiresAt"))
    expires = std::min(expires, *offered);
  if (std::optional<std::uint64_t> own = unsigned_of(message, "expiresAt")) expires = std::min(expires, *own);
  message["expiresAt"] = expires;
  ensure_json_object(meta_.extra["deadlines"]);
  meta_.extra["deadlines"][id] = Json{{"from", sender_}, {"expiresAt", expires}};
  const MonoInstant deadline = deadline_of(clock_, now_, expires);
  auto [entry, inserted] = records_.message_deadlines.try_emplace({std::string(room_), id}, deadline);
  // A deadline that is already running moves only to an earlier moment.
  if (!inserted) entry->second = std::min(entry->second, deadline);
  if (RoomResult<void> persisted = persist(MessageToSave{row, message}); !persisted) {
    return std::unexpected(persisted.error());
  }
  return finish();
}

RoomResult<std::vector<Json>> Application::destroy_ack(const Json& payload) {
  const std::optional<std::string_view> id = get_string(payload, "messageId");
  if (!id) return peer_fault(kDestroyIdInvalid);
  // Indexing a missing key creates a null entry. The last branch erases it again, so an
  // acknowledgement with nothing to match leaves no empty key in the stored room.
  Json& expired = meta_.extra["expiredSent"];
  if (expired.is_object()) {
    // The acknowledgement is noted once per member, and only from a member listed among the
    // message's recipients.
    if (auto entry = expired.find(*id); entry != expired.end() && entry->is_object() &&
                                        json_array_has_text(member_or_null(*entry, "recipients"), sender_)) {
      Json& acked = (*entry)["acked"];
      if (acked.is_null()) acked = Json::array();
      push_unique_json(acked, Json(std::string(sender_)));
    }
  } else if (expired.is_null()) {
    meta_.extra.erase("expiredSent");
  }
  return finish();
}

RoomResult<std::vector<Json>> Application::room_name(const Json& payload) {
  const Json& value = member_or_null(payload, "value");
  // Trimmed before it is checked, so a name made only of white space ends up empty and is ignored.
  const std::string name(trim_white_space(get_string(value, "name").value_or(std::string_view())));
  const std::uint64_t counter = unsigned_of(value, "counter").value_or(0);
  const std::string_view author = get_string(value, "author").value_or(std::string_view());
  const std::vector<char32_t> chars = decode_scalars(name);
  // An unusable name is skipped without a fault and the room keeps its old one. A missing counter
  // was read as 0 above, so it fails the same test as an explicit 0.
  const bool valid = !chars.empty() && chars.size() <= kMaxRoomNameChars &&
                     std::none_of(chars.begin(), chars.end(), is_control) && counter != 0 &&
                     counter <= kMaxSafeInteger && is_id_text(author, 8, 128);
  if (valid) {
    const Json incoming = Json{{"name", name}, {"counter", counter}, {"author", author}};
    // The comparison has more than two outcomes; each of them except `not_newer` replaces the
    // name. `name` and `room_name` have to change together, because `profile` passes the latter on
    // to other members.
    if (room_name_is_newer(incoming, meta_.room_name) != RoomNameOrder::not_newer) {
      meta_.name = name;
      meta_.room_name = incoming;
    }
  }
  return finish();
}

RoomResult<std::vector<Json>> Application::room_avatar(const Json& payload) {
  DecodedRoom decoded(meta_, now_);
  if (!decoded) return decoded.fault();
  // Verified against the room's invite before any comparison, so a value that fails cannot replace
  // the current avatar, however high its counter.
  Result<Json> verified = verify_room_avatar(decoded.invite(), member_or_null(payload, "value"));
  if (!verified) return peer_fault(verified.error());
  const Json& current = member_or_null(meta_.extra, "roomAvatar");
  // The first avatar is taken whatever its counter. After that only a newer one replaces it, so an
  // old copy arriving late changes nothing.
  if (current.is_null() || avatar_is_newer(*verified, current))
    meta_.extra["roomAvatar"] = std::move(*verified);
  return finish();
}

// The member's record is built afresh from the payload and replaces the old one whole. What the
// payload cannot supply, such as `identity`, has to be copied over before that.
RoomResult<std::vector<Json>> Application::profile(const Json& payload) {
  Result<std::string> avatar = check_avatar(member_or_null(payload, "avatarImage"));
  if (!avatar) return peer_fault(avatar.error());
  const auto current = meta_.members.find(std::string(sender_));
  const Json* current_record = current != meta_.members.end() ? &current->second : nullptr;

  Json record = Json::object();
  record["peer"] = sender_;
  record["alias"] = member_alias(member_or_null(payload, "alias"));
  record["avatarImage"] = std::move(*avatar);
  const std::optional<std::uint64_t> index = unsigned_of(payload, "avatarIndex");
  // An index outside 0 to 99, or one that is not an unsigned integer, becomes 0 rather than
  // refusing the profile.
  record["avatarIndex"] = index && *index <= 99 ? *index : 0;
  record["messageActions"] = capability_flag(payload, "messageActions");
  record["images"] = capability_flag(payload, "images");
  record["stickers"] = capability_flag(payload, "stickers");

  // A member whose id an offline envelope cannot name is kept without its capability, so that sealing for
  // the others never fails because of it.
  const Json& offline = member_or_null(payload, "offline");
  if (!offline.is_null() && is_valid_member_id(sender_) == MemberIdCheck::valid) {
    if (Result<void> parsed = parse_offline_capability(offline); !parsed) return peer_fault(parsed.error());
    const Json* known = current_record != nullptr ? get_member(*current_record, "offline") : nullptr;
    // A capability that differs from the one on record refuses the whole profile; repeating the
    // same one is fine.
    if (known != nullptr && !known->is_null() && !json_equal(*known, offline)) {
      return peer_fault(kMemberOfflineKeyChanged);
    }
    record["offline"] = offline;
  }
  // The limit holds for newcomers only, so existing members can still update their profiles in a
  // full room.
  if (current_record == nullptr && meta_.members.size() >= kMaxMembers) return peer_fault(kTooManyMembers);
  if (current_record != nullptr) {
    // Taken from the old record, never from the payload. The copy must precede the assignment
    // below, which overwrites what `current_record` points to.
    if (const Json* identity = get_member(*current_record, "identity")) record["identity"] = *identity;
  }
  meta_.members.insert_or_assign(std::string(sender_), std::move(record));

  // Each profile is answered with the room's current name and avatar, if set, so a member who just
  // joined or missed a change catches up. The counters inside them let the receiver ignore what it
  // already has.
  if (meta_.room_name) replies_.push_back(Json{{"t", "room-name"}, {"value", *meta_.room_name}});
  if (const Json& avatar_value = member_or_null(meta_.extra, "roomAvatar"); !avatar_value.is_null()) {
    replies_.push_back(Json{{"t", "room-avatar"}, {"value", avatar_value}});
  }
  return finish();
}

RoomResult<std::vector<Json>> Application::envelope_ack(const Json& payload) {
  const std::optional<std::string_view> key = get_string(payload, "messageId");
  if (!key) return peer_fault(kEnvelopeIdInvalid);
  Json& outbox = meta_.extra["wireOutbox"];
  ensure_json_object(outbox);
  // The item must be addressed to this sender, so a member cannot clear something still waiting
  // for another. An unknown id changes nothing.
  if (auto item = outbox.find(*key); item != outbox.end() && get_string(*item, "to") == sender_) {
    outbox.erase(item);
  }
  return finish();
}

}  // namespace

RoomResult<std::vector<Json>> receive_room_envelope(LocalRecords& records, std::string_view room,
                                                    std::string_view sender, const Json& payload,
                                                    const Clock& clock) {
  if (Result<void> found = find_room(records, room, clock); !found) return local(found);
  // Relies on find_room having succeeded just above: the lookup result is used without a check.
  const Meta& current = records.rooms.find(room)->second.meta;
  // An image chunk leaves the room as it is until its image is complete (and then takes its own copy), so
  // it is not given a copy of the whole room for each chunk. The sender is checked as for every payload.
  if (get_string(payload, "t") == "chunk") {
    if (!is_id_text(sender, 8, 128) || sender == current.peer) return peer_fault(kSenderInvalid);
    return receive_image_chunk(records, room, sender, payload, clock);
  }
  // The edit lives for this one payload. The replies returned to the caller have also been queued
  // in the room's outbox.
  RoomEdit edit(records, room);
  return apply_room_envelope(records, room, sender, payload, edit, std::nullopt, clock);
}

// Takes the caller's edit instead of opening one, which lets receive_offline_envelope put its own
// record into the same write as the payload's change.
RoomResult<std::vector<Json>> apply_room_envelope(LocalRecords& records, std::string_view room,
                                                  std::string_view sender, const Json& payload,
                                                  RoomEdit& edit, std::optional<std::string_view> offline_id,
                                                  const Clock& clock) {
  Application application(records, room, sender, edit, clock);
  return application.apply(payload, offline_id);
}

// Blanks a withdrawn message and then each stored quote of it. The caller must have stored its own
// changes first, because the rows are saved along with the room as `records` holds it at the
// start.
RoomResult<void> resolve_quote(LocalRecords& records, std::string_view room, std::string_view row_id,
                               std::string_view message_id) {
  const auto open = records.rooms.find(room);
  if (open == records.rooms.end()) return local_fault(kRoomNotFound);
  // One copy serves each save below; only the message rows differ from write to write.
  const Meta meta = open->second.meta;
  const auto save = [&](const std::string& row, const Json& message) -> RoomResult<void> {
    Result<void> persisted = persist_room(records, room, meta, MessageToSave{row, message});
    if (!persisted) return local(persisted);
    return {};
  };

  Result<std::optional<Json>> withdrawn = read_message(records.store, room, row_id);
  if (!withdrawn) return local(withdrawn);
  // A message that was never stored is no fault, as quotes of it may still exist in the history.
  if (withdrawn->has_value()) {
    Json& message = **withdrawn;
    // Only the content goes. The row keeps its id, author and time, so it still holds its place in
    // the history, marked as withdrawn.
    message["text"] = "";
    message["attachments"] = Json::array();
    message["sticker"] = nullptr;
    message["quote"] = nullptr;
    message["withdrawn"] = true;
    RoomResult<void> saved = save(std::string(row_id), message);
    // Wiped before the result is looked at, so a failed save does not skip it.
    wipe_json(message);
    if (!saved) return saved;
  }

  // Walks backwards through the history: with no bound set the first page is the latest, and each
  // page's first arrival becomes the bound for the next. 450 messages take pages of 200, 200 and
  // 50, then an empty page ends the loop.
  std::optional<std::int64_t> before;
  for (;;) {
    Result<std::vector<StoredMessage>> page = load_message_page(
        records.store, room, std::numeric_limits<std::int64_t>::min(), before, kHistoryPage);
    if (!page) return local(page);
    if (page->empty()) return {};
    before = page->front().arrival;
    RoomResult<void> outcome;
    for (StoredMessage& stored : *page) {
      Json& quote = stored.record["quote"];
      // After a failed save the loop goes on without changing anything more, just so that the
      // remaining records of the page are wiped before the fault is returned.
      if (outcome && quote.is_object() && get_string(quote, "messageId") == message_id) {
        quote["text"] = "";
        quote["withdrawn"] = true;
        // Rebuilt from the quoting message's own author and id, so the save replaces that row
        // instead of adding another.
        const std::string row = message_row_id(get_string(stored.record, "from").value_or(""),
                                               get_string(stored.record, "id").value_or(""));
        outcome = save(row, stored.record);
      }
      wipe_json(stored.record);
    }
    if (!outcome) return outcome;
  }
}

// Keeps the order of `recipients`: for a, b, c with b delivered it returns a and c. A missing
// `delivered` list counts as nobody reached, and `recipients` that is not an array gives an empty
// result.
std::vector<Json> undelivered_recipients(const Json& recipients, const Json& message) {
  std::vector<Json> out;
  if (!recipients.is_array()) return out;
  const Json& delivered = member_or_null(message, "delivered");
  for (const Json& recipient : recipients) {
    const bool done =
        delivered.is_array() && std::any_of(delivered.begin(), delivered.end(),
                                            [&](const Json& d) { return json_equal(d, recipient); });
    if (!done) out.push_back(recipient);
  }
  return out;
}

void drop_message_items(Json& wire_outbox, std::string_view message_id) {
  if (!wire_outbox.is_object()) return;
  Json kept = Json::object();
  for (auto& [key, item] : wire_outbox.items()) {
    const Json& payload = member_or_null(item, "payload");
    // Only the message itself is dropped. Other items naming the same id, such as receipts or a
    // destroy offer, stay queued.
    if (get_string(payload, "messageId") == message_id && get_string(payload, "t") == "message") continue;
    kept[key] = std::move(item);
  }
  wire_outbox = std::move(kept);
}

// Opens the envelope with the room's keys and the sender's recorded capability, then takes one of
// three ways: messages, kinds that finish in one write, and kinds that write several times and are
// acknowledged afterwards.
RoomResult<void> receive_offline_envelope(LocalRecords& records, std::string_view room, const Json& envelope,
                                          const Clock& clock) {
  if (Result<void> found = find_room(records, room, clock); !found) return local(found);
  RoomEdit edit(records, room);
  Meta& meta = edit.meta();
  const std::uint64_t now = clock.wall_ms();

  const std::optional<std::string_view> from_text = get_string(envelope, "from");
  if (!from_text) return peer_fault(kOfflineSenderInvalid);
  const std::string from(*from_text);
  const auto sender = meta.members.find(from);
  // The sender must already have a record in the room, since the capability used to open the
  // envelope comes from it.
  if (sender == meta.members.end()) return peer_fault(kOfflineSenderUnknown);
  const Json capability = member_or_null(sender->second, "offline");

  DecodedRoom decoded(meta, now);
  if (!decoded) return decoded.fault();
  Result<std::shared_ptr<const OfflineKeyCache>> keys = cached_room_offline_keys(meta);
  if (!keys) return local(keys);
  Result<Json> opened = open_offline_envelope((*keys)->keys, envelope, decoded.invite().discovery_tag, from,
                                              meta.peer, capability, static_cast<std::int64_t>(now));
  if (!opened) return peer_fault(opened.error());
  const Json& payload = *opened;

  if (!is_message_id(get_member(payload, "messageId"))) return peer_fault(kOfflineMessageIdInvalid);
  const std::string_view kind = get_string(payload, "t").value_or(std::string_view());
  const bool admitted = std::find(kOfflineKinds.begin(), kOfflineKinds.end(), kind) != kOfflineKinds.end();
  const Json* files = get_member(payload, "files");
  // An offline message must carry `files` as an empty array, so messages with images are refused
  // here; a missing `files` is refused too.
  if (!admitted || (kind == "message" && (files == nullptr || !json_equal(*files, Json::array())))) {
    return peer_fault(kOfflinePayloadInvalid);
  }
  const std::optional<std::string_view> envelope_id = get_string(envelope, "id");
  if (!envelope_id) return peer_fault(kEnvelopeIdInvalid);

  // Goes on even when the envelope was seen before, because `message` answers repeats itself.
  if (kind == "message") {
    RoomResult<std::vector<Json>> applied =
        apply_room_envelope(records, room, from, payload, edit, *envelope_id, clock);
    if (!applied) return std::unexpected(std::move(applied.error()));
    return {};
  }

  const bool seen = room_list_has(meta, "offlineSeen", *envelope_id);
  // Receipts and acknowledgements change the room in one write at the end of their payload, so the seen
  // record and the acknowledgement join that write. A withdrawal and a destroy offer write more than once
  // (their quotes, their message), so they are acknowledged only once all of that is stored.
  if (!seen && (kind == "delivered" || kind == "read" || kind == "destroy-ack" || kind == "envelope-ack")) {
    RoomResult<std::vector<Json>> applied =
        apply_room_envelope(records, room, from, payload, edit, *envelope_id, clock);
    if (!applied) return std::unexpected(std::move(applied.error()));
    return {};
  }
  bool changed = false;
  if (!seen) {
    // This call opens a second edit on the same room and stores through it, so the edit held here
    // is out of date until the rebase that follows.
    RoomResult<std::vector<Json>> applied = receive_room_envelope(records, room, from, payload, clock);
    if (!applied) return std::unexpected(std::move(applied.error()));
    // The state the payload left is the point to come back to.
    edit.rebase();
    ensure_json_object(meta.extra);
    record_offline_seen(edit, *envelope_id);
    changed = true;
  }
  // Runs for envelopes seen before as well: one that is listed again suggests its acknowledgement
  // did not get through. Acknowledgements themselves are not acknowledged, or two devices would
  // answer each other without end.
  if (kind != "envelope-ack") {
    const Json ack = Json{{"t", "envelope-ack"}, {"messageId", *envelope_id}};
    RoomResult<bool> queued = queue_wire_message(meta, from, ack, clock);
    if (!queued) return std::unexpected(std::move(queued.error()));
    changed = changed || *queued;
  }
  // A repeat whose acknowledgement is already waiting in the outbox changes nothing and needs no
  // write.
  if (changed) {
    if (Result<void> persisted = edit.finish(); !persisted) return local(persisted);
  }
  return {};
}

}  // namespace morvel
