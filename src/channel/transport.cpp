/*
 * Holds the decisions of the transport pump that need no I/O: what a new link does to a session,
 * and when the next pass is due. They change no session, and the caller passes in `now`, so the
 * same input can be checked against fixed times.
 */
#include "channel/transport.h"

#include <algorithm>

#include "channel/reliability.h"

namespace morvel {

LinkUpAction link_up_action(const SessionChannel* session, std::string_view route,
                            std::string_view connection_id, bool preferred) {
  if (session == nullptr || session->links.empty()) return LinkUpAction::fresh_session;
  const auto existing = session->links.find(route);
  const bool route_had_link = existing != session->links.end();
  if (route_had_link) {
    // Tested before `closing`, so a repeated report of a known connection never replaces a closing
    // session.
    if (existing->second.connection_id == connection_id) return LinkUpAction::ignore;
    const bool replaces = route == kRouteInternet || (preferred && !existing->second.preferred);
    if (!replaces) return LinkUpAction::ignore;
  }
  // With only "internet" held, a new relay connection would leave no old link, so the session
  // starts afresh; with "lan" beside it the size is 2 and the link is added.
  if (session->closing || (route_had_link && session->links.size() == 1)) return LinkUpAction::fresh_session;
  return LinkUpAction::add_link;
}

bool has_usable_link(const SessionChannel& session, const TransportGates& gates) {
  return std::any_of(session.links.begin(), session.links.end(),
                     [&](const auto& link) { return route_permitted(gates, link.first); });
}

MonoInstant next_deadline(const MemberTable& members, bool image_sending, bool auto_mode,
                          const TransportGates& gates, MonoInstant now) {
  MonoInstant deadline = now + kPumpIdle;
  const MonoInstant earliest = now + kPumpBusy;
  // Deadlines only move earlier, but never below the 20 ms limit, so an overdue frame cannot make
  // the pump spin.
  const auto consider = [&](MonoInstant at) { deadline = std::min(deadline, std::max(at, earliest)); };
  for (const auto& [member_id, session] : members) {
    // Stands before the link check, so a closing session without a usable link still gets its 100
    // ms pass.
    if (session.closing) deadline = std::min(deadline, now + kPumpClosing);
    if (!has_usable_link(session, gates)) continue;
    if (image_sending && !session.closing) consider(now);
    if (!session.send_queue.empty() && send_window_open(session)) consider(now);
    if (!auto_mode) continue;
    for (const InFlightFrame& frame : session.in_flight) {
      consider(retransmission_deadline(frame, now));
      if (auto failover = failover_deadline(session, frame, now)) consider(*failover);
    }
    if (auto early = early_retransmission_deadline(session, gates, now)) consider(*early);
  }
  return deadline;
}

}  // namespace morvel
