/*
 * Sends a session's in-flight frames over its links and decides when each goes again.
 * process_in_flight runs one pass: it may duplicate the oldest frame, then sends, re-routes or
 * retransmits frame by frame. Regular transmissions go through transmit_in_flight, which records
 * time, attempt count, route and connection on the frame; later passes and the deadline functions
 * decide from that record. Failover and early retransmission send directly and set just a flag, so
 * the retransmission timer keeps running from the recorded transmission.
 */
#include "channel/reliability.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "channel/peer_session.h"

namespace morvel {
namespace {

// Reads `auto.seq` out of the frame; a missing level, a non-object or a value that is not an
// unsigned integer gives nullopt instead of throwing.
std::optional<std::uint64_t> auto_seq(const InFlightFrame& frame) {
  const Json& outer = *frame.frame;
  const Json* wrapped = outer.is_object() ? get_member(outer, "auto") : nullptr;
  const Json* seq = wrapped != nullptr && wrapped->is_object() ? get_member(*wrapped, "seq") : nullptr;
  if (seq == nullptr || !is_unsigned_integer(*seq)) return std::nullopt;
  return seq->get<std::uint64_t>();
}

// Stops at the maximum, because wrapping to 0 would make an old frame look sent once and eligible
// for failover again.
std::uint32_t saturating_next(std::uint32_t attempts) {
  return attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
}

// The retransmission timer: a frame never sent goes now; one sent goes again once its interval passed.
void retransmission_timer(SessionChannel& session, InFlightFrame& frame, std::string_view member_id,
                          const TransportGates& gates, MonoInstant now) {
  if (!frame.last_sent) {
    // The count is passed unchanged, so 0 attempts together with a set `last_sent` means sent
    // exactly once.
    transmit_in_flight(session, frame, member_id, frame.attempts, gates, now);
    return;
  }
  // With prompt acceptance, retransmissions follow the first sending at 2, 4, 6, 8, 10 and 12 s,
  // then at 22 s. If no link accepts, the record stays as it was and the next pass tries again.
  if (now - *frame.last_sent < retransmission_interval(frame.attempts)) return;
  transmit_in_flight(session, frame, member_id, saturating_next(frame.attempts), gates, now);
}

// Offers the frame once on another route than its own; true when one took it.
bool fail_over(SessionChannel& session, InFlightFrame& frame, std::string_view member_id,
               const TransportGates& gates) {
  // Needs `frame.route` to be set, as it is dereferenced here.
  for (const std::string_view route : kRoutePreference) {
    if (route == *frame.route || !route_permitted(gates, route)) continue;
    const auto link = session.links.find(route);
    if (link == session.links.end() || link->second.link.closed() || !link->second.link.has_free_slot()) {
      continue;
    }
    if (send_on_link(link->second, member_id, *frame.frame)) {
      // Route, time and attempts keep describing the first sending; the flag alone prevents a
      // second failover.
      frame.rerouted = true;
      return true;
    }
  }
  return false;
}

}  // namespace

bool transmit_in_flight(SessionChannel& session, InFlightFrame& frame, std::string_view member_id,
                        std::uint32_t attempts, const TransportGates& gates, MonoInstant now) {
  // `position` only moves forward, so each preferred route yields at most one candidate and the
  // array cannot overflow.
  std::array<std::pair<std::string_view, PeerLink*>, kRoutePreference.size()> candidates{};
  std::size_t count = 0;
  std::size_t position = 0;
  while (auto reachable = pick_reachable_peer(session.links, kRoutePreference, position, gates)) {
    // Looked up again because ReachableLink holds a const pointer, while sending takes the mutable
    // link.
    candidates[count++] = {reachable->route, &session.links.find(reachable->route)->second};
  }
  // With no candidates the loop body never runs, which keeps transmit_candidate from dividing by
  // zero.
  for (std::size_t k = 0; k < count; ++k) {
    auto& [route, link] = candidates[transmit_candidate(attempts, k, count)];
    if (!link->link.has_free_slot()) continue;
    if (!send_on_link(*link, member_id, *frame.frame)) continue;
    frame.last_sent = now;
    frame.attempts = attempts;
    frame.route = std::string(route);
    // Tells later passes whether the route's link is still the connection that carried this frame
    // or a newer one.
    frame.connection_id = link->connection_id;
    return true;
  }
  return false;
}

void process_in_flight(SessionChannel& session, std::string_view member_id, const TransportGates& gates,
                       MonoInstant now) {
  if (session.in_flight.empty()) return;
  if (auto due = early_retransmission_deadline(session, gates, now); due && *due <= now) {
    // A due time implies exactly one link and a non-empty list, so begin() and front() are valid
    // here.
    PeerLink& link = session.links.begin()->second;
    InFlightFrame& oldest = session.in_flight.front();
    if (send_on_link(link, member_id, *oldest.frame)) {
      // Set after acceptance only: a refused offer may be repeated by a later pass while the early
      // window lasts. The flag also rules out failover for this frame.
      oldest.duplicated = true;
      session.last_early_retransmission = now;
    }
  }
  for (InFlightFrame& frame : session.in_flight) {
    // A re-routed frame waits for its timer even if its recorded route has lost its link; the
    // branch below would otherwise send it again at once.
    if (frame.rerouted && frame.attempts == 0) {
      retransmission_timer(session, frame, member_id, gates, now);
      continue;
    }
    if (frame.route) {
      const auto link = session.links.find(*frame.route);
      if (link == session.links.end()) {
        // A lost link triggers sending without waiting for the interval, yet it counts as a
        // retransmission if the frame had already gone out.
        const std::uint32_t attempts = frame.last_sent ? saturating_next(frame.attempts) : frame.attempts;
        transmit_in_flight(session, frame, member_id, attempts, gates, now);
        continue;
      }
      if (frame.attempts == 0 && !frame.rerouted && !frame.duplicated && frame.last_sent) {
        const bool current = frame.connection_id == link->second.connection_id;
        // When no other route takes the frame, control falls through to the timer below.
        if (now - *frame.last_sent > failover_threshold(link->second.rtt, current, now) &&
            fail_over(session, frame, member_id, gates)) {
          continue;
        }
      }
    }
    retransmission_timer(session, frame, member_id, gates, now);
  }
}

bool transmit_oldest(SessionChannel& session, std::string_view member_id, const TransportGates& gates,
                     MonoInstant now, std::optional<std::string>& sent_wire_key) {
  if (session.in_flight.empty()) return false;
  InFlightFrame& oldest = session.in_flight.front();
  if (!transmit_in_flight(session, oldest, member_id, 0, gates, now)) return false;
  // Must precede pop_front, which destroys the frame `oldest` refers to.
  sent_wire_key = std::move(oldest.wire_key);
  session.in_flight.pop_front();
  return true;
}

bool send_window_open(const SessionChannel& session) {
  if (session.in_flight.empty()) return true;
  // Limits the number of frames; the sequence check below also limits their span, so acknowledged
  // frames behind a stuck oldest one still use up the window.
  if (session.in_flight.size() >= session.send_window) return false;
  const auto oldest = auto_seq(session.in_flight.front());
  if (!oldest) return true;
  // Avoids unsigned underflow by treating a counter behind the oldest number as a span of one.
  if (session.data_seq < *oldest) return 1 < session.send_window;
  // With a window of 8 and oldest number 5, counter 11 gives 7 and stays open; counter 12 gives 8
  // and closes it.
  return session.data_seq - *oldest + 1 < session.send_window;
}

std::chrono::milliseconds retransmission_interval(std::uint32_t attempts) {
  return attempts < kEarlyRetransmitAttempts ? kRetransmitEarly : kRetransmitLate;
}

std::size_t transmit_candidate(std::uint32_t attempts, std::size_t k, std::size_t candidates) {
  // Integer division keeps attempts 0 and 1 on the same start. With 3 links, attempts 2 tries
  // indexes 1, 2, 0.
  return (attempts / 2 + k) % candidates;
}

MonoInstant retransmission_deadline(const InFlightFrame& frame, MonoInstant now) {
  if (!frame.last_sent) return now;
  return *frame.last_sent + retransmission_interval(frame.attempts);
}

std::optional<MonoInstant> failover_deadline(const SessionChannel& session, const InFlightFrame& frame,
                                             MonoInstant now) {
  // These conditions mirror the failover test in process_in_flight; change both together.
  if (!frame.route || !frame.last_sent || frame.attempts != 0 || frame.rerouted || frame.duplicated) {
    return std::nullopt;
  }
  const auto link = session.links.find(*frame.route);
  if (link == session.links.end()) return std::nullopt;
  const bool current = frame.connection_id == link->second.connection_id;
  return *frame.last_sent + failover_threshold(link->second.rtt, current, now);
}

std::optional<MonoInstant> early_retransmission_deadline(const SessionChannel& session,
                                                         const TransportGates& gates, MonoInstant now) {
  if (session.links.size() != 1 || session.in_flight.empty()) return std::nullopt;
  const auto& [route, link] = *session.links.begin();
  const InFlightFrame& frame = session.in_flight.front();
  if (!frame.small || frame.duplicated || frame.rerouted || frame.attempts != 0 || !frame.last_sent) {
    return std::nullopt;
  }
  // An unset `frame.route` compares unequal to any route, so it also ends here.
  if (frame.route != route || frame.connection_id != link.connection_id) return std::nullopt;
  if (now - *frame.last_sent >= kEarlyRetransmissionWindow) return std::nullopt;
  if (!route_permitted(gates, route) || !link.link.has_free_slot()) return std::nullopt;
  const auto threshold = early_retransmission_threshold(link.rtt, now);
  if (!threshold) return std::nullopt;
  MonoInstant due = *frame.last_sent + *threshold;
  if (session.last_early_retransmission) {
    due = std::max(due, *session.last_early_retransmission + kEarlyRetransmissionSpacing);
  }
  // With a 600 ms threshold and the last early retransmission 4 s before this sending, the frame
  // is due at 1 s; had it been 3 s before, the due time would be 2 s, where the regular timer
  // takes over.
  if (due >= *frame.last_sent + kEarlyRetransmissionWindow) return std::nullopt;
  return due;
}

}  // namespace morvel
