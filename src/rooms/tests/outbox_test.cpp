/*
 * Checks the queue of messages that a room keeps under `extra["wireOutbox"]`, along with the
 * sorting, message-id and JSON list helpers that go with it. The fixture owns one room record and
 * a fake clock, and passes both to `queue_wire_message`, which writes items and the
 * `lastWireOrder` counter straight into that record. Tests then read the same record back, so each
 * expectation depends on what was queued before it. Loops over cases put an empty object into
 * `extra` first, and refusals are compared with a copy taken before the call.
 */
#include "rooms/outbox.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "morvel/offline.h"
#include "morvel/random.h"
#include "records/model.h"
#include "room_codes.h"

namespace morvel {
namespace {

using fakes::burn_room_code;
using fakes::lasting_room_code;

constexpr std::string_view kOwnPeer = "own-peer-own-peer-own-p";
constexpr std::string_view kPlain = "plain-member-0000001";     // no offline capability
constexpr std::string_view kOffline = "offline-member-000002";  // has one

constexpr std::uint64_t kHourMs = 3'600'000;
// 7 × 24 × 3,600,000 = 604,800,000 ms, the longest life an envelope is expected to get.
constexpr std::uint64_t kWeekMs = 604'800'000;

// With an empty id the `messageId` key is left out altogether instead of being stored as "", which
// is how the tests build payloads that have nothing to be matched on.
Json payload_of(std::string_view kind, std::string_view message_id = "") {
  Json payload = Json::object();
  payload["t"] = kind;
  if (!message_id.empty()) payload["messageId"] = message_id;
  return payload;
}

// `nullptr` becomes JSON null, so the record has an `offline` key either way and only its value
// tells the two members apart.
Json member(std::string_view id, Json offline) {
  Json record = Json::object();
  record["peer"] = id;
  record["offline"] = std::move(offline);
  return record;
}

// GoogleTest builds a new fixture object for each test, so items, counters and clock changes do
// not carry over from one test to the next.
class WireOutboxTest : public ::testing::Test {
 protected:
  // The room gets a code without an end and one member of each sort. Tests compare stored times
  // with `clock_.wall_ms()` for exact equality, which works only because the clock stands still
  // between queuing and checking.
  WireOutboxTest() : clock_(now_ms()) {
    meta_.code = lasting_room_code(3);
    meta_.peer = kOwnPeer;
    meta_.extra = Json::object();
    meta_.members.emplace(kPlain, member(kPlain, nullptr));
    meta_.members.emplace(kOffline, member(kOffline, offline_capability(generate_offline_keys())));
  }

  // Call this only after something was queued: the key does not exist before that, and a const
  // lookup cannot create it.
  const Json& outbox() const { return meta_.extra["wireOutbox"]; }
  // Needs a queue that is not empty. It returns copies, so the result stays valid when
  // `meta_.extra` is changed or replaced afterwards; with several items it is the one inserted
  // earliest.
  std::pair<std::string, Json> first_item() const {
    const auto first = outbox().begin();
    return {first.key(), first.value()};
  }
  // The result has two layers: the outer one says whether the call was refused, the inner bool
  // whether an item was added. `ASSERT_TRUE(queue(...))` therefore also passes for a duplicate,
  // while `.value()` demands a new item.
  RoomResult<bool> queue(std::string_view to, const Json& payload) {
    return queue_wire_message(meta_, to, payload, clock_);
  }
  // Fills the wire outbox with `n` "read" items for the plain member.
  void fill(std::size_t n) {
    // Starting at 1000 keeps the ids distinct, so none is taken for a duplicate, and clear of the
    // "0001" style ids used elsewhere. A failing ASSERT leaves only this helper, which is why
    // callers check the queue size themselves.
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(queue(kPlain, payload_of("read", "message-id-" + std::to_string(1000 + i))));
    }
  }

  FakeClock clock_;
  Meta meta_;
};

TEST_F(WireOutboxTest, ItemHoldsItsKeysInOrder) {
  RoomResult<bool> queued = queue(kPlain, payload_of("read", "message-id-0001"));
  ASSERT_TRUE(queued);
  EXPECT_TRUE(*queued);
  ASSERT_EQ(outbox().size(), 1u);
  const auto [key, item] = first_item();
  // An item without an envelope gets a key of 24 characters; one with an envelope is stored under
  // the envelope's id instead.
  EXPECT_EQ(key.size(), 24u);
  // Compares the keys as an ordered list, so moving a key fails the test just as adding or
  // dropping one does.
  EXPECT_EQ(json_object_keys(item),
            (std::vector<std::string>{"to", "payload", "uploaded", "createdAt", "queueOrder"}));
  EXPECT_EQ(item["to"], kPlain);
  EXPECT_TRUE(json_equal(item["payload"], payload_of("read", "message-id-0001")));
  EXPECT_EQ(item["uploaded"], false);
  EXPECT_EQ(item["createdAt"], clock_.wall_ms());
  EXPECT_EQ(item["queueOrder"], 1u);
  // The counter keeps the number last given out, so it equals the newest item's `queueOrder`.
  EXPECT_EQ(meta_.extra["lastWireOrder"], 1u);
}

TEST_F(WireOutboxTest, DuplicatesAreQueuedOnce) {
  ASSERT_TRUE(queue(kPlain, payload_of("read", "message-id-0001")));
  RoomResult<bool> again = queue(kPlain, payload_of("read", "message-id-0001"));
  ASSERT_TRUE(again);
  // A duplicate is a success that adds nothing, not an error.
  EXPECT_FALSE(*again);
  EXPECT_EQ(outbox().size(), 1u);
  // The duplicate used up no order number either: the counter is still 1.
  EXPECT_EQ(meta_.extra["lastWireOrder"], 1u);

  // Another member, kind or message is not a duplicate.
  ASSERT_TRUE(queue(kOffline, payload_of("read", "message-id-0001")).value());
  ASSERT_TRUE(queue(kPlain, payload_of("delivered", "message-id-0001")).value());
  ASSERT_TRUE(queue(kPlain, payload_of("read", "message-id-0002")).value());
  // The first item plus the three variations; the refused repeat is not among them.
  EXPECT_EQ(outbox().size(), 4u);
}

// Duplicates are recognised by member, kind and message id. A payload without an id has nothing to
// compare, so two identical profiles both wait.
TEST_F(WireOutboxTest, PayloadsWithoutMessageIdAreNeverDuplicates) {
  Json profile = payload_of("profile");
  profile["alias"] = "same";
  ASSERT_TRUE(queue(kPlain, profile).value());
  ASSERT_TRUE(queue(kPlain, profile).value());
  EXPECT_EQ(outbox().size(), 2u);
}

// Every profile a member sends is answered with the room's name and avatar: only the latest of each waits
// per member, so one member's profiles cannot fill the room's queue.
TEST_F(WireOutboxTest, ANameOrAvatarReplyReplacesTheOneWaitingForTheSameMember) {
  for (const char* kind : {"room-name", "room-avatar"}) {
    SCOPED_TRACE(kind);
    meta_.extra = Json::object();
    // 600 rounds is more than the 512 items the queue can hold, so the loop would be refused on
    // the way if replaced replies still took up room.
    for (int i = 1; i <= 600; ++i) {
      Json reply = payload_of(kind);
      reply["value"] = Json{{"counter", i}};
      RoomResult<bool> queued = queue(kPlain, reply);
      ASSERT_TRUE(queued) << queued.error().text;
      // Replacing counts as queuing: the result is true each time, unlike the false of a
      // duplicate.
      EXPECT_TRUE(*queued);
    }
    Json other = payload_of(kind);
    other["value"] = Json{{"counter", 1}};
    ASSERT_TRUE(queue(kOffline, other).value());
    // One item per member: the other member's reply neither replaces the plain member's nor is
    // replaced by it.
    ASSERT_EQ(outbox().size(), 2u);
    const auto [key, item] = first_item();
    EXPECT_EQ(item["to"], kPlain);
    EXPECT_EQ(item["payload"]["value"]["counter"], 600);
    // The surviving item carries the last payload and the last order number. Each replacement drew
    // a new number, so the reply moves to the back of the sending order.
    EXPECT_EQ(item["queueOrder"], 600u);
  }
}

TEST_F(WireOutboxTest, AtMost512ItemsWait) {
  // 511 items plus the next one reach the limit of 512 exactly, which shows that the 512th is
  // still accepted.
  fill(511);
  ASSERT_TRUE(queue(kPlain, payload_of("read", "message-id-0512")).value());
  ASSERT_EQ(outbox().size(), 512u);

  // Duplicates are looked for before the limit is applied: a repeat in a full queue still succeeds
  // with false.
  RoomResult<bool> duplicate = queue(kPlain, payload_of("read", "message-id-0512"));
  ASSERT_TRUE(duplicate);
  EXPECT_FALSE(*duplicate);

  // Copies the whole of `extra`, so the later comparison covers the order counter as well as the
  // items.
  const Json before = meta_.extra;
  RoomResult<bool> full = queue(kPlain, payload_of("read", "message-id-0513"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text, kWireQueueFull);
  // The queue holds nothing but "read" replies to this member, hence a peer fault; the next test
  // covers the other mixtures.
  EXPECT_EQ(full.error().kind, FaultKind::peer);
  EXPECT_TRUE(json_equal(meta_.extra, before));
}

// Who filled the queue decides whose fault a full queue is: replies to the member that hold half of it are
// that member's doing; this device's own messages fill it honestly (64 messages to 8 members away), and
// then the payload waits (busy) instead of costing the member its session.
TEST_F(WireOutboxTest, AFullQueueIsTheMembersFaultOnlyWhenItsRepliesFillIt) {
  struct Case {
    const char* name;
    std::size_t replies;  // "read" items to the plain member; own "message" items make up the rest
    FaultKind kind;
  };
  // The boundary is half of 512: with 255 replies the refusal is busy, with 256 it is the peer's
  // fault.
  for (const Case& c :
       {Case{"own messages", 0, FaultKind::busy}, Case{"some replies", 255, FaultKind::busy},
        Case{"half replies", 256, FaultKind::peer}, Case{"all replies", 512, FaultKind::peer}}) {
    SCOPED_TRACE(c.name);
    meta_.extra = Json::object();
    fill(c.replies);
    // Tops the queue up to the limit with own messages: 255 replies are followed by 257 of them.
    for (std::size_t i = c.replies; i < kMaxWireItems; ++i) {
      ASSERT_TRUE(queue(kPlain, payload_of("message", "own-message-" + std::to_string(1000 + i))));
    }
    ASSERT_EQ(outbox().size(), kMaxWireItems);
    // A kind and id not queued yet, so the call gets past the duplicate check and meets the limit.
    RoomResult<bool> full = queue(kPlain, payload_of("delivered", "their-message-01"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text, kWireQueueFull);
    EXPECT_EQ(full.error().kind, c.kind);
  }
}

TEST_F(WireOutboxTest, EnvelopeOnlyForOfflineCapableMembersAndKinds) {
  struct Case {
    const char* name;
    std::string_view to;
    Json payload;
    bool envelope;
  };
  // Only a non-empty `files` list rules out an envelope. The second payload has the key with an
  // empty array and is still sealed.
  Json with_files = payload_of("message", "message-id-0003");
  with_files["files"] = Json::array({Json::object()});
  Json without_files = payload_of("message", "message-id-0004");
  without_files["files"] = Json::array();
  // An envelope needs both a member with an offline capability and a kind that may travel that
  // way. A member the room does not know is no error: its message is queued without an envelope.
  const std::vector<Case> cases = {
      {"plain member", kPlain, payload_of("message", "message-id-0001"), false},
      {"unknown member", "unknown-member-00003", payload_of("message", "message-id-0001"), false},
      {"message", kOffline, payload_of("message", "message-id-0001"), true},
      {"withdraw", kOffline, payload_of("withdraw", "message-id-0001"), true},
      {"delivered", kOffline, payload_of("delivered", "message-id-0001"), true},
      {"read", kOffline, payload_of("read", "message-id-0001"), true},
      {"destroy-offer", kOffline, payload_of("destroy-offer", "message-id-0001"), true},
      {"destroy-ack", kOffline, payload_of("destroy-ack", "message-id-0001"), true},
      {"envelope-ack", kOffline, payload_of("envelope-ack", "message-id-0001"), true},
      {"room-name", kOffline, payload_of("room-name"), false},
      {"room-avatar", kOffline, payload_of("room-avatar"), false},
      {"chunk", kOffline, payload_of("chunk", "message-id-0001"), false},
      {"message with files", kOffline, with_files, false},
      {"message with empty files", kOffline, without_files, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meta_.extra = Json::object();
    ASSERT_TRUE(queue(c.to, c.payload).value());
    const auto [key, item] = first_item();
    // A missing key gives a null pointer, so one comparison covers both the cases with an envelope
    // and those without.
    const Json* envelope = get_member(item, "envelope");
    EXPECT_EQ(envelope != nullptr, c.envelope);
    if (envelope != nullptr) {
      // The item is filed under its envelope's id. An "envelope-ack" names that id, so the sender
      // can find the item to remove by key alone.
      EXPECT_EQ(key, (*envelope)["id"]);
      EXPECT_EQ((*envelope)["to"], c.to);
      EXPECT_EQ((*envelope)["from"], kOwnPeer);
      EXPECT_EQ(json_object_keys(item), (std::vector<std::string>{"to", "payload", "uploaded", "createdAt",
                                                                  "envelope", "queueOrder"}));
    } else {
      EXPECT_EQ(key.size(), 24u);
    }
  }
}

TEST_F(WireOutboxTest, EnvelopeOpensForTheRecipient) {
  // The test makes the recipient's keys itself because it needs the private half to open the
  // envelope; the constructor keeps only the public capability.
  const OfflineKeys recipient = generate_offline_keys();
  // The constructor already added this member, and `emplace` would leave that record in place, so
  // the envelope would be sealed for keys the test does not hold.
  meta_.members.insert_or_assign(std::string(kOffline), member(kOffline, offline_capability(recipient)));
  const Json payload = payload_of("read", "message-id-0001");
  ASSERT_TRUE(queue(kOffline, payload).value());
  const Json envelope = first_item().second["envelope"];
  // The sender's capability must come from the same room record that sealed the envelope; one made
  // from other keys would not open it.
  const Json own = offline_capability(room_offline_keys(meta_).value());
  Result<Json> opened = open_offline_envelope(recipient, envelope, fakes::room_id_of(meta_.code), kOwnPeer,
                                              kOffline, own, static_cast<std::int64_t>(clock_.wall_ms()));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(json_equal(*opened, payload));
}

TEST_F(WireOutboxTest, CapabilityNullOrDamaged) {
  // A null capability means "no envelope" and the message is queued; a damaged one, below, refuses
  // the message altogether.
  meta_.members.insert_or_assign(std::string(kPlain), member(kPlain, nullptr));
  ASSERT_TRUE(queue(kPlain, payload_of("read", "message-id-0001")).value());
  EXPECT_EQ(get_member(first_item().second, "envelope"), nullptr);

  Json damaged = offline_capability(generate_offline_keys());
  // The address no longer fits the rest of the capability. Since the member supplied it, the
  // refusal counts as that member's fault.
  damaged["address"] = "not-the-address";
  meta_.members.insert_or_assign(std::string(kOffline), member(kOffline, damaged));
  const Json before = meta_.extra["wireOutbox"];
  RoomResult<bool> refused = queue(kOffline, payload_of("read", "message-id-0002"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kOfflineAddressInvalid);
  EXPECT_EQ(refused.error().kind, FaultKind::peer);
  EXPECT_TRUE(json_equal(meta_.extra["wireOutbox"], before));
}

TEST_F(WireOutboxTest, OfflinePayloadSizeLimit) {
  // A payload whose compact JSON text has exactly `size` bytes.
  const auto sized = [](std::size_t size) {
    Json payload = payload_of("message", "message-id-0001");
    payload["text"] = "";
    // The payload is first measured with an empty text, then padded with what is missing. The
    // frame takes 55 bytes, so a size of 90,000 needs 89,945 letters; "x" needs no escaping and
    // adds one byte each.
    payload["text"] = std::string(size - compact(payload).size(), 'x');
    // EXPECT rather than ASSERT, because a GoogleTest ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_EQ(compact(payload).size(), size);
    return payload;
  };
  RoomResult<bool> too_large = queue(kOffline, sized(90'001));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text, kOfflineMessageTooLarge);
  EXPECT_EQ(too_large.error().text, "离线消息过大");
  // The refusal comes before anything is written: not even an empty queue is created.
  EXPECT_FALSE(meta_.extra.contains("wireOutbox"));

  // The limit belongs to the envelope. The same 90,001 bytes are accepted for the plain member,
  // and 90,000 is the largest size that can be sealed.
  EXPECT_TRUE(queue(kPlain, sized(90'001)).value());
  EXPECT_TRUE(queue(kOffline, sized(90'000)).value());
}

TEST_F(WireOutboxTest, EnvelopeExpiresWithTheRoomButWithinSevenDays) {
  struct Case {
    const char* name;
    std::string code;
    std::uint64_t expires_in;
  };
  // The expiry is the earlier of the room's end and seven days from now: min(1 hour, 7 days) gives
  // the hour, and a room without an end gives the full week.
  const std::vector<Case> cases = {
      {"room ending in an hour", burn_room_code(4, clock_.wall_ms() + kHourMs), kHourMs},
      {"room without end", lasting_room_code(4), kWeekMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meta_.code = c.code;
    // Both cases use the same member, kind and id. Without the reset the second would be a
    // duplicate and return false.
    meta_.extra = Json::object();
    ASSERT_TRUE(queue(kOffline, payload_of("read", "message-id-0001")).value());
    const Json envelope = first_item().second["envelope"];
    EXPECT_EQ(envelope["expiresAt"], clock_.wall_ms() + c.expires_in);
    EXPECT_EQ(envelope["room"], fakes::room_id_of(c.code));
  }
}

TEST_F(WireOutboxTest, ExpiredRoomCodeStopsAllQueuing) {
  meta_.code = burn_room_code(4, clock_.wall_ms() + kHourMs);
  // Moves the clock exactly onto the room's end, so the end itself already counts as expired.
  clock_.advance(std::chrono::milliseconds(kHourMs));
  RoomResult<bool> refused = queue(kPlain, payload_of("read", "message-id-0001"));
  ASSERT_FALSE(refused);
  // The member has done nothing wrong when the room is over, so the fault is local. It is the
  // plain member here, which shows that the code is checked even where no envelope is made.
  EXPECT_EQ(refused.error().kind, FaultKind::local);
  EXPECT_EQ(refused.error().text, decode_room_code(meta_.code, clock_.wall_ms()).error());
}

TEST_F(WireOutboxTest, QueueOrderFollowsLastWireOrder) {
  // The next number comes from the stored counter, not from the items in the queue, which is empty
  // here: 41 gives 42.
  meta_.extra["lastWireOrder"] = 41;
  ASSERT_TRUE(queue(kPlain, payload_of("read", "message-id-0001")).value());
  EXPECT_EQ(first_item().second["queueOrder"], 42u);
  EXPECT_EQ(meta_.extra["lastWireOrder"], 42u);

  meta_.extra["lastWireOrder"] = "7";  // not an unsigned integer: counts 0
  ASSERT_TRUE(queue(kPlain, payload_of("read", "message-id-0002")).value());
  EXPECT_EQ(meta_.extra["lastWireOrder"], 1u);

  // One more than the largest 64-bit value would wrap to 0 and put new items ahead of old ones, so
  // the call is refused and both counter and queue stay as they were.
  meta_.extra["lastWireOrder"] = std::numeric_limits<std::uint64_t>::max();
  const Json before = meta_.extra;
  RoomResult<bool> exhausted = queue(kPlain, payload_of("read", "message-id-0003"));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text, kWireOrderExhausted);
  EXPECT_TRUE(json_equal(meta_.extra, before));
}

TEST_F(WireOutboxTest, ExtraThatIsNotAnObject) {
  // Queuing turns the null into an object first. Because the member can take envelopes, sealing
  // also leaves the room's own keys under `offlineKeys`.
  meta_.extra = nullptr;
  ASSERT_TRUE(queue(kOffline, payload_of("read", "message-id-0001")).value());
  EXPECT_EQ(outbox().size(), 1u);
  EXPECT_TRUE(meta_.extra["offlineKeys"].is_object());
}

TEST(OutboxOrder, LegacyItemsFirstOldestFirstThenByQueueOrder) {
  Json outbox = Json::object();
  // A null `queue_order` leaves the key out, which makes the entry one of the legacy items that
  // sort by time.
  const auto item = [](Json queue_order, Json created_at, std::string_view message_id) {
    Json entry = Json::object();
    entry["to"] = "member-member-000001";
    entry["payload"] = payload_of("message", message_id);
    entry["createdAt"] = std::move(created_at);
    if (!queue_order.is_null()) entry["queueOrder"] = std::move(queue_order);
    return entry;
  };
  // q2 is inserted before q1 and has the earlier time, so neither insertion order nor `createdAt`
  // could produce the expected q1, q2.
  outbox["q2"] = item(2, 10, "message-id-0001");
  outbox["q1"] = item(1, 99, "message-id-0001");
  outbox["legacy-late"] = item(nullptr, 50, "message-id-0001");
  outbox["legacy-b"] = item(nullptr, 20, "message-id-000b");
  outbox["legacy-a"] = item(nullptr, 20, "message-id-000a");
  outbox["legacy-unknown"] = item(nullptr, 20, "message-id-none");
  outbox["legacy-float"] = item(1.5, 20, "message-id-000a");  // a float is no queue order
  // A time that is not a number sorts before the real times, so this entry comes out first.
  outbox["legacy-no-time"] = item(nullptr, "soon", "message-id-000z");

  // Breaks ties between legacy items of the same time: a message id earlier in this list goes
  // first, and one not listed follows those that are.
  const Json ids = Json::array({"message-id-000a", "message-id-000b"});
  std::vector<std::string> order;
  for (const auto& [key, entry] : sort_outbox_entries(outbox, ids)) order.push_back(key);
  // No usable time first; then time 20 as a, float (the same id as a), b and the unlisted id; then
  // time 50; then the numbered items 1 and 2.
  EXPECT_EQ(order, (std::vector<std::string>{"legacy-no-time", "legacy-a", "legacy-float", "legacy-b",
                                             "legacy-unknown", "legacy-late", "q1", "q2"}));

  // A queue that is not an object gives no entries instead of failing.
  EXPECT_TRUE(sort_outbox_entries(Json::array(), ids).empty());
}

TEST(RegisterMessageId, Table) {
  struct Case {
    const char* name;
    Json extra;
    const char* id;
    const char* author;
    std::string_view error;  // empty: accepted
  };
  Json full_ids = Json::array();
  for (int i = 0; i < 4096; ++i) full_ids.push_back("message-id-" + std::to_string(i));
  // An id belongs to the first author recorded for it. An id that is listed but has no author is
  // refused, since nobody can be shown to own it. The limit is 4,096 ids: with 4,095 known there
  // is room for one more.
  const std::vector<Case> cases = {
      {"new id", Json::object(), "message-id-new", "author-a", ""},
      {"same author again",
       Json{{"authors", {{"message-id-new", "author-a"}}}, {"messageIds", {"message-id-new"}}},
       "message-id-new", "author-a", ""},
      {"another author", Json{{"authors", {{"message-id-new", "author-a"}}}}, "message-id-new", "author-b",
       kMessageIdAuthorConflict},
      {"known id without author", Json{{"messageIds", {"message-id-new"}}}, "message-id-new", "author-a",
       kMessageIdAuthorUnknown},
      {"4,095 ids known", Json{{"messageIds", Json(full_ids.begin(), full_ids.end() - 1)}}, "message-id-new",
       "author-a", ""},
      {"4,096 ids known", Json{{"messageIds", full_ids}}, "message-id-new", "author-a", kMessageIdsFull},
      {"extra not an object", Json(nullptr), "message-id-new", "author-a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta meta;
    meta.extra = c.extra;
    RoomResult<void> registered = register_message_id(meta, c.id, c.author);
    if (c.error.empty()) {
      ASSERT_TRUE(registered) << registered.error().text;
      EXPECT_EQ(meta.extra["authors"][c.id], c.author);
      EXPECT_TRUE(json_array_has_text(meta.extra["messageIds"], c.id));
      // Counts occurrences because a presence check would not notice that the same author's repeat
      // had listed the id a second time.
      std::size_t listed = 0;
      for (const Json& id : meta.extra["messageIds"]) listed += id == c.id ? 1 : 0;
      EXPECT_EQ(listed, 1u);
    } else {
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error().text, c.error);
      EXPECT_EQ(registered.error().kind, FaultKind::peer);
      // A refusal must leave neither an author entry nor a listed id behind.
      EXPECT_TRUE(json_equal(meta.extra, c.extra));
    }
  }
}

TEST(JsonHelpers, PushUniqueUsesJsonEquality) {
  // The first push turns a value that is not an array into one; the old text is not among the
  // three entries counted at the end.
  Json list = "not an array";
  EXPECT_TRUE(push_unique_json(list, Json(1)));
  EXPECT_TRUE(push_unique_json(list, Json(1.0)));  // a float is not the integer 1
  // Signed and unsigned 1 are the same integer, while the float 1.0 above was a new value.
  EXPECT_FALSE(push_unique_json(list, Json(1u)));
  EXPECT_TRUE(push_unique_json(list, Json{{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(push_unique_json(list, Json{{"b", 2}, {"a", 1}}));  // member order ignored
  EXPECT_EQ(list.size(), 3u);
}

TEST(JsonHelpers, ListsAndItems) {
  const Json list = Json::array({1, "member-a"});
  EXPECT_TRUE(json_array_has_text(list, "member-a"));
  // The number 1 is in the list but does not match the text "1": only texts are compared.
  EXPECT_FALSE(json_array_has_text(list, "1"));
  EXPECT_FALSE(json_array_has_text(Json("member-a"), "member-a"));
  // Three answers: 2 when there is no list at all, 1 when the text is listed and 0 when it is not,
  // so a caller can tell "unknown" from "no".
  EXPECT_EQ(listed_in(nullptr, "member-a"), 2);
  EXPECT_EQ(listed_in(&list, "member-a"), 1);
  EXPECT_EQ(listed_in(&list, "member-b"), 0);

  Json item = Json{{"to", "member-a"}, {"payload", payload_of("message", "message-id-0001")}};
  // False marks the item for removal. That takes the same member, the same message id and the kind
  // "message"; changing one of them keeps the item, as the next three checks show.
  EXPECT_FALSE(keeps_wire_item("member-a", "message-id-0001", item));
  EXPECT_TRUE(keeps_wire_item("member-b", "message-id-0001", item));
  EXPECT_TRUE(keeps_wire_item("member-a", "message-id-0002", item));
  item["payload"]["t"] = "read";
  EXPECT_TRUE(keeps_wire_item("member-a", "message-id-0001", item));

  Json value = Json::array({"secret"});
  // Anything but an object is replaced by one, while an existing object keeps its members.
  ensure_json_object(value);
  EXPECT_TRUE(value.is_object());
  Json object = Json{{"keep", "me"}};
  ensure_json_object(object);
  EXPECT_EQ(object["keep"], "me");
}

}  // namespace
}  // namespace morvel
