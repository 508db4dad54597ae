// The room transport task: for one open room it starts the routes of the room's mode through the route
// factories it is given, keeps one session channel per reachable member, and runs the transport pump on a
// cadence that follows the members' send windows and retransmission deadlines. The shell starts one per
// open room beside its mailbox task; tests start them over in-memory links. The pump and the timing rules
// it runs by are declared here too.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/route_event.h"
#include "channel/route_status.h"
#include "channel/session_channel.h"
#include "morvel/clock.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

// What a route task is started with: the records, its room, this device's member id in the room, and its
// end of the room's route-event queue.
struct RouteTaskContext {
  SharedRecords records;
  std::string room_id;
  std::string own_member_id;
  RouteEventSender events;
};
// Starts one route task (relay, local discovery or nearby); it runs until it is cancelled through its
// coroutine's cancellation slot. The shell hands in the real routes; tests hand in in-memory ones.
using RouteFactory = std::function<boost::asio::awaitable<void>(RouteTaskContext)>;
// The routes of a room, by kind; a kind without a factory is not started.
struct RouteFactories {
  RouteFactory relay;            // modes "internet" and "auto"
  RouteFactory nearby;           // modes "offline" and "auto"
  RouteFactory local_discovery;  // modes "lan" and "auto"
};

struct TransportState;

// What a test or the diagnostics can watch of a running transport task.
struct TransportCounters {
  std::atomic<std::uint64_t> passes{0};    // pump passes run
  std::atomic<std::uint64_t> restarts{0};  // restarts of the routes after a local fault
  std::atomic<bool> ended{false};          // the task returned (room gone, or never started)
};

// What the task is started with besides its room.
struct TransportOptions {
  RouteFactories routes;
  TransportGates gates;
  const Clock* clock = &system_clock();
  std::shared_ptr<TransportCounters> counters;  // optional
};

// A closed route-event queue or a failed pass restarts the routes after this pause.
inline constexpr std::chrono::milliseconds kRestartPause{200};

// The room's transport task: decodes the room's invitation (a room that is not open, or whose code does not
// decode, ends the task at once), registers its wake handle, starts the route tasks of the room's mode
// (relay for "internet" and "auto", nearby for "offline" and "auto", local discovery for "lan" and "auto")
// and runs pump passes. A pass that fails with a local fault aborts and joins the route tasks, drops every
// session and restarts the routes after 200 ms while the room is still found; once it is not, the task
// ends. A member's faulty frame resets that member's session and never restarts the routes. Cancelled
// through its coroutine's cancellation slot, it releases its registration, sessions, routes and invitation.
// Route tasks are spawned on the task's own executor, which must not run them in parallel with it (one
// thread, or a strand).
boost::asio::awaitable<void> run_room_transport(SharedRecords records, std::string room_id,
                                                RoomChangedCallback changed, TransportOptions options);

// One pump pass: waits until a route event arrives, the task's wake handle is notified or `deadline`
// passes (polled in a random order), then handles that event or runs the timed work. Errors: kConnectionEnded
// when the route-event queue is closed, and those of handle_route_event and run_timed_work.
boost::asio::awaitable<Result<void>> pump_room_transport(TransportState& state, MonoInstant deadline);

// The pump's cadence: busy while some member has sendable work, while a session is closing, and idle.
inline constexpr std::chrono::milliseconds kPumpBusy{20};
inline constexpr std::chrono::milliseconds kPumpClosing{100};
inline constexpr std::chrono::milliseconds kPumpIdle{500};

// What to do with a link that came up for a member who already has (or has not) a session.
enum class LinkUpAction {
  fresh_session,  // make a new session holding only this link (a new key exchange)
  add_link,       // put the link into the session, replacing the route's old link
  ignore,
};

// The decision for a link of `route` with `connection_id` for the member whose session is `session` (null
// when the member has none; the caller checks the 63-member limit first): a new session without a session,
// or with one that has no link; the same connection again is ignored; another connection on a route that
// has a link replaces it only on "internet", or when the new link is preferred and the old one is not; a
// replacement for the session's only link, or any link for a closing session, makes a new session.
LinkUpAction link_up_action(const SessionChannel* session, std::string_view route,
                            std::string_view connection_id, bool preferred);

// True when a member's session can be reached by some link whose route is permitted.
bool has_usable_link(const SessionChannel& session, const TransportGates& gates);

// When the next pump pass is due, from `now`: 500 ms; 100 ms while a session is closing; 20 ms while an image
// is being sent (`image_sending`) and a member that is not closing has a usable link, or while a member with
// a usable link has queued frames and an open send window; in mode "auto" also every retransmission,
// failover and early-retransmission deadline of the members with a usable link. Every deadline but the 500 ms
// and 100 ms ones is at least 20 ms away.
MonoInstant next_deadline(const MemberTable& members, bool image_sending, bool auto_mode,
                          const TransportGates& gates, MonoInstant now);

}  // namespace morvel
