#include "routes/local_link.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "channel/route_gates.h"
#include "local_device.h"
#include "loopback.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "rooms/domain.h"
#include "routes/local_frame.h"
#include "routes/local_hello.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_routes::run_task;
using testing_routes::run_until;
using testing_routes::start_task;
using testing_routes::tcp;
using testing_routes::tcp_pair;
namespace asio = boost::asio;

using testing_routes::kRefused;
// One device of a room: its records, its route-event queue and what the link asks of the system.
using Device = testing_routes::LocalDevice;

class LocalLinkTest : public ::testing::Test {
 protected:
  LocalLinkTest() : alice_(code_, "alice-member-01", clock_), bob_(code_, "bob-member-0002", clock_) {
    invite_ = decode_room_code(code_, std::nullopt).value();
  }

  std::vector<RouteEvent> wait_events(Device& device, std::size_t count) {
    return testing_routes::wait_events(io_, device, count);
  }

  // Plays the other side by hand on `raw`: reads the link's hello, answers with ours (offer or not).
  void answer_hello(tcp::socket& raw, const std::string& as, bool offer_keepalive, bool initiator_is_link) {
    LocalFrameContext context{"raw-" + alice_.room_id, "lan", std::nullopt};
    Json hello = build_local_hello(invite_, as);
    if (!offer_keepalive) hello.erase("keepAliveMac");
    if (!initiator_is_link) {
      auto sent = run_task(io_, write_local_frame(raw, hello, context));
      ASSERT_TRUE(sent && *sent);
    }
    auto theirs = run_task(io_, read_local_frame(raw, context));
    ASSERT_TRUE(theirs && *theirs);
    EXPECT_EQ((**theirs)["type"], "hello");
    if (initiator_is_link) {
      auto sent = run_task(io_, write_local_frame(raw, hello, context));
      ASSERT_TRUE(sent && *sent);
    }
  }

  Result<Json> read_raw(tcp::socket& raw) {
    auto read = run_task(io_, read_local_frame(raw, LocalFrameContext{"raw", "lan", std::nullopt}));
    if (!read) return err_text("no frame");
    return *read;
  }

  FakeClock clock_;
  std::string code_ = fakes::lasting_room_code(7);
  RoomInvite invite_;
  asio::io_context io_;
  Device alice_;
  Device bob_;
};

TEST_F(LocalLinkTest, TwoLinksBetweenTwoDevicesCarryFramesBothWaysWithOppositePreferredFlags) {
  auto first = tcp_pair(io_);   // alice dials bob
  auto second = tcp_pair(io_);  // bob dials alice
  std::optional<std::string> a1, b1, a2, b2;
  start_task(io_, local_link_loop_tcp(std::move(first.first), alice_.args(bob_.own_id)), a1);
  start_task(io_, local_link_loop_tcp(std::move(first.second), bob_.args(std::nullopt)), b1);
  start_task(io_, local_link_loop_tcp(std::move(second.first), bob_.args(alice_.own_id)), b2);
  start_task(io_, local_link_loop_tcp(std::move(second.second), alice_.args(std::nullopt)), a2);

  std::vector<RouteEvent> at_alice = wait_events(alice_, 2);
  std::vector<RouteEvent> at_bob = wait_events(bob_, 2);
  ASSERT_EQ(at_alice.size(), 2u);
  ASSERT_EQ(at_bob.size(), 2u);
  int preferred_at_alice = 0;
  std::optional<LinkUpEvent> alice_to_bob;
  for (auto& event : at_alice) {
    auto* up = std::get_if<LinkUpEvent>(&event);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->member_id, bob_.own_id);
    EXPECT_EQ(up->route, "lan");
    EXPECT_EQ(up->connection_id.size(), 24u);
    preferred_at_alice += up->preferred ? 1 : 0;
    if (up->preferred) alice_to_bob = *up;  // alice's id is smaller: the link she opened is preferred
  }
  EXPECT_EQ(preferred_at_alice, 1);
  std::optional<LinkUpEvent> bob_preferred;
  for (auto& event : at_bob) {
    auto* up = std::get_if<LinkUpEvent>(&event);
    ASSERT_NE(up, nullptr);
    if (up->preferred) bob_preferred = *up;
  }
  ASSERT_TRUE(alice_to_bob && bob_preferred);

  // A frame each way over the preferred link; it arrives as a Frame with the other side's connection id.
  const Json to_bob = Json::object({{"t", "enc"}, {"s", 1}});
  ASSERT_EQ(alice_to_bob->link.offer(LinkMessage{bob_.own_id, alice_to_bob->connection_id, to_bob}),
            QueueOffer::accepted);
  const Json to_alice = Json::object({{"t", "kex"}});
  ASSERT_EQ(bob_preferred->link.offer(LinkMessage{alice_.own_id, bob_preferred->connection_id, to_alice}),
            QueueOffer::accepted);
  auto frames_at_bob = wait_events(bob_, 1);
  auto frames_at_alice = wait_events(alice_, 1);
  ASSERT_EQ(frames_at_bob.size(), 1u);
  ASSERT_EQ(frames_at_alice.size(), 1u);
  auto* at_b = std::get_if<FrameEvent>(&frames_at_bob[0]);
  auto* at_a = std::get_if<FrameEvent>(&frames_at_alice[0]);
  ASSERT_TRUE(at_b && at_a);
  EXPECT_EQ(at_b->member_id, alice_.own_id);
  EXPECT_EQ(at_b->connection_id, bob_preferred->connection_id);
  EXPECT_TRUE(json_equal(at_b->frame, to_bob));
  EXPECT_EQ(at_a->member_id, bob_.own_id);
  EXPECT_TRUE(json_equal(at_a->frame, to_alice));

  // Dropping the transport's handles of the second link ends both of its ends: the link was replaced.
  for (auto& event : at_alice) std::get<LinkUpEvent>(event).link = LinkHandle();
  at_bob.clear();
  alice_to_bob.reset();
  bob_preferred.reset();
  ASSERT_TRUE(run_until(
      io_, [&] { return a1 && a2 && b1 && b2; }, seconds(10)));
  // Each end saw either its own handles go or the connection close under it.
  for (const auto& ended : {*a1, *a2, *b1, *b2}) {
    EXPECT_TRUE(ended == kLocalChannelReplaced || ended == kLocalConnectionClosed) << ended;
  }
  int downs = 0;
  for (auto& event : alice_.events()) downs += std::holds_alternative<LinkDownEvent>(event) ? 1 : 0;
  EXPECT_EQ(downs, 2);
}

class RawPeerTest : public LocalLinkTest {
 protected:
  // Starts alice's link as the initiator toward bob, bob played by hand; answers alice's LinkUp.
  LinkUpEvent& start(bool offer_keepalive, std::optional<LocalLinkTiming> timing = std::nullopt) {
    auto pair = tcp_pair(io_);
    raw_ = std::move(pair.second);
    LocalLinkArgs args = alice_.args(bob_.own_id);
    if (timing) args.timing = *timing;
    start_task(io_, local_link_loop_tcp(std::move(pair.first), std::move(args)), ended_);
    answer_hello(raw_, bob_.own_id, offer_keepalive, true);
    auto events = wait_events(alice_, 1);
    EXPECT_EQ(events.size(), 1u);
    // Held for the whole test, as the transport would: dropping it would replace the link.
    up_ = std::get<LinkUpEvent>(events.at(0));
    return up_;
  }

  // Runs until the link ended; answers its text and whether a LinkDown was posted.
  std::pair<std::string, bool> finish() {
    EXPECT_TRUE(run_until(
        io_, [&] { return ended_.has_value(); }, seconds(10)));
    bool down = false;
    for (auto& event : alice_.events()) down = down || std::holds_alternative<LinkDownEvent>(event);
    return {ended_.value_or("still running"), down};
  }

  // A link still running ends before the io_context goes, as its owner would end it.
  void TearDown() override {
    if (ended_) return;
    alice_.gate = false;
    run_until(
        io_, [&] { return ended_.has_value(); }, seconds(10));
  }

  tcp::socket raw_{io_};
  std::optional<std::string> ended_;
  LinkUpEvent up_;
};

TEST_F(RawPeerTest, StaleConnectionIdIsDroppedAndTheMarkerEndsTheLink) {
  LinkUpEvent& up = start(true);
  EXPECT_TRUE(up.preferred);
  ASSERT_EQ(up.link.offer(LinkMessage{bob_.own_id, "older-connection-id-0000", Json::object({{"n", 1}})}),
            QueueOffer::accepted);
  ASSERT_EQ(up.link.offer(LinkMessage{"third-member-03", up.connection_id, Json::object({{"n", 2}})}),
            QueueOffer::accepted);
  ASSERT_EQ(up.link.offer(LinkMessage{bob_.own_id, up.connection_id, Json::object({{"n", 3}})}),
            QueueOffer::accepted);
  auto first = read_raw(raw_);
  ASSERT_TRUE(first);
  EXPECT_EQ(compact(*first), R"({"type":"app","packet":{"n":3}})");

  LinkMessage marker{bob_.own_id, up.connection_id, Json("__morvel_local_route_reconnect_v1")};
  ASSERT_TRUE(is_reconnect_marker(marker));
  ASSERT_EQ(up.link.offer(std::move(marker)), QueueOffer::accepted);
  auto [text, down] = finish();
  EXPECT_EQ(text, kLocalSessionRecovering);
  EXPECT_TRUE(down);
  EXPECT_TRUE(up.link.closed());
  // The marker never reached the stream: the next read finds the connection closed.
  auto after = read_raw(raw_);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kLocalConnectionClosed);
}

TEST_F(RawPeerTest, KeepAlivesEveryFifteenSecondsAndSilenceEndsAfterFortyFive) {
  start(true);
  const RoomInvite& invite = invite_;
  for (int round = 0; round < 2; ++round) {
    clock_.advance(seconds(14));
    run_until(
        io_, [] { return false; }, milliseconds(40));
    clock_.advance(seconds(1));
    auto keepalive = read_raw(raw_);
    ASSERT_TRUE(keepalive);
    EXPECT_TRUE(parse_keepalive(invite, alice_.own_id, *keepalive)) << compact(*keepalive);
  }
  clock_.advance(seconds(15));  // 45 s of silence: not yet more than 45
  auto third = read_raw(raw_);
  ASSERT_TRUE(third);
  EXPECT_FALSE(ended_.has_value());
  clock_.advance(seconds(1));
  auto [text, down] = finish();
  EXPECT_EQ(text, kLocalUnresponsive);
  EXPECT_TRUE(down);
}

TEST_F(RawPeerTest, PeerKeepAlivesAndAppMessagesKeepTheLinkAlive) {
  start(true);
  LocalFrameContext context{"raw", "lan", std::nullopt};
  clock_.advance(seconds(40));
  ASSERT_TRUE(run_task(io_, write_local_frame(raw_, build_keepalive(invite_, bob_.own_id), context)));
  ASSERT_TRUE(read_raw(raw_));  // alice's own keep-alive, due since 15 s
  clock_.advance(seconds(40));
  ASSERT_TRUE(run_task(io_, write_local_frame(raw_, Json::object({{"type", "app"}}), context)));
  auto frame = wait_events(alice_, 1);
  ASSERT_EQ(frame.size(), 1u);
  EXPECT_TRUE(std::get<FrameEvent>(frame[0]).frame.is_null());  // an app message without packet
  EXPECT_FALSE(ended_.has_value());
  // A second hello is not an app message.
  ASSERT_TRUE(run_task(io_, write_local_frame(raw_, build_local_hello(invite_, bob_.own_id), context)));
  auto [text, down] = finish();
  EXPECT_EQ(text, kLocalEnvelopeInvalid);
  EXPECT_TRUE(down);
}

TEST_F(RawPeerTest, NetworkChangeEndsALinkWithoutKeepAlive) {
  start(false);
  alice_.generation = 2;
  auto [text, down] = finish();
  EXPECT_EQ(text, kLocalNetworkChanged);
  EXPECT_TRUE(down);
}

TEST_F(RawPeerTest, NetworkChangeWithKeepAliveSendsOneAtOnce) {
  start(true);
  clock_.advance(seconds(10));
  run_until(
      io_, [] { return false; }, milliseconds(40));
  alice_.generation = 2;  // a keep-alive is due at once, and the silence count restarts
  auto keepalive = read_raw(raw_);
  ASSERT_TRUE(keepalive);
  EXPECT_TRUE(parse_keepalive(invite_, alice_.own_id, *keepalive));
  clock_.advance(seconds(40));  // 50 s since the last message, 40 s since the change
  run_until(
      io_, [] { return false; }, milliseconds(40));
  EXPECT_FALSE(ended_.has_value());
}

TEST_F(RawPeerTest, KeepAliveWithoutOfferIsAnUnknownMessage) {
  start(false);
  ASSERT_TRUE(run_task(io_, write_local_frame(raw_, build_keepalive(invite_, bob_.own_id),
                                              LocalFrameContext{"raw", "lan", std::nullopt})));
  EXPECT_EQ(finish().first, kLocalEnvelopeInvalid);
}

TEST_F(RawPeerTest, GateAndPermitEndTheLink) {
  start(true);
  alice_.gate = false;
  auto [text, down] = finish();
  EXPECT_EQ(text, kLocalRouteSuspended);
  EXPECT_TRUE(down);
}

TEST_F(RawPeerTest, AnAppMessageAfterThePermitWentEndsWithItsText) {
  start(true);
  alice_.permitted = false;
  ASSERT_TRUE(run_task(io_, write_local_frame(raw_, Json::object({{"type", "app"}, {"packet", 1}}),
                                              LocalFrameContext{"raw", "lan", std::nullopt})));
  auto [text, down] = finish();
  EXPECT_EQ(text, kRefused);
  EXPECT_TRUE(down);
  // Nothing but the LinkDown was posted (already drained by finish): no Frame.
}

TEST_F(RawPeerTest, ABusyLinkStillTicks) {
  LinkUpEvent& up = start(true);
  alice_.gate = false;
  // Keep the link's queue full and the connection drained: the link is never idle, yet its gate check must
  // end it on the next tick.
  raw_.non_blocking(true);
  std::array<char, 65536> sink{};
  std::size_t offered = 0;
  EXPECT_TRUE(run_until(
      io_,
      [&] {
        while (up.link.offer(LinkMessage{bob_.own_id, up.connection_id, Json::object({{"n", offered}})}) ==
               QueueOffer::accepted)
          ++offered;
        boost::system::error_code ignored;
        while (raw_.read_some(asio::buffer(sink), ignored) > 0) {
        }
        return ended_.has_value();
      },
      seconds(10)));
  EXPECT_EQ(ended_.value_or("still running"), kLocalRouteSuspended);
  EXPECT_LT(offered, 5000u);
}

TEST_F(RawPeerTest, AWriteThePeerDoesNotTakeInTimeEndsTheLink) {
  LocalLinkTiming timing = alice_.args(std::nullopt).timing;
  timing.app_write_limit = milliseconds(300);
  LinkUpEvent& up = start(true, timing);
  // The peer reads nothing: once the connection's buffers are full, a message cannot be written in time.
  const Json packet(std::string(700'000, 'p'));
  EXPECT_TRUE(run_until(
      io_,
      [&] {
        (void)up.link.offer(LinkMessage{bob_.own_id, up.connection_id, packet});
        return ended_.has_value();
      },
      seconds(20)));
  auto [text, down] = finish();
  EXPECT_EQ(text, kLocalSendTimeout);
  EXPECT_TRUE(down);
}

TEST_F(RawPeerTest, AClosedRouteQueueEndsTheLinkAsTheRoomEnded) {
  start(true);
  alice_.routes->close();
  ASSERT_TRUE(run_task(io_, write_local_frame(raw_, Json::object({{"type", "app"}, {"packet", 1}}),
                                              LocalFrameContext{"raw", "lan", std::nullopt})));
  EXPECT_EQ(finish().first, kRoomEnded);

  // Closed before the link is up: it ends at its LinkUp.
  auto pair = tcp_pair(io_);
  std::optional<std::string> ended;
  start_task(io_, local_link_loop_tcp(std::move(pair.first), alice_.args(bob_.own_id)), ended);
  answer_hello(pair.second, bob_.own_id, true, true);
  ASSERT_TRUE(run_until(
      io_, [&] { return ended.has_value(); }, seconds(10)));
  EXPECT_EQ(*ended, kRoomEnded);
}

TEST_F(LocalLinkTest, HandshakeFailuresPostNothing) {
  {
    // A responder that hears nothing.
    auto pair = tcp_pair(io_);
    std::optional<std::string> ended;
    start_task(io_, local_link_loop_tcp(std::move(pair.second), alice_.args(std::nullopt)), ended);
    ASSERT_TRUE(run_until(
        io_, [&] { return ended.has_value(); }, seconds(10)));
    EXPECT_EQ(*ended, kLocalHandshakeTimeout);
  }
  {
    // A hello from another room.
    auto pair = tcp_pair(io_);
    std::optional<std::string> ended;
    start_task(io_, local_link_loop_tcp(std::move(pair.second), alice_.args(std::nullopt)), ended);
    const RoomInvite other = decode_room_code(fakes::lasting_room_code(8), std::nullopt).value();
    ASSERT_TRUE(run_task(io_, write_local_frame(pair.first, build_local_hello(other, bob_.own_id),
                                                LocalFrameContext{"raw", "lan", std::nullopt})));
    ASSERT_TRUE(run_until(
        io_, [&] { return ended.has_value(); }, seconds(10)));
    EXPECT_EQ(*ended, kLocalHandshakeAuthFailed);
  }
  {
    // A frame too large for a hello is refused at its prefix, before any body is held: no room key is needed
    // to send one, so it must not hold memory for the handshake's time.
    auto pair = tcp_pair(io_);
    std::optional<std::string> ended;
    start_task(io_,
               local_link_loop_tcp(std::move(pair.second), alice_.args(std::nullopt, "lan", seconds(60))),
               ended);
    const std::array<std::uint8_t, 4> largest{0x00, 0x0c, 0x00, 0x00};  // 786,432 bytes announced
    asio::write(pair.first, asio::buffer(largest));
    ASSERT_TRUE(run_until(
        io_, [&] { return ended.has_value(); }, seconds(10)));
    EXPECT_EQ(*ended, kLocalFrameTooLarge);
  }
  {
    // Local transport not permitted: the link does not start.
    alice_.permitted = false;
    auto pair = tcp_pair(io_);
    auto ended = run_task(io_, local_link_loop_tcp(std::move(pair.second), alice_.args(std::nullopt)));
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, kRefused);
  }
  EXPECT_TRUE(alice_.events().empty());
}

}  // namespace
}  // namespace morvel
