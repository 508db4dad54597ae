#include "rooms/delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "courier.h"
#include "morvel/record_store.h"
#include "rooms/connectivity.h"
#include "rooms/images.h"
#include "rooms/receive.h"
#include "rooms/send.h"
#include "rooms/withdrawal.h"
#include "test_support.h"

namespace morvel {
namespace {

using fakes::Courier;
using fakes::Parcel;
using Route = Courier::Route;
using namespace std::chrono_literals;

// Every gate closed: a room whose discovery failed is "unavailable".
ConnectivityGates closed_gates() { return ConnectivityGates{false, false, 1}; }

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() : clock_(now_ms()), courier_(2) { courier_.introduce_all(clock_); }

  void edit(std::size_t device, const std::function<void(Meta&)>& change) {
    Meta copy = courier_.meta(device);
    change(copy);
    ASSERT_TRUE(persist_room(courier_.records(device), courier_.room(), std::move(copy)));
  }
  // Device 0's room cannot communicate: its only path failed in the current epoch.
  void make_unavailable() {
    edit(0, [](Meta& meta) {
      meta.extra["mode"] = "lan";
      meta.extra["discovery"] = Json{{"lan", {{"status", "failed"}, {"networkEpoch", 1}}}};
    });
  }
  std::string send(const Json& payload) {
    Result<Json> sent = send_message(courier_.records(0), courier_.room(), payload, clock_);
    EXPECT_TRUE(sent) << sent.error();
    return sent ? (*sent)["id"].get<std::string>() : "";
  }
  Json own(const std::string& id) {
    Result<std::optional<Json>> found =
        read_message(courier_.records(0).store, courier_.room(), message_row_id(courier_.peer(0), id));
    EXPECT_TRUE(found && found->has_value());
    return found && found->has_value() ? **found : Json();
  }
  DeliveryPass pass(std::size_t device = 0) {
    return update_delivery_states(courier_.records(device), closed_gates, clock_);
  }

  FakeClock clock_;
  Courier courier_;
};

TEST_F(DeliveryTest, SendingFailsAfter30SecondsInAnUnavailableRoom) {
  make_unavailable();
  const std::string id = send(Json{{"text", "hi"}});
  clock_.advance(29s);
  DeliveryPass early = pass();
  ASSERT_FALSE(early.failure);
  EXPECT_TRUE(early.events.empty());
  EXPECT_EQ(own(id)["deliveryState"], "sending");
  clock_.advance(1s);
  DeliveryPass late = pass();
  ASSERT_FALSE(late.failure) << *late.failure;
  ASSERT_EQ(late.events.size(), 1u);
  EXPECT_EQ(late.events[0], (Json{{"type", "send-state"}, {"room", courier_.room()}}));
  const Json message = own(id);
  EXPECT_EQ(message["deliveryState"], "failed");
  EXPECT_EQ(message["failureReason"], kCommunicationUnavailable);
  EXPECT_EQ(message["failedRecipients"], Json::array({courier_.peer(1)}));
  EXPECT_EQ(message["manualRetryRequired"], true);
  EXPECT_EQ(courier_.meta(0).outbox.at(id)["deliveryState"], "failed");
  for (const fakes::Parcel& parcel : courier_.waiting(0)) EXPECT_EQ(parcel.item["paused"], true);

  // The user's retry starts a new attempt and unpauses the items.
  Result<Json> retried = retry_message(courier_.records(0), courier_.room(), id, clock_);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["deliveryState"], "sending");
  EXPECT_EQ((*retried)["failedRecipients"], Json::array());
  EXPECT_FALSE(retried->contains("failureReason"));
  EXPECT_EQ(courier_.meta(0).extra["deliveryRetryRevision"], 1);
  for (const fakes::Parcel& parcel : courier_.waiting(0)) {
    EXPECT_EQ(parcel.item["paused"], false);
    EXPECT_EQ(parcel.item["uploaded"], false);
  }
  EXPECT_TRUE(courier_.carry(Route::live, clock_).empty());
  EXPECT_EQ(own(id)["deliveryState"], "delivered");
}

TEST_F(DeliveryTest, QueuedDeliveryStateTable) {
  const std::uint64_t now = 1'000'000;
  const auto entry = [](const char* state, std::optional<std::uint64_t> started, bool media) {
    Json e = Json{{"deliveryState", state}, {"queuedMedia", media}};
    if (started) e["attemptStartedAt"] = *started;
    return e;
  };
  std::unordered_map<std::string, Json> outbox = {
      {"text-29s", entry("sending", now - 29'999, false)},
      {"text-30s", entry("sending", now - 30'000, false)},
      {"image-119s", entry("sending", now - 119'999, true)},
      {"image-120s", entry("sending", now - 120'000, true)},
      {"queued-old", entry("queued", 0, false)},
      {"no-start", entry("sending", std::nullopt, false)},
      {"failed-old", entry("failed", 0, false)},
  };
  std::vector<std::string> ids = queued_delivery_state(outbox, now);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"image-120s", "text-30s"}));
}

TEST_F(DeliveryTest, MailboxCopyOrAReachableRoomNeverFails) {
  make_unavailable();
  const std::string id = send(Json{{"text", "hi"}});
  Result<std::optional<Json>> stored =
      read_message(courier_.records(0).store, courier_.room(), message_row_id(courier_.peer(0), id));
  ASSERT_TRUE(stored && stored->has_value());
  Json message = **stored;
  message["cloudStoredPeers"] = Json::array({courier_.peer(1)});
  message["deliveryState"] = "sending";
  ASSERT_TRUE(persist_room(courier_.records(0), courier_.room(), courier_.meta(0),
                           MessageToSave{message_row_id(courier_.peer(0), id), message}));
  clock_.advance(1h);
  ASSERT_FALSE(pass().failure);
  EXPECT_EQ(own(id)["deliveryState"], "sending");

  // Reconnecting (not unavailable): nothing fails however old.
  const std::string other = send(Json{{"text", "again"}});
  edit(0, [](Meta& meta) { meta.extra["discovery"]["lan"]["status"] = "connecting"; });
  clock_.advance(1h);
  ASSERT_FALSE(pass().failure);
  EXPECT_EQ(own(other)["deliveryState"], "sending");
}

TEST_F(DeliveryTest, AnHourLongDeadlineExpiresAfter30SecondsOfMonotonicTime) {
  const std::string id = send(Json{{"text", "burn"}});
  EXPECT_TRUE(courier_.carry(Route::live, clock_).empty());
  edit(1, [&](Meta& meta) {
    meta.extra["deadlines"] =
        Json{{id, {{"expiresAt", clock_.wall_ms() + 3'600'000}, {"from", courier_.peer(0)}}}};
  });
  ASSERT_FALSE(pass(1).failure);
  clock_.advance(29s);
  DeliveryPass early = pass(1);
  ASSERT_FALSE(early.failure);
  EXPECT_TRUE(early.events.empty());
  clock_.set_wall_ms(clock_.wall_ms() - 600'000);  // a clock set back changes nothing
  clock_.advance(1s);
  DeliveryPass late = pass(1);
  ASSERT_FALSE(late.failure) << *late.failure;
  ASSERT_EQ(late.events.size(), 1u);
  EXPECT_EQ(late.events[0],
            (Json{{"type", "message-expired"}, {"room", courier_.room()}, {"messageId", id}}));
  Result<std::optional<StoredMessage>> gone =
      find_message_by_logical_id(courier_.records(1).store, courier_.room(), id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(courier_.meta(1).extra["destroyed"][id], (Json{{"from", courier_.peer(0)}}));
  // The destroy-ack reaches the author, who records it on the message's expiredSent entry once expired too.
  edit(0, [&](Meta& meta) {
    meta.extra["deadlines"] = Json{{id, {{"expiresAt", clock_.wall_ms()}, {"from", courier_.peer(0)}}}};
  });
  DeliveryPass own_pass = pass(0);
  ASSERT_FALSE(own_pass.failure) << *own_pass.failure;
  EXPECT_TRUE(courier_.meta(0).outbox.empty());
  EXPECT_TRUE(courier_.carry(Route::live, clock_).empty());
  EXPECT_EQ(courier_.meta(0).extra["expiredSent"][id]["acked"], Json::array({courier_.peer(1)}));
}

// An expired message whose `from` is empty (an old record) is removed without a "destroy-ack" to nobody, and
// every wire item of it leaves the outbox with it.
TEST_F(DeliveryTest, AnExpiredMessageTakesItsWireItemsAndAcknowledgesOnlyAnAuthor) {
  const std::string id = "nameless-message-1";
  Json message = Json{{"id", id},           {"from", ""},       {"text", "old"},
                      {"sentAt", 1},        {"out", false},     {"attachments", Json::array()},
                      {"sticker", nullptr}, {"quote", nullptr}, {"mentions", Json::array()}};
  Meta meta = courier_.meta(1);
  meta.extra["deadlines"] = Json{{id, {{"expiresAt", clock_.wall_ms()}, {"from", ""}}}};
  ASSERT_TRUE(queue_wire_message(meta, courier_.peer(0), Json{{"t", "message"}, {"messageId", id}}, clock_));
  ASSERT_TRUE(persist_room(courier_.records(1), courier_.room(), std::move(meta),
                           MessageToSave{message_row_id("", id), message}));
  DeliveryPass expired = pass(1);
  ASSERT_FALSE(expired.failure) << *expired.failure;
  ASSERT_EQ(expired.events.size(), 1u);
  EXPECT_EQ(count_messages(courier_.records(1).store, courier_.room()).value(), 0u);
  for (const Parcel& parcel : courier_.waiting(1)) {
    EXPECT_NE(parcel.payload()["t"], "destroy-ack");
    EXPECT_NE(parcel.payload()["messageId"], id);
  }
  EXPECT_FALSE(courier_.meta(1).extra.contains("destroyed"));
}

TEST_F(DeliveryTest, ExpiredRoomIsRemovedWithItsRecords) {
  const std::string id = send(Json{{"text", "hi"}});
  courier_.records(0).current_room = courier_.room();
  edit(0, [&](Meta& meta) { meta.extra["expiresAt"] = clock_.wall_ms(); });
  DeliveryPass done = pass();
  ASSERT_FALSE(done.failure) << *done.failure;
  EXPECT_EQ(done.events, (std::vector<Json>{Json{{"type", "expired"}, {"room", courier_.room()}}}));
  EXPECT_FALSE(courier_.records(0).rooms.contains(courier_.room()));
  EXPECT_TRUE(courier_.records(0).current_room.empty());
  Result<std::uint64_t> count = count_messages(courier_.records(0).store, courier_.room());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  Result<LoadedRooms> rooms = load_rooms(courier_.records(0).store);
  ASSERT_TRUE(rooms);
  EXPECT_TRUE(rooms->opened.empty());
}

// A pass that fails part way still reports what it already changed and stored.
TEST_F(DeliveryTest, LateFailureKeepsTheEventsOfRoomsAlreadyStored) {
  LocalRecords& records = courier_.records(1);
  // A second room on device 1, ordered before the courier's, that has expired.
  std::string code;
  for (std::uint8_t seed = 20; seed < 120; ++seed) {
    if (fakes::room_id_of(fakes::lasting_room_code(seed)) < courier_.room()) {
      code = fakes::lasting_room_code(seed);
      break;
    }
  }
  ASSERT_FALSE(code.empty());
  Result<std::string> early_room = add_room(records, code, "me", "");
  ASSERT_TRUE(early_room);
  Meta expiring = records.rooms.at(*early_room).meta;
  expiring.extra["expiresAt"] = clock_.wall_ms();
  ASSERT_TRUE(persist_room(records, *early_room, std::move(expiring)));
  // The courier's room: an expired received message whose destroy-ack cannot be queued.
  const std::string id = send(Json{{"text", "hi"}});
  EXPECT_TRUE(courier_.carry(Route::live, clock_).empty());
  edit(1, [&](Meta& meta) {
    meta.extra["deadlines"] = Json{{id, {{"expiresAt", clock_.wall_ms()}, {"from", courier_.peer(0)}}}};
    for (std::size_t i = 0; i < kMaxWireItems; ++i) {
      meta.extra["wireOutbox"]["filler-" + std::to_string(i)] =
          Json{{"to", "someone-else-entirely"},
               {"payload", {{"t", "read"}, {"messageId", "m" + std::to_string(i)}}}};
    }
  });
  DeliveryPass failed = pass(1);
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(*failed.failure, kWireQueueFull);
  EXPECT_EQ(failed.events, (std::vector<Json>{Json{{"type", "expired"}, {"room", *early_room}}}));
}

TEST_F(DeliveryTest, RetryTable) {
  const std::string delivered = send(Json{{"text", "one"}});
  EXPECT_TRUE(courier_.carry(Route::live, clock_).empty());
  const std::string withdrawn = send(Json{{"text", "two"}});
  ASSERT_TRUE(withdraw_message(courier_.records(0), courier_.room(), withdrawn, clock_));
  const std::string pending = send(Json{{"text", "three"}});
  struct Case {
    const char* name;
    std::string id;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"not stored", "AAAAAAAAAAAAAAAA", kMessageGone},
      {"withdrawn", withdrawn, kMessageNotRetriable},
      {"everyone has it", delivered, ""},
      {"waiting for one member", pending, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = courier_.meta(0).extra;
    Result<Json> retried = retry_message(courier_.records(0), courier_.room(), c.id, clock_);
    if (!c.error.empty()) {
      ASSERT_FALSE(retried);
      EXPECT_EQ(retried.error(), c.error);
      continue;
    }
    ASSERT_TRUE(retried) << retried.error();
    if (c.id == delivered) {
      EXPECT_EQ((*retried)["deliveryState"], "delivered");
      EXPECT_TRUE(json_equal(courier_.meta(0).extra, before));
    } else {
      EXPECT_EQ((*retried)["deliveryState"], "sending");
    }
  }
}

TEST(BurnAfterReading, ThreeDevicesEndWithTheMessageGoneEverywhere) {
  FakeClock clock(now_ms());
  Courier courier(3, fakes::burn_room_code(11, clock.wall_ms() + 3'600'000));
  courier.introduce_all(clock);
  Result<Json> sent = send_message(courier.records(0), courier.room(), Json{{"text", "burn"}}, clock);
  ASSERT_TRUE(sent) << sent.error();
  const std::string id = (*sent)["id"].get<std::string>();
  EXPECT_TRUE(courier.carry(Route::live, clock).empty());
  for (std::size_t device : {1u, 2u}) {
    Result<bool> read = send_read_receipts(courier.records(device), courier.room(), id, true, clock);
    ASSERT_TRUE(read) << read.error();
  }
  EXPECT_TRUE(courier.carry(Route::live, clock).empty());  // receipts, then the destroy offers

  clock.advance(30s);
  for (std::size_t device = 0; device < 3; ++device) {
    SCOPED_TRACE(device);
    DeliveryPass done = update_delivery_states(courier.records(device), closed_gates, clock);
    ASSERT_FALSE(done.failure) << *done.failure;
    EXPECT_EQ(
        done.events,
        (std::vector<Json>{Json{{"type", "message-expired"}, {"room", courier.room()}, {"messageId", id}}}));
  }
  EXPECT_TRUE(courier.carry(Route::live, clock).empty());  // the destroy acknowledgements
  for (std::size_t device = 0; device < 3; ++device) {
    SCOPED_TRACE(device);
    Result<std::optional<StoredMessage>> gone =
        find_message_by_logical_id(courier.records(device).store, courier.room(), id);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
  }
  Json acked = courier.meta(0).extra["expiredSent"][id]["acked"];
  std::vector<std::string> members = {acked[0].get<std::string>(), acked[1].get<std::string>()};
  std::sort(members.begin(), members.end());
  std::vector<std::string> expected = {courier.peer(1), courier.peer(2)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members, expected);
  EXPECT_EQ(courier.meta(0).extra["expiredSent"][id]["recipients"].size(), 2u);
}

TEST_F(DeliveryTest, ImageMessageFailsOnlyAfter120Seconds) {
  make_unavailable();
  const std::string id = send(Json{{"attachments",
                                    {{{"type", "image/png"},
                                      {"data",
                                       "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwACh"
                                       "wGA60e6kgAAAABJRU5ErkJggg=="}}}}});
  clock_.advance(119s);
  ASSERT_FALSE(pass().failure);
  EXPECT_EQ(own(id)["deliveryState"], "sending");
  clock_.advance(1s);
  ASSERT_FALSE(pass().failure);
  EXPECT_EQ(own(id)["deliveryState"], "failed");
  // The images survive the failure and the retry; nothing is queued for them, the transport sends them.
  Result<Json> retried = retry_message(courier_.records(0), courier_.room(), id, clock_);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(courier_.waiting(0).empty());
  RoomResult<std::vector<Json>> built = build_image_payload(courier_.records(0), courier_.room(), id, clock_);
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_EQ(built->size(), 2u);
}

TEST_F(DeliveryTest, PassDropsImageReceptionsAt180Seconds) {
  const Json announcement =
      Json{{"t", "message"},
           {"messageId", "message-id-00"},
           {"text", ""},
           {"files",
            {{{"fileId", "file-id-0"}, {"name", "x"}, {"type", "image/png"}, {"size", 10}, {"chunks", 1}}}}};
  ASSERT_TRUE(
      receive_room_envelope(courier_.records(1), courier_.room(), courier_.peer(0), announcement, clock_));
  clock_.advance(179s);
  ASSERT_FALSE(pass(1).failure);
  EXPECT_EQ(courier_.records(1).inbound_images.size(), 1u);
  clock_.advance(1s);
  ASSERT_FALSE(pass(1).failure);
  EXPECT_TRUE(courier_.records(1).inbound_images.empty());
}

TEST(ConnectivitySummary, Table) {
  Courier courier(1);
  struct Case {
    const char* name;
    Json extra;
    ConnectivityGates gates;
    Json expected;
  };
  const ConnectivityGates open{true, true, 4};
  const Json failed_lan = Json{{"lan", {{"status", "failed"}, {"networkEpoch", 4}}}};
  const auto retrying = [](int attempts) {
    return Json{{"lan", {{"status", "retrying"}, {"networkEpoch", 4}, {"failedAttempts", attempts}}}};
  };
  const std::vector<Case> cases = {
      {"lan, gate closed, no failure",
       {{"mode", "lan"}},
       {false, false, 4},
       {{"status", "unknown"}, {"paths", {{"lan", "unknown"}}}}},
      {"lan, gate closed, failed",
       {{"mode", "lan"}, {"discovery", failed_lan}},
       {false, false, 4},
       {{"status", "unavailable"}, {"paths", {{"lan", "unavailable"}}}}},
      {"auto, one member over lan",
       {{"mode", "auto"},
        {"routes", {{"m", "lan"}}},
        {"mailboxStatus", "failed"},
        {"mailboxStatusEpoch", 4},
        {"discovery",
         {{"offline", {{"status", "failed"}, {"networkEpoch", 4}}},
          {"internet", {{"status", "error"}, {"networkEpoch", 4}}}}}},
       open,
       {{"status", "available"},
        {"paths",
         {{"lan", "available"},
          {"offline", "unavailable"},
          {"internet", "unavailable"},
          {"mailbox", "unavailable"}}}}},
      {"internet, relay connected",
       {{"mode", "internet"}, {"relayConnected", true}},
       open,
       {{"status", "available"}, {"paths", {{"internet", "available"}, {"mailbox", "unknown"}}}}},
      {"stale discovery",
       {{"mode", "lan"}, {"discovery", {{"lan", {{"status", "failed"}, {"networkEpoch", 3}}}}}},
       open,
       {{"status", "unknown"}, {"paths", {{"lan", "unknown"}}}}},
      {"retrying after 2 failures",
       {{"mode", "lan"}, {"discovery", retrying(2)}},
       open,
       {{"status", "connecting"}, {"paths", {{"lan", "connecting"}}}}},
      {"retrying after 3 failures",
       {{"mode", "lan"}, {"discovery", retrying(3)}},
       open,
       {{"status", "unavailable"}, {"paths", {{"lan", "unavailable"}}}}},
      {"mailbox connected in the epoch",
       {{"mode", "internet"}, {"mailboxStatus", "connected"}, {"mailboxStatusEpoch", 4}},
       open,
       {{"status", "available"}, {"paths", {{"internet", "unknown"}, {"mailbox", "available"}}}}},
      {"unknown mode",
       {{"mode", "carrier-pigeon"}},
       open,
       {{"status", "unknown"}, {"paths", Json::object()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta meta = courier.meta(0);
    for (const char* key :
         {"routes", "availableRoutes", "discovery", "relayConnected", "mailboxStatus", "mailboxStatusEpoch"})
      meta.extra.erase(key);
    for (const auto& [key, value] : c.extra.items()) meta.extra[key] = value;
    ASSERT_TRUE(persist_room(courier.records(0), courier.room(), std::move(meta)));
    EXPECT_EQ(compact(connectivity_summary(courier.records(0), courier.room(), c.gates)),
              compact(c.expected));
  }
  EXPECT_EQ(connectivity_summary(courier.records(0), "no-such-room", open),
            (Json{{"status", "unknown"}, {"paths", Json::object()}}));
}

}  // namespace
}  // namespace morvel
