/*
 * Carries one relay connection from the choice of host to the last LinkDown. connect_relay_direct
 * tries the hosts one after another through join_relay_host, which opens the socket, sends the
 * join and checks the welcome. The joined socket is then wrapped in three callbacks, so that
 * run_relay_after_join needs to know nothing of the transport. That function depends on its order:
 * the join is logged before its text is wiped, the connected status goes out before members are
 * admitted, and the session runs only after both. The small helpers at the top hold the records
 * lock just for one lookup and never across a co_await.
 */
#include "routes/relay_connect.h"

#include <memory>
#include <vector>

#include "channel/mailbox_watch.h"
#include "channel/route_gates.h"
#include "common/signals.h"
#include "morvel/encoding.h"
#include "morvel/relay.h"
#include "morvel/secret.h"
#include "network/relay_socket.h"
#include "system/transparency.h"

namespace morvel {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

Result<RelayJoined> refused(RelayJoined& joined, std::string_view text) {
  // Wipes the secret at once, without waiting for the destructor of `joined` at the end of the
  // caller's coroutine.
  wipe_string(joined.join_text);
  return err_text(text);
}

// Sets `key` of the open room's `extra` to `value`; a broken lock or a room that is not open skips it.
void set_room_extra(const SharedRecords& records, std::string_view room_id, std::string_view key,
                    Json value) {
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return;
  const auto room = (*guard)->rooms.find(room_id);
  if (room == (*guard)->rooms.end()) return;
  Json& extra = room->second.meta.extra;
  // Setting a key needs an object, so an `extra` of another type is replaced by an empty one and
  // its old value is lost.
  if (!extra.is_object()) extra = Json::object();
  extra[std::string(key)] = std::move(value);
}

// The room's mailbox-watch channel, when the room is open and has one.
std::optional<WatchWriter<MailboxWatchState>> room_watch_writer(const SharedRecords& records,
                                                                std::string_view room_id) {
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return std::nullopt;
  const auto room = (*guard)->rooms.find(room_id);
  if (room == (*guard)->rooms.end() || !room->second.mailbox_watch) return std::nullopt;
  // The writer is returned by value, so the caller can use it after the lock is released.
  return room->second.mailbox_watch->writer();
}

// Closes the link queue when the connection goes, whatever way it goes, so that the LinkHandles the
// transport holds report closed.
struct LinkQueueClose {
  std::shared_ptr<BoundedQueue<LinkMessage>> queue;
  // Held by reference: the function must outlive this object. Here it is the `close` of the
  // RelayConnection that run_relay_after_join's caller owns.
  const std::function<void()>& close;
  ~LinkQueueClose() {
    queue->close();
    close();
  }
};

// Takes the socket and the text by value, so the coroutine frame keeps both alive even when the
// lambda that started it has returned.
awaitable<Result<void>> write_watch_request(std::shared_ptr<RelaySocket> socket, std::string text,
                                            std::chrono::milliseconds limit) {
  const RelayWrite sent = co_await socket->write_text(std::move(text), limit);
  if (sent == RelayWrite::sent) co_return Result<void>();
  // Whatever is neither sent nor timed out counts as a failed send.
  co_return err_text(sent == RelayWrite::timed_out ? kRelayWatchSendTimeout : kRelayWatchSendFailed);
}

}  // namespace

RelayJoined::~RelayJoined() { wipe_string(join_text); }

// `invitation` and `environment` are references used after suspension points, so the caller must
// keep both alive until the result is there.
awaitable<Result<RelayJoined>> join_relay_host(std::string host, const RoomInvitation& invitation,
                                               const RelayEnvironment& environment) {
  const RelayTiming& timing = environment.timing;
  // The room id is appended to the path unescaped: host `H` and id `abc` give `H/v1/rooms/abc`.
  // The caller has to check the id's characters first, as connect_relay_direct does.
  Result<std::unique_ptr<RelaySocket>> opened =
      co_await RelaySocket::open(host + std::string(kRelayRoomPath) + invitation.invite.relay_room_id,
                                 environment.extra_ca(), timing.connect_limit);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  RelayJoined joined;
  joined.socket = std::move(*opened);
  Json join = relay_join_request(invitation.invite, invitation.own_member_id);
  joined.join_text = compact(join);
  // The JSON tree holds the same secret as the text made from it, so it is wiped as soon as it has
  // been serialised.
  wipe_json(join);
  // `join_text` is kept after the send because run_relay_after_join still logs it; on each failure
  // below, refused() wipes it.
  const RelayWrite sent = co_await joined.socket->write_text(joined.join_text, timing.join_send_limit);
  if (sent != RelayWrite::sent) {
    co_return refused(joined, sent == RelayWrite::timed_out ? kRelayJoinTimeout : kRelayJoinFailed);
  }
  RelayIncoming first = co_await joined.socket->read(timing.welcome_limit);
  switch (first.kind) {
    case RelayIncoming::Kind::timed_out:
      co_return refused(joined, kRelayJoinTimeout);
    case RelayIncoming::Kind::ended:
      co_return refused(joined, kRelayClosed);
    case RelayIncoming::Kind::failed:
      co_return refused(joined, kRelayJoinFailed);
    case RelayIncoming::Kind::text:
    case RelayIncoming::Kind::binary:
    // A close reason that is not JSON therefore ends as kRelayWelcomeInvalid, and one that is JSON
    // but no valid welcome as kRelayJoinRefused.
    case RelayIncoming::Kind::closed:  // its reason is taken as the answer's text
      break;
  }
  std::optional<Json> welcome = parse_json(first.payload);
  if (!welcome) co_return refused(joined, kRelayWelcomeInvalid);
  if (!welcome_is_valid(*welcome, invitation.invite.expires_at, invitation.own_member_id)) {
    co_return refused(joined, kRelayJoinRefused);
  }
  // The raw text is kept beside the parsed welcome because the transparency record takes both.
  joined.welcome_text = std::move(first.payload);
  joined.welcome = std::move(*welcome);
  co_return joined;
}

// The parameters are values because this coroutine outlives the call that starts it. The callbacks
// built below refer to its `environment`, so they are usable only while this frame exists.
awaitable<std::string> connect_relay_direct(SharedRecords records, std::string room_id,
                                            RouteEventSender events, RelayEnvironment environment) {
  PolicyState& policy = environment.policy_state_ref();
  ServiceRecovery& recovery = environment.recovery_ref();
  const Clock& clock = environment.clock_ref();

  Result<RoomInvitation> invitation = load_room_invitation(records, room_id, clock);
  if (!invitation) co_return std::move(invitation.error());
  // The relay room id goes into the URL path: only URL-safe base64 characters may.
  if (invitation->invite.relay_room_id.empty() || has_invalid_id_char(invitation->invite.relay_room_id))
    co_return std::string(kRelayNoHostJoined);
  const std::vector<std::string> hosts =
      recovery.order_relay_endpoints(relay_endpoints_for(invitation->invite.relay_url));

  std::optional<RelayJoined> joined;
  std::string joined_host;
  for (const std::string& host : hosts) {
    // Asked again before each host, since an earlier attempt may have waited through several
    // limits and the confirmation may have lapsed meanwhile.
    if (!usage_confirmed_recently(policy)) co_return std::string(kSoftwareUnusable);
    const std::string one[] = {host};
    // The backoff is asked for this host alone. A host still backing off is skipped without a new
    // failure: with A backing off, B failing and C joining, only B gets a failure noted.
    if (recovery.service_backoff_remaining(one).count() != 0) continue;
    Result<RelayJoined> attempted = co_await join_relay_host(host, *invitation, environment);
    if (attempted) {
      joined = std::move(*attempted);
      joined_host = host;
      break;
    }
    recovery.note_endpoint_failure(host, attempted.error());
  }
  if (!joined) co_return std::string(kRelayNoHostJoined);

  RelayConnection connection;
  connection.host = joined_host;
  connection.join_text = std::move(joined->join_text);
  connection.welcome_text = std::move(joined->welcome_text);
  connection.welcome = std::move(joined->welcome);
  // The socket is shared out before `joined` is reset; from then on this pointer and the
  // callbacks' copies keep it open.
  std::shared_ptr<RelaySocket> socket = joined->socket;
  joined.reset();
  const RelayTiming& timing = environment.timing;
  // Not a coroutine itself: it passes its captures on as arguments, so the awaitable does not
  // depend on the lambda object.
  connection.send_watch = [socket, &timing](std::string text) -> awaitable<Result<void>> {
    return write_watch_request(socket, std::move(text), timing.watch_send_limit);
  };
  connection.run_session = [socket, &environment](RelaySessionState& state) {
    return run_relay_session(socket, state, environment);
  };
  connection.close = [socket] { socket->close(); };
  // The callee moves the invitation out, so `*invitation` must not be read after this call.
  co_return co_await run_relay_after_join(std::move(records), std::move(room_id), std::move(events),
                                          environment, *invitation, connection);
}

awaitable<std::string> run_relay_after_join(SharedRecords records, std::string room_id,
                                            RouteEventSender events, const RelayEnvironment& environment,
                                            RoomInvitation& joined_invitation, RelayConnection& connection) {
  PolicyState& policy = environment.policy_state_ref();
  ServiceRecovery& recovery = environment.recovery_ref();
  const Clock& clock = environment.clock_ref();
  const std::string& joined_host = connection.host;
  // Moved into a local optional so that it can be destroyed before the session, which may last
  // long, instead of living until the caller returns.
  std::optional<RoomInvitation> invitation(std::move(joined_invitation));
  // Joining alone counts as success for the host; a session that ends later can still add a
  // failure below.
  recovery.note_endpoint_success(joined_host);
  // A join text that does not parse is left out of the log, yet it is wiped all the same.
  if (std::optional<Json> join = parse_json(connection.join_text)) {
    record_transparency(room_id, kRouteInternet, kDirectionOutgoing, kStageTransportSent,
                        connection.join_text, *join);
    wipe_json(*join);
  }
  wipe_string(connection.join_text);
  record_transparency(room_id, kRouteInternet, kDirectionIncoming, kStageTransportReceived,
                      connection.welcome_text, connection.welcome);
  if (connection.bridged) set_room_extra(records, room_id, kRelayEndpointKey, joined_host);

  std::optional<RelayWatch> watch;
  // Without a recent confirmation only the watch request is left out; the connection still goes on
  // to its session.
  if (usage_confirmed_recently(policy)) {
    std::optional<MailboxWatchRequest> request = send_mailbox_watch_request(
        records, room_id, invitation->invite.relay_room_id, invitation->own_member_id, connection.welcome);
    if (request) {
      Result<void> sent = co_await connection.send_watch(request->text);
      if (!sent) {
        // Closed by hand because `close_on_exit` does not exist yet at this point. No connected
        // status has been published either.
        connection.close();
        co_return std::move(sent.error());
      }
      record_outgoing_internet_frame(room_id, request->text);
      // The room may have closed during the send. Without a writer, `watch` stays empty and the
      // session runs without it.
      if (std::optional<WatchWriter<MailboxWatchState>> writer = room_watch_writer(records, room_id)) {
        watch = RelayWatch{*writer, request->connection, std::move(request->receiver)};
      }
    }
  }

  // The session belongs to the network generation it announced itself under: a change from here on, even
  // before the session loop starts, ends it.
  const std::uint64_t generation = recovery.network_generation();
  Json status = Json::object();
  status["status"] = kRouteStatusConnected;
  status["connected"] = true;
  status["endpoint"] = joined_host;
  publish_network_epoch(events, kRouteInternet, std::move(status), generation);

  auto [queue, link] = make_link_queue(kRelayLinkCapacity);
  // From here on each way out closes the queue and the connection, including a refused member
  // below and the destruction of this coroutine while it is suspended.
  LinkQueueClose close_on_exit{queue, connection.close};
  // `allow_local` is true only for an invitation of mode "auto". The clock fields and the
  // generation are placeholders until the members have been admitted.
  RelaySessionState state{.room_id = room_id,
                          .records = records,
                          .own_member_id = invitation->own_member_id,
                          .allow_local = invitation->invite.mode == "auto",
                          .peers = {},
                          .queue = queue,
                          .link = link,
                          .events = events,
                          .generation = 0,
                          .last_pong = {},
                          .last_ping = {},
                          .send_counter = 0,
                          .pacer = {},
                          .pending = {},
                          .watch = std::move(watch)};
  for (const Json& member : connection.welcome["peers"]) {
    Result<void> admitted = co_await check_relay_peer(member, state.own_member_id, state.peers, link, events);
    // One member that fails the check ends the whole connection, not just that member's link.
    if (!admitted) co_return std::move(admitted.error());
  }
  invitation.reset();  // the room's secrets are not needed any more

  // Read after the admissions, which can suspend, so that their duration does not count towards
  // the first pong. One reading serves the pong, the ping and the pacer.
  const MonoInstant started = clock.monotonic();
  state.last_pong = started;
  state.last_ping = started;
  state.pacer = RelayPacer{started, started};
  state.generation = generation;
  set_room_extra(records, room_id, kRelayConnectedKey, true);
  // Wall time, because run_relay_route later subtracts it from a wall time to judge how long the
  // connection lasted.
  set_room_extra(records, room_id, kRelayConnectedSinceKey, clock.wall_ms());

  std::string ended = co_await connection.run_session(state);

  // Only the flag is reset. The start time stays, since run_relay_route reads it once this
  // coroutine has ended.
  set_room_extra(records, room_id, kRelayConnectedKey, false);
  // Covers the members still in the table when the session ends. A down event that cannot be
  // posted does not stop the others.
  for (const auto& [member, connection] : state.peers) {
    RouteEvent down = LinkDownEvent{member, std::string(kRouteInternet), connection};
    (void)co_await post_relay_event(events, std::move(down));
  }
  // A room that may no longer use transport, through its own state or the policy, is no fault of
  // the host, so nothing is noted against it then.
  if (room_transport_allowed(records, room_id, policy, clock))
    recovery.note_endpoint_failure(joined_host, ended);
  co_return ended;
}

}  // namespace morvel
