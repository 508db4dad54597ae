/*
 * Joins a room's relay over sockets opened by a hook and passes the joined connection to the
 * common after-join steps. One detached attempt per host runs against a shared `Race`: it pushes
 * its outcome, counts itself finished and wakes the racing coroutine, which takes the first
 * success and cancels the rest. The outcome queue, the count and the `done` flag have no lock, so
 * the attempts and the coroutine waiting for them must run on one executor without overlapping.
 */
#include "routes/relay_bridged.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <vector>

#include "control/policy.h"
#include "morvel/encoding.h"
#include "morvel/relay.h"
#include "morvel/secret.h"
#include "network/relay_socket.h"
#include "routes/relay_connect.h"

namespace morvel {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Opens through the hook and hands the outcome over; an outcome nobody waits for any more is dropped, which
// closes its socket.
awaitable<void> open_into(NativeSocketHook open, std::string url, OneShotSender<Result<NativeSocket>> out) {
  // The detached open is not tied to the attempt's cancellation, so it can outlast both the
  // attempt and the race; the hook and URL are therefore held by value here.
  Result<NativeSocket> opened = co_await open(std::move(url));
  out.send(std::move(opened));
}

// Wipes the token-bearing text as soon as a join fails. `text` must not point into `join_text`,
// which is already wiped when the error is built from it.
Result<BridgedJoined> refused(BridgedJoined& joined, std::string_view text) {
  wipe_string(joined.join_text);
  return err_text(text);
}

// What the attempts of one race share. Everything runs on the race's executor.
struct Race {
  // The room id, invitation and environment are copies because a dropped attempt may unwind after
  // the coroutine that began the race has ended; the attempts' shared pointers keep them alive.
  Race(std::shared_ptr<const NativeSocketHook> open, SharedRecords records, std::string room_id,
       const RoomInvitation& invitation, const RelayEnvironment& environment)
      : open(std::move(open)),
        records(std::move(records)),
        room_id(std::move(room_id)),
        invitation(invitation.invite, invitation.own_member_id),
        environment(environment) {}

  std::shared_ptr<const NativeSocketHook> open;
  SharedRecords records;
  std::string room_id;
  ConnectSlots call_slots{kRelayCallSlots};
  RoomInvitation invitation;
  RelayEnvironment environment;
  // Each signal sits behind a pointer so that its address, which the bound slot refers to,
  // survives growth of the vector.
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
  std::deque<Result<BridgedJoined>> outcomes;
  std::size_t finished = 0;
  bool done = false;
  WakeSignal wake;

  // Drops every attempt still running or waiting for its start.
  void drop_attempts() {
    if (done) return;
    // Set before the signals go out, so an attempt that still gets to run sees it and leaves; it
    // also turns the second call, from `DropOnExit` after a win, into nothing.
    done = true;
    for (auto& stop : stops) stop->emit(asio::cancellation_type::all);
  }
};

// Counts an attempt as finished however it ends (a dropped attempt ends by an exception at its wait).
struct AttemptFinished {
  std::shared_ptr<Race> race;
  ~AttemptFinished() {
    ++race->finished;
    race->wake.notify();
  }
};

// What one attempt holds from its open to its end.
class AttemptPermits {
 public:
  AttemptPermits() = default;
  AttemptPermits(const AttemptPermits&) = delete;
  AttemptPermits& operator=(const AttemptPermits&) = delete;
  // Runs on cancellation too, so an attempt dropped while waiting returns whichever permits it had
  // gathered. `call_` points into the race, which must outlive this object.
  ~AttemptPermits() {
    if (relay_ != nullptr) relay_->give_back();
    if (background_ != nullptr) background_->give_back();
    if (call_ != nullptr) call_->give_back();
  }

  // Takes the race's slot and the process permits, looking again every 250 ms while any is missing.
  awaitable<void> take(Race& race) {
    RelayConnectPermits& permits =
        race.environment.permits != nullptr ? *race.environment.permits : relay_connect_permits();
    for (;;) {
      // Permits are gathered piecemeal and kept between rounds. With two race slots and three
      // hosts, the third attempt takes no process permit until another one ends.
      if (call_ == nullptr && race.call_slots.try_take()) call_ = &race.call_slots;
      if (call_ != nullptr) {
        const bool foreground =
            is_foreground_room(race.records, race.room_id, race.environment.window_active);
        // A room that became the foreground room needs no background permit any more.
        if (foreground && background_ != nullptr) {
          background_->give_back();
          background_ = nullptr;
        }
        if (!foreground && background_ == nullptr && permits.background.try_take())
          background_ = &permits.background;
        // Taken last, so an attempt blocked on the background limit occupies no relay slot. With
        // the default counts, attempts passing as background take at most two of the four, leaving
        // two for the foreground room.
        if ((foreground || background_ != nullptr) && permits.relay.try_take()) {
          relay_ = &permits.relay;
          co_return;
        }
      }
      asio::steady_timer again(co_await asio::this_coro::executor, kPermitRecheck);
      co_await again.async_wait(asio::use_awaitable);
    }
  }

 private:
  ConnectSlots* call_ = nullptr;
  ConnectSlots* background_ = nullptr;
  ConnectSlots* relay_ = nullptr;
};

// The start depends on the index alone: with spacing s, three hosts start at 0, s and 2s, and an
// early failure does not bring the next one forward. Waiting for permits comes on top of that
// delay.
awaitable<void> run_attempt(std::shared_ptr<Race> race, std::size_t index, std::string host) {
  AttemptFinished finished{race};
  if (index > 0) {
    asio::steady_timer start(co_await asio::this_coro::executor,
                             race->environment.timing.attempt_spacing * static_cast<int>(index));
    co_await start.async_wait(asio::use_awaitable);
  }
  if (race->done) co_return;
  ServiceRecovery& recovery = race->environment.recovery_ref();
  const std::string one[] = {host};
  // Stands as the answer while the host is backing off; that path skips both the open and
  // `note_endpoint_failure`, so a back-off does not count as a new failure.
  Result<BridgedJoined> outcome = err_text(kRelayServiceRecovering);
  if (recovery.service_backoff_remaining(one).count() == 0) {
    AttemptPermits permits;
    co_await permits.take(*race);
    if (race->done) co_return;
    outcome = co_await join_relay_host_bridged(*race->open, host, race->invitation, race->environment.timing);
    if (!outcome && !race->done) recovery.note_endpoint_failure(host, outcome.error());
  }
  if (race->done) co_return;  // a late winner's socket closes here
  race->outcomes.push_back(std::move(outcome));
}

struct DropOnExit {
  std::shared_ptr<Race> race;
  ~DropOnExit() { race->drop_attempts(); }
};

}  // namespace

BridgedJoined::~BridgedJoined() { wipe_string(join_text); }

bool ConnectSlots::try_take() {
  std::lock_guard lock(mutex_);
  if (taken_ >= count_) return false;
  ++taken_;
  return true;
}
void ConnectSlots::give_back() {
  std::lock_guard lock(mutex_);
  // A surplus give-back is ignored, since going below zero would wrap the unsigned count and make
  // later takes fail.
  if (taken_ > 0) --taken_;
}
std::size_t ConnectSlots::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

RelayConnectPermits& relay_connect_permits() {
  static RelayConnectPermits permits;
  return permits;
}

bool is_foreground_room(const SharedRecords& records, std::string_view room_id,
                        const std::function<bool()>& window_active) {
  // An unset window check counts as inactive, which makes the room a background one; the records
  // lock is not touched unless the window is active.
  if (!window_active || !window_active()) return false;
  auto guard = records->lock(kRecordsBusy);
  return guard && (*guard)->current_room == room_id;
}

awaitable<Result<void>> send_bridged_relay_frame(NativeSocket& socket, std::string text,
                                                 const RelayTiming& timing) {
  if (!socket.outgoing) co_return err_text(kNativeSocketClosed);
  const auto executor = co_await asio::this_coro::executor;
  auto [sent_sender, sent_receiver] = make_one_shot<Result<void>>();
  NativeSocketSend send{std::move(text), std::move(sent_sender)};
  asio::steady_timer hand_over(executor, timing.bridged_hand_over_limit);
  auto handed = co_await (socket.outgoing.push(std::move(send)) || hand_over.async_wait(asio::use_awaitable));
  if (handed.index() == 1) co_return err_text(kNetworkSendTimeout);
  if (!std::get<0>(handed)) co_return err_text(kNativeSocketClosed);
  // The text is already in the helper's queue, so a timeout here, unlike the one above, does not
  // mean that it was not sent. The longest wait is the sum of both limits.
  std::expected<Result<void>, SlotEnd> reply = co_await sent_receiver.receive_for(timing.bridged_reply_limit);
  if (!reply)
    co_return err_text(reply.error() == SlotEnd::timed_out ? kNetworkSendTimeout : kNetworkSendCancelled);
  co_return std::move(*reply);
}

awaitable<Result<BridgedJoined>> join_relay_host_bridged(const NativeSocketHook& open, std::string host,
                                                         const RoomInvitation& invitation,
                                                         const RelayTiming& timing) {
  const auto executor = co_await asio::this_coro::executor;
  auto [opened_sender, opened_receiver] = make_one_shot<Result<NativeSocket>>();
  asio::co_spawn(executor,
                 open_into(open, host + std::string(kRelayRoomPath) + invitation.invite.relay_room_id,
                           std::move(opened_sender)),
                 asio::detached);
  std::expected<Result<NativeSocket>, SlotEnd> opened =
      co_await opened_receiver.receive_for(timing.connect_limit);
  if (!opened)
    co_return err_text(opened.error() == SlotEnd::timed_out ? kRelayConnectTimeout : kRelayConnectFailed);
  if (!*opened) co_return std::unexpected(std::move(opened->error()));

  BridgedJoined joined;
  joined.socket = std::move(**opened);
  joined.host = std::move(host);
  Json join = relay_join_request(invitation.invite, invitation.own_member_id);
  joined.join_text = compact(join);
  // The JSON form holds the same token as the text, so it is wiped once serialised; the text is
  // kept because the connection passes it on.
  wipe_json(join);
  Result<void> sent = co_await send_bridged_relay_frame(joined.socket, joined.join_text, timing);
  if (!sent) co_return refused(joined, sent.error());

  asio::steady_timer welcome_limit(executor, timing.welcome_limit);
  // Three outcomes nest in the popped value: no entry when the queue ended, an entry holding an
  // error, or the text. `entry` refers into `first`, so the text is parsed in place and moved out
  // last.
  auto first = co_await (joined.socket.incoming.pop() || welcome_limit.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return refused(joined, kRelayJoinTimeout);
  std::optional<Result<std::string>>& entry = std::get<0>(first);
  if (!entry) co_return refused(joined, kRelayClosed);
  if (!*entry) co_return refused(joined, entry->error());
  std::optional<Json> welcome = parse_json(**entry);
  if (!welcome) co_return refused(joined, kRelayResponseInvalid);
  if (!welcome_is_valid(*welcome, invitation.invite.expires_at, invitation.own_member_id))
    co_return refused(joined, kRelayJoinRefused);
  joined.welcome_text = std::move(**entry);
  joined.welcome = std::move(*welcome);
  co_return joined;
}

awaitable<Result<BridgedJoined>> join_relay_bridged(std::shared_ptr<const NativeSocketHook> open,
                                                    const SharedRecords& records, std::string_view room_id,
                                                    std::span<const std::string> hosts,
                                                    const RoomInvitation& invitation,
                                                    const RelayEnvironment& environment) {
  PolicyState& policy = environment.policy_state_ref();
  if (!usage_confirmed_recently(policy)) co_return err_text(kSoftwareUnusable);
  if (!open) co_return err_text(kNativeNetworkNotReady);
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(std::move(open), records, std::string(room_id), invitation, environment);
  // Covers each way out, cancellation and exceptions included, so it must exist before the first
  // attempt is spawned.
  DropOnExit drop_on_exit{race};
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    race->stops.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(executor, run_attempt(race, i, hosts[i]),
                   asio::bind_cancellation_slot(race->stops.back()->slot(), asio::detached));
  }
  for (;;) {
    while (!race->outcomes.empty()) {
      Result<BridgedJoined> outcome = std::move(race->outcomes.front());
      race->outcomes.pop_front();
      if (!outcome) continue;
      race->drop_attempts();
      // Asked again because the confirmation may have lapsed during the race; the joined
      // connection is then dropped with `outcome`.
      if (!usage_confirmed_recently(policy)) co_return err_text(kSoftwareUnusable);
      co_return outcome;
    }
    // The queue is drained here and an attempt pushes its outcome before it counts itself, so a
    // full count means none joined. An empty host list gives 0 == 0 and answers at once. Nothing
    // suspends between this check and the wait, so no wake slips between them.
    if (race->finished == hosts.size()) co_return err_text(kRelayNoHostJoined);
    co_await race->wake.wait();
  }
}

awaitable<std::string> connect_relay_bridged(SharedRecords records, std::string room_id,
                                             RouteEventSender events, RelayEnvironment environment) {
  std::shared_ptr<const NativeSocketHook> open = environment.socket_hook_ref();
  if (!open) co_return std::string(kNativeNetworkNotReady);
  ServiceRecovery& recovery = environment.recovery_ref();
  Result<RoomInvitation> invitation = load_room_invitation(records, room_id, environment.clock_ref());
  if (!invitation) co_return std::move(invitation.error());
  // The relay room id goes into the URL path: only URL-safe base64 characters may.
  if (invitation->invite.relay_room_id.empty() || has_invalid_id_char(invitation->invite.relay_room_id))
    co_return std::string(kRelayNoHostJoined);
  const std::vector<std::string> hosts =
      recovery.order_relay_endpoints(relay_endpoints_for(invitation->invite.relay_url));
  Result<BridgedJoined> joined =
      co_await join_relay_bridged(open, records, room_id, hosts, *invitation, environment);
  if (!joined) co_return std::move(joined.error());

  // The three closures below share one socket through this pointer. Two also refer to `timing` or
  // `environment`, which live in this coroutine's frame, so `connection` must not be used after it
  // ends.
  auto socket = std::make_shared<NativeSocket>(std::move(joined->socket));
  RelayConnection connection;
  connection.host = std::move(joined->host);
  connection.join_text = std::move(joined->join_text);
  connection.welcome_text = std::move(joined->welcome_text);
  connection.welcome = std::move(joined->welcome);
  connection.bridged = true;
  const RelayTiming& timing = environment.timing;
  connection.send_watch = [socket, &timing](std::string text) {
    return send_bridged_relay_frame(*socket, std::move(text), timing);
  };
  connection.run_session = [socket, &environment](RelaySessionState& state) {
    // Moves the socket out of the shared place, so sends through `send_watch` belong before this
    // call.
    return run_relay_session_bridged(std::move(*socket), state, environment);
  };
  // Assigning an empty socket lets go of the old one even while the other closures still hold the
  // pointer.
  connection.close = [socket] { *socket = NativeSocket(); };
  co_return co_await run_relay_after_join(std::move(records), std::move(room_id), std::move(events),
                                          environment, *invitation, connection);
}

awaitable<std::string> connect_relay(SharedRecords records, std::string room_id, RouteEventSender events,
                                     RelayEnvironment environment) {
  // Decided once per call: a hook that appears later leaves a running direct connection alone and
  // takes effect at the next call.
  if (environment.socket_hook_ref())
    co_return co_await connect_relay_bridged(std::move(records), std::move(room_id), std::move(events),
                                             std::move(environment));
  co_return co_await connect_relay_direct(std::move(records), std::move(room_id), std::move(events),
                                          std::move(environment));
}

}  // namespace morvel
