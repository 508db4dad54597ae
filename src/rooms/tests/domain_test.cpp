/*
 * Checks when a stored room may be used, how a room gets its offline keys and which of two room
 * names wins. The find_room tests put a room straight into the in-memory map, vary its extra, its
 * deadline or the fake clock, and compare the error that comes back. The offline key tests run on
 * a bare Meta and look at what room_offline_keys leaves in its extra. The name tests compare small
 * JSON objects by counter, then author, then text.
 */
#include "rooms/domain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "morvel/invite.h"
#include "morvel/offline.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "room_codes.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
using fakes::burn_room_code;
using fakes::date_room_code;
using fakes::lasting_room_code;
using fakes::room_id_of;

constexpr std::uint64_t kDayMs = 86'400'000;

class FindRoomTest : public ::testing::Test {
 protected:
  FindRoomTest()
      : records_(
            open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
            random_secret(32)) {}

  // Opens a room with `code` straight into memory, as the opening of the records would.
  std::string add(const std::string& code, Json extra = Json::object()) {
    Meta meta;
    meta.code = code;
    meta.peer = "peer-peer-peer-peer-pe";
    meta.name = "room";
    meta.extra = std::move(extra);
    const std::string id = room_id_of(code);
    // An entry already held under this id is replaced, so a test can add the same code again with
    // another extra and start from a fresh room.
    records_.rooms.insert_or_assign(id, RoomEntry(std::move(meta)));
    return id;
  }

  // Declared before the records because their initializer reads its path. Members are destroyed in
  // reverse order, so the records also go away before the directory that holds their database
  // file.
  fakes::TemporaryDirectory directory_;
  LocalRecords records_;
  FakeClock clock_;
};

TEST_F(FindRoomTest, OpenRoomIsFound) {
  const std::string room = add(lasting_room_code(1));
  EXPECT_TRUE(find_room(records_, room, clock_).has_value());
}

TEST_F(FindRoomTest, UnknownRoom) {
  add(lasting_room_code(1));
  EXPECT_EQ(error_of(find_room(records_, room_id_of(lasting_room_code(2)), clock_)), kRoomNotFound);
}

TEST_F(FindRoomTest, OnlyTheBooleanTrueMeansLeft) {
  struct Case {
    const char* name;
    Json left;
    bool blocked;
  };
  // Only a JSON true blocks the room. The text "true" and the number 1 are here because a loose
  // conversion to a boolean would take them for it.
  const std::vector<Case> cases = {
      {"true", true, true}, {"false", false, false},  {"text", "true", false},
      {"one", 1, false},    {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra = Json::object();
    extra["left"] = c.left;
    const std::string room = add(lasting_room_code(1), extra);
    Result<void> found = find_room(records_, room, clock_);
    if (c.blocked) {
      EXPECT_EQ(error_of(found), kRoomLeft);
    } else {
      EXPECT_TRUE(found.has_value());
    }
  }
  // A room whose extra is not an object at all is not left either.
  const std::string room = add(lasting_room_code(1), Json::array({true}));
  EXPECT_TRUE(find_room(records_, room, clock_).has_value());
}

TEST_F(FindRoomTest, DateCodeFailsTheDayAfterBeforeAnyDeadline) {
  const std::string room = add(date_room_code(3, clock_.wall_ms()));
  EXPECT_TRUE(find_room(records_, room, clock_).has_value());

  // The deadline has passed too, but the code's own refusal comes first.
  records_.room_expiry[room] = clock_.monotonic();
  clock_.advance(std::chrono::milliseconds(kDayMs));
  EXPECT_EQ(error_of(find_room(records_, room, clock_)), kRoomCodeExpired);
}

TEST_F(FindRoomTest, BurnCodeOutsideItsWindow) {
  // The code's window ends 60,000 ms after the current wall time. Advancing by exactly 60 s lands
  // on that end, which already counts as outside.
  const std::string room = add(burn_room_code(4, clock_.wall_ms() + 60'000));
  EXPECT_TRUE(find_room(records_, room, clock_).has_value());
  clock_.advance(60s);
  EXPECT_EQ(error_of(find_room(records_, room, clock_)), kInviteExpiredOrRulesInvalid);
}

TEST_F(FindRoomTest, RoomExpiryDeadlineReachedExactlyBlocks) {
  const std::string room = add(lasting_room_code(5));
  // The room's deadline lies 1 ms ahead, while both message deadlines below are already due.
  // Finding the room therefore shows that only its own entry in room_expiry is consulted.
  records_.room_expiry[room] = clock_.monotonic() + 1ms;
  // Deadlines of messages are not the room's, whatever their name.
  records_.message_deadlines[{room, "message-1"}] = clock_.monotonic();
  records_.message_deadlines[{room, "room-expiry"}] = clock_.monotonic();
  EXPECT_TRUE(find_room(records_, room, clock_).has_value());

  // The deadline is monotonic: a wall clock set back does not keep the room open.
  clock_.set_wall_ms(clock_.wall_ms() - 3'600'000);
  clock_.advance(1ms);
  EXPECT_EQ(error_of(find_room(records_, room, clock_)), kRoomExpired);
  // A refused lookup only reports: the expired deadline and both message deadlines are still there
  // afterwards.
  EXPECT_EQ(records_.room_expiry.size(), 1u);
  EXPECT_EQ(records_.message_deadlines.size(), 2u);
}

TEST(RoomOfflineKeys, CreatedOnceThenReturnedUnchanged) {
  Meta meta;
  meta.extra = Json::object();
  meta.extra["keep"] = "me";
  Result<OfflineKeys> first = room_offline_keys(meta);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Copied before the second call, so that a rewrite of the stored pair by that call would show up
  // in the comparison below.
  const Json stored = meta.extra["offlineKeys"];
  Result<OfflineKeys> second = room_offline_keys(meta);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(json_equal(export_offline_keys(*first), export_offline_keys(*second)));
  EXPECT_TRUE(json_equal(meta.extra["offlineKeys"], stored));
  EXPECT_EQ(meta.extra["keep"], "me");
}

TEST(RoomOfflineKeys, ExtraThatIsNotAnObjectIsReplaced) {
  for (const Json& extra : {Json(nullptr), Json::array({1}), Json("text")}) {
    SCOPED_TRACE(extra.dump());
    Meta meta;
    meta.extra = extra;
    ASSERT_TRUE(room_offline_keys(meta).has_value());
    ASSERT_TRUE(meta.extra.is_object());
    EXPECT_EQ(json_object_keys(meta.extra), std::vector<std::string>{"offlineKeys"});
  }
}

TEST(RoomOfflineKeys, NullIsReplacedButADamagedPairIsKept) {
  Meta meta;
  meta.extra = Json::object();
  meta.extra["offlineKeys"] = nullptr;
  ASSERT_TRUE(room_offline_keys(meta).has_value());
  EXPECT_TRUE(meta.extra["offlineKeys"].is_object());

  // Unlike null, a value that is present but unreadable is an error and stays as it was. Replacing
  // it would silently give the room different keys.
  meta.extra["offlineKeys"] = "damaged";
  Result<OfflineKeys> keys = room_offline_keys(meta);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(error_of(keys), kOwnOfflineKeysInvalid);
  EXPECT_EQ(meta.extra["offlineKeys"], "damaged");
}

TEST(RoomNameIsNewer, Order) {
  // A null argument leaves its key out altogether, which is how the cases below build an object
  // with no counter.
  auto name = [](Json counter, Json author, Json text) {
    Json object = Json::object();
    if (!counter.is_null()) object["counter"] = counter;
    if (!author.is_null()) object["author"] = author;
    if (!text.is_null()) object["name"] = text;
    return object;
  };
  const Json stored = name(5, "bbbb", "Room");
  struct Case {
    const char* label;
    Json incoming;
    RoomNameOrder expected;
  };
  // Each case differs from the stored (5, "bbbb", "Room") at the field that should decide. The
  // float 6.0 would win if read as 6, but it counts as 0 and loses to 5. In the case with bytes
  // above 0x7f, 0xC3 meets 'b' (0x62) at the fourth byte and must be greater, which holds only
  // when bytes are compared as unsigned. Full equality is not newer, so a repeated name changes
  // nothing.
  const std::vector<Case> cases = {
      {"greater counter", name(6, "a", "A"), RoomNameOrder::newer},
      {"smaller counter", name(4, "zzzz", "Z"), RoomNameOrder::not_newer},
      {"missing counter counts 0", name(nullptr, "zzzz", "Z"), RoomNameOrder::not_newer},
      {"float counter counts 0", name(6.0, "zzzz", "Z"), RoomNameOrder::not_newer},
      {"greater author", name(5, "bbbc", "A"), RoomNameOrder::newer},
      {"prefix author is smaller", name(5, "bbb", "Z"), RoomNameOrder::not_newer},
      {"longer author is greater", name(5, "bbbba", "A"), RoomNameOrder::newer},
      {"bytes above 0x7f are greater", name(5, "bbb\xc3\xa9", "A"), RoomNameOrder::newer},
      {"greater name", name(5, "bbbb", "Roon"), RoomNameOrder::newer},
      {"smaller name", name(5, "bbbb", "Rooa"), RoomNameOrder::not_newer},
      {"equal", name(5, "bbbb", "Room"), RoomNameOrder::not_newer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(room_name_is_newer(c.incoming, stored), c.expected);
  }
  // Both an absent optional and a JSON null mean that no name is stored, and this has a result of
  // its own, distinct from newer.
  EXPECT_EQ(room_name_is_newer(name(1, "a", "A"), std::nullopt), RoomNameOrder::none_stored);
  EXPECT_EQ(room_name_is_newer(name(1, "a", "A"), Json(nullptr)), RoomNameOrder::none_stored);
  // A missing counter on the stored side counts 0 as well.
  EXPECT_EQ(room_name_is_newer(name(1, "a", "A"), name(nullptr, "z", "Z")), RoomNameOrder::newer);
}

}  // namespace
}  // namespace morvel
