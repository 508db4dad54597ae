/*
 * Tests taking back a message, the read receipts around it, and the refusal to store a destroyed
 * message again. Three fake devices are introduced to one another; messages go out through
 * send_message, the courier carries the waiting parcels between devices, and the tests look at
 * each device's Meta, parcels or store. The order of sending, carrying and withdrawing matters,
 * because it decides whether a withdrawal meets copies still waiting or already delivered.
 */
#include "rooms/withdrawal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "courier.h"
#include "morvel/record_store.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"
#include "rooms/receive.h"
#include "rooms/send.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
using fakes::Courier;
using fakes::Parcel;

class WithdrawTest : public ::testing::Test {
 protected:
  WithdrawTest() : clock_(now_ms()), courier_(3) { courier_.introduce_all(clock_); }

  // Answers the id of the new message. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value, so a failed send is reported and gives an empty id.
  std::string send(std::size_t device = 0) {
    Result<Json> sent =
        send_message(courier_.records(device), courier_.room(), Json{{"text", "oops"}}, clock_);
    EXPECT_TRUE(sent);
    return sent ? (*sent)["id"].get<std::string>() : "";
  }
  // Acts as device 0 whoever sent the message, which lets a test try to withdraw a message of
  // device 1.
  Result<void> withdraw(std::string_view id) {
    return withdraw_message(courier_.records(0), courier_.room(), id, clock_);
  }

  FakeClock clock_;
  Courier courier_;
};

TEST_F(WithdrawTest, WaitingCopiesLeaveBeforeTheWithdrawalsAreQueued) {
  const std::string id = send();
  // Sets the two times apart: `at` must be the time of withdrawal, and `sentAt` must stay 1000 ms
  // earlier.
  clock_.advance(1s);
  ASSERT_TRUE(withdraw(id));
  const std::vector<Parcel> parcels = courier_.waiting(0);
  // Two parcels and not four: the two waiting copies of the message are gone, and one withdrawal
  // for each other device has taken their place.
  ASSERT_EQ(parcels.size(), 2u);
  for (const Parcel& parcel : parcels) {
    EXPECT_EQ(json_object_keys(parcel.payload()),
              (std::vector<std::string>{"t", "messageId", "sentAt", "at"}));
    EXPECT_EQ(parcel.payload()["t"], "withdraw");
    EXPECT_EQ(parcel.payload()["at"], clock_.wall_ms());
    EXPECT_EQ(parcel.payload()["sentAt"], clock_.wall_ms() - 1000);
    // Unlike a room name, a withdrawal carries a sealed envelope.
    EXPECT_NE(parcel.envelope(), nullptr);
  }
  const Meta& meta = courier_.meta(0);
  EXPECT_FALSE(meta.outbox.contains(id));
  EXPECT_TRUE(
      json_equal(meta.extra["withdrawn"][id],
                 Json{{"from", meta.peer}, {"at", clock_.wall_ms()}, {"sentAt", clock_.wall_ms() - 1000}}));
}

TEST_F(WithdrawTest, TimeWindow) {
  const std::string id = send();
  clock_.set_wall_ms(clock_.wall_ms() - 1);  // the clock set back: sentAt lies in the future
  // One millisecond is enough. The refusal uses the same text as a message that is too old.
  Result<void> future = withdraw(id);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error(), kWithdrawTooLate);
}

TEST_F(WithdrawTest, Refusals) {
  // Device 0 does hold this message after the carry, but not under a row of its own, so the
  // refusal is about authorship.
  const std::string received = send(1);
  courier_.carry(Courier::Route::live, clock_);
  Result<void> not_own = withdraw(received);
  ASSERT_FALSE(not_own);
  EXPECT_EQ(not_own.error(), kWithdrawOwnOnly);
  EXPECT_EQ(not_own.error(), "只能撤回自己发送的消息");

  // Every member must take part: one without an offline capability or without message actions (an older
  // version) refuses the withdrawal, and nothing changes.
  const std::string id = send();
  // A copy taken once. Each case starts from it, so the missing offline capability of the first
  // case is not still there in the second.
  const Meta original = courier_.meta(0);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, Json>>{{"offline", nullptr}, {"messageActions", 0}}) {
    SCOPED_TRACE(key);
    Meta copy = original;
    // Changing a single member is enough, since one that cannot take part stops the withdrawal for
    // all.
    copy.members.begin()->second[key] = value;
    ASSERT_TRUE(persist_room(courier_.records(0), courier_.room(), std::move(copy)));
    const Json before = write_room_meta(courier_.meta(0)).value();
    Result<void> unsupported = withdraw(id);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), kWithdrawUnsupported);
    EXPECT_EQ(unsupported.error(), "对方版本暂不支持可靠撤回");
    EXPECT_TRUE(json_equal(write_room_meta(courier_.meta(0)).value(), before));
  }
}

// A withdrawn message is never answered with "read", and no receipt is due for it.
TEST_F(WithdrawTest, NoReadReceiptForAWithdrawnMessage) {
  const std::string id = send();
  // The first carry delivers the message and the second its withdrawal, so device 1 learns of both
  // before the receipt is asked for.
  courier_.carry(Courier::Route::live, clock_);
  ASSERT_TRUE(withdraw(id));
  courier_.carry(Courier::Route::live, clock_);
  // `visible` is true, so the answer false cannot come from the visibility check.
  Result<bool> due = send_read_receipts(courier_.records(1), courier_.room(), id, true, clock_);
  ASSERT_TRUE(due) << due.error();
  EXPECT_FALSE(*due);
  for (const Parcel& parcel : courier_.waiting(1)) EXPECT_NE(parcel.payload()["t"], "read");
}

// A message destroyed after reading, sent again by its author, is not stored again.
TEST_F(WithdrawTest, ABurnedMessageSentAgainIsNotStoredAgain) {
  const std::string id = "burned-message-01";
  Meta copy = courier_.meta(1);
  // Marks the id as destroyed on device 1 with device 0 as its author, without a message ever
  // having been stored there. The count of 0 at the end therefore shows that nothing was added.
  copy.extra["destroyed"][id] = Json{{"from", courier_.peer(0)}};
  ASSERT_TRUE(persist_room(courier_.records(1), courier_.room(), std::move(copy)));
  const Json again =
      Json{{"t", "message"},     {"messageId", id},  {"text", "burned"},          {"files", Json::array()},
           {"sticker", nullptr}, {"quote", nullptr}, {"mentions", Json::array()}, {"sentAt", 1}};
  RoomResult<std::vector<Json>> taken =
      receive_room_envelope(courier_.records(1), courier_.room(), courier_.peer(0), again, clock_);
  // The repeat is taken without an error but yields nothing, so the sender's message is not
  // treated as faulty.
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_TRUE(taken->empty());
  EXPECT_EQ(count_messages(courier_.records(1).store, courier_.room()).value(), 0u);
}

TEST(WithdrawalTexts, ByteForByte) {
  // Pins the four texts that no other test in this file reaches.
  EXPECT_EQ(kMessageTimeInvalid, "消息时间无效");
  EXPECT_EQ(kMessageStateInvalid, "消息状态无效");
  EXPECT_EQ(kRecipientInvalid, "接收方无效");
  EXPECT_EQ(kMessageAuthorInvalid, "消息作者无效");
}

}  // namespace
}  // namespace morvel
