// The in-memory routes the transport tests run over: links come up between attached members, carry frames
// with the loss, duplication and delay the test sets, refuse offers beyond their capacity, and go down when
// cut or when a route task ends.
#include "memory_links.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>

namespace morvel::fakes {
namespace {

// One member's end of the network. The sender is built from the queue, so the queue must be
// declared first.
struct Side {
  std::shared_ptr<RouteEventQueue> queue = make_route_event_queue();
  RouteEventSender sender{queue};
  // Empties the queue, so each call returns only what was posted since the last one. Kinds the
  // caller then filters out are gone too.
  std::vector<RouteEvent> events() {
    std::vector<RouteEvent> out;
    while (auto event = queue->take()) out.push_back(std::move(*event));
    return out;
  }
};

template <class T>
std::vector<T> of_kind(const std::vector<RouteEvent>& events) {
  std::vector<T> out;
  for (const RouteEvent& event : events) {
    if (const T* kind = std::get_if<T>(&event)) out.push_back(*kind);
  }
  return out;
}

// Two members on the route "lan" and what the first needs to send to the second. Nothing moves
// until the test runs `io`.
struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<MemoryNetwork> network = MemoryNetwork::make(io.get_executor());
  Side a, b;
  LinkHandle a_to_b;
  std::string connection;
  // Closing the links lets the carriers finish, but only if the context runs again. The 40 ms also
  // outlast the longest delay of 30 ms, so delayed frames are posted before the members are
  // destroyed.
  ~Fixture() {
    network->shutdown();
    io.run_for(std::chrono::milliseconds(40));
  }
  void link(LinkControls controls = {}) {
    // Set before the members attach, because a link takes its capacity when it is made, here by
    // the second attach.
    network->set_controls("lan", controls);
    network->attach("lan", "member-a", a.sender);
    network->attach("lan", "member-b", b.sender);
    const auto ups = of_kind<LinkUpEvent>(a.events());
    // A failed ASSERT returns from link() only; the test that called it goes on.
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].member_id, "member-b");
    a_to_b = ups[0].link;
    connection = ups[0].connection_id;
    ASSERT_EQ(of_kind<LinkUpEvent>(b.events()).size(), 1u);
  }
  std::size_t send(int count) {
    std::size_t accepted = 0;
    for (int i = 0; i < count; ++i) {
      if (a_to_b.offer(LinkMessage{"member-b", connection, Json{{"n", i}}}) == QueueOffer::accepted)
        ++accepted;
      // Gives the carrier a turn after each offer, so a long run of messages does not fill the
      // link.
      io.run_for(std::chrono::milliseconds(1));
    }
    // Long enough for the last delayed frames, at most 30 ms late, to arrive.
    io.run_for(std::chrono::milliseconds(60));
    return accepted;
  }
};

TEST(MemoryLinks, CarriesInOrderByDefault) {
  Fixture f;
  f.link();
  EXPECT_EQ(f.send(20), 20u);
  const auto frames = of_kind<FrameEvent>(f.b.events());
  ASSERT_EQ(frames.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(frames[i].frame["n"], i);
    EXPECT_EQ(frames[i].member_id, "member-a");
    EXPECT_EQ(frames[i].connection_id, f.connection);
  }
}

TEST(MemoryLinks, LosesDuplicatesAndReordersAsTold) {
  Fixture f;
  f.link({kLocalLinkCapacity, 0.2, 0.2, 0.3});
  f.send(200);
  const auto frames = of_kind<FrameEvent>(f.b.events());
  const auto counters = f.network->counters("lan");
  // Lost frames are counted as carried too, so 200 also shows that no offer was refused.
  EXPECT_EQ(counters.carried, 200u);
  EXPECT_GT(counters.lost, 0u);
  EXPECT_GT(counters.duplicated, 0u);
  EXPECT_GT(counters.delayed, 0u);
  bool overtaken = false;
  // Numbers were sent in rising order, so a smaller one right after a larger one was overtaken; a
  // duplicate next to its twin is equal and does not count.
  for (std::size_t i = 1; i < frames.size(); ++i)
    overtaken |= frames[i].frame["n"] < frames[i - 1].frame["n"];
  EXPECT_TRUE(overtaken);
  // With 40 lost and 40 duplicated, for example, at most 200 - 40 + 40 = 200 arrive, below the
  // limit of 240.
  EXPECT_LT(frames.size(), 200u + counters.duplicated);
}

TEST(MemoryLinks, RefusesBeyondCapacity) {
  Fixture f;
  f.link({2, 0, 0, 0});
  // The context does not run between these offers, so the carrier takes nothing and the third
  // finds both slots filled.
  EXPECT_EQ(f.a_to_b.offer(LinkMessage{"member-b", f.connection, Json(1)}), QueueOffer::accepted);
  EXPECT_EQ(f.a_to_b.offer(LinkMessage{"member-b", f.connection, Json(2)}), QueueOffer::accepted);
  EXPECT_FALSE(f.a_to_b.has_free_slot());
  EXPECT_EQ(f.a_to_b.offer(LinkMessage{"member-b", f.connection, Json(3)}), QueueOffer::full);
  f.io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(f.a_to_b.has_free_slot()) << "the carrier took them";
}

TEST(MemoryLinks, CutAndDetachCloseTheLink) {
  Fixture f;
  f.link();
  f.network->cut("lan", "member-a", "member-b");
  // No run of the context is needed: cut closes the queues and posts the events before it returns.
  EXPECT_TRUE(f.a_to_b.closed());
  ASSERT_EQ(of_kind<LinkDownEvent>(f.a.events()).size(), 1u);
  ASSERT_EQ(of_kind<LinkDownEvent>(f.b.events()).size(), 1u);
  f.network->connect("lan", "member-a", "member-b");
  const auto ups = of_kind<LinkUpEvent>(f.a.events());
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_NE(ups[0].connection_id, f.connection) << "a new connection";
  f.network->detach("lan", "member-b");
  EXPECT_TRUE(ups[0].link.closed());
  // The events of the first cut were drained above, so this one comes from the detach.
  EXPECT_EQ(of_kind<LinkDownEvent>(f.a.events()).size(), 1u);
}

TEST(MemoryLinks, RouteTaskAttachesUntilCancelled) {
  Fixture f;
  boost::asio::cancellation_signal cancel;
  auto factory = f.network->factory("lan");
  // Attached first, so the link comes up as soon as the route task attaches the other member.
  f.network->attach("lan", "member-b", f.b.sender);
  boost::asio::co_spawn(f.io, factory(RouteTaskContext{nullptr, "room", "member-a", f.a.sender}),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  // co_spawn only queues the task; it attaches during this run.
  f.io.run_for(std::chrono::milliseconds(5));
  const auto ups = of_kind<LinkUpEvent>(f.a.events());
  ASSERT_EQ(ups.size(), 1u);
  // The cancellation makes the task's endless wait throw; the task swallows that and detaches,
  // which needs the run below.
  cancel.emit(boost::asio::cancellation_type::all);
  f.io.run_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ups[0].link.closed());
  EXPECT_EQ(of_kind<LinkDownEvent>(f.b.events()).size(), 1u);
}

}  // namespace
}  // namespace morvel::fakes
