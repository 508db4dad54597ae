/*
 * Creates, keys and replaces the session with one member, turns its queued frames into wire
 * frames, and estimates round trips for its links. A new session queues its own key exchange and
 * keeps the exchange pending; key_session uses that up when the member's half arrives and installs
 * both chains, without which prepare_outgoing_frame cannot encrypt and open_member_frame cannot
 * decrypt. Preparing a frame steps the sending chain and, in mode "auto", the stream's number, so
 * the order of preparing is the order of the numbers. The round-trip functions work on the
 * estimator passed in and take the time as an argument.
 */
#include "channel/session_channel.h"

#include <algorithm>

#include "morvel/identity.h"
#include "morvel/random.h"

namespace morvel {

SessionChannel::~SessionChannel() {
  // The order in which transport state is given back: links, then the secrets, then frame plaintext.
  links.clear();
  pending_exchange.reset();
  receiving.reset();
  sending.reset();
  send_queue.clear();
  in_flight.clear();
  out_of_order.clear();
}

Result<SessionChannel> make_session(std::string_view own_id, std::string_view member_id,
                                    const RoomInvite& invite) {
  auto start = start_key_exchange(own_id, member_id, invite);
  if (!start) return std::unexpected(std::move(start.error()));
  SessionChannel session;
  session.stream_id = random_token(kStreamIdBytes);
  session.own_ephemeral_key = start->message.value("pub", std::string());
  session.pending_exchange = std::move(start->state);
  QueuedFrame kex;
  kex.frame = std::move(start->message);
  // No chain exists before the exchange completes, so with the flag left set
  // prepare_outgoing_frame would refuse this frame with kSessionNotReady.
  kex.encrypt = false;
  session.send_queue.push_back(std::move(kex));
  return session;
}

Result<void> rekey_session(SessionChannel& session, std::string_view own_id, std::string_view member_id,
                           const RoomInvite& invite) {
  // Built to one side first: the moves below empty the old session, so they start once nothing can
  // fail any more.
  auto fresh = make_session(own_id, member_id, invite);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  fresh->links = std::move(session.links);
  fresh->last_early_retransmission = session.last_early_retransmission;
  fresh->remembered_member_keys = std::move(session.remembered_member_keys);
  fresh->remembered_member_streams = std::move(session.remembered_member_streams);
  // A replaced key is remembered so that a late copy of its key exchange can be told from a new
  // one; an empty key means none was accepted yet.
  if (!session.member_ephemeral_key.empty()) {
    remember_peer_value(fresh->remembered_member_keys, std::move(session.member_ephemeral_key));
  }
  if (session.member_stream) remember_peer_value(fresh->remembered_member_streams, *session.member_stream);
  // The queue, the in-flight frames and the counters come from the fresh session, so data_seq
  // restarts at 0 together with the new stream id.
  session = std::move(*fresh);
  return {};
}

Result<void> key_session(SessionChannel& session, const RoomInvite& invite, const Json& kex) {
  if (!session.pending_exchange) return err_text(kKexNotReady);
  KexState state = std::move(*session.pending_exchange);
  // A moved-from optional still holds a value, so without the reset a second kex would find a
  // pending exchange with nothing left in it.
  session.pending_exchange.reset();
  const std::string own_id = state.local_id;
  const std::string member_id = state.remote_id;
  auto keys = accept_key_exchange(std::move(state), invite, kex);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The chains as the key exchange derived them; each direction names who sends on it.
  session.sending = ChainDirection{std::move(keys->sending.chain_key), own_id, member_id, 0};
  session.receiving = ChainDirection{std::move(keys->receiving.chain_key), member_id, own_id, 0};
  session.member_ephemeral_key = kex.value("pub", std::string());
  return {};
}

Result<void> enqueue_frame(SessionChannel& session, QueuedFrame frame) {
  if (session.send_queue.size() >= kMaxSendQueue) return err_text(kSendQueueFull);
  session.send_queue.push_back(std::move(frame));
  return {};
}

Result<Json> prepare_outgoing_frame(SessionChannel& session, QueuedFrame& frame, bool auto_mode,
                                    ByteView room_key, std::string_view own_id, std::string_view member_id) {
  Json packet;
  if (frame.encrypt) {
    if (!session.sending) {
      frame.frame = Json();
      return err_text(kSessionNotReady);
    }
    // The chain steps only once the whole frame is built, so a refused wrap leaves the numbering intact.
    ChainDirection trial{secret_bytes(view(session.sending->chain_key)), session.sending->sender,
                         session.sending->receiver, session.sending->last};
    auto sealed = seal_enc_frame(trial, *frame.frame);
    frame.frame = Json();
    if (!sealed) return sealed;
    packet = std::move(*sealed);
    if (!auto_mode) {
      *session.sending = std::move(trial);
      return packet;
    }
    // With data_seq at 4 this frame is built as 5; if wrapping fails the counter stays at 4 and
    // the next frame is 5 again, so the receiver is not left waiting for a number that was never
    // sent.
    auto wrapped = auto_data_frame(room_key, own_id, member_id, session.stream_id, session.data_seq + 1,
                                   std::move(packet));
    if (!wrapped) return wrapped;
    *session.sending = std::move(trial);
    session.data_seq += 1;
    return wrapped;
  }
  packet = std::move(*frame.frame);
  frame.frame = Json();
  if (!auto_mode) return packet;
  auto wrapped = auto_data_frame(room_key, own_id, member_id, session.stream_id, session.data_seq + 1,
                                 std::move(packet));
  if (wrapped) session.data_seq += 1;
  return wrapped;
}

InFlightFrame in_flight_frame(const QueuedFrame& queued, Json sent) {
  InFlightFrame frame;
  frame.wire_key = queued.wire_key;
  frame.message_id = queued.message_id;
  const Json* packet = &sent;
  // In mode "auto" the encrypted packet sits inside the wrapper; otherwise the sent frame is the
  // packet itself. A wrapper without a packet gives null, and the frame then does not count as
  // small.
  if (const Json* wrapped = sent.is_object() ? get_member(sent, "auto") : nullptr) {
    packet = wrapped->is_object() ? get_member(*wrapped, "packet") : nullptr;
  }
  const auto ct = packet != nullptr && packet->is_object() ? get_string(*packet, "ct") : std::nullopt;
  frame.small = queued.message_id.has_value() && queued.plain_text && ct.has_value() &&
                ct->size() <= kSmallFrameCiphertextChars;
  // Moved last, because `packet` points into `sent` until here.
  frame.frame = std::move(sent);
  return frame;
}

std::expected<Json, EncRefusal> open_member_frame(SessionChannel& session, const Json& frame) {
  if (!session.receiving) return std::unexpected(EncRefusal::malformed);
  return open_enc_frame(*session.receiving, frame);
}

void remember_received(SessionChannel& session, std::string digest, std::uint64_t seq) {
  session.recently_received.emplace_back(std::move(digest), seq);
  while (session.recently_received.size() > kMaxRecentlyReceived) session.recently_received.pop_front();
}

void remember_peer_value(std::deque<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(std::move(value));
  while (list.size() > kMaxRememberedPeerValues) list.pop_front();
}

void take_rtt_sample(RttEstimator& rtt, std::chrono::milliseconds sample, MonoInstant now) {
  using std::chrono::milliseconds;
  sample = std::clamp(sample, milliseconds(0), kRttSampleCap);
  if (rtt.samples == 0 || !rtt_fresh(rtt, now)) {
    rtt.smoothed = sample;
    // A first sample of 120 ms gives smoothed 120 and variance 60, so rtt_timeout answers max(120
    // + 240, 240) = 360 ms.
    rtt.variance = sample / 2;
    rtt.samples = 1;
  } else {
    // The deviation is taken against the old smoothed value, so the variance is updated first.
    // From 120 and 60, a sample of 200 deviates by 80: variance becomes (180 + 80) / 4 = 65 and
    // smoothed (840 + 200) / 8 = 130.
    const milliseconds deviation = rtt.smoothed > sample ? rtt.smoothed - sample : sample - rtt.smoothed;
    rtt.variance = (3 * rtt.variance + deviation) / 4;
    rtt.smoothed = (7 * rtt.smoothed + sample) / 8;
    // Wrapping round to 0 would read as having no estimate at all.
    if (rtt.samples < 255) rtt.samples += 1;
  }
  rtt.last_sample = sample;
  rtt.last_sample_at = now;
}

bool rtt_fresh(const RttEstimator& rtt, MonoInstant now) {
  return rtt.samples > 0 && rtt.last_sample_at.has_value() && now - *rtt.last_sample_at <= kRttFreshFor;
}

std::chrono::milliseconds rtt_timeout(const RttEstimator& rtt) {
  // Twice the last sample lets a sudden jump count at once: with 130, 65 and a last sample of 200
  // this is max(390, 400) = 400 ms.
  return std::max(rtt.smoothed + 4 * rtt.variance, 2 * rtt.last_sample);
}

std::chrono::milliseconds failover_threshold(const RttEstimator& rtt, bool sent_on_current_connection,
                                             MonoInstant now) {
  if (!sent_on_current_connection || !rtt_fresh(rtt, now)) return kFailoverDefault;
  return std::clamp(rtt_timeout(rtt), kFailoverDefault, kFailoverMax);
}

std::optional<std::chrono::milliseconds> early_retransmission_threshold(const RttEstimator& rtt,
                                                                        MonoInstant now) {
  if (rtt.samples < kEarlyRetransmissionSamples || !rtt_fresh(rtt, now)) return std::nullopt;
  const std::chrono::milliseconds timeout = rtt_timeout(rtt);
  // Tested before the floor is applied: a timeout of 360 ms is raised to 450, while one of 2,000
  // ms gives no early copy.
  if (timeout >= kFailoverMax) return std::nullopt;
  return std::max(timeout, kEarlyRetransmissionFloor);
}

Json session_transcript(const RoomInvite& invite, std::string_view peer_id, std::string_view remote_peer_id,
                        std::string_view local_ephemeral_key, std::string_view remote_ephemeral_key) {
  return device_session_context(invite.discovery_tag, peer_id, remote_peer_id, local_ephemeral_key,
                                remote_ephemeral_key);
}

}  // namespace morvel
