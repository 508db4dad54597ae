/*
 * Checks how outbox entries that have no wire items become queued messages while the room's
 * `legacyQueuePending` flag is set. The tests write entries and the flag into device 0's room with
 * `edit`, run the requeue, then read the waiting parcels and the flag. The flag carries progress
 * between calls: it stays true while something is left to queue and turns false once the outbox
 * has been worked through. The cases cover skipped entries, a queue that fills up halfway, a
 * failure and a room that was left.
 */
#include "rooms/requeue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "courier.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"

namespace morvel {
namespace {

using fakes::Courier;
using fakes::Parcel;

// An outbox entry of an older version: no wire item was ever made for it.
Json legacy_entry(std::string_view text, Json recipients, Json delivered = Json::array()) {
  return Json{{"text", text},
              {"sentAt", 1'600'000'000'000},
              {"recipients", std::move(recipients)},
              {"delivered", std::move(delivered)},
              {"deliveryState", "sending"}};
}

// The kind is "x", so `messages` leaves these items out, and the numbered keys let a test erase
// exactly them later.
Json filler_outbox(std::size_t n) {
  Json outbox = Json::object();
  for (std::size_t i = 0; i < n; ++i) {
    outbox["filler-" + std::to_string(i)] = Json{{"to", "nobody"}, {"payload", {{"t", "x"}}}};
  }
  return outbox;
}

class RequeueTest : public ::testing::Test {
 protected:
  RequeueTest() : clock_(now_ms()), courier_(3) { courier_.introduce_all(clock_); }

  // Works on a copy and persists it, so the open room and its stored row change together. A failed
  // assertion here ends `edit`, not the test that called it.
  void edit(const std::function<void(Meta&)>& change) {
    Meta copy = courier_.meta(0);
    change(copy);
    ASSERT_TRUE(persist_room(courier_.records(0), courier_.room(), std::move(copy)));
  }
  Result<void> requeue() { return requeue_legacy_outbox(courier_.records(0), courier_.room(), clock_); }
  std::vector<Parcel> messages() {
    std::vector<Parcel> parcels = courier_.waiting(0);
    std::erase_if(parcels, [](const Parcel& p) { return p.payload()["t"] != "message"; });
    return parcels;
  }

  FakeClock clock_;
  Courier courier_;
};

// The flag must be the boolean true: null, the text "true", the number 1 and false all leave the
// room alone, though an undelivered entry is waiting.
TEST_F(RequeueTest, OnlyAPendingRoomIsTouched) {
  for (const Json& flag : {Json(nullptr), Json("true"), Json(1), Json(false)}) {
    SCOPED_TRACE(flag.dump());
    edit([&](Meta& meta) {
      meta.outbox.insert_or_assign("legacy-message-01", legacy_entry("hi", Json::array({courier_.peer(1)})));
      meta.extra["legacyQueuePending"] = flag;
    });
    const Json before = write_room_meta(courier_.meta(0)).value();
    ASSERT_TRUE(requeue());
    EXPECT_TRUE(json_equal(write_room_meta(courier_.meta(0)).value(), before));
  }
}

TEST_F(RequeueTest, QueuesWhatIsStillUndelivered) {
  const std::string gone = "member-who-left-01";
  edit([&](Meta& meta) {
    // Of three recipients, peer 1 already has the message and 7 is not a text, which leaves peer 2
    // and so a single parcel.
    meta.outbox.insert_or_assign("legacy-message-01",
                                 legacy_entry("to both", Json::array({courier_.peer(1), courier_.peer(2), 7}),
                                              Json::array({courier_.peer(1)})));
    meta.outbox.insert_or_assign(
        "legacy-message-02",
        legacy_entry("all done", Json::array({courier_.peer(1)}), Json::array({courier_.peer(1)})));
    // This recipient is not a member of the room, so nothing is queued for it and the requeue
    // still succeeds.
    meta.outbox.insert_or_assign("legacy-message-03", legacy_entry("to a leaver", Json::array({gone})));
    meta.extra["legacyQueuePending"] = true;
  });
  ASSERT_TRUE(requeue());
  const std::vector<Parcel> parcels = messages();
  ASSERT_EQ(parcels.size(), 1u);
  EXPECT_EQ(parcels[0].to, 2u);
  // The comparison includes the key order. Fields the old entry lacks are still present, such as a
  // null `quote`.
  EXPECT_EQ(json_object_keys(parcels[0].payload()),
            (std::vector<std::string>{"t", "messageId", "text", "sentAt", "files", "quote", "mentions",
                                      "sticker"}));
  EXPECT_EQ(parcels[0].payload()["messageId"], "legacy-message-01");
  EXPECT_TRUE(parcels[0].payload()["quote"].is_null());
  EXPECT_NE(parcels[0].envelope(), nullptr);
  EXPECT_EQ(courier_.meta(0).extra["legacyQueuePending"], false);

  // Carried, the message reaches its member like a fresh one.
  courier_.carry(Courier::Route::live, clock_);
  EXPECT_EQ(count_messages(courier_.records(2).store, courier_.room()).value(), 1u);
}

TEST_F(RequeueTest, FullQueueKeepsTheRoomPendingAndResumes) {
  edit([&](Meta& meta) {
    meta.outbox.insert_or_assign("legacy-message-01",
                                 legacy_entry("one", Json::array({courier_.peer(1), courier_.peer(2)})));
    meta.outbox.insert_or_assign("legacy-message-02", legacy_entry("two", Json::array({courier_.peer(1)})));
    // 510 fillers and three wanted items make 513. Two fit, which brings the queue to
    // `kMaxWireItems`, and the call still succeeds with the flag left true.
    meta.extra["wireOutbox"] = filler_outbox(510);
    meta.extra["legacyQueuePending"] = true;
  });
  ASSERT_TRUE(requeue());
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_EQ(courier_.meta(0).extra["wireOutbox"].size(), kMaxWireItems);
  EXPECT_EQ(courier_.meta(0).extra["legacyQueuePending"], true);

  // The queue drains; the next call queues the third item and clears the flag.
  edit([](Meta& meta) {
    // Takes away the fillers but not the two queued messages, so a total of 3 afterwards shows
    // that neither was queued twice.
    for (std::size_t i = 0; i < 510; ++i) meta.extra["wireOutbox"].erase("filler-" + std::to_string(i));
  });
  ASSERT_TRUE(requeue());
  EXPECT_EQ(messages().size(), 3u);
  EXPECT_EQ(courier_.meta(0).extra["legacyQueuePending"], false);
}

TEST_F(RequeueTest, OtherFailuresChangeNothing) {
  edit([&](Meta& meta) {
    meta.outbox.insert_or_assign("legacy-message-01", legacy_entry("one", Json::array({courier_.peer(1)})));
    // Makes the member's offline record unusable. Unlike a full queue, this is returned as an
    // error, and the flag stays true with the rest of the room.
    meta.members.at(courier_.peer(1))["offline"]["v"] = 2;
    meta.extra["legacyQueuePending"] = true;
  });
  const Json before = write_room_meta(courier_.meta(0)).value();
  Result<void> refused = requeue();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kOfflineCapabilityVersionInvalid);
  EXPECT_TRUE(json_equal(write_room_meta(courier_.meta(0)).value(), before));
}

}  // namespace
}  // namespace morvel

namespace morvel {
namespace {

TEST_F(RequeueTest, AtOpeningSkipsRoomsFindRoomRefuses) {
  edit([&](Meta& meta) {
    meta.outbox.insert_or_assign("legacy-message-01", legacy_entry("one", Json::array({courier_.peer(1)})));
    meta.extra["legacyQueuePending"] = true;
    meta.extra["left"] = true;
  });
  // A room that was left is passed over without an error, and its flag stays set so that a later
  // opening can still queue the entry.
  ASSERT_TRUE(requeue_at_opening(courier_.records(0), courier_.room()));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(courier_.meta(0).extra["legacyQueuePending"], true);

  edit([](Meta& meta) { meta.extra["left"] = false; });
  ASSERT_TRUE(requeue_at_opening(courier_.records(0), courier_.room()));
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(courier_.meta(0).extra["legacyQueuePending"], false);
}

}  // namespace
}  // namespace morvel
