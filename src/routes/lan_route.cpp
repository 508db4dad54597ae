/*
 * Runs local discovery for a room, restarting it for as long as the route task lives. Each run
 * makes a strand and one DiscoveryLife, which three coroutines share: the tick loop, the listener
 * and the receiver. Ticks rescan interfaces, send announcements and publish the status, while
 * received announcements become dial tasks in the link group. Sockets must be open before the
 * first tick, because the announcement carries the listener's port. Since all of this runs on the
 * strand, the shared state needs no lock, and only the room records are read under one. When the
 * tick loop ends, its guard closes the sockets and aborts the links.
 */
#include "routes/lan_route.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "channel/route_gates.h"
#include "routes/lan_link.h"
#include "routes/strand_task.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using std::chrono::seconds;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr std::chrono::milliseconds kReceiveRetryPause{20};

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

// Everything one life of the discovery loop owns. Lives on the loop's strand; the receiver coroutine and the
// listener coroutine hold it through a shared_ptr and end when its sockets close.
struct DiscoveryLife {
  // The listener and receiver are created closed and opened later by open_sockets. They and the
  // group get the same executor, which has to be the loop's strand.
  DiscoveryLife(asio::any_io_executor executor, LanDiscoverySettings settings_in, std::string room,
                SharedRecords records_in, RouteEventSender routes_in)
      : settings(std::move(settings_in)),
        room_id(std::move(room)),
        records(std::move(records_in)),
        routes(std::move(routes_in)),
        listener(std::make_shared<tcp::acceptor>(executor)),
        receiver(executor),
        group(LanLinkGroup::create(executor)) {}

  // A copy: the listener and receiver parts may outlive the loop's own frame by a moment.
  const LanDiscoverySettings settings;
  std::string room_id;
  SharedRecords records;
  RouteEventSender routes;
  RoomInvitation invitation;
  std::shared_ptr<tcp::acceptor> listener;
  // Chosen by the system in open_sockets and sent in each announcement as the port peers dial.
  std::uint16_t link_port = 0;
  udp::socket receiver;
  // The port really bound, used both for receiving and as the destination of announcements.
  std::uint16_t discovery_port = 0;
  std::vector<LanInterface> interfaces;
  std::map<std::uint32_t, udp::socket> senders;  // interface address → its send socket
  std::shared_ptr<LanLinkGroup> group;
  DialMemory dials;
  LanDiscoveryCounters counters;
  MonoInstant started;
  // Also moved back on purpose in on_tick to force a scan.
  MonoInstant last_scan;
  // Starts at 0, the value discovery_revision gives for a room without a revision.
  std::uint64_t seen_revision = 0;
  std::uint64_t seen_generation = 0;
  // Lets the receiver stop even when its last receive completed without an error.
  bool ended = false;

  MonoInstant now() const { return settings.environment.clock->monotonic(); }

  // A dial passes the announcing member as expected. The listener passes nothing, since it cannot
  // know who will connect.
  LocalLinkArgs link_args(std::optional<std::string> expected) const {
    return LocalLinkArgs{room_id,
                         records,
                         routes,
                         std::string(kRouteLan),
                         std::move(expected),
                         settings.link_timing,
                         settings.environment};
  }

  // Closes every socket and aborts every link task. Runs on the strand; once.
  void end() {
    if (ended) return;
    ended = true;
    error_code ignored;
    // The listener and receiver close before the links are aborted, so neither can add a new task
    // to the group afterwards.
    listener->close(ignored);
    receiver.close(ignored);
    for (auto& [address, socket] : senders) socket.close(ignored);
    senders.clear();
    group->abort_all();
  }

  // What `read` answers of the room's `extra` (null when the lock is broken or the room is missing), read in
  // place under the records lock. Never a copy: `extra` may be large and holds the room's private keys, and
  // every tick and every (replayable) announcement asks.
  template <class Read>
  auto read_room_extra(Read read) const {
    // A null Json stands in when there is nothing to read, so callers get their own default, such
    // as revision 0 or no LAN route.
    static const Json none;
    auto guard = records->lock(kRecordsBusy);
    if (!guard) return read(none);
    const LocalRecords& local = **guard;
    auto room = local.rooms.find(room_id);
    if (room == local.rooms.end()) return read(none);
    // The callback runs while the lock is held, so it should be short and return a plain value. A
    // pointer or view into extra would outlive the lock.
    return read(room->second.meta.extra);
  }
};

// Runs end on a normal return, an exception or a cancelled frame. Without it the listener and
// receiver coroutines, which hold the life themselves, would keep the sockets open.
struct EndOnExit {
  std::shared_ptr<DiscoveryLife> life;
  ~EndOnExit() { life->end(); }
};

// Opens the listener and the receive socket; an error text when one cannot be opened.
std::optional<std::string> open_sockets(DiscoveryLife& life) {
  const LanDiscoverySettings& settings = life.settings;
  error_code ec;
  const asio::ip::address_v4 bind_address = asio::ip::make_address_v4(settings.bind_address, ec);
  if (ec) return std::string(kLanListenerUnavailable);
  tcp::acceptor& listener = *life.listener;
  listener.open(tcp::v4(), ec);
  // Each step runs only while ec is clear, so the first error survives to the test below.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  // Port 0 lets the system pick a free port, so several rooms can each have a listener. The number
  // is read back from local_endpoint.
  if (!ec) listener.bind(tcp::endpoint(bind_address, 0), ec);
  if (!ec) listener.listen(kLanListenBacklog, ec);
  if (ec) return std::string(kLanListenerUnavailable);
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::string(kLanPortInvalid);
  life.link_port = local.port();

  udp::socket& receiver = life.receiver;
  receiver.open(udp::v4(), ec);
  if (ec) return std::string(kLanDiscoveryUnavailable);
  // Every room in mode "lan" or "auto" binds the same discovery port.
  receiver.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) receiver.set_option(ReusePort(true), ec);
  if (ec) return std::string(kLanDiscoveryUnavailable);
  receiver.bind(udp::endpoint(bind_address, settings.discovery_port), ec);
  if (ec) return std::string(kLanDiscoveryPortUnavailable);
  receiver.non_blocking(true, ec);
  if (ec) return std::string(kLanDiscoveryNotRegistered);
  // Reading the port back matters when the setting is 0: announcements then go to the port
  // actually bound.
  const udp::endpoint bound = receiver.local_endpoint(ec);
  if (ec) return std::string(kLanDiscoveryNotRegistered);
  life.discovery_port = bound.port();
  return std::nullopt;
}

// A send socket for the interface, or nullopt when it cannot be made; option failures are ignored.
std::optional<udp::socket> open_sender(DiscoveryLife& life, const asio::ip::address_v4& address) {
  error_code ec;
  udp::socket socket(life.receiver.get_executor());
  socket.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  // Binding to the interface's address makes it the source of the datagrams, and that source is
  // the address a receiving peer dials.
  socket.bind(udp::endpoint(address, 0), ec);
  if (ec) return std::nullopt;
  socket.set_option(asio::ip::multicast::outbound_interface(address), ec);
  // One hop keeps the multicast from being forwarded by routers.
  socket.set_option(asio::ip::multicast::hops(1), ec);
  // Lets other rooms on this device hear the announcement. The sender's own copy is dropped by the
  // own-id test in check_lan_announcement.
  socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  socket.set_option(udp::socket::broadcast(true), ec);
  // A full send buffer then makes send_to fail at once and does not hold up the strand. This call
  // overwrites ec, so its result alone decides the test below.
  socket.non_blocking(true, ec);
  if (ec) return std::nullopt;
  return socket;
}

void scan_and_announce(DiscoveryLife& life, std::uint64_t revision, MonoInstant now) {
  life.seen_revision = revision;
  life.last_scan = now;
  life.interfaces = filter_lan_interfaces(life.settings.interfaces());
  life.counters.interface_count = life.interfaces.size();
  // A dropped send socket closes as it goes.
  std::erase_if(life.senders, [&](const auto& entry) {
    return std::none_of(life.interfaces.begin(), life.interfaces.end(),
                        [&](const LanInterface& item) { return item.address == entry.first; });
  });
  // Built once per scan and sent unchanged on every interface.
  const std::string datagram =
      compact(build_lan_announcement(life.invitation.invite, life.invitation.own_member_id, life.link_port));
  const asio::ip::address_v4 group = asio::ip::make_address_v4(std::string(kLanMulticastGroup));
  for (const LanInterface& item : life.interfaces) {
    const asio::ip::address_v4 address(item.address);
    auto sender = life.senders.find(item.address);
    // The group is joined and a socket opened only for an address without one. Later scans reuse
    // that socket.
    if (sender == life.senders.end()) {
      error_code ignored;
      // A failed join, for example because the membership still exists, does not stop sending on
      // this interface.
      life.receiver.set_option(asio::ip::multicast::join_group(group, address), ignored);
      std::optional<udp::socket> opened = open_sender(life, address);
      // The address stays out of the map, so the next scan tries again.
      if (!opened) continue;
      sender = life.senders.emplace(item.address, std::move(*opened)).first;
    }
    error_code ec;
    sender->second.send_to(asio::buffer(datagram), udp::endpoint(group, life.discovery_port), 0, ec);
    // Counts multicast sends that succeeded. Broadcast sends are not counted.
    if (!ec) ++life.counters.announcements_sent;
    // A peer may hear both the multicast and the broadcast copy. Its dial memory keeps the second
    // from causing another dial.
    if (item.broadcast) {
      sender->second.send_to(asio::buffer(datagram),
                             udp::endpoint(asio::ip::address_v4(*item.broadcast), life.discovery_port), 0,
                             ec);
    }
  }
  // Taken after the loop, so the published status reflects the sockets opened or dropped in this
  // scan.
  life.counters.send_ready_interface_count = life.senders.size();
  life.counters.pending_connections = life.group->size();
  publish_network_epoch(life.routes, kRouteLan, lan_discovery_status(life.counters), life.seen_generation);
  // Stale dials are cleared only on scans. Redialing does not depend on it, because may_dial
  // checks the age itself.
  life.dials.forget_stale(now);
}

// One tick; the text that ends the loop, if any.
std::optional<std::string> on_tick(DiscoveryLife& life) {
  const LocalLinkEnvironment& environment = life.settings.environment;
  MonoInstant now = life.now();
  // A changed generation means addresses and earlier dials may no longer apply. Moving last_scan
  // back 30 s makes lan_scan_due true in this same tick, and clearing the memory lets members be
  // dialed again without the 5 s wait.
  if (const std::uint64_t generation = environment.network_generation(); generation != life.seen_generation) {
    life.seen_generation = generation;
    life.last_scan = now - seconds(30);
    life.dials.clear();
  }
  // The returned text ends this life. run_lan_discovery then waits until the gate opens before it
  // starts another.
  if (!environment.route_gate()) return std::string(kRouteSuspended);
  // Read once, so the value compared is also the value scan_and_announce records. A later change
  // still differs at the next tick.
  const std::uint64_t revision =
      life.read_room_extra([](const Json& extra) { return discovery_revision(extra); });
  if (!lan_scan_due(now, life.started, life.last_scan, revision != life.seen_revision)) return std::nullopt;
  scan_and_announce(life, revision, now);
  return std::nullopt;
}

void on_datagram(DiscoveryLife& life, std::string_view datagram, const udp::endpoint& from) {
  if (!from.address().is_v4() || datagram.size() > kLanDatagramLimit) return;
  std::optional<AnnouncedPeer> peer =
      check_lan_announcement(life.invitation.invite, life.invitation.own_member_id, datagram);
  if (!peer) return;
  // Counted before the dial rules, so repeated announcements from a linked member count too.
  ++life.counters.authenticated_announcements_received;
  const MonoInstant now = life.now();
  const bool on_lan_already =
      life.read_room_extra([&](const Json& extra) { return lan_route_available(extra, peer->peer); });
  if (!lan_should_dial(on_lan_already, life.group->size(), life.dials, peer->peer, now)) return;
  // Recorded before the task starts, so a second copy arriving a few milliseconds later is under 5
  // s old and is refused. This holds even if the dial then fails.
  life.dials.remember(peer->peer, now);
  // The address is the datagram's source, while the port comes from the authenticated content. The
  // source port belongs to the peer's send socket, not its listener.
  LanDialRequest request{life.link_args(peer->peer), tcp::endpoint(from.address().to_v4(), peer->port),
                         lan_dial_delay(life.invitation.own_member_id, peer->peer),
                         life.settings.connect_limit};
  life.group->spawn(dial_lan_peer(std::move(request)));
}

awaitable<void> receive_announcements(std::shared_ptr<DiscoveryLife> life) {
  // Larger than the 1,536-byte limit on purpose: a 1,600-byte datagram arrives with its full size
  // and is refused, where a buffer of exactly the limit would cut it to an acceptable length.
  std::array<char, kLanReceiveBuffer> buffer{};
  for (;;) {
    udp::endpoint from;
    std::tuple<error_code, std::size_t> received =
        co_await life->receiver.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(use_awaitable));
    // end may run after a receive has completed but before this coroutine resumes, so the flag is
    // tested along with the error.
    if (life->ended || std::get<0>(received) == asio::error::operation_aborted) co_return;
    if (std::get<0>(received)) {
      // Receive failures are ignored; the pause keeps a failing socket from spinning.
      auto pause = sleep_for(kReceiveRetryPause);
      co_await std::move(pause);
      continue;
    }
    // The view points into the shared buffer and is valid until the next receive. on_datagram
    // copies the id and port it keeps.
    on_datagram(*life, std::string_view(buffer.data(), std::get<1>(received)), from);
  }
}

// The parts run detached on the strand. An exception ends that part and is dropped, and the tick
// loop goes on.
void start_part(const std::shared_ptr<DiscoveryLife>& life, awaitable<void> part) {
  asio::co_spawn(life->receiver.get_executor(), std::move(part), [](std::exception_ptr) {});
}

awaitable<std::string> discovery_life(std::string room_id, SharedRecords records, RouteEventSender routes,
                                      LanDiscoverySettings settings_in) {
  auto executor = co_await asio::this_coro::executor;
  auto life = std::make_shared<DiscoveryLife>(executor, std::move(settings_in), room_id, records, routes);
  const LanDiscoverySettings& settings = life->settings;
  const LocalLinkEnvironment& environment = settings.environment;
  // Set up before anything that can fail, so the early returns below also close whatever was
  // opened.
  EndOnExit end_on_exit{life};

  Result<RoomInvitation> invitation = load_room_invitation(records, room_id, *environment.clock);
  if (!invitation) co_return std::move(invitation.error());
  life->invitation = std::move(*invitation);
  if (std::optional<std::string> failed = open_sockets(*life)) co_return std::move(*failed);

  life->started = life->now();
  // Lies further back than the 30 s interval, so no earlier scan appears to exist.
  life->last_scan = life->started - seconds(60);
  // Taken before the first tick, so that tick does not mistake the current network for a change.
  life->seen_generation = environment.network_generation();
  // Called once both ports are known and before any connection or datagram is handled.
  if (settings.on_listening) settings.on_listening(life->link_port, life->discovery_port);

  start_part(life, serve_lan_listener(life->listener, life->group, life->link_args(std::nullopt)));
  start_part(life, receive_announcements(life));

  asio::steady_timer timer(executor);
  for (;;) {
    // The tick runs before the wait, so the first announcement goes out at once. The wait starts
    // after the tick's work, which adds to the period.
    if (std::optional<std::string> ended = on_tick(*life)) co_return std::move(*ended);
    timer.expires_after(settings.tick);
    co_await timer.async_wait(use_awaitable);
  }
}

}  // namespace

LanDiscoverySettings lan_discovery_settings(SharedRecords records, std::string room_id) {
  LanDiscoverySettings settings;
  settings.environment = local_link_environment(std::move(records), std::move(room_id));
  return settings;
}

awaitable<std::string> lan_discovery_loop(std::string room_id, SharedRecords records, RouteEventSender routes,
                                          LanDiscoverySettings settings) {
  // The loop, its listener, receiver and link group share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The caller may be on another executor. run_on_strand moves the whole life onto the strand, as
  // LanLinkGroup requires.
  auto running = run_on_strand(
      strand, discovery_life(std::move(room_id), std::move(records), std::move(routes), std::move(settings)));
  std::string ended = co_await std::move(running);
  co_return ended;
}

// Has no return of its own and ends when it is cancelled or something throws. Each round gets
// copies of the arguments, so a restart begins with fresh sockets, counters and dial memory.
awaitable<void> run_lan_discovery(std::string room_id, SharedRecords records, RouteEventSender routes,
                                  LanDiscoverySettings settings) {
  for (;;) {
    if (settings.environment.route_gate()) {
      // Values handed to co_await are named first: g++ 12 destroys temporaries inside co_await twice.
      auto loop = lan_discovery_loop(room_id, records, routes, settings);
      const std::string dropped = co_await std::move(loop);
      (void)dropped;
      // The pause follows every ended loop, so a lasting failure such as an occupied port does not
      // retry without a break.
      auto pause = sleep_for(settings.restart_pause);
      co_await std::move(pause);
    } else {
      auto wait = sleep_for(settings.gate_wait);
      co_await std::move(wait);
    }
  }
}

RouteFactory lan_discovery_route() {
  // The lambda captures nothing and takes its context by value, so the coroutine's frame holds all
  // it needs after the lambda object is gone.
  return [](RouteTaskContext context) -> awaitable<void> {
    LanDiscoverySettings settings = lan_discovery_settings(context.records, context.room_id);
    auto task = run_lan_discovery(context.room_id, context.records, context.events, std::move(settings));
    co_await std::move(task);
  };
}

}  // namespace morvel
