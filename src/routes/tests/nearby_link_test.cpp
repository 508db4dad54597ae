// The nearby route end to end with the real helper program on its loopback network (advertisements in a
// directory of the test's own, connections over 127.0.0.1): two devices of a room find each other, their
// ready connections run as local links on route "offline", and frames go both ways. No relay and no local
// discovery run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "local_device.h"
#include "loopback.h"
#include "routes/nearby_route.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_routes::LocalDevice;
using testing_routes::run_until;
namespace asio = boost::asio;

// Where the helper's loopback network keeps its advertisements (the helper's own setting).
constexpr const char* kHelperLoopbackVariable = "TOVRA_NEARBY_LOOPBACK";

// One device's nearby task, with the gates open and its links run by the link loop's nearby instance.
struct NearbyDevice {
  NearbyDevice(const std::string& code, std::string own, asio::io_context& io_in)
      : device(code, std::move(own), system_clock()), io(io_in) {
    NearbyEnvironment environment;
    environment.local_transport_permitted = [] { return true; };
    environment.ensure_local_transport_permitted = []() -> Result<void> { return {}; };
    environment.network_epoch = [] { return std::uint64_t{1}; };
    LocalLinkTiming timing;
    environment.run_link = nearby_link_runner(device.environment, timing);
    asio::co_spawn(
        io,
        run_nearby(device.room_id, device.records, RouteEventSender(device.routes), std::move(environment)),
        asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr) { ended = true; }));
  }
  ~NearbyDevice() {
    stop.emit(asio::cancellation_type::all);
    run_until(
        io, [&] { return ended; }, seconds(10));
    ups.clear();
    run_until(
        io, [] { return false; }, milliseconds(50));
  }

  void take() {
    for (auto& event : device.events()) {
      if (auto* up = std::get_if<LinkUpEvent>(&event)) ups.push_back(*up);
      if (auto* frame = std::get_if<FrameEvent>(&event)) frames.push_back(*frame);
    }
  }

  LocalDevice device;
  asio::io_context& io;
  asio::cancellation_signal stop;
  bool ended = false;
  std::vector<LinkUpEvent> ups;  // held as the transport holds them
  std::vector<FrameEvent> frames;
};

TEST(NearbyRouteEndToEnd, TwoDevicesFindEachOtherThroughTheHelperAndCarryFramesOnRouteOffline) {
  if (!nearby_helper_available())
    GTEST_SKIP() << "the nearby helper program is not built at " << nearby_helper_path();
  fakes::TemporaryDirectory loopback;
  ASSERT_EQ(::setenv(kHelperLoopbackVariable, loopback.path().c_str(), 1), 0);
  const std::string code = fakes::lasting_room_code(12);
  asio::io_context io;
  {
    NearbyDevice alice(code, "alice-member-01", io);
    NearbyDevice bob(code, "bob-member-0002", io);
    ASSERT_TRUE(run_until(
        io,
        [&] {
          alice.take();
          bob.take();
          return !alice.ups.empty() && !bob.ups.empty();
        },
        seconds(40)))
        << "no link came up";
    for (const auto& up : alice.ups) {
      EXPECT_EQ(up.member_id, bob.device.own_id);
      EXPECT_EQ(up.route, "offline");
    }
    for (const auto& up : bob.ups) EXPECT_EQ(up.member_id, alice.device.own_id);

    const LinkUpEvent& from_alice = alice.ups.front();
    const LinkUpEvent& from_bob = bob.ups.front();
    ASSERT_EQ(from_alice.link.offer(LinkMessage{bob.device.own_id, from_alice.connection_id,
                                                Json::object({{"from", "alice"}})}),
              QueueOffer::accepted);
    ASSERT_EQ(from_bob.link.offer(
                  LinkMessage{alice.device.own_id, from_bob.connection_id, Json::object({{"from", "bob"}})}),
              QueueOffer::accepted);
    ASSERT_TRUE(run_until(
        io,
        [&] {
          alice.take();
          bob.take();
          return !alice.frames.empty() && !bob.frames.empty();
        },
        seconds(20)))
        << "the frames did not arrive";
    EXPECT_EQ(alice.frames.front().frame["from"], "bob");
    EXPECT_EQ(alice.frames.front().route, "offline");
    EXPECT_EQ(bob.frames.front().frame["from"], "alice");
    EXPECT_EQ(bob.frames.front().member_id, alice.device.own_id);
  }
  ::unsetenv(kHelperLoopbackVariable);
}

}  // namespace
}  // namespace morvel
