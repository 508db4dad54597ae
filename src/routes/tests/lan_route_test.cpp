/*
 * Runs the discovery task of two devices of one room over loopback and checks what they publish
 * and when their loop ends. No test interface can be announced on, so announcements are built by
 * hand and sent to a device's discovery port. The task's route events go into the device's queue,
 * which the tests drain into two growing vectors and poll while a single io_context runs on the
 * test thread. Scan timing follows a fake clock that only moves when a test advances it, whereas
 * the waits themselves use real time.
 */
#include "routes/lan_route.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "descriptor_limit.h"
#include "local_device.h"
#include "loopback.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_routes::LocalDevice;
using testing_routes::run_task;
using testing_routes::run_until;
namespace asio = boost::asio;
using asio::ip::udp;

// The predicate never holds, so this always runs io for the full duration. That makes it suitable
// for showing that something does not happen.
void run_for(asio::io_context& io, milliseconds duration) {
  run_until(
      io, [] { return false; }, duration);
}

// Interfaces that discovery never uses: the machine then has nothing to announce on.
std::vector<NetworkInterfaceEntry> unusable_interfaces() {
  // Only the first entry carries the loopback flag. The other two must be refused on other grounds
  // for the interface count to be 0.
  return {NetworkInterfaceEntry{"lo", 0x7f000001u, 0xff000000u, true},
          NetworkInterfaceEntry{"utun3", 0x0a070001u, 0xffffff00u, false},
          NetworkInterfaceEntry{"awdl0", 0x0a080001u, 0xffffff00u, false}};
}

// One device's discovery task on loopback, with its ports once it listens.
struct Discoverer {
  // The callback set here captures this, so a Discoverer must stay at one address, and its device
  // and io must outlive it.
  Discoverer(LocalDevice& device_in, asio::io_context& io_in) : device(device_in), io(io_in) {
    settings.environment = device.environment;
    settings.interfaces = unusable_interfaces;
    settings.bind_address = "127.0.0.1";
    // With port 0 the system picks a free port, so both devices can listen on one address. The
    // real ports are known only through on_listening.
    settings.discovery_port = 0;
    settings.tick = milliseconds(20);
    settings.restart_pause = milliseconds(50);
    settings.gate_wait = milliseconds(20);
    settings.link_timing.tick = milliseconds(5);
    settings.on_listening = [this](std::uint16_t link, std::uint16_t discovery) {
      link_port = link;
      discovery_port = discovery;
      ++lives;
    };
  }
  // The running task writes to this object through its callbacks, so it has to end before the
  // members go away.
  ~Discoverer() { stop(); }

  // Returns once the task has reported its ports, or after 5 seconds with a test failure. The
  // ports read 0 until then, so call this before sending anything to the device.
  void start() {
    started = true;
    asio::co_spawn(
        io, run_lan_discovery(device.room_id, device.records, RouteEventSender(device.routes), settings),
        asio::bind_cancellation_slot(stop_signal.slot(), [this](std::exception_ptr) { ended = true; }));
    EXPECT_TRUE(run_until(
        io, [&] { return lives > 0; }, seconds(5)));
  }
  void stop() {
    // A task that never started or has already ended needs no cancelling, which makes a second
    // stop harmless.
    if (!started_once()) return;
    stop_signal.emit(asio::cancellation_type::all);
    run_until(
        io, [&] { return ended; }, seconds(5));
    // Gives handlers still queued on io a chance to run while the device is alive.
    run_for(io, milliseconds(20));
  }
  // True only while the task is running: false before start and false again once its completion
  // handler has set ended.
  bool started_once() const { return started && !ended; }

  // The route events taken so far, split: statuses and the rest.
  void collect() {
    // Taking events empties the device's queue, so a later call sees only new ones. Both vectors
    // keep growing until a test clears them.
    for (auto& event : device.events()) {
      if (auto* status = std::get_if<StatusEvent>(&event)) {
        EXPECT_EQ(status->route, "lan");
        statuses.push_back(status->status);
      } else {
        others.push_back(std::move(event));
      }
    }
  }

  LocalDevice& device;
  asio::io_context& io;
  LanDiscoverySettings settings;
  // The task's cancellation slot belongs to this signal, so it must live as long as the task.
  asio::cancellation_signal stop_signal;
  bool started = false;
  bool ended = false;
  // Goes up each time the task reports that it is listening, and the two ports are overwritten at
  // the same moment.
  int lives = 0;
  std::uint16_t link_port = 0;
  std::uint16_t discovery_port = 0;
  std::vector<Json> statuses;
  std::vector<RouteEvent> others;
};

// Sends `datagram` from 127.0.0.1 to 127.0.0.1:port.
void send_datagram(asio::io_context& io, std::uint16_t port, const std::string& datagram) {
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket.send_to(asio::buffer(datagram), udp::endpoint(asio::ip::address_v4::loopback(), port));
}

class LanRouteTest : public ::testing::Test {
 protected:
  LanRouteTest()
      : alice_(code_, "alice-member-01", clock_),
        bob_(code_, "bob-member-0002", clock_),
        alice_task_(alice_, io_),
        bob_task_(bob_, io_) {
    invite_ = decode_room_code(code_, std::nullopt).value();
  }

  // Signs for the fixture's room with the given device's id. The port is where the receiver will
  // dial, so pass that device's link port and not its discovery port.
  std::string announcement(const LocalDevice& from, std::uint16_t port) const {
    return compact(build_lan_announcement(invite_, from.own_id, port));
  }

  // Declaration order matters: the clock, code and io_context are built before the devices and
  // tasks that use them. Destruction runs backwards, so both tasks stop while their devices and io
  // still exist.
  FakeClock clock_;
  std::string code_ = fakes::lasting_room_code(7);
  RoomInvite invite_;
  asio::io_context io_;
  LocalDevice alice_;
  LocalDevice bob_;
  Discoverer alice_task_;
  Discoverer bob_task_;
};

// The whole status is compared as text, so key order counts too. The epoch of 1 is the device's
// initial network generation.
TEST_F(LanRouteTest, OnlyUnusableInterfacesPublishNoInterfaceAndSendNothing) {
  alice_task_.start();
  run_for(io_, milliseconds(60));
  alice_task_.collect();
  ASSERT_FALSE(alice_task_.statuses.empty());
  EXPECT_EQ(
      compact(alice_task_.statuses.front()),
      R"({"status":"no-interface","interfaceCount":0,"sendReadyInterfaceCount":0,"announcementsSent":0,)"
      R"("authenticatedAnnouncementsReceived":0,"pendingConnections":0,"networkEpoch":1})");
}

TEST_F(LanRouteTest, AHeardMemberIsDialedAndTheLinkComesUpUntilTheGateIsRefused) {
  alice_task_.start();
  bob_task_.start();
  // Heard and dropped: alice's own announcement (as multicast loop-back brings it), another room's, a forged
  // one.
  const RoomInvite other = decode_room_code(fakes::lasting_room_code(8), std::nullopt).value();
  send_datagram(io_, alice_task_.discovery_port, announcement(alice_, alice_task_.link_port));
  send_datagram(io_, alice_task_.discovery_port,
                compact(build_lan_announcement(other, bob_.own_id, bob_task_.link_port)));
  Json forged = build_lan_announcement(invite_, bob_.own_id, bob_task_.link_port);
  // The port is changed after the announcement was built, so its contents no longer match what was
  // authenticated.
  forged["port"] = bob_task_.link_port + 1;
  send_datagram(io_, alice_task_.discovery_port, compact(forged));
  // Bob's own announcement: alice's id orders first, so she dials at once.
  send_datagram(io_, alice_task_.discovery_port, announcement(bob_, bob_task_.link_port));

  std::optional<LinkUpEvent> up_alice, up_bob;
  ASSERT_TRUE(run_until(
      io_,
      [&] {
        alice_task_.collect();
        bob_task_.collect();
        // Events stay in the vector between polls, so each pass rescans them all and copies the
        // latest LinkUp. The copy also holds the link, which is used further down.
        for (auto& event : alice_task_.others)
          if (auto* up = std::get_if<LinkUpEvent>(&event)) up_alice = *up;
        for (auto& event : bob_task_.others)
          if (auto* up = std::get_if<LinkUpEvent>(&event)) up_bob = *up;
        return up_alice && up_bob;
      },
      seconds(10)));
  EXPECT_EQ(up_alice->member_id, bob_.own_id);
  EXPECT_EQ(up_bob->member_id, alice_.own_id);
  EXPECT_TRUE(up_alice->preferred);
  EXPECT_TRUE(up_bob->preferred);
  EXPECT_EQ(up_alice->route, "lan");

  // Alice's status counts the one authenticated announcement and the running dial task.
  ASSERT_TRUE(run_until(
      io_,
      [&] {
        // The fake clock stands still here, so the device stays in its first minute and scans
        // every tick. A status newer than the dial therefore soon arrives.
        alice_task_.collect();
        return !alice_task_.statuses.empty() && alice_task_.statuses.back()["pendingConnections"] == 1;
      },
      seconds(5)));
  // Four datagrams were sent and one counts, which shows that the first three were dropped.
  EXPECT_EQ(alice_task_.statuses.back()["authenticatedAnnouncementsReceived"], 1);

  const Json frame = Json::object({{"t", "enc"}, {"s", 2}});
  ASSERT_EQ(up_bob->link.offer(LinkMessage{alice_.own_id, up_bob->connection_id, frame}),
            QueueOffer::accepted);
  std::optional<FrameEvent> received;
  ASSERT_TRUE(run_until(
      io_,
      [&] {
        alice_task_.collect();
        for (auto& event : alice_task_.others)
          if (auto* got = std::get_if<FrameEvent>(&event)) received = *got;
        return received.has_value();
      },
      seconds(5)));
  EXPECT_TRUE(json_equal(received->frame, frame));

  // Bob's gate is refused: his loop ends, its link goes, and alice's link sees the connection close.
  alice_task_.others.clear();
  // The environment reads this flag on each call, so the running loop sees the change. The test's
  // LinkUp copies still hold both links, so the close comes from the refused gate and not from a
  // released link.
  bob_.gate = false;
  ASSERT_TRUE(run_until(
      io_,
      [&] {
        alice_task_.collect();
        for (auto& event : alice_task_.others)
          if (std::holds_alternative<LinkDownEvent>(event)) return true;
        return false;
      },
      seconds(10)));
  EXPECT_TRUE(up_bob->link.closed());
  // Bob's loop ends on its next tick and no longer accepts: nothing listens on his link port.
  ASSERT_TRUE(run_until(
      io_,
      [&] {
        // Each poll needs a fresh socket. If the connection is still accepted, the probe closes at
        // the end of the pass and the next one tries again.
        asio::ip::tcp::socket probe(io_);
        boost::system::error_code ec;
        probe.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), bob_task_.link_port), ec);
        return ec == asio::error::connection_refused;
      },
      seconds(5)))
      << "bob's listener still accepts";
}

TEST_F(LanRouteTest, AMemberAlreadyOnTheLanRouteIsCountedButNotDialed) {
  // Set before the start, so the loop already finds bob listed under "lan" when his announcement
  // arrives.
  alice_.set_extra("availableRoutes", Json::object({{bob_.own_id, Json::array({"offline", "lan"})}}));
  alice_task_.start();
  bob_task_.start();
  send_datagram(io_, alice_task_.discovery_port, announcement(bob_, bob_task_.link_port));
  ASSERT_TRUE(run_until(
      io_,
      [&] {
        alice_task_.collect();
        return !alice_task_.statuses.empty() &&
               alice_task_.statuses.back()["authenticatedAnnouncementsReceived"] == 1;
      },
      seconds(5)));
  // Five ticks of 20 ms give a mistaken dial time to show up before the checks that nothing
  // happened.
  run_for(io_, milliseconds(100));
  alice_task_.collect();
  bob_task_.collect();
  EXPECT_EQ(alice_task_.statuses.back()["pendingConnections"], 0);
  EXPECT_TRUE(alice_task_.others.empty());
  EXPECT_TRUE(bob_task_.others.empty());
}

TEST_F(LanRouteTest, ScansEveryTickForAMinuteThenEveryThirtySecondsOrOnARevisionOrNetworkChange) {
  alice_task_.start();
  // Statuses from before the call are collected and thrown away, so the result counts only those
  // published during the given real time.
  auto statuses_over = [&](milliseconds duration) {
    alice_task_.collect();
    alice_task_.statuses.clear();
    run_for(io_, duration);
    alice_task_.collect();
    return alice_task_.statuses.size();
  };
  // About five ticks fit into 100 ms. Asking for two leaves room for a slow machine.
  EXPECT_GE(statuses_over(milliseconds(100)), 2u);  // the first minute: every tick
  clock_.advance(seconds(61));
  EXPECT_EQ(statuses_over(milliseconds(100)), 1u);  // 61 s since the last scan: one scan, then quiet
  // The last scan was at 61 s on the fake clock. At 90 s only 29 s have passed, so nothing is
  // sent; one more second makes it 30 and brings a single scan.
  clock_.advance(seconds(29));
  EXPECT_EQ(statuses_over(milliseconds(100)), 0u);
  clock_.advance(seconds(1));
  EXPECT_EQ(statuses_over(milliseconds(100)), 1u);
  // The clock does not move for this step or the next, so the single scan can only come from the
  // changed revision, and then from the changed generation.
  alice_.set_extra("discoveryRevision", 3);
  EXPECT_EQ(statuses_over(milliseconds(100)), 1u);
  alice_.generation = 2;
  EXPECT_EQ(statuses_over(milliseconds(100)), 1u);
  EXPECT_EQ(alice_task_.statuses.back()["networkEpoch"], 2);
}

TEST_F(LanRouteTest, LoopEndings) {
  struct Case {
    const char* what;
    std::function<void(LanDiscoverySettings&, std::string& room)> arrange;
    std::string expected;
    int descriptors_left = -1;  // how many more descriptors the process may open; -1: no limit
  };
  // Stays bound for the whole test, so the case that asks for this port cannot bind it.
  udp::socket holder(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));  // no port reuse
  const std::uint16_t held = holder.local_endpoint().port();
  std::string missing_room_text;
  {
    // The expected text is taken from the loader itself, so the case checks that the loop passes
    // that error on unchanged.
    auto missing = load_room_invitation(alice_.records, "no-such-room");
    ASSERT_FALSE(missing);
    missing_room_text = missing.error();
  }
  const std::vector<Case> cases = {
      {"room missing", [](auto&, std::string& room) { room = "no-such-room"; }, missing_room_text},
      {"listener address unusable", [](auto& s, auto&) { s.bind_address = "not-an-address"; },
       std::string(kLanListenerUnavailable)},
      {"discovery port held", [&](auto& s, auto&) { s.discovery_port = held; },
       std::string(kLanDiscoveryPortUnavailable)},
      {"no descriptor for the listener", [](auto&, auto&) {}, std::string(kLanListenerUnavailable), 0},
      {"no descriptor for discovery after the listener", [](auto&, auto&) {},
       std::string(kLanDiscoveryUnavailable), 1},
      {"gate refused on the first tick",
       [](auto& s, auto&) { s.environment.route_gate = [] { return false; }; }, std::string(kRouteSuspended)},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy of the settings and room, so nothing carries over to the
    // next. The task itself is never started; the loop is run directly.
    LanDiscoverySettings settings = alice_task_.settings;
    std::string room = alice_.room_id;
    c.arrange(settings, room);
    std::optional<testing_routes::DescriptorLimit> limit;
    // With 0 left the listener already fails. With 1 left the listener takes it and the discovery
    // socket gets none, which gives the other message.
    if (c.descriptors_left >= 0) limit.emplace(c.descriptors_left);
    auto ended = run_task(
        io_, lan_discovery_loop(room, alice_.records, RouteEventSender(alice_.routes), settings), seconds(5));
    // Lifted before the checks, so neither a failure report nor the next case runs under the
    // limit.
    limit.reset();
    ASSERT_TRUE(ended) << c.what;
    EXPECT_EQ(*ended, c.expected) << c.what;
  }
  EXPECT_TRUE(alice_.events().empty());  // no loop got as far as a scan
}

}  // namespace
}  // namespace morvel
