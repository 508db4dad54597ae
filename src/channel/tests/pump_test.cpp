// The sending half of the transport on an injected clock: the retransmission schedule with its link rotation
// and failover, the early retransmission of a short text, the one-frame window of the other modes, and what
// the pump's timed work does with a message withdrawn while its frame is in flight.
#include "channel/pump.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "channel/peer_session.h"
#include "channel/reliability.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "test_support.h"
#include "transport_harness.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;

const TransportGates kOpen{[] { return true; }, [] { return true; }};

struct Link {
  std::shared_ptr<BoundedQueue<LinkMessage>> queue;
};

Link add_link(SessionChannel& session, std::string_view route, std::size_t capacity = 64) {
  auto [queue, handle] = make_link_queue(capacity);
  session.links.insert_or_assign(std::string(route),
                                 PeerLink{std::string(route) + "-1", handle, false, {}, {}});
  return Link{queue};
}

InFlightFrame frame_numbered(std::uint64_t seq, bool small = false) {
  InFlightFrame frame;
  frame.frame = Json{{"t", "enc"}, {"auto", Json{{"seq", seq}, {"stream", "s"}}}, {"mac", "m"}};
  frame.small = small;
  if (small) frame.message_id = "m-" + std::to_string(seq);
  return frame;
}

TEST(InFlight, RetransmissionScheduleRotationAndFailover) {
  SessionChannel session;
  auto lan = add_link(session, kRouteLan);
  auto internet = add_link(session, kRouteInternet);
  session.in_flight.push_back(frame_numbered(1));
  const MonoInstant start{std::chrono::seconds(1000)};
  std::vector<std::pair<std::int64_t, std::string>> sent;
  for (auto at = 0ms; at <= 33'000ms; at += 50ms) {
    process_in_flight(session, "member", kOpen, start + at);
    for (auto* link : {&lan, &internet}) {
      while (auto message = link->queue->take()) {
        sent.emplace_back(at.count(), link == &lan ? "lan" : "internet");
      }
    }
  }
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {0, "lan"},            // first transmission: the first usable link
      {300, "internet"},     // not acknowledged within 250 ms: offered once on the other route
      {2'000, "lan"},        // attempt 1: 2 s after the first transmission
      {4'000, "internet"},   // attempt 2: the rotation moves every two attempts
      {6'000, "internet"},   // 3
      {8'000, "lan"},        // 4
      {10'000, "lan"},       // 5
      {12'000, "internet"},  // 6: from now on every 10 s
      {22'000, "internet"},  // 7
      {32'000, "lan"},       // 8
  };
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(session.in_flight.front().rerouted);
  EXPECT_EQ(session.in_flight.front().attempts, 8u);
}

TEST(InFlight, FrameWhoseLinkWentAwayMovesToAnotherAtOnce) {
  SessionChannel session;
  auto lan = add_link(session, kRouteLan);
  auto internet = add_link(session, kRouteInternet);
  session.in_flight.push_back(frame_numbered(1));
  const MonoInstant start{std::chrono::seconds(1000)};
  process_in_flight(session, "member", kOpen, start);
  ASSERT_TRUE(lan.queue->take());
  session.links.erase(std::string(kRouteLan));
  process_in_flight(session, "member", kOpen, start + 20ms);
  EXPECT_TRUE(internet.queue->take()) << "sent again at once on the remaining link";
  EXPECT_EQ(session.in_flight.front().attempts, 1u);
  EXPECT_EQ(session.in_flight.front().route, std::string(kRouteInternet));
}

TEST(InFlight, EarlyRetransmissionOfAShortTextOnASingleLink) {
  SessionChannel session;
  auto lan = add_link(session, kRouteLan);
  const MonoInstant start{std::chrono::seconds(1000)};
  RttEstimator& rtt = session.links.begin()->second.rtt;
  for (int i = 0; i < 3; ++i) take_rtt_sample(rtt, 100ms, start);
  const auto threshold = early_retransmission_threshold(rtt, start);
  ASSERT_TRUE(threshold);
  EXPECT_EQ(*threshold, 450ms) << "raised to at least 450 ms";
  session.in_flight.push_back(frame_numbered(1, true));
  std::vector<std::int64_t> sent;
  for (auto at = 0ms; at <= 1'950ms; at += 50ms) {
    process_in_flight(session, "member", kOpen, start + at);
    while (lan.queue->take()) sent.push_back(at.count());
  }
  EXPECT_EQ(sent, (std::vector<std::int64_t>{0, 450})) << "once, at the threshold";
  EXPECT_TRUE(session.in_flight.front().duplicated);
  // A second short text within 5 s of the first early retransmission waits for the retransmission timer.
  session.in_flight.pop_front();
  session.in_flight.push_back(frame_numbered(2, true));
  sent.clear();
  for (auto at = 2'000ms; at <= 3'950ms; at += 50ms) {
    process_in_flight(session, "member", kOpen, start + at);
    while (lan.queue->take()) sent.push_back(at.count());
  }
  EXPECT_EQ(sent, (std::vector<std::int64_t>{2'000})) << "only its first transmission";
}

TEST(InFlight, OtherModesSendTheOldestAndForgetItOnceALinkTookIt) {
  SessionChannel session;
  auto lan = add_link(session, kRouteLan, 1);
  InFlightFrame first = frame_numbered(1);
  first.wire_key = "w1";
  session.in_flight.push_back(std::move(first));
  session.in_flight.push_back(frame_numbered(2));
  std::optional<std::string> wire_key;
  const MonoInstant now{std::chrono::seconds(1000)};
  ASSERT_TRUE(transmit_oldest(session, "member", kOpen, now, wire_key));
  EXPECT_EQ(wire_key, "w1");
  EXPECT_EQ(session.in_flight.size(), 1u);
  wire_key.reset();
  EXPECT_FALSE(transmit_oldest(session, "member", kOpen, now, wire_key)) << "the link is full";
  EXPECT_EQ(session.in_flight.size(), 1u) << "the frame stays for the next pass";
  ASSERT_TRUE(lan.queue->take());
  EXPECT_TRUE(transmit_oldest(session, "member", kOpen, now, wire_key));
  EXPECT_FALSE(wire_key);
  EXPECT_TRUE(session.in_flight.empty());
}

// ---- timed work of the pump ----

struct Room {
  fakes::TemporaryDirectory directory;
  SharedRecords records;
  std::string room;
  std::optional<TransportState> state;
  FakeClock clock;

  explicit Room(std::string_view mode) {
    LocalRecords local(
        open_record_store((directory.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32));
    room = add_room(local, fakes::moded_room_code(5, mode), "alias", "").value();
    records = share_local_records(std::move(local));
    auto invitation = load_room_invitation(records, room, clock);
    EXPECT_TRUE(invitation) << (invitation ? "" : invitation.error());
    state.emplace(records, RoomChangedCallback{}, room, std::move(*invitation), kOpen, clock);
  }
  void edit_extra(const std::function<void(Json&)>& edit) {
    auto locked = records->lock(kRecordsBusy);
    Meta meta = (*locked)->rooms.at(room).meta;
    if (!meta.extra.is_object()) meta.extra = Json::object();
    edit(meta.extra);
    ASSERT_TRUE(persist_room(**locked, room, std::move(meta)));
  }
  // Adds `member` with an established session keyed with the member's own exchange (so that items can be
  // encrypted), its send queue empty and no link yet; answers the session.
  SessionChannel& add_keyed_member(const std::string& member) {
    auto made = make_session(state->own_id(), member, state->invitation.invite);
    auto theirs = make_session(member, state->own_id(), state->invitation.invite);
    EXPECT_TRUE(
        key_session(made.value(), state->invitation.invite, *theirs.value().send_queue.front().frame));
    made->send_queue.clear();
    made->established = true;
    return state->members.emplace(member, std::move(*made)).first->second;
  }
};

// A message withdrawn while its frame is in flight: in mode "auto" the session is re-keyed and keeps its
// links; in the other modes it is closed, each link told with the reconnect marker.
TEST(TimedWork, WithdrawnMessageInFlight) {
  for (const std::string_view mode : {"auto", "internet", "lan"}) {
    Room r(mode);
    const std::string member = "member-0000000000001";
    auto made = make_session(r.state->own_id(), member, r.state->invitation.invite);
    ASSERT_TRUE(made) << made.error();
    made->send_queue.clear();
    made->established = true;
    const std::string_view route = mode == "lan" ? kRouteLan : kRouteInternet;
    auto link = add_link(*made, route);
    InFlightFrame frame = frame_numbered(1, true);
    frame.message_id = "withdrawn-message-1";
    made->in_flight.push_back(std::move(frame));
    const std::string stream = made->stream_id;
    r.state->members.emplace(member, std::move(*made));
    r.edit_extra([](Json& extra) { extra["withdrawn"]["withdrawn-message-1"] = Json{{"from", "me"}}; });

    ASSERT_TRUE(run_timed_work(*r.state)) << mode;
    if (mode == "auto") {
      ASSERT_TRUE(r.state->members.contains(member)) << mode;
      const SessionChannel& session = r.state->members.at(member);
      EXPECT_NE(session.stream_id, stream) << "a fresh session";
      EXPECT_EQ(session.links.size(), 1u) << "that keeps its links";
      EXPECT_FALSE(session.established);
      // Its first frame is the new key exchange, sent on the kept link.
      auto sent = link.queue->take();
      ASSERT_TRUE(sent);
      EXPECT_TRUE(sent->frame.is_object());
    } else {
      auto sent = link.queue->take();
      ASSERT_TRUE(sent) << mode;
      EXPECT_TRUE(is_reconnect_marker_frame(sent->frame)) << mode;
      ASSERT_TRUE(run_timed_work(*r.state)) << mode;
      EXPECT_FALSE(r.state->members.contains(member)) << "closed and removed: " << mode;
    }
  }
}

// Route events: links come and go with the member table; a link whose member id cannot open a key exchange
// is ignored instead of failing the pass (which would restart the routes and bring the same link back).
TEST(RouteEvents, LinksMakeAndDropSessions) {
  Room r("lan");
  auto [queue, handle] = make_link_queue(8);
  struct Case {
    std::string member;
    bool session;
  };
  for (const Case& c :
       {Case{"", false}, Case{std::string(200, 'm'), false}, Case{"member-0000000000001", true}}) {
    auto handled = handle_route_event(*r.state, LinkUpEvent{c.member, "lan", "c1", handle, false});
    ASSERT_TRUE(handled) << handled.error();
    EXPECT_EQ(r.state->members.contains(c.member), c.session) << c.member.size();
  }
  // The key exchange is the new session's only queued frame.
  EXPECT_EQ(r.state->members.at("member-0000000000001").send_queue.size(), 1u);
  // A link of another connection going down changes nothing; the session's own one removes the session.
  ASSERT_TRUE(handle_route_event(*r.state, LinkDownEvent{"member-0000000000001", "lan", "c2"}));
  EXPECT_TRUE(r.state->members.contains("member-0000000000001"));
  ASSERT_TRUE(handle_route_event(*r.state, LinkDownEvent{"member-0000000000001", "lan", "c1"}));
  EXPECT_TRUE(r.state->members.empty());
  auto locked = r.records->lock(kRecordsBusy);
  EXPECT_EQ((*locked)->rooms.at(r.room).status, "discovering");
}

// A route's status is kept in the room's `discovery`; the relay's also sets `relayConnected` and
// `relayEndpoint`.
TEST(RouteEvents, StatusIsKeptInTheRoom) {
  Room r("internet");
  ASSERT_TRUE(handle_route_event(
      *r.state,
      StatusEvent{"internet", Json{{"connected", true}, {"endpoint", "wss://relay.example.test"}}}));
  ASSERT_TRUE(handle_route_event(*r.state, StatusEvent{"lan", Json{{"connected", false}}}));
  auto locked = r.records->lock(kRecordsBusy);
  const Json& extra = (*locked)->rooms.at(r.room).meta.extra;
  EXPECT_EQ(extra["discovery"]["internet"]["connected"], true);
  EXPECT_EQ(extra["discovery"]["lan"]["connected"], false);
  EXPECT_EQ(extra["relayConnected"], true);
  EXPECT_EQ(extra["relayEndpoint"], "wss://relay.example.test");
}

// A frame that arrives on a connection the member's session no longer holds (a newer one replaced it) is
// ignored; the same frame on the current connection is taken.
TEST(RouteEvents, FramesOfAReplacedConnectionAreIgnored) {
  Room r("internet");
  const std::string member = "member-0000000000001";
  auto [queue, handle] = make_link_queue(8);
  ASSERT_TRUE(handle_route_event(*r.state, LinkUpEvent{member, "internet", "c1", handle, false}));
  ASSERT_TRUE(handle_route_event(*r.state, LinkUpEvent{member, "internet", "c2", handle, false}));
  ASSERT_EQ(r.state->members.at(member).links.at("internet").connection_id, "c2") << "the relay's replaces";
  auto theirs = make_session(member, r.state->own_id(), r.state->invitation.invite);
  ASSERT_TRUE(theirs) << theirs.error();
  const Json kex = *theirs->send_queue.front().frame;
  ASSERT_TRUE(handle_route_event(*r.state, FrameEvent{member, "internet", "c1", kex}));
  EXPECT_FALSE(r.state->members.at(member).receiving) << "the old connection's frame was not taken";
  ASSERT_TRUE(handle_route_event(*r.state, FrameEvent{member, "internet", "c2", kex}));
  EXPECT_TRUE(r.state->members.at(member).receiving);
}

// The sessions stay while either gate is open (usage confirmed recently, or local transport permitted) and
// go when both are closed; the pass is no error either way.
TEST(TimedWork, ClosedGatesDropEverySession) {
  struct Case {
    const char* name;
    bool usage, local;
    bool kept;
  };
  for (const Case& c :
       {Case{"both closed", false, false, false}, Case{"only local permitted", false, true, true},
        Case{"only usage confirmed", true, false, true}}) {
    SCOPED_TRACE(c.name);
    Room r("auto");
    auto made = make_session(r.state->own_id(), "member-0000000000001", r.state->invitation.invite);
    ASSERT_TRUE(made);
    // The relay's link where only usage is confirmed (a local one would be pruned for its own gate).
    add_link(*made, c.usage && !c.local ? kRouteInternet : kRouteLan);
    r.state->members.emplace("member-0000000000001", std::move(*made));
    r.state->gates = TransportGates{[usage = c.usage] { return usage; }, [local = c.local] { return local; }};
    ASSERT_TRUE(run_timed_work(*r.state));
    EXPECT_EQ(r.state->members.contains("member-0000000000001"), c.kept);
    auto locked = r.records->lock(kRecordsBusy);
    if (!c.kept) {
      EXPECT_EQ((*locked)->rooms.at(r.room).status, "discovering");
    }
  }
}

// An image being sent to a member whose session was made anew is dropped, not fed into a session without
// keys (which would fail the pass and restart the routes); it starts again once the member is established.
TEST(TimedWork, ImageForASessionMadeAnewStartsAgainLater) {
  Room r("auto");
  const std::string member = "member-0000000000001";
  auto made = make_session(r.state->own_id(), member, r.state->invitation.invite);
  ASSERT_TRUE(made);
  add_link(*made, kRouteLan);
  r.state->members.emplace(member, std::move(*made));
  MediaSend media{"image-message-1", member, {}};
  media.frames.emplace_back(Json{{"t", "chunk"}, {"messageId", "image-message-1"}});
  r.state->media = std::move(media);
  auto passed = run_timed_work(*r.state);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_FALSE(r.state->media);
  EXPECT_EQ(r.state->members.at(member).send_queue.size(), 0u) << "only the key exchange, already sent";
}

// Control frames overtake image chunks: with only chunks queued the oldest goes first; a receipt queued
// behind the rest goes before the next chunk.
TEST(TimedWork, ReceiptsOvertakeChunks) {
  Room r("auto");
  const std::string member = "member-0000000000001";
  SessionChannel& session = r.add_keyed_member(member);
  add_link(session, kRouteLan, 0);  // nothing is taken: what the send loop picked stays in flight
  for (const char* id : {"image-a", "image-b"}) {
    ASSERT_TRUE(enqueue_peer_frame(session, Json{{"t", "chunk"}, {"messageId", id}, {"i", 0}}));
  }
  const auto next_sent = [&]() -> std::optional<std::string> {
    session.in_flight.clear();
    auto passed = run_timed_work(*r.state);
    EXPECT_TRUE(passed) << (passed ? "" : passed.error());
    if (session.in_flight.size() != 1) return std::string("none");
    return session.in_flight.front().message_id;
  };
  EXPECT_EQ(next_sent(), "image-a");
  ASSERT_TRUE(enqueue_peer_frame(session, Json{{"t", "read"}, {"messageId", "m1"}}));
  EXPECT_EQ(next_sent(), std::nullopt) << "the receipt";
  EXPECT_EQ(next_sent(), "image-b");
}

// Wire items reach the send queue in the wire outbox's queue order: items without a queue order first, by
// age and then by their message's place in `messageIds`, then the others by queue order.
TEST(TimedWork, WireItemsInQueueOrder) {
  Room r("internet");
  const std::string member = "member-0000000000001";
  add_link(r.add_keyed_member(member), kRouteInternet, 0);
  const auto read = [&](std::string_view id) {
    return Json{{"to", member}, {"payload", Json{{"t", "read"}, {"messageId", id}}}};
  };
  r.edit_extra([&](Json& extra) {
    extra["messageIds"] = Json::array({"m-late", "m-early"});
    Json& outbox = extra["wireOutbox"];
    outbox["k-order-2"] = read("m2");
    outbox["k-order-2"]["queueOrder"] = 2;
    outbox["k-order-1"] = read("m1");
    outbox["k-order-1"]["queueOrder"] = 1;
    outbox["k-old"] = read("m0");
    outbox["k-old"]["createdAt"] = 5;
    outbox["k-list-second"] = read("m-early");
    outbox["k-list-second"]["createdAt"] = 9;
    outbox["k-list-first"] = read("m-late");
    outbox["k-list-first"]["createdAt"] = 9;
    outbox["k-other-member"] = Json{{"to", "someone-else-000001"}, {"payload", Json{{"t", "read"}}}};
  });
  auto passed = run_timed_work(*r.state);
  ASSERT_TRUE(passed) << passed.error();
  const SessionChannel& session = r.state->members.at(member);
  std::vector<std::string> keys;
  for (const InFlightFrame& frame : session.in_flight) keys.push_back(frame.wire_key.value_or("?"));
  for (const QueuedFrame& frame : session.send_queue) keys.push_back(frame.wire_key.value_or("?"));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"k-old", "k-list-first", "k-list-second", "k-order-1", "k-order-2"}));
}

// A paused item is not queued (the pass refuses it twice: when it picks the items some member can take, and
// again when it queues them); the same item is queued again only after 15 s or a new retry revision.
TEST(TimedWork, WireItemsPausedAndRequeued) {
  Room r("internet");
  const std::string member = "member-0000000000001";
  add_link(r.add_keyed_member(member), kRouteInternet, 0);  // a full link: nothing leaves the queue
  r.edit_extra([&](Json& extra) {
    extra["wireOutbox"]["a"] =
        Json{{"to", member}, {"payload", Json{{"t", "read"}, {"messageId", "m1"}}}, {"queueOrder", 1}};
    extra["wireOutbox"]["b"] = Json{{"to", member},
                                    {"paused", true},
                                    {"payload", Json{{"t", "read"}, {"messageId", "m2"}}},
                                    {"queueOrder", 2}};
  });
  const auto queued = [&] {
    const SessionChannel& session = r.state->members.at(member);
    return session.send_queue.size() + session.in_flight.size();
  };
  auto first = run_timed_work(*r.state);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(queued(), 1u) << "only the item that is not paused";
  r.state->members.at(member).in_flight.clear();
  ASSERT_TRUE(run_timed_work(*r.state));
  EXPECT_EQ(queued(), 0u) << "not again within 15 s";
  r.clock.advance(15'001ms);
  ASSERT_TRUE(run_timed_work(*r.state));
  EXPECT_EQ(queued(), 1u) << "again after 15 s";
  r.state->members.at(member).in_flight.clear();
  r.edit_extra([](Json& extra) { extra["deliveryRetryRevision"] = 1; });
  ASSERT_TRUE(run_timed_work(*r.state));
  EXPECT_EQ(queued(), 1u) << "at once after a new retry revision";
}

// Wire items whose frames went out leave the stored wire outbox in one write at the end of the pass. When
// that write fails the pass fails (a local fault) and the next pass takes them off first, without sending
// them again.
TEST(TimedWork, SentWireItemsComeOffTogetherAtTheEndOfThePass) {
  Room r("internet");
  const std::string member = "member-0000000000001";
  Link link = add_link(r.add_keyed_member(member), kRouteInternet);
  r.edit_extra([&](Json& extra) {
    extra["wireOutbox"]["a"] =
        Json{{"to", member}, {"payload", Json{{"t", "read"}, {"messageId", "m1"}}}, {"queueOrder", 1}};
    extra["wireOutbox"]["b"] =
        Json{{"to", member}, {"payload", Json{{"t", "read"}, {"messageId", "m2"}}}, {"queueOrder", 2}};
  });
  const auto stored_keys = [&] {
    auto locked = r.records->lock(kRecordsBusy);
    EXPECT_TRUE(locked);
    auto stored = open_stored_room((*locked)->store, r.room);
    EXPECT_TRUE(stored && stored->has_value());
    std::vector<std::string> keys;
    for (const auto& [key, item] : (**stored)["extra"]["wireOutbox"].items()) keys.push_back(key);
    wipe_json(**stored);
    return keys;
  };
  const auto sent_frames = [&] {
    std::size_t sent = 0;
    while (link.queue->take()) ++sent;
    return sent;
  };
  const auto refuse_room_writes = [&](bool refuse) {
    auto locked = r.records->lock(kRecordsBusy);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(morvel::refuse_room_writes((*locked)->store.database(), refuse));
  };

  refuse_room_writes(true);
  auto failed = run_timed_work(*r.state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSaveFailed);
  EXPECT_EQ(sent_frames(), 1u) << "one frame a pass leaves in this mode";
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{"a", "b"}));

  refuse_room_writes(false);
  auto passed = run_timed_work(*r.state);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(sent_frames(), 1u) << "the second item, not the first again";
  EXPECT_TRUE(stored_keys().empty());
  ASSERT_TRUE(run_timed_work(*r.state));
  EXPECT_EQ(sent_frames(), 0u);
}

// A damaged own wire item (its payload not an object) is dropped and the room stored without it, instead of
// failing every pass; the good item beside it is queued in the same pass.
TEST(TimedWork, DamagedWireItemIsDroppedAndTheRestGoesOn) {
  struct Case {
    const char* name;
    Json item;
  };
  const std::string member = "member-0000000000001";
  const std::vector<Case> cases = {
      {"payload a text", Json{{"to", member}, {"payload", "not a frame"}, {"queueOrder", 1}}},
      {"payload an array", Json{{"to", member}, {"payload", Json::array({1, 2})}, {"queueOrder", 1}}},
      {"payload null", Json{{"to", member}, {"payload", nullptr}, {"queueOrder", 1}}},
      {"no payload", Json{{"to", member}, {"queueOrder", 1}}},
      {"item not an object", Json("damaged")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room r("internet");
    add_link(r.add_keyed_member(member), kRouteInternet, 0);
    r.edit_extra([&](Json& extra) {
      extra["wireOutbox"]["damaged"] = c.item;
      extra["wireOutbox"]["good"] =
          Json{{"to", member}, {"payload", Json{{"t", "read"}, {"messageId", "m1"}}}, {"queueOrder", 2}};
    });
    auto passed = run_timed_work(*r.state);
    ASSERT_TRUE(passed) << passed.error();
    const SessionChannel& session = r.state->members.at(member);
    std::vector<std::string> keys;
    for (const InFlightFrame& frame : session.in_flight) keys.push_back(frame.wire_key.value_or("?"));
    for (const QueuedFrame& frame : session.send_queue) keys.push_back(frame.wire_key.value_or("?"));
    EXPECT_EQ(keys, std::vector<std::string>{"good"});
    auto locked = r.records->lock(kRecordsBusy);
    ASSERT_TRUE(locked);
    const Json& outbox = (*locked)->rooms.at(r.room).meta.extra["wireOutbox"];
    EXPECT_FALSE(outbox.contains("damaged"));
    EXPECT_TRUE(outbox.contains("good"));
    // The drop is stored, not only made in memory.
    auto stored = open_stored_room((*locked)->store, r.room);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->has_value());
    const Json& stored_outbox = (**stored)["extra"]["wireOutbox"];
    EXPECT_FALSE(stored_outbox.contains("damaged"));
    EXPECT_TRUE(stored_outbox.contains("good"));
    wipe_json(**stored);
  }
}

}  // namespace
}  // namespace morvel
