/*
 * Tests renaming a room, updating the profile and marking a room read, on a fake group of three
 * devices. The fixture introduces the devices to one another; each test then acts as device 0 and
 * reads the outcome back from its Meta and, for renames, from the parcels waiting to be sent.
 * States that the tested calls would not produce are set up by copying the Meta, editing the copy
 * and storing it with persist_room. Refusal tests also compare the state before and after, since a
 * refused call must leave the room as it was.
 */
#include "rooms/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "courier.h"
#include "morvel/content.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"

namespace morvel {
namespace {

using fakes::Courier;
using fakes::Parcel;

// A 1 x 1 RGBA PNG as an avatar.
constexpr std::string_view kAvatar =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The count is in units, not bytes: 40 times "汉" is 120 bytes of UTF-8, which shows that the
// limits below count characters.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  // Three devices mean that a change on device 0 is due to two others, the number the parcel
  // checks expect.
  SettingsTest() : clock_(now_ms()), courier_(3) { courier_.introduce_all(clock_); }

  Result<void> rename(std::string_view name) {
    return rename_room(courier_.records(0), courier_.room(), name, clock_);
  }
  // Stores any JSON as the room name without the checks of rename, so a test can start from a
  // chosen counter or a malformed one. It returns void because the ASSERT macros need that, and a
  // failed one ends just this helper.
  void set_room_name(Json value) {
    Meta copy = courier_.meta(0);
    copy.room_name = std::move(value);
    ASSERT_TRUE(persist_room(courier_.records(0), courier_.room(), std::move(copy)));
  }

  FakeClock clock_;
  Courier courier_;
};

TEST_F(SettingsTest, RenameTrimsCountsAndQueuesToEveryMember) {
  // The spaces go before the name is stored, and a first rename gives counter 1.
  ASSERT_TRUE(rename("  abc  "));
  const Meta& meta = courier_.meta(0);
  EXPECT_EQ(meta.name, "abc");
  ASSERT_TRUE(meta.room_name);
  EXPECT_TRUE(json_equal(*meta.room_name, Json{{"name", "abc"}, {"counter", 1}, {"author", meta.peer}}));
  // Pins the order of the keys too, apart from their values.
  EXPECT_EQ(json_object_keys(*meta.room_name), (std::vector<std::string>{"name", "counter", "author"}));
  const std::vector<Parcel> parcels = courier_.waiting(0);
  ASSERT_EQ(parcels.size(), 2u);
  for (const Parcel& parcel : parcels) {
    EXPECT_EQ(parcel.payload()["t"], "room-name");
    EXPECT_TRUE(json_equal(parcel.payload()["value"], *meta.room_name));
    EXPECT_EQ(parcel.envelope(), nullptr);  // names travel only over live links
  }
  // Up to here only device 0 has been renamed; the other two take the name from the carried
  // parcels.
  courier_.carry(Courier::Route::live, clock_);
  EXPECT_EQ(courier_.meta(1).name, "abc");
  EXPECT_EQ(courier_.meta(2).name, "abc");
}

TEST_F(SettingsTest, RenameRefusals) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The cases sit on both sides of the limit of 40. The blank text has three characters but trims
  // to none, so it is refused like the empty one.
  const std::vector<Case> cases = {
      {"40 Chinese characters", repeated("汉", 40), true},
      {"41 Chinese characters", repeated("汉", 41), false},
      {"a tab inside", "a\tb", false},
      {"U+0085 inside", "a\u0085b", false},
      {"blank", "   ", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, not a reference, so a name changed by a refused call would show in the comparison
    // below.
    const std::string before = courier_.meta(0).name;
    Result<void> renamed = rename(c.text);
    if (c.accepted) {
      EXPECT_TRUE(renamed);
    } else {
      ASSERT_FALSE(renamed);
      EXPECT_EQ(renamed.error(), kRoomNameInvalid);
      // Comparing with the literal as well makes the test fail when the wording of the constant
      // changes.
      EXPECT_EQ(renamed.error(), "房间名称需为1–40字符");
      EXPECT_EQ(courier_.meta(0).name, before);
    }
  }
}

TEST_F(SettingsTest, RenameCounterEdges) {
  // One below the largest counter: the first rename may still reach kMaxSafeInteger, and the
  // second has no value left to take.
  set_room_name(Json{{"name", "old"}, {"counter", kMaxSafeInteger - 1}, {"author", "someone-else"}});
  ASSERT_TRUE(rename("new"));
  EXPECT_EQ((*courier_.meta(0).room_name)["counter"], kMaxSafeInteger);

  // Taken after the accepted rename, whose own parcels are already counted, so any difference
  // later comes from the refused one.
  const std::size_t waiting = courier_.waiting(0).size();
  Result<void> overflow = rename("newer");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), kRoomNameCounterOverflow);
  EXPECT_EQ(overflow.error(), "房间版本溢出");
  EXPECT_EQ(courier_.meta(0).name, "new");
  EXPECT_EQ(courier_.waiting(0).size(), waiting);

  set_room_name(Json{{"name", "odd"}, {"counter", "7"}});  // a counter that is no integer counts 0
  // Counting starts again from 0, so this rename gives 1 instead of failing or going on from 7.
  ASSERT_TRUE(rename("fresh"));
  EXPECT_EQ((*courier_.meta(0).room_name)["counter"], 1u);
}

TEST_F(SettingsTest, RenameQueueFailureChangesNothing) {
  Meta copy = courier_.meta(0);
  copy.members.begin()->second["offline"]["v"] = 9;
  ASSERT_TRUE(persist_room(courier_.records(0), courier_.room(), std::move(copy)));
  // A room name is never sealed, so a damaged capability does not matter; a full queue does.
  copy = courier_.meta(0);
  Json outbox = Json::object();
  // The new object replaces the whole wire outbox, so it holds exactly kMaxWireItems entries and
  // not even one more fits.
  for (std::size_t i = 0; i < kMaxWireItems; ++i) {
    outbox["filler-" + std::to_string(i)] = Json{{"to", "nobody"}, {"payload", {{"t", "x"}}}};
  }
  copy.extra["wireOutbox"] = outbox;
  ASSERT_TRUE(persist_room(courier_.records(0), courier_.room(), std::move(copy)));
  // The whole room is written out, not just its name, so a half-made change to the counter or the
  // queue would show too.
  const Json before = write_room_meta(courier_.meta(0)).value();
  Result<void> refused = rename("blocked");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kWireQueueFull);
  EXPECT_TRUE(json_equal(write_room_meta(courier_.meta(0)).value(), before));
}

TEST_F(SettingsTest, UpdateProfile) {
  LocalRecords& records = courier_.records(0);
  // With its three outer spaces the nickname has 27 characters, yet it is accepted: trimming comes
  // before the limit of 24 is applied.
  ASSERT_TRUE(
      update_profile(records, courier_.room(), "  " + repeated("名", 24) + " ", Json(kAvatar), clock_));
  EXPECT_EQ(courier_.meta(0).alias, repeated("名", 24));
  EXPECT_EQ(courier_.meta(0).extra["avatarImage"], kAvatar);
  EXPECT_EQ(courier_.meta(0).extra["profileRevision"], 1u);

  // An empty nickname and a null avatar are valid and clear both fields. This counts as a change,
  // so the revision goes from 1 to 2.
  ASSERT_TRUE(update_profile(records, courier_.room(), "", Json(nullptr), clock_));
  EXPECT_EQ(courier_.meta(0).alias, "");
  EXPECT_EQ(courier_.meta(0).extra["avatarImage"], "");
  EXPECT_EQ(courier_.meta(0).extra["profileRevision"], 2u);

  // One character over the limit, and a short name holding the control character DEL.
  for (const std::string& nickname : {repeated("名", 25), std::string("a\x7f")}) {
    Result<void> refused = update_profile(records, courier_.room(), nickname, Json(nullptr), clock_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNicknameInvalid);
    EXPECT_EQ(refused.error(), "昵称最多24个字符，不能包含控制字符");
  }
  Result<void> bad_avatar =
      update_profile(records, courier_.room(), "ok", Json("data:image/gif;base64,R0lG"), clock_);
  ASSERT_FALSE(bad_avatar);
  // The nickname "ok" was valid, but the refused avatar keeps it from being stored. Revision 2
  // also shows that neither refused nickname above raised the count.
  EXPECT_EQ(courier_.meta(0).alias, "");
  EXPECT_EQ(courier_.meta(0).extra["profileRevision"], 2u);
}

TEST_F(SettingsTest, MarkRoomRead) {
  // With the flag false the call succeeds even for an unknown room; only with true is the missing
  // room an error.
  EXPECT_TRUE(mark_room_read(courier_.records(0), "no-such-room", false, clock_));
  Result<void> missing = mark_room_read(courier_.records(0), "no-such-room", true, clock_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kRoomNotFound);

  Meta copy = courier_.meta(0);
  // The count is set directly, with no messages sent by this test, so reaching 0 below does not
  // depend on reading five messages one by one.
  copy.unread = 5;
  ASSERT_TRUE(persist_room(courier_.records(0), courier_.room(), std::move(copy)));
  ASSERT_TRUE(mark_room_read(courier_.records(0), courier_.room(), false, clock_));
  EXPECT_EQ(courier_.meta(0).unread, 5u);
  ASSERT_TRUE(mark_room_read(courier_.records(0), courier_.room(), true, clock_));
  EXPECT_EQ(courier_.meta(0).unread, 0u);
}

}  // namespace
}  // namespace morvel
