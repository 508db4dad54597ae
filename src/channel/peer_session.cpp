/*
 * Carries out the transport's steps on one member's session and on the room's wire outbox. The
 * session is changed in place without a lock, so calls for the same session must not overlap,
 * while the outbox functions take the records lock themselves. Frames go either into the session's
 * send queue or straight to a single link. An incoming key exchange is tried on a scratch state
 * first, and only then may it re-key the session and complete the pending exchange.
 */
#include "channel/peer_session.h"

#include <algorithm>
#include <iterator>

#include "morvel/record_store.h"
#include "morvel/session.h"
#include "rooms/domain.h"
#include "rooms/images.h"

namespace morvel {

Result<void> enqueue_peer_frame(SessionChannel& session, Json frame) {
  // Taken before the frame is moved away. A frame without a preview keeps the default message id
  // and plain-text flag.
  auto preview = message_preview(frame);
  QueuedFrame queued;
  queued.frame = std::move(frame);
  if (preview) {
    queued.message_id = std::move(preview->first);
    queued.plain_text = preview->second;
  }
  return enqueue_frame(session, std::move(queued));
}

bool send_on_link(const PeerLink& link, std::string_view member_id, Json frame) {
  return link.link.offer(LinkMessage{std::string(member_id), link.connection_id, std::move(frame)}) ==
         QueueOffer::accepted;
}

Result<void> remove_wire_item(const SharedRecords& records, std::string_view room_id,
                              std::string_view wire_key) {
  return remove_wire_items(records, room_id, {std::string(wire_key)});
}

Result<void> remove_wire_items(const SharedRecords& records, std::string_view room_id,
                               const std::set<std::string, std::less<>>& wire_keys) {
  auto locked = records->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  LocalRecords& local = **locked;
  const auto entry = local.rooms.find(room_id);
  if (entry == local.rooms.end()) return err_text(kRoomNotFound);
  // The room is written only when there is something to take off.
  const Json& extra = entry->second.meta.extra;
  // Checked by reference first, so that a call with nothing to remove costs no edit of the room.
  const Json* held = extra.is_object() ? get_member(extra, "wireOutbox") : nullptr;
  if (held == nullptr || !held->is_object() ||
      std::none_of(wire_keys.begin(), wire_keys.end(),
                   [&](const std::string& key) { return held->contains(key); })) {
    return {};
  }
  RoomEdit edit(local, room_id);
  // The check above has shown that this is an object, so indexing does not create it.
  Json& outbox = edit.meta().extra["wireOutbox"];
  for (const std::string& key : wire_keys) {
    if (auto item = outbox.find(key); item != outbox.end()) {
      // Wiped before the erase, which only frees the memory.
      wipe_json_value(*item);
      outbox.erase(item);
    }
  }
  return edit.finish();
}

bool close_peer_session(SessionChannel& session, std::string_view member_id) {
  // Set before any link is tried, and it stays set across the repeated calls that closing may
  // need.
  session.closing = true;
  for (auto link = session.links.begin(); link != session.links.end();) {
    // With one link closed, one accepting the marker and one refusing it, the first two go and the
    // call returns false. The next call tries only the third.
    if (link->second.link.closed() ||
        send_on_link(link->second, member_id, Json(std::string(kReconnectMarker)))) {
      link = session.links.erase(link);
    } else {
      ++link;
    }
  }
  if (!session.links.empty()) return false;
  session.send_queue.clear();
  return true;
}

Result<void> rekey_peer_session(SessionChannel& session, std::string_view own_id, std::string_view member_id,
                                const RoomInvite& invite) {
  return rekey_session(session, own_id, member_id, invite);
}

Result<KexOutcome> accept_peer_kex(SessionChannel& session, const RoomInvite& invite, std::string_view own_id,
                                   std::string_view member_id, const Json& kex) {
  // The frame is checked against a scratch state, so a bad one cannot disturb the session's own
  // exchange.
  auto scratch = new_kex_state(own_id, member_id);
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  if (!accept_key_exchange(std::move(*scratch), invite, kex)) return KexOutcome::ignored;
  const auto pub = kex.is_object() ? get_string(kex, "pub") : std::nullopt;
  if (!pub) return err_text(kKexPublicKeyInvalid);
  // Keys of replaced exchanges are turned away before anything else, or an old frame arriving late
  // would make the session re-key.
  const auto& remembered = session.remembered_member_keys;
  if (std::find(remembered.begin(), remembered.end(), *pub) != remembered.end()) return KexOutcome::ignored;
  if (*pub == session.member_ephemeral_key) return KexOutcome::duplicate;
  bool answered = false;
  // Without a pending exchange a new key means that the member started over, so this device needs
  // an exchange of its own before it can be keyed.
  if (!session.pending_exchange) {
    if (auto rekeyed = rekey_peer_session(session, own_id, member_id, invite); !rekeyed) {
      return std::unexpected(std::move(rekeyed.error()));
    }
    answered = true;
    if (!session.pending_exchange) return err_text(kKexNotReady);
  }
  // Runs on the session itself. After a re-key, an error here leaves the fresh exchange in place
  // of the replaced one.
  if (auto keyed = key_session(session, invite, kex); !keyed)
    return std::unexpected(std::move(keyed.error()));
  return answered ? KexOutcome::answered : KexOutcome::keyed;
}

}  // namespace morvel
