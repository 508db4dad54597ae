// Withdrawal and read receipts: taking back an own message within two minutes of sending it, and telling the
// sender of a received message that it has been read. Called by the front-end bridge with the `LocalRecords`
// lock held; both change the room through a copy and queue their payloads on the wire outbox.
#pragma once
#include <string_view>

#include "morvel/clock.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kWithdrawOwnOnly = "只能撤回自己发送的消息";
inline constexpr std::string_view kMessageTimeInvalid = "消息时间无效";
inline constexpr std::string_view kWithdrawTooLate = "超过两分钟，无法撤回";
inline constexpr std::string_view kWithdrawUnsupported = "对方版本暂不支持可靠撤回";
inline constexpr std::string_view kMessageStateInvalid = "消息状态无效";
inline constexpr std::string_view kRecipientInvalid = "接收方无效";
inline constexpr std::string_view kMessageAuthorInvalid = "消息作者无效";

// Withdraws the own message `message_id`: its undelivered "message" items leave the wire outbox, every
// recipient gets a "withdraw", the message leaves the outbox and is blanked with every quote of it. Exactly
// 120,000 ms after sending is still allowed. Errors: those of find_room, the store's, kWithdrawOwnOnly,
// kMessageTimeInvalid, kWithdrawTooLate, kWithdrawUnsupported (a member without message actions or offline
// capability), kMessageStateInvalid, kRecipientInvalid, those of queue_wire_message and persist_room; after
// the withdrawal is stored, those of resolve_quote (the withdrawal stays recorded and queued). Caller holds
// the lock.
Result<void> withdraw_message(LocalRecords& records, std::string_view room, std::string_view message_id,
                              const Clock& clock = system_clock());

// Queues the "read" receipt of a received message once, lowering `unread` by one (not below 0). `visible`:
// the user can see the room now. Answers true when a receipt is (or already was) queued, false when none is
// due (not visible, no such message, an own or withdrawn message). Errors: those of find_room, the store's,
// kMessageAuthorInvalid, those of queue_wire_message and persist_room. Caller holds the lock.
Result<bool> send_read_receipts(LocalRecords& records, std::string_view room, std::string_view message_id,
                                bool visible, const Clock& clock = system_clock());

// send_read_receipts for a message the caller has just read from the store (`message`, as its row gives it),
// without looking it up again: marking a whole room read walks its rows once instead of searching for each.
// `message.record` is changed and wiped. Same answers and errors.
Result<bool> send_read_receipt_for(LocalRecords& records, std::string_view room, StoredMessage& message,
                                   bool visible, const Clock& clock = system_clock());

}  // namespace morvel
