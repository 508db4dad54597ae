/*
 * Runs several devices of one room against each other and checks what incoming payloads do to
 * message rows, room records and waiting items. Sending on one device queues parcels, the courier
 * hands them over live or through the mailbox, and the receiving device stores the result and
 * queues replies that travel back the same way. Other tests hand a payload straight to the
 * receiving function to reach refusals and edge cases. The courier must be created before a helper
 * is used, and it holds the state of every device.
 */
#include "rooms/receive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "courier.h"
#include "morvel/content.h"
#include "morvel/identity.h"
#include "morvel/invite.h"
#include "morvel/offline.h"
#include "morvel/record_store.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"
#include "rooms/send.h"
#include "rooms/settings.h"
#include "rooms/withdrawal.h"
#include "test_support.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
using fakes::Courier;
using fakes::Parcel;
using Route = Courier::Route;

// `courier_` starts out null, so a test calls `room()`, or assigns a courier itself, before it
// uses another helper.
class ReceiveTest : public ::testing::Test {
 protected:
  ReceiveTest() : clock_(now_ms()) {}

  // Each call replaces the courier, which gives loops a fresh room per case and invalidates
  // references into the old one. The introductions come first because messages go to the members a
  // device already knows.
  Courier& room(std::size_t devices, std::uint64_t room_quota = kRoomQuotaBytes) {
    courier_ = std::make_unique<Courier>(devices, fakes::lasting_room_code(7), room_quota);
    courier_->introduce_all(clock_);
    return *courier_;
  }
  // Returns the new message's id, or "" after a recorded failure, so that a test goes on and its
  // later checks show what else is affected.
  std::string send(std::size_t device, Json payload) {
    Result<Json> sent = send_message(courier_->records(device), courier_->room(), payload, clock_);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? (*sent)["id"].get<std::string>() : "";
  }
  // Rows are keyed by author and message id together, so the caller must name the true author even
  // when it reads from another device's store. An absent row gives an empty optional.
  std::optional<Json> stored(std::size_t device, std::string_view author, std::string_view id) {
    return read_message(courier_->records(device).store, courier_->room(), message_row_id(author, id))
        .value();
  }
  std::uint64_t count(std::size_t device) {
    return count_messages(courier_->records(device).store, courier_->room()).value();
  }
  // Bypasses the courier: the payload need not be waiting on any device and the sender can be any
  // text. The result holds the replies for the sender.
  RoomResult<std::vector<Json>> receive(std::size_t device, std::string_view sender, const Json& payload) {
    return receive_room_envelope(courier_->records(device), courier_->room(), sender, payload, clock_);
  }
  // Items of `device` of kind `t`.
  std::vector<Parcel> waiting(std::size_t device, std::string_view kind) {
    std::vector<Parcel> parcels = courier_->waiting(device);
    // Erasing keeps the courier's order, so `front()` is still the first waiting item of that
    // kind.
    std::erase_if(parcels, [&](const Parcel& p) { return p.payload()["t"] != kind; });
    return parcels;
  }
  // Changes a copy and saves it through `persist_room`, so the edited room reaches the store and
  // not just the record in memory.
  void edit(std::size_t device, const std::function<void(Meta&)>& change) {
    Meta copy = courier_->meta(device);
    change(copy);
    ASSERT_TRUE(persist_room(courier_->records(device), courier_->room(), std::move(copy)));
  }

  FakeClock clock_;
  std::unique_ptr<Courier> courier_;
};

// `sentAt` is fixed at 1, and tests that withdraw such a message have to name that same time.
Json message_payload(std::string_view id, std::string text = "hello") {
  return Json{{"t", "message"},     {"messageId", id},  {"text", std::move(text)},   {"files", Json::array()},
              {"sticker", nullptr}, {"quote", nullptr}, {"mentions", Json::array()}, {"sentAt", 1}};
}

TEST_F(ReceiveTest, MessageAndItsDeliveredReceiptLive) {
  room(2);
  const std::string id = send(0, Json{{"text", "hello B"}});
  EXPECT_TRUE(courier_->carry(Route::live, clock_).empty());

  std::optional<Json> at_b = stored(1, courier_->peer(0), id);
  ASSERT_TRUE(at_b);
  // The row has its own layout: it names the sender, marks the direction with `out`, and keeps the
  // sender's member record as it was on arrival.
  EXPECT_EQ(json_object_keys(*at_b),
            (std::vector<std::string>{"id", "from", "text", "sentAt", "out", "attachments", "sticker",
                                      "quote", "mentions", "profile"}));
  EXPECT_EQ((*at_b)["text"], "hello B");
  EXPECT_EQ((*at_b)["out"], false);
  EXPECT_TRUE(json_equal((*at_b)["profile"], courier_->member_record(0)));
  EXPECT_EQ(courier_->meta(1).unread, 1u);
  EXPECT_TRUE(courier_->records(1).pending_messages[courier_->room()].at(id));

  std::optional<Json> at_a = stored(0, courier_->peer(0), id);
  ASSERT_TRUE(at_a);
  // B's receipt came back within the same `carry` call. B is the only recipient, so one receipt
  // completes the delivery and clears the message from A's outbox.
  EXPECT_TRUE(json_equal((*at_a)["delivered"], Json::array({courier_->peer(1)})));
  EXPECT_EQ((*at_a)["deliveryState"], "delivered");
  EXPECT_EQ((*at_a)["queuedMedia"], false);
  EXPECT_TRUE(courier_->meta(0).outbox.empty());
  EXPECT_TRUE(courier_->waiting(0).empty());
  EXPECT_TRUE(courier_->waiting(1).empty());
}

// The end state for the message is the same as over the live route; what differs is the extra
// acknowledgement for the envelope.
TEST_F(ReceiveTest, WholeExchangeThroughTheMailbox) {
  room(2);
  const std::string id = send(0, Json{{"text", "while you were away"}});
  EXPECT_TRUE(courier_->carry(Route::mailbox, clock_).empty());
  ASSERT_TRUE(stored(1, courier_->peer(0), id));
  EXPECT_EQ((*stored(0, courier_->peer(0), id))["deliveryState"], "delivered");
  // A's "message" item left with B's receipt, B's receipt with A's envelope acknowledgement. That
  // acknowledgement is never acknowledged in turn: it waits on A until the transport drops it.
  EXPECT_TRUE(courier_->waiting(1).empty());
  std::vector<Parcel> left = courier_->waiting(0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].payload()["t"], "envelope-ack");
}

TEST_F(ReceiveTest, DuplicateIsAppliedOnceAndAcknowledgedTwice) {
  room(2);
  const std::string id = send(0, Json{{"text", "twice"}});
  // Keeps a copy of the parcel, since the queued item is gone once the receipt arrives and the
  // same message has to be delivered twice more.
  const Parcel message = courier_->waiting(0).front();

  ASSERT_TRUE(courier_->deliver(message, Route::live, clock_));
  std::vector<Parcel> first = waiting(1, "delivered");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(courier_->deliver(first.front(), Route::live, clock_));
  EXPECT_TRUE(courier_->waiting(1).empty());

  // The repeat takes the other route. The message id is already known, so no second row is written
  // and unread stays at 1, but a receipt is queued again in case the first was lost.
  ASSERT_TRUE(courier_->deliver(message, Route::mailbox, clock_));
  EXPECT_EQ(waiting(1, "delivered").size(), 1u);  // acknowledged again
  EXPECT_EQ(count(1), 1u);
  EXPECT_EQ(courier_->meta(1).unread, 1u);
  const Json seen = courier_->meta(1).extra["offlineSeen"];
  // The first delivery was live and left no envelope id; this one came in an envelope, so exactly
  // one id is recorded.
  EXPECT_TRUE(json_equal(seen, Json::array({(*message.envelope())["id"]})));

  // The same envelope once more: recognised, nothing new recorded.
  ASSERT_TRUE(courier_->deliver(message, Route::mailbox, clock_));
  EXPECT_TRUE(json_equal(courier_->meta(1).extra["offlineSeen"], seen));
  EXPECT_EQ(count(1), 1u);
  EXPECT_EQ((*stored(1, courier_->peer(0), id))["text"], "twice");
}

TEST_F(ReceiveTest, WithdrawalBlanksTheMessageAndItsQuotesOnBothSides) {
  // The limit is inclusive: at 120,000 ms the withdrawal still works, one millisecond later it is
  // refused.
  for (const auto& [after, accepted] :
       std::vector<std::pair<std::chrono::milliseconds, bool>>{{120'000ms, true}, {120'001ms, false}}) {
    SCOPED_TRACE(after.count());
    // A new room for each case, so the second does not start from a message that is already
    // withdrawn.
    room(2);
    const std::string original = send(0, Json{{"text", "regret"}});
    courier_->carry(Route::live, clock_);
    const std::string reply =
        send(1, Json{{"text", "quoting"},
                     {"quote", {{"messageId", original}, {"from", courier_->peer(0)}, {"text", "regret"}}}});
    courier_->carry(Route::live, clock_);
    // Makes sure that the quote really held the text beforehand; otherwise the blank quote checked
    // below would prove nothing.
    ASSERT_EQ((*stored(0, courier_->peer(1), reply))["quote"]["text"], "regret");

    clock_.advance(after);
    Result<void> withdrawn = withdraw_message(courier_->records(0), courier_->room(), original, clock_);
    if (!accepted) {
      ASSERT_FALSE(withdrawn);
      EXPECT_EQ(withdrawn.error(), kWithdrawTooLate);
      EXPECT_EQ(withdrawn.error(), "超过两分钟，无法撤回");
      continue;
    }
    ASSERT_TRUE(withdrawn) << withdrawn.error();
    EXPECT_TRUE(courier_->carry(Route::live, clock_).empty());
    // Both devices must agree. On each, the original is looked up under A and the quoting reply
    // under B.
    for (std::size_t device : {0u, 1u}) {
      SCOPED_TRACE(device);
      const Json blanked = *stored(device, courier_->peer(0), original);
      EXPECT_EQ(blanked["text"], "");
      EXPECT_EQ(blanked["withdrawn"], true);
      const Json quoting = *stored(device, courier_->peer(1), reply);
      EXPECT_EQ(quoting["quote"]["text"], "");
      EXPECT_EQ(quoting["quote"]["withdrawn"], true);
      // Only the quote inside the reply is blanked; the reply's own text belongs to B and stays.
      EXPECT_EQ(quoting["text"], "quoting");
    }
    // The receiving device also records who withdrew the id, which later lets it answer repeats
    // and turn away late copies or other authors.
    EXPECT_EQ(courier_->meta(1).extra["withdrawn"][original]["from"], courier_->peer(0));
  }
}

TEST_F(ReceiveTest, WithdrawalBeforeItsMessage) {
  room(3);
  const std::string id = send(0, Json{{"text", "soon gone"}});
  // Saved before the withdrawal, which takes the waiting copies out of the queue; they stand for a
  // message that is overtaken on its way.
  std::vector<Parcel> messages = courier_->waiting(0);
  ASSERT_TRUE(withdraw_message(courier_->records(0), courier_->room(), id, clock_));
  EXPECT_TRUE(waiting(0, "message").empty());  // undelivered copies are not sent any more

  // Device 1 gets the withdrawal first and the message second. Device 2 gets neither and only
  // serves as another member later on.
  for (const Parcel& parcel : waiting(0, "withdraw")) {
    if (parcel.to == 1u) {
      ASSERT_TRUE(courier_->deliver(parcel, Route::live, clock_));
    }
  }
  for (const Parcel& parcel : messages) {
    if (parcel.to == 1u) {
      ASSERT_TRUE(courier_->deliver(parcel, Route::live, clock_));
    }
  }
  // The late message leaves no trace: no row, no unread count and no "delivered" receipt.
  EXPECT_EQ(count(1), 0u);
  EXPECT_EQ(courier_->meta(1).unread, 0u);
  EXPECT_TRUE(waiting(1, "delivered").empty());

  // Its author's repeat is answered from the record, without reading the history again: a row written
  // since (here straight into the store) is left as it is.
  Json stray = message_payload("stray-quoting-1", "quoting");
  // Quotes the withdrawn message under its true author, so a new pass through the history would
  // blank it. That makes it a probe for whether such a pass takes place.
  stray["id"] = "stray-quoting-1";
  stray["from"] = courier_->peer(2);
  stray["quote"] = Json{{"messageId", id}, {"from", courier_->peer(0)}, {"text", "soon gone"}};
  const std::string stray_row = message_row_id(courier_->peer(2), "stray-quoting-1");
  ASSERT_TRUE(persist_room(courier_->records(1), courier_->room(), courier_->meta(1),
                           MessageToSave{stray_row, stray}));
  // The repeat uses the recorded times, so it matches the withdrawal already on record.
  const Json recorded = courier_->meta(1).extra["withdrawn"][id];
  const Json repeat =
      Json{{"t", "withdraw"}, {"messageId", id}, {"sentAt", recorded["sentAt"]}, {"at", recorded["at"]}};
  RoomResult<std::vector<Json>> repeated = receive(1, courier_->peer(0), repeat);
  ASSERT_TRUE(repeated) << repeated.error().text;
  // The quoted text is still there, so the repeat was answered without touching stored rows.
  EXPECT_EQ((*stored(1, courier_->peer(2), "stray-quoting-1"))["quote"]["text"], "soon gone");

  // Another member cannot withdraw it again.
  const Json again = Json{{"t", "withdraw"}, {"messageId", id}, {"sentAt", 5}, {"at", 6}};
  // The id is on record under device 0, so the same request from device 2 is refused as that
  // member's fault.
  RoomResult<std::vector<Json>> refused = receive(1, courier_->peer(2), again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kWithdrawAuthorMismatch);
  EXPECT_EQ(refused.error().kind, FaultKind::peer);
}

TEST_F(ReceiveTest, RoomNamesConvergeInEveryOrder) {
  room(4);
  // Each device renames its own copy before anything is carried, so the three names compete with
  // equal counters.
  for (std::size_t device : {0u, 1u, 2u}) {
    ASSERT_TRUE(
        rename_room(courier_->records(device), courier_->room(), "name " + std::to_string(device), clock_));
  }
  // Equal counters: the greatest author wins.
  std::vector<std::size_t> renamers = {0, 1, 2};
  // Picks the device with the greatest peer id by the same rule the receivers are expected to
  // follow. The ids differ from run to run if they are generated, so the winner is worked out and
  // not assumed.
  const std::size_t winner = *std::max_element(renamers.begin(), renamers.end(), [&](auto a, auto b) {
    return courier_->peer(a) < courier_->peer(b);
  });
  std::vector<Json> payloads;
  for (std::size_t device : renamers) {
    payloads.push_back(Json{{"t", "room-name"}, {"value", *courier_->meta(device).room_name}});
  }
  // `next_permutation` visits every order only when it starts from the sorted one; three names
  // give 3! = 6 orders.
  std::vector<std::size_t> order = {0, 1, 2};
  int permutations = 0;
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    // Clears both the stored name object and the shown name, so that each order starts from
    // nothing and cannot profit from the winner of the round before.
    edit(3, [](Meta& meta) {
      meta.room_name.reset();
      meta.name = "start";
    });
    for (std::size_t i : order) ASSERT_TRUE(receive(3, courier_->peer(renamers[i]), payloads[i]));
    EXPECT_EQ(courier_->meta(3).name, "name " + std::to_string(winner));
    EXPECT_TRUE(json_equal(*courier_->meta(3).room_name, payloads[winner]["value"]));
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  // Guards the loop itself: an unsorted start would quietly test fewer orders.
  EXPECT_EQ(permutations, 6);

  // Carried for real, every device settles on the same name.
  EXPECT_TRUE(courier_->carry(Route::live, clock_).empty());
  for (std::size_t device = 0; device < 4; ++device) {
    EXPECT_EQ(courier_->meta(device).name, "name " + std::to_string(winner));
  }
}

TEST_F(ReceiveTest, RoomNameOrderAndIgnoredNames) {
  room(2);
  const std::string author = courier_->peer(0);
  const auto name = [&](Json value) { return Json{{"t", "room-name"}, {"value", std::move(value)}}; };
  // Spaces around the name are trimmed before it is stored, and the counter of 5 is what the names
  // below are measured against.
  ASSERT_TRUE(receive(1, author, name({{"name", "  five  "}, {"counter", 5}, {"author", author}})));
  EXPECT_EQ(courier_->meta(1).name, "five");
  struct Case {
    const char* name;
    Json value;
  };
  // The first two are valid but not newer than counter 5 by the same author. The others have a
  // winning counter of 9 or an unusable one, together with a flaw that rules them out.
  const std::vector<Case> ignored = {
      {"lower counter", {{"name", "four"}, {"counter", 4}, {"author", author}}},
      {"same object", {{"name", "five"}, {"counter", 5}, {"author", author}}},
      {"empty name", {{"name", "   "}, {"counter", 9}, {"author", author}}},
      {"41 characters", {{"name", std::string(41, 'n')}, {"counter", 9}, {"author", author}}},
      {"control character", {{"name", "a\tb"}, {"counter", 9}, {"author", author}}},
      {"counter 0", {{"name", "zero"}, {"counter", 0}, {"author", author}}},
      {"counter above 2^53 - 1", {{"name", "big"}, {"counter", kMaxSafeInteger + 1}, {"author", author}}},
      {"short author", {{"name", "short"}, {"counter", 9}, {"author", "seven77"}}},
      {"value not an object", "name"},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    // An unusable name is ignored, not refused: the call succeeds and the room keeps its name.
    ASSERT_TRUE(receive(1, author, name(c.value)));
    EXPECT_EQ(courier_->meta(1).name, "five");
  }
}

TEST_F(ReceiveTest, ReadReceiptLowersUnreadOnceAndFloorsAtZero) {
  room(2);
  const std::string first = send(0, Json{{"text", "one"}});
  const std::string second = send(0, Json{{"text", "two"}});
  courier_->carry(Route::live, clock_);
  ASSERT_EQ(courier_->meta(1).unread, 2u);
  LocalRecords& b = courier_->records(1);

  // With false as the fourth argument no receipt is sent: the result is false and unread does not
  // move.
  EXPECT_FALSE(send_read_receipts(b, courier_->room(), first, false, clock_).value());
  EXPECT_EQ(courier_->meta(1).unread, 2u);
  EXPECT_TRUE(send_read_receipts(b, courier_->room(), first, true, clock_).value());
  EXPECT_EQ(courier_->meta(1).unread, 1u);
  // The second request for the same message still reports true, but unread is lowered once only (2
  // to 1, then 1 again) and a single "read" item waits.
  EXPECT_TRUE(send_read_receipts(b, courier_->room(), first, true, clock_).value());
  EXPECT_EQ(courier_->meta(1).unread, 1u);
  EXPECT_EQ(waiting(1, "read").size(), 1u);
  EXPECT_EQ((*stored(1, courier_->peer(0), first))["readAcked"], true);

  // With the room marked as read beforehand, the receipt for the second message must leave the
  // unsigned counter at 0 instead of taking it below.
  ASSERT_TRUE(mark_room_read(b, courier_->room(), true, clock_));
  EXPECT_TRUE(send_read_receipts(b, courier_->room(), second, true, clock_).value());
  EXPECT_EQ(courier_->meta(1).unread, 0u);

  // Nothing is due for an own message or one that is not stored.
  const std::string own = send(1, Json{{"text", "mine"}});
  EXPECT_FALSE(send_read_receipts(b, courier_->room(), own, true, clock_).value());
  EXPECT_FALSE(send_read_receipts(b, courier_->room(), "not-stored-message", true, clock_).value());

  // Carries B's receipts to A, whose own message then lists B as a reader.
  courier_->carry(Route::live, clock_);
  const Json at_a = *stored(0, courier_->peer(0), first);
  EXPECT_EQ(at_a["read"], true);
  EXPECT_TRUE(json_equal(at_a["readBy"], Json::array({courier_->peer(1)})));
}

TEST_F(ReceiveTest, ReceiptFromAMemberNotAmongRecipientsStillWritesTheRoom) {
  room(3);
  const std::string id = send(0, Json{{"text", "before C"}});
  edit(0, [&](Meta& meta) { meta.extra["marker"] = 1; });
  const Json before = *stored(0, courier_->peer(0), id);
  // A stranger to the message (the recipients are fixed at sending) sends a receipt.
  ASSERT_TRUE(receive(0, "outsider-member-01", Json{{"t", "read"}, {"messageId", id}}));
  EXPECT_TRUE(json_equal((*stored(0, courier_->peer(0), id))["readBy"], before["readBy"]));
}

TEST_F(ReceiveTest, MemberLimits) {
  room(2);
  edit(1, [](Meta& meta) {
    // Runs until the member count reaches the limit, whatever number of members the introductions
    // left; the distinct ids make each round add one.
    for (int i = 0; meta.members.size() < kMaxMembers; ++i) {
      const std::string id = "filler-member-" + std::to_string(1000 + i);
      meta.members.emplace(id, Json{{"peer", id}});
    }
  });
  Json profile = courier_->profile_payload(0);
  profile["alias"] = "renamed";
  // A profile from a known member replaces its record and adds none, so a full room still takes
  // it.
  ASSERT_TRUE(receive(1, courier_->peer(0), profile));  // known member in a full room
  EXPECT_EQ(courier_->meta(1).members.at(courier_->peer(0))["alias"], "renamed");

  // The capability belongs to device 0, so it is taken out before the same profile is sent under a
  // new id.
  profile.erase("offline");
  RoomResult<std::vector<Json>> refused = receive(1, "newcomer-member-0064", profile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kTooManyMembers);
  EXPECT_EQ(refused.error().kind, FaultKind::peer);
  EXPECT_FALSE(courier_->meta(1).members.contains("newcomer-member-0064"));
}

TEST_F(ReceiveTest, ProfileRecordAndReplies) {
  room(2);
  // Gives device 1 a name to answer with. No avatar is set, so the reply to the profile is the
  // name alone.
  ASSERT_TRUE(rename_room(courier_->records(1), courier_->room(), "named", clock_));
  Json profile = courier_->profile_payload(0);
  // The control character is dropped and the rest cut to 80 characters: "a" and 79 of the 100
  // letters remain.
  profile["alias"] = std::string("a\x01") + std::string(100, 'b');
  // Out of range, so it is stored as 0. Of the next two, 2 is stored as 1, and the float 1.0
  // counts as 0 because it is not an integer.
  profile["avatarIndex"] = 150;
  profile["images"] = 2;
  profile["stickers"] = 1.0;
  // `identity` is not part of a profile. It is set on the stored record to show that it outlives
  // the rebuild from the new profile.
  edit(1, [&](Meta& meta) { meta.members.at(courier_->peer(0))["identity"] = "kept"; });
  RoomResult<std::vector<Json>> applied = receive(1, courier_->peer(0), profile);
  ASSERT_TRUE(applied) << applied.error().text;
  ASSERT_EQ(applied->size(), 1u);
  EXPECT_EQ((*applied)[0]["t"], "room-name");
  const Json record = courier_->meta(1).members.at(courier_->peer(0));
  // The record is built anew in this order, with the kept `identity` added at the end.
  EXPECT_EQ(json_object_keys(record),
            (std::vector<std::string>{"peer", "alias", "avatarImage", "avatarIndex", "messageActions",
                                      "images", "stickers", "offline", "identity"}));
  EXPECT_EQ(record["alias"], "a" + std::string(79, 'b'));
  EXPECT_EQ(record["avatarIndex"], 0);
  EXPECT_EQ(record["images"], 1);
  EXPECT_EQ(record["stickers"], 0);
  EXPECT_EQ(record["identity"], "kept");

  // A changed offline identity is refused.
  profile["offline"] = offline_capability(generate_offline_keys());
  RoomResult<std::vector<Json>> changed = receive(1, courier_->peer(0), profile);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text, kMemberOfflineKeyChanged);
}

// The secure channel announces this build's support as booleans: they count as 1 and 0.
TEST_F(ReceiveTest, ProfileCapabilitiesAnnouncedAsBooleans) {
  room(2);
  Json profile = courier_->profile_payload(0);
  profile["messageActions"] = true;
  profile["images"] = true;
  profile["stickers"] = false;
  RoomResult<std::vector<Json>> applied = receive(1, courier_->peer(0), profile);
  ASSERT_TRUE(applied) << applied.error().text;
  const Json record = courier_->meta(1).members.at(courier_->peer(0));
  EXPECT_EQ(record["messageActions"], 1);
  EXPECT_EQ(record["images"], 1);
  EXPECT_EQ(record["stickers"], 0);
}

TEST_F(ReceiveTest, ShortMemberIdKeepsSendingToOthersWorking) {
  room(2);
  // Ten characters are enough for a member id, since the sender is accepted, but not for the
  // offline route: the capability is dropped from the record.
  const std::string short_id = "ten-chars0";
  Json profile = courier_->profile_payload(1);
  profile["offline"] = offline_capability(generate_offline_keys());
  ASSERT_TRUE(receive(0, short_id, profile));
  const Json record = courier_->meta(0).members.at(short_id);
  EXPECT_FALSE(record.contains("offline"));

  // The message must go out although one member cannot be reached by envelope; an empty id would
  // mean that sending had failed.
  ASSERT_TRUE(send(0, Json{{"text", "to everyone"}}).size());
  bool short_item = false;
  for (const Parcel& parcel : courier_->waiting(0)) {
    // Compares the address in the item because no device of this courier has the short id.
    if (parcel.item["to"] == short_id) {
      short_item = true;
      EXPECT_EQ(parcel.envelope(), nullptr);
    } else {
      EXPECT_NE(parcel.envelope(), nullptr);
    }
  }
  // Without this the loop would also pass if no item had been queued for the short member at all.
  EXPECT_TRUE(short_item);
}

TEST_F(ReceiveTest, OfflineSeenDropsItsOldestWhenFull) {
  room(2);
  Json seen = Json::array();
  // Fills the list to its limit, so each further envelope has to push out the oldest id.
  for (std::size_t i = 0; i < kMaxOfflineSeen; ++i) seen.push_back("old-envelope-" + std::to_string(i));
  edit(1, [&](Meta& meta) { meta.extra["offlineSeen"] = seen; });

  // A receipt and a message, both through the mailbox.
  const std::string id = send(1, Json{{"text", "from B"}});
  // Travels live and so adds no envelope id; only the two mailbox deliveries below count.
  courier_->carry(Route::live, clock_);
  ASSERT_TRUE(send_read_receipts(courier_->records(0), courier_->room(), id, true, clock_));
  const Parcel read = waiting(0, "read").front();
  ASSERT_TRUE(courier_->deliver(read, Route::mailbox, clock_));
  send(0, Json{{"text", "from A"}});
  const Parcel message = waiting(0, "message").front();
  ASSERT_TRUE(courier_->deliver(message, Route::mailbox, clock_));

  const Json& now_seen = courier_->meta(1).extra["offlineSeen"];
  ASSERT_EQ(now_seen.size(), kMaxOfflineSeen);
  // Two envelopes arrived, so entries 0 and 1 are gone and number 2 leads. The new ids are at the
  // end in order of arrival, and the length stays at the limit.
  EXPECT_EQ(now_seen[0], "old-envelope-2");
  EXPECT_EQ(now_seen[kMaxOfflineSeen - 2], (*read.envelope())["id"]);
  EXPECT_EQ(now_seen[kMaxOfflineSeen - 1], (*message.envelope())["id"]);
  // B's own message and the one from A; the receipt changes a row but adds none.
  EXPECT_EQ(count(1), 2u);
  EXPECT_EQ((*stored(1, courier_->peer(1), id))["readBy"].size(), 1u);
}

// A receipt through the mailbox is applied, recorded as seen and acknowledged together: when the room cannot
// be stored none of the three is kept (and the fault is ours), and the same envelope later does all three.
TEST_F(ReceiveTest, OfflineReceiptIsAppliedSeenAndAcknowledgedTogether) {
  room(2);
  const std::string id = send(1, Json{{"text", "from B"}});
  courier_->carry(Route::live, clock_);
  ASSERT_TRUE(send_read_receipts(courier_->records(0), courier_->room(), id, true, clock_));
  const Parcel read = waiting(0, "read").front();
  ASSERT_TRUE(read.envelope());
  const std::string envelope_id = (*read.envelope())["id"].get<std::string>();
  const auto refuse_room_writes = [&](bool refuse) {
    // The qualified name is needed because the lambda has the same name and would otherwise be
    // found first.
    ASSERT_TRUE(morvel::refuse_room_writes(courier_->records(1).store.database(), refuse));
  };
  // Reads the row from the store on each call, so it shows what was really saved and not an
  // earlier copy.
  const auto read_by = [&] { return (*stored(1, courier_->peer(1), id))["readBy"]; };

  refuse_room_writes(true);
  RoomResult<void> refused = courier_->deliver(read, Route::mailbox, clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FaultKind::local);
  // The key may not exist at all after a refusal, so it is looked up without creating it; a
  // missing list is as good as one without the id.
  const Json* seen = get_member(courier_->meta(1).extra, "offlineSeen");
  EXPECT_FALSE(seen != nullptr && json_array_has_text(*seen, envelope_id));
  EXPECT_TRUE(waiting(1, "envelope-ack").empty());
  EXPECT_TRUE(read_by().empty());

  refuse_room_writes(false);
  // The first round is the retry that succeeds, the second a plain repeat. Both must end in the
  // same state: one reader, the id on record and one acknowledgement waiting.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(courier_->deliver(read, Route::mailbox, clock_));
    EXPECT_TRUE(json_array_has_text(courier_->meta(1).extra["offlineSeen"], envelope_id));
    EXPECT_EQ(read_by(), Json::array({courier_->peer(0)}));
    const std::vector<Parcel> acks = waiting(1, "envelope-ack");
    ASSERT_EQ(acks.size(), 1u) << "a repeat is acknowledged by the item already waiting";
    EXPECT_EQ(acks[0].payload()["messageId"], envelope_id);
  }
}

TEST_F(ReceiveTest, OfflineEnvelopeRules) {
  room(3);
  const std::string id = send(0, Json{{"text", "x"}});
  ASSERT_TRUE(withdraw_message(courier_->records(0), courier_->room(), id, clock_));
  const Parcel withdraw = waiting(0, "withdraw").front();
  // With three devices there are two withdrawals, and the first may be for either member, so the
  // receiving device is read from the parcel.
  const std::size_t to = *withdraw.to;

  // The same withdrawal twice: applied once, acknowledged both times; the fresh room is what is stored.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(courier_->deliver(withdraw, Route::mailbox, clock_));
    const Json* withdrawn = get_member(courier_->meta(to).extra, "withdrawn");
    ASSERT_TRUE(withdrawn != nullptr && withdrawn->contains(id));
    EXPECT_EQ((*withdrawn)[id]["from"], courier_->peer(0));
    EXPECT_TRUE(json_array_has_text(courier_->meta(to).extra["offlineSeen"],
                                    (*withdraw.envelope())["id"].get<std::string>()));
    std::vector<Parcel> acks = waiting(to, "envelope-ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].payload()["messageId"], (*withdraw.envelope())["id"]);
    // Takes the acknowledgement off the receiver's queue, so the one found in the second round
    // must have been queued anew for the repeat.
    ASSERT_TRUE(courier_->deliver(acks[0], Route::live, clock_));
  }
  // The sender's item under the envelope id goes once the acknowledgement arrives; an acknowledgement is not
  // acknowledged.
  courier_->carry(Route::mailbox, clock_);
  for (const Parcel& parcel : courier_->waiting(0)) EXPECT_NE(parcel.key, withdraw.key);

  // Refusals.
  const OfflineKeys stranger = generate_offline_keys();
  // The refusals are tried on device 1, so the envelopes are sealed for its keys and its peer id.
  Meta recipient = courier_->meta(1);
  const Json recipient_capability = offline_capability(room_offline_keys(recipient).value());
  // Seals directly and not through the queue, which makes it possible to put payloads into an
  // envelope that the queue would send without one.
  const auto sealed = [&](const OfflineKeys& keys, std::string_view from, Json payload) {
    return seal_offline_envelope(keys, recipient_capability, courier_->room(), from, recipient.peer, payload,
                                 0, static_cast<std::int64_t>(clock_.wall_ms()))
        .value();
  };
  Meta sender_meta = courier_->meta(0);
  const OfflineKeys sender = room_offline_keys(sender_meta).value();
  Json with_files = message_payload("message-with-file");
  with_files["files"] = Json::array({Json::object()});
  struct Case {
    const char* name;
    Json envelope;
    std::string_view error;
  };
  // Each envelope has one flaw. `from` is overwritten after sealing; the next cases are correctly
  // sealed but hold a kind, a file list or an id that this route does not take; the last uses
  // device 0's name with a stranger's keys.
  const std::vector<Case> cases = {
      {"sender never seen", sealed(stranger, "stranger-member-01", message_payload("message-00001")),
       kOfflineSenderUnknown},
      {"from not a text",
       with(sealed(sender, courier_->peer(0), message_payload("message-00001")), "from", 5),
       kOfflineSenderInvalid},
      {"profile",
       sealed(sender, courier_->peer(0), with(courier_->profile_payload(0), "messageId", "message-00001")),
       kOfflinePayloadInvalid},
      {"room-name",
       sealed(sender, courier_->peer(0), Json{{"t", "room-name"}, {"messageId", "message-00001"}}),
       kOfflinePayloadInvalid},
      {"chunk", sealed(sender, courier_->peer(0), Json{{"t", "chunk"}, {"messageId", "message-00001"}}),
       kOfflinePayloadInvalid},
      {"message with files", sealed(sender, courier_->peer(0), with_files), kOfflinePayloadInvalid},
      {"message without files",
       sealed(sender, courier_->peer(0), without(message_payload("message-00001"), "files")),
       kOfflinePayloadInvalid},
      {"message id of 11", sealed(sender, courier_->peer(0), message_payload("message-001")),
       kOfflineMessageIdInvalid},
      {"signed by another key", sealed(stranger, courier_->peer(0), message_payload("message-00001")),
       kOfflineEnvelopeInvalidOrExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the room in its written form, so a refused envelope may leave neither a seen id nor
    // an acknowledgement behind.
    const Json before = write_room_meta(courier_->meta(1)).value();
    RoomResult<void> refused =
        receive_offline_envelope(courier_->records(1), courier_->room(), c.envelope, clock_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, c.error);
    // The flaw is in what was sent, so the fault is the peer's and not this device's.
    EXPECT_EQ(refused.error().kind, FaultKind::peer);
    EXPECT_TRUE(json_equal(write_room_meta(courier_->meta(1)).value(), before));
  }
}

TEST_F(ReceiveTest, RefusalsAreThePeersFault) {
  room(2);
  const std::string a = courier_->peer(0);
  // Repeats a unit n times. The emoji used below takes 4 bytes in UTF-8 and two units in UTF-16,
  // so byte, unit and character counts all differ: 20,000 of them are refused and 10,000 accepted.
  const auto text_units = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string sender;
    Json payload;
    std::string_view error;
  };
  // The sender is checked even for "chunk". The withdrawal times sit just outside the allowed span
  // of 0 to 120,000 ms: 120,011 − 10 = 120,001, and 9 − 10 is below 0.
  const std::vector<Case> cases = {
      {"own id as sender", courier_->peer(1), message_payload("message-00001"), kSenderInvalid},
      {"chunk with own id as sender", courier_->peer(1), Json{{"t", "chunk"}, {"messageId", "message-00001"}},
       kSenderInvalid},
      {"chunk from a sender of 7", "seven77", Json{{"t", "chunk"}, {"messageId", "message-00001"}},
       kSenderInvalid},
      {"sender of 7", "seven77", message_payload("message-00001"), kSenderInvalid},
      {"sender of 129", std::string(129, 'a'), message_payload("message-00001"), kSenderInvalid},
      {"sender with a dot", "member.member", message_payload("message-00001"), kSenderInvalid},
      {"no kind", a, Json{{"messageId", "message-00001"}}, kPayloadKindInvalid},
      {"id of 11", a, message_payload("message-001"), kMessageIdInvalid},
      {"id of 65", a, message_payload(std::string(65, 'm')), kMessageIdInvalid},
      {"files not an array", a, with(message_payload("message-00001"), "files", "x"), kFilesInvalid},
      {"text not a text", a, with(message_payload("message-00001"), "text", 1), kTextFormatInvalid},
      {"20,000 astral characters", a, message_payload("message-00001", text_units("😀", 20'000)),
       kInboundTextTooLong},
      {"receipt id invalid", a, Json{{"t", "delivered"}, {"messageId", "short"}}, kReceiptIdInvalid},
      {"withdraw id invalid", a, Json{{"t", "withdraw"}, {"messageId", 5}}, kWithdrawIdInvalid},
      {"withdraw 120,001 ms late", a,
       Json{{"t", "withdraw"}, {"messageId", "message-00001"}, {"sentAt", 10}, {"at", 120'011}},
       kWithdrawTimeInvalid},
      {"withdraw before its sending", a,
       Json{{"t", "withdraw"}, {"messageId", "message-00001"}, {"sentAt", 10}, {"at", 9}},
       kWithdrawTimeInvalid},
      {"destroy-ack id not a text", a, Json{{"t", "destroy-ack"}, {"messageId", 1}}, kDestroyIdInvalid},
      {"envelope-ack id not a text", a, Json{{"t", "envelope-ack"}}, kEnvelopeIdInvalid},
      {"sticker invalid", a, with(message_payload("message-00001"), "sticker", Json{{"v", 2}}),
       kStickerVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal may change nothing, so the room is compared in its written form before and after.
    const Json before = write_room_meta(courier_->meta(1)).value();
    RoomResult<std::vector<Json>> refused = receive(1, c.sender, c.payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, c.error);
    EXPECT_EQ(refused.error().kind, FaultKind::peer);
    EXPECT_TRUE(json_equal(write_room_meta(courier_->meta(1)).value(), before));
  }

  // Accepted edges: ids of 12 and 64, 10,000 astral characters, a withdrawal exactly 120,000 ms late.
  ASSERT_TRUE(receive(1, a, message_payload("message-0001")));
  ASSERT_TRUE(receive(1, a, message_payload(std::string(64, 'm'), text_units("😀", 10'000))));
  // 120,010 − 10 = 120,000 ms, the last accepted delay. The message does not exist here, and the
  // withdrawal is accepted all the same.
  ASSERT_TRUE(receive(
      1, a, Json{{"t", "withdraw"}, {"messageId", "message-00002"}, {"sentAt", 10}, {"at", 120'010}}));
  // Another kind changes nothing and answers nothing.
  RoomResult<std::vector<Json>> other = receive(1, a, Json{{"t", "future-kind"}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(ReceiveTest, MessageIdOfAnotherAuthor) {
  room(3);
  // The first author to use the id owns it; the same id from another member is refused and not
  // stored as a second message.
  ASSERT_TRUE(receive(2, courier_->peer(0), message_payload("shared-message-id")));
  RoomResult<std::vector<Json>> taken = receive(2, courier_->peer(1), message_payload("shared-message-id"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, kMessageIdTaken);
  // Only its author, naming its sending time, withdraws a stored message.
  for (const auto& [sender, sent_at] :
       std::vector<std::pair<std::string, int>>{{courier_->peer(1), 1}, {courier_->peer(0), 2}}) {
    const Json withdrawal =
        Json{{"t", "withdraw"}, {"messageId", "shared-message-id"}, {"sentAt", sent_at}, {"at", sent_at + 1}};
    RoomResult<std::vector<Json>> others = receive(2, sender, withdrawal);
    ASSERT_FALSE(others);
    EXPECT_EQ(others.error().text, kWithdrawOthers);
  }
  // A withdrawal reserves the id for its author before the message exists.
  ASSERT_TRUE(receive(2, courier_->peer(0),
                      Json{{"t", "withdraw"}, {"messageId", "reserved-message"}, {"sentAt", 1}, {"at", 2}}));
  RoomResult<std::vector<Json>> reserved = receive(2, courier_->peer(1), message_payload("reserved-message"));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text, kMessageIdAuthorConflict);
}

TEST_F(ReceiveTest, StorageFaultsAreLocal) {
  room(2);
  // Marks the room as one whose stored record could not be unlocked. Writing is refused then, and
  // the fault is local because the sender has no part in it.
  courier_->records(1).unopened_rooms.push_back({courier_->room(), "记录无法解锁"});
  RoomResult<std::vector<Json>> refused = receive(1, courier_->peer(0), message_payload("message-00001"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kRoomAwaitsUnlockWrite);
  EXPECT_EQ(refused.error().kind, FaultKind::local);

  // A room this device has left takes no messages either, and that too is no fault of the sender.
  edit(0, [](Meta& meta) { meta.extra["left"] = true; });
  RoomResult<std::vector<Json>> left = receive(0, courier_->peer(1), message_payload("message-00001"));
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind, FaultKind::local);
}

// A member whose messages fill the room's quota costs only its own session: the refusal is its fault, not
// this device's (which would restart the room's transport on each of its frames).
TEST_F(ReceiveTest, AMemberFillingTheRoomQuotaIsThatMembersFault) {
  room(2, 150'000);
  std::optional<RoomFault> refusal;
  // The texts alone pass 150,000 bytes by the eighth message (8 × 19,000 = 152,000), so 40 rounds
  // are ample; the loop stops at the first refusal.
  for (int i = 0; i < 40 && !refusal; ++i) {
    RoomResult<std::vector<Json>> taken =
        receive(1, courier_->peer(0),
                message_payload("large-message-" + std::to_string(1000 + i), std::string(19'000, 'x')));
    if (!taken) refusal = taken.error();
  }
  // Makes sure that the quota was reached at all before the refusal is read.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, kRoomQuotaReached);
  EXPECT_EQ(refusal->kind, FaultKind::peer);
}

// This device's own items filling its wire outbox are no fault of the sender: a live message is stored at
// once, its "delivered" waits for the sender's next copy, and nobody is reset.
TEST_F(ReceiveTest, AFullOwnQueueStoresTheMessageAndItsReplyWaits) {
  room(2);
  edit(1, [&](Meta& meta) {
    for (std::size_t i = 0; i < kMaxWireItems; ++i) {
      // Messages of this device to a member that is away, so none of the waiting items is a reply
      // to A and the full queue is not A's fault.
      const Json own = Json{{"t", "message"}, {"messageId", "own-message-" + std::to_string(1000 + i)}};
      ASSERT_TRUE(queue_wire_message(meta, "away-member-00000001", own, clock_));
    }
  });
  const std::string a = courier_->peer(0);
  RoomResult<std::vector<Json>> taken = receive(1, a, message_payload("message-while-full"));
  ASSERT_TRUE(taken) << taken.error().text;
  // The receipt found no place in the queue, so none is returned either: success with an empty
  // list means the message is stored but not yet acknowledged.
  EXPECT_TRUE(taken->empty());
  EXPECT_TRUE(stored(1, a, "message-while-full"));
  EXPECT_TRUE(waiting(1, "delivered").empty());

  // Makes room. The sender's next copy is a duplicate, so it adds no row, but this time its
  // receipt can be queued and returned.
  edit(1, [](Meta& meta) { meta.extra["wireOutbox"] = Json::object(); });
  RoomResult<std::vector<Json>> again = receive(1, a, message_payload("message-while-full"));
  ASSERT_TRUE(again) << again.error().text;
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0]["t"], "delivered");
  EXPECT_EQ(waiting(1, "delivered").size(), 1u);
  EXPECT_EQ(count(1), 1u);
}

// A message quoting one its author withdrew arrives with the quote blank: a quote never brings back what
// was withdrawn. Another author's withdrawal of the same id does not blank it.
TEST_F(ReceiveTest, AQuoteOfAWithdrawnMessageArrivesBlank) {
  room(3);
  const std::string a = courier_->peer(0);
  edit(2, [&](Meta& meta) {
    // Puts the withdrawal on record directly, without a message or a "withdraw" payload, so only
    // the record can cause the blanking.
    meta.extra["withdrawn"]["withdrawn-message"] = Json{{"from", a}, {"at", 2}, {"sentAt", 1}};
  });
  for (const auto& [from, blank] :
       std::vector<std::pair<std::string, bool>>{{a, true}, {courier_->peer(2), false}}) {
    SCOPED_TRACE(blank);
    // Two ids, because a second message under the first one would be treated as a duplicate and
    // its quote never looked at.
    const std::string id = blank ? "quoting-message-1" : "quoting-message-2";
    Json payload = message_payload(id, "about that");
    payload["quote"] = Json{{"messageId", "withdrawn-message"}, {"from", from}, {"text", "regret"}};
    ASSERT_TRUE(receive(2, courier_->peer(1), payload));
    const Json quote = (*stored(2, courier_->peer(1), id))["quote"];
    EXPECT_EQ(quote["text"], blank ? "" : "regret");
    // The flag is stored in both cases: true together with an empty text, false when the quote
    // names another author.
    EXPECT_EQ(quote["withdrawn"], blank);
  }
}

// An own message is "delivered" once every recipient has answered, not after the first.
TEST_F(ReceiveTest, DeliveredOnlyOnceEveryRecipientAnswered) {
  room(3);
  const std::string id = send(0, Json{{"text", "to both"}});
  // The device number doubles as the number of receipts so far. After the first, one recipient is
  // listed and the message stays in the outbox; after the second, both are listed, the state is
  // "delivered" and the message leaves it.
  for (std::size_t member : {1u, 2u}) {
    SCOPED_TRACE(member);
    ASSERT_TRUE(receive(0, courier_->peer(member), Json{{"t", "delivered"}, {"messageId", id}}));
    const Json message = *stored(0, courier_->peer(0), id);
    EXPECT_EQ(message["delivered"].size(), member);
    EXPECT_EQ(message["deliveryState"] == "delivered", member == 2);
    EXPECT_EQ(courier_->meta(0).outbox.contains(id), member == 1);
  }
}

// An "envelope-ack" removes only an item queued for the member that sends it: one member cannot make this
// device forget what waits for another.
TEST_F(ReceiveTest, AnEnvelopeAckRemovesOnlyItsSendersItem) {
  room(3);
  send(0, Json{{"text", "to both"}});
  std::string key_for_c;
  // Looks for the item meant for device 2; its key is the envelope id that an acknowledgement has
  // to name.
  for (const Parcel& parcel : waiting(0, "message")) {
    if (parcel.to == 2u) key_for_c = parcel.key;
  }
  ASSERT_FALSE(key_for_c.empty());
  const Json ack = Json{{"t", "envelope-ack"}, {"messageId", key_for_c}};
  const auto waits = [&] { return get_member(courier_->meta(0).extra["wireOutbox"], key_for_c) != nullptr; };
  // Succeeds without an effect: device 1 names a real key, but the item is addressed to device 2.
  ASSERT_TRUE(receive(0, courier_->peer(1), ack));
  EXPECT_TRUE(waits()) << "another member's ack leaves it";
  ASSERT_TRUE(receive(0, courier_->peer(2), ack));
  EXPECT_FALSE(waits()) << "its recipient's ack removes it";
}

// A member's room avatar replaces the stored one only when it is newer: a greater counter, or the same
// counter and a greater author.
TEST_F(ReceiveTest, OnlyANewerRoomAvatarReplacesTheStoredOne) {
  room(2);
  constexpr std::string_view kPng =
      "data:image/"
      "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mMQUDD4DwACBAFgUuKpYQAAAABJRU5E"
      "rkJggg==";
  // An avatar update is signed with the room's invite, so the test decodes the room code to make
  // valid ones and wipes the invite when it is done.
  RoomInvite invite = decode_room_code(courier_->meta(1).code, std::nullopt).value();
  // The author is chosen freely here and differs from the member that delivers the update, so only
  // counter and author decide which avatar is newer.
  const auto avatar = [&](std::uint64_t counter, std::string_view author) {
    return sign_room_avatar(invite, kPng, counter, author, std::nullopt).value();
  };
  struct Step {
    const char* name;
    Json update;
    bool replaces;
  };
  // Each step is measured against the last one that replaced: (3, b) withstands (2, z), (3, a) and
  // itself, then gives way to (3, c), and that to (4, a), whose greater counter outweighs the
  // smaller author.
  const std::vector<Step> steps = {
      {"first", avatar(3, "author-bbbbbbbbbbbbbbb"), true},
      {"older counter", avatar(2, "author-zzzzzzzzzzzzzzz"), false},
      {"same counter, smaller author", avatar(3, "author-aaaaaaaaaaaaaaa"), false},
      {"same counter and author", avatar(3, "author-bbbbbbbbbbbbbbb"), false},
      {"same counter, greater author", avatar(3, "author-ccccccccccccccc"), true},
      {"newer counter", avatar(4, "author-aaaaaaaaaaaaaaa"), true},
  };
  Json expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(receive(1, courier_->peer(0), Json{{"t", "room-avatar"}, {"value", step.update}}));
    // Keeps the last winner, so the steps that replace nothing are compared with the avatar stored
    // before them.
    if (step.replaces) expected = step.update;
    EXPECT_TRUE(json_equal(courier_->meta(1).extra["roomAvatar"], expected));
  }
  wipe_room_invite(invite);
}

TEST_F(ReceiveTest, BurnAfterReadingDestroyOffers) {
  // Built by hand because `room()` uses a code without an end, and these offers need a room that
  // burns.
  courier_ = std::make_unique<Courier>(3, fakes::burn_room_code(9, clock_.wall_ms() + 3'600'000));
  courier_->introduce_all(clock_);
  const std::string id = send(0, Json{{"text", "burn me"}});
  courier_->carry(Route::live, clock_);
  // Only device 1 reads it at first: no offer yet.
  ASSERT_TRUE(send_read_receipts(courier_->records(1), courier_->room(), id, true, clock_).value());
  courier_->carry(Route::live, clock_);
  // One of the two recipients has not read the message, so its time has not started to run.
  EXPECT_TRUE(waiting(0, "destroy-offer").empty());

  ASSERT_TRUE(send_read_receipts(courier_->records(2), courier_->room(), id, true, clock_).value());
  // Delivers just the receipts, since `carry` would take the offers along as well and leave
  // nothing to inspect.
  for (const Parcel& parcel : waiting(2, "read")) ASSERT_TRUE(courier_->deliver(parcel, Route::live, clock_));
  std::vector<Parcel> offers = waiting(0, "destroy-offer");
  // The second receipt completes the readers and brings one offer for each recipient.
  ASSERT_EQ(offers.size(), 2u);
  const std::uint64_t expires = offers[0].payload()["expiresAt"];
  EXPECT_LE(expires, clock_.wall_ms() + kBurnAfterReadMs);
  // The sender puts itself under the same deadline it offers: the time is in its own row, and a
  // timer entry exists under room and message id.
  EXPECT_EQ((*stored(0, courier_->peer(0), id))["expiresAt"], expires);
  EXPECT_TRUE(courier_->records(0).message_deadlines.contains({courier_->room(), id}));

  courier_->carry(Route::live, clock_);
  // Each recipient takes over the exact time from the offer instead of counting from its own
  // clock, and notes who set it.
  for (std::size_t device : {1u, 2u}) {
    EXPECT_EQ((*stored(device, courier_->peer(0), id))["expiresAt"], expires);
    EXPECT_EQ(courier_->meta(device).extra["deadlines"][id]["from"], courier_->peer(0));
  }
  // A later offer never moves the deadline back; an earlier one brings it forward.
  const auto deadline = [&] { return courier_->records(1).message_deadlines.at({courier_->room(), id}); };
  const MonoInstant armed = deadline();
  // The earlier time wins: 60,000 ms later changes nothing, 10,000 ms earlier replaces both the
  // stored time and the timer.
  ASSERT_TRUE(receive(1, courier_->peer(0),
                      Json{{"t", "destroy-offer"}, {"messageId", id}, {"expiresAt", expires + 60'000}}));
  EXPECT_EQ((*stored(1, courier_->peer(0), id))["expiresAt"], expires);
  EXPECT_EQ(deadline(), armed);
  ASSERT_TRUE(receive(1, courier_->peer(0),
                      Json{{"t", "destroy-offer"}, {"messageId", id}, {"expiresAt", expires - 10'000}}));
  EXPECT_EQ((*stored(1, courier_->peer(0), id))["expiresAt"], expires - 10'000);
  EXPECT_LT(deadline(), armed);

  // A member that never sent "read" ignores an offer.
  const std::string other = send(0, Json{{"text", "unread"}});
  courier_->carry(Route::live, clock_);
  // The offered time is long past, so following the offer would end a message that device 1 has
  // not read yet.
  ASSERT_TRUE(
      receive(1, courier_->peer(0), Json{{"t", "destroy-offer"}, {"messageId", other}, {"expiresAt", 1}}));
  EXPECT_FALSE((*stored(1, courier_->peer(0), other)).contains("expiresAt"));
}

TEST_F(ReceiveTest, DestroyAckRecordsTheMember) {
  room(3);
  edit(0, [&](Meta& meta) {
    // Stands for a message that has already expired on the sender, with device 1 as its only
    // recipient.
    meta.extra["expiredSent"] = Json{{"gone-message-01", {{"recipients", {courier_->peer(1)}}}}};
  });
  const Json ack = Json{{"t", "destroy-ack"}, {"messageId", "gone-message-01"}};
  // Only a listed recipient's acknowledgement counts.
  ASSERT_TRUE(receive(0, courier_->peer(2), ack));
  EXPECT_FALSE(courier_->meta(0).extra["expiredSent"]["gone-message-01"].contains("acked"));
  ASSERT_TRUE(receive(0, courier_->peer(1), ack));
  // The second acknowledgement is accepted but not listed again.
  ASSERT_TRUE(receive(0, courier_->peer(1), ack));
  EXPECT_TRUE(json_equal(courier_->meta(0).extra["expiredSent"]["gone-message-01"]["acked"],
                         Json::array({courier_->peer(1)})));
  // An id without a record is ignored, and no entry is created for it.
  ASSERT_TRUE(receive(0, courier_->peer(1), Json{{"t", "destroy-ack"}, {"messageId", "never-sent-0001"}}));
  EXPECT_FALSE(courier_->meta(0).extra["expiredSent"].contains("never-sent-0001"));
}

TEST(DeliveryFilters, UndeliveredAndDroppedItems) {
  const Json recipients = Json::array({"member-a", "member-b", "member-c"});
  EXPECT_EQ(undelivered_recipients(recipients, Json{{"delivered", {"member-b"}}}),
            (std::vector<Json>{"member-a", "member-c"}));
  // A `delivered` value that is not an array counts as "nobody yet", so all three recipients are
  // returned.
  EXPECT_EQ(undelivered_recipients(recipients, Json{{"delivered", "member-b"}}).size(), 3u);

  Json outbox = Json::object();
  outbox["k1"] = Json{{"to", "member-a"}, {"payload", {{"t", "message"}, {"messageId", "message-00001"}}}};
  outbox["k2"] = Json{{"to", "member-a"}, {"payload", {{"t", "read"}, {"messageId", "message-00001"}}}};
  outbox["k3"] = Json{{"to", "member-b"}, {"payload", {{"t", "message"}, {"messageId", "message-00001"}}}};
  outbox["k4"] = Json{{"to", "member-b"}, {"payload", {{"t", "message"}, {"messageId", "message-00002"}}}};
  // Removes k1 and k3, the "message" items with this id, whichever member they are for. k2 has the
  // id but is a receipt, and k4 is another message.
  drop_message_items(outbox, "message-00001");
  EXPECT_EQ(json_object_keys(outbox), (std::vector<std::string>{"k2", "k4"}));
}

}  // namespace
}  // namespace morvel

namespace morvel {
namespace {

// The texts are written out here and not taken from the constants, so a changed wording fails this
// test even though the tests above, which mostly compare with the constants, would still pass.
TEST(ReceiveTexts, ByteForByte) {
  EXPECT_EQ(kSenderInvalid, "消息发送方无效");
  EXPECT_EQ(kPayloadKindInvalid, "消息类型无效");
  EXPECT_EQ(kMessageIdTaken, "消息标识冲突");
  EXPECT_EQ(kFilesInvalid, "消息图片列表无效");
  EXPECT_EQ(kTextFormatInvalid, "消息文字格式无效");
  EXPECT_EQ(kInboundTextTooLong, "消息过长");
  EXPECT_EQ(kReceiptIdInvalid, "回执标识无效");
  EXPECT_EQ(kWithdrawIdInvalid, "撤回标识无效");
  EXPECT_EQ(kWithdrawTimeInvalid, "撤回时间无效");
  EXPECT_EQ(kWithdrawOthers, "不能撤回其他人的消息");
  EXPECT_EQ(kWithdrawAuthorMismatch, "撤回作者不匹配");
  EXPECT_EQ(kDestroyIdInvalid, "销毁标识无效");
  EXPECT_EQ(kEnvelopeIdInvalid, "信封标识无效");
  EXPECT_EQ(kMemberOfflineKeyChanged, "成员离线密钥已变化，请重新核对");
  EXPECT_EQ(kTooManyMembers, "成员过多");
  EXPECT_EQ(kOfflineSenderInvalid, "离线发送方无效");
  EXPECT_EQ(kOfflineSenderUnknown, "未核对的离线发送方");
  EXPECT_EQ(kOfflineMessageIdInvalid, "离线消息标识无效");
  EXPECT_EQ(kOfflinePayloadInvalid, "离线内容无效");
}

}  // namespace
}  // namespace morvel
