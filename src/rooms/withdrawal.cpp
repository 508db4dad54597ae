/*
 * Takes back own messages and queues read receipts, in both cases by changing the room's Meta
 * together with its wire outbox and then storing it. A withdrawal works on a copy of the Meta that
 * replaces the stored one only after every recipient's payload is queued, so an error on the way
 * leaves the room unchanged. The two receipt functions differ in where the message comes from and
 * meet in read_receipt_of, which edits the room in place. find_room must succeed before the room
 * map is read, because the look-ups after it are not checked.
 */
#include "rooms/withdrawal.h"

#include <algorithm>

#include "rooms/domain.h"
#include "rooms/outbox.h"
#include "rooms/receive.h"
#include "rooms/send.h"

namespace morvel {
namespace {

// A member can take part in a withdrawal when it supports message actions and can receive it offline.
bool supports_withdrawal(const Json& member) {
  // A missing capability and an explicit null both count as none. Only its presence is tested
  // here, not its content.
  const Json* offline = get_member(member, "offline");
  return member_supports(member, "messageActions") && offline != nullptr && !offline->is_null();
}

// The receipt of a received message read from the store; `message.record` is changed and wiped.
Result<bool> read_receipt_of(LocalRecords& records, std::string_view room, std::string_view message_id,
                             StoredMessage& message, const Clock& clock) {
  // An absent flag is not equal to true, so a record without these fields goes on as a received
  // message that is not withdrawn.
  if (get_bool(message.record, "out") == true || get_bool(message.record, "withdrawn") == true) {
    wipe_json(message.record);
    return false;
  }
  // Marking a whole room read runs this once per message: a receipt already sent costs a look-up, and a new
  // one changes the room in place, never a copy of it.
  if (room_list_has(records.rooms.find(room)->second.meta, "readSent", message_id)) {
    wipe_json(message.record);
    return true;
  }
  // The sender's name is a view into `message.record`, so the record must not be wiped before the
  // receipt is queued.
  const std::optional<std::string_view> from = get_string(message.record, "from");
  if (!from) {
    wipe_json(message.record);
    return err_text(kMessageAuthorInvalid);
  }
  // The receipt, the readSent entry, the unread count and the changed message are handed over
  // together by finish. A queue failure returns before that call.
  RoomEdit edit(records, room);
  Meta& meta = edit.meta();
  ensure_json_object(meta.extra);

  const Json receipt = Json{{"t", "read"}, {"messageId", message_id}};
  if (RoomResult<bool> queued = queue_wire_message(meta, *from, receipt, clock); !queued) {
    wipe_json(message.record);
    return fault_text(std::move(queued.error()));
  }
  // This entry is what the look-up at the top finds next time, so a second call neither queues
  // another receipt nor lowers `unread` again.
  room_list_add(meta, "readSent", message_id);
  // The test keeps a count of 0 at 0.
  if (meta.unread > 0) --meta.unread;
  message.record["readAcked"] = true;
  Result<void> persisted = edit.finish(MessageToSave{message.id, message.record});
  // Wiped only now, because finish still needs the record, and before the result is checked, so
  // that success and failure both leave it wiped.
  wipe_json(message.record);
  if (!persisted) return std::unexpected(std::move(persisted.error()));
  return true;
}

}  // namespace

Result<void> withdraw_message(LocalRecords& records, std::string_view room, std::string_view message_id,
                              const Clock& clock) {
  if (Result<void> found = find_room(records, room, clock); !found) return found;
  // A full copy, not a reference: each early return below simply drops it along with whatever was
  // already changed in it.
  Meta meta = records.rooms.find(room)->second.meta;
  // The row id is built from this device's own member id. A message from someone else is therefore
  // not found under it and gets the same answer as an unknown one.
  const std::string row = message_row_id(meta.peer, message_id);
  Result<std::optional<Json>> stored = read_message(records.store, room, row);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return err_text(kWithdrawOwnOnly);
  Json message = std::move(**stored);

  const Json* sent_value = get_member(message, "sentAt");
  if (sent_value == nullptr || !is_unsigned_integer(*sent_value)) return err_text(kMessageTimeInvalid);
  const std::uint64_t sent_at = sent_value->get<std::uint64_t>();
  const std::uint64_t now = clock.wall_ms();
  // The first test must come first, as the unsigned difference would wrap round for a time in the
  // future. For a message sent at 1,000, a withdrawal at 121,000 is 120,000 ms later and allowed;
  // at 121,001 it is too late.
  if (now < sent_at || now - sent_at > kWithdrawWindowMs) return err_text(kWithdrawTooLate);
  // Looks at all members of the room, not just the recipients of the message, and does so before
  // anything is queued.
  if (!std::all_of(meta.members.begin(), meta.members.end(),
                   [](const auto& member) { return supports_withdrawal(member.second); })) {
    return err_text(kWithdrawUnsupported);
  }
  // The withdrawal goes to those named in the message's own record, not to the current member
  // list.
  const Json* recipients = get_member(message, "recipients");
  if (recipients == nullptr || !recipients->is_array()) return err_text(kMessageStateInvalid);

  ensure_json_object(meta.extra);
  // The waiting copies go before the withdrawals are queued, which also frees their places in the
  // queue. Indexing creates a null entry when the room has no wire outbox, and the next line
  // removes it so that no null is stored.
  drop_message_items(meta.extra["wireOutbox"], message_id);
  if (meta.extra["wireOutbox"].is_null()) meta.extra.erase("wireOutbox");
  const Json withdrawal =
      Json{{"t", "withdraw"}, {"messageId", message_id}, {"sentAt", sent_at}, {"at", now}};
  OutboxSealer sealer(clock);
  // If the second of two recipients fails, the item already queued for the first is lost with the
  // copy, so no withdrawal goes out to only some of them.
  for (const Json& recipient : *recipients) {
    if (!recipient.is_string()) return err_text(kRecipientInvalid);
    RoomResult<bool> queued = queue_wire_message(meta, recipient.get<std::string>(), withdrawal, sealer);
    if (!queued) return fault_text(std::move(queued.error()));
  }
  // Keeps a lasting note of the withdrawal under the message id, with the same two times the
  // recipients are sent.
  ensure_json_object(meta.extra["withdrawn"]);
  meta.extra["withdrawn"][std::string(message_id)] =
      Json{{"from", meta.peer}, {"at", now}, {"sentAt", sent_at}};
  meta.outbox.erase(std::string(message_id));
  if (Result<void> persisted = persist_room(records, room, std::move(meta)); !persisted) return persisted;

  // Reached only once the room is stored, so a refused withdrawal leaves the image entry and the
  // quotes untouched.
  records.inbound_images.erase({std::string(room), std::string(message_id)});
  if (RoomResult<void> resolved = resolve_quote(records, room, row, message_id); !resolved) {
    return fault_text(std::move(resolved.error()));
  }
  return {};
}

Result<bool> send_read_receipts(LocalRecords& records, std::string_view room, std::string_view message_id,
                                bool visible, const Clock& clock) {
  // Tested before the room is looked up, so a room out of sight gives false even if it does not
  // exist.
  if (!visible) return false;
  if (Result<void> found = find_room(records, room, clock); !found) {
    return std::unexpected(std::move(found.error()));
  }
  // Searches by message id because the row id also depends on the author, who is not known here.
  Result<std::optional<StoredMessage>> stored = find_message_by_logical_id(records.store, room, message_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return false;
  return read_receipt_of(records, room, message_id, **stored, clock);
}

Result<bool> send_read_receipt_for(LocalRecords& records, std::string_view room, StoredMessage& message,
                                   bool visible, const Clock& clock) {
  // The caller's record is wiped on this path and on the failed look-up too, so it must not be
  // used after the call whatever the answer.
  if (!visible) {
    wipe_json(message.record);
    return false;
  }
  if (Result<void> found = find_room(records, room, clock); !found) {
    wipe_json(message.record);
    return std::unexpected(std::move(found.error()));
  }
  // An own copy of the id, since read_receipt_of changes and wipes the record it comes from.
  const std::string message_id(get_string(message.record, "id").value_or(""));
  return read_receipt_of(records, room, message_id, message, clock);
}

}  // namespace morvel
