// The transport task's pure rules: what a new link does to a member's session, and when the next pump pass
// is due.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "channel/reliability.h"
#include "channel/transport.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;

// A fixed `now` makes the expected delays exact, and it lies far enough from zero to subtract the
// 300 ms and 1,800 ms used below.
const MonoInstant kT0 = MonoInstant(std::chrono::seconds(1'000));

// The link decision compares only connection id and preference, so its rows leave the handle
// empty; the cadence rows pass a real one.
PeerLink link_of(std::string connection, bool preferred = false, LinkHandle handle = {}) {
  PeerLink link;
  link.connection_id = std::move(connection);
  link.preferred = preferred;
  link.link = std::move(handle);
  return link;
}

// Each row sets up a session, offers it one new link and names the expected action. Rows in pairs
// differ in one fact: a preferred "c2" replacing "c1" on "lan" gives fresh_session when that is
// the only link, but add_link when a relay link remains beside it.
TEST(LinkUpDecision, Table) {
  struct Existing {
    std::string route;
    std::string connection;
    bool preferred;
  };
  struct Case {
    const char* name;
    // False passes a null session, which is a different input from a session with an empty link
    // table, though both lead to fresh_session.
    bool has_session;
    std::vector<Existing> links;
    bool closing;
    std::string route;
    std::string connection;
    // Preference of the new link; the one in Existing belongs to the link already held.
    bool preferred;
    LinkUpAction action;
  };
  const std::vector<Case> cases = {
      {"no session", false, {}, false, "lan", "c1", false, LinkUpAction::fresh_session},
      {"session without links", true, {}, false, "lan", "c1", false, LinkUpAction::fresh_session},
      {"same connection again", true, {{"lan", "c1", false}}, false, "lan", "c1", true, LinkUpAction::ignore},
      {"new relay connection for the only link",
       true,
       {{"internet", "r1", false}},
       false,
       "internet",
       "r2",
       false,
       LinkUpAction::fresh_session},
      {"new relay connection beside a lan link",
       true,
       {{"internet", "r1", false}, {"lan", "c1", false}},
       false,
       "internet",
       "r2",
       false,
       LinkUpAction::add_link},
      {"non-preferred lan link while one exists",
       true,
       {{"lan", "c1", false}},
       false,
       "lan",
       "c2",
       false,
       LinkUpAction::ignore},
      {"preferred lan link over a non-preferred one, only link",
       true,
       {{"lan", "c1", false}},
       false,
       "lan",
       "c2",
       true,
       LinkUpAction::fresh_session},
      {"preferred lan link over a non-preferred one beside the relay",
       true,
       {{"lan", "c1", false}, {"internet", "r1", false}},
       false,
       "lan",
       "c2",
       true,
       LinkUpAction::add_link},
      {"preferred over preferred",
       true,
       {{"lan", "c1", true}, {"internet", "r1", false}},
       false,
       "lan",
       "c2",
       true,
       LinkUpAction::ignore},
      {"new route joins",
       true,
       {{"internet", "r1", false}},
       false,
       "lan",
       "c1",
       false,
       LinkUpAction::add_link},
      {"new route for a closing session",
       true,
       {{"internet", "r1", false}},
       true,
       "lan",
       "c1",
       false,
       LinkUpAction::fresh_session},
      {"same connection of a closing session",
       true,
       {{"lan", "c1", false}},
       true,
       "lan",
       "c1",
       false,
       LinkUpAction::ignore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionChannel session;
    session.closing = c.closing;
    // The table is keyed by route and emplace keeps the first entry, so a row must name each route
    // at most once.
    for (const Existing& e : c.links) session.links.emplace(e.route, link_of(e.connection, e.preferred));
    EXPECT_EQ(link_up_action(c.has_session ? &session : nullptr, c.route, c.connection, c.preferred),
              c.action);
  }
}

struct Gates {
  bool usage;
  bool local;
  TransportGates gates() const {
    // Copied into locals so that the returned gates hold their own values and do not point back
    // into this Gates object.
    const bool u = usage;
    const bool l = local;
    return {[u] { return u; }, [l] { return l; }};
  }
};

// A member with a live link on `route` and, optionally, a queued frame.
SessionChannel member(std::string route, bool queued, std::shared_ptr<BoundedQueue<LinkMessage>>* keep) {
  auto [queue, handle] = make_link_queue(8);
  *keep = queue;
  SessionChannel session;
  session.links.emplace(std::move(route), link_of("c1", false, handle));
  if (queued) {
    // next_deadline itself only asks whether the queue is empty, so one small frame is enough.
    QueuedFrame frame;
    frame.frame = Json{{"t", "message"}};
    session.send_queue.push_back(std::move(frame));
  }
  return session;
}

// An already sent frame whose age is set through `at`. Its connection id is the one member() gives
// its link, so the two match.
InFlightFrame sent_frame(std::uint64_t seq, MonoInstant at, std::string route) {
  InFlightFrame frame;
  frame.frame = Json{{"t", "enc"}, {"auto", Json{{"seq", seq}}}, {"mac", "m"}};
  frame.last_sent = at;
  frame.route = std::move(route);
  frame.connection_id = "c1";
  return frame;
}

// A member table holding `session` alone, as member "m1".
MemberTable only_member(SessionChannel session) {
  MemberTable table;
  table.emplace("m1", std::move(session));
  return table;
}

// Each row builds a member table, asks for the next deadline at kT0 and compares the distance from
// kT0. The expected delay is the earliest rule that applies, so a row that expects 500 ms shows
// that no shorter rule took effect.
TEST(PumpCadence, Table) {
  // Keeps the link queue of the member under test alive after its builder returns. The builders
  // capture it by reference, so it must be declared before the cases and outlive them.
  std::shared_ptr<BoundedQueue<LinkMessage>> keep;
  struct Case {
    const char* name;
    // A builder and not a finished table: it runs just before its own check, so `keep` then holds
    // the queue of that row and not that of the last row.
    std::function<MemberTable()> members;
    bool image_sending;
    bool auto_mode;
    Gates gates;
    milliseconds delay;
  };
  const std::vector<Case> cases = {
      {"no member", [] { return MemberTable{}; }, false, false, {true, true}, milliseconds(500)},
      {"queued frame, window open",
       [&] {
         // Nothing is in flight, so the window is open and the work is due now, which the lower
         // limit turns into 20 ms.
         MemberTable t;
         t.emplace("m1", member("lan", true, &keep));
         return t;
       },
       false,
       false,
       {true, true},
       milliseconds(20)},
      {"queued frame on a gated route",
       [&] {
         // The same member as in the row before, but the closed local gate leaves it without a
         // usable link, so its queue is never looked at.
         MemberTable t;
         t.emplace("m1", member("lan", true, &keep));
         return t;
       },
       false,
       false,
       {true, false},
       milliseconds(500)},
      {"queued frame, window closed",
       [&] {
         // The link is usable and a frame is queued, so only the send window, closed by the one
         // frame in flight, can hold back the 20 ms.
         SessionChannel s = member("internet", true, &keep);
         s.in_flight.push_back(sent_frame(1, kT0, "internet"));
         s.data_seq = 1;
         return only_member(std::move(s));
       },
       false,
       false,
       {true, true},
       milliseconds(500)},
      {"closing session",
       [&] {
         SessionChannel s = member("lan", false, &keep);
         s.closing = true;
         return only_member(std::move(s));
       },
       false,
       false,
       {true, true},
       milliseconds(100)},
      {"image being sent",
       [&] {
         MemberTable t;
         t.emplace("m1", member("lan", false, &keep));
         return t;
       },
       true,
       false,
       {true, true},
       milliseconds(20)},
      {"image being sent, only member closing",
       [&] {
         // A closing member gets no image work, so the 100 ms of the closing session stands
         // although an image is being sent.
         SessionChannel s = member("lan", false, &keep);
         s.closing = true;
         return only_member(std::move(s));
       },
       true,
       false,
       {true, true},
       milliseconds(100)},
      {"auto: failover deadline (250 ms without an estimate)",
       [&] {
         // The frame was sent at kT0, so its failover falls at kT0 + 250 ms, ahead of the idle 500
         // ms.
         SessionChannel s = member("internet", false, &keep);
         s.in_flight.push_back(sent_frame(1, kT0, "internet"));
         return only_member(std::move(s));
       },
       false,
       true,
       {true, true},
       milliseconds(250)},
      {"auto: failover long past, raised to 20 ms",
       [&] {
         // Sent 300 ms ago with failover after 250 ms, the deadline lies 50 ms in the past and is
         // raised to kT0 + 20 ms.
         SessionChannel s = member("internet", false, &keep);
         s.in_flight.push_back(sent_frame(1, kT0 - milliseconds(300), "internet"));
         return only_member(std::move(s));
       },
       false,
       true,
       {true, true},
       milliseconds(20)},
      {"auto: retransmission after a re-route",
       [&] {
         // Once re-routed, the frame no longer yields the 250 ms failover, which would be long
         // past and give 20 ms. What remains is the retransmission 2,000 ms after the last send:
         // 2,000 - 1,800 = 200 ms.
         SessionChannel s = member("internet", false, &keep);
         InFlightFrame f = sent_frame(1, kT0 - milliseconds(1'800), "internet");
         f.rerouted = true;
         s.in_flight.push_back(std::move(f));
         return only_member(std::move(s));
       },
       false,
       true,
       {true, true},
       milliseconds(200)},
      {"other modes: nothing of the reliability layer",
       [&] {
         // The same frame as in the 250 ms row; without auto mode its deadlines are skipped and
         // the idle delay stays.
         SessionChannel s = member("internet", false, &keep);
         s.in_flight.push_back(sent_frame(1, kT0, "internet"));
         return only_member(std::move(s));
       },
       false,
       false,
       {true, true},
       milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemberTable members = c.members();
    EXPECT_EQ(next_deadline(members, c.image_sending, c.auto_mode, c.gates.gates(), kT0) - kT0, c.delay);
  }
}

}  // namespace
}  // namespace morvel
