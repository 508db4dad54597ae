/*
 * Runs a mailbox pass in two stages. A preparation under a single lock sweeps expired items,
 * requeues legacy ones, decodes the room code and, for an upload, copies out the due items. The
 * upload or fetch stage then works from those copies and awaits its commands with no lock held,
 * taking the lock again for each short step on the room. Since the room can change or vanish
 * during a wait, each such step looks it up afresh. Direct edits here are made on a copy of the
 * room's Meta, which takes effect through persist_room.
 */
#include "channel/offline_delivery.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <set>

#include "channel/mailbox_command.h"
#include "control/policy.h"
#include "morvel/invite.h"
#include "morvel/offline.h"
#include "morvel/record_store.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"
#include "rooms/receive.h"
#include "rooms/requeue.h"

namespace morvel {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kMessageKind = "message";

// A static object, so that member_or_null can return a reference to it that stays valid after the
// call.
const Json& null_json() {
  static const Json kNull;
  return kNull;
}

// The result refers either into `object` or to the shared null, so callers can test its type
// without a pointer check. It must not be used after `object` is changed or destroyed.
const Json& member_or_null(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  return value != nullptr ? *value : null_json();
}

// A non-negative integer of any width (a stored time may exceed 2^53 without being wrong).
std::optional<std::uint64_t> non_negative(const Json* value) {
  if (value == nullptr || !is_unsigned_integer(*value)) return std::nullopt;
  return value->get<std::uint64_t>();
}

// No envelope, an envelope that is not an object and an unusable expiresAt all give nullopt.
// wire_item_deadline then falls back to createdAt, while the upload rules treat such an item as
// not sendable.
std::optional<std::uint64_t> envelope_expiry(const Json& item) {
  const Json* envelope = get_member(item, "envelope");
  if (envelope == nullptr || !envelope->is_object()) return std::nullopt;
  return non_negative(get_member(*envelope, "expiresAt"));
}

// Comparing optionals makes a missing "t" simply unequal. The get_bool tests below use the same
// form, so an absent flag counts as not true.
bool is_message_item(const Json& item) {
  return get_string(member_or_null(item, "payload"), "t") == std::optional<std::string_view>(kMessageKind);
}

// Returns an owned string because the view from get_string points into the item.
std::optional<std::string> message_id_of(const Json& item) {
  std::optional<std::string_view> id = get_string(member_or_null(item, "payload"), "messageId");
  if (!id) return std::nullopt;
  return std::string(*id);
}

// Whether some item of the outbox is the message `message_id`.
bool outbox_carries(const Json& wire_outbox, std::string_view message_id) {
  if (!wire_outbox.is_object()) return false;
  for (const auto& [key, item] : wire_outbox.items()) {
    // Items for different recipients can carry the same messageId, so the payloads are scanned;
    // the outbox key does not answer the question.
    if (get_string(member_or_null(item, "payload"), "messageId") ==
        std::optional<std::string_view>(message_id))
      return true;
  }
  return false;
}

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The room's onlinePeers as they are now: an empty array when the lock is broken, the room not open or the
// value not an array.
Json current_online(const SharedRecords& records, std::string_view room_id) {
  // The array is returned as a copy, so the caller can go on using it once the guard has released
  // the lock.
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return Json::array();
  const auto entry = (*guard)->rooms.find(room_id);
  if (entry == (*guard)->rooms.end()) return Json::array();
  const Json& online = member_or_null(entry->second.meta.extra, "onlinePeers");
  return online.is_array() ? online : Json::array();
}

// What the preparation hands to the pass.
struct Prepared {
  // While this is false `keys` stays empty, and deliver_offline_outbox returns before anything
  // dereferences it.
  bool uses_mailbox = false;
  std::optional<RoomInvite> invite;
  std::optional<OfflineKeys> keys;
  // Copies of the stored items, read while no lock is held. The key is what leads back to the
  // stored item afterwards.
  std::vector<std::pair<std::string, Json>> candidates;
  // Declaring a destructor suppresses the implicit move operations, so returning a Prepared inside
  // a Result copies its members. Each copy wipes its own invite and candidates when it is
  // destroyed.
  ~Prepared() {
    if (invite) wipe_room_invite(*invite);
    for (auto& [key, item] : candidates) wipe_json(item);
  }
};

// The expiry sweep of the working copy: every expired item leaves, and an expired message counts its
// recipient as failed. Caller holds the lock.
Result<void> sweep_expired(LocalRecords& records, std::string_view room_id, Meta& meta, std::uint64_t now) {
  // These are copies, which is what allows the loop to erase from the same outbox while walking
  // them.
  const std::vector<std::pair<std::string, Json>> expired =
      expired_wire_items(member_or_null(meta.extra, "wireOutbox"), now);
  // With nothing expired the sweep writes nothing.
  if (expired.empty()) return {};
  for (const auto& [key, item] : expired) {
    // Erased before the outbox_carries test below, so that the test sees only the items that
    // remain.
    meta.extra["wireOutbox"].erase(key);
    if (!is_message_item(item)) continue;
    const std::optional<std::string> message_id = message_id_of(item);
    if (!message_id) continue;
    Result<std::optional<StoredMessage>> loaded =
        find_message_by_logical_id(records.store, room_id, *message_id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) continue;
    StoredMessage& message = **loaded;
    const Json& to = member_or_null(item, "to");
    const Json& delivered = member_or_null(message.record, "delivered");
    // A recipient listed in `delivered` already has the message, so the expiry of its item is no
    // failure.
    const bool was_delivered = delivered.is_array() && std::ranges::any_of(delivered, [&](const Json& id) {
                                 return json_equal(id, to);
                               });
    if (!was_delivered) {
      if (!message.record.is_object()) message.record = Json::object();
      push_unique_json(message.record["failedRecipients"], to);
    }
    // The outbox entry of a message goes with its last wire item. If the items for A and B both
    // expire, A's turn still finds B's item and keeps the entry; B's turn finds none and erases
    // it.
    if (!outbox_carries(member_or_null(meta.extra, "wireOutbox"), *message_id))
      meta.outbox.erase(*message_id);
    // The message record and the shortened outbox go into one call, so the failed recipient is
    // saved along with the removal of its item. `meta` is not moved because later turns still edit
    // it.
    if (Result<void> persisted =
            persist_room(records, room_id, meta, MessageToSave{message.id, message.record});
        !persisted) {
      return persisted;
    }
  }
  // Covers items erased without a message save: those that are not messages, carry no messageId or
  // have no stored record.
  return persist_room(records, room_id, meta);
}

// Everything here is synchronous, so one lock can cover it all. The sweep and the requeue run
// before the room's mode is known, so expired items also leave rooms that do not use the mailbox.
Result<Prepared> prepare(const SharedRecords& records, std::string_view room_id, MailboxPass kind,
                         const Clock& clock) {
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return std::unexpected(guard.error());
  LocalRecords& local = **guard;
  if (Result<void> found = find_room(local, room_id, clock); !found) return std::unexpected(found.error());
  const std::uint64_t now = clock.wall_ms();
  {
    // The working copy is confined to this block: once the requeue below has run it could be
    // stale, and persisting it then would undo that work.
    Meta working = local.rooms.find(room_id)->second.meta;
    if (Result<void> swept = sweep_expired(local, room_id, working, now); !swept) {
      return std::unexpected(swept.error());
    }
  }
  if (Result<void> requeued = requeue_legacy_outbox(local, room_id, clock); !requeued) {
    return std::unexpected(requeued.error());
  }
  // Looked up again, since the sweep and the requeue may have replaced what an earlier lookup
  // found.
  const auto entry = local.rooms.find(room_id);
  if (entry == local.rooms.end()) return failure(kRoomNotFound);
  const Meta& meta = entry->second.meta;
  Prepared prepared;
  Result<RoomInvite> invite = decode_room_code(meta.code, now);
  if (!invite) return std::unexpected(invite.error());
  prepared.invite = std::move(*invite);
  // Any other mode ends the preparation successfully, with uses_mailbox false and no keys
  // imported, and the pass reports zero counts.
  if (prepared.invite->mode != "auto" && prepared.invite->mode != "internet") return prepared;
  prepared.uses_mailbox = true;
  Result<OfflineKeys> keys = import_offline_keys(member_or_null(meta.extra, "offlineKeys"));
  if (!keys) return std::unexpected(keys.error());
  prepared.keys = std::move(*keys);
  // A fetch pass has no use for candidates and leaves the list empty.
  if (kind == MailboxPass::upload) {
    const Json& online = member_or_null(meta.extra, "onlinePeers");
    prepared.candidates = mailbox_upload_candidates(member_or_null(meta.extra, "wireOutbox"), meta,
                                                    online.is_array() ? online : Json::array(), now);
  }
  return prepared;
}

// Removes the item of an expired candidate from the room's wire outbox.
Result<void> drop_expired_candidate(const SharedRecords& records, std::string_view room_id,
                                    const std::string& key) {
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return std::unexpected(guard.error());
  const auto entry = (*guard)->rooms.find(room_id);
  if (entry == (*guard)->rooms.end()) return failure(kRoomEnded);
  Meta meta = entry->second.meta;
  // Indexing adds a null "wireOutbox" when there is none, which the is_object test then rejects.
  // Erasing a key that has already gone does nothing.
  if (Json* outbox = meta.extra.is_object() ? &meta.extra["wireOutbox"] : nullptr;
      outbox != nullptr && outbox->is_object()) {
    outbox->erase(key);
  }
  return persist_room(**guard, room_id, std::move(meta));
}

// After a confirmed put: a message item is marked uploaded (others leave), and a message whose every
// recipient has it or has it waiting in a mailbox becomes "queued".
Result<void> note_stored(const SharedRecords& records, std::string_view room_id, const std::string& key,
                         const Json& item, const Clock& clock) {
  // Works in two saves: first the wire item, then the message record. An early return after the
  // first keeps the item's mark, so the same envelope is not put again merely because its message
  // record is missing.
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return std::unexpected(guard.error());
  LocalRecords& local = **guard;
  if (Result<void> found = find_room(local, room_id, clock); !found) return found;
  const bool message_item = is_message_item(item);
  {
    Meta meta = local.rooms.find(room_id)->second.meta;
    if (meta.extra.is_object()) {
      Json& outbox = meta.extra["wireOutbox"];
      // The item may have left the outbox while the command was awaited. Without the contains
      // test, indexing would create a new entry holding nothing but the flag.
      if (outbox.is_object() && outbox.contains(key)) {
        if (message_item) {
          // The flag makes mailbox_upload_view return none, so the item is not offered again. It
          // stays in the outbox, where the expiry sweep can still count its recipient as failed.
          outbox[key]["uploaded"] = true;
        } else {
          outbox.erase(key);
        }
      }
    }
    if (Result<void> persisted = persist_room(local, room_id, std::move(meta)); !persisted) return persisted;
  }
  // Read from the candidate copy, so this works even when the stored item has gone meanwhile.
  const std::optional<std::string> message_id = message_id_of(item);
  const std::optional<std::string_view> to = get_string(item, "to");
  if (!message_item || !message_id || !to) return {};
  Result<std::optional<StoredMessage>> loaded = find_message_by_logical_id(local.store, room_id, *message_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return {};
  StoredMessage& message = **loaded;
  Json& record = message.record;
  // Only an outgoing message that has not been withdrawn tracks mailbox storage; for others the
  // work ends with the first save.
  if (!record.is_object() || get_bool(record, "out") != std::optional<bool>(true) ||
      get_bool(record, "withdrawn") == std::optional<bool>(true)) {
    return {};
  }
  push_unique_json(record["cloudStoredPeers"], Json(*to));
  // Read again because the earlier copy was moved into persist_room.
  Meta meta = local.rooms.find(room_id)->second.meta;
  const Json& recipients = member_or_null(record, "recipients");
  const Json& delivered = member_or_null(record, "delivered");
  const Json& stored = record["cloudStoredPeers"];
  const auto has = [](const Json& list, const Json& id) {
    return list.is_array() && std::ranges::any_of(list, [&](const Json& x) { return json_equal(x, id); });
  };
  // With recipients A, B and C, A delivered and B stored, C is still open and the result is false;
  // once C is stored too it is true. The empty test matters because all_of is true for an empty
  // list.
  const bool everyone =
      recipients.is_array() && !recipients.empty() &&
      std::ranges::all_of(recipients, [&](const Json& r) { return has(delivered, r) || has(stored, r); });
  // A message with no outbox entry keeps its delivery state, and only its cloudStoredPeers change
  // is saved.
  if (everyone && meta.outbox.contains(*message_id)) {
    record["deliveryState"] = "queued";
    record["failedRecipients"] = Json::array();
    record["manualRetryRequired"] = false;
    // The outbox entry is a copy of the record without its attachments; the record itself keeps
    // them.
    Json entry = record;
    entry.erase("attachments");
    meta.outbox[*message_id] = std::move(entry);
  }
  return persist_room(local, room_id, std::move(meta), MessageToSave{message.id, record});
}

asio::awaitable<Result<MailboxPassDone>> upload_pass(const SharedRecords& records, const std::string& room_id,
                                                     Prepared& prepared, const Clock& clock) {
  // Candidates go one at a time, and an error ends the pass. Those already noted keep their mark,
  // and the rest stay in the outbox for a later pass.
  for (const auto& [key, item] : prepared.candidates) {
    // The clock is read for each candidate because earlier commands may have taken long enough for
    // an envelope to expire.
    const std::uint64_t now = clock.wall_ms();
    const Json& envelope = member_or_null(item, "envelope");
    const std::optional<std::uint64_t> expires = envelope_expiry(item);
    // An envelope without a usable expiresAt leaves by the same route as an expired one.
    if (!expires || *expires <= now) {
      if (Result<void> dropped = drop_expired_candidate(records, room_id, key); !dropped) {
        co_return std::unexpected(dropped.error());
      }
      continue;
    }
    // The recipient may have come online since the preparation. The wait can then be above zero
    // again, and the item is left for a later pass.
    const Json online = current_online(records, room_id);
    if (mailbox_upload_view(item, online, clock.wall_ms()) != std::optional<std::uint64_t>(0)) continue;
    const std::optional<std::string_view> to_box = get_string(envelope, "toBox");
    if (!to_box) co_return failure(kMailboxAddressInvalid);
    Json fields = Json::object();
    // The envelope is copied, since the candidate is still needed to check the receipt and to note
    // the result.
    fields["envelope"] = envelope;
    // Arguments are named first: temporaries with destructors inside a co_await expression are not safe
    // with this compiler.
    std::string action(kMailboxPut);
    std::string address(*to_box);
    std::optional<MailboxUploadCheck> check = MailboxUploadCheck{records, room_id, key};
    Result<std::optional<Json>> answer =
        co_await send_mailbox_command(*prepared.invite, *prepared.keys, std::move(action), std::move(address),
                                      std::move(fields), std::move(check), clock);
    if (!answer) co_return std::unexpected(answer.error());
    if (!*answer) continue;  // no longer due
    const Json& receipt = **answer;
    // The receipt must name the very envelope that was sent. The null test comes first so that a
    // receipt without an id cannot match an envelope without one.
    const Json* id = get_member(receipt, "id");
    if (get_bool(receipt, "ok") != std::optional<bool>(true) ||
        get_bool(receipt, "stored") != std::optional<bool>(true) || id == nullptr ||
        !json_equal(*id, member_or_null(envelope, "id"))) {
      co_return failure(kMailboxPutReceiptInvalid);
    }
    // Noted only after the receipt has been checked. If the save fails, the item stays unmarked
    // and can be uploaded again.
    if (Result<void> noted = note_stored(records, room_id, key, item, clock); !noted) {
      co_return std::unexpected(noted.error());
    }
  }
  co_return MailboxPassDone{};
}

asio::awaitable<Result<MailboxPassDone>> fetch_pass(const SharedRecords& records, const std::string& room_id,
                                                    const RoomChanged& room_changed, Prepared& prepared,
                                                    const Clock& clock) {
  // Kept in a named local because `address` points into it and is needed again for the
  // acknowledgement, after several suspensions.
  const Json capability = offline_capability(*prepared.keys);
  const std::optional<std::string_view> address = get_string(capability, "address");
  if (!address) co_return failure(kOwnOfflineAddressInvalid);
  std::string list_action(kMailboxList);
  std::string list_address(*address);
  Json no_fields = Json::object();
  std::optional<MailboxUploadCheck> no_check;
  Result<std::optional<Json>> listing = co_await send_mailbox_command(
      *prepared.invite, *prepared.keys, std::move(list_action), std::move(list_address), std::move(no_fields),
      std::move(no_check), clock);
  if (!listing) co_return std::unexpected(listing.error());
  // The lock is taken for each envelope and released between them, and the room is looked up each
  // time, so a room that closes midway stops the walk.
  Result<MailboxListingWalk> walk =
      walk_mailbox_listing(*listing, [&](const Json& element) -> Result<ListedEnvelope> {
        if (Result<void> usable = ensure_software_usable(); !usable) return std::unexpected(usable.error());
        auto guard = records->lock(kRecordsBusy);
        if (!guard) return std::unexpected(guard.error());
        if (Result<void> found = find_room(**guard, room_id, clock); !found) {
          return std::unexpected(found.error());
        }
        // If three envelopes come out as taken, busy and refused, the ids of the first and third
        // are acknowledged and the pass reports 3 listed and 2 acknowledged. A local fault on the
        // third would end the pass with none acknowledged, not even the first.
        RoomResult<void> received = receive_offline_envelope(**guard, room_id, element, clock);
        if (received) return ListedEnvelope::taken;
        // Only this device's own fault stops the pass before the acknowledgement. One it cannot take now
        // (its own queue is full) stays at the service for a later pass.
        if (received.error().kind == FaultKind::local) return failure(received.error().text);
        if (received.error().kind == FaultKind::busy) return ListedEnvelope::kept;
        return ListedEnvelope::refused;
      });
  if (!walk) co_return std::unexpected(walk.error());
  if (walk->listed == 0) co_return MailboxPassDone{};
  Json ids = std::move(walk->ack_ids);
  const bool changed = walk->changed;
  const std::uint64_t listed = walk->listed;
  // Called with no lock held and before the acknowledgement, so the notice goes out even when the
  // acknowledgement then fails.
  if (changed && room_changed) room_changed(room_id);
  // Everything listed was kept or had no id, so there is nothing to acknowledge and no command is
  // sent.
  if (ids.empty()) co_return MailboxPassDone{listed, 0};
  // Counted before `ids` is moved into the command's fields.
  const std::uint64_t acknowledged = ids.size();
  Json fields = Json::object();
  fields["ids"] = std::move(ids);
  std::string ack_action(kMailboxAck);
  std::string ack_address(*address);
  std::optional<MailboxUploadCheck> ack_check;
  Result<std::optional<Json>> ack =
      co_await send_mailbox_command(*prepared.invite, *prepared.keys, std::move(ack_action),
                                    std::move(ack_address), std::move(fields), std::move(ack_check), clock);
  if (!ack) co_return std::unexpected(ack.error());
  // No answer counts as a failure as well. What the walk applied stays applied.
  if (!*ack || get_bool(**ack, "ok") != std::optional<bool>(true)) co_return failure(kMailboxAckInvalid);
  co_return MailboxPassDone{listed, acknowledged};
}

}  // namespace

// With expiresAt 5,000 and createdAt 1,000 the deadline is 5,000; without a usable expiresAt it is
// 1,000 + 604,800,000 = 604,801,000.
std::optional<std::uint64_t> wire_item_deadline(const Json& item) {
  if (std::optional<std::uint64_t> expires = envelope_expiry(item)) return expires;
  const std::optional<std::uint64_t> created = non_negative(get_member(item, "createdAt"));
  if (!created) return std::nullopt;
  // The limit is tested by subtraction, because the sum itself would wrap round to a small number
  // and make the item look long expired.
  if (*created > std::numeric_limits<std::uint64_t>::max() - kWireItemLifetimeMs) return std::nullopt;
  return *created + kWireItemLifetimeMs;
}

std::vector<std::pair<std::string, Json>> expired_wire_items(const Json& wire_outbox, std::uint64_t now) {
  std::vector<std::pair<std::string, Json>> expired;
  if (!wire_outbox.is_object()) return expired;
  for (const auto& [key, item] : wire_outbox.items()) {
    const std::optional<std::uint64_t> deadline = wire_item_deadline(item);
    // An item expires at its deadline, not one millisecond later, in step with the `<= now` tests
    // of the upload rules. An item without a deadline is never swept.
    if (deadline && now >= *deadline) expired.emplace_back(key, item);
  }
  return expired;
}

// For an online recipient and an item created at 10,000, the wait at 10,500 is 2,000 - 500 =
// 1,500, and from 12,000 on it is 0. An offline recipient has no grace, so the wait is 0 at once.
std::optional<std::uint64_t> mailbox_upload_view(const Json& item, const Json& online, std::uint64_t now) {
  if (get_bool(item, "paused") == std::optional<bool>(true) ||
      get_bool(item, "uploaded") == std::optional<bool>(true)) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> expires = envelope_expiry(item);
  if (!expires || *expires <= now) return std::nullopt;
  const Json& to = member_or_null(item, "to");
  const bool is_online =
      online.is_array() && std::ranges::any_of(online, [&](const Json& id) { return json_equal(id, to); });
  const std::uint64_t grace = is_online ? kOnlineUploadGraceMs : 0;
  const std::optional<std::uint64_t> created = non_negative(get_member(item, "createdAt"));
  // Without createdAt the age is the whole clock value, which in practice is past any grace. A
  // createdAt ahead of the clock counts as age 0, since the unsigned subtraction would wrap.
  const std::uint64_t age = !created ? now : (*created > now ? 0 : now - *created);
  return grace > age ? grace - age : 0;
}

std::vector<std::pair<std::string, Json>> mailbox_upload_candidates(const Json& wire_outbox, const Meta& meta,
                                                                    const Json& online, std::uint64_t now) {
  std::vector<std::pair<std::string, Json>> candidates;
  for (auto& [key, item] : sort_outbox_entries(wire_outbox, member_or_null(meta.extra, "messageIds"))) {
    // Only accepted items count towards the limit: if 10 of 40 items are still waiting, the other
    // 30 all fit.
    if (candidates.size() >= kMaxUploadsPerPass) break;
    const Json* envelope = get_member(item, "envelope");
    if (envelope == nullptr || !envelope->is_object()) continue;
    const std::optional<std::uint64_t> expires = envelope_expiry(item);
    const bool future = expires && *expires > now;
    // The wait is asked only of unexpired items. mailbox_upload_view gives none for an expired
    // one, and filtering on that would hide it from the pass that removes it.
    if (future && mailbox_upload_view(item, online, now) != std::optional<std::uint64_t>(0)) continue;
    candidates.emplace_back(key, std::move(item));
  }
  return candidates;
}

std::vector<std::string> online_peer_list(const Json& extra) {
  // The set does both the sorting and the de-duplication, and entries that are not text are
  // skipped: ["b", "a", 7, "b"] gives a, b.
  std::set<std::string> peers;
  const Json& online = member_or_null(extra, "onlinePeers");
  if (online.is_array()) {
    for (const Json& id : online) {
      if (id.is_string()) peers.insert(id.get<std::string>());
    }
  }
  return {peers.begin(), peers.end()};
}

Result<MailboxListingWalk> walk_mailbox_listing(
    const std::optional<Json>& answer, const std::function<Result<ListedEnvelope>(const Json&)>& take) {
  const Json* messages = answer ? get_member(*answer, "messages") : nullptr;
  // An overlong listing is rejected whole, before `take` has seen any of it, and is not cut to the
  // limit.
  if (messages == nullptr || !messages->is_array() || messages->size() > kMaxListedEnvelopes) {
    return failure(kMailboxListingInvalid);
  }
  MailboxListingWalk walk;
  walk.listed = messages->size();
  for (const Json& element : *messages) {
    Result<ListedEnvelope> taken = take(element);
    // The ids gathered so far are lost with the walk, so the caller cannot acknowledge part of a
    // listing.
    if (!taken) return std::unexpected(std::move(taken.error()));
    // Set for refused and kept envelopes too, so it says that the room was handed something, not
    // that its content differs.
    walk.changed = true;
    if (*taken == ListedEnvelope::kept) continue;
    // An element without an id still counts as listed but cannot be acknowledged. The id is passed
    // on as it came, whatever its type.
    if (const Json* id = element.is_object() ? get_member(element, "id") : nullptr; id != nullptr) {
      walk.ack_ids.push_back(*id);
    }
  }
  return walk;
}

// The records, room id and callback are taken by value so that the coroutine frame owns them
// across suspensions. `clock` is a reference and must outlive the pass. `prepared` also lives in
// this frame, which is why the two passes can hold references into it.
asio::awaitable<Result<MailboxPassDone>> deliver_offline_outbox(SharedRecords records, std::string room_id,
                                                                RoomChanged room_changed, MailboxPass kind,
                                                                const Clock& clock) {
  Result<Prepared> prepared = prepare(records, room_id, kind, clock);
  if (!prepared) co_return std::unexpected(prepared.error());
  if (!prepared->uses_mailbox) co_return MailboxPassDone{};
  if (kind == MailboxPass::upload) co_return co_await upload_pass(records, room_id, *prepared, clock);
  co_return co_await fetch_pass(records, room_id, room_changed, *prepared, clock);
}

}  // namespace morvel
