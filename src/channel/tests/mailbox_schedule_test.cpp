/*
 * Checks when a mailbox schedule starts fetch and upload passes, using a hand-moved clock instead
 * of real waiting. Driver holds the inputs a schedule sees (view, generation, watch state, gate,
 * service backoff, time); a turn feeds them in through refresh and then asks launch what may start
 * and how long to sleep. A started pass yields a ticket, which the test hands back to complete
 * with a listing or a failure, and that result decides the next due time. Expected delays are a
 * fixed interval plus a jitter taken from the room hash, so they repeat exactly from run to run.
 */
#include "channel/mailbox_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Offsets and jitters derive from the hash of this id. Tests recompute them from the hash rather
// than spelling out the numbers, so an expected delay follows the id if it changes.
constexpr std::string_view kRoom = "Rm7c2QvKx0aZ9pLm3NtY8wEb";
const MonoInstant kStart = MonoInstant(seconds(5'000));

// The default list holds one member, which lets a test add a second one and have the schedule see
// somebody come online. The upload time keeps its default here; upload tests set it on the
// returned view.
MailboxSnapshot snapshot(bool foreground, bool all_online, std::vector<std::string> online = {"m1"}) {
  MailboxSnapshot s;
  s.online = std::move(online);
  s.foreground = foreground;
  s.all_online = all_online;
  return s;
}

Result<MailboxPassDone> listed(std::uint64_t listed, std::uint64_t acknowledged) {
  return MailboxPassDone{listed, acknowledged};
}
Result<MailboxPassDone> failed() { return err_text("投递暂不可用"); }

// A schedule that refreshes with a fixed view until a test changes it; `now` moves only when told.
struct Driver {
  // The name `generation` in the initializer list means the parameter, not the member. That
  // matters because `schedule` is declared first and so is built before the member has a value.
  explicit Driver(bool foreground = false, bool all_online = false, std::uint64_t generation = 0)
      : schedule(kRoom, kStart, generation), view(snapshot(foreground, all_online)), generation(generation) {}

  // Refresh has to come first: it shows the schedule the current inputs, and launch then decides
  // from them. A change between two turns is noticed at the second one.
  MailboxLaunch turn() {
    schedule.refresh(view, generation, watch, gate, backoff, now);
    return schedule.launch(now);
  }
  // Runs turns, advancing by each answered sleep, until a fetch starts (at most `limit` turns).
  std::optional<MailboxPassTicket> until_fetch(int limit = 100'000) {
    // Sleeps can be shorter than the wait for the next fetch, so one call may take many turns:
    // with sleeps of 1 s, an 1,800 s interval needs about 1,800. The limit ends the loop if no
    // fetch ever becomes due.
    for (int i = 0; i < limit; ++i) {
      MailboxLaunch launch = turn();
      if (launch.fetch) return launch.fetch;
      // Time advances only when no fetch started, so on return `now` is the exact launch time and
      // can be compared with the end of the previous pass.
      now += launch.sleep;
    }
    return std::nullopt;
  }

  MailboxSchedule schedule;
  MailboxSnapshot view;
  std::uint64_t generation;
  MailboxWatchState watch{};
  bool gate = true;
  milliseconds backoff{0};
  MonoInstant now = kStart;
};

// Takes the earlier instant first; swapping the arguments gives a negative result.
milliseconds since(MonoInstant a, MonoInstant b) { return std::chrono::duration_cast<milliseconds>(b - a); }

TEST(MailboxScheduleTest, RoomHashIsTheWrappingPolynomialOfTheId) {
  std::uint64_t h = 0;
  // Going through unsigned char keeps bytes above 127 positive where plain char is signed. The
  // unsigned 64-bit sum wraps modulo 2^64, which is well defined; "ab" gives 97 * 31 + 98 = 3105.
  for (char c : std::string(kRoom)) h = h * 31 + static_cast<unsigned char>(c);
  EXPECT_EQ(mailbox_room_hash(kRoom), h);
  EXPECT_EQ(mailbox_room_hash(""), 0u);
  EXPECT_EQ(mailbox_room_hash("a"), 97u);
  EXPECT_EQ(mailbox_room_hash("ab"), 97u * 31 + 98);
}

TEST(MailboxScheduleTest, FirstFetchAfterTheRoomsFixedOffset) {
  for (const std::string& room :
       {std::string(kRoom), std::string("another-room-id-0000000"), std::string("x")}) {
    SCOPED_TRACE(room);
    // The second run builds a new schedule for the same room and must get the same offset, so the
    // offset cannot depend on random or shared state.
    for (int run = 0; run < 2; ++run) {
      MailboxSchedule schedule(room, kStart, 0);
      const milliseconds offset(mailbox_room_hash(room) % 1000);
      EXPECT_EQ(schedule.next_fetch_at(), kStart + offset);
      schedule.refresh(snapshot(false, false), 0, {}, true, milliseconds(0), kStart);
      MailboxLaunch early = schedule.launch(kStart + offset - milliseconds(1));
      // For "x" the hash is 120, so the offset is 120 ms: at 119 ms nothing starts and the sleep
      // is 1 ms, and at 120 ms the fetch starts. A room whose offset is 0 has no earlier moment to
      // check.
      if (offset.count() > 0) {
        EXPECT_FALSE(early.fetch);
        EXPECT_EQ(early.sleep, milliseconds(1));
      }
      EXPECT_TRUE(schedule.launch(kStart + offset).fetch);
    }
  }
}

// Fetch intervals after an empty listing, by foreground, all-online and watching.
TEST(MailboxScheduleTest, IdleIntervals) {
  struct Case {
    const char* name;
    bool foreground;
    bool all_online;
    bool watching;
    std::vector<int> seconds_between;
  };
  // With everyone online the interval grows with each consecutive empty listing and then stays at
  // its cap, 600 s in the foreground or 1,800 s in the background. With someone offline it stays
  // flat, and watching stretches it from 15 to 60 s or from 30 to 120 s.
  const Case cases[] = {
      {"all online, foreground", true, true, false, {180, 360, 600, 600, 600}},
      {"all online, background", false, true, false, {300, 600, 1'200, 1'800, 1'800}},
      {"someone offline, foreground", true, false, false, {15, 15, 15}},
      {"someone offline, background", false, false, false, {30, 30, 30}},
      {"watching, foreground", true, false, true, {60, 60}},
      {"watching, background", false, false, true, {120, 120}},
      {"watching with everyone online follows the all-online table", true, true, true, {180, 360}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(c.foreground, c.all_online);
    const milliseconds jitter(d.schedule.hash() % 250);
    if (c.watching) d.watch = MailboxWatchState{1, 0, true};
    std::optional<MailboxPassTicket> ticket = d.until_fetch();
    ASSERT_TRUE(ticket);
    for (int expected : c.seconds_between) {
      ASSERT_TRUE(d.schedule.complete(*ticket, listed(0, 0), d.now));
      // The pass completes without the clock moving, so the measured gap is purely the schedule's
      // own interval plus jitter.
      const MonoInstant done = d.now;
      ticket = d.until_fetch();
      ASSERT_TRUE(ticket);
      EXPECT_EQ(since(done, d.now), seconds(expected) + jitter);
    }
  }
}

// Three empty listings bring the streak to 3, where the foreground interval is 600 s. One listing
// with messages sets it back to 0, so the next empty one counts as the first again and waits 180
// s.
TEST(MailboxScheduleTest, AListingRestartsTheIdleSequence) {
  Driver d(true, true);
  const milliseconds jitter(d.schedule.hash() % 250);
  std::optional<MailboxPassTicket> ticket = d.until_fetch();
  for (int i = 0; i < 3; ++i) {
    d.schedule.complete(*ticket, listed(0, 0), d.now);
    ticket = d.until_fetch();
  }
  EXPECT_EQ(d.schedule.idle_streak(), 3u);
  d.schedule.complete(*ticket, listed(2, 2), d.now);
  EXPECT_EQ(d.schedule.idle_streak(), 0u);
  d.schedule.complete(*d.until_fetch(), listed(0, 0), d.now);
  const MonoInstant done = d.now;
  d.until_fetch();
  EXPECT_EQ(since(done, d.now), seconds(180) + jitter);
}

TEST(MailboxScheduleTest, AFullListingDrainsAfter200Ms) {
  struct Case {
    const char* name;
    std::uint64_t listed, acknowledged;
    milliseconds next;
  };
  // Needed just for its hash: each Driver uses the same room, so the jitter holds for the cases
  // below. The 30 s is the regular background interval with someone offline.
  Driver probe;
  const milliseconds jitter(probe.schedule.hash() % 250);
  // The quick 200 ms follow-up, which carries no jitter, needs both a listing of 32 and at least
  // one acknowledgement. A full listing with no progress, or one of 31, falls back to the regular
  // interval.
  const Case cases[] = {
      {"32 listed, some acknowledged", 32, 5, milliseconds(200)},
      {"32 listed, none acknowledged", 32, 0, seconds(30) + jitter},
      {"31 listed", 31, 31, seconds(30) + jitter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    std::optional<MailboxPassTicket> ticket = d.until_fetch();
    d.schedule.complete(*ticket, listed(c.listed, c.acknowledged), d.now);
    const MonoInstant done = d.now;
    d.until_fetch();
    EXPECT_EQ(since(done, d.now), c.next);
  }
}

TEST(MailboxScheduleTest, FailuresBackOff) {
  Driver d;
  // Failure delays take their jitter modulo 500, while regular intervals use modulo 250.
  const milliseconds jitter(d.schedule.hash() % 500);
  std::optional<MailboxPassTicket> ticket = d.until_fetch();
  const int expected[] = {5, 10, 20, 40, 60, 60, 60};
  for (int seconds_expected : expected) {
    SCOPED_TRACE(seconds_expected);
    std::optional<MailboxStatusUpdate> update = d.schedule.complete(*ticket, failed(), d.now);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->status, kMailboxRetrying);
    const MonoInstant done = d.now;
    ticket = d.until_fetch();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(since(done, d.now), seconds(seconds_expected) + jitter);
  }
  // Seven passes failed but the counter stops at 5, the first value whose delay is the 60 s cap.
  EXPECT_EQ(d.schedule.failures(), 5u);
  std::optional<MailboxStatusUpdate> healed = d.schedule.complete(*ticket, listed(0, 0), d.now);
  ASSERT_TRUE(healed);
  EXPECT_EQ(healed->status, kMailboxConnected);
  EXPECT_EQ(d.schedule.failures(), 0u);
}

TEST(MailboxScheduleTest, FailureBackoffWithoutJitter) {
  // The delay doubles from 5 s: four failures give 40 s, and the fifth would give 80 s but is
  // capped at 60 s. The entry for 9 covers counts beyond where the schedule's own counter stops.
  const std::pair<std::uint32_t, int> table[] = {{0, 0}, {1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 60}, {9, 60}};
  for (const auto& [failures, secs] : table) EXPECT_EQ(mailbox_failure_backoff(failures), seconds(secs));
}

TEST(MailboxScheduleTest, RecoveryMidStreakFetchesAtOnceAndDropsTheStaleResult) {
  Driver d;
  std::optional<MailboxPassTicket> ticket = d.until_fetch();
  for (int i = 0; i < 3; ++i) {
    d.schedule.complete(*ticket, failed(), d.now);
    ticket = d.until_fetch();
  }
  // A fourth pass is in flight when the network recovers.
  const MailboxPassTicket stale = *ticket;
  // Moving the clock makes the recovery time differ from the fourth pass's launch time, so the
  // floor check below proves that the floor was set by the recovery itself.
  d.now += seconds(1);
  d.generation = 1;
  MailboxLaunch after = d.turn();
  EXPECT_EQ(d.schedule.failures(), 0u);
  EXPECT_EQ(d.schedule.floor(), d.now);
  EXPECT_FALSE(after.fetch) << "the stale fetch is still marked in flight";
  // Its failure arrives: dropped, no status, no back-off.
  EXPECT_FALSE(d.schedule.complete(stale, failed(), d.now));
  EXPECT_EQ(d.schedule.failures(), 0u);
  // Although the stale result was dropped, completing it must still free the fetch slot; otherwise
  // this turn could start nothing. The new ticket carries generation 1, so its result will count.
  MailboxLaunch fresh = d.turn();
  ASSERT_TRUE(fresh.fetch);
  EXPECT_EQ(fresh.fetch->generation, 1u);
}

TEST(MailboxScheduleTest, RecoveryResetsTheBackoffAtMostOnceEvery3Seconds) {
  struct Case {
    const char* name;
    milliseconds gap;
    bool second_reset;
  };
  const Case cases[] = {
      {"2.9 s later", milliseconds(2'900), false},
      {"exactly 3 s later", milliseconds(3'000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    std::optional<MailboxPassTicket> ticket = d.until_fetch();
    d.generation = 1;
    d.turn();                                       // first reset
    d.schedule.complete(*ticket, failed(), d.now);  // a pass of the old generation: dropped
    // The replacement fetch starts without the clock moving, so the gap added below is also the
    // time since the first reset. The limit is inclusive: 3,000 ms resets again, 2,900 ms does
    // not.
    ticket = d.until_fetch();
    d.schedule.complete(*ticket, failed(), d.now);
    ASSERT_EQ(d.schedule.failures(), 1u);
    d.now += c.gap;
    d.generation = 2;
    d.turn();
    // When the second reset is refused, the one failure recorded above stays counted.
    EXPECT_EQ(d.schedule.failures() == 0, c.second_reset);
  }
}

TEST(MailboxScheduleTest, WatchReadyFetchesAtOnceButWaitsForTheFloorWhileFailing) {
  Driver d;
  d.watch = MailboxWatchState{1, 0, true};
  std::optional<MailboxPassTicket> ticket = d.until_fetch();
  d.schedule.complete(*ticket, listed(0, 0), d.now);
  d.now += seconds(5);
  // Regular interval is 120 s now; a ready event starts one at once.
  d.watch.ready_count = 1;
  MailboxLaunch ready = d.turn();
  ASSERT_TRUE(ready.fetch);
  // It fails; the next ready waits for the floor.
  d.schedule.complete(*ready.fetch, failed(), d.now);
  const MonoInstant failed_at = d.now;
  // A rise in the ready count asks for a fetch, but after a failure it cannot cut the back-off
  // short: the launch still comes 5 s plus jitter after the failure.
  d.watch.ready_count = 2;
  EXPECT_FALSE(d.turn().fetch);
  d.until_fetch();
  EXPECT_EQ(since(failed_at, d.now), seconds(5) + milliseconds(d.schedule.hash() % 500));
}

TEST(MailboxScheduleTest, ReadyWhileAFetchRunsFetchesAgainRightAfter) {
  Driver d;
  d.watch = MailboxWatchState{1, 0, true};
  // A newly seen watching connection asks for a fetch at once, so this one starts at kStart
  // without waiting for the room's offset. The ready event comes at 300 ms, the pass ends at 400
  // ms, and the repeat starts at 1,000 ms.
  std::optional<MailboxPassTicket> first = d.until_fetch();
  d.now += milliseconds(300);
  d.watch.ready_count = 1;
  EXPECT_FALSE(d.turn().fetch) << "one fetch at a time";
  d.now += milliseconds(100);
  d.schedule.complete(*first, listed(1, 1), d.now);
  // The ready event came after the running listing: fetch again, no sooner than 1 s after the last
  // watch launch.
  std::optional<MailboxPassTicket> again = d.until_fetch();
  ASSERT_TRUE(again);
  EXPECT_EQ(d.now, kStart + seconds(1));
}

TEST(MailboxScheduleTest, EventsThatAskForAFetch) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> change;
    bool fetches;
  };
  const Case cases[] = {
      {"nothing changes", [](Driver&) {}, false},
      {"foreground turns on", [](Driver& d) { d.view.foreground = true; }, true},
      {"a member comes online", [](Driver& d) { d.view.online.push_back("m2"); }, true},
      {"all online flips", [](Driver& d) { d.view.all_online = true; }, true},
      {"the gate opens again",
       [](Driver& d) {
         d.gate = false;
         d.turn();
         d.gate = true;
       },
       true},
      {"a new connection that watches",
       [](Driver& d) {
         d.watch = MailboxWatchState{2, 0, true};
       },
       true},
      {"a new connection not watching",
       [](Driver& d) {
         d.watch = MailboxWatchState{2, 0, false};
       },
       false},
      {"recovery", [](Driver& d) { d.generation = 7; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.watch = MailboxWatchState{1, 0, false};
    std::optional<MailboxPassTicket> ticket = d.until_fetch();
    d.schedule.complete(*ticket, listed(0, 0), d.now);
    // Three seconds is well short of the regular 30 s, and the quiet turn that follows confirms
    // nothing is due, so a fetch after the change can be credited to that change.
    d.now += seconds(3);
    EXPECT_FALSE(d.turn().fetch);
    c.change(d);
    MailboxLaunch launch = d.turn();
    EXPECT_EQ(launch.fetch.has_value(), c.fetches);
  }
}

TEST(MailboxScheduleTest, ClosedGateOrServiceBackoffStartsNothing) {
  // Tries each block alone: first a closed gate with no backoff, then an open gate with a 30 s
  // backoff. At 10 s the first fetch is overdue, since offsets stay below 1 s, yet the sleep is 1
  // s rather than the full backoff.
  for (bool gate : {false, true}) {
    Driver d;
    d.gate = gate;
    d.backoff = gate ? milliseconds(30'000) : milliseconds(0);
    d.now += seconds(10);
    MailboxLaunch launch = d.turn();
    EXPECT_FALSE(launch.fetch);
    EXPECT_EQ(launch.sleep, seconds(1));
  }
}

TEST(MailboxScheduleTest, UploadsAreSpacedAndWaitForTheFloorWhileFailing) {
  Driver d;
  d.view.next_upload_at = d.now;
  MailboxLaunch launch = d.turn();
  ASSERT_TRUE(launch.upload);
  d.now += milliseconds(400);
  d.schedule.complete(*launch.upload, listed(0, 0), d.now);
  // Spacing: not again before 1 s after the pass ended.
  d.view.next_upload_at = d.now;
  // The upload is already due by its own time, so the 1 s spacing counted from the end of the last
  // pass is what holds it back.
  launch = d.turn();
  EXPECT_FALSE(launch.upload);
  EXPECT_LE(launch.sleep, seconds(1));
  d.now += seconds(1);
  launch = d.turn();
  ASSERT_TRUE(launch.upload);
  // A failure: the next upload waits for the floor (5 s + jitter).
  d.schedule.complete(*launch.upload, failed(), d.now);
  const MonoInstant failed_at = d.now;
  d.view.next_upload_at = d.now;
  // Steps by hand because until_fetch would stop at a fetch, and fetches may start along the way
  // here. The turn limit keeps a schedule that never uploads from hanging the test.
  for (int i = 0; i < 100; ++i) {
    launch = d.turn();
    if (launch.upload) break;
    d.now += launch.sleep;
  }
  ASSERT_TRUE(launch.upload);
  EXPECT_EQ(since(failed_at, d.now), seconds(5) + milliseconds(d.schedule.hash() % 500));
}

TEST(MailboxScheduleTest, StatusUpdates) {
  Driver d;
  d.view.next_upload_at = d.now;
  MailboxLaunch launch = d.turn();
  ASSERT_TRUE(launch.upload);
  std::optional<MailboxStatusUpdate> upload = d.schedule.complete(*launch.upload, listed(0, 0), d.now);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, kMailboxConnected);
  EXPECT_TRUE(upload->changed_work) << "an upload pass always tells the front end";
  // Clears the pending upload so that the following turns are about the fetch. An empty fetch
  // still reports a status, but unlike the upload pass it does not flag changed work.
  d.view.next_upload_at.reset();
  std::optional<MailboxPassTicket> fetch = d.until_fetch();
  std::optional<MailboxStatusUpdate> empty = d.schedule.complete(*fetch, listed(0, 0), d.now);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->changed_work);
  EXPECT_EQ(empty->epoch, 0u);
}

}  // namespace
}  // namespace morvel
