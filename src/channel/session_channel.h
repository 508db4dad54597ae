// The secure channel to one member of a room: its key exchange and chains, the frames waiting to go out or
// waiting for an acknowledgement, and the links over which the member can be reached now. The room's
// transport task keeps one `SessionChannel` per member and is its only user, so nothing here locks. Every
// secret and every frame's JSON is zeroed when it is replaced or released.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "channel/channel_frame.h"
#include "channel/route_event.h"
#include "morvel/clock.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "morvel/session.h"

namespace morvel {

inline constexpr std::string_view kSendQueueFull = "发送队列已满";
inline constexpr std::string_view kKexNotReady = "握手未就绪";

inline constexpr std::size_t kMaxSendQueue = 128;
inline constexpr std::size_t kMaxRecentlyReceived = 128;
inline constexpr std::size_t kMaxRememberedPeerValues = 32;
inline constexpr std::size_t kMaxRecentTransmissions = 16;
inline constexpr std::size_t kStreamIdBytes = 16;
// A frame counts as small (early retransmission) up to this many characters of `ct`.
inline constexpr std::size_t kSmallFrameCiphertextChars = 8192;

// A frame's JSON that zeroes every text inside it when it is replaced or released. Frames in a session's
// queues hold message plaintext until they are encrypted, so none of them may leave a copy behind.
class WipedJson {
 public:
  WipedJson() = default;
  WipedJson(Json value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose, as a Json stand-in
  WipedJson(const WipedJson&) = default;
  WipedJson(WipedJson&& other) noexcept : value_(std::move(other.value_)) { other.value_ = nullptr; }
  WipedJson& operator=(WipedJson other) noexcept {
    wipe_json(value_);
    value_ = std::move(other.value_);
    other.value_ = nullptr;
    return *this;
  }
  ~WipedJson() { wipe_json(value_); }

  Json& operator*() { return value_; }
  const Json& operator*() const { return value_; }
  Json* operator->() { return &value_; }
  const Json* operator->() const { return &value_; }

 private:
  Json value_;
};

// The round-trip estimate of one link. A sample is the time from a transmission to its acknowledgement.
struct RttEstimator {
  std::chrono::milliseconds smoothed{0};
  std::chrono::milliseconds variance{0};
  std::chrono::milliseconds last_sample{0};
  std::uint8_t samples = 0;  // saturates at 255
  std::optional<MonoInstant> last_sample_at;
};

// Samples are capped here, and an estimate whose last sample is older than this starts again.
inline constexpr std::chrono::milliseconds kRttSampleCap{60'000};
inline constexpr std::chrono::milliseconds kRttFreshFor{60'000};
// The failover threshold without a fresh estimate, and the range a fresh one is held to.
inline constexpr std::chrono::milliseconds kFailoverDefault{250};
inline constexpr std::chrono::milliseconds kFailoverMax{2'000};
// An early retransmission needs this many samples, a timeout below kFailoverMax, and waits at least this.
inline constexpr std::uint8_t kEarlyRetransmissionSamples = 3;
inline constexpr std::chrono::milliseconds kEarlyRetransmissionFloor{450};

// Takes a sample (capped at 60 s; a negative one counts 0). Without an estimate, or when the last sample is
// more than 60 s old, the estimate starts again from it (variance half the sample, count 1); otherwise
// variance = (3 variance + |smoothed - sample|) / 4, then smoothed = (7 smoothed + sample) / 8, count + 1.
void take_rtt_sample(RttEstimator& rtt, std::chrono::milliseconds sample, MonoInstant now);
// True when the estimate has a sample at most 60 s old at `now`.
bool rtt_fresh(const RttEstimator& rtt, MonoInstant now);
// The larger of (smoothed + 4 variance) and twice the last sample.
std::chrono::milliseconds rtt_timeout(const RttEstimator& rtt);
// How long a frame waits on its link before it is offered on another route: the timeout held to 250 ms ..
// 2 s when the frame went out over the link's current connection and the estimate is fresh, else 250 ms.
std::chrono::milliseconds failover_threshold(const RttEstimator& rtt, bool sent_on_current_connection,
                                             MonoInstant now);
// How long a short text waits before it is sent once more on a single link: with at least 3 samples, the
// last fresh, and a timeout below 2 s, that timeout raised to at least 450 ms; otherwise none.
std::optional<std::chrono::milliseconds> early_retransmission_threshold(const RttEstimator& rtt,
                                                                        MonoInstant now);

// A transmission remembered for a round-trip sample of a re-routed frame.
struct RecentTransmission {
  std::string stream;
  std::uint64_t seq = 0;
  std::string digest;
  MonoInstant sent;
};

// The member's link on one route.
struct PeerLink {
  std::string connection_id;
  LinkHandle link;
  bool preferred = false;
  RttEstimator rtt;
  std::deque<RecentTransmission> recent;  // at most 16, oldest first
};

// A frame waiting in the send queue.
struct QueuedFrame {
  std::optional<std::string> wire_key;  // the wire-outbox item to remove once the frame has gone out
  WipedJson frame;
  bool encrypt = true;  // false only for the key exchange
  std::optional<std::string> message_id;
  bool plain_text = false;
};

// A frame sent (or built) and not yet finished with.
struct InFlightFrame {
  std::optional<std::string> wire_key;
  std::optional<std::string> message_id;
  WipedJson frame;  // as sent: encrypted and, in mode "auto", wrapped
  std::optional<std::string> route;
  std::optional<std::string> connection_id;
  std::optional<MonoInstant> last_sent;
  std::uint32_t attempts = 0;  // transmissions after the first
  bool rerouted = false;
  bool duplicated = false;
  bool small = false;
};

// A data frame of mode "auto" that arrived ahead of its turn.
struct BufferedFrame {
  std::string route;
  std::string connection_id;
  WipedJson frame;
};

// The session with one member. Movable, not copyable; releasing it wipes, in this order, its links, the
// pending exchange and both chains, the queued frames, and then the rest.
struct SessionChannel {
  SessionChannel() = default;
  SessionChannel(SessionChannel&&) noexcept = default;
  SessionChannel& operator=(SessionChannel&&) noexcept = default;
  SessionChannel(const SessionChannel&) = delete;
  SessionChannel& operator=(const SessionChannel&) = delete;
  ~SessionChannel();

  std::deque<QueuedFrame> send_queue;  // at most 128
  std::string stream_id;
  std::deque<InFlightFrame> in_flight;                                  // oldest first
  std::deque<std::pair<std::string, std::uint64_t>> recently_received;  // (digest, seq), at most 128
  std::string own_ephemeral_key;
  std::string member_ephemeral_key;                   // empty until a key exchange of the member was accepted
  std::deque<std::string> remembered_member_keys;     // at most 32, no duplicates, oldest first
  std::deque<std::string> remembered_member_streams;  // at most 32, no duplicates, oldest first
  std::optional<KexState> pending_exchange;
  std::optional<ChainDirection> receiving;
  std::optional<ChainDirection> sending;
  std::optional<std::string> member_stream;
  std::optional<MonoInstant> last_early_retransmission;
  std::map<std::string, PeerLink, std::less<>> links;  // route name -> link
  std::map<std::uint64_t, BufferedFrame> out_of_order;
  std::map<std::string, MonoInstant, std::less<>> recently_queued;
  std::uint64_t data_seq = 0;
  std::uint64_t send_window = 1;
  std::uint64_t next_expected = 1;
  std::uint64_t sent_profile_revision = 0;
  bool established = false;
  bool closing = false;
};

// The transport task's sessions: member id -> session, at most 63.
using MemberTable = std::map<std::string, SessionChannel, std::less<>>;
inline constexpr std::size_t kMaxSessions = 63;

// A new session with `member_id`: a fresh key exchange whose `kex` frame is the only queued frame (encrypt
// flag cleared), a new 16-byte stream id, window 1. Errors: those of start_key_exchange
// (kKexMemberIdInvalid).
Result<SessionChannel> make_session(std::string_view own_id, std::string_view member_id,
                                    const RoomInvite& invite);

// Replaces `session` by a fresh one (make_session) that keeps its links, its last early retransmission and
// its remembered lists, to which the replaced session's member key and member stream are added. Everything
// else of the old session is wiped. Errors: those of make_session, with `session` left unchanged.
Result<void> rekey_session(SessionChannel& session, std::string_view own_id, std::string_view member_id,
                           const RoomInvite& invite);

// Completes the pending exchange with the member's `kex` frame and installs both chains (the old ones
// wiped), remembering the member's `pub`. The pending exchange is used up whether this succeeds or not.
// Errors: kKexNotReady (no exchange pending), those of accept_key_exchange.
Result<void> key_session(SessionChannel& session, const RoomInvite& invite, const Json& kex);

// Appends a frame to encrypt. Errors: kSendQueueFull when 128 frames wait (the frame is wiped).
Result<void> enqueue_frame(SessionChannel& session, QueuedFrame frame);

// The frame as it goes on the wire: encrypted into an `enc` frame unless its encrypt flag is cleared, then,
// in mode "auto" (`auto_mode`), wrapped as the session's next data frame from `own_id` to `member_id`. On
// any failure the queued frame's JSON is wiped and nothing of the session changes. Errors: kSessionNotReady
// (no sending chain), those of seal_enc_frame, those of wrap_auto_frame.
Result<Json> prepare_outgoing_frame(SessionChannel& session, QueuedFrame& frame, bool auto_mode,
                                    ByteView room_key, std::string_view own_id, std::string_view member_id);

// The in-flight entry of a queued frame once it was built into `sent`: its wire key and message id carried
// over, never transmitted, attempts 0; small when it has a message id, is a plain text, and the `ct` of its
// `enc` frame (inside the wrapper in mode "auto") has at most 8,192 characters.
InFlightFrame in_flight_frame(const QueuedFrame& queued, Json sent);

// Decrypts the member's next `enc` frame with the receiving chain; without a chain the frame is malformed.
std::expected<Json, EncRefusal> open_member_frame(SessionChannel& session, const Json& frame);

// Adds (digest, seq) to the recently received list, dropping the oldest beyond 128.
void remember_received(SessionChannel& session, std::string digest, std::uint64_t seq);
// Adds a text to a remembered list unless present, dropping the oldest beyond 32.
void remember_peer_value(std::deque<std::string>& list, std::string value);

// The session transcript that a profile's identity proof signs, as the signer `peer_id` sees it.
Json session_transcript(const RoomInvite& invite, std::string_view peer_id, std::string_view remote_peer_id,
                        std::string_view local_ephemeral_key, std::string_view remote_ephemeral_key);

}  // namespace morvel
