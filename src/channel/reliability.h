// Reliable delivery in mode "auto": the sending half (the send window, retransmission, failover to another
// route, one early retransmission of a short text on a lossy single link) and the timing rules behind it,
// as pure functions of the session and the times given. The room's transport pump and its inbound frame
// handling call it from the transport task; nothing here locks or waits.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel/route_status.h"
#include "channel/session_channel.h"
#include "morvel/clock.h"

namespace morvel {

// A frame unacknowledged is sent again after 2 s, and after 10 s once it was retransmitted 6 times.
inline constexpr std::chrono::milliseconds kRetransmitEarly{2'000};
inline constexpr std::chrono::milliseconds kRetransmitLate{10'000};
inline constexpr std::uint32_t kEarlyRetransmitAttempts = 6;
// At most one early retransmission per session in this time, and only within 2 s of the first sending.
inline constexpr std::chrono::milliseconds kEarlyRetransmissionSpacing{5'000};
inline constexpr std::chrono::milliseconds kEarlyRetransmissionWindow{2'000};

// Whether another frame may go in flight: closed at the window; open with none in flight; otherwise open
// exactly when the numbers from the oldest frame's `auto.seq` to the data counter stay below the window
// (open when the oldest frame carries no number).
bool send_window_open(const SessionChannel& session);

// The time a frame waits for its acknowledgement after a transmission: 2 s below 6 retransmissions, 10 s
// from then on.
std::chrono::milliseconds retransmission_interval(std::uint32_t attempts);

// Which of `candidates` usable links the k-th offer of a frame with `attempts` goes to: the rotation moves
// to the next link every two attempts. `candidates` is at least 1.
std::size_t transmit_candidate(std::uint32_t attempts, std::size_t k, std::size_t candidates);

// When the frame's retransmission timer fires: at once when it was never sent, else one interval after its
// last transmission.
MonoInstant retransmission_deadline(const InFlightFrame& frame, MonoInstant now);

// When the frame is due to be offered on another route: for a frame sent once, neither re-routed nor
// duplicated, whose route still has a link in `session`, its sending plus the failover threshold on that
// link; otherwise none.
std::optional<MonoInstant> failover_deadline(const SessionChannel& session, const InFlightFrame& frame,
                                             MonoInstant now);

// When the oldest frame in flight is due for its early retransmission on the session's single link, or none
// when it does not qualify: it must be small, sent once on that link's current connection less than 2 s ago,
// neither duplicated nor re-routed; the route permitted; the link open with a free slot; and its estimate
// must give a threshold. Due at the later of (sent + threshold) and (last early retransmission + 5 s), and
// only when that is before sent + 2 s.
std::optional<MonoInstant> early_retransmission_deadline(const SessionChannel& session,
                                                         const TransportGates& gates, MonoInstant now);

// Offers `frame` to the member's usable links: those of "offline", "lan" and "internet", in this order, that
// exist, are permitted and are open; with n of them the k-th try goes to (attempts / 2 + k) mod n, skipping a
// link without a free slot. The first acceptance records `now`, `attempts`, the route and the connection on
// the frame; true then. With no acceptance the frame is unchanged.
bool transmit_in_flight(SessionChannel& session, InFlightFrame& frame, std::string_view member_id,
                        std::uint32_t attempts, const TransportGates& gates, MonoInstant now);

// One pump pass over the session's frames in flight in mode "auto": the early retransmission of a short
// text on a single link, then for every frame, oldest first, its first transmission, its failover to
// another route when its own one is slow, a retransmission to a new link when its route's link went away,
// or the retransmission timer (2 s six times, then 10 s; the link rotates every two attempts). Frames stay
// in flight until their acknowledgement arrives; nothing here removes one.
void process_in_flight(SessionChannel& session, std::string_view member_id, const TransportGates& gates,
                       MonoInstant now);

// The other modes, one pump pass: the oldest frame in flight goes to the first usable link with a free
// slot and leaves the list once a link took it. Answers the wire key of the frame that left, when it had
// one (the caller removes that wire item), in `sent_wire_key`; true when a frame left.
bool transmit_oldest(SessionChannel& session, std::string_view member_id, const TransportGates& gates,
                     MonoInstant now, std::optional<std::string>& sent_wire_key);

}  // namespace morvel
