// How a relay connection fails and ends against a misbehaving publisher double, over real TLS and WebSocket
// on loopback: each attempt failure and each end of a joined session with its exact text, and what the route
// does next (the next entry host, the LinkDowns, the host counted as failed, the retry).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "network/relay_socket.h"
#include "relay_fixture.h"
#include "routes/relay_connect.h"
#include "routes/relay_route.h"

namespace morvel::testing_relay {
namespace {

namespace asio = boost::asio;

bool connected(const StatusEvent& s) { return s.status["connected"] == true; }

class RelayFailureTest : public RelayTest {
 protected:
  // A device in the room of `seed` whose relay address is the built-in one (all four entry hosts).
  std::unique_ptr<Device> device(std::uint8_t seed) {
    return std::make_unique<Device>(relay_room_code(seed, relay_url(0)));
  }
  // True when the last failure of `host` keeps it behind `other` in the order the next connection tries.
  bool counted_as_failed(const std::string& host, const std::string& other) {
    const std::string both[] = {host, other};
    const std::vector<std::string> order = recovery_->order_relay_endpoints(both);
    return !order.empty() && order.front() == other;
  }
};

TEST_F(RelayFailureTest, EveryAttemptFailureTextOverTheWire) {
  auto d = device(1);
  struct Case {
    const char* name;
    Json knobs;
    std::string_view text;
    bool trust_test_ca = true;
  };
  const std::vector<Case> cases = {
      {"upgrade held past the connect limit", Json::object({{"upgradeDelayMs", 3000}}), kRelayConnectTimeout},
      {"connection dropped in place of the upgrade", Json::object({{"upgradeDrop", true}}),
       kRelayConnectFailed},
      {"server certificate from a CA the client does not trust", Json::object(), kRelayConnectFailed, false},
      {"join answered by dropping the connection", Json::object({{"joinAnswer", "drop"}}), kRelayClosed},
      {"join answered by a close message",
       Json::object({{"joinAnswer", "close"}, {"closeReason", "join refused"}}), kRelayWelcomeInvalid},
      // A close message's reason is taken as the answer: JSON that is no welcome is refused as one.
      {"close message whose reason is JSON",
       Json::object({{"joinAnswer", "close"}, {"closeReason", R"({"type":"welcome","v":1})"}}),
       kRelayJoinRefused},
      {"join answered by a frame with reserved bits", Json::object({{"joinAnswer", "badFrame"}}),
       kRelayJoinFailed},
      {"join answered by a message above the limit", Json::object({{"joinAnswer", "oversize"}}),
       kRelayJoinFailed},
      // A text message that is not UTF-8 breaks the WebSocket protocol: the connection fails as it is read.
      {"join answered by text that is not UTF-8", Json::object({{"joinAnswer", "invalidUtf8"}}),
       kRelayJoinFailed},
      // The first message is read as text whatever its type.
      {"welcome as a binary message", Json::object({{"welcomeBinary", true}}), "joined"},
      {"as it should be", Json::object(), "joined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_relay_knobs(c.knobs);
    RelayEnvironment environment = environment_;
    // The production connect limit, except where the case is about running past it.
    if (c.text == kRelayConnectTimeout) environment.timing.connect_limit = 1s;
    environment.timing.welcome_limit = 10s;
    if (!c.trust_test_ca) environment.extra_ca_file = std::string();
    EXPECT_EQ(join_text(*d, relay_url(2), environment), c.text);
  }
  set_relay_knobs(Json::object());
}

TEST_F(RelayFailureTest, FailedAttemptsMoveOnToTheNextHostAndCountAgainstTheirOwn) {
  struct Case {
    const char* name;
    Json misbehaviour;
  };
  const std::vector<Case> cases = {
      {"upgrade dropped", Json::object({{"upgradeDrop", true}})},
      {"join answered by a dropped connection", Json::object({{"joinAnswer", "drop"}})},
      {"join answered by a bad frame", Json::object({{"joinAnswer", "badFrame"}})},
      {"join answered by text that is not UTF-8", Json::object({{"joinAnswer", "invalidUtf8"}})},
  };
  std::uint8_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recovery_->note_endpoint_success(relay_url(0));  // the first entry host leads again
    Json knobs = c.misbehaviour;
    knobs["misbehaveListeners"] = Json::array({0, 1});
    set_relay_knobs(knobs);
    auto d = device(seed++);
    auto running = connect(*d);
    std::optional<StatusEvent> status = d->wait_for<StatusEvent>(connected);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status["endpoint"], relay_url(2)) << "the two misbehaving hosts were not passed over";
    EXPECT_TRUE(counted_as_failed(relay_url(0), relay_url(3)));
    EXPECT_TRUE(counted_as_failed(relay_url(1), relay_url(3)));
    leave_room(*d);
    EXPECT_EQ(wait(running), kRelaySuspended);
  }
  set_relay_knobs(Json::object());
}

TEST_F(RelayFailureTest, EveryWayTheRelayEndsASession) {
  environment_.timing.tick = 50ms;
  // A member that stays: each session under test sees it come up and go down with the session.
  auto stays = device(2);
  auto staying = connect(*stays);
  ASSERT_TRUE(stays->wait_for<StatusEvent>(connected));
  struct Case {
    const char* name;
    Json knobs;
    std::string_view text;
    int frames_first = 0;  // frames the session sends to the staying member before the relay ends it
  };
  const std::vector<Case> cases = {
      {"connection dropped", Json::object({{"endSession", "drop"}}), kRelayClosed},
      {"close message", Json::object({{"endSession", "close"}}), kRelayClosed},
      {"frame with reserved bits", Json::object({{"endSession", "badFrame"}}), kRelayReadFailed},
      {"message above the limit", Json::object({{"endSession", "oversize"}}), kRelayReadFailed},
      {"text that is not UTF-8", Json::object({{"endSession", "invalidUtf8"}}), kRelayReadFailed},
      {"connection dropped after two frames", Json::object({{"endSession", "drop"}, {"endAfterSends", 2}}),
       kRelayClosed, 2},
      {"close message after three frames", Json::object({{"endSession", "close"}, {"endAfterSends", 3}}),
       kRelayClosed, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recovery_->note_endpoint_success(relay_url(0));
    set_relay_knobs(c.knobs);
    auto d = device(2);
    auto running = connect(*d);
    std::optional<StatusEvent> status = d->wait_for<StatusEvent>(connected);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status["endpoint"], relay_url(0));
    const std::string staying_member = stays->member_id;
    std::optional<LinkUpEvent> up =
        d->wait_for<LinkUpEvent>([&](const LinkUpEvent& u) { return u.member_id == staying_member; });
    ASSERT_TRUE(up);
    set_relay_knobs(Json::object());  // the staying member's next sends are not affected
    const std::size_t frames_before = stays->count<FrameEvent>();
    for (int i = 0; i < c.frames_first; ++i) {
      ASSERT_EQ(up->link.offer(LinkMessage{up->member_id, up->connection_id, Json::object({{"n", i}})}),
                QueueOffer::accepted);
    }
    EXPECT_EQ(wait(running), c.text);
    // The frames sent before the end arrived.
    for (int i = 0; i < c.frames_first; ++i) {
      EXPECT_TRUE(stays->wait_for<FrameEvent>([&](const FrameEvent& f) { return f.frame["n"] == i; }, 10s,
                                              frames_before));
    }
    // What the connection leaves behind: the staying member's link withdrawn, the room no longer connected,
    // the host counted as failed, and the staying member told that this one went.
    EXPECT_TRUE(d->wait_for<LinkDownEvent>(
        [&](const LinkDownEvent& l) {
          return l.member_id == staying_member && l.connection_id == up->connection_id;
        },
        0ms));
    EXPECT_TRUE(up->link.closed());
    EXPECT_EQ(d->extra()["relayConnected"], false);
    EXPECT_TRUE(counted_as_failed(relay_url(0), relay_url(1)));
    const std::string gone = d->member_id;
    EXPECT_TRUE(stays->wait_for<LinkDownEvent>([&](const LinkDownEvent& l) { return l.member_id == gone; }));
  }
  set_relay_knobs(Json::object());
  leave_room(*stays);
  EXPECT_EQ(wait(staying), kRelaySuspended);
}

// A relay that stops reading a member's connection backs its writes up. A write that the relay does not take
// up ends the session as a failed send: when the relay then drops the connection (the write fails), and when
// it keeps it open without reading (the write is given up at the silence limit instead of holding the
// session for ever: the ticks that would end a silent session wait for the write).
TEST_F(RelayFailureTest, WritesTheRelayNoLongerTakesEndTheSessionAsAFailedSend) {
  auto stays = device(3);
  auto staying = connect(*stays);
  ASSERT_TRUE(stays->wait_for<StatusEvent>(connected));
  struct Case {
    const char* name;
    Json knobs;
    std::chrono::milliseconds silence_limit;
    std::chrono::seconds ends_within;  // from the connection on
  };
  const std::vector<Case> cases = {
      {"the relay drops the stalled connection",
       Json::object({{"stallReadsMs", 4000}, {"endSession", "drop"}}), 55s, 20s},
      {"the relay keeps the stalled connection open", Json::object({{"stallReadsMs", 12'000}}), 6s, 11s},
  };
  // Frames of 600,000 bytes: a few seconds of them fill the socket buffers at the relay's pace.
  const Json frame = Json::object({{"t", "enc"}, {"ct", std::string(600'000, 'x')}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recovery_->note_endpoint_success(relay_url(0));
    environment_.timing.silence_limit = c.silence_limit;
    set_relay_knobs(c.knobs);
    const auto began = std::chrono::steady_clock::now();
    auto d = device(3);
    auto running = connect(*d);
    const std::string staying_member = stays->member_id;
    std::optional<LinkUpEvent> up =
        d->wait_for<LinkUpEvent>([&](const LinkUpEvent& u) { return u.member_id == staying_member; });
    ASSERT_TRUE(up);
    set_relay_knobs(Json::object());
    // Keep the link queue filled until the session ends (bounded).
    while (running.wait_for(20ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() - began < c.ends_within + 10s) {
      while (up->link.offer(LinkMessage{up->member_id, up->connection_id, frame}) == QueueOffer::accepted) {
      }
    }
    EXPECT_EQ(wait(running), kRelaySendFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.ends_within);
    EXPECT_TRUE(up->link.closed());
    EXPECT_TRUE(counted_as_failed(relay_url(0), relay_url(1)));
    const std::string gone = d->member_id;
    EXPECT_TRUE(
        stays->wait_for<LinkDownEvent>([&](const LinkDownEvent& l) { return l.member_id == gone; }, 20s));
  }
  set_relay_knobs(Json::object());
  leave_room(*stays);
  EXPECT_EQ(wait(staying), kRelaySuspended);
}

// The route task after the relay ended a joined session: "recovering" with the unavailable code and the
// first retry step, then a new connection.
TEST_F(RelayFailureTest, RouteRetriesAfterTheRelayEndsASession) {
  set_relay_knobs(Json::object({{"endSession", "badFrame"}}));
  // A relay address that is not built-in: one host, no service back-off.
  auto d = std::make_unique<Device>(
      relay_room_code(30, "wss://localhost:" + std::to_string(sim_->entry_ports()[1])));
  asio::cancellation_signal stop;
  RouteTaskContext context{d->records, d->room_id, d->member_id, RouteEventSender(d->events)};
  auto task = asio::co_spawn(asio::make_strand(io_), run_relay_route(context, environment_),
                             asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  std::optional<StatusEvent> first_connected = d->wait_for<StatusEvent>(connected);
  ASSERT_TRUE(first_connected);
  std::optional<StatusEvent> recovering =
      d->wait_for<StatusEvent>([](const StatusEvent& s) { return s.status.contains("lastError"); });
  ASSERT_TRUE(recovering);
  EXPECT_EQ(recovering->status["status"], "recovering");
  EXPECT_EQ(recovering->status["lastError"], kRelayUnavailableCode);
  EXPECT_EQ(recovering->status["failedAttempts"], 1);
  EXPECT_EQ(recovering->status["retryInSeconds"], 1);
  // The relay behaves again: the retry connects and stays.
  set_relay_knobs(Json::object());
  const std::size_t seen = d->log.size();
  std::optional<StatusEvent> again = d->wait_for<StatusEvent>(connected, 15s, seen);
  ASSERT_TRUE(again);
  asio::post(asio::make_strand(io_), [&stop] { stop.emit(asio::cancellation_type::all); });
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace morvel::testing_relay
