// The operations that change an open room in place: a write refused in the middle of each leaves the open
// room and its stored row exactly as before, and the same operation goes through once writes are allowed
// again. Also: the offline keys kept with the room follow a change of its stored keys.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "courier.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"
#include "rooms/receive.h"
#include "rooms/send.h"
#include "rooms/withdrawal.h"
#include "test_support.h"

namespace morvel {
namespace {

using fakes::Courier;
using fakes::Parcel;

// The open room and its stored row, as texts.
struct RoomState {
  // Taken from memory and from the store separately, so one comparison of two states covers both
  // places.
  std::string open;
  std::string stored;
  bool operator==(const RoomState&) const = default;
};

// Both sides become compact text, and the JSON they came from is wiped once the text is taken. A
// stored row that is missing or can't be opened fails the expectation and leaves `stored` empty.
RoomState state_of(LocalRecords& records, const std::string& room) {
  RoomState state;
  Result<Json> open = write_room_meta(records.rooms.at(room).meta);
  state.open = compact(*open);
  wipe_json(*open);
  Result<std::optional<Json>> stored = open_stored_room(records.store, room);
  EXPECT_TRUE(stored && stored->has_value());
  if (stored && stored->has_value()) {
    state.stored = compact(**stored);
    wipe_json(**stored);
  }
  return state;
}

// The last waiting item of `device` of kind `kind` (about `about`, when given).
Parcel parcel_of(Courier& courier, std::size_t device, std::string_view kind, std::string_view about = {}) {
  // Walks from the newest item back, so items left over from earlier steps don't hide the one just
  // queued. With no match the test is marked as failed but goes on with an empty parcel.
  std::vector<Parcel> waiting = courier.waiting(device);
  for (auto parcel = waiting.rbegin(); parcel != waiting.rend(); ++parcel) {
    if (get_string(parcel->payload(), "t") != kind) continue;
    if (about.empty() || get_string(parcel->payload(), "messageId") == about) return *parcel;
  }
  ADD_FAILURE() << "no waiting " << kind;
  return Parcel{};
}

// A room that already knows message ids of both devices, so that the lists that only grow are not empty.
void give_history(Courier& courier) {
  // Three messages from each of two devices give six message ids, the minimum the rollback test
  // below asks for. They are then carried by both routes.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send_message(courier.records(0), courier.room(), Json{{"text", "earlier"}}));
    ASSERT_TRUE(send_message(courier.records(1), courier.room(), Json{{"text", "earlier"}}));
  }
  EXPECT_TRUE(courier.carry(Courier::Route::mailbox).empty());
  EXPECT_TRUE(courier.carry(Courier::Route::live).empty());
}

// Works in two stages: `prepare` runs while writes are allowed, and the function it returns is run
// three times, twice refused and once allowed. That function holds the courier by reference, so
// the courier has to outlive it, while parcels and ids are held by value.
struct EditCase {
  const char* name;
  std::size_t device;  // whose writes are refused
  // Brings the courier to the moment before the operation and answers the operation, which must fail.
  std::function<std::function<bool()>(Courier&)> prepare;
};

// On a failed send the expectation is recorded and the id is empty, so the caller goes on without
// a usable id.
std::string sent_id(Courier& courier, std::size_t device) {
  Result<Json> sent = send_message(courier.records(device), courier.room(), Json{{"text", "hello"}});
  EXPECT_TRUE(sent);
  return sent ? (*sent)["id"].get<std::string>() : "";
}

// The device number names the side whose room the operation changes: the sender for a send and for
// an incoming "delivered", the receiver for a message, an "envelope-ack" or a read receipt.
const EditCase kEditCases[] = {
    {"send", 0,
     [](Courier& c) {
       return std::function<bool()>([&c] {
         return send_message(c.records(0), c.room(), Json{{"text", "hello"}}).has_value();
       });
     }},
    {"live message", 1,
     [](Courier& c) {
       // The message is sent but not delivered here, because receiving it is the operation under
       // test.
       sent_id(c, 0);
       Parcel parcel = parcel_of(c, 0, "message");
       return std::function<bool()>([&c, parcel] {
         // The live route hands over the plain payload together with the sender's id; the mailbox
         // cases below hand over the sealed envelope instead.
         return receive_room_envelope(c.records(1), c.room(), c.peer(0), parcel.payload()).has_value();
       });
     }},
    {"mailbox message", 1,
     [](Courier& c) {
       sent_id(c, 0);
       Parcel parcel = parcel_of(c, 0, "message");
       return std::function<bool()>([&c, parcel] {
         return receive_offline_envelope(c.records(1), c.room(), *parcel.envelope()).has_value();
       });
     }},
    {"live delivered", 0,
     [](Courier& c) {
       // Device 1 has to receive the message first, since that is what makes it queue the
       // "delivered" item used next.
       sent_id(c, 0);
       EXPECT_TRUE(c.deliver(parcel_of(c, 0, "message"), Courier::Route::live));
       Parcel parcel = parcel_of(c, 1, "delivered");
       return std::function<bool()>([&c, parcel] {
         return receive_room_envelope(c.records(0), c.room(), c.peer(1), parcel.payload()).has_value();
       });
     }},
    {"mailbox delivered", 0,
     [](Courier& c) {
       sent_id(c, 0);
       EXPECT_TRUE(c.deliver(parcel_of(c, 0, "message"), Courier::Route::mailbox));
       Parcel parcel = parcel_of(c, 1, "delivered");
       return std::function<bool()>([&c, parcel] {
         return receive_offline_envelope(c.records(0), c.room(), *parcel.envelope()).has_value();
       });
     }},
    {"mailbox envelope-ack", 1,
     [](Courier& c) {
       // Three hops: the message goes to device 1, its "delivered" goes back to device 0, and
       // device 0 then queues an "envelope-ack". That ack carries the key of the "delivered" item
       // in its `messageId`, which is how it is found.
       sent_id(c, 0);
       EXPECT_TRUE(c.deliver(parcel_of(c, 0, "message"), Courier::Route::mailbox));
       const Parcel delivered = parcel_of(c, 1, "delivered");
       EXPECT_TRUE(c.deliver(delivered, Courier::Route::mailbox));
       Parcel parcel = parcel_of(c, 0, "envelope-ack", delivered.key);
       return std::function<bool()>([&c, parcel] {
         return receive_offline_envelope(c.records(1), c.room(), *parcel.envelope()).has_value();
       });
     }},
    {"read receipt", 1,
     [](Courier& c) {
       const std::string id = sent_id(c, 0);
       EXPECT_TRUE(c.deliver(parcel_of(c, 0, "message"), Courier::Route::live));
       return std::function<bool()>([&c, id] {
         // The call can succeed and still answer false, so both the result and its value must be
         // good before the operation counts as done.
         Result<bool> sent = send_read_receipts(c.records(1), c.room(), id, true);
         return sent.has_value() && *sent;
       });
     }},
    {"read receipt of a row", 1,
     [](Courier& c) {
       const std::string id = sent_id(c, 0);
       EXPECT_TRUE(c.deliver(parcel_of(c, 0, "message"), Courier::Route::live));
       return std::function<bool()>([&c, id] {
         // The row is looked up inside the operation, so each attempt begins again from what the
         // store holds rather than from a row read earlier.
         Result<std::optional<StoredMessage>> row =
             find_message_by_logical_id(c.records(1).store, c.room(), id);
         if (!row || !row->has_value()) return false;
         Result<bool> sent = send_read_receipt_for(c.records(1), c.room(), **row, true);
         return sent.has_value() && *sent;
       });
     }},
};

// Each case gets a new courier, so nothing carries over from the case before. The sequence is two
// refused attempts, each compared with the state before, then the same call with writes allowed.
TEST(RoomEdit, RefusedWriteLeavesOpenRoomAndStoredRowAsBefore) {
  for (const EditCase& c : kEditCases) {
    SCOPED_TRACE(c.name);
    Courier courier(2);
    courier.introduce_all();
    give_history(courier);
    std::function<bool()> operation = c.prepare(courier);
    LocalRecords& records = courier.records(c.device);
    // Taken after `prepare`, because the preparation itself changes the room.
    const RoomState before = state_of(records, courier.room());

    ASSERT_TRUE(refuse_room_writes(records.store.database(), true));
    EXPECT_FALSE(operation());
    EXPECT_EQ(state_of(records, courier.room()), before);
    // Again, through the look-ups the failed attempt used: nothing of it is left behind in them either.
    EXPECT_FALSE(operation());
    EXPECT_EQ(state_of(records, courier.room()), before);

    ASSERT_TRUE(refuse_room_writes(records.store.database(), false));
    EXPECT_TRUE(operation());
    const RoomState after = state_of(records, courier.room());
    // Shows that the operation really changes the room. Without it, an operation that touches
    // nothing would pass the unchanged checks above.
    EXPECT_NE(after.open, before.open);
    EXPECT_EQ(after.open, after.stored) << "memory as stored";
  }
}

// The lists that only grow are put back by length; a list an operation shortens is kept whole first.
TEST(RoomEdit, RollbackRestoresGrowingListsAndTheirLookUps) {
  Courier courier(2);
  courier.introduce_all();
  give_history(courier);
  LocalRecords& records = courier.records(0);
  const std::string& room = courier.room();
  const RoomState before = state_of(records, room);
  const Meta& open = records.rooms.at(room).meta;
  // A copy, so the first and last ids remain known after the edit below has altered the list in
  // the open room.
  const Json ids = open.extra["messageIds"];
  ASSERT_GE(ids.size(), 6u);
  const std::string first = ids[0].get<std::string>();
  const std::string last = ids[ids.size() - 1].get<std::string>();
  {
    // The inner block ends the edit before the checks run. `finish` is not called, so leaving the
    // block undoes the changes.
    RoomEdit edit(records, room);
    Meta& meta = edit.meta();
    // Grows both the id list and the authors, so the rollback has to shorten the one and drop the
    // new entry from the other.
    ASSERT_TRUE(register_message_id(meta, "new-message-id-0001", meta.peer));
    EXPECT_TRUE(room_list_has(meta, "messageIds", "new-message-id-0001"));
    // Must come before the erase. With six ids, adding one and dropping the first gives six again,
    // so going back by length alone would keep the wrong six.
    edit.keep_whole("messageIds");
    meta.extra["messageIds"].erase(0);  // a change that is not an append
    meta.alias = "changed";
    // The alias and the wire outbox are replaced without any announcement to the edit, and they
    // must come back as well.
    meta.extra["wireOutbox"] = Json::object();
  }  // ended without a write: rolled back
  EXPECT_EQ(state_of(records, room), before);
  const Meta& meta = records.rooms.at(room).meta;
  EXPECT_FALSE(room_list_has(meta, "messageIds", "new-message-id-0001"));
  EXPECT_FALSE(registered_author(meta, "new-message-id-0001"));
  // The first id was erased during the edit and the last one was not; the look-ups must find both
  // again, just as they must have forgotten the new id.
  EXPECT_TRUE(room_list_has(meta, "messageIds", first));
  EXPECT_TRUE(room_list_has(meta, "messageIds", last));
  EXPECT_EQ(registered_author(meta, first),
            std::optional<std::string_view>(get_string(open.extra["authors"], first).value_or("")));
}

// Wire items the members acknowledged leave with the next write of the room, in memory and store together;
// a refused write keeps them in both, still to be taken off.
TEST(RoomEdit, AcknowledgedItemsLeaveWithTheNextWrite) {
  // Pairs the two ways of writing a room, an edit in place and a whole copy handed to
  // `persist_room`, with a write that is allowed and one that is refused.
  struct Case {
    const char* name;
    bool refused;
    std::function<bool(LocalRecords&, const std::string&)> write;
  };
  const Case cases[] = {
      {"edit", false,
       [](LocalRecords& r, const std::string& room) { return RoomEdit(r, room).finish().has_value(); }},
      {"edit refused", true,
       [](LocalRecords& r, const std::string& room) { return RoomEdit(r, room).finish().has_value(); }},
      {"copy", false,
       [](LocalRecords& r, const std::string& room) {
         // The meta handed over still contains k1, so the removal has to happen during the write
         // and not be left to the caller.
         return persist_room(r, room, r.rooms.at(room).meta).has_value();
       }},
      {"copy refused", true,
       [](LocalRecords& r, const std::string& room) {
         return persist_room(r, room, r.rooms.at(room).meta).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Courier courier(1);
    LocalRecords& records = courier.records(0);
    const std::string& room = courier.room();
    Meta meta = records.rooms.at(room).meta;
    meta.extra["wireOutbox"] = Json{{"k1", Json{{"to", "x"}}}, {"k2", Json{{"to", "y"}}}};
    ASSERT_TRUE(persist_room(records, room, std::move(meta)));
    // "gone" matches no wire item. It must not disturb the write, and it is cleared along with k1
    // once the write succeeds.
    records.rooms.at(room).acked_wire_items = {"k1", "gone"};
    const RoomState before = state_of(records, room);
    if (c.refused) {
      ASSERT_TRUE(refuse_room_writes(records.store.database(), true));
    }
    EXPECT_EQ(c.write(records, room), !c.refused);
    const RoomState after = state_of(records, room);
    // Holds for the refused write too: memory and store then both still contain k1.
    EXPECT_EQ(after.open, after.stored);
    if (c.refused) {
      EXPECT_EQ(after, before);
      // Both keys are kept, so the next write that succeeds can still take the acknowledged item
      // off.
      EXPECT_EQ(records.rooms.at(room).acked_wire_items.size(), 2u);
    } else {
      EXPECT_EQ(compact(records.rooms.at(room).meta.extra["wireOutbox"]), R"({"k2":{"to":"y"}})");
      EXPECT_TRUE(records.rooms.at(room).acked_wire_items.empty());
    }
  }
}

// Look-ups follow every change of their list, also those made without them.
TEST(RoomListIndex, LookUpsFollowChangesOfTheList) {
  // The changes are made directly on the JSON, past the helper functions, so the look-up must
  // notice by itself that its list is different.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The list starts as a, b, c. Two cases keep the length at 3 and alter one end, which a check of
  // the length alone would miss. The last case turns the list into the text "a", which must not
  // count as containing "a".
  const Case cases[] = {
      {"append", [](Json& list) { list.push_back("d"); }, {"a", "d"}, {"x"}},
      {"same length, other last", [](Json& list) { list[2] = "x"; }, {"a", "x"}, {"c"}},
      {"same length, other first", [](Json& list) { list[0] = "x"; }, {"x", "c"}, {"a"}},
      {"oldest dropped", [](Json& list) { list.erase(0); }, {"b", "c"}, {"a"}},
      {"replaced",
       [](Json& list) {
         list = Json::array({"p", "q", "r"});
       },
       {"q"},
       {"a", "b"}},
      {"not a list", [](Json& list) { list = "a"; }, {}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta meta;
    meta.extra = Json{{"readSent", Json::array({"a", "b", "c"})}};
    // Without this call there would be no look-up from before the change, and the case couldn't
    // show a stale one.
    ASSERT_TRUE(room_list_has(meta, "readSent", "b"));  // builds the look-up
    c.change(meta.extra["readSent"]);
    for (const std::string& text : c.present) EXPECT_TRUE(room_list_has(meta, "readSent", text)) << text;
    for (const std::string& text : c.absent) EXPECT_FALSE(room_list_has(meta, "readSent", text)) << text;
  }
}

TEST(RoomListIndex, AuthorsAndAppendsAsTheJsonSays) {
  Meta meta;
  // The author of m2 is a number: it reads as no author, yet the entry itself is left as it is
  // when others are registered.
  meta.extra = Json{{"authors", Json{{"m1", "alice"}, {"m2", 7}}}};
  EXPECT_EQ(registered_author(meta, "m1"), std::optional<std::string_view>("alice"));
  EXPECT_FALSE(registered_author(meta, "m2")) << "an author that is not a text";
  EXPECT_FALSE(registered_author(meta, "m3"));
  register_author(meta, "m3", "bob");
  // Registering a known id replaces its author, here alice by carol, and the result is checked in
  // the JSON as well as through the look-up.
  register_author(meta, "m1", "carol");
  EXPECT_EQ(compact(meta.extra["authors"]), R"({"m1":"carol","m2":7,"m3":"bob"})");
  EXPECT_EQ(registered_author(meta, "m3"), std::optional<std::string_view>("bob"));

  // The answer says whether the text was new. The list doesn't exist yet, so the first call also
  // creates it.
  EXPECT_TRUE(room_list_add(meta, "offlineSeen", "e1"));
  EXPECT_FALSE(room_list_add(meta, "offlineSeen", "e1"));
  // "e1" was in the list a moment ago. An answer from the old look-up would call it a repeat and
  // leave the 5 in place.
  meta.extra["offlineSeen"] = 5;
  EXPECT_TRUE(room_list_add(meta, "offlineSeen", "e1")) << "a value that is not a list starts again";
  EXPECT_EQ(compact(meta.extra["offlineSeen"]), R"(["e1"])");
  const Meta copy = meta;
  EXPECT_TRUE(room_list_has(copy, "offlineSeen", "e1")) << "a copy builds its own look-ups";
}

// The keys imported once stay with the room while its stored keys do not change.
TEST(OfflineKeyCache, KeptUntilTheStoredKeysChange) {
  // The room starts without keys, so the first call also writes the new pair into `extra`. The
  // later comparisons rely on that stored value.
  Meta meta;
  meta.extra = Json::object();
  Result<std::shared_ptr<const OfflineKeyCache>> created = cached_room_offline_keys(meta);
  ASSERT_TRUE(created);
  ASSERT_TRUE(meta.extra.contains("offlineKeys")) << "a room without keys gets its pair";
  Result<std::shared_ptr<const OfflineKeyCache>> again = cached_room_offline_keys(meta);
  ASSERT_TRUE(again);
  // Comparing addresses shows that the second call returned the same object, not an equal one
  // imported again.
  EXPECT_EQ(again->get(), created->get()) << "imported once";

  const OfflineKeys other = generate_offline_keys();
  // Replaces the stored keys without telling the cache, which must therefore compare itself with
  // what the room holds now.
  meta.extra["offlineKeys"] = export_offline_keys(other);
  Result<std::shared_ptr<const OfflineKeyCache>> changed = cached_room_offline_keys(meta);
  ASSERT_TRUE(changed);
  // `created` still owns the first object, so its address can't have been reused and a different
  // address does mean a new import.
  EXPECT_NE(changed->get(), created->get());
  EXPECT_EQ((*changed)->keys.signing_public, other.signing_public);
  EXPECT_EQ((*changed)->keys.encryption_public, other.encryption_public);

  meta.extra["offlineKeys"] = Json{{"damaged", true}};
  EXPECT_FALSE(cached_room_offline_keys(meta)) << "damaged keys are refused, not served from before";
}

// A lasting room's decoded code is kept while the code stays; a code valid only for a time is decoded at
// every use, so that a room past its window or date is refused at once.
TEST(DecodedRoomCache, KeptForLastingCodesUntilTheCodeChanges) {
  struct Case {
    const char* name;
    std::string code;
    std::uint64_t later;  // a second look-up this much later
    bool kept;
    bool refused_later;
  };
  // Read once and passed on to both look-ups, so the time the test takes to run has no effect on
  // the windows.
  const std::uint64_t now = now_ms();
  // The burn codes are made with now + 60,000 ms. Both are accepted at now; the one looked up
  // again at now + 120,000 is past its window by 60,000 ms and must be refused.
  const Case cases[] = {
      {"lasting", fakes::lasting_room_code(1), 0, true, false},
      {"burn", fakes::burn_room_code(2, now + 60'000), 0, false, false},
      {"burn, window over", fakes::burn_room_code(3, now + 60'000), 120'000, false, true},
      {"date", fakes::date_room_code(4, now), 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta meta;
    meta.code = c.code;
    Result<RoomInvite> first = decode_open_room(meta, now);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->discovery_tag, fakes::room_id_of(c.code));
    EXPECT_EQ(meta.decoded_room != nullptr, c.kept);
    // For a lasting code this is the kept object, which the second look-up must not replace. For
    // the other codes it is null and must still be null afterwards.
    const DecodedRoomCache* kept = meta.decoded_room.get();
    Result<RoomInvite> second = decode_open_room(meta, now + c.later);
    EXPECT_EQ(second.has_value(), !c.refused_later);
    EXPECT_EQ(meta.decoded_room.get(), kept);
    wipe_room_invite(*first);
    // The second invite exists only if that look-up succeeded, so the wipe depends on it.
    if (second) wipe_room_invite(*second);
  }
  Meta meta;
  meta.code = fakes::lasting_room_code(5);
  ASSERT_TRUE(decode_open_room(meta, now));
  // The same room still holds the decoded form of the previous code, so the tag below would be
  // wrong if that were used.
  meta.code = fakes::lasting_room_code(6);
  Result<RoomInvite> changed = decode_open_room(meta, now);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->discovery_tag, fakes::room_id_of(meta.code)) << "a changed code is decoded again";
  meta.code = "not a code";
  EXPECT_FALSE(decode_open_room(meta, now))
      << "a code that does not decode is refused, not served from before";
}

}  // namespace
}  // namespace morvel
