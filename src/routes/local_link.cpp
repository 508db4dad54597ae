/*
 * Runs one local link as a single event loop. After the hello exchange, run_link posts LinkUp and
 * starts three coroutines that share one RunningLink: one reads frames, one drains the link queue,
 * one ticks. They report to the loop through a one-slot channel, except that received app frames
 * go straight to the route queue. After the handshake only the loop writes to the stream, so two
 * frames cannot interleave. The first text that any check, write or part yields ends the loop,
 * which then stops the parts, posts LinkDown and closes the queue.
 */
#include "routes/local_link.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "channel/route_gates.h"
#include "control/policy.h"
#include "morvel/random.h"
#include "routes/local_frame.h"
#include "routes/local_hello.h"
#include "routes/nearby_helper_io.h"
#include "routes/strand_task.h"
#include "system/recovery.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Cancelling the wait makes it throw, which is how the losing side of a `||` and the ticker leave
// it.
awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

// Errors are dropped because the peer may have closed first, and because this also runs from the
// StopOnExit destructor, where an exception would terminate the process.
void close_stream(asio::ip::tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The byte pump on the other end then reads the end of the stream and closes the nearby connection.
void close_stream(NearbyStreamEnd& stream) { stream.release(); }

// Carries nothing: whether checks are run is decided by tick_due, and the event only wakes the
// loop.
struct TickEvent {};
struct QueueEvent {
  std::optional<LinkMessage> message;  // none: the queue was closed
};
// The text becomes the link's own end text.
struct ReaderEnded {
  std::string text;
};
using LinkEvent = std::variant<TickEvent, QueueEvent, ReaderEnded>;
using EventChannel = asio::experimental::channel<void(error_code, LinkEvent)>;

// What the link's parts share once it is up. Every part runs on the link's strand, so nothing here needs
// a lock; the parts hold it through a shared_ptr so that an aborted link can leave them to finish.
template <class Stream>
struct RunningLink {
  // One buffered event: the pump and the reader wait in async_send while the slot is taken, so
  // messages pile up in the link queue and not here.
  RunningLink(Stream stream_in, asio::any_io_executor executor)
      : stream(std::move(stream_in)), events(executor, 1) {}

  Stream stream;
  EventChannel events;
  RoomInvitation invitation;
  std::string remote;
  std::string connection_id;
  // When false, no keepalives are sent, the silence limit does not apply, and a network change
  // ends the link.
  bool keep_alive = false;
  LocalFrameContext context;
  // Must be set before the parts start, since the reader dereferences it without a check.
  std::optional<RouteEventSender> routes;
  std::string route;
  LocalLinkEnvironment environment;
  // on_tick reads use_count() of 1 as "no handle left", so a part that kept its own copy of this
  // pointer would hide a replaced link.
  std::shared_ptr<BoundedQueue<LinkMessage>> queue;
  // Refreshed by each valid keepalive or app frame, and reset when the network generation changes.
  MonoInstant last_received;
  // One signal for each part, because a cancellation slot holds a single handler.
  asio::cancellation_signal reader_stop;
  asio::cancellation_signal ticker_stop;
  asio::cancellation_signal pump_stop;
  // Set by the ticker, cleared when the loop ran the tick: the loop runs a due tick after whatever event it
  // handled, so a steady stream of messages cannot starve the gate, silence and replacement checks.
  bool tick_due = false;
  bool stopped = false;

  MonoInstant now() const { return environment.clock->monotonic(); }

  // Ends every part and closes the stream. Runs on the strand.
  void stop() {
    // Reached from the end of the loop and again from StopOnExit; the second call does nothing.
    if (stopped) return;
    stopped = true;
    // Closing the channel fails a send that a part is waiting in; the signals reach parts that
    // wait elsewhere.
    events.close();
    reader_stop.emit(asio::cancellation_type::all);
    ticker_stop.emit(asio::cancellation_type::all);
    pump_stop.emit(asio::cancellation_type::all);
    close_stream(stream);
  }
};

// Reads until the first failure and reports its text as ReaderEnded. Keepalives are consumed here
// and app frames posted to the route queue, so neither passes through the loop.
template <class Stream>
awaitable<void> read_frames(std::shared_ptr<RunningLink<Stream>> link) {
  std::string text;
  for (;;) {
    Result<Json> value = co_await read_local_frame(link->stream, link->context);
    if (!value) {
      text = std::move(value.error());
      break;
    }
    // Checked after the read, since permission can change while the read waits; a frame that
    // arrives after a refusal is not delivered.
    if (Result<void> permitted = link->environment.ensure_permitted(); !permitted) {
      text = std::move(permitted.error());
      break;
    }
    // Without the negotiated capability a keepalive gets no special treatment and has to pass the
    // app check below like any other frame.
    if (link->keep_alive && parse_keepalive(link->invitation.invite, link->remote, *value)) {
      link->last_received = link->now();
      continue;
    }
    const std::optional<std::string_view> type =
        value->is_object() ? get_string(*value, "type") : std::nullopt;
    if (!type || *type != kAppMessageType) {
      text = kLocalEnvelopeInvalid;
      break;
    }
    link->last_received = link->now();
    // A missing packet does not end the link; it is forwarded as JSON null.
    const Json* packet = get_member(*value, "packet");
    RouteEvent frame = FrameEvent{link->remote, link->route, link->connection_id,
                                  packet != nullptr ? *packet : Json(nullptr)};
    // While the route queue is full this waits and nothing more is read from the stream, so the
    // pressure passes back to the peer.
    const bool posted = co_await post_route_event(*link->routes, std::move(frame));
    if (!posted) {
      text = kRoomEnded;
      break;
    }
  }
  LinkEvent ended = ReaderEnded{std::move(text)};
  // as_tuple turns a closed channel into an ignored value instead of an exception; the link is
  // stopping by then.
  co_await link->events.async_send(error_code{}, std::move(ended), asio::as_tuple(use_awaitable));
}

// The first tick is due at once, before any sleep. The loop has no exit of its own and runs until
// ticker_stop cancels the sleep.
template <class Stream>
awaitable<void> tick_link(std::shared_ptr<RunningLink<Stream>> link, std::chrono::milliseconds tick) {
  for (;;) {
    // A loop busy with other events finds the tick due after the event in hand; the event only wakes an idle
    // loop.
    link->tick_due = true;
    (void)link->events.try_send(error_code{}, TickEvent{});
    co_await sleep_for(tick);
  }
}

// Takes the next message only once the channel has accepted the previous one. A closed queue is
// still passed on as an empty QueueEvent before the pump leaves, so the loop learns of it.
template <class Stream>
awaitable<void> pump_queue(std::shared_ptr<RunningLink<Stream>> link) {
  for (;;) {
    std::optional<LinkMessage> message = co_await link->queue->receive();
    const bool closed = !message;
    // Values handed to co_await are named first: g++ 12 destroys temporaries inside co_await twice.
    LinkEvent event = QueueEvent{std::move(message)};
    std::tuple<error_code> sent =
        co_await link->events.async_send(error_code{}, std::move(event), asio::as_tuple(use_awaitable));
    if (std::get<0>(sent) || closed) co_return;
  }
}

// The completion handler holds the link, so the shared state outlives the loop until the part has
// finished. It drops the exception because cancellation ends a part by throwing.
template <class Stream>
void start_part(const std::shared_ptr<RunningLink<Stream>>& link, asio::cancellation_signal& stop,
                awaitable<void> part) {
  asio::co_spawn(link->events.get_executor(), std::move(part),
                 asio::bind_cancellation_slot(stop.slot(), [link](std::exception_ptr) {}));
}

// Stops the parts when the loop's frame goes, however it goes (an abort from outside included).
template <class Stream>
struct StopOnExit {
  std::shared_ptr<RunningLink<Stream>> link;
  ~StopOnExit() {
    if (!link) return;
    link->stop();
    // Also when the link was aborted: a handle the transport still holds then reports the link closed.
    link->queue->close();
  }
};

// Answers nothing on success, otherwise the text that ends the link. When the limit passes, the
// write is cancelled and may have left half a frame on the stream, so callers must end the link
// and not write again.
template <class Stream>
awaitable<std::optional<std::string>> write_within(Stream& stream, const Json& value,
                                                   const LocalFrameContext& context,
                                                   std::chrono::milliseconds limit, std::string_view late) {
  auto outcome = co_await (write_local_frame(stream, value, context) || sleep_for(limit));
  if (outcome.index() == 1) co_return std::string(late);
  Result<void>& written = std::get<0>(outcome);
  if (!written) co_return std::move(written.error());
  co_return std::nullopt;
}

struct Handshake {
  std::string remote;
  bool keep_alive = false;
};

// The initiator sends its hello first. The responder reads and checks the peer's hello before it
// answers, so a peer that is refused gets no hello back.
template <class Stream>
awaitable<Result<Handshake>> handshake(Stream& stream, const RoomInvitation& invitation,
                                       const std::optional<std::string>& expected,
                                       const LocalFrameContext& context) {
  const RoomInvite& invite = invitation.invite;
  if (expected) {
    Result<void> sent =
        co_await write_local_frame(stream, build_local_hello(invite, invitation.own_member_id), context);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  // The hello has its own body limit, because the peer is still unidentified here.
  Result<Json> received = co_await read_local_frame(stream, context, kLocalHelloMaxBody);
  if (!received) co_return std::unexpected(std::move(received.error()));
  std::optional<std::string_view> expected_view;
  if (expected) expected_view = *expected;
  Result<std::string> remote = parse_local_hello(invite, invitation.own_member_id, expected_view, *received);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  Handshake done{std::move(*remote), check_keepalive_cap(invite, done.remote, *received)};
  done.keep_alive = check_keepalive_cap(invite, done.remote, *received);
  if (!expected) {
    Result<void> sent =
        co_await write_local_frame(stream, build_local_hello(invite, invitation.own_member_id), context);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return done;
}

template <class Stream>
awaitable<std::string> run_link(Stream stream, LocalLinkArgs args) {
  // Refers into args, which lives in this coroutine's frame for the whole link.
  const LocalLinkEnvironment& environment = args.environment;
  Result<RoomInvitation> invitation = load_room_invitation(args.records, args.room_id, *environment.clock);
  if (!invitation) co_return std::move(invitation.error());
  if (Result<void> permitted = environment.ensure_permitted(); !permitted)
    co_return std::move(permitted.error());

  LocalFrameContext context{args.room_id, args.route, args.expected_member_id};
  // One limit covers the whole exchange, 5 seconds by default, so a peer that connects and stays
  // silent cannot hold the link open.
  auto shaken = co_await (handshake(stream, *invitation, args.expected_member_id, context) ||
                          sleep_for(args.timing.handshake_limit));
  if (shaken.index() == 1) {
    close_stream(stream);
    co_return std::string(kLocalHandshakeTimeout);
  }
  Result<Handshake>& done = std::get<0>(shaken);
  if (!done) {
    close_stream(stream);
    co_return std::move(done.error());
  }

  const std::string own = invitation->own_member_id;  // a copy: the invitation moves into the link
  // The arguments are ordered by who opened the link, not by who runs this. If "a" dials "b", both
  // ends compare a < b and get true; if "b" dials "a", both get false.
  const bool preferred = args.expected_member_id ? local_link_preferred(own, done->remote)
                                                 : local_link_preferred(done->remote, own);
  // The executor is the strand the caller runs this coroutine on; the channel, and through it
  // every part, inherits it.
  auto link = std::make_shared<RunningLink<Stream>>(std::move(stream), co_await asio::this_coro::executor);
  link->remote = done->remote;
  link->keep_alive = done->keep_alive;
  // Fresh for each link, which lets on_message drop messages meant for an earlier connection to
  // the same member.
  link->connection_id = random_token(kConnectionIdBytes);
  link->context = context;
  // An accepted link shook hands with no expected member; from here the context names the id taken
  // from the hello.
  link->context.peer = done->remote;
  link->routes = args.routes;
  link->route = args.route;
  link->environment = args.environment;
  link->invitation = std::move(*invitation);
  {
    auto [queue, handle] = make_link_queue(kLocalLinkCapacity);
    link->queue = std::move(queue);
    RouteEvent up = LinkUpEvent{link->remote, link->route, link->connection_id, std::move(handle), preferred};
    // LinkUp is in the route queue before the reader starts, so no frame of this link can come
    // ahead of it.
    const bool posted = co_await post_route_event(*link->routes, std::move(up));
    if (!posted) {
      // No part runs yet and StopOnExit does not exist, so the stream is closed by hand and no
      // LinkDown is posted.
      close_stream(link->stream);
      co_return std::string(kRoomEnded);
    }
  }
  // Must exist before the first part starts: an abort in any later wait unwinds this frame, and
  // only this guard then stops the parts.
  StopOnExit<Stream> stop_on_exit{link};

  link->last_received = link->now();
  MonoInstant last_keepalive_sent = link->now();
  std::uint64_t generation = environment.network_generation();
  start_part(link, link->reader_stop, read_frames(link));
  start_part(link, link->pump_stop, pump_queue(link));
  start_part(link, link->ticker_stop, tick_link(link, args.timing.tick));

  // Answers a text to end the link, or nothing to go on. The keepalive is written inside the loop,
  // so no other event is handled until it is sent or its limit passes.
  auto on_tick = [&]() -> awaitable<std::optional<std::string>> {
    if (!environment.route_gate()) co_return std::string(kLocalRouteSuspended);
    // The transport dropped every handle of this link (it keeps another link to the member).
    if (link->queue.use_count() == 1) co_return std::string(kLocalChannelReplaced);
    const MonoInstant now = link->now();
    if (const std::uint64_t current = environment.network_generation(); current != generation) {
      generation = current;
      if (!link->keep_alive) co_return std::string(kLocalNetworkChanged);
      // Makes a probe due on this very tick and restarts the silence window. At 100 s with a 15 s
      // interval the last send becomes 85 s, so the interval test below passes; with a 45 s limit
      // the link then has until 145 s to hear something.
      last_keepalive_sent = now - args.timing.keepalive_interval;
      link->last_received = now;
    }
    if (!link->keep_alive) co_return std::nullopt;
    // Strictly greater: at a 45 s limit, exactly 45 s of silence still passes. The default 15 s
    // interval fits three times into that limit.
    if (now - link->last_received > args.timing.silence_limit) co_return std::string(kLocalUnresponsive);
    if (now - last_keepalive_sent < args.timing.keepalive_interval) co_return std::nullopt;
    const Json keepalive = build_keepalive(link->invitation.invite, own);
    auto failed = co_await write_within(link->stream, keepalive, link->context,
                                        args.timing.keepalive_write_limit, kLocalProbeTimeout);
    if (failed) co_return failed;
    // Uses the time from before the write, so a slow write does not push the next keepalive back.
    last_keepalive_sent = now;
    co_return std::nullopt;
  };

  auto on_message = [&](const LinkMessage& message) -> awaitable<std::optional<std::string>> {
    // A message for another member or connection is skipped without ending the link.
    if (message.member_id != link->remote || message.connection_id != link->connection_id)
      co_return std::nullopt;
    // The marker is never written to the peer; it ends the link.
    if (is_reconnect_marker(message)) co_return std::string(kLocalSessionRecovering);
    Json app = Json::object();
    // The same envelope that read_frames accepts on the other end: type "app" and a packet.
    app["type"] = kAppMessageType;
    app["packet"] = message.frame;
    co_return co_await write_within(link->stream, app, link->context, args.timing.app_write_limit,
                                    kLocalSendTimeout);
  };

  std::string ended;
  for (;;) {
    // No structured bindings over co_await here: g++ 12 destroys such temporaries twice.
    std::tuple<error_code, LinkEvent> received =
        co_await link->events.async_receive(asio::as_tuple(use_awaitable));
    if (std::get<0>(received)) {
      ended = kRoomEnded;
      break;
    }
    LinkEvent& event = std::get<1>(received);
    std::optional<std::string> outcome;
    if (std::holds_alternative<TickEvent>(event)) {
      // Run below through the due flag.
    } else if (auto* queued = std::get_if<QueueEvent>(&event)) {
      if (queued->message) {
        outcome = co_await on_message(*queued->message);
      } else {
        outcome = std::string(kLocalChannelReplaced);
      }
    } else {
      outcome = std::move(std::get<ReaderEnded>(event).text);
    }
    if (!outcome && link->tick_due) {
      // Cleared before on_tick waits, so a tick that falls due during a slow keepalive write is
      // kept for the next pass.
      link->tick_due = false;
      outcome = co_await on_tick();
    }
    if (outcome) {
      ended = std::move(*outcome);
      break;
    }
  }
  // The parts are stopped first, because posting LinkDown may wait for room and the reader would
  // otherwise go on posting frames meanwhile.
  link->stop();
  RouteEvent down = LinkDownEvent{link->remote, link->route, link->connection_id};
  (void)co_await post_route_event(*link->routes, std::move(down));
  link->queue->close();
  co_return ended;
}

}  // namespace

// For two different ids exactly one order gives true, so of two links opened from opposite ends
// one is preferred. Equal ids give false.
bool local_link_preferred(std::string_view initiator, std::string_view responder) {
  return initiator < responder;
}

LocalLinkEnvironment local_link_environment(SharedRecords records, std::string room_id) {
  LocalLinkEnvironment environment;
  // The gate owns its captures, so it can be called after this function's arguments are gone.
  environment.route_gate = [records = std::move(records), room_id = std::move(room_id)] {
    return local_route_gate(records, room_id);
  };
  environment.ensure_permitted = [] { return ensure_local_transport_permitted(); };
  environment.network_generation = [] { return network_generation(); };
  environment.clock = &system_clock();
  return environment;
}

// The event stays in this frame and is offered again after each refusal. There is no upper time
// limit; a caller that needs one has to cancel.
awaitable<bool> post_route_event(const RouteEventSender& routes, RouteEvent event) {
  for (;;) {
    switch (routes.post(event)) {
      case QueueOffer::accepted:
        co_return true;
      case QueueOffer::closed:
        co_return false;
      case QueueOffer::full:
        co_await sleep_for(std::chrono::milliseconds(10));
        // Leaves only the switch; the surrounding loop then tries again.
        break;
    }
  }
}

awaitable<std::string> local_link_loop_tcp(asio::ip::tcp::socket socket, LocalLinkArgs args) {
  // Every part of the link runs on one strand: the reader and the writer share the socket.
  auto strand = asio::make_strand(socket.get_executor());
  // Calling run_link only moves the socket and the arguments into its frame; it starts when
  // awaited on the strand. The strand has to be made first, while the socket still has its
  // executor.
  auto running = run_on_strand(strand, run_link(std::move(socket), std::move(args)));
  std::string ended = co_await std::move(running);
  co_return ended;
}

awaitable<std::string> local_link_loop_nearby(NearbyStreamEnd stream, LocalLinkArgs args) {
  // The reader and the writer share the stream end; one strand serves every part of the link.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // As with TCP, the stream end belongs to the link's frame from here on.
  auto running = run_on_strand(strand, run_link(std::move(stream), std::move(args)));
  std::string ended = co_await std::move(running);
  co_return ended;
}

}  // namespace morvel
