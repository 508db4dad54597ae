/*
 * Runs one joined relay connection as an event loop over a one-slot channel. A reader, a ticker
 * and a pump for the link queue run as separate coroutines and post events; the loop alone acts on
 * them and updates the session state. A session ends when a handler yields a text, which is
 * returned to the caller, and a guard object then stops the parts. The direct form writes inside
 * the loop, while the bridged form starts its writes as coroutines that report back through the
 * same channel. Both share the checks and message handling, and the pump waits for the loop to
 * finish its item before it takes another.
 */
#include "routes/relay_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <variant>

#include "channel/mailbox_watch.h"
#include "channel/route_gates.h"
#include "morvel/deployment.h"
#include "network/relay_socket.h"
#include "routes/relay_bridged.h"
#include "system/transparency.h"

namespace morvel {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

// A null pointer falls back to the process-wide object, so a caller that sets a pointer must keep
// its target alive for as long as the environment is used.
PolicyState& RelayEnvironment::policy_state_ref() const {
  return policy != nullptr ? *policy : policy_state();
}
ServiceRecovery& RelayEnvironment::recovery_ref() const {
  return recovery != nullptr ? *recovery : service_recovery();
}
std::shared_ptr<const NativeSocketHook> RelayEnvironment::socket_hook_ref() const {
  return socket_hook ? socket_hook : native_socket_hook();
}
const Clock& RelayEnvironment::clock_ref() const { return clock != nullptr ? *clock : system_clock(); }
std::string RelayEnvironment::extra_ca() const {
  // The optional decides, not the content: a file name that is set but empty is returned as it is,
  // without falling back.
  return extra_ca_file ? *extra_ca_file : extra_trusted_ca_file();
}

MonoInstant relay_pacer_ready_at(const RelayPacer& pacer) {
  // Taking the burst off the later instant allows a short run without waits. From idle, 16 small
  // frames move the frame instant 16 × 15.625 = 250 ms ahead, which makes the answer exactly now,
  // so one more may still go; after that the wait is 15.625 ms.
  return std::max(pacer.next_frame_at, pacer.next_byte_at) - kRelayBurst;
}

void relay_pacer_charge(RelayPacer& pacer, MonoInstant now, std::size_t frame_bytes) {
  // Starting from the later of the old instant and now means idle time earns no credit beyond the
  // burst.
  pacer.next_frame_at = std::max(pacer.next_frame_at, now) + kRelayFrameSpacing;
  const std::uint64_t scaled = static_cast<std::uint64_t>(frame_bytes) * 1'000'000'000u;
  const std::uint64_t whole = scaled / kRelayBytesPerSecond;
  // Rounds up so that a frame is never charged too little: 1 byte gives 158 whole nanoseconds and
  // a remainder, hence 159. A frame of 98,304 bytes costs 15.625 ms, the same as the frame
  // spacing, so larger frames are held back by bytes and smaller ones by count.
  const std::uint64_t nanoseconds = whole + (scaled % kRelayBytesPerSecond != 0 ? 1 : 0);
  pacer.next_byte_at = std::max(pacer.next_byte_at, now) +
                       std::chrono::duration_cast<MonoClock::duration>(std::chrono::nanoseconds(nanoseconds));
}

Json relay_send_message(std::uint64_t id, const LinkMessage& item) {
  Json message = Json::object();
  message["type"] = kRelaySendType;
  message["id"] = id;
  message["to"] = item.member_id;
  message["toConnection"] = item.connection_id;
  message["packet"] = item.frame;
  return message;
}

namespace {

struct TickEvent {};
struct OutgoingEvent {
  LinkMessage item;
};
struct IncomingEvent {
  RelayIncoming message;
};
using SessionEvent = std::variant<TickEvent, OutgoingEvent, IncomingEvent>;

// The bridged session's own events beside the tick and the pump's items.
struct BridgedIncoming {
  std::optional<Result<std::string>> entry;  // none: the socket's incoming ended
};
struct BridgedSent {
  Result<void> outcome;
};
using BridgedEvent = std::variant<TickEvent, OutgoingEvent, BridgedIncoming, BridgedSent>;

// What a session's parts share. Every part runs on the session's strand; the parts hold this through a
// shared_ptr so that a session that ended can leave them to finish. The direct form closes its socket at the
// stop; the bridged socket closes when the last part lets go of it.
template <class Socket, class Event>
struct SessionParts {
  // With room for one event, a reader or pump that is ahead of the loop waits in its send, so
  // events do not pile up in memory.
  SessionParts(Socket socket_in, const asio::any_io_executor& executor)
      : socket(std::move(socket_in)), events(executor, 1) {}

  Socket socket;
  asio::experimental::channel<void(error_code, Event)> events;
  WakeSignal handled;  // the loop finished the outgoing item the pump handed over
  RelayPacer pacer;    // the loop's pacer as of its last send, for the pump
  const Clock* clock = nullptr;
  // The signals live in the shared object because a part bound to a slot needs its signal to exist
  // until the part has unwound.
  asio::cancellation_signal reader_stop;
  asio::cancellation_signal ticker_stop;
  asio::cancellation_signal pump_stop;
  bool stopped = false;

  void stop() {
    if (stopped) return;
    // Set before anything else, so that a second call does nothing and a pump that wakes with an
    // item sees the stop and drops it.
    stopped = true;
    constexpr bool direct = std::is_same_v<Socket, std::shared_ptr<RelaySocket>>;
    // The pong callback refers to the session's state and environment, which may be gone once the
    // session returns, so it is removed before the socket is closed.
    if constexpr (direct) socket->on_pong({});
    // Sends begun after this fail, which is how a bridged send that has no stop signal of its own
    // learns that nobody wants its outcome.
    events.close();
    reader_stop.emit(asio::cancellation_type::all);
    ticker_stop.emit(asio::cancellation_type::all);
    pump_stop.emit(asio::cancellation_type::all);
    if constexpr (direct) socket->close();
  }
};
using Running = SessionParts<std::shared_ptr<RelaySocket>, SessionEvent>;
using BridgedRunning = SessionParts<NativeSocket, BridgedEvent>;

// Stops the parts on every way out of the session coroutine: a normal return, an exception, or
// destruction of its frame. The parts are detached and hold their own references, so they would
// otherwise run on.
template <class R>
struct StopOnExit {
  std::shared_ptr<R> running;
  ~StopOnExit() { running->stop(); }
};

awaitable<void> sleep_for(MonoClock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The next message is read only after the previous one was accepted by the channel, so a slow loop
// slows the reading too. A close, end, failure or timeout is still passed on as a last event,
// because the loop needs it to choose the ending text.
awaitable<void> read_messages(std::shared_ptr<Running> running) {
  for (;;) {
    RelayIncoming message = co_await running->socket->read(std::nullopt);
    const bool last =
        message.kind != RelayIncoming::Kind::text && message.kind != RelayIncoming::Kind::binary;
    SessionEvent event = IncomingEvent{std::move(message)};
    auto [error] = co_await running->events.async_send(error_code{}, std::move(event),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error || last) co_return;
  }
}

// The loop has no exit of its own: cancelling it makes the sleep throw, and the detached start
// discards that exception. The period is counted from the end of the previous tick, so ticks drift
// rather than catch up.
template <class R>
awaitable<void> tick(std::shared_ptr<R> running, std::chrono::milliseconds period) {
  for (;;) {
    co_await sleep_for(period);
    // A tick that finds the loop busy is dropped; the checks run at the next one.
    (void)running->events.try_send(error_code{}, TickEvent{});
  }
}

// Waits out the pacer before touching the queue, so that items stay in the queue, not in this
// coroutine, while the rate limit holds.
template <class R>
awaitable<void> pump_link_queue(std::shared_ptr<R> running,
                                std::shared_ptr<BoundedQueue<LinkMessage>> queue) {
  for (;;) {
    const MonoInstant ready = relay_pacer_ready_at(running->pacer);
    const MonoInstant now = running->clock->monotonic();
    if (ready > now) co_await sleep_for(ready - now);
    std::optional<LinkMessage> item = co_await queue->receive();
    if (!item || running->stopped) co_return;
    OutgoingEvent event{std::move(*item)};
    auto [error] = co_await running->events.async_send(error_code{}, std::move(event),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // Without this wait the next round would read the pacer before the loop had charged the
    // current item, and a second item could be handed over while the first is still held.
    co_await running->handled.wait();
  }
}

template <class R, class Part>
void start_part(const std::shared_ptr<R>& running, asio::cancellation_signal& stop, Part part) {
  // The parts run on the channel's executor, which is the session's own, so they share its state
  // without locks.
  asio::co_spawn(running->events.get_executor(), std::move(part),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
}

using Ending = std::optional<std::string>;

// One relay `send` message on its way out.
struct PreparedSend {
  std::uint64_t id = 0;
  std::string text;
  Json message;
  std::string member_id;
  std::string connection_id;
};

Ending end_with(std::string_view text) { return std::string(text); }

// Holds references to the state and environment, which must outlive it. The bridged form passes a
// null `running_`, so it may use the checks, `prepare_send`, the recorders and `on_incoming`, but
// not `on_tick` or `on_outgoing`, which write through the direct socket.
class Session {
 public:
  Session(std::shared_ptr<Running> running, RelaySessionState& state, const RelayEnvironment& environment)
      : running_(std::move(running)), state_(state), environment_(environment) {}

  bool gate_passes() const {
    return relay_route_gate(state_.records, state_.room_id, state_.allow_local,
                            environment_.policy_state_ref(), environment_.clock_ref());
  }
  bool usage_confirmed() const { return usage_confirmed_recently(environment_.policy_state_ref()); }
  MonoInstant now() const { return environment_.clock_ref().monotonic(); }

  // The checks of a tick; `ping_due` is set when the heartbeat is due.
  Ending tick_checks(bool& ping_due) {
    // The order decides the reported reason: a changed network wins over a closed gate, and both
    // win over silence.
    if (environment_.recovery_ref().network_generation() != state_.generation)
      return end_with(kRelayNetworkChanged);
    if (!gate_passes()) return end_with(kRelaySuspended);
    const MonoInstant at = now();
    if (at - state_.last_pong > environment_.timing.silence_limit) return end_with(kRelayUnresponsive);
    // The comparison is strict and made only on ticks. With the default times, a ping sent at 0 s
    // is not yet followed at exactly 15 s but at the first tick after it.
    ping_due = at - state_.last_ping > environment_.timing.ping_interval;
    return std::nullopt;
  }

  awaitable<Ending> on_tick() {
    bool ping_due = false;
    if (Ending ending = tick_checks(ping_due)) co_return ending;
    if (ping_due) {
      const RelayWrite sent = co_await send_text(std::string(kRelayPing));
      if (sent != RelayWrite::sent) co_return end_with(kRelayHeartbeatFailed);
      // Moved on only after the write succeeded, so the interval runs from the end of the write.
      state_.last_ping = now();
    }
    co_return std::nullopt;
  }

  // The `send` message of one link item, charged to the pacer, or nothing to send (`prepared` stays empty).
  Ending prepare_send(const LinkMessage& item, std::optional<PreparedSend>& prepared) {
    if (!gate_passes()) return end_with(kRelaySuspended);
    const auto member = state_.peers.find(item.member_id);
    // An item addressed to a connection the member no longer has is dropped without ending the
    // session: if the table holds c2 for a member, an item for c1 goes nowhere. This comes before
    // the marker check, so a reconnect marker for an old connection is dropped as well.
    if (member == state_.peers.end() || member->second != item.connection_id) return std::nullopt;
    if (is_reconnect_marker(item)) return end_with(kRelaySessionRecovering);
    // Dropped before an id is taken or the pacer is charged, so an unsent item uses up neither.
    if (!usage_confirmed()) return std::nullopt;
    const std::uint64_t id = ++state_.send_counter;
    Json message = relay_send_message(id, item);
    std::string text = compact(message);
    // The charge covers the whole serialized message, envelope included, and is made before the
    // write starts.
    relay_pacer_charge(state_.pacer, now(), text.size());
    prepared = PreparedSend{id, std::move(text), std::move(message), item.member_id, item.connection_id};
    return std::nullopt;
  }
  void record_pending(const PreparedSend& send) {
    record_relay_send(state_.pending, send.id, send.text, send.message["packet"], send.member_id,
                      send.connection_id);
  }
  void record_sent(const PreparedSend& send) {
    record_transparency(state_.room_id, kRouteInternet, kDirectionOutgoing, kStageTransportSent, send.text,
                        send.message, send.member_id);
  }

  awaitable<Ending> on_outgoing(LinkMessage item) {
    std::optional<PreparedSend> prepared;
    if (Ending ending = prepare_send(item, prepared)) co_return ending;
    if (!prepared) co_return std::nullopt;
    // The pump reads this copy, so it has to be current before the pump is told that the item is
    // handled.
    running_->pacer = state_.pacer;
    const RelayWrite sent = co_await send_text(prepared->text);
    if (sent != RelayWrite::sent) co_return end_with(kRelaySendFailed);
    record_sent(*prepared);
    // Recording after the write is soon enough here: the loop is busy until this returns, so a
    // receipt that arrives early waits in the channel.
    record_pending(*prepared);
    co_return std::nullopt;
  }

  awaitable<Ending> on_incoming(RelayIncoming incoming) {
    // Checked before the kind, so a connection that closes while the gate is shut ends with the
    // suspended text, and messages are not processed in that time.
    if (!gate_passes()) co_return end_with(kRelaySuspended);
    switch (incoming.kind) {
      case RelayIncoming::Kind::closed:
      case RelayIncoming::Kind::ended:
        co_return end_with(kRelayClosed);
      case RelayIncoming::Kind::failed:
      case RelayIncoming::Kind::timed_out:
        co_return end_with(kRelayReadFailed);
      case RelayIncoming::Kind::binary:
        co_return std::nullopt;
      case RelayIncoming::Kind::text:
        break;
    }
    // The heartbeat answer is bare text and not valid JSON, so it must be caught before parsing or
    // it would end the session as an invalid response.
    if (incoming.payload == kRelayPong) {
      state_.last_pong = now();
      co_return std::nullopt;
    }
    std::optional<Json> message = parse_json(incoming.payload);
    if (!message) co_return end_with(kRelayResponseInvalid);
    co_return co_await on_relay_message(incoming.payload, *message);
  }

 private:
  // Writes one text message. A write that the relay does not take up before the silence limit runs out (at
  // least one tick from now) fails and closes the connection: the ticks that would end a silent session
  // wait for the write, so a relay that stopped reading would otherwise hold the session for ever.
  awaitable<RelayWrite> send_text(std::string text) {
    const MonoInstant at = now();
    const MonoInstant silent_at = state_.last_pong + environment_.timing.silence_limit;
    // With the default times, a last pong 20 s ago leaves 35 s for the write. One 54.8 s ago would
    // leave 0.2 s, which is raised to one tick of 1 s.
    const MonoClock::duration limit = std::max<MonoClock::duration>(
        silent_at > at ? silent_at - at : MonoClock::duration::zero(), environment_.timing.tick);
    auto expired = std::make_shared<bool>(false);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer guard(executor, limit);
    // The handler may run after this coroutine has returned, since a cancelled wait still
    // completes, so it owns the flag and the socket instead of referring to locals.
    guard.async_wait([expired, socket = running_->socket](const error_code& error) {
      if (error) return;
      *expired = true;
      socket->close();
    });
    const RelayWrite sent = co_await running_->socket->write_text(std::move(text), std::nullopt);
    guard.cancel();
    // The flag outranks the write's own result: once the guard has fired the socket is closed, so
    // even a write that just succeeded must count as failed.
    co_return *expired ? RelayWrite::timed_out : sent;
  }

  awaitable<Ending> on_relay_message(const std::string& text, const Json& message) {
    // A message the watch takes stops here and never reaches the receipt check or the dispatch by
    // type.
    if (state_.watch && offer_to_watch(message)) {
      record_transparency(state_.room_id, kRouteInternet, kDirectionIncoming, kStageTransportReceived, text,
                          message);
      co_return std::nullopt;
    }
    // Runs before the dispatch because its stage and check go into the transparency record, which
    // is written for unknown types too.
    RelayReceiptOutcome receipt = check_relay_receipt(state_.pending, message);
    const std::optional<std::string_view> from =
        message.is_object() ? get_string(message, "from") : std::nullopt;
    record_transparency(state_.room_id, kRouteInternet, kDirectionIncoming, receipt.stage, text, message,
                        from, receipt.check);
    const std::optional<std::string_view> type =
        message.is_object() ? get_string(message, "type") : std::nullopt;
    if (!type) co_return std::nullopt;
    if (*type == kRelayPacketType) co_return co_await on_packet(message);
    if (*type == kRelayPeerUpType) {
      // A peer that is refused ends the whole session, with the text of the check as the reason.
      Result<void> admitted =
          co_await check_relay_peer(message, state_.own_member_id, state_.peers, state_.link, state_.events);
      if (!admitted) co_return std::move(admitted.error());
      co_return std::nullopt;
    }
    if (*type == kReceiptRejected) {
      if (receipt.unavailable) {
        auto& [member, connection] = *receipt.unavailable;
        // The link is reported down only if the table really gave up this member and connection; a
        // rejection that names some other connection changes nothing for the room.
        if (remove_relay_peer(state_.peers, member, connection)) co_await post_link_down(member, connection);
      }
      co_return std::nullopt;
    }
    if (*type == kRelayPeerDownType) {
      const std::optional<std::string_view> peer = get_string(message, "peerId");
      const std::optional<std::string_view> connection = get_string(message, "connectionId");
      if (peer && connection && remove_relay_peer(state_.peers, *peer, *connection)) {
        co_await post_link_down(std::string(*peer), std::string(*connection));
      }
    }
    co_return std::nullopt;
  }

  awaitable<Ending> on_packet(const Json& message) {
    // The order matters: while usage is unconfirmed even a malformed packet is just dropped. After
    // that a missing sender ends the session, whereas an unknown sender or a connection that
    // differs from the table is ignored.
    if (!usage_confirmed()) co_return std::nullopt;
    const std::optional<std::string_view> from = get_string(message, "from");
    if (!from) co_return end_with(kRelayMemberInvalid);
    const auto member = state_.peers.find(*from);
    const std::optional<std::string_view> connection = get_string(message, "connectionId");
    if (member == state_.peers.end() || !connection || member->second != *connection) co_return std::nullopt;
    const Json* packet = get_member(message, "packet");
    // A message without `packet` is still forwarded, with a JSON null as its frame, so the
    // receiver of the event must cope with null.
    RouteEvent frame = FrameEvent{std::string(*from), std::string(kRouteInternet), std::string(*connection),
                                  packet != nullptr ? *packet : Json(nullptr)};
    const bool posted = co_await post_relay_event(state_.events, std::move(frame));
    if (!posted) co_return end_with(kRelayRoomEnded);
    co_return std::nullopt;
  }

  // A LinkDown that cannot be delivered (the room's transport has ended) is dropped.
  awaitable<void> post_link_down(std::string member, std::string connection) {
    RouteEvent down = LinkDownEvent{std::move(member), std::string(kRouteInternet), std::move(connection)};
    (void)co_await post_relay_event(state_.events, std::move(down));
  }

  // Watch events of this connection are consumed by the mailbox watch.
  bool offer_to_watch(const Json& message) {
    // Dereferences the watch, so callers must first check that there is one.
    return apply_mailbox_watch_event(state_.watch->state, state_.watch->connection, message);
  }

  std::shared_ptr<Running> running_;
  RelaySessionState& state_;
  const RelayEnvironment& environment_;
};

}  // namespace

awaitable<std::string> run_relay_session(std::shared_ptr<RelaySocket> socket, RelaySessionState& state,
                                         const RelayEnvironment& environment) {
  auto running = std::make_shared<Running>(socket, co_await asio::this_coro::executor);
  running->clock = &environment.clock_ref();
  // Starts from the state's pacer so that charges made before the session still count.
  running->pacer = state.pacer;
  StopOnExit<Running> stop_on_exit{running};
  // A second source for `last_pong` beside the text heartbeat; either one keeps the silence check
  // from ending the session.
  socket->on_pong([&state, &environment] { state.last_pong = environment.clock_ref().monotonic(); });
  start_part(running, running->reader_stop, read_messages(running));
  start_part(running, running->ticker_stop, tick(running, environment.timing.tick));
  start_part(running, running->pump_stop, pump_link_queue(running, state.queue));

  Session session(running, state, environment);
  for (;;) {
    auto [error, event] = co_await running->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::string(kRelayReadFailed);
    Ending ending;
    if (std::holds_alternative<TickEvent>(event)) {
      ending = co_await session.on_tick();
    } else if (auto* outgoing = std::get_if<OutgoingEvent>(&event)) {
      ending = co_await session.on_outgoing(std::move(outgoing->item));
      // Given even when the item was dropped, because the pump waits for it after each hand-over
      // and would otherwise stall for good.
      running->handled.notify();
    } else {
      ending = co_await session.on_incoming(std::move(std::get<IncomingEvent>(event).message));
    }
    if (ending) co_return std::move(*ending);
  }
}

namespace {

// Both the end of the socket's texts and an error entry are posted before the reader finishes, so
// the loop can tell them apart.
awaitable<void> read_bridged(std::shared_ptr<BridgedRunning> running) {
  for (;;) {
    std::optional<Result<std::string>> entry = co_await running->socket.incoming.pop();
    const bool last = !entry || !*entry;
    BridgedEvent event = BridgedIncoming{std::move(entry)};
    auto [error] = co_await running->events.async_send(error_code{}, std::move(event),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error || last) co_return;
  }
}

// Takes its arguments by value because it can outlive the session that started it. The outcome is
// sent with a waiting send, not tried like a tick, since losing it would leave the loop believing
// that a send is still running.
awaitable<void> send_bridged(std::shared_ptr<BridgedRunning> running, std::string text, RelayTiming timing) {
  Result<void> outcome = co_await send_bridged_relay_frame(running->socket, std::move(text), timing);
  BridgedEvent event = BridgedSent{std::move(outcome)};
  (void)co_await running->events.async_send(error_code{}, std::move(event),
                                            asio::as_tuple(asio::use_awaitable));
}

// A send runs to its own end (both of its waits are bounded) rather than being cancelled: each send is a part
// of its own, and a cancellation slot cannot be bound anew while the part before may still be unwinding.
void start_send(const std::shared_ptr<BridgedRunning>& running, awaitable<void> part) {
  asio::co_spawn(running->events.get_executor(), std::move(part), asio::detached);
}

}  // namespace

awaitable<std::string> run_relay_session_bridged(NativeSocket socket, RelaySessionState& state,
                                                 const RelayEnvironment& environment) {
  auto running = std::make_shared<BridgedRunning>(std::move(socket), co_await asio::this_coro::executor);
  running->clock = &environment.clock_ref();
  running->pacer = state.pacer;
  StopOnExit<BridgedRunning> stop_on_exit{running};
  start_part(running, running->reader_stop, read_bridged(running));
  start_part(running, running->ticker_stop, tick(running, environment.timing.tick));
  start_part(running, running->pump_stop, pump_link_queue(running, state.queue));

  // There is no direct socket here, so writing is left to the loop below.
  Session session(nullptr, state, environment);
  const Clock& clock = environment.clock_ref();
  bool sending = false;
  bool ping_due = false;
  std::optional<PreparedSend> in_flight;  // the frame being sent (none while a ping is)
  std::optional<LinkMessage> held;        // handed over by the pump, waiting for the send before it
  for (;;) {
    // One send at a time: the due ping first, then the item the pump handed over.
    while (!sending && (ping_due || held)) {
      if (ping_due) {
        ping_due = false;
        // Set when the ping starts, so that ticks arriving during the send do not mark another one
        // due straight away.
        state.last_ping = clock.monotonic();
        start_send(running, send_bridged(running, std::string(kRelayPing), environment.timing));
        sending = true;
        break;
      }
      LinkMessage item = std::move(*held);
      // Moving from an optional leaves it engaged, so it is emptied by hand or the loop would take
      // the same item again.
      held.reset();
      std::optional<PreparedSend> prepared;
      if (Ending ending = session.prepare_send(item, prepared)) co_return std::move(*ending);
      if (!prepared) {
        // Nothing will be sent and no outcome will follow, so the pump is released here; then the
        // loop looks again for something to send.
        running->handled.notify();
        continue;
      }
      running->pacer = state.pacer;
      // Recorded before the send starts because incoming messages are handled while it runs, and a
      // receipt could arrive before the send's outcome does.
      session.record_pending(*prepared);
      // The text is copied, not moved, because `in_flight` needs it for the record made on
      // completion.
      start_send(running, send_bridged(running, prepared->text, environment.timing));
      in_flight = std::move(prepared);
      sending = true;
    }

    auto [error, event] = co_await running->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::string(kRelayReadFailed);
    if (std::holds_alternative<TickEvent>(event)) {
      bool due = false;
      if (Ending ending = session.tick_checks(due)) co_return std::move(*ending);
      // Keeps an earlier mark, since a due ping may have to wait several ticks behind a running
      // send.
      ping_due = ping_due || due;
    } else if (auto* outgoing = std::get_if<OutgoingEvent>(&event)) {
      // Cannot overwrite a waiting item: the pump hands over nothing more until `handled` is
      // notified for this one.
      held = std::move(outgoing->item);
    } else if (auto* incoming = std::get_if<BridgedIncoming>(&event)) {
      if (!incoming->entry) co_return std::string(kRelayClosed);
      if (!*incoming->entry) co_return std::move(incoming->entry->error());
      RelayIncoming text{RelayIncoming::Kind::text, std::move(**incoming->entry)};
      if (Ending ending = co_await session.on_incoming(std::move(text))) co_return std::move(*ending);
    } else {
      BridgedSent& sent = std::get<BridgedSent>(event);
      if (!sent.outcome) co_return std::move(sent.outcome.error());
      sending = false;
      // An empty `in_flight` means a ping has completed. The pump is not notified then, as an item
      // it handed over meanwhile is still in `held` and is taken up at the top of the loop.
      if (in_flight) {
        session.record_sent(*in_flight);
        in_flight.reset();
        running->handled.notify();
      }
    }
  }
}

}  // namespace morvel
