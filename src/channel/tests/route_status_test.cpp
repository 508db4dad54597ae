// Route status records, the route choice and the room route snapshot.
#include "channel/route_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "morvel/random.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;

// Also the start of the outages below, so the reported length is simply the offset added to it:
// asking at kT0 + 2'500 ms gives an outageMs of 2'500.
const MonoInstant kT0 = MonoInstant(std::chrono::seconds(1'000));

// Usage is the gate of the internet route, local that of both lan and offline; swapping the two
// would still compile.
TransportGates gates_of(bool usage, bool local) {
  return {[usage] { return usage; }, [local] { return local; }};
}

TEST(RoutePermitted, EachRouteByItsGate) {
  for (const bool usage : {false, true}) {
    for (const bool local : {false, true}) {
      const TransportGates gates = gates_of(usage, local);
      EXPECT_EQ(route_permitted(gates, kRouteInternet), usage);
      EXPECT_EQ(route_permitted(gates, kRouteLan), local);
      EXPECT_EQ(route_permitted(gates, kRouteOffline), local);
      EXPECT_EQ(link_permitted(gates, kRouteInternet, false), usage);
      // The flag widens the internet route alone: either gate then lets the link through. On lan
      // it changes nothing, and the local gate still decides.
      EXPECT_EQ(link_permitted(gates, kRouteInternet, true), usage || local) << "relay link in mode auto";
      EXPECT_EQ(link_permitted(gates, kRouteLan, true), local);
    }
  }
  // Default-constructed gates hold no callable, so they have to be recognised as closed before
  // being called.
  EXPECT_FALSE(route_permitted(TransportGates{}, kRouteInternet)) << "a gate not handed in is closed";
}

TEST(RouteStatusRecord, RetryOutageAndError) {
  // Start, network epoch and failed attempts. The epoch does not appear in the record itself; it
  // is added when the record is published.
  RouteOutage outage{kT0, 7, 3};
  struct Case {
    const char* name;
    std::optional<milliseconds> retry;
    std::optional<std::uint64_t> seconds;
  };
  // The wait is cut to whole seconds but never below 1: 1'900 ms gives 1, 2'500 gives 2, and 0
  // gives 1 instead of announcing a retry in no time.
  for (const Case& c : std::vector<Case>{{"no retry", std::nullopt, std::nullopt},
                                         {"0 s", milliseconds(0), 1},
                                         {"1.9 s", milliseconds(1'900), 1},
                                         {"2.5 s", milliseconds(2'500), 2}}) {
    SCOPED_TRACE(c.name);
    const Json record = route_status_record(outage, kT0 + milliseconds(2'500), "recovering", c.retry,
                                            std::string_view("SERVICE_RECOVERING"));
    EXPECT_EQ(record["status"], "recovering");
    EXPECT_EQ(record["connected"], false);
    EXPECT_EQ(record["outageMs"], 2'500u);
    EXPECT_EQ(record["failedAttempts"], 3u);
    EXPECT_EQ(record["lastError"], "SERVICE_RECOVERING");
    if (c.seconds) {
      EXPECT_EQ(record["retryInSeconds"], *c.seconds);
    } else {
      EXPECT_FALSE(record.contains("retryInSeconds"));
    }
  }
  // Without a retry or an error their keys are left out, not set to null. Comparing the text also
  // fixes the order of the keys.
  const Json bare = route_status_record(outage, kT0, "connecting", std::nullopt, std::nullopt);
  EXPECT_EQ(compact(bare), R"({"status":"connecting","connected":false,"outageMs":0,"failedAttempts":3})");
}

TEST(RouteStatusRecord, PublishedWithTheEpochOrDropped) {
  auto queue = make_route_event_queue();
  RouteEventSender sender(queue);
  // Goes through the same queue as the other route events; the epoch 9 is read back from the
  // status, next to the fields of the plain record.
  publish_route_status(sender, RouteOutage{kT0, 9, 1}, kT0, "connecting", std::nullopt, std::nullopt);
  auto event = queue->take();
  ASSERT_TRUE(event);
  const auto* status = std::get_if<StatusEvent>(&*event);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->route, kRouteInternet);
  EXPECT_EQ(status->status["networkEpoch"], 9u);
  queue->close();
  publish_route_status(sender, RouteOutage{kT0, 9, 1}, kT0, "connecting", std::nullopt, std::nullopt);
  EXPECT_EQ(queue->size(), 0u) << "a closed queue drops the status";
}

// One device's records with one room.
struct SnapshotFixture {
  // Must stay ahead of the records: members are built in this order and destroyed in reverse, so
  // the directory outlasts the store inside it.
  fakes::TemporaryDirectory directory;
  SharedRecords records;
  std::string room;
  std::vector<std::string> changes;
  SnapshotFixture() {
    // The room is added while the records still belong to this constructor alone, without a lock;
    // after the move they are reached through the shared handle and its lock.
    LocalRecords local(
        open_record_store((directory.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32));
    room = add_room(local, fakes::lasting_room_code(3), "me", "").value();
    records = share_local_records(std::move(local));
  }
  // The callback holds a pointer to the fixture and appends to its list, so the fixture must
  // outlive the callback and stay where it is.
  RoomChangedCallback changed() {
    return [this](std::string_view id) { changes.emplace_back(id); };
  }
  // Returns a copy made while the lock is held, so the caller can compare it after the guard is
  // gone. The accessors below work the same way.
  Json extra(std::string_view key) {
    auto locked = records->lock(kRecordsBusy);
    return (*locked)->rooms.at(room).meta.extra[std::string(key)];
  }
  std::string status() {
    auto locked = records->lock(kRecordsBusy);
    return (*locked)->rooms.at(room).status;
  }
  std::uint64_t online() {
    auto locked = records->lock(kRecordsBusy);
    return (*locked)->rooms.at(room).online;
  }
};

TEST(RoomRoutesSnapshot, NoSessions) {
  SnapshotFixture f;
  // An empty member table still writes all the fields, as empty arrays and objects, so values from
  // an earlier snapshot would not linger. The callback runs once.
  room_routes_snapshot(f.records, f.changed(), f.room, MemberTable{}, gates_of(true, true));
  EXPECT_EQ(f.status(), "discovering");
  EXPECT_EQ(f.online(), 0u);
  EXPECT_EQ(compact(f.extra("onlinePeers")), "[]");
  EXPECT_EQ(compact(f.extra("transportPeers")), "[]");
  EXPECT_EQ(compact(f.extra("availableRoutes")), "{}");
  EXPECT_EQ(compact(f.extra("routes")), "{}");
  EXPECT_EQ(f.changes, std::vector<std::string>{f.room});
}

TEST(RoomRoutesSnapshot, UnderTheFourGateCombinations) {
  auto [relay_queue, relay] = make_link_queue(64);
  auto [lan_queue, lan] = make_link_queue(8);
  auto [dead_queue, dead] = make_link_queue(8);
  // Closing the queue closes the handle made with it, which is how the snapshot sees a link whose
  // task has ended.
  dead_queue->close();
  MemberTable members;
  SessionChannel both;
  both.established = true;
  both.links.emplace(std::string(kRouteInternet), PeerLink{"r1", relay, false, {}, {}});
  both.links.emplace(std::string(kRouteLan), PeerLink{"l1", lan, false, {}, {}});
  members.emplace("member-both", std::move(both));
  SessionChannel ended;  // its only link task has ended
  // Never marked established, and its one link is closed: the member is listed among the transport
  // peers and available routes, but not as online, and its route stays null even with the local
  // gate open.
  ended.links.emplace(std::string(kRouteOffline), PeerLink{"n1", dead, false, {}, {}});
  members.emplace("member-ended", std::move(ended));

  struct Case {
    bool usage, local;
    // Pasted into the expected JSON as it stands, so a route name carries its own quotes and null
    // does not.
    const char* route_of_both;
  };
  // The gates affect the chosen route and nothing else. Lan is preferred when both are open,
  // internet takes over when local is closed, and with both closed the member has no route yet
  // still counts as online and connected.
  for (const Case& c : std::vector<Case>{{true, true, "\"lan\""},
                                         {true, false, "\"internet\""},
                                         {false, true, "\"lan\""},
                                         {false, false, "null"}}) {
    SCOPED_TRACE(std::string("usage ") + (c.usage ? "on" : "off") + ", local " + (c.local ? "on" : "off"));
    SnapshotFixture f;
    room_routes_snapshot(f.records, f.changed(), f.room, members, gates_of(c.usage, c.local));
    EXPECT_EQ(f.status(), "connected");
    EXPECT_EQ(f.online(), 1u);
    EXPECT_EQ(compact(f.extra("onlinePeers")), R"(["member-both"])");
    EXPECT_EQ(compact(f.extra("transportPeers")), R"(["member-both","member-ended"])");
    EXPECT_EQ(compact(f.extra("availableRoutes")),
              R"({"member-both":["internet","lan"],"member-ended":["offline"]})");
    EXPECT_EQ(compact(f.extra("routes")),
              std::string(R"({"member-both":)") + c.route_of_both + R"(,"member-ended":null})");
  }
}

TEST(RoomRoutesSnapshot, CallsBackAlsoWhenTheRoomIsGone) {
  SnapshotFixture f;
  room_routes_snapshot(f.records, f.changed(), "no-such-room", MemberTable{}, gates_of(true, true));
  // There is no entry to update, but the listener still hears the id it was asked about, so it can
  // refresh a room that has vanished.
  EXPECT_EQ(f.changes, std::vector<std::string>{"no-such-room"});
}

TEST(PickReachablePeer, WalksFromThePosition) {
  auto [q1, relay] = make_link_queue(64);
  auto [q2, lan] = make_link_queue(8);
  std::map<std::string, PeerLink, std::less<>> links;
  links.emplace(std::string(kRouteInternet), PeerLink{"r1", relay, false, {}, {}});
  links.emplace(std::string(kRouteLan), PeerLink{"l1", lan, false, {}, {}});
  const TransportGates gates = gates_of(true, true);
  // An index into the preference order offline, lan, internet, advanced by the call itself.
  // Passing it on unchanged lets a caller try the next route after a failure: offline has no link
  // and is skipped, lan leaves it at 2, internet at 3. Once the list is used up, the call finds
  // nothing and the index stays at 3; starting over means setting it back to 0.
  std::size_t position = 0;
  auto first = pick_reachable_peer(links, kRoutePreference, position, gates);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->route, kRouteLan);
  EXPECT_EQ(position, 2u) << "moved past offline and lan";
  auto second = pick_reachable_peer(links, kRoutePreference, position, gates);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->route, kRouteInternet);
  EXPECT_FALSE(pick_reachable_peer(links, kRoutePreference, position, gates));
  EXPECT_EQ(position, 3u);
}

}  // namespace
}  // namespace morvel
