#include "channel/reliability.h"

#include <algorithm>

namespace morvel {
namespace {

std::optional<std::uint64_t> auto_seq(const InFlightFrame& frame) {
  const Json& outer = *frame.frame;
  const Json* wrapped = outer.is_object() ? get_member(outer, "auto") : nullptr;
  const Json* seq = wrapped != nullptr && wrapped->is_object() ? get_member(*wrapped, "seq") : nullptr;
  if (seq == nullptr || !is_unsigned_integer(*seq)) return std::nullopt;
  return seq->get<std::uint64_t>();
}

}  // namespace

bool send_window_open(const SessionChannel& session) {
  if (session.in_flight.empty()) return true;
  if (session.in_flight.size() >= session.send_window) return false;
  const auto oldest = auto_seq(session.in_flight.front());
  if (!oldest) return true;
  if (session.data_seq < *oldest) return 1 < session.send_window;
  return session.data_seq - *oldest + 1 < session.send_window;
}

std::chrono::milliseconds retransmission_interval(std::uint32_t attempts) {
  return attempts < kEarlyRetransmitAttempts ? kRetransmitEarly : kRetransmitLate;
}

std::size_t transmit_candidate(std::uint32_t attempts, std::size_t k, std::size_t candidates) {
  return (attempts / 2 + k) % candidates;
}

MonoInstant retransmission_deadline(const InFlightFrame& frame, MonoInstant now) {
  if (!frame.last_sent) return now;
  return *frame.last_sent + retransmission_interval(frame.attempts);
}

std::optional<MonoInstant> failover_deadline(const SessionChannel& session, const InFlightFrame& frame,
                                             MonoInstant now) {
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
  if (frame.route != route || frame.connection_id != link.connection_id) return std::nullopt;
  if (now - *frame.last_sent >= kEarlyRetransmissionWindow) return std::nullopt;
  if (!route_permitted(gates, route) || !link.link.has_free_slot()) return std::nullopt;
  const auto threshold = early_retransmission_threshold(link.rtt, now);
  if (!threshold) return std::nullopt;
  MonoInstant due = *frame.last_sent + *threshold;
  if (session.last_early_retransmission) {
    due = std::max(due, *session.last_early_retransmission + kEarlyRetransmissionSpacing);
  }
  if (due >= *frame.last_sent + kEarlyRetransmissionWindow) return std::nullopt;
  return due;
}

}  // namespace morvel
