/*
 * Runs the link code between two in-process devices, alice and bob, over loopback TCP and nearby
 * stream pairs. The tasks share one io_context that moves only while a helper such as run_task,
 * run_until or wait_events pumps it, so started tasks and accept loops stand still between those
 * calls. What a link does is read from two places: the events it posts to its device's route queue
 * and the text its task ends with. Delays and limits pass in real time, so they are either short
 * enough to wait for or far longer than the test needs.
 */
#include "routes/lan_link.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "local_device.h"
#include "loopback.h"
#include "routes/local_frame.h"
#include "routes/local_hello.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_routes::LocalDevice;
using testing_routes::run_task;
using testing_routes::run_until;
using testing_routes::start_task;
using testing_routes::tcp;
namespace asio = boost::asio;

// Runs `io` for `duration` whatever happens.
void run_for(asio::io_context& io, milliseconds duration) {
  // The condition is never true, so the run ends by time alone and late work gets a chance to show
  // itself.
  run_until(
      io, [] { return false; }, duration);
}

// True once the peer closed `socket` (the read finds the end), false while it is open and silent.
bool closed_by_peer(tcp::socket& socket) {
  // Without non-blocking mode a silent open socket would hang the read. A reset counts as closed
  // too, since closing a TCP socket with unread data can show up that way. A byte that has arrived
  // is consumed.
  socket.non_blocking(true);
  char byte = 0;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

tcp::endpoint listen_on_loopback(tcp::acceptor& acceptor, int backlog = kLanListenBacklog) {
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen(backlog);
  return acceptor.local_endpoint();
}

class LanLinkTest : public ::testing::Test {
 protected:
  LanLinkTest() : alice_(code_, "alice-member-01", clock_), bob_(code_, "bob-member-0002", clock_) {
    invite_ = decode_room_code(code_, std::nullopt).value();
  }

  std::vector<RouteEvent> wait_events(LocalDevice& device, std::size_t count) {
    return testing_routes::wait_events(io_, device, count);
  }

  LanDialRequest dial(const LocalDevice& from, const LocalDevice& to, tcp::endpoint address,
                      milliseconds delay = milliseconds(0)) const {
    return LanDialRequest{from.args(to.own_id), address, delay, kLanConnectLimit};
  }

  // Alice's listener on loopback, serving her accepted links (with the given handshake limit) in a group.
  struct Serving {
    tcp::endpoint address;
    std::shared_ptr<tcp::acceptor> listener;
    std::shared_ptr<LanLinkGroup> group;
  };
  // No member id is given to alice's args, because an accepted connection does not tell who is
  // calling until the hello arrives. The listener is shared with the accept loop, so a test can
  // close it to end that loop; an exception that ends the loop is dropped by the completion
  // handler.
  Serving serve_alice(milliseconds handshake) {
    tcp::acceptor listening(io_);
    const tcp::endpoint address = listen_on_loopback(listening);
    auto listener = std::make_shared<tcp::acceptor>(std::move(listening));
    auto group = LanLinkGroup::create(io_.get_executor());
    asio::co_spawn(io_, serve_lan_listener(listener, group, alice_.args(std::nullopt, "lan", handshake)),
                   [](std::exception_ptr) {});
    return {address, listener, group};
  }

  // Members are built in this order: the clock and the code must stand before alice_ and bob_,
  // which take them in the constructor. The devices are also destroyed before io_.
  FakeClock clock_;
  std::string code_ = fakes::lasting_room_code(7);
  RoomInvite invite_;
  asio::io_context io_;
  LocalDevice alice_;
  LocalDevice bob_;
};

TEST_F(LanLinkTest, DialFailures) {
  // Nothing listens on the announced port: refused at once.
  tcp::endpoint nobody;
  {
    // Binding picks a port that was free, and leaving the scope closes the acceptor, so the
    // address is real but has no listener.
    tcp::acceptor gone(io_);
    nobody = listen_on_loopback(gone);
  }
  auto refused = run_task(io_, dial_lan_peer(dial(bob_, alice_, nobody)), seconds(4));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, kLanConnectFailed);

  // A listener whose accept queue is full drops the connection request: the connect limit passes.
  tcp::acceptor full(io_);
  // With a backlog of 0, one connection that is never accepted fills the queue, so first has to
  // stay open while the dial runs.
  const tcp::endpoint stalled = listen_on_loopback(full, 0);
  tcp::socket first(io_);
  first.connect(stalled);
  LanDialRequest late = dial(bob_, alice_, stalled);
  late.connect_limit = milliseconds(300);
  auto timed_out = run_task(io_, dial_lan_peer(std::move(late)), seconds(4));
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, kLanConnectTimeout);
  EXPECT_TRUE(bob_.events().empty());
}

TEST_F(LanLinkTest, ASecondDialerTouchesTheNetworkOnlyAfterItsDelay) {
  tcp::acceptor listener(io_);
  const tcp::endpoint address = listen_on_loopback(listener);
  listener.non_blocking(true);
  std::optional<std::string> ended;
  const auto started = std::chrono::steady_clock::now();
  start_task(io_, dial_lan_peer(dial(bob_, alice_, address, kLanSecondDialDelay)), ended);
  // 400 ms is meant to fall short of kLanSecondDialDelay, so the accept queue must still be empty;
  // the listener is non-blocking so that this is reported as would_block instead of waiting.
  run_for(io_, milliseconds(400));
  boost::system::error_code ec;
  tcp::socket early = listener.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "connected before the delay";
  tcp::socket accepted(io_);
  ASSERT_TRUE(run_until(
      io_,
      [&] {
        accepted = listener.accept(ec);
        return !ec;
      },
      seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLanSecondDialDelay);
  // The dialer speaks first: its hello is there.
  auto hello = run_task(io_, read_local_frame(accepted, LocalFrameContext{"raw", "lan", std::nullopt}));
  ASSERT_TRUE(hello && *hello);
  EXPECT_EQ((**hello)["p"], bob_.own_id);
  accepted.close();
  ASSERT_TRUE(run_until(
      io_, [&] { return ended.has_value(); }, seconds(10)));
  EXPECT_EQ(*ended, kLocalConnectionClosed);
}

TEST_F(LanLinkTest, TheConnectionAfterTheGroupIsFullIsClosedWithoutAHello) {
  // The 60 s handshake limit is longer than the waits in this test add up to, so a closed
  // connection cannot be put down to a timeout.
  auto [address, listener, group] = serve_alice(seconds(60));

  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < kLanLinkGroupLimit; ++i) {
    // The blocking connect is completed by the kernel, before the serving loop has run at all.
    clients.emplace_back(io_).connect(address);
  }
  ASSERT_TRUE(run_until(
      io_, [&] { return group->size() == kLanLinkGroupLimit; }, seconds(10)));
  tcp::socket extra(io_);
  extra.connect(address);
  ASSERT_TRUE(run_until(
      io_, [&] { return closed_by_peer(extra); }, seconds(10)));
  EXPECT_EQ(group->size(), kLanLinkGroupLimit);
  // The accepted ones wait for their hello, silent.
  EXPECT_FALSE(closed_by_peer(clients.front()));
  EXPECT_FALSE(closed_by_peer(clients.back()));

  // Ending the group aborts every link: their connections close and nothing is posted.
  group->abort_all();
  ASSERT_TRUE(run_until(
      io_, [&] { return group->size() == 0; }, seconds(10)));
  ASSERT_TRUE(run_until(
      io_, [&] { return closed_by_peer(clients.front()); }, seconds(10)));
  EXPECT_TRUE(alice_.events().empty());
  listener->close();
  // Closing the listener cancels its pending accept; running io_ a little longer lets the loop
  // finish before the test's objects go away.
  run_for(io_, milliseconds(20));
}

TEST_F(LanLinkTest, ConnectionsAnnouncingTheLargestFrameAreDroppedAndTheRoomStillLinks) {
  auto [address, listener, group] = serve_alice(seconds(60));

  // A host without the room key fills every slot with a connection announcing 786,432 bytes.
  const std::array<std::uint8_t, 4> largest{0x00, 0x0c, 0x00, 0x00};
  std::vector<tcp::socket> hostile;
  for (std::size_t i = 0; i < kLanLinkGroupLimit; ++i) {
    tcp::socket& socket = hostile.emplace_back(io_);
    socket.connect(address);
    asio::write(socket, asio::buffer(largest));
  }
  // Each is refused at its prefix, long before the 60 s handshake limit, holding no body.
  ASSERT_TRUE(run_until(
      io_, [&] { return closed_by_peer(hostile.front()) && closed_by_peer(hostile.back()); }, seconds(10)));
  // The slots must be free again before bob dials, or his connection would be turned away like the
  // extra one in the test above.
  ASSERT_TRUE(run_until(
      io_, [&] { return group->size() == 0; }, seconds(10)));

  // A real member still links.
  std::optional<std::string> dialed;
  start_task(io_, dial_lan_peer(dial(bob_, alice_, address)), dialed);
  auto at_alice = wait_events(alice_, 1);
  ASSERT_EQ(at_alice.size(), 1u);
  EXPECT_EQ(std::get<LinkUpEvent>(at_alice[0]).member_id, bob_.own_id);
  group->abort_all();
  ASSERT_TRUE(run_until(
      io_, [&] { return dialed.has_value(); }, seconds(10)));
  listener->close();
  run_for(io_, milliseconds(20));
}

TEST_F(LanLinkTest, DialedAndAcceptedEndsBringUpOneLink) {
  auto [address, listener, group] = serve_alice(milliseconds(1500));
  std::optional<std::string> dialed;
  start_task(io_, dial_lan_peer(dial(bob_, alice_, address)), dialed);

  auto at_alice = wait_events(alice_, 1);
  auto at_bob = wait_events(bob_, 1);
  ASSERT_EQ(at_alice.size(), 1u);
  ASSERT_EQ(at_bob.size(), 1u);
  // These are references into the vectors, which keep the link handles alive; a link whose handles
  // are gone ends as replaced.
  auto& up_alice = std::get<LinkUpEvent>(at_alice[0]);
  auto& up_bob = std::get<LinkUpEvent>(at_bob[0]);
  EXPECT_EQ(up_alice.member_id, bob_.own_id);
  EXPECT_EQ(up_bob.member_id, alice_.own_id);
  EXPECT_EQ(up_alice.route, "lan");
  // Opened by bob, whose id orders after alice's: not the preferred link, at both ends.
  EXPECT_FALSE(up_alice.preferred);
  EXPECT_FALSE(up_bob.preferred);
  EXPECT_EQ(group->size(), 1u);

  const Json frame = Json::object({{"t", "enc"}, {"s", 7}});
  ASSERT_EQ(up_bob.link.offer(LinkMessage{alice_.own_id, up_bob.connection_id, frame}), QueueOffer::accepted);
  auto frames = wait_events(alice_, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(json_equal(std::get<FrameEvent>(frames[0]).frame, frame));

  // The discovery loop ending aborts alice's link: her side posts nothing, bob's link sees the close.
  group->abort_all();
  ASSERT_TRUE(run_until(
      io_, [&] { return dialed.has_value(); }, seconds(10)));
  EXPECT_EQ(*dialed, kLocalConnectionClosed);
  auto downs = wait_events(bob_, 1);
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LinkDownEvent>(downs[0]));
  // With no LinkDown posted for an aborted link, alice's handle is where its end shows. The extra
  // run gives a stray event time to appear before the queue is found empty.
  EXPECT_TRUE(up_alice.link.closed());
  run_for(io_, milliseconds(20));
  EXPECT_TRUE(alice_.events().empty());
  listener->close();
  run_for(io_, milliseconds(20));
}

TEST_F(LanLinkTest, NearbyStreamsCarryTheSameLink) {
  auto [alice_end, bob_end] = nearby_stream_pair();
  std::optional<std::string> a, b;
  // Alice is given bob's id and acts as the opening side; bob's end is given none and learns the
  // id from the hello.
  start_task(io_, run_nearby_link(std::move(alice_end), alice_.args(bob_.own_id, "offline")), a);
  start_task(io_, run_nearby_link(std::move(bob_end), bob_.args(std::nullopt, "offline")), b);
  auto at_alice = wait_events(alice_, 1);
  auto at_bob = wait_events(bob_, 1);
  ASSERT_EQ(at_alice.size(), 1u);
  ASSERT_EQ(at_bob.size(), 1u);
  // These are copies, so at_alice holds a second handle to the same link. Both the copy and the
  // vector's entry have to go before alice's link ends.
  auto up_alice = std::get<LinkUpEvent>(at_alice[0]);
  auto up_bob = std::get<LinkUpEvent>(at_bob[0]);
  EXPECT_EQ(up_alice.route, "offline");
  EXPECT_EQ(up_bob.route, "offline");
  EXPECT_TRUE(up_alice.preferred);  // opened by alice, whose id orders first
  EXPECT_TRUE(up_bob.preferred);

  const Json to_bob = Json::object({{"t", "enc"}, {"s", 1}});
  const Json to_alice = Json::object({{"t", "ack"}, {"s", 1}});
  ASSERT_EQ(up_alice.link.offer(LinkMessage{bob_.own_id, up_alice.connection_id, to_bob}),
            QueueOffer::accepted);
  ASSERT_EQ(up_bob.link.offer(LinkMessage{alice_.own_id, up_bob.connection_id, to_alice}),
            QueueOffer::accepted);
  auto frames_bob = wait_events(bob_, 1);
  auto frames_alice = wait_events(alice_, 1);
  ASSERT_EQ(frames_bob.size(), 1u);
  ASSERT_EQ(frames_alice.size(), 1u);
  EXPECT_TRUE(json_equal(std::get<FrameEvent>(frames_bob[0]).frame, to_bob));
  EXPECT_TRUE(json_equal(std::get<FrameEvent>(frames_alice[0]).frame, to_alice));
  EXPECT_EQ(std::get<FrameEvent>(frames_alice[0]).route, "offline");

  // Alice's transport drops her link: it ends and releases its stream end, and bob's side reads the end.
  up_alice.link = LinkHandle();
  at_alice.clear();
  ASSERT_TRUE(run_until(
      io_, [&] { return a && b; }, seconds(10)));
  EXPECT_EQ(*a, kLocalChannelReplaced);
  EXPECT_EQ(*b, kLocalConnectionClosed);
  // Unlike abort_all, an end of this kind still posts one last event on both sides.
  EXPECT_EQ(wait_events(bob_, 1).size(), 1u);
  EXPECT_EQ(wait_events(alice_, 1).size(), 1u);
}

TEST_F(LanLinkTest, ASilentNearbyPeerEndsTheHandshakeAndReleasesTheStream) {
  auto [link_end, raw] = nearby_stream_pair();
  // Nothing is ever written to raw, so the 200 ms limit is what ends the link.
  auto ended = run_task(
      io_, run_nearby_link(std::move(link_end), alice_.args(std::nullopt, "offline", milliseconds(200))));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, kLocalHandshakeTimeout);
  EXPECT_TRUE(alice_.events().empty());
  // The byte pump on the other end reads the end of the stream, and so closes the helper's connection.
  std::array<std::uint8_t, 8> buffer{};
  // A read of 0 bytes is the end of the stream. As this is the first read, it also shows that the
  // accepting end sent nothing while it waited for a hello.
  auto read = run_task(io_, raw.read_some(buffer), seconds(2));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 0u);
}

TEST_F(LanLinkTest, AFullRouteQueueHoldsBackTheSenderOverANearbyStream) {
  // Room for the LinkUp and one Frame only.
  LocalDevice carol(code_, "carol-member-03", clock_, std::make_shared<RouteEventQueue>(2));
  auto [link_end, raw] = nearby_stream_pair();
  std::optional<std::string> ended;
  start_task(io_, run_nearby_link(std::move(link_end), carol.args(bob_.own_id, "offline")), ended);
  const LocalFrameContext context{"raw", "offline", std::nullopt};
  // Carol is given a member id, so she opens: her hello is read first and bob's is written back by
  // hand, which brings the link up without a second link task.
  auto hello = run_task(io_, read_local_frame(raw, context));
  ASSERT_TRUE(hello && *hello);
  ASSERT_TRUE(run_task(io_, write_local_frame(raw, build_local_hello(invite_, bob_.own_id), context)));

  constexpr int kFrames = 24;
  // 24 frames with 20,000 filler bytes make 480,000 bytes, which must exceed what the link and the
  // stream can hold, or the writer would finish without ever being held back.
  const std::string filler(20'000, 'x');
  int written = 0;
  bool done = false;
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that outlives the writer's run.
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      const Json app = Json::object({{"type", "app"}, {"packet", Json::object({{"i", i}, {"f", filler}})}});
      Result<void> sent = co_await write_local_frame(raw, app, context);
      if (!sent) break;
      ++written;
    }
    done = true;
  };
  asio::co_spawn(io_, writer(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  run_for(io_, milliseconds(300));
  // The link stopped reading once the queue was full; the stream's buffer stopped the writer.
  EXPECT_FALSE(done);
  EXPECT_LT(written, kFrames);
  EXPECT_EQ(carol.routes->size(), 2u);

  std::vector<int> order;
  std::optional<LinkUpEvent> up;  // held as the transport would: dropping it would replace the link
  ASSERT_TRUE(run_until(
      io_,
      [&] {
        // Taking the events empties the two-place queue, so the link can post more, read on and
        // release the writer. The posted frame is the inner packet, which is why i is found at its
        // top level.
        for (auto& event : carol.events()) {
          if (auto* frame = std::get_if<FrameEvent>(&event)) order.push_back(frame->frame["i"].get<int>());
          if (auto* link = std::get_if<LinkUpEvent>(&event)) up = *link;
        }
        return done && order.size() == kFrames;
      },
      seconds(10)))
      << "written " << written << ", posted " << order.size() << ", link ended: " << ended.value_or("no");
  EXPECT_EQ(written, kFrames);
  // Together with the size check this rules out lost, repeated or reordered frames.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  raw.release();
  ASSERT_TRUE(run_until(
      io_, [&] { return ended.has_value(); }, seconds(10)));
  EXPECT_EQ(*ended, kLocalConnectionClosed);
}

}  // namespace
}  // namespace morvel
