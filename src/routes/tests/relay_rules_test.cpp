// The relay route's rules as tables: the welcome check, the member admission, the pacer, the retry schedule
// and the receipt check.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "morvel/crypto.h"
#include "routes/relay_receipts.h"
#include "routes/relay_route.h"
#include "routes/relay_session.h"
#include "routes/relay_welcome.h"
#include "system/transparency.h"
#include "test_support.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;

// The id has 21 bytes, inside the accepted range of 8 to 128, so a row that offers it as a peer
// fails because it equals the local id and not because it is malformed.
const std::string kOwn = "own-member-0000000001";
// Below 2^53, so the cast to double in the fraction row keeps the exact value and that row differs
// from the valid welcome in number type alone.
constexpr std::uint64_t kExpiry = 1'900'000'000'000;

Json member(std::string peer, std::string connection) {
  return Json::object({{"peerId", std::move(peer)}, {"connectionId", std::move(connection)}});
}

// The offsets 1000 and 100000 keep the ids distinct and long enough to be accepted: index 0 gives
// member-1000 with conn-100000. The admission test relies on member-1000 being the first entry.
Json peers_of(std::size_t count) {
  Json peers = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    peers.push_back(member("member-" + std::to_string(1000 + i), "conn-" + std::to_string(100000 + i)));
  }
  return peers;
}

// Builds the accepted baseline afresh on each call, so a case can alter its copy without affecting
// the next one. Three peers leave room for the rows that push one more without reaching the limit
// of 63.
Json welcome() {
  Json message = Json::object();
  message["type"] = "welcome";
  message["v"] = 1;
  message["peerId"] = kOwn;
  message["expiresAt"] = kExpiry;
  message["peers"] = peers_of(3);
  message["connectionId"] = "conn-own-000001";
  message["capabilities"] = Json::array({"mailbox-ready-v1"});
  return message;
}

TEST(WelcomeIsValid, OneMemberChangedAtATime) {
  struct Case {
    const char* name;
    // Edits the baseline in place. A refused row breaks one property, so a failure points at a
    // single rule.
    std::function<void(Json&)> change;
    bool valid;
  };
  // The rows pin both sides of the limits: 63 peers pass and 64 fail, and member ids of 8 and 128
  // bytes pass while 7 and 129 fail. Number type counts as well as value, so v as 1.0 is refused
  // although it equals 1.
  const std::vector<Case> cases = {
      {"as sent", [](Json&) {}, true},
      {"other keys ignored", [](Json& w) { w["extra"] = "x"; }, true},
      {"empty peers", [](Json& w) { w["peers"] = Json::array(); }, true},
      {"no connectionId or capabilities",
       [](Json& w) {
         // Both keys are optional at the top level. The connectionId inside a peers entry is not,
         // as the row that omits it there shows.
         w.erase("connectionId");
         w.erase("capabilities");
       },
       true},
      {"63 peers", [](Json& w) { w["peers"] = peers_of(63); }, true},
      {"64 peers", [](Json& w) { w["peers"] = peers_of(64); }, false},
      {"type", [](Json& w) { w["type"] = "Welcome"; }, false},
      {"no type", [](Json& w) { w.erase("type"); }, false},
      {"v 2", [](Json& w) { w["v"] = 2; }, false},
      {"v text", [](Json& w) { w["v"] = "1"; }, false},
      {"v 1.0", [](Json& w) { w["v"] = 1.0; }, false},
      {"peerId other", [](Json& w) { w["peerId"] = kOwn + "x"; }, false},
      {"expiresAt other", [](Json& w) { w["expiresAt"] = kExpiry + 1; }, false},
      {"expiresAt negative", [](Json& w) { w["expiresAt"] = -1; }, false},
      {"expiresAt fraction", [](Json& w) { w["expiresAt"] = static_cast<double>(kExpiry); }, false},
      {"expiresAt missing", [](Json& w) { w.erase("expiresAt"); }, false},
      {"peers missing", [](Json& w) { w.erase("peers"); }, false},
      {"peers object", [](Json& w) { w["peers"] = Json::object(); }, false},
      {"self among peers", [](Json& w) { w["peers"].push_back(member(kOwn, "conn-self-0001")); }, false},
      {"member id 7 bytes", [](Json& w) { w["peers"].push_back(member("abcdefg", "conn-000001")); }, false},
      {"member id 8 bytes", [](Json& w) { w["peers"].push_back(member("abcdefgh", "conn-000001")); }, true},
      {"member id 128 bytes",
       [](Json& w) { w["peers"].push_back(member(std::string(128, 'a'), "conn-000001")); }, true},
      {"member id 129 bytes",
       [](Json& w) { w["peers"].push_back(member(std::string(129, 'a'), "conn-000001")); }, false},
      {"member id with a dot", [](Json& w) { w["peers"].push_back(member("member.0001", "conn-000001")); },
       false},
      {"member id with a space", [](Json& w) { w["peers"].push_back(member("member 0001", "conn-000001")); },
       false},
      {"connection id 7 bytes", [](Json& w) { w["peers"].push_back(member("member-0001", "conn-01")); },
       false},
      {"connection id missing",
       [](Json& w) {
         w["peers"].push_back(Json::object({{"peerId", "member-0001"}}));
       },
       false},
      {"member not an object", [](Json& w) { w["peers"].push_back("member-0001"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json message = welcome();
    c.change(message);
    EXPECT_EQ(welcome_is_valid(message, kExpiry, kOwn), c.valid);
  }
  // A top-level value that is no object must give false rather than throw when its keys are looked
  // up.
  EXPECT_FALSE(welcome_is_valid(Json::array(), kExpiry, kOwn));
}

// A refusal has to name the offending half of the pair and leave the table untouched. The limit
// applies to new ids only, which is why a full table is tested with both a known and an unknown
// member.
TEST(AdmitRelayPeer, RefusalsAndTheTableLimit) {
  struct Case {
    const char* name;
    Json member;
    std::string_view error;
  };
  // Each row spoils either the member id or the connection id and keeps the other acceptable, so
  // the expected error is unambiguous. A value that is no object counts as a bad member.
  const std::vector<Case> cases = {
      {"peerId missing", Json::object({{"connectionId", "conn-000001"}}), kRelayMemberInvalid},
      {"peerId number", Json::object({{"peerId", 5}, {"connectionId", "conn-000001"}}), kRelayMemberInvalid},
      {"own id", member(kOwn, "conn-000001"), kRelayMemberInvalid},
      {"peerId 7", member("abcdefg", "conn-000001"), kRelayMemberInvalid},
      {"peerId 129", member(std::string(129, 'b'), "conn-000001"), kRelayMemberInvalid},
      {"connectionId 129", member("member-0001", std::string(129, 'c')), kRelayConnectionInvalid},
      {"connectionId with a slash", member("member-0001", "conn/000001"), kRelayConnectionInvalid},
      {"not an object", Json("member-0001"), kRelayMemberInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table per row, so the emptiness check below proves that this refusal wrote nothing.
    RelayPeerTable table;
    auto admitted = admit_relay_peer(c.member, kOwn, table);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error(), c.error);
    EXPECT_TRUE(table.empty());
  }

  RelayPeerTable table;
  // Fills the table exactly to its limit: ids member-1000 to member-1062, 63 entries.
  for (const Json& m : peers_of(63)) ASSERT_TRUE(admit_relay_peer(m, kOwn, table));
  // A member already present replaces its connection id even in a full table.
  auto replaced = admit_relay_peer(member("member-1000", "conn-replaced"), kOwn, table);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(table.at("member-1000"), "conn-replaced");
  // The id is well formed and unknown, so the full table is the sole ground for refusal. The size
  // check afterwards shows that no existing entry was pushed out to make room.
  auto sixty_fourth = admit_relay_peer(member("member-9999", "conn-000064"), kOwn, table);
  ASSERT_FALSE(sixty_fourth);
  EXPECT_EQ(sixty_fourth.error(), kRelayTooManyMembers);
  EXPECT_EQ(table.size(), 63u);
}

TEST(CheckRelayPeer, PostsLinkUpAndReportsAClosedQueue) {
  boost::asio::io_context io;
  auto queue = make_route_event_queue();
  RouteEventSender events(queue);
  auto [link_queue, link] = make_link_queue(kRelayLinkCapacity);
  RelayPeerTable table;
  // Drives the coroutine to completion on this thread. Capturing by reference is sound because
  // run() returns before the lambda does, and the table and queue carry over from one call to the
  // next.
  auto run = [&](const Json& m) {
    auto future =
        boost::asio::co_spawn(io, check_relay_peer(m, kOwn, table, link, events), boost::asio::use_future);
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // Without the restart the second call would never execute its coroutine and future.get() would
    // block forever.
    io.restart();
    io.run();
    return future.get();
  };
  ASSERT_TRUE(run(member("member-0001", "conn-000001")));
  std::optional<RouteEvent> event = queue->take();
  ASSERT_TRUE(event);
  auto* up = std::get_if<LinkUpEvent>(&*event);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->member_id, "member-0001");
  EXPECT_EQ(up->route, "internet");
  EXPECT_EQ(up->connection_id, "conn-000001");
  EXPECT_TRUE(up->preferred);
  // Compares identity: the event must carry the very link passed in, so that whoever takes the
  // event sends into this connection's queue.
  EXPECT_TRUE(up->link.same_link(link));

  // With the queue closed the event cannot be posted, and the check reports that the room has
  // ended. Admission happens before posting, so the table keeps the new member even though the
  // call fails.
  queue->close();
  auto ended = run(member("member-0002", "conn-000002"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), kRelayRoomEnded);
  EXPECT_EQ(table.count("member-0002"), 1u);  // the member stays recorded
}

// The pacer keeps two clocks, one for frames and one for bytes. Sending is allowed while neither
// runs more than 250 ms ahead of now, and a charge moves both forward.
TEST(RelayPacer, BurstThenSpacing) {
  const MonoInstant start{std::chrono::seconds(100)};
  RelayPacer pacer{start, start};
  // A burst of small frames offered all at once: how long each waits after the first.
  std::vector<double> waits_ms;
  MonoInstant now = start;
  for (int i = 0; i < 20; ++i) {
    // Plays a sender that sleeps until the pacer is ready. The max keeps time from running
    // backwards when the ready instant already lies in the past.
    now = std::max(now, relay_pacer_ready_at(pacer));
    waits_ms.push_back(std::chrono::duration<double, std::milli>(now - start).count());
    // At 100 bytes a frame the byte clock gains about 16 microseconds per charge, far less than
    // the frame clock's 15.625 ms, so frame spacing alone decides the waits.
    relay_pacer_charge(pacer, now, 100);
  }
  // 250 ms of allowance divided by 15.625 ms is 16. After 16 charges the frame clock stands
  // exactly 250 ms ahead, which still permits the 17th frame at once; its charge makes the 18th
  // wait 15.625 ms.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(waits_ms[i], 0.0) << i;
  EXPECT_NEAR(waits_ms[17], 15.625, 0.001);
  EXPECT_NEAR(waits_ms[18], 31.25, 0.001);
  EXPECT_NEAR(waits_ms[19], 46.875, 0.001);

  struct Case {
    const char* name;
    std::size_t bytes;
    // How far the byte clock moves, at 6,291,456 bytes per second and rounded up to whole
    // nanoseconds. One byte is 158.95 ns and becomes 159; three bytes are 476.84 ns and become
    // 477.
    std::chrono::nanoseconds byte_advance;
  };
  for (const Case& c : std::vector<Case>{{"6 MiB: one second", 6'291'456, 1s},
                                         {"one byte rounds up", 1, std::chrono::nanoseconds(159)},
                                         {"3 bytes", 3, std::chrono::nanoseconds(477)},
                                         {"empty", 0, std::chrono::nanoseconds(0)}}) {
    SCOPED_TRACE(c.name);
    RelayPacer idle{start, start};
    relay_pacer_charge(idle, start, c.bytes);
    EXPECT_EQ(idle.next_byte_at - start, c.byte_advance);
    // The frame clock advances by one spacing whatever the size, so even an empty frame uses up
    // part of the burst.
    EXPECT_EQ(idle.next_frame_at - start, kRelayFrameSpacing);
  }
  RelayPacer big{start, start};
  relay_pacer_charge(big, start, 6'291'456);
  // The byte clock is 1 s ahead and the allowance takes off 250 ms, leaving 750 ms. The frame
  // clock, only 15.625 ms ahead, is within the allowance and does not matter here.
  EXPECT_EQ(relay_pacer_ready_at(big) - start, 750ms);
  // Instants in the past are first brought up to now.
  RelayPacer stale{start, start};
  // Idle time earns no extra credit. If the clock advanced from its old value, ten idle seconds
  // would let hundreds of frames out in one burst.
  relay_pacer_charge(stale, start + 10s, 0);
  EXPECT_EQ(stale.next_frame_at, start + 10s + kRelayFrameSpacing);
}

// The delay is a base chosen by the failure count plus the wall clock modulo 500 ms. The bases are
// 1, 1, 2, 5, 10, 20 and 40 s for counts 0 to 6, then 60 s from 7 on.
TEST(RelayRetry, DelayTable) {
  struct Case {
    std::uint32_t failures;
    // Source of the spread: 1,000,499 leaves 499 and gives 1499 ms after one failure, while
    // 1,000,500 leaves 0 and gives exactly 2000 ms after two.
    std::uint64_t wall_ms;
    std::chrono::milliseconds delay;
  };
  for (const Case& c : std::vector<Case>{{0, 1'000'000, 1000ms},
                                         {1, 1'000'499, 1499ms},
                                         {2, 1'000'500, 2000ms},
                                         {3, 7, 5007ms},
                                         {4, 0, 10s},
                                         {5, 0, 20s},
                                         {6, 0, 40s},
                                         {7, 0, 60s},
                                         {8, 0, 60s},
                                         {UINT32_MAX, 123, 60'123ms}}) {
    SCOPED_TRACE(c.failures);
    // The largest count must still land on the 60 s base, so the count may not be used as an
    // unchecked index or shift.
    EXPECT_EQ(relay_retry_delay(c.failures, c.wall_ms), c.delay);
  }
}

TEST(RelayRetry, ScheduleOverConsecutiveFailures) {
  const MonoInstant start{std::chrono::seconds(10)};
  // The fields are the start of the outage, the network generation and the failure count.
  // Generation 4 matches the one passed to each end below, so every end is counted.
  RouteOutage outage{start, 4, 0};
  std::vector<std::int64_t> seconds;
  for (int i = 0; i < 9; ++i) {
    // The end is recorded before the delay is read, so the first delay belongs to count 1. Counts
    // 1 to 9 then give the expected list.
    relay_note_connection_end(outage, 4, false, start);
    // The wall clock is a multiple of 500 and adds nothing, so the cast to whole seconds drops no
    // remainder.
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                          relay_retry_delay(outage.failed_attempts, 1'000'000'000'000))
                          .count());
  }
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{1, 2, 5, 10, 20, 40, 60, 60, 60}));
}

// Two things clear the failure count: a connection that lasted at least 30 s, and a change of
// network generation. They differ in the result, since the first leaves a count of 1 and the
// second a count of 0.
TEST(RelayRetry, LongLivedRuleAndGenerations) {
  constexpr std::uint64_t kNow = 1'800'000'030'000;
  struct Case {
    const char* name;
    Json since;
    bool long_lived;
  };
  // The limit is inclusive: 29,999 ms is short and 30,000 ms is long. A future start must not wrap
  // round in unsigned subtraction and look like a huge age. The text and fraction rows name
  // instants 30 s and 40 s back, so they are refused for their type alone.
  for (const Case& c : std::vector<Case>{{"29 s", Json(kNow - 29'000), false},
                                         {"29.999 s", Json(kNow - 29'999), false},
                                         {"30 s", Json(kNow - 30'000), true},
                                         {"hours", Json(kNow - 7'200'000), true},
                                         {"in the future", Json(kNow + 60'000), false},
                                         {"null", Json(nullptr), false},
                                         {"negative", Json(-5), false},
                                         {"text", Json("1800000000000"), false},
                                         {"fraction", Json(static_cast<double>(kNow - 40'000)), false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_connection_long_lived(&c.since, kNow), c.long_lived);
  }
  // A null pointer stands for an absent value and counts as short-lived, so the failure count
  // keeps growing.
  EXPECT_FALSE(relay_connection_long_lived(nullptr, kNow));

  const MonoInstant start{std::chrono::seconds(10)};
  const MonoInstant later = start + 90s;
  // A 29 s session continues the count.
  RouteOutage outage{start, 1, 3};
  // Count 3 becomes 4 and the outage keeps its original start, although the end is reported 90 s
  // later.
  relay_note_connection_end(outage, 1, false, later);
  EXPECT_EQ(outage.failed_attempts, 4u);
  EXPECT_EQ(outage.started, start);
  // A 30 s one resets it to this one failure and starts a new outage.
  relay_note_connection_end(outage, 1, true, later);
  EXPECT_EQ(outage.failed_attempts, 1u);
  EXPECT_EQ(outage.started, later);
  EXPECT_EQ(relay_retry_delay(outage.failed_attempts, 0), 1s);
  // A network change while the connection ran: the generation check resets the counters and the end adds
  // nothing.
  RouteOutage changed{start, 1, 5};
  // Must come before the end is noted. The outage then holds generation 2, so the end of a
  // connection from generation 1 is recognised as outdated and ignored.
  relay_note_generation(changed, 2, later);
  relay_note_connection_end(changed, 1, false, later);
  EXPECT_EQ(changed.failed_attempts, 0u);
  EXPECT_EQ(changed.started, later);
  // No failures give the 1 s base, and 250 modulo 500 adds 250 ms.
  EXPECT_EQ(relay_retry_delay(changed.failed_attempts, 250), 1250ms);
  // The count saturates.
  RouteOutage saturated{start, 1, UINT32_MAX};
  // Wrapping to 0 would drop the delay from 60 s back to 1 s in the middle of a long outage.
  relay_note_connection_end(saturated, 1, false, later);
  EXPECT_EQ(saturated.failed_attempts, UINT32_MAX);
}

// ---- receipts ----

struct ReceiptFixture {
  PendingSends table;
  std::string frame_text;
  // Key order is part of the digest: compact() writes t, v, ct in the order given here, and the
  // same text must come out again when the report is built.
  Json packet = Json::object({{"t", "enc"}, {"v", 1}, {"ct", "abc"}});

  ReceiptFixture() {
    LinkMessage item{"member-0001", "conn-000001", packet};
    frame_text = compact(relay_send_message(1, item));
    // The digests are taken from the exact text passed in, so this must be the same string that
    // the report hashes later.
    record_relay_send(table, 1, frame_text, packet, item.member_id, item.connection_id);
  }
  // Computes what an honest relay would report, independently of the pending table, so agreement
  // with the recorded digests is a real check. Cases then spoil single fields.
  Json report() const {
    Json r = Json::object();
    r["v"] = 1;
    r["frameDigest"] = sha256_hex(as_bytes(frame_text));
    r["packetDigest"] = sha256_hex(as_bytes(compact(packet)));
    // Counts the whole frame and not just the packet: 108 bytes here, of which the packet takes
    // 28. The row with one byte less therefore reports 107.
    r["receivedBytes"] = frame_text.size();
    r["receivedAt"] = 1'800'000'000'000;
    r["action"] = "socket-send";
    r["forwardedPacketDigest"] = sha256_hex(as_bytes(compact(packet)));
    return r;
  }
  // Takes the report by value, so the caller keeps its own copy to compare with the outcome. Id 1
  // ties the receipt to the send recorded by the constructor.
  Json receipt(std::string type, Json report_value) const {
    Json m = Json::object({{"type", std::move(type)}, {"id", 1}});
    m["receipt"] = std::move(report_value);
    return m;
  }
};

TEST(RelayReceipts, SendMessageAndDigests) {
  ReceiptFixture f;
  EXPECT_EQ(
      f.frame_text,
      R"({"type":"send","id":1,"to":"member-0001","toConnection":"conn-000001","packet":{"t":"enc","v":1,"ct":"abc"}})");
  const PendingSend& sent = f.table.at(1);
  EXPECT_EQ(sent.frame_digest, sha256_hex(as_bytes(f.frame_text)));
  EXPECT_EQ(sent.packet_digest, sha256_hex(as_bytes(R"({"t":"enc","v":1,"ct":"abc"})")));
  EXPECT_EQ(sent.byte_count, f.frame_text.size());
}

// A sent receipt reaches the confirmed stage only if its report verifies, and otherwise stays at
// reported. A rejected receipt keeps its stage either way, and verification shows only in the
// check object.
TEST(RelayReceipts, CheckTable) {
  struct Case {
    const char* name;
    std::string type;
    std::function<void(Json&)> change;  // of the report
    std::string_view stage;
    bool verified;
    // Kept apart from verified: a missing or different forwarded digest clears this flag but
    // leaves the receipt confirmed.
    bool forwarded_matches;
  };
  // The action must be a known one, but receivedAt needs only to be a non-negative integer, so 0
  // passes. Digests are compared case-sensitively, so the same hex in upper case is a mismatch.
  const std::vector<Case> cases = {
      {"complete report", "sent", [](Json&) {}, kStageServerConfirmed, true, true},
      {"receivedBytes one lower", "sent",
       [](Json& r) { r["receivedBytes"] = r["receivedBytes"].get<std::uint64_t>() - 1; },
       kStageServerReported, false, true},
      {"receivedBytes -1", "sent", [](Json& r) { r["receivedBytes"] = -1; }, kStageServerReported, false,
       true},
      {"v 1.0", "sent", [](Json& r) { r["v"] = 1.0; }, kStageServerReported, false, true},
      {"receivedAt negative", "sent", [](Json& r) { r["receivedAt"] = -1; }, kStageServerReported, false,
       true},
      {"receivedAt any value", "sent", [](Json& r) { r["receivedAt"] = 0; }, kStageServerConfirmed, true,
       true},
      {"unknown action", "sent", [](Json& r) { r["action"] = "dropped"; }, kStageServerReported, false, true},
      {"action peer-unavailable", "sent", [](Json& r) { r["action"] = "peer-unavailable"; },
       kStageServerConfirmed, true, true},
      {"frame digest upper case", "sent",
       [](Json& r) {
         std::string d = r["frameDigest"];
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r["frameDigest"] = d;
       },
       kStageServerReported, false, true},
      {"packet digest missing", "sent", [](Json& r) { r.erase("packetDigest"); }, kStageServerReported, false,
       true},
      {"forwarded digest absent", "sent", [](Json& r) { r.erase("forwardedPacketDigest"); },
       kStageServerConfirmed, true, false},
      {"forwarded digest other", "sent", [](Json& r) { r["forwardedPacketDigest"] = std::string(64, '0'); },
       kStageServerConfirmed, true, false},
      {"report not an object", "sent", [](Json& r) { r = "report"; }, kStageServerReported, false, false},
      {"rejected with a perfect report", "rejected", [](Json&) {}, kStageServerRejected, true, true},
      {"rejected with a bad report", "rejected", [](Json& r) { r["v"] = 2; }, kStageServerRejected, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptFixture f;
    Json report = f.report();
    c.change(report);
    RelayReceiptOutcome outcome = check_relay_receipt(f.table, f.receipt(c.type, report));
    EXPECT_EQ(outcome.stage, c.stage);
    ASSERT_TRUE(outcome.check);
    const Json& check = *outcome.check;
    // Compared as a sequence, so renaming, adding or reordering a key fails the test.
    EXPECT_EQ(json_object_keys(check),
              (std::vector<std::string>{"v", "verified", "verification", "frameDigest", "packetDigest",
                                        "forwardedPacketMatches", "serverFrameDigest", "serverPacketDigest",
                                        "receivedBytes", "receivedAt", "action"}));
    EXPECT_EQ(check["verified"], c.verified);
    EXPECT_EQ(check["verification"], c.verified ? "matching-server-report" : "mismatch");
    EXPECT_EQ(check["forwardedPacketMatches"], c.forwarded_matches);
    // This is the locally recorded digest. It stays correct even when the relay reported another
    // one, which appears separately under serverFrameDigest.
    EXPECT_EQ(check["frameDigest"], sha256_hex(as_bytes(f.frame_text)));
    // The entry is consumed by a mismatch as well as by a match, so a second receipt cannot
    // correct the first.
    EXPECT_TRUE(f.table.empty());
    // The relay's values are copied unchanged, null when absent.
    const auto copied = [&](const char* key) {
      // The row whose report is a plain string has no members to look up, and each copied value is
      // then expected to be null.
      const Json* value = report.is_object() ? get_member(report, key) : nullptr;
      return value == nullptr ? Json(nullptr) : *value;
    };
    EXPECT_TRUE(json_equal(check["serverFrameDigest"], copied("frameDigest")));
    EXPECT_TRUE(json_equal(check["serverPacketDigest"], copied("packetDigest")));
    EXPECT_TRUE(json_equal(check["receivedBytes"], copied("receivedBytes")));
    EXPECT_TRUE(json_equal(check["receivedAt"], copied("receivedAt")));
    EXPECT_TRUE(json_equal(check["action"], copied("action")));
    EXPECT_FALSE(outcome.unavailable);
  }
}

TEST(RelayReceipts, MatchingAndPeerUnavailable) {
  ReceiptFixture f;
  // Not receipts: another type, an id that is no unsigned integer, an unknown id.
  for (const Json& m :
       {Json::object({{"type", "packet"}, {"id", 1}}), Json::object({{"type", "sent"}, {"id", "1"}}),
        Json::object({{"type", "sent"}, {"id", 2}}), Json::object({{"type", "sent"}, {"id", -1}}),
        Json::array()}) {
    RelayReceiptOutcome outcome = check_relay_receipt(f.table, m);
    EXPECT_EQ(outcome.stage, kStageTransportReceived);
    EXPECT_FALSE(outcome.check);
  }
  // None of the messages above used up the pending send, so the genuine receipt below can still be
  // matched.
  EXPECT_EQ(f.table.size(), 1u);
  Json rejected = f.receipt("rejected", f.report());
  rejected["code"] = "PEER_UNAVAILABLE";
  RelayReceiptOutcome first = check_relay_receipt(f.table, rejected);
  EXPECT_EQ(first.stage, kStageServerRejected);
  ASSERT_TRUE(first.unavailable);
  // The receipt itself names neither member nor connection. Both come from the recorded send with
  // the same id.
  EXPECT_EQ(first.unavailable->first, "member-0001");
  EXPECT_EQ(first.unavailable->second, "conn-000001");
  // A duplicate receipt is an ordinary message.
  RelayReceiptOutcome duplicate = check_relay_receipt(f.table, rejected);
  EXPECT_EQ(duplicate.stage, kStageTransportReceived);
  EXPECT_FALSE(duplicate.check);
  EXPECT_FALSE(duplicate.unavailable);
  // Another code only logs.
  ReceiptFixture other;
  Json refused = other.receipt("rejected", other.report());
  refused["code"] = "RATE_LIMITED";
  EXPECT_FALSE(check_relay_receipt(other.table, refused).unavailable);
}

// The table holds at most 512 sends, which bounds memory when receipts never arrive. The lowest id
// goes first, and since ids rise with each send that is the oldest.
TEST(RelayReceipts, The513thSendEvictsTheFirst) {
  PendingSends table;
  const Json packet = Json::object({{"t", "enc"}});
  for (std::uint64_t id = 1; id <= 513; ++id) {
    record_relay_send(table, id, "frame-" + std::to_string(id), packet, "member-0001", "conn-000001");
  }
  EXPECT_EQ(table.size(), 512u);
  EXPECT_EQ(table.begin()->first, 2u);
  // A receipt for an evicted send is treated like any unknown id. Id 2 is still pending, but with
  // no report attached it gets no further than the reported stage.
  EXPECT_EQ(check_relay_receipt(table, Json::object({{"type", "sent"}, {"id", 1}})).stage,
            kStageTransportReceived);
  EXPECT_EQ(check_relay_receipt(table, Json::object({{"type", "sent"}, {"id", 2}})).stage,
            kStageServerReported);
}

// Member and connection must both match. A late notice about an old connection would otherwise
// remove a member who has already come back under a new one.
TEST(RelayReceipts, RemoveRelayPeerOnlyForTheRecordedConnection) {
  RelayPeerTable table{{"member-0001", "conn-new-0001"}};
  EXPECT_FALSE(remove_relay_peer(table, "member-0001", "conn-old-0001"));
  EXPECT_FALSE(remove_relay_peer(table, "member-0002", "conn-new-0001"));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(remove_relay_peer(table, "member-0001", "conn-new-0001"));
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace morvel
