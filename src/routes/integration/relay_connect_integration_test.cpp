// The relay connection against the local publisher double over real TLS and WebSocket on loopback: the
// upgrade and its headers, join and welcome with every failure text, the members' LinkUps and LinkDowns,
// frames both ways with their receipts, the heartbeat, and the route task's statuses and schedule.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <map>

#include "network/relay_socket.h"
#include "relay_fixture.h"
#include "routes/relay_connect.h"
#include "routes/relay_route.h"
#include "system/transparency.h"

namespace morvel::testing_relay {
namespace {

namespace asio = boost::asio;

bool any_event(const LinkUpEvent&) { return true; }

class RelayConnectTest : public RelayTest {
 protected:
  std::unique_ptr<Device> device(std::uint8_t seed = 1, std::size_t host = 3) {
    return std::make_unique<Device>(relay_room_code(seed, relay_url(host)));
  }
  // Ends a running connection of `d` from the transport's side: the reconnect marker to a member it knows.
  static void send_marker(const LinkUpEvent& up) {
    ASSERT_EQ(
        up.link.offer(LinkMessage{up.member_id, up.connection_id, Json("__morvel_local_route_reconnect_v1")}),
        QueueOffer::accepted);
  }
};

TEST_F(RelayConnectTest, WelcomePeersBecomeLinkUpsAndTeardownPostsLinkDowns) {
  std::vector<std::unique_ptr<Device>> others;
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < 3; ++i) {
    others.push_back(device());
    running.push_back(connect(*others.back()));
    ASSERT_TRUE(others.back()->wait_for<StatusEvent>(
        [](const StatusEvent& s) { return s.status["connected"] == true; }));
  }
  auto d = device();
  auto connection = connect(*d);
  for (const auto& other : others) {
    const std::string member = other->member_id;
    ASSERT_TRUE(d->wait_for<LinkUpEvent>([&](const LinkUpEvent& up) { return up.member_id == member; }))
        << "no LinkUp for a member of the welcome";
  }
  std::optional<StatusEvent> connected =
      d->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["connected"] == true; });
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->route, "internet");
  EXPECT_EQ(compact(connected->status), R"({"status":"connected","connected":true,"endpoint":")" +
                                            relay_url(0) + R"(","networkEpoch":0})");
  EXPECT_EQ(d->count<LinkUpEvent>(), 3u);
  std::optional<LinkUpEvent> up = d->wait_for<LinkUpEvent>(any_event);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->route, "internet");
  EXPECT_TRUE(up->preferred);
  // The session runs: the room says so.
  for (int i = 0; i < 400 && d->extra().value("relayConnected", false) != true; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(d->extra()["relayConnected"], true);
  const Json since = d->extra()["relayConnectedSince"];
  EXPECT_TRUE(since.is_number_unsigned());

  send_marker(*up);
  EXPECT_EQ(wait(connection), kRelaySessionRecovering);
  EXPECT_EQ(d->count<LinkDownEvent>(), 3u);
  for (const auto& other : others) {
    const std::string member = other->member_id;
    EXPECT_TRUE(
        d->wait_for<LinkDownEvent>([&](const LinkDownEvent& down) { return down.member_id == member; }, 0ms));
  }
  EXPECT_TRUE(up->link.closed());
  EXPECT_EQ(d->extra()["relayConnected"], false);
  EXPECT_TRUE(json_equal(d->extra()["relayConnectedSince"], since));
  // The join and the welcome are in the transparency log, the join's token is not shown.
  const Json log = transparency_summary(d->room_id)["events"];
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["direction"], "outgoing");
  EXPECT_EQ(log[0]["envelope"]["type"], "join");
  EXPECT_EQ(log[0]["envelope"]["token"], "[redacted]");
  EXPECT_EQ(log[1]["direction"], "incoming");
  EXPECT_EQ(log[1]["envelope"]["type"], "welcome");

  // The other members saw this device come and go.
  const std::string member = d->member_id;
  for (const auto& other : others) {
    EXPECT_TRUE(other->wait_for<LinkUpEvent>([&](const LinkUpEvent& u) { return u.member_id == member; }));
    EXPECT_TRUE(
        other->wait_for<LinkDownEvent>([&](const LinkDownEvent& l) { return l.member_id == member; }));
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    leave_room(*others[i]);
    EXPECT_EQ(wait(running[i]), kRelaySuspended);
  }
}

TEST_F(RelayConnectTest, HandshakeCarriesOnlyTheListedHeaders) {
  auto d = device();
  EXPECT_EQ(join_text(*d, relay_url(1)), "joined");
  const Json handshakes = admin("/relay/handshakes");
  ASSERT_TRUE(handshakes.is_array());
  ASSERT_FALSE(handshakes.empty());
  std::vector<std::string> names;
  for (const Json& header : handshakes.back()) {
    std::string name = header[0].get<std::string>();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  for (const Json& header : handshakes.back()) {
    if (header[0] == "Host") {
      EXPECT_EQ(header[1], "127.0.0.1:" + std::to_string(sim_->entry_ports()[1]));
    }
  }
}

TEST_F(RelayConnectTest, EveryAttemptFailureText) {
  auto d = device();
  // Short enough for a quick test, long enough for a loaded machine to answer a join.
  environment_.timing.welcome_limit = 2s;
  struct Case {
    const char* name;
    Json knobs;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"upgrade refused with 503", Json::object({{"upgradeStatus", 503}}), "RELAY_HTTP_503"},
      {"upgrade refused with 404", Json::object({{"upgradeStatus", 404}}), "RELAY_HTTP_404"},
      {"no welcome", Json::object({{"omitWelcome", true}}), kRelayJoinTimeout},
      {"welcome too late", Json::object({{"welcomeDelayMs", 4000}}), kRelayJoinTimeout},
      {"welcome not JSON", Json::object({{"welcomeText", "hello"}}), kRelayWelcomeInvalid},
      {"welcome of another type", Json::object({{"welcomeText", R"({"type":"hello"})"}}), kRelayJoinRefused},
      {"wrong expiresAt", Json::object({{"welcomeExpiresAt", 5}}), kRelayJoinRefused},
      {"as it should be", Json::object(), "joined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_relay_knobs(c.knobs);
    EXPECT_EQ(join_text(*d, relay_url(2)), c.text);
  }
  set_relay_knobs(Json::object());
  // Nobody listening.
  asio::io_context scratch;
  asio::ip::tcp::acceptor closed(scratch, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string closed_url = "wss://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  EXPECT_EQ(join_text(*d, closed_url), kRelayConnectFailed);
  // A listener that accepts and never speaks TLS.
  asio::ip::tcp::acceptor silent(scratch, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  environment_.timing.connect_limit = 500ms;
  EXPECT_EQ(join_text(*d, "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port())),
            kRelayConnectTimeout);
  environment_.timing.connect_limit = RelayTiming{}.connect_limit;
  // The double's certificate without its CA: the check stays on and refuses it.
  environment_.extra_ca_file = "";
  EXPECT_EQ(join_text(*d, relay_url(2)), kRelayConnectFailed);
}

TEST_F(RelayConnectTest, TwoBuiltInRefusalsStartTheServiceBackoffAndSkipTheRest) {
  set_relay_knobs(Json::object({{"upgradeStatus", 503}}));
  auto d = device(2, 0);
  const std::size_t before = admin("/relay/handshakes").size();
  auto connection = connect(*d);
  EXPECT_EQ(wait(connection), kRelayNoHostJoined);
  // Two hosts refused with 503; the back-off then held back the other two.
  EXPECT_EQ(admin("/relay/handshakes").size() - before, 2u);
  EXPECT_GT(recovery_->service_backoff_remaining(builtin_).count(), 25'000);
  EXPECT_EQ(d->count<LinkUpEvent>(), 0u);
}

TEST_F(RelayConnectTest, FramesBothWaysWithReceipts) {
  auto a = device(3);
  auto b = device(3);
  auto running_a = connect(*a);
  ASSERT_TRUE(a->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["connected"] == true; }));
  auto running_b = connect(*b);
  std::optional<LinkUpEvent> a_to_b = a->wait_for<LinkUpEvent>(any_event);
  std::optional<LinkUpEvent> b_to_a = b->wait_for<LinkUpEvent>(any_event);
  ASSERT_TRUE(a_to_b && b_to_a);
  EXPECT_EQ(a_to_b->member_id, b->member_id);
  EXPECT_EQ(b_to_a->member_id, a->member_id);

  const Json frame = Json::object({{"t", "enc"}, {"v", 1}, {"ct", "payload-one"}});
  ASSERT_EQ(a_to_b->link.offer(LinkMessage{a_to_b->member_id, a_to_b->connection_id, frame}),
            QueueOffer::accepted);
  std::optional<FrameEvent> got = b->wait_for<FrameEvent>([](const FrameEvent&) { return true; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->member_id, a->member_id);
  EXPECT_EQ(got->route, "internet");
  EXPECT_EQ(got->connection_id, b_to_a->connection_id);
  EXPECT_TRUE(json_equal(got->frame, frame));
  // A stale connection id is dropped silently; the next item still goes.
  ASSERT_EQ(a_to_b->link.offer(LinkMessage{a_to_b->member_id, "stale-connection", frame}),
            QueueOffer::accepted);
  const Json second = Json::object({{"t", "enc"}, {"ct", "two"}});
  ASSERT_EQ(a_to_b->link.offer(LinkMessage{a_to_b->member_id, a_to_b->connection_id, second}),
            QueueOffer::accepted);
  ASSERT_TRUE(b->wait_for<FrameEvent>([&](const FrameEvent& f) { return json_equal(f.frame, second); }));
  EXPECT_EQ(b->count<FrameEvent>(), 2u);

  // The receipt of the first send is confirmed against this device's own digests.
  auto find_stage = [&](Device& d, std::string_view stage) -> std::optional<Json> {
    for (int i = 0; i < 400; ++i) {
      const Json summary = transparency_summary(d.room_id);
      for (const Json& record : summary["events"]) {
        if (record["stage"] == stage) return record;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  };
  std::optional<Json> confirmed = find_stage(*a, kStageServerConfirmed);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->at("receipt")["verified"], true);
  EXPECT_EQ(confirmed->at("receipt")["verification"], "matching-server-report");
  EXPECT_EQ(confirmed->at("receipt")["forwardedPacketMatches"], true);

  // A tampered receipt is reported, not confirmed.
  set_relay_knobs(Json::object({{"tamperReceipts", true}}));
  ASSERT_EQ(a_to_b->link.offer(LinkMessage{a_to_b->member_id, a_to_b->connection_id, frame}),
            QueueOffer::accepted);
  std::optional<Json> reported = find_stage(*a, kStageServerReported);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->at("receipt")["verified"], false);
  EXPECT_EQ(reported->at("receipt")["serverFrameDigest"], std::string(64, '0'));

  // A refusal because the member is gone withdraws the member's link.
  set_relay_knobs(Json::object({{"rejectSends", true}}));
  ASSERT_EQ(a_to_b->link.offer(LinkMessage{a_to_b->member_id, a_to_b->connection_id, frame}),
            QueueOffer::accepted);
  std::optional<LinkDownEvent> down =
      a->wait_for<LinkDownEvent>([&](const LinkDownEvent& l) { return l.member_id == b->member_id; });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->connection_id, a_to_b->connection_id);
  ASSERT_TRUE(find_stage(*a, kStageServerRejected));
  set_relay_knobs(Json::object());

  set_relay_knobs(Json::object());

  // B's session ends; A was already without B and posts no second LinkDown. A ends when its room is left.
  send_marker(*b_to_a);
  EXPECT_EQ(wait(running_b), kRelaySessionRecovering);
  leave_room(*a);
  EXPECT_EQ(wait(running_a), kRelaySuspended);
  EXPECT_EQ(a->count<LinkDownEvent>(), 1u);
}

TEST_F(RelayConnectTest, TextThatIsNotJsonEndsTheSession) {
  set_relay_knobs(Json::object({{"garbage", "not json"}}));
  auto d = device(7);
  auto running = connect(*d);
  EXPECT_EQ(wait(running), kRelayResponseInvalid);
}

TEST_F(RelayConnectTest, HeartbeatKeepsASilentSessionAndMissingPongsEndIt) {
  environment_.timing.tick = 50ms;
  environment_.timing.ping_interval = 150ms;
  environment_.timing.silence_limit = 1000ms;
  auto d = device(4);
  auto running = connect(*d);
  ASSERT_TRUE(d->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["connected"] == true; }));
  // Answered pings keep it up well past the silence limit.
  EXPECT_EQ(running.wait_for(2500ms), std::future_status::timeout);
  set_relay_knobs(Json::object({{"ignorePings", true}}));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(wait(running, 10s), kRelayUnresponsive);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
}

// The pacer over a real socket: beyond its 250 ms allowance a burst of small frames leaves at most one frame
// per 15.625 ms, so the last of 40 cannot arrive sooner than 39 intervals less the allowance after the burst
// was handed over.
TEST_F(RelayConnectTest, TheSenderPacesItsFramesOverTheWire) {
  auto a = device(8);
  auto running_a = connect(*a);
  ASSERT_TRUE(a->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["connected"] == true; }));
  auto b = device(8);
  auto running_b = connect(*b);
  std::optional<LinkUpEvent> a_to_b = a->wait_for<LinkUpEvent>(any_event);
  ASSERT_TRUE(a_to_b && b->wait_for<LinkUpEvent>(any_event));
  constexpr int kFrames = 40;
  const auto handed = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const Json frame = Json::object({{"t", "enc"}, {"v", 1}, {"ct", "paced-" + std::to_string(i)}});
    ASSERT_EQ(a_to_b->link.offer(LinkMessage{a_to_b->member_id, a_to_b->connection_id, frame}),
              QueueOffer::accepted);
    if (!a_to_b->link.has_free_slot()) {
      ASSERT_TRUE(b->wait_for<FrameEvent>([&](const FrameEvent&) { return true; }));
    }
  }
  ASSERT_TRUE(b->wait_for<FrameEvent>(
      [&](const FrameEvent& f) { return f.frame["ct"] == "paced-" + std::to_string(kFrames - 1); }));
  const auto spent = std::chrono::steady_clock::now() - handed;
  EXPECT_GE(spent, kRelayFrameSpacing * (kFrames - 1) - kRelayBurst);
  leave_room(*a);
  leave_room(*b);
  wait(running_a);
  wait(running_b);
}

// Packets are no answer to a ping: a session whose pongs stop ends at its silence limit however busy the
// room's traffic keeps it.
TEST_F(RelayConnectTest, PacketsDoNotStandInForMissingPongs) {
  const RelayTiming lasting = environment_.timing;
  environment_.timing.tick = 50ms;
  environment_.timing.ping_interval = 150ms;
  environment_.timing.silence_limit = 1000ms;
  auto a = device(6);
  auto running_a = connect(*a);
  environment_.timing = lasting;  // the sender keeps its session
  ASSERT_TRUE(a->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["connected"] == true; }));
  auto b = device(6);
  auto running_b = connect(*b);
  std::optional<LinkUpEvent> b_to_a = b->wait_for<LinkUpEvent>(any_event);
  ASSERT_TRUE(b_to_a);
  set_relay_knobs(Json::object({{"ignorePings", true}}));
  const auto stopped = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (running_a.wait_for(100ms) == std::future_status::timeout &&
         std::chrono::steady_clock::now() - stopped < 10s) {
    const Json frame =
        Json::object({{"t", "enc"}, {"v", 1}, {"ct", "keeps-coming-" + std::to_string(sent++)}});
    b_to_a->link.offer(LinkMessage{b_to_a->member_id, b_to_a->connection_id, frame});
  }
  EXPECT_EQ(wait(running_a, 1s), kRelayUnresponsive);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  EXPECT_GE(a->count<FrameEvent>(), 3u) << "packets arrived while the pongs were missing";
  set_relay_knobs(Json::object());
  leave_room(*b);
  wait(running_b);
}

TEST_F(RelayConnectTest, SessionEndsWhenTheNetworkChangesOrTheGateCloses) {
  environment_.timing.tick = 50ms;
  auto d = device(5);
  auto running = connect(*d);
  ASSERT_TRUE(d->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["connected"] == true; }));
  recovery_->reset_service_recovery();
  EXPECT_EQ(wait(running), kRelayNetworkChanged);

  auto again = connect(*d);
  ASSERT_TRUE(d->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["networkEpoch"] == 1; }));
  begin_policy_recheck(policy_.state);
  EXPECT_EQ(wait(again), kRelaySuspended);
  // The gate closed: no further attempt is made.
  auto refused = connect(*d);
  EXPECT_EQ(wait(refused), kSoftwareUnusable);
}

TEST_F(RelayConnectTest, RouteTaskStatusesAndRetry) {
  set_relay_knobs(Json::object({{"upgradeStatus", 503}, {"upgradeStatusListeners", Json::array({0})}}));
  // A room whose relay address is not built-in makes one attempt per connection.
  auto d = std::make_unique<Device>(
      relay_room_code(6, "wss://localhost:" + std::to_string(sim_->entry_ports()[0])));
  asio::cancellation_signal stop;
  RouteTaskContext context{d->records, d->room_id, d->member_id, RouteEventSender(d->events)};
  auto task = asio::co_spawn(asio::make_strand(io_), run_relay_route(context, environment_),
                             asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  // The n-th status the task published (from 1), waiting up to 10 s for it.
  auto status_number = [&](std::size_t n) -> std::optional<Json> {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      d->count<StatusEvent>();
      std::vector<Json> statuses;
      for (const RouteEvent& event : d->log) {
        if (const auto* status = std::get_if<StatusEvent>(&event)) statuses.push_back(status->status);
      }
      if (statuses.size() >= n) return statuses[n - 1];
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  };
  std::optional<Json> first = status_number(1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["status"], "connecting");
  EXPECT_EQ((*first)["failedAttempts"], 0);
  EXPECT_FALSE(first->contains("retryInSeconds"));
  std::optional<Json> failed = status_number(2);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["status"], "recovering");
  EXPECT_EQ((*failed)["lastError"], "RELAY_UNAVAILABLE");
  EXPECT_EQ((*failed)["failedAttempts"], 1);
  EXPECT_EQ((*failed)["retryInSeconds"], 1);
  // About a second later the next attempt is announced as "recovering" without a delay.
  std::optional<Json> retrying = status_number(3);
  ASSERT_TRUE(retrying);
  EXPECT_EQ((*retrying)["status"], "recovering");
  EXPECT_FALSE(retrying->contains("lastError"));
  std::optional<Json> second = status_number(4);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["failedAttempts"], 2);
  EXPECT_EQ((*second)["retryInSeconds"], 2);
  // Let it connect: the next status is "connected".
  set_relay_knobs(Json::object());
  std::optional<Json> connected = status_number(6);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["status"], "connected");
  asio::post(asio::make_strand(io_), [&stop] { stop.emit(asio::cancellation_type::all); });
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
}

TEST_F(RelayConnectTest, RouteTaskWaitsOutTheServiceBackoffForBuiltInHostsOnly) {
  ASSERT_TRUE(recovery_->note_service_overload(relay_url(0), 503, "Control unavailable"));
  auto held = std::make_unique<Device>(relay_room_code(10, relay_url(0)));
  auto free = std::make_unique<Device>(
      relay_room_code(11, "wss://localhost:" + std::to_string(sim_->entry_ports()[1])));
  asio::cancellation_signal stop_held, stop_free;
  auto run = [&](Device& d, asio::cancellation_signal& stop) {
    RouteTaskContext context{d.records, d.room_id, d.member_id, RouteEventSender(d.events)};
    return asio::co_spawn(asio::make_strand(io_), run_relay_route(context, environment_),
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  };
  auto held_task = run(*held, stop_held);
  auto free_task = run(*free, stop_free);
  std::optional<StatusEvent> waiting = held->wait_for<StatusEvent>([](const StatusEvent&) { return true; });
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status["status"], "recovering");
  EXPECT_EQ(waiting->status["lastError"], "SERVICE_RECOVERING");
  EXPECT_GE(waiting->status["retryInSeconds"].get<int>(), 25);
  // A room whose relay address is not built-in is not held back.
  EXPECT_TRUE(
      free->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["connected"] == true; }));
  EXPECT_EQ(held->count<StatusEvent>(), 1u);
  // Clearing the back-off wakes the waiting task at once.
  recovery_->clear_service_backoff();
  EXPECT_TRUE(
      held->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["connected"] == true; }));
  for (auto* stop : {&stop_held, &stop_free}) {
    asio::post(asio::make_strand(io_), [stop] { stop->emit(asio::cancellation_type::all); });
  }
  EXPECT_EQ(held_task.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(free_task.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace morvel::testing_relay

namespace morvel::testing_relay {
namespace {

class RelayWatchTest : public RelayTest {};

// Polls the room's watch state until `done` holds (at most 10 s).
bool wait_watch(Device& d, const std::function<bool(const MailboxWatchState&)>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done(d.watch_state())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(RelayWatchTest, SignedRequestIsAcceptedAndDepositsWakeTheMailbox) {
  Device d(relay_room_code(8, relay_url(0)));
  auto running = start(connect_relay_direct(d.records, d.room_id, RouteEventSender(d.events), environment_));
  // The double checks the signature over [relay room id, peer id, connection id, address] before it answers
  // "mailbox-watching".
  ASSERT_TRUE(wait_watch(d, [](const MailboxWatchState& s) { return s.watching; }));
  EXPECT_EQ(d.watch_state().connection, 1u);
  EXPECT_EQ(d.watch_state().ready_count, 0u);
  admin("/relay/deposit",
        compact(Json::object({{"roomId", d.relay_room_id}, {"address", d.mailbox_address}})));
  ASSERT_TRUE(wait_watch(d, [](const MailboxWatchState& s) { return s.ready_count == 1; }));
  // Another mailbox's deposit changes nothing.
  admin("/relay/deposit",
        compact(Json::object({{"roomId", d.relay_room_id}, {"address", "another-address"}})));
  // The request went out and the events came in through the transparency log, and reached no route event.
  const Json summary = transparency_summary(d.room_id);
  std::vector<std::string> types;
  for (const Json& record : summary["events"]) types.push_back(record["envelope"].value("type", ""));
  EXPECT_NE(std::find(types.begin(), types.end(), "mailbox-watch"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "mailbox-watching"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "mailbox-ready"), types.end());
  EXPECT_EQ(d.count<FrameEvent>(), 0u);

  // A reconnect begins a new watch; a welcome that does not offer it sends no request.
  recovery_->reset_service_recovery();
  EXPECT_EQ(wait(running), kRelayNetworkChanged);
  set_relay_knobs(Json::object({{"capabilities", Json::array()}}));
  auto again = start(connect_relay_direct(d.records, d.room_id, RouteEventSender(d.events), environment_));
  ASSERT_TRUE(d.wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["networkEpoch"] == 1; }));
  EXPECT_EQ(d.watch_state().connection, 1u);
  leave_room(d);
  EXPECT_EQ(wait(again), kRelaySuspended);
}

}  // namespace
}  // namespace morvel::testing_relay

namespace morvel::testing_relay {
namespace {

class RelayLoadTest : public RelayTest {};

// Eight devices in one room exchange 1,000 frames through the double: each arrives exactly once, in the
// order its sender sent it to that member.
TEST_F(RelayLoadTest, EightDevicesThousandFramesExactlyOnceInOrder) {
  constexpr int kDevices = 8;
  constexpr int kRounds = 125;  // 8 × 125 = 1,000 frames
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<Device>(relay_room_code(9, relay_url(0))));
    Device& d = *devices.back();
    running.push_back(
        start(connect_relay_direct(d.records, d.room_id, RouteEventSender(d.events), environment_)));
    ASSERT_TRUE(d.wait_for<StatusEvent>([](const StatusEvent& s) { return s.status["connected"] == true; }));
  }
  // Every device has a link to every other.
  std::vector<std::map<std::string, LinkUpEvent>> links(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    for (int j = 0; j < kDevices; ++j) {
      if (i == j) continue;
      const std::string member = devices[j]->member_id;
      std::optional<LinkUpEvent> up =
          devices[i]->wait_for<LinkUpEvent>([&](const LinkUpEvent& u) { return u.member_id == member; });
      ASSERT_TRUE(up);
      links[i].emplace(member, *up);
    }
  }
  std::map<std::string, int> index_of;
  for (int i = 0; i < kDevices; ++i) index_of[devices[i]->member_id] = i;

  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kDevices; ++i) {
      const int target = (i + 1 + round % (kDevices - 1)) % kDevices;
      const LinkUpEvent& link = links[i].at(devices[target]->member_id);
      const Json frame = Json::object({{"t", "enc"}, {"s", i}, {"n", round}});
      int tries = 0;
      while (link.link.offer(LinkMessage{link.member_id, link.connection_id, frame}) == QueueOffer::full) {
        ASSERT_LT(++tries, 20'000) << "the link queue stayed full";
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  // Collect until all 1,000 arrived (bounded), then check order and uniqueness per sender and receiver.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::size_t total = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    total = 0;
    for (auto& d : devices) total += d->count<FrameEvent>();
    if (total >= kDevices * kRounds) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);  // a duplicate would arrive right behind
  total = 0;
  for (int r = 0; r < kDevices; ++r) {
    std::map<int, int> last_round;  // sender -> the last round received from it
    for (const RouteEvent& event : devices[r]->log) {
      const auto* frame = std::get_if<FrameEvent>(&event);
      if (frame == nullptr) continue;
      ++total;
      const int sender = frame->frame["s"].get<int>();
      const int round = frame->frame["n"].get<int>();
      EXPECT_EQ(index_of.at(frame->member_id), sender);
      EXPECT_EQ((sender + 1 + round % (kDevices - 1)) % kDevices, r) << "delivered to the wrong member";
      auto [at, fresh] = last_round.try_emplace(sender, round);
      if (!fresh) {
        EXPECT_GT(round, at->second) << "out of order or repeated";
        at->second = round;
      }
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kDevices * kRounds));
  for (int i = 0; i < kDevices; ++i) leave_room(*devices[i]);
  for (auto& r : running) EXPECT_EQ(wait(r), kRelaySuspended);
}

}  // namespace
}  // namespace morvel::testing_relay
