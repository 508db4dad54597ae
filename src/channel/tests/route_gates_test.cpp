/*
 * Checks how stored rooms become invitations and how route events and link messages pass through
 * bounded queues. The invitation tests put rooms into a record store in a temporary directory,
 * then load them back under a fake clock, taking the records lock for each access. The event tests
 * post through a sender and read from the queue it was built on, in posting order. The coroutine
 * test steps its io_context by hand, so each wait and wake-up happens at a known point. The link
 * test uses a queue and its handle as the two ends of one link.
 */
#include "channel/route_gates.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "morvel/random.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "rooms/domain.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using fakes::burn_room_code;
using fakes::lasting_room_code;
using fakes::room_id_of;

constexpr std::string_view kOwnId = "own-member-id-0000001";

class LoadRoomInvitationTest : public ::testing::Test {
 protected:
  LoadRoomInvitationTest()
      : records_(share_local_records(LocalRecords(
            open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
            random_secret(32)))) {}

  // Files the room under the id derived from its code, as the loader expects, and returns that id.
  // Adding the same code again replaces the entry. The guard is released on return, so a test can
  // call the loader straight away.
  std::string add(const std::string& code, Json extra = Json::object()) {
    Meta meta;
    meta.code = code;
    meta.peer = std::string(kOwnId);
    meta.name = "room";
    meta.extra = std::move(extra);
    const std::string id = room_id_of(code);
    auto guard = records_->lock(kRecordsBusy);
    (*guard)->rooms.insert_or_assign(id, RoomEntry(std::move(meta)));
    return id;
  }

  // Declared before the records: the store's file is created inside this directory, and members
  // are destroyed in reverse order, so the store goes first.
  fakes::TemporaryDirectory directory_;
  SharedRecords records_;
  FakeClock clock_;
};

TEST_F(LoadRoomInvitationTest, AnOpenRoomAnswersItsInvitationAndOwnId) {
  const std::string id = add(lasting_room_code(1));
  auto loaded = load_room_invitation(records_, id, clock_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->invite.discovery_tag, id);
  EXPECT_EQ(loaded->invite.room_auth_key.size(), 32u);
  EXPECT_EQ(loaded->own_member_id, kOwnId);
}

TEST_F(LoadRoomInvitationTest, Refusals) {
  const std::string left = add(lasting_room_code(2), Json::object({{"left", true}}));
  // One hour ahead on the fake clock. The same room first loads, then is refused once the clock
  // stands 1 ms past this instant.
  const std::uint64_t expires = clock_.wall_ms() + 3'600'000;
  const std::string burn = add(burn_room_code(3, expires));
  auto gone = load_room_invitation(records_, room_id_of(lasting_room_code(9)), clock_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kRoomNotFound);
  auto after_leaving = load_room_invitation(records_, left, clock_);
  ASSERT_FALSE(after_leaving);
  EXPECT_EQ(after_leaving.error(), kRoomLeft);
  ASSERT_TRUE(load_room_invitation(records_, burn, clock_));
  clock_.set_wall_ms(expires + 1);
  auto expired = load_room_invitation(records_, burn, clock_);
  ASSERT_FALSE(expired);
  // The loader hands on the decoder's own error, so the expected value comes from decoding the
  // same code at the same time.
  EXPECT_EQ(expired.error(), decode_room_code(burn_room_code(3, expires), expires + 1).error());
}

TEST_F(LoadRoomInvitationTest, BrokenLockAnswersRecordsBusy) {
  const std::string id = add(lasting_room_code(4));
  {
    // The inner block releases the guard before the loader tries to lock. Poisoning outlasts the
    // guard, and later attempts are answered with the error instead of the records.
    auto guard = records_->lock(kRecordsBusy);
    ASSERT_TRUE(guard);
    guard->poison();
  }
  auto busy = load_room_invitation(records_, id, clock_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kRecordsBusy);
}

TEST(IsReconnectMarker, OnlyTheBareText) {
  EXPECT_TRUE(is_reconnect_marker(LinkMessage{"m", "c", Json("__morvel_local_route_reconnect_v1")}));
  EXPECT_FALSE(
      is_reconnect_marker(LinkMessage{"m", "c", Json::object({{"t", "__morvel_local_route_reconnect_v1"}})}));
  EXPECT_FALSE(is_reconnect_marker(LinkMessage{"m", "c", Json("__morvel_local_route_reconnect_v2")}));
}

// Returns an empty event on a mismatch, since ASSERT macros cannot be used in a function that
// returns a value; the failure is recorded and the caller goes on without a null pointer.
StatusEvent status_of(RouteEvent event) {
  auto* status = std::get_if<StatusEvent>(&event);
  EXPECT_NE(status, nullptr);
  return status ? std::move(*status) : StatusEvent{};
}

TEST(PublishNetworkEpoch, AddsTheEpochOrReplacesItInPlace) {
  auto queue = make_route_event_queue();
  RouteEventSender routes(queue);
  publish_network_epoch(routes, kRouteInternet, Json::object({{"status", "connecting"}}), 7);
  // The epoch stands first here to show that replacing it keeps its position, while a status
  // without one gets it appended at the end.
  Json existing = Json::object({{"networkEpoch", 1}, {"status", "recovering"}});
  publish_network_epoch(routes, kRouteLan, existing, 8);

  StatusEvent added = status_of(queue->take().value());
  EXPECT_EQ(added.route, "internet");
  EXPECT_EQ(json_object_keys(added.status), (std::vector<std::string>{"status", "networkEpoch"}));
  EXPECT_EQ(added.status["networkEpoch"], 7u);
  StatusEvent replaced = status_of(queue->take().value());
  EXPECT_EQ(replaced.route, "lan");
  EXPECT_EQ(json_object_keys(replaced.status), (std::vector<std::string>{"networkEpoch", "status"}));
  EXPECT_TRUE(replaced.status["networkEpoch"].is_number_unsigned());
  EXPECT_EQ(replaced.status["networkEpoch"], 8u);
}

TEST(PublishNetworkEpoch, AFullOrClosedQueueDropsTheStatus) {
  auto queue = make_route_event_queue();
  RouteEventSender routes(queue);
  // Each post must be accepted, so the queue is exactly full when the status is offered and an
  // unchanged size proves that it was dropped.
  for (std::size_t i = 0; i < kRouteEventCapacity; ++i) {
    ASSERT_EQ(routes.post(LinkDownEvent{"m", "lan", std::to_string(i)}), QueueOffer::accepted);
  }
  publish_network_epoch(routes, kRouteLan, Json::object(), 1);  // returns at once
  EXPECT_EQ(queue->size(), kRouteEventCapacity);
  // Emptied before closing, so that a size of 0 afterwards shows the closed queue took nothing in.
  queue->drain();
  queue->close();
  publish_network_epoch(routes, kRouteLan, Json::object(), 2);
  EXPECT_EQ(queue->size(), 0u);
}

TEST(RouteEventQueue, TheReceiverWaitsForAnEventAndEndsWhenClosed) {
  boost::asio::io_context context;
  auto queue = make_route_event_queue();
  std::vector<std::optional<RouteEvent>> received;
  // The coroutine reads its captures through this lambda object, which must therefore outlive it;
  // a temporary lambda would leave them dangling.
  auto receive_two = [&]() -> boost::asio::awaitable<void> {
    received.push_back(co_await queue->receive());
    received.push_back(co_await queue->receive());
  };
  boost::asio::co_spawn(context, receive_two(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  context.poll();
  EXPECT_TRUE(received.empty());
  RouteEventSender(queue).post(FrameEvent{"m", "lan", "c", Json::object()});
  // A poll that runs out of work leaves the context stopped, and a stopped context runs no
  // handlers until it is restarted.
  context.restart();
  context.poll();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FrameEvent>(*received[0]));
  queue->close();
  context.restart();
  context.poll();
  ASSERT_EQ(received.size(), 2u);
  // An empty optional marks the end of the stream, which is how a receiver tells closing from an
  // event.
  EXPECT_FALSE(received[1]);
}

TEST(LinkHandle, StatesFollowTheLinkQueue) {
  auto [queue, handle] = make_link_queue(kLocalLinkCapacity);
  EXPECT_FALSE(handle.closed());
  for (std::size_t i = 0; i < kLocalLinkCapacity; ++i) {
    EXPECT_TRUE(handle.has_free_slot());
    EXPECT_EQ(handle.offer(LinkMessage{"m", "c", Json::object()}), QueueOffer::accepted);
  }
  EXPECT_FALSE(handle.has_free_slot());
  EXPECT_EQ(handle.offer(LinkMessage{"m", "c", Json::object()}), QueueOffer::full);
  queue->close();
  EXPECT_TRUE(handle.closed());
  // The queue still holds its full load of messages, yet the answer is closed, not full: closing
  // takes precedence, so a sender does not wait for a slot.
  EXPECT_EQ(handle.offer(LinkMessage{"m", "c", Json::object()}), QueueOffer::closed);
  EXPECT_TRUE(LinkHandle().closed());
}

}  // namespace
}  // namespace morvel
