#include "channel/inbound.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "channel/channel_frame.h"
#include "channel/peer_session.h"
#include "channel/reliability.h"
#include "channel/transport_registry.h"
#include "morvel/auto_wire.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/identity.h"
#include "morvel/offline.h"
#include "morvel/record_store.h"
#include "morvel/session.h"
#include "rooms/domain.h"
#include "rooms/images.h"
#include "rooms/outbox.h"
#include "rooms/receive.h"

namespace morvel {
namespace {

bool auto_mode(const RoomInvite& invite) { return invite.mode == "auto"; }

// A pass of the room's transport soon: its own handle when the task gave it, else through the registry.
void wake_transport(const InboundContext& c) {
  if (c.wake != nullptr) {
    c.wake->notify();
  } else {
    wake_room_transport(c.room_id);
  }
}

// Resets the member's session after a fault of the member's frame.
Result<InboundOutcome> reset_session(const InboundContext& c, SessionChannel& session) {
  if (auto_mode(c.invite)) {
    if (auto rekeyed = rekey_peer_session(session, c.own_id, c.member_id, c.invite); !rekeyed) {
      return std::unexpected(std::move(rekeyed.error()));
    }
  } else {
    close_peer_session(session, c.member_id);
  }
  auto locked = c.records->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  clear_peer_pending(**locked, c.room_id, c.member_id);
  return InboundOutcome{true};
}

std::uint64_t unsigned_or_zero(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? get_member(object, key) : nullptr;
  return value != nullptr && is_unsigned_integer(*value) ? value->get<std::uint64_t>() : 0;
}

// What a refusal of the room domain costs: a member's fault its session; this device's busy queue nothing
// (the frame comes again with the sender's next copy, and what the room stored meanwhile is shown); a local
// fault the room's routes.
Result<void> room_fault(RoomFault& fault, bool& reset_wanted, bool& changed_room) {
  switch (fault.kind) {
    case FaultKind::peer:
      reset_wanted = true;
      return {};
    case FaultKind::busy:
      changed_room = true;
      return {};
    case FaultKind::local:
      break;
  }
  return std::unexpected(std::move(fault.text));
}

// The inner frame of a decrypted `enc` frame, with the records locked for the whole dispatch. Sets
// `reset_wanted` for a fault of the member.
// Hands the wire items the members acknowledged so far to the open room for the length of one payload, so
// that a write the payload makes takes them off too; those it took off need no write of the transport's own.
class AckedItemsHandOver {
 public:
  AckedItemsHandOver(LocalRecords& local, const InboundContext& c) : local_(local), c_(c) {
    if (c.acked_wire_items == nullptr || c.acked_wire_items->empty()) return;
    const auto entry = local.rooms.find(c.room_id);
    if (entry == local.rooms.end()) return;
    handed_ = *c.acked_wire_items;
    entry->second.acked_wire_items = handed_;
  }
  AckedItemsHandOver(const AckedItemsHandOver&) = delete;
  AckedItemsHandOver& operator=(const AckedItemsHandOver&) = delete;
  ~AckedItemsHandOver() {
    if (handed_.empty()) return;
    const auto entry = local_.rooms.find(c_.room_id);
    const bool taken_off = entry != local_.rooms.end() && entry->second.acked_wire_items.empty();
    if (taken_off) {
      for (const std::string& key : handed_) c_.acked_wire_items->erase(key);
    } else if (entry != local_.rooms.end()) {
      entry->second.acked_wire_items.clear();
    }
  }

 private:
  LocalRecords& local_;
  const InboundContext& c_;
  std::set<std::string, std::less<>> handed_;
};

// The payload kind of one piece of an image; the room stores the message once the last piece came.
constexpr std::string_view kChunkPayload = "chunk";

// How many messages of the room wait to be forwarded to the front end.
std::size_t pending_message_count(const LocalRecords& local, std::string_view room_id) {
  const auto pending = local.pending_messages.find(room_id);
  return pending == local.pending_messages.end() ? 0 : pending->second.size();
}

Result<void> handle_inner(const InboundContext& c, SessionChannel& session, const Json& inner,
                          bool& reset_wanted, bool& changed_room) {
  auto locked = c.records->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  LocalRecords& local = **locked;
  const auto kind = get_string(inner, "t");
  const auto entry = local.rooms.find(c.room_id);
  if (entry == local.rooms.end()) return err_text(kRoomNotFound);
  AckedItemsHandOver hand_over(local, c);

  if (kind == kLocalCheckFrame) {
    const Json* nonce = get_member(inner, "nonce");
    if (nonce == nullptr || !is_local_check_nonce(*nonce)) return {};
    // A queue filled by this member's own checks is the member's fault: its session is reset, the room's
    // routes stay.
    if (!enqueue_peer_frame(session, local_check_reply_frame(nonce->get<std::string>(), c.route))) {
      reset_wanted = true;
    }
    return {};
  }
  if (kind == kLocalCheckReplyFrame) {
    Meta meta = entry->second.meta;
    if (!meta.extra.is_object()) return {};
    Json& check = meta.extra["localCheck"];
    if (!check.is_object()) return {};
    const Json* nonce = get_member(inner, "nonce");
    const Json* expected = get_member(check, "expected");
    if (nonce == nullptr || !json_equal(*nonce, check.value("nonce", Json())) || expected == nullptr ||
        !json_array_has_text(*expected, c.member_id)) {
      return {};
    }
    const auto said = get_string(inner, "route");
    const auto local_route = [](std::optional<std::string_view> r) {
      return r == kRouteLan || r == kRouteOffline;
    };
    if (!local_route(c.route) || !local_route(said)) {
      check["error"] = kLocalCheckUsedInternet;
    } else {
      Json& acked = check["acked"];
      if (!acked.is_array()) return err_text(kLocalCheckStateInvalid);
      push_unique_json(acked, Json(std::string(c.member_id)));
    }
    return persist_room(local, c.room_id, std::move(meta));
  }
  if (kind == kNearbyOpenFrame) {
    Meta meta = entry->second.meta;
    if (!meta.extra.is_object()) meta.extra = Json::object();
    const std::uint64_t now = c.clock.wall_ms();
    const Json* last = get_member(meta.extra, "lastNearbyOpen");
    if (last != nullptr && is_unsigned_integer(*last)) {
      const std::uint64_t at = last->get<std::uint64_t>();
      if (at > now || now - at < kNearbyOpenSpacingMs) return {};
    }
    meta.extra["lastNearbyOpen"] = now;
    meta.extra["discoveryRevision"] = unsigned_or_zero(meta.extra, "discoveryRevision") + 1;
    return persist_room(local, c.room_id, std::move(meta));
  }
  if (kind == kOfflineEnvelopeFrame) {
    const Json* envelope = get_member(inner, "envelope");
    RoomResult<void> received =
        receive_offline_envelope(local, c.room_id, envelope != nullptr ? *envelope : Json(), c.clock);
    if (!received) return room_fault(received.error(), reset_wanted, changed_room);
    changed_room = true;
    return {};
  }

  std::optional<Json> identity;
  const bool profile = kind == kProfileFrame;
  if (profile) {
    const Json* proof = get_member(inner, "identityProof");
    if (proof != nullptr && !proof->is_null()) {
      const Json transcript = session_transcript(c.invite, c.member_id, c.own_id,
                                                 session.member_ephemeral_key, session.own_ephemeral_key);
      Result<Json> verified = verify_device_record(*proof, transcript);
      if (!verified) {
        reset_wanted = true;
        return {};
      }
      identity = std::move(*verified);
    } else if (const auto member = entry->second.meta.members.find(std::string(c.member_id));
               member != entry->second.meta.members.end() && member->second.is_object()) {
      // A member whose identity is on record never goes back to an unproven profile.
      const Json* recorded = get_member(member->second, "identity");
      if (recorded != nullptr && !recorded->is_null()) {
        reset_wanted = true;
        return {};
      }
    }
  }
  const auto pending_before = pending_message_count(local, c.room_id);
  RoomResult<std::vector<Json>> received =
      receive_room_envelope(local, c.room_id, c.member_id, inner, c.clock);
  if (!received) return room_fault(received.error(), reset_wanted, changed_room);
  // What the member sent is what the front end shows of the room: a new nickname or avatar, the room's
  // name or picture, a message, a receipt, a withdrawal. The front end only hears of it through the
  // room-changed callback, so every payload the room took says so; an image chunk only once it completed
  // its message, so that a picture in hundreds of pieces does not wake the front end for each.
  changed_room = kind != kChunkPayload || pending_message_count(local, c.room_id) != pending_before;
  // The room domain has already put its replies on the wire outbox; the pump sends them from there.
  if (!profile) return {};
  session.established = true;
  session.send_window =
      auto_mode(c.invite) && unsigned_or_zero(inner, "autoWindow") == kAutoWindow ? kAutoWindow : 1;
  const auto after = local.rooms.find(c.room_id);
  if (after == local.rooms.end()) return err_text(kRoomNotFound);
  Meta meta = after->second.meta;
  const auto member = meta.members.find(std::string(c.member_id));
  if (member == meta.members.end() || !member->second.is_object()) {
    // The member's profile did not make it a member: its fault, not the room's.
    reset_wanted = true;
    return {};
  }
  member->second["identity"] = identity ? std::move(*identity) : Json(nullptr);
  return persist_room(local, c.room_id, std::move(meta));
}

// The `enc` frame and its inner frame. Sets `reset_wanted` for a refused frame or a fault of the member.
Result<void> handle_enc(const InboundContext& c, SessionChannel& session, const Json& frame,
                        bool& reset_wanted) {
  std::expected<Json, EncRefusal> inner = open_member_frame(session, frame);
  if (!inner) {
    reset_wanted = true;
    return {};
  }
  bool changed_room = false;
  Result<void> handled = handle_inner(c, session, *inner, reset_wanted, changed_room);
  wipe_json(*inner);
  // Called once the records lock is released.
  if (changed_room && c.changed) c.changed(c.room_id);
  return handled;
}

// A `kex` frame; `accepted` when the reliability layer already accepted it.
Result<bool> handle_kex(const InboundContext& c, SessionChannel& session, const Json& frame,
                        std::optional<KexOutcome> accepted) {
  KexOutcome outcome;
  if (accepted) {
    outcome = *accepted;
  } else {
    auto result = accept_peer_kex(session, c.invite, c.own_id, c.member_id, frame);
    if (!result) return std::unexpected(std::move(result.error()));
    outcome = *result;
  }
  if (outcome == KexOutcome::ignored || outcome == KexOutcome::duplicate) return false;
  if (outcome == KexOutcome::answered) {
    auto locked = c.records->lock(kRecordsBusy);
    if (!locked) return std::unexpected(std::move(locked.error()));
    clear_peer_pending(**locked, c.room_id, c.member_id);
  }
  if (auto sent = send_own_profile(c.records, c.room_id, c.own_id, c.member_id, c.invite, session, c.clock);
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return outcome == KexOutcome::answered;
}

// ---- the receiving half of mode "auto" ----

enum class AutoVerdict { drop, handled, deliver };

struct AutoReceipt {
  AutoVerdict verdict = AutoVerdict::drop;
  Json packet;
  std::optional<Json> ack;  // sent on the arrival route after the packet was handled
  std::optional<KexOutcome> kex;
};

bool text_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && constant_time_equal(as_bytes(a), as_bytes(b));
}

Result<AutoReceipt> receive_auto(const InboundContext& c, SessionChannel& session, const Json& frame,
                                 MonoInstant now) {
  AutoReceipt receipt;
  static constexpr std::string_view kOuterKeys[] = {"auto", "mac", "t"};
  if (!frame.is_object() || !has_exact_keys(frame, kOuterKeys) || get_string(frame, "t") != kEncFrameType) {
    return receipt;
  }
  const Json& wrapped = frame["auto"];
  const auto mac = get_string(frame, "mac");
  if (!parse_auto_frame(wrapped) || !mac || !decode_base64url_strict(*mac)) return receipt;
  auto expected = wrap_auto_frame(view(c.invite.room_auth_key), c.member_id, c.own_id, wrapped);
  if (!expected || !text_equal(get_string(*expected, "mac").value_or(""), *mac)) return receipt;

  const std::string stream = wrapped.value("stream", std::string());
  const std::uint64_t seq = wrapped.at("seq").get<std::uint64_t>();
  const std::string digest = auto_frame_digest(frame);

  if (get_string(wrapped, "kind") == "ack") {
    receipt.verdict = AutoVerdict::handled;
    if (get_string(wrapped, "route") != c.route) return receipt;
    const std::string acked_digest = wrapped.value("digest", std::string());
    auto found =
        std::find_if(session.in_flight.begin(), session.in_flight.end(), [&](const InFlightFrame& f) {
          const Json& outer = *f.frame;
          const Json* a = outer.is_object() ? get_member(outer, "auto") : nullptr;
          const Json* number = a != nullptr && a->is_object() ? get_member(*a, "seq") : nullptr;
          return number != nullptr && is_unsigned_integer(*number) && number->get<std::uint64_t>() == seq &&
                 get_string(*a, "stream") == stream && auto_frame_digest(outer) == acked_digest;
        });
    if (found == session.in_flight.end()) {
      auto link = session.links.find(c.route);
      if (link == session.links.end()) return receipt;
      auto& recent = link->second.recent;
      std::erase_if(recent,
                    [&](const RecentTransmission& r) { return now - r.sent >= std::chrono::seconds(3); });
      auto match = std::find_if(recent.begin(), recent.end(), [&](const RecentTransmission& r) {
        return r.seq == seq && r.stream == stream && r.digest == acked_digest;
      });
      if (match != recent.end()) {
        take_rtt_sample(link->second.rtt,
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - match->sent), now);
        recent.erase(match);
      }
      return receipt;
    }
    InFlightFrame done = std::move(*found);
    session.in_flight.erase(found);
    if (done.attempts == 0 && !done.duplicated && done.route && done.last_sent) {
      auto link = session.links.find(*done.route);
      if (link != session.links.end() && link->second.connection_id == done.connection_id) {
        if (*done.route == c.route) {
          take_rtt_sample(link->second.rtt,
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - *done.last_sent), now);
        } else if (done.rerouted) {
          link->second.recent.push_back(RecentTransmission{stream, seq, acked_digest, *done.last_sent});
          while (link->second.recent.size() > kMaxRecentTransmissions) link->second.recent.pop_front();
        }
      }
    }
    if (done.wire_key) {
      if (c.acked_wire_items != nullptr) {
        c.acked_wire_items->insert(std::move(*done.wire_key));
      } else if (auto removed = remove_wire_item(c.records, c.room_id, *done.wire_key); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
    if (send_window_open(session) && !session.send_queue.empty()) wake_transport(c);
    return receipt;
  }

  const Json& packet = wrapped.at("packet");
  if (packet.is_object() && get_string(packet, "t") == "kex") {
    auto outcome = accept_peer_kex(session, c.invite, c.own_id, c.member_id, packet);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    receipt.kex = *outcome;
  }
  const bool fresh_exchange = receipt.kex == KexOutcome::answered || receipt.kex == KexOutcome::keyed;
  bool in_order = false;
  if (!session.member_stream || *session.member_stream != stream) {
    if (!fresh_exchange) {
      receipt.verdict = receipt.kex ? AutoVerdict::handled : AutoVerdict::drop;
      return receipt;
    }
    session.member_stream = stream;
    session.next_expected = seq;
    session.recently_received.clear();
    session.out_of_order.clear();
    in_order = true;
  } else {
    in_order = seq == session.next_expected;
  }
  const bool duplicate = std::any_of(session.recently_received.begin(), session.recently_received.end(),
                                     [&](const auto& r) { return r.first == digest && r.second == seq; });
  if (in_order || duplicate) {
    auto ack =
        auto_ack_frame(view(c.invite.room_auth_key), c.own_id, c.member_id, stream, seq, digest, c.route);
    if (!ack) return std::unexpected(std::move(ack.error()));
    if (duplicate) {
      send_to_route(session, c.member_id, c.route, std::move(*ack), c.gates);
      receipt.verdict = AutoVerdict::handled;
      return receipt;
    }
    session.next_expected = seq + 1;
    remember_received(session, digest, seq);
    receipt.ack = std::move(*ack);
    receipt.packet = packet;
    receipt.verdict = AutoVerdict::deliver;
    return receipt;
  }
  receipt.verdict = AutoVerdict::handled;
  if (packet.is_object() && get_string(packet, "t") == kEncFrameType && seq > session.next_expected &&
      seq - session.next_expected <= 3) {
    session.out_of_order.insert_or_assign(
        seq, BufferedFrame{std::string(c.route), std::string(c.connection_id), frame});
  }
  return receipt;
}

}  // namespace

void send_to_route(SessionChannel& session, std::string_view member_id, std::string_view route, Json frame,
                   const TransportGates& gates) {
  if (!route_permitted(gates, route)) return;
  const auto link = session.links.find(route);
  if (link != session.links.end()) send_on_link(link->second, member_id, std::move(frame));
}

Result<void> send_own_profile(const SharedRecords& records, std::string_view room_id, std::string_view own_id,
                              std::string_view member_id, const RoomInvite& invite, SessionChannel& session,
                              const Clock& clock) {
  auto locked = records->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  LocalRecords& local = **locked;
  if (auto found = find_room(local, room_id, clock); !found) return std::unexpected(std::move(found.error()));
  Meta meta = local.rooms.find(room_id)->second.meta;
  auto keys = room_offline_keys(meta);
  if (!keys) return std::unexpected(std::move(keys.error()));
  ProfileFields fields;
  fields.alias = meta.alias;
  fields.avatar_index = unsigned_or_zero(meta.extra, "avatarIndex");
  if (meta.extra.is_object()) {
    if (auto image = get_string(meta.extra, "avatarImage")) fields.avatar_image = std::string(*image);
  }
  fields.offline = offline_capability(*keys);
  fields.auto_mode = auto_mode(invite);
  if (auto persisted = persist_room(local, room_id, std::move(meta)); !persisted) return persisted;
  auto seed = room_identity_seed(local, room_id);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto proof = sign_device_record(
      view(*seed),
      session_transcript(invite, own_id, member_id, session.own_ephemeral_key, session.member_ephemeral_key));
  if (!proof) return std::unexpected(std::move(proof.error()));
  fields.identity_proof = std::move(*proof);
  return enqueue_peer_frame(session, profile_frame(std::move(fields)));
}

Result<InboundOutcome> process_channel_frame(const InboundContext& c, const Json& frame,
                                             SessionChannel& session) {
  Json packet;
  const Json* current = &frame;
  std::optional<Json> ack;
  std::optional<KexOutcome> accepted;
  if (auto_mode(c.invite)) {
    auto receipt = receive_auto(c, session, frame, c.clock.monotonic());
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    if (receipt->verdict != AutoVerdict::deliver) {
      // A key exchange that came with a stream this session did not know is followed up all the same.
      if (receipt->kex && (*receipt->kex == KexOutcome::answered || *receipt->kex == KexOutcome::keyed)) {
        auto followed = handle_kex(c, session, Json(), receipt->kex);
        if (!followed) return std::unexpected(std::move(followed.error()));
        return InboundOutcome{*followed};
      }
      return InboundOutcome{};
    }
    packet = std::move(receipt->packet);
    current = &packet;
    ack = std::move(receipt->ack);
    accepted = receipt->kex;
  }

  bool reset = false;
  bool reset_wanted = false;
  const auto kind = current->is_object() ? get_string(*current, "t") : std::nullopt;
  if (kind == "kex") {
    auto answered = handle_kex(c, session, *current, accepted);
    if (!answered) return std::unexpected(std::move(answered.error()));
    reset = *answered;
  } else if (kind == kEncFrameType) {
    if (auto handled = handle_enc(c, session, *current, reset_wanted); !handled) {
      return std::unexpected(std::move(handled.error()));
    }
  }
  if (reset_wanted) {
    // The frame is answered all the same, so the member does not send it again into the new session.
    if (ack) send_to_route(session, c.member_id, c.route, std::move(*ack), c.gates);
    return reset_session(c, session);
  }
  if (ack) send_to_route(session, c.member_id, c.route, std::move(*ack), c.gates);
  wake_transport(c);
  return InboundOutcome{reset};
}

}  // namespace morvel
