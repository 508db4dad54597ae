/*
 * Pins down the exact JSON that message views, delivery snapshots and history pages produce. The
 * view tests feed literal records or oracle vectors to the builders and compare compact text, so a
 * changed key order fails as surely as a changed value. The paging tests store numbered messages
 * in a scratch store, ask for pages by JSON arguments and compare the ids that come back. Arrivals
 * grow in the order of saving, so the sequence of store calls in a test decides which messages a
 * page holds.
 */
#include "bridge/message_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvel/crypto.h"
#include "morvel/record_store.h"
#include "test_support.h"
#include "view_test_support.h"

namespace morvel {
namespace {

constexpr std::string_view kRoom = "room-views-0001";
constexpr std::string_view kOtherRoom = "room-views-0002";

using fakes::parsed;

// The offline member of alice must not surface in a view, so the expected texts show her profile
// without it.
std::unordered_map<std::string, Json> table_members() {
  return {
      {"alice", parsed(R"({"peerId":"alice","alias":"A","avatarIndex":1,"offline":{"k":1}})")},
      // A non-text recipient is looked up under the empty id.
      {"", parsed(R"({"alias":"nobody"})")},
  };
}

TEST(MessageViewTest, RecordToViewTable) {
  struct Case {
    const char* name;
    std::string_view record;
    // When false, each attachment object and the sticker lose their data member and gain
    // "lazy":true at their end; an attachment that is not an object passes through as it is.
    bool full;
    // Sole source of arrivalOrder in the view. A value held by the record is removed first, so
    // {"arrivalOrder":1,"id":"m"} with arrival 5 gives arrivalOrder 5 after id, not in its old
    // first place.
    std::optional<std::int64_t> arrival;
    std::string_view view;
  };
  // Records with out true get a receipt and no read flag; the others get read, taken from
  // readAcked, and no receipt. In a receipt a missing list gives null peer ids while an empty one
  // stays [], though both count as 0. Recipient 7 keeps peerId 7 but takes the alias stored under
  // the empty id, with null for the avatar members that entry lacks; bob, who has no entry, is
  // reduced to his peerId. A messageId held by the record is overwritten from id, hence null where
  // id is missing.
  const std::vector<Case> cases = {
      {"own message without recipients", R"({"id":"m","out":true})", false, std::nullopt,
       R"({"id":"m","out":true,"messageId":"m","recipientProfiles":[],"receipt":{"messageId":"m","total":0,)"
       R"("delivered":0,"read":0,"deliveredPeerIds":null,"readPeerIds":null,"recipientProfiles":[],)"
       R"("failedRecipients":[],"failureReason":"","queuedMedia":false,"deliveryState":null,)"
       R"("attemptStartedAt":null}})"},
      {"incoming, read acknowledged, profile without offline",
       R"({"id":"m","from":"alice","readAcked":true})", false, std::nullopt,
       R"({"id":"m","from":"alice","readAcked":true,"messageId":"m",)"
       R"("profile":{"peerId":"alice","alias":"A","avatarIndex":1},"recipientProfiles":[],"read":true})"},
      {"incoming from a sender without profile", R"({"id":"m","from":"bob","out":false})", false,
       std::nullopt,
       R"({"id":"m","from":"bob","out":false,"messageId":"m","recipientProfiles":[],"read":false})"},
      {"own arrivalOrder replaced by the given arrival", R"({"arrivalOrder":1,"id":"m"})", false, 5,
       R"({"id":"m","arrivalOrder":5,"messageId":"m","recipientProfiles":[],"read":false})"},
      {"own arrivalOrder dropped without an arrival", R"({"arrivalOrder":1,"id":"m"})", false, std::nullopt,
       R"({"id":"m","messageId":"m","recipientProfiles":[],"read":false})"},
      {"recipients with and without profile, a non-text one",
       R"({"id":"m","out":true,"recipients":["alice","bob",7],"delivered":["alice"]})", false, std::nullopt,
       R"({"id":"m","out":true,"recipients":["alice","bob",7],"delivered":["alice"],"messageId":"m",)"
       R"("recipientProfiles":[{"peerId":"alice","alias":"A","avatarIndex":1,"avatarImage":null},)"
       R"({"peerId":"bob"},{"peerId":7,"alias":"nobody","avatarIndex":null,"avatarImage":null}],)"
       R"("receipt":{"messageId":"m","total":3,"delivered":1,"read":0,"deliveredPeerIds":["alice"],)"
       R"("readPeerIds":null,"recipientProfiles":[{"peerId":"alice","alias":"A","avatarIndex":1,)"
       R"("avatarImage":null},{"peerId":"bob"},{"peerId":7,"alias":"nobody","avatarIndex":null,)"
       R"("avatarImage":null}],"failedRecipients":[],"failureReason":"","queuedMedia":false,)"
       R"("deliveryState":null,"attemptStartedAt":null}})"},
      {"failed delivery copied, deliveryState never judged",
       R"({"id":"m","out":true,"readBy":[],"failedRecipients":["bob"],"failureReason":"x",)"
       R"("queuedMedia":true,"deliveryState":"unheard-of","attemptStartedAt":9})",
       false, std::nullopt,
       R"({"id":"m","out":true,"readBy":[],"failedRecipients":["bob"],"failureReason":"x","queuedMedia":true,)"
       R"("deliveryState":"unheard-of","attemptStartedAt":9,"messageId":"m","recipientProfiles":[],)"
       R"("receipt":{"messageId":"m","total":0,"delivered":0,"read":0,"deliveredPeerIds":null,)"
       R"("readPeerIds":[],"recipientProfiles":[],"failedRecipients":["bob"],"failureReason":"x",)"
       R"("queuedMedia":true,"deliveryState":"unheard-of","attemptStartedAt":9}})"},
      {"keys the record holds keep their places", R"({"read":0,"messageId":"x","from":"alice","profile":1})",
       false, 2,
       R"({"read":false,"messageId":null,"from":"alice","profile":{"peerId":"alice","alias":"A",)"
       R"("avatarIndex":1},"arrivalOrder":2,"recipientProfiles":[]})"},
      {"light view of two attachments, a non-object one and a sticker",
       R"({"id":"m","attachments":[{"name":"a","data":"AA"},{"data":"BB","w":1},"x"],)"
       R"("sticker":{"data":"CC","id":"s"}})",
       false, std::nullopt,
       R"({"id":"m","attachments":[{"name":"a","lazy":true},{"w":1,"lazy":true},"x"],)"
       R"("sticker":{"id":"s","lazy":true},"messageId":"m","recipientProfiles":[],"read":false})"},
      {"full view keeps the bytes",
       R"({"id":"m","attachments":[{"name":"a","data":"AA"},{"data":"BB","w":1},"x"],)"
       R"("sticker":{"data":"CC","id":"s"}})",
       true, std::nullopt,
       R"({"id":"m","attachments":[{"name":"a","data":"AA"},{"data":"BB","w":1},"x"],)"
       R"("sticker":{"data":"CC","id":"s"},"messageId":"m","recipientProfiles":[],"read":false})"},
      {"a record that is not an object", R"([1,2])", false, 3,
       R"({"arrivalOrder":3,"messageId":null,"recipientProfiles":[],"read":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing text instead of parsed values is what makes key order part of the check.
    EXPECT_EQ(compact(build_message_view(table_members(), parsed(c.record), c.full, c.arrival)), c.view);
  }
}

// The oracle computes views and snapshots from the written rules; both must agree byte for byte, key order
// included.
TEST(MessageViewTest, OracleVectorsByteForByte) {
  const Json& vectors = fakes::oracle_view_vectors();
  std::size_t views = 0;
  std::size_t snapshots = 0;
  for (const Json& vector : vectors) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const Json& input = vector["input"];
    // A vector whose answer has no "ok" member is expected to yield JSON null.
    const std::string expected = compact(vector["answer"].value("ok", Json()));
    if (vector["command"] == "message-view") {
      std::unordered_map<std::string, Json> members;
      for (const auto& [id, profile] : input["members"].items()) members.emplace(id, profile);
      std::optional<std::int64_t> arrival;
      // The arrival stays empty when the vector has none, which is a different input from an
      // arrival of 0.
      if (input.contains("arrival")) arrival = input["arrival"].get<std::int64_t>();
      EXPECT_EQ(compact(build_message_view(members, input["record"], input["full"].get<bool>(), arrival)),
                expected);
      ++views;
    } else if (vector["command"] == "delivery-snapshot") {
      EXPECT_EQ(compact(delivery_state_view(input["view"])), expected);
      ++snapshots;
    }
  }
  // Vectors with other commands are passed over silently, so these minimums keep the test from
  // succeeding when the vectors are empty or their command names have changed.
  EXPECT_GE(views, 10u);
  EXPECT_GE(snapshots, 5u);
}

TEST(MessageViewTest, SnapshotsChangeExactlyWithTheDeliveryState) {
  const Json view = build_message_view(
      table_members(), parsed(R"({"id":"m","out":true,"recipients":["alice"],"readBy":[],"text":"a"})"),
      false, std::nullopt);
  const Json snapshot = delivery_state_view(view);
  EXPECT_EQ(json_object_keys(snapshot),
            (std::vector<std::string>{"withdrawn", "expiresAt", "receiptDigest"}));
  EXPECT_TRUE(json_equal(snapshot, delivery_state_view(view)));
  // Text is not part of the delivery state, so an edit must leave the snapshot equal.
  EXPECT_TRUE(json_equal(snapshot, delivery_state_view(with(view, "text", "edited"))));
  EXPECT_FALSE(json_equal(snapshot, delivery_state_view(with(view, "readBy", Json::array({"alice"})))));
  EXPECT_FALSE(json_equal(snapshot, delivery_state_view(with(view, "withdrawn", true))));
  // Only a boolean true counts as withdrawn; the string "true" gives the same snapshot as no
  // member at all.
  EXPECT_TRUE(json_equal(snapshot, delivery_state_view(with(view, "withdrawn", "true"))));
  // The digest is the SHA-256 of the compact eight-element array, nulls for the missing values.
  EXPECT_EQ(snapshot["receiptDigest"],
            sha256_hex(as_bytes(R"([null,[],["alice"],null,null,null,null,null])")));
}

// A room of stored messages on a real store: message n has the id "m<n>" and arrives n-th.
class HistoryPageTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so directory_ has to stay declared before
  // records_: the store is opened inside it, and on destruction it goes away before the directory
  // does. Only kRoom is entered in rooms, which is where views find the profiles; kOtherRoom has
  // stored rows but no entry.
  HistoryPageTest() : records_(fakes::open_scratch_store(directory_), SecretBytes(32, 2)) {
    Meta meta;
    meta.code = "code";
    meta.peer = "self";
    meta.members.emplace("alice", parsed(R"({"peerId":"alice","alias":"A","offline":{}})"));
    records_.rooms.emplace(std::string(kRoom), RoomEntry(std::move(meta)));
  }

  // The store is a parameter so that a test can write through a second store on the same
  // directory. A failed ASSERT_TRUE leaves only this helper, not the calling test.
  void store_message(RecordStore& store, std::string_view room, std::string id) {
    const Json record = {{"id", id}, {"from", "alice"}, {"attachments", Json::array()}};
    const std::string row = "alice:" + id;
    ASSERT_TRUE(save_message(store, room, Json::object(), MessageToSave{row, record}));
  }
  // Stores messages m<first> .. m<last> in the room.
  void store_messages(int first, int last, std::string_view room = kRoom) {
    for (int n = first; n <= last; ++n) store_message(records_.store, room, "m" + std::to_string(n));
  }

  Json page(std::string_view args) {
    Result<Json> answer = history_page(records_, kRoom, parsed(args));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and a null page is returned.
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
    return answer.value_or(Json());
  }
  // The message ids of a page, oldest first.
  static std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const Json& view : page["messages"]) out.push_back(view["messageId"].get<std::string>());
    return out;
  }
  // Both ends are included: range(25, 29) is five ids.
  static std::vector<std::string> range(int first, int last) {
    std::vector<std::string> out;
    for (int n = first; n <= last; ++n) out.push_back("m" + std::to_string(n));
    return out;
  }
  // Reads the arrival back from the store, since it need not equal n: messages of another room can
  // take arrivals in between.
  std::int64_t arrival(std::string_view id) {
    return found(find_message_by_logical_id(records_.store, kRoom, id)).arrival;
  }

  fakes::TemporaryDirectory directory_;
  LocalRecords records_;
};

TEST_F(HistoryPageTest, LimitTable) {
  // More messages than the largest page of 100, so hasMore is true in every row of the table.
  store_messages(1, 150);
  struct Case {
    const char* args;
    std::size_t count;
  };
  // A missing, non-integer or negative limit falls back to 24. Integers from 0 up are held within
  // 1 to 100, including the largest unsigned 64-bit value, which does not fit a signed one.
  const std::vector<Case> cases = {
      {R"({})", 24},
      {R"({"limit":"5"})", 24},
      {R"({"limit":-1})", 24},
      {R"({"limit":2.5})", 24},
      {R"({"limit":null})", 24},
      {R"({"limit":0})", 1},
      {R"({"limit":7})", 7},
      {R"({"limit":500})", 100},
      {R"({"limit":18446744073709551615})", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Json answer = page(c.args);
    EXPECT_EQ(json_object_keys(answer), (std::vector<std::string>{"messages", "before", "hasMore"}));
    EXPECT_EQ(ids(answer), range(151 - static_cast<int>(c.count), 150));
    // The page's before is the arrival of its oldest message. With 24 messages the page is m127 to
    // m150 and before belongs to m127; as the bound is exclusive, passing it back continues at
    // m126.
    EXPECT_EQ(answer["before"], arrival("m" + std::to_string(151 - c.count)));
    EXPECT_EQ(answer["hasMore"], true);
  }
}

TEST_F(HistoryPageTest, PagesAreLightViewsWithTheirArrivals) {
  const Json record = {
      {"id", "img"}, {"from", "alice"}, {"attachments", {{{"name", "a"}, {"data", "AAAA"}}}}};
  ASSERT_TRUE(save_message(records_.store, kRoom, Json::object(), MessageToSave{"alice:img", record}));
  const Json answer = page("{}");
  ASSERT_EQ(answer["messages"].size(), 1u);
  // The profile has no avatarIndex because the stored one lacks it; unlike in recipientProfiles, a
  // missing member is left out here, not set to null.
  EXPECT_EQ(compact(answer["messages"][0]),
            R"({"id":"img","from":"alice","attachments":[{"name":"a","lazy":true}],"arrivalOrder":)" +
                std::to_string(arrival("img")) +
                R"(,"messageId":"img","profile":{"peerId":"alice","alias":"A"},"recipientProfiles":[],)"
                R"("read":false})");
  EXPECT_EQ(answer["hasMore"], false);
}

TEST_F(HistoryPageTest, BeforeBounds) {
  store_messages(1, 40);
  // No arrival lies below 1, so the page is empty and has no oldest message to supply before.
  EXPECT_EQ(compact(page(R"({"before":1})")), R"({"messages":[],"before":null,"hasMore":false})");
  EXPECT_EQ(compact(page(R"({"before":-5})")), R"({"messages":[],"before":null,"hasMore":false})");
  EXPECT_EQ(ids(page(R"({"before":{"id":"m30"},"limit":5})")), range(25, 29));
  EXPECT_EQ(ids(page(R"({"before":)" + std::to_string(arrival("m10")) + "}")), range(1, 9));
  // An id that names nothing, or a bound of another kind, means no bound.
  for (std::string_view args :
       {R"({"before":{"id":"nothing"},"limit":5})", R"({"before":{"id":3},"limit":5})",
        R"({"before":"12","limit":5})", R"({"before":1.5,"limit":5})",
        R"({"before":18446744073709551615,"limit":5})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(ids(page(args)), range(36, 40));
  }
  // The largest signed 64-bit value is still a valid bound, and it lies above every stored
  // arrival, so the result matches that of no bound.
  EXPECT_EQ(ids(page(R"({"before":9223372036854775807,"limit":5})")), range(36, 40));
}

TEST_F(HistoryPageTest, HasMoreAtTheBoundary) {
  store_messages(1, 5);
  Json answer = page(R"({"limit":5})");
  EXPECT_EQ(ids(answer), range(1, 5));
  // Five messages exactly fill the page, so a full page alone must not set hasMore; the sixth
  // message leaves m1 outside and does.
  EXPECT_EQ(answer["hasMore"], false);
  store_messages(6, 6);
  answer = page(R"({"limit":5})");
  EXPECT_EQ(ids(answer), range(2, 6));
  EXPECT_EQ(answer["hasMore"], true);
}

TEST_F(HistoryPageTest, AroundAMessage) {
  store_messages(1, 3);
  store_messages(1, 5, kOtherRoom);  // ids m1..m5 of another room interleave the arrivals
  store_messages(4, 34);             // m4 named, with 3 older and 30 later
  // With the default limit 24, 12 older messages are wanted but only 3 exist. The free places go
  // to later ones: 3 older, m4 and 20 later make m1 to m24.
  Json answer = page(R"({"around":"m4","before":2})");
  EXPECT_EQ(ids(answer), range(1, 24));  // `before` is ignored
  // hasMore speaks of older messages only: m25 to m34 exist but do not count.
  EXPECT_EQ(answer["hasMore"], false);
  store_messages(35, 70);
  answer = page(R"({"around":"m40"})");
  EXPECT_EQ(ids(answer), range(28, 51));  // 12 before the named one, then it and 11 after
  EXPECT_EQ(answer["hasMore"], true);
  // Half of 5, rounded down, gives 2 older ones. Nothing follows m70, and places free on the newer
  // side are not filled with older messages, so the page has 3.
  EXPECT_EQ(ids(page(R"({"around":"m70","limit":5})")), range(68, 70));
  // Limit 0 is raised to 1, which leaves room for the named message alone.
  EXPECT_EQ(ids(page(R"({"around":"m40","limit":0})")), range(40, 40));
  // Naming nothing (here or only in another room): the newest page, under `before` when given.
  EXPECT_EQ(ids(page(R"({"around":"nothing","limit":3})")), range(68, 70));
  EXPECT_EQ(ids(page(R"({"around":"nothing","before":{"id":"m20"},"limit":3})")), range(17, 19));
  store_message(records_.store, kOtherRoom, "only-there");
  EXPECT_EQ(ids(page(R"({"around":"only-there","limit":3})")), range(68, 70));
  EXPECT_EQ(ids(page(R"({"before":{"id":"only-there"},"limit":3})")), range(68, 70));
  Result<Json> other = history_page(records_, kRoom, parsed(R"({"around":"m2","limit":2})"));
  ASSERT_TRUE(other);
  EXPECT_EQ(ids(*other), range(1, 2));  // m2 of this room, not of the other
  EXPECT_EQ((*other)["messages"][1]["arrivalOrder"], arrival("m2"));
}

TEST_F(HistoryPageTest, APayloadThatDoesNotOpenFailsThePage) {
  store_messages(1, 3);
  {
    // Opened with a different last argument, this store writes a row that records_ cannot open.
    // The inner scope ends it before records_ stores m5 and m6, so m4 sits between readable rows.
    RecordStore foreign = fakes::open_scratch_store(directory_, 9);
    store_message(foreign, kRoom, "m4");
  }
  store_messages(5, 6);
  // Two of these fail although their own messages are readable. {"before":{"id":"m4"}} would hold
  // m1 to m3, but m4 has to be looked up for the bound. {"limit":2} would hold m5 and m6, but m4
  // is the next older row, on which hasMore depends.
  for (std::string_view args : {R"({})", R"({"limit":2,"before":{"id":"m6"}})", R"({"around":"m3"})",
                                R"({"around":"m4"})", R"({"before":{"id":"m4"}})", R"({"limit":2})"}) {
    SCOPED_TRACE(args);
    Result<Json> answer = history_page(records_, kRoom, parsed(args));
    EXPECT_EQ(error_of(answer), kRecordLocked);
  }
  // Below the unreadable row, pages still open.
  EXPECT_EQ(ids(page(R"({"before":{"id":"m3"}})")), range(1, 2));
  // The view of the unreadable message itself leaves its arrival out; a readable one carries it.
  const Json record = {{"id", "m4"}, {"from", "alice"}};
  EXPECT_FALSE(stored_message_view(records_, kRoom, record, false).contains("arrivalOrder"));
  EXPECT_EQ(stored_message_view(records_, kRoom, with(record, "id", "m5"), false)["arrivalOrder"],
            arrival("m5"));
  // An id that names nothing, or one that is not text, costs the view only its arrivalOrder; the
  // view is still built.
  EXPECT_FALSE(
      stored_message_view(records_, kRoom, with(record, "id", "nothing"), true).contains("arrivalOrder"));
  EXPECT_FALSE(stored_message_view(records_, kRoom, with(record, "id", 5), true).contains("arrivalOrder"));
}

// The same record is viewed in both rooms, so the missing entry in rooms is the only difference.
TEST_F(HistoryPageTest, MessageViewOfARoomNotOpenHasNoProfiles) {
  const Json record = {{"id", "m"}, {"from", "alice"}};
  EXPECT_TRUE(message_view(records_, kRoom, record, false, std::nullopt).contains("profile"));
  EXPECT_FALSE(message_view(records_, kOtherRoom, record, false, std::nullopt).contains("profile"));
}

}  // namespace
}  // namespace morvel
