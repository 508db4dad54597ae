// The timing rules of reliable delivery: the round-trip estimator, the retransmission schedule and its link
// rotation, the send window and the failover and early-retransmission deadlines.
#include "channel/reliability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every function under test takes the current instant as an argument, so deadlines are plain
// offsets from this fixed point and can be compared for equality without sleeping.
const MonoInstant kT0 = MonoInstant(seconds(1'000));

TEST(RttEstimator, FollowsTheSmoothingRules) {
  struct Step {
    const char* name;
    milliseconds sample;
    milliseconds at;  // after kT0
    milliseconds smoothed, variance;
    int samples;
    milliseconds timeout;
  };
  // A first sample becomes the smoothed value and half of it the variance: 400 gives 400 and 200.
  // The timeout is smoothed plus four variances, 400 + 4*200 = 1'200. The third step lies exactly
  // 60'000 ms after the second and still updates: variance (3*200 + 0)/4 = 150. The fourth lies
  // 60'001 ms after the third, so the old values are dropped and the count returns to 1. The last
  // is stale too; its sample is cut from 90'000 to 60'000, while the timeout derived from it may
  // still reach 180'000.
  const std::vector<Step> steps = {
      {"first sample", milliseconds(400), milliseconds(0), milliseconds(400), milliseconds(200), 1,
       milliseconds(1'200)},
      // variance (3*200 + 200)/4 = 200, smoothed (7*400 + 200)/8 = 375
      {"update", milliseconds(200), milliseconds(1'000), milliseconds(375), milliseconds(200), 2,
       milliseconds(1'175)},
      // within 60 s of the last sample: still an update
      {"sixty seconds on", milliseconds(375), milliseconds(61'000), milliseconds(375), milliseconds(150), 3,
       milliseconds(975)},
      // more than 60 s after the last: starts again
      {"stale estimate", milliseconds(100), milliseconds(121'001), milliseconds(100), milliseconds(50), 1,
       milliseconds(300)},
      {"capped at sixty seconds", milliseconds(90'000), milliseconds(200'000), milliseconds(60'000),
       milliseconds(30'000), 1, milliseconds(180'000)},
  };
  // One estimator runs through all the steps, so each expected row depends on the rows before it;
  // inserting or reordering a step changes the numbers that follow.
  RttEstimator rtt;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    take_rtt_sample(rtt, step.sample, kT0 + step.at);
    EXPECT_EQ(rtt.smoothed, step.smoothed);
    EXPECT_EQ(rtt.variance, step.variance);
    EXPECT_EQ(rtt.samples, step.samples);
    EXPECT_EQ(rtt_timeout(rtt), step.timeout);
    EXPECT_EQ(rtt.last_sample_at, kT0 + step.at);
  }
}

TEST(RttEstimator, SampleCountSaturates) {
  RttEstimator rtt;
  // Samples 1 ms apart never reach the 60 s staleness limit, so nothing restarts the count and it
  // must stop at 255 rather than wrap round or go on to 300.
  for (int i = 0; i < 300; ++i) take_rtt_sample(rtt, milliseconds(100), kT0 + milliseconds(i));
  EXPECT_EQ(rtt.samples, 255);
}

TEST(RttEstimator, ThresholdsFromTheEstimate) {
  struct Case {
    const char* name;
    std::vector<milliseconds> samples;  // one per second from kT0
    milliseconds age;                   // of the last sample when asked
    bool current_connection;
    milliseconds failover;
    std::optional<milliseconds> early;
  };
  // Failover uses the timeout held between 250 and 2'000 ms: a single 50 ms sample gives 50 + 4*25
  // = 150, raised to 250, and 1'500 gives 4'500, cut to 2'000. With no estimate, a stale one or
  // one from another connection it falls back to 250. Early retransmission needs three samples, is
  // raised to at least 450 and is given up, not clamped, above 2'000. Variances are whole
  // milliseconds: three samples of 400 give 200, 150, 112, hence 400 + 4*112 = 848.
  const std::vector<Case> cases = {
      {"no estimate", {}, milliseconds(0), true, milliseconds(250), std::nullopt},
      {"one sample, clamped up", {milliseconds(50)}, milliseconds(0), true, milliseconds(250), std::nullopt},
      {"other connection", {milliseconds(600)}, milliseconds(0), false, milliseconds(250), std::nullopt},
      {"clamped down", {milliseconds(1'500)}, milliseconds(0), true, milliseconds(2'000), std::nullopt},
      {"two samples: no early",
       {milliseconds(100), milliseconds(100)},
       milliseconds(0),
       true,
       milliseconds(250),
       std::nullopt},
      // three samples of 100 ms: smoothed 100, variance 25 -> timeout 200, raised to 450
      {"three samples: early at 450",
       {milliseconds(100), milliseconds(100), milliseconds(100)},
       milliseconds(0),
       true,
       milliseconds(250),
       milliseconds(450)},
      {"three samples, timeout above floor",
       {milliseconds(400), milliseconds(400), milliseconds(400)},
       milliseconds(0),
       true,
       milliseconds(848),
       milliseconds(848)},
      {"timeout over two seconds: no early",
       {milliseconds(1'000), milliseconds(1'000), milliseconds(1'000)},
       milliseconds(0),
       true,
       milliseconds(2'000),
       std::nullopt},
      {"sixty seconds old still counts",
       {milliseconds(100), milliseconds(100), milliseconds(100)},
       milliseconds(60'000),
       true,
       milliseconds(250),
       milliseconds(450)},
      {"stale after sixty seconds",
       {milliseconds(400), milliseconds(400), milliseconds(400)},
       milliseconds(60'001),
       true,
       milliseconds(250),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RttEstimator rtt;
    MonoInstant at = kT0;
    for (const milliseconds sample : c.samples) {
      take_rtt_sample(rtt, sample, at);
      at += seconds(1);
    }
    // The loop leaves `at` one second past the last sample, so that second is taken back before
    // the age is added. With three samples the last lies at kT0 + 2 s, and an age of 60'001 ms is
    // just beyond the limit. With no samples there is nothing to take back.
    const MonoInstant asked = (c.samples.empty() ? kT0 : at - seconds(1)) + c.age;
    EXPECT_EQ(failover_threshold(rtt, c.current_connection, asked), c.failover);
    EXPECT_EQ(early_retransmission_threshold(rtt, asked), c.early);
  }
}

TEST(Retransmission, TwoSecondsSixTimesThenTenRotatingEveryTwoAttempts) {
  InFlightFrame frame;
  EXPECT_EQ(retransmission_deadline(frame, kT0), kT0) << "a frame never sent goes at once";
  struct Row {
    std::uint32_t attempts;
    milliseconds wait;
    std::size_t first_of_three;
  };
  // The wait is 2 s for attempts 0 to 5 and 10 s from 6 on. The link index is half the attempts,
  // rounded down, modulo the number of links: 8 attempts give 4 % 3 = 1, and 100 give 50 % 3 = 2.
  const std::vector<Row> rows = {
      {0, milliseconds(2'000), 0},    {1, milliseconds(2'000), 0},  {2, milliseconds(2'000), 1},
      {3, milliseconds(2'000), 1},    {4, milliseconds(2'000), 2},  {5, milliseconds(2'000), 2},
      {6, milliseconds(10'000), 0},   {7, milliseconds(10'000), 0}, {8, milliseconds(10'000), 1},
      {100, milliseconds(10'000), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attempts);
    frame.attempts = row.attempts;
    frame.last_sent = kT0;
    EXPECT_EQ(retransmission_interval(row.attempts), row.wait);
    // Asked 30 s after the send, when every wait in the table has run out, the deadline is still
    // last_sent plus the wait. An overdue frame reports an instant in the past; it is not moved up
    // to the time of asking.
    EXPECT_EQ(retransmission_deadline(frame, kT0 + seconds(30)), kT0 + row.wait);
    EXPECT_EQ(transmit_candidate(row.attempts, 0, 3), row.first_of_three);
    // The second argument shifts the starting link, and the sum wraps at the link count, so two
    // starting points stay one link apart at every attempt. With a single link the index is 0
    // whatever the attempts.
    EXPECT_EQ(transmit_candidate(row.attempts, 1, 3), (row.first_of_three + 1) % 3);
    EXPECT_EQ(transmit_candidate(row.attempts, 0, 1), 0u);
  }
}

// The number sits inside the "auto" object, which is where the send window finds it. A frame built
// without that object counts as having no number.
InFlightFrame numbered(std::uint64_t seq) {
  InFlightFrame frame;
  frame.frame = Json{{"t", "enc"}, {"auto", Json{{"v", 1}, {"kind", "data"}, {"seq", seq}}}, {"mac", "x"}};
  return frame;
}

TEST(SendWindow, CountsConsecutiveNumbersFromTheOldestInFlight) {
  struct Case {
    const char* name;
    std::uint64_t window;
    std::vector<std::uint64_t> in_flight;  // seqs, oldest first; 0 = no number
    std::uint64_t data_seq;
    bool open;
  };
  // Two limits apply together. The frames in flight must be fewer than the window, and so must the
  // numbers from the oldest in flight up to data_seq, both included: oldest 5 and counter 8 cover
  // four numbers, which closes a window of 4 even with one frame in flight. If the oldest has no
  // number, or the counter lies below it, the second limit is skipped; subtracting 5 from 3 in
  // unsigned arithmetic would wrap to a huge distance.
  const std::vector<Case> cases = {
      {"nothing in flight", 1, {}, 9, true},
      {"window 1, one in flight", 1, {5}, 5, false},
      {"window 4, one in flight", 4, {5}, 5, true},
      {"window 4, three in flight", 4, {5, 6, 7}, 7, true},
      {"window 4, four in flight", 4, {5, 6, 7, 8}, 8, false},
      {"window 4, numbers spread by a gap", 4, {5}, 8, false},
      {"window 4, counter below the oldest", 4, {5}, 3, true},
      {"window 1, counter below the oldest", 1, {5}, 3, false},
      {"oldest without a number", 4, {0}, 40, true},
      // The count alone closes the window when the numbers cannot tell.
      {"window 4, four in flight, the oldest without a number", 4, {0, 6, 7, 8}, 8, false},
      {"window 4, four in flight, counter below the oldest", 4, {5, 6, 7, 8}, 3, false},
      {"window 1, one in flight without a number", 1, {0}, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionChannel session;
    session.send_window = c.window;
    session.data_seq = c.data_seq;
    for (const std::uint64_t seq : c.in_flight) {
      if (seq == 0) {
        InFlightFrame plain;
        plain.frame = Json{{"t", "enc"}, {"s", 1}};
        session.in_flight.push_back(std::move(plain));
      } else {
        session.in_flight.push_back(numbered(seq));
      }
    }
    EXPECT_EQ(send_window_open(session), c.open);
  }
}

// The first gate governs the internet route, the second the local ones.
TransportGates open_gates() {
  return {[] { return true; }, [] { return true; }};
}

// A session with one link on `route` whose estimate has three samples of 100 ms, and one small frame sent
// on it at kT0.
struct EarlyFixture {
  SessionChannel session;
  // Kept so that a test can fill or close the link from the queue's side; the capacity of 2 lets
  // two offers fill it.
  std::shared_ptr<BoundedQueue<LinkMessage>> queue;
  EarlyFixture() {
    auto [q, handle] = make_link_queue(2);
    queue = q;
    PeerLink link;
    link.connection_id = "c1";
    link.link = handle;
    // The samples fall 3, 2 and 1 s before kT0, so the estimate is fresh when the frame is sent
    // and has just the three samples that early retransmission requires.
    for (int i = 0; i < 3; ++i) take_rtt_sample(link.rtt, milliseconds(100), kT0 - seconds(3 - i));
    session.links.emplace(std::string(kRouteLan), std::move(link));
    InFlightFrame frame = numbered(1);
    frame.small = true;
    frame.route = std::string(kRouteLan);
    // Must equal the link's connection id; the "older connection" case below shows that a mismatch
    // leaves no deadline.
    frame.connection_id = "c1";
    frame.last_sent = kT0;
    session.in_flight.push_back(std::move(frame));
  }
};

TEST(EarlyRetransmission, DueAtThresholdAtMostOncePerFiveSeconds) {
  const TransportGates gates = open_gates();
  {
    EarlyFixture f;
    EXPECT_EQ(early_retransmission_deadline(f.session, gates, kT0), kT0 + milliseconds(450));
    EXPECT_EQ(early_retransmission_deadline(f.session, gates, kT0 + milliseconds(1'999)),
              kT0 + milliseconds(450));
    // Two seconds after the send the ordinary retransmission of an untried frame is due, so the
    // early one is withdrawn. One millisecond before that it is still reported, although its own
    // instant has passed.
    EXPECT_EQ(early_retransmission_deadline(f.session, gates, kT0 + milliseconds(2'000)), std::nullopt);
  }
  {
    SCOPED_TRACE("one 3 s ago: due 2 s after it, not before sent + 2 s: none");
    EarlyFixture f;
    f.session.last_early_retransmission = kT0 - seconds(3);
    EXPECT_EQ(early_retransmission_deadline(f.session, gates, kT0), std::nullopt);
  }
  {
    SCOPED_TRACE("one 4.5 s ago: due at 0.5 s");
    EarlyFixture f;
    // The five-second spacing ends at kT0 + 500 ms, later than the 450 ms threshold, and the later
    // of the two wins.
    f.session.last_early_retransmission = kT0 - milliseconds(4'500);
    EXPECT_EQ(early_retransmission_deadline(f.session, gates, kT0), kT0 + milliseconds(500));
  }
  struct Spoil {
    const char* name;
    std::function<void(EarlyFixture&)> spoil;
  };
  // Each entry breaks one condition of a fixture that would otherwise be due at 450 ms, so a
  // missing deadline can be put down to that change alone. In "two links" the added link is
  // default-constructed: a second entry in the map is enough.
  const std::vector<Spoil> spoils = {
      {"not small", [](EarlyFixture& f) { f.session.in_flight.front().small = false; }},
      {"duplicated", [](EarlyFixture& f) { f.session.in_flight.front().duplicated = true; }},
      {"re-routed", [](EarlyFixture& f) { f.session.in_flight.front().rerouted = true; }},
      {"retransmitted", [](EarlyFixture& f) { f.session.in_flight.front().attempts = 1; }},
      {"older connection", [](EarlyFixture& f) { f.session.in_flight.front().connection_id = "c0"; }},
      {"two links",
       [](EarlyFixture& f) { f.session.links.emplace(std::string(kRouteInternet), PeerLink{}); }},
      {"link full",
       [](EarlyFixture& f) {
         f.queue->offer(LinkMessage{});
         f.queue->offer(LinkMessage{});
       }},
      {"link closed", [](EarlyFixture& f) { f.queue->close(); }},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.name);
    EarlyFixture f;
    s.spoil(f);
    EXPECT_EQ(early_retransmission_deadline(f.session, gates, kT0), std::nullopt);
  }
  EarlyFixture f;
  const TransportGates closed{[] { return true; }, [] { return false; }};
  EXPECT_EQ(early_retransmission_deadline(f.session, closed, kT0), std::nullopt) << "route not permitted";
}

TEST(Failover, DeadlineOnTheFramesOwnLink) {
  EarlyFixture f;
  // A reference into the session, so each change stays in force until undone; the flags are put
  // back below so that one condition is tested at a time.
  InFlightFrame& frame = f.session.in_flight.front();
  // 100 ms samples: timeout 200 ms, held to 250 ms.
  EXPECT_EQ(failover_deadline(f.session, frame, kT0), kT0 + milliseconds(250));
  frame.rerouted = true;
  EXPECT_EQ(failover_deadline(f.session, frame, kT0), std::nullopt);
  frame.rerouted = false;
  frame.attempts = 1;
  EXPECT_EQ(failover_deadline(f.session, frame, kT0), std::nullopt);
  frame.attempts = 0;
  frame.route = std::string(kRouteInternet);
  EXPECT_EQ(failover_deadline(f.session, frame, kT0), std::nullopt) << "no link left on the frame's route";
}

}  // namespace
}  // namespace morvel
