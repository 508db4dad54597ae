// Receiving: every payload a member sends this device, live (`receive_room_envelope`) or sealed in an offline
// envelope (`receive_offline_envelope`), applied to the room by its kind: messages are stored and
// acknowledged, receipts advance own messages, withdrawals blank messages and their quotes, destroy offers
// arm deadlines, names, avatars and profiles converge. Called by the transports with the `LocalRecords` lock
// held; failures carry a FaultKind, so that a member's bad payload resets only that member's session.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "records/model.h"
#include "rooms/domain.h"

namespace morvel {

inline constexpr std::string_view kSenderInvalid = "消息发送方无效";
inline constexpr std::string_view kPayloadKindInvalid = "消息类型无效";
inline constexpr std::string_view kMessageIdTaken = "消息标识冲突";
inline constexpr std::string_view kFilesInvalid = "消息图片列表无效";
inline constexpr std::string_view kTextFormatInvalid = "消息文字格式无效";
inline constexpr std::string_view kInboundTextTooLong = "消息过长";
inline constexpr std::string_view kReceiptIdInvalid = "回执标识无效";
inline constexpr std::string_view kWithdrawIdInvalid = "撤回标识无效";
inline constexpr std::string_view kWithdrawTimeInvalid = "撤回时间无效";
inline constexpr std::string_view kWithdrawOthers = "不能撤回其他人的消息";
inline constexpr std::string_view kWithdrawAuthorMismatch = "撤回作者不匹配";
inline constexpr std::string_view kDestroyIdInvalid = "销毁标识无效";
inline constexpr std::string_view kEnvelopeIdInvalid = "信封标识无效";
inline constexpr std::string_view kMemberOfflineKeyChanged = "成员离线密钥已变化，请重新核对";
inline constexpr std::string_view kTooManyMembers = "成员过多";
inline constexpr std::string_view kOfflineSenderInvalid = "离线发送方无效";
inline constexpr std::string_view kOfflineSenderUnknown = "未核对的离线发送方";
inline constexpr std::string_view kOfflineMessageIdInvalid = "离线消息标识无效";
inline constexpr std::string_view kOfflinePayloadInvalid = "离线内容无效";

// The alias of a member without one.
inline constexpr std::string_view kDefaultMemberAlias = "成员";
// A room records at most this many members besides this device.
inline constexpr std::size_t kMaxMembers = 63;
// Ids of applied offline envelopes a room keeps; the oldest are dropped beyond it.
inline constexpr std::size_t kMaxOfflineSeen = 16'384;
// How long an own message in a burn-after-reading room lives once every member has read it.
inline constexpr std::uint64_t kBurnAfterReadMs = 30'000;
// A withdrawal must follow its message within this time.
inline constexpr std::uint64_t kWithdrawWindowMs = 120'000;

// Applies a live payload from member `sender`: find_room, then apply_room_envelope on an edit of the room.
// Answers the replies, already queued toward the sender. Errors: those of find_room (local) and of
// apply_room_envelope. Caller holds the lock.
RoomResult<std::vector<Json>> receive_room_envelope(LocalRecords& records, std::string_view room,
                                                    std::string_view sender, const Json& payload,
                                                    const Clock& clock = system_clock());

// Applies `payload` from `sender` to the room through `edit` and persists what it left; what it did not store
// is rolled back.
// `offline_id` is the id of the offline envelope that carried it; for a kind other than "message" it is also
// recorded in `offlineSeen` and (but for "envelope-ack") answered with an "envelope-ack" in the payload's
// own write. Answers the replies in the order queued.
// Errors (peer faults unless said): the k* texts above, those of register_message_id, parse_sticker_record,
// check_avatar, parse_offline_capability, verify_room_avatar and queue_wire_message; local: the store's
// texts, decode_room_code's. Caller holds the lock.
RoomResult<std::vector<Json>> apply_room_envelope(LocalRecords& records, std::string_view room,
                                                  std::string_view sender, const Json& payload,
                                                  RoomEdit& edit, std::optional<std::string_view> offline_id,
                                                  const Clock& clock = system_clock());

// Blanks the message stored under `row_id` (withdrawn) and every stored quote of `message_id` in the room's
// history. What it wrote before a failure stays. Errors: the store's and persist_room's texts (local).
RoomResult<void> resolve_quote(LocalRecords& records, std::string_view room, std::string_view row_id,
                               std::string_view message_id);

// The given recipients, in order, without those in the message's `delivered` array (all of them when it is
// not an array).
std::vector<Json> undelivered_recipients(const Json& recipients, const Json& message);
// Removes every "message" item of `message_id` from a `wireOutbox` object, whatever its recipient.
void drop_message_items(Json& wire_outbox, std::string_view message_id);

// Opens an offline envelope from a member whose offline identity the room has recorded and applies its
// payload once (a repeat is acknowledged again but not applied); every kind but "message" and
// "envelope-ack" is acknowledged with an "envelope-ack". Errors: kOfflineSenderInvalid,
// kOfflineSenderUnknown, kOfflineMessageIdInvalid, kOfflinePayloadInvalid, kEnvelopeIdInvalid, those of
// open_offline_envelope (peer), find_room, decode_room_code, room_offline_keys (local), apply_room_envelope,
// queue_wire_message and persist_room. Caller holds the lock.
RoomResult<void> receive_offline_envelope(LocalRecords& records, std::string_view room, const Json& envelope,
                                          const Clock& clock = system_clock());

}  // namespace morvel
